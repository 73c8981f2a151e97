// Shared pieces of the kdr subcommands. Each subcommand file adds its
// options to the app and returns what runs it once parsed; the behaviour
// itself lives in the libraries.
#pragma once

#include <CLI/CLI.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "kelvadorin/tools/error.hpp"
#include "kelvadorin/tools/net/http_options.hpp"
#include "kelvadorin/tools/run/progress.hpp"

namespace kdr::cli {

// A parsed subcommand: what it runs, and what it is doing in words for a
// message ("verifying world.kdr"), asked only once its arguments are parsed.
struct Runner {
  std::function<int()> run;
  std::function<std::string()> activity;
  // The exit status of a run that fails outside the command's own checks
  // (out of memory, standard output failing); diff keeps 1 for "different".
  int failure_status = 1;
};

Runner add_convert_command(CLI::App& app);
Runner add_info_command(CLI::App& app);
Runner add_ls_command(CLI::App& app);
Runner add_cat_command(CLI::App& app);
Runner add_verify_command(CLI::App& app);
Runner add_extract_command(CLI::App& app);
Runner add_show_command(CLI::App& app);
Runner add_spells_command(CLI::App& app);
Runner add_shard_command(CLI::App& app);
Runner add_diff_command(CLI::App& app);
Runner add_serve_command(CLI::App& app);
Runner add_viewer_command(CLI::App& app);
Runner add_sync_command(CLI::App& app);

// Runs a command without letting an exception escape: std::bad_alloc becomes
// "out of memory while <activity>", any other std::exception its what(); both
// exit with the command's failure_status.
int run_guarded(const Runner& command);

// Standard output, for every command: each write and the final flush are
// checked, so a full disk or a closed pipe ends the run with one message
// instead of an exception or a silent exit 0.
//
// write_out is false once any write has failed; the first failure is kept and
// later writes are skipped, so the command just stops and returns 1.
bool write_out(std::string_view bytes);
template <class... Args>
bool print_out(fmt::format_string<Args...> format, Args&&... args) {
  fmt::memory_buffer text;
  fmt::format_to(std::back_inserter(text), format, std::forward<Args>(args)...);
  return write_out(std::string_view(text.data(), text.size()));
}
bool output_failed();
// Flushes standard output once the command is done. Returns `status`, or
// `failure_status` after "kdr: error: cannot write to standard output:
// <reason>" when a write or the flush failed.
int finish_output(int status, int failure_status = 1);

// Standard error. Its failures are ignored: there is nowhere left to report them.
void write_err(std::string_view text);
template <class... Args>
void print_err(fmt::format_string<Args...> format, Args&&... args) {
  fmt::memory_buffer text;
  fmt::format_to(std::back_inserter(text), format, std::forward<Args>(args)...);
  write_err(std::string_view(text.data(), text.size()));
}

// The command's one table from the code of a failure to its exit status: 1
// for every kind. (A usage error is kUsageStatus, and diff, whose 1 means
// "different", exits 2 on any trouble by its own rule.)
int exit_status_of(ErrorCode code);

// Prints "kdr: error: <message>" to standard error and returns
// exit_status_of(ErrorCode::Other), 1. Allocates nothing, so it also serves
// after running out of memory.
int fail(std::string_view message);
// Prints "kdr: error: <its text>" and returns exit_status_of(its code).
int fail(const ToolError& error);

// Exit status of a command line kdr cannot make sense of.
inline constexpr int kUsageStatus = 2;
// As fail, for a usage error: returns kUsageStatus.
int usage_error(std::string_view message);

// Option checks run by the parser, so what they refuse is a usage error:
// an id in hexadecimal, with or without 0x ...
// A check that `parse` (text -> std::expected<T, std::string>) reads the
// option's text; its error is the usage message.
template <class Parse>
CLI::Validator parse_check(Parse parse, std::string name) {
  return CLI::Validator(
      [parse](std::string& text) -> std::string {
        auto parsed = parse(text);
        return parsed ? std::string() : parsed.error();
      },
      std::move(name));
}

// A file id: hex_id_check's, with one past 32 bits worded as every front end words it.
const CLI::Validator& file_id_check();
const CLI::Validator& hex_id_check();
// ... and a path that is not the empty string.
const CLI::Validator& non_empty_path_check();

// The default of every --jobs option: one thread per processor the process
// may run on, at most RunOptions::MAX_THREADS.
unsigned default_jobs();
// Adds "-j,--jobs N" to `command`, N from 1 to RunOptions::MAX_THREADS,
// stored in `jobs` (which holds the default, shown in the help).
void add_jobs_option(CLI::App& command, unsigned& jobs, const std::string& description);

// Adds --timeout SECONDS, --insecure and -v,--verbose, which govern
// archives given as http:// or https:// URLs, to a command that reads one,
// stored in `options` for its open calls (which must outlive the parse).
void add_http_options(CLI::App& command, HttpOptions& options);

// A hexadecimal id argument, or nullopt after printing the parser's message.
// Options checked with hex_id_check always parse.
std::optional<uint32_t> parse_id_argument(std::string_view text);
// Whether standard error is a terminal (progress displays go there).
bool stderr_is_terminal();
// Whether standard output is a terminal.
bool stdout_is_terminal();

// The progress line of a long command, redrawn in place on standard error
// when it is a terminal and the command is not quiet; nothing otherwise.
// The line is erased when the display goes away, before the command's
// summary or errors are printed, and ended by
// end_progress_line_on_interrupt when a signal stops the run.
class ProgressDisplay {
 public:
  ProgressDisplay(std::string activity, bool quiet = false);
  ~ProgressDisplay() { clear(); }
  ProgressDisplay(const ProgressDisplay&) = delete;
  ProgressDisplay& operator=(const ProgressDisplay&) = delete;
  // Empty when nothing is shown, so the tool skips its counting. Reports
  // after clear() are ignored: once a command prints, the line gives way.
  ByteProgress callback();
  void clear();

 private:
  std::optional<ProgressMeter> meter_;
};

// Ends a progress line left standing on standard error, for the interrupt
// handler: async-signal-safe (one write(2), no allocation).
void end_progress_line_on_interrupt() noexcept;

// What a signal that stops the run leaves for the next one: "kdr: kept N
// bytes in FILE; run the same command to continue", N being FILE's size
// then (nothing when it is empty or gone). Set before the work starts; the
// handler calls write_interrupt_note, which is async-signal-safe (stat(2)
// and write(2) only, no allocation).
void set_interrupt_note(const std::filesystem::path& kept_in);
void write_interrupt_note() noexcept;

}  // namespace kdr::cli
