// Output files appear whole or not at all. Each output is written to a
// locked temporary file beside its target; committing syncs it, renames it
// over the target and syncs the folder, so a crash or power loss leaves
// either the old output or the complete new one. An output dropped
// uncommitted is removed, and so is one whose run was interrupted.
//
// Threading: an AtomicOutput belongs to one thread at a time;
// remove_pending_outputs() may be called from a signal handler.
#pragma once

#include <csignal>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kelvadorin/tools/base/interrupts_blocked.hpp"
#include "kelvadorin/tools/error.hpp"
#include "kelvadorin/tools/io/file_system.hpp"

namespace kdr {

// What an output holds, for the refusals that depend on it.
enum class OutputKind {
  // Written front to back: standard output could take it instead.
  Stream,
  // An archive: its header is rewritten at the end, which only a file allows.
  Archive,
};

// How a command writes an output, for what it is told when the output cannot
// be written where it was named.
struct OutputUse {
  OutputKind kind = OutputKind::Stream;
  // For a stream, how the command writes it to standard output instead, said
  // when a pipe is named: "omit -o", "give --keys-out -". Empty when it cannot.
  std::string_view to_standard_output;
};
inline constexpr OutputUse ARCHIVE_OUTPUT{.kind = OutputKind::Archive, .to_standard_output = {}};
// A stream that `how` sends to standard output instead.
constexpr OutputUse stream_output(std::string_view how) {
  return {.kind = OutputKind::Stream, .to_standard_output = how};
}

// The output name that stands for standard output on the command line.
inline constexpr std::string_view STANDARD_OUTPUT_NAME = "-";
bool names_standard_output(std::string_view out);

// Why `out` cannot be the output `use` describes before it is even looked
// at, as a usage message: an archive named "-", which cannot go to standard
// output. The library never reads "-" as standard output; the command line
// asks this first.
std::optional<std::string> standard_output_refusal(std::string_view out, const OutputUse& use);

// Checks an output path before any work is done, and returns the file to
// replace: `out` itself or, when `out` is a symbolic link, the file it
// finally points at (the link stays a link). Refused: an empty path; a pipe,
// fifo or socket (standard output redirected to one included), as
//   "<out> is a pipe; omit -o to write to standard output"  (use.to_standard_output)
//   "<out> is a pipe, which cannot take an archive: ..."    (OutputKind::Archive);
// any other existing output that is not a regular file; an output whose
// folder is missing or not writable; an output that is the same file as an
// input (hard links included) or lies inside an input folder.
ToolResult<std::filesystem::path> check_output_path(const std::filesystem::path& out,
                                                    std::span<const std::filesystem::path> inputs,
                                                    const OutputUse& use = {});

// Lists a temporary file for remove_pending_outputs() until the handle is
// released or goes away; create the file and this handle under one
// InterruptsBlocked. Remove the file before releasing it: releasing never
// touches the file. When the table is full the file is not listed.
class PendingTemporary {
 public:
  PendingTemporary() = default;
  explicit PendingTemporary(const std::filesystem::path& path);
  PendingTemporary(PendingTemporary&& other) noexcept;
  PendingTemporary& operator=(PendingTemporary&& other) noexcept;
  ~PendingTemporary() { release(); }
  bool listed() const { return slot_ >= 0; }
  void release();

 private:
  int slot_ = -1;
};

// A locked temporary file (see FileSystem::create_temporary) listed for the
// interrupt handler, both done as one step the handler never splits. Every
// temporary file of an output is made this way.
struct ListedTemporary {
  std::unique_ptr<OutputFile> file;
  PendingTemporary pending;
};
// The temporary of `target`, beside it.
IoResult<ListedTemporary> create_listed_temporary(FileSystem& fs, const std::filesystem::path& target);
// The temporary of `name` in `folder`; the file's path() is its name there.
IoResult<ListedTemporary> create_listed_temporary(FileSystem& fs, const Folder& folder, const std::string& name);

class AtomicOutput {
 public:
  // Starts the output of `target` (as check_output_path returned it),
  // removing first what killed runs left behind for it. When `target`
  // exists, the new file gets its permission bits (a file kept private stays
  // private); a new one gets those the umask leaves.
  static ToolResult<AtomicOutput> begin(const std::filesystem::path& target, FileSystem& fs = FileSystem::posix());
  AtomicOutput(AtomicOutput&& other) noexcept;
  AtomicOutput& operator=(AtomicOutput&&) = delete;
  ~AtomicOutput();

  const std::filesystem::path& target() const { return target_; }
  const std::filesystem::path& temp_path() const { return file_->path(); }
  // A sink over the temporary file for a writer that owns its sink; closing
  // it leaves the file (and its lock) with this output.
  std::unique_ptr<ByteSink> sink();
  // Appends `data` to the temporary file.
  ToolResult<void> write_all(std::string_view data);
  // Syncs the temporary file, renames it over the target, syncs the folder.
  ToolResult<void> commit();
  // Commits several outputs as one: all are synced before any is renamed,
  // and when one cannot be put in place, those already renamed get their old
  // files back, so a failure leaves every target as it was. The interrupting
  // signals wait while the targets change: an interrupt then ends the run
  // only once every output is in place and no backup of an old one is left.
  static ToolResult<void> commit_together(std::span<AtomicOutput* const> outputs);

 private:
  AtomicOutput(FileSystem& fs, std::filesystem::path target, ListedTemporary temporary);

  FileSystem* fs_;
  std::filesystem::path target_;
  std::unique_ptr<OutputFile> file_;
  PendingTemporary pending_;
  bool done_ = false;
};

// Unlinks the temporary file of every output in progress. Async-signal-safe:
// for the command line's interrupt handler, which exits right after.
void remove_pending_outputs();

}  // namespace kdr
