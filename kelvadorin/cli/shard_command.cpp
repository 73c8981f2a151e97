// kdr shard: the boot shard of an archive around a spawn landblock.
#include <algorithm>

#include "kelvadorin/cli/command.hpp"
#include "kelvadorin/tools/dat_shard.hpp"
#include "kelvadorin/tools/io/atomic_output.hpp"
#include "kelvadorin/tools/net/archive_url.hpp"

namespace kdr::cli {

namespace {

// Filled in by the options registered in add_shard_command and read once by run_shard; the input
// may also be fetched over HTTP, which is what `http` configures.
struct ShardArgs {
  std::string input;
  HttpOptions http;
  std::string output;
  // Kept as text until run_shard parses it, so a bad value is reported by parse_spawn_landblock
  // rather than by the option parser.
  std::optional<std::string> spawn;  // DEFAULT_SPAWN_LANDBLOCK when not given
  // A value that names_standard_output accepts, such as "-", sends the keep set to standard output
  // instead of to a file.
  std::optional<std::string> keys_out;
  bool quiet = false;
  // On by default, as for convert.
  bool integrity = true;
  unsigned jobs = default_jobs();
};

// The summary's labels are padded to one width, and the tests match that spacing exactly, e.g.
// "landblocks     9: 0xA8B3 …". Landblock ids print with at least four hex digits, and the
// per-namespace counts are indented beneath the entry total.
std::string describe(const ShardSummary& summary) {
  std::string text = fmt::format("spawn          0x{:04X}\n", summary.spawn);
  std::string cells;
  for (uint32_t lb : summary.landblocks) cells += fmt::format(" 0x{:04X}", lb);
  text += fmt::format("landblocks     {}:{}\n", summary.landblocks.size(), cells);
  text += fmt::format("keys in set    {}\n", summary.keys_in_set);
  text += fmt::format("missing keys   {}\n", summary.missing_keys);
  text += fmt::format("entries        {}\n", summary.entries_written);
  for (const auto& [label, n] : summary.entries_per_namespace) text += fmt::format("  {:<32} {}\n", label, n);
  text += fmt::format("bytes in       {}\n", summary.bytes_in);
  text += fmt::format("bytes out      {}\n", summary.bytes_out);
  return text;
}

// The output path is checked before the spawn is parsed and before the input is opened, so a
// refused output writes nothing.
int run_shard(const ShardArgs& args) {
  if (auto refusal = standard_output_refusal(args.output, ARCHIVE_OUTPUT)) return usage_error(*refusal);
  // Starts at the default so that an absent --spawn skips parsing, and a given one replaces it
  // with either a value or an error.
  std::expected<uint32_t, std::string> spawn = DEFAULT_SPAWN_LANDBLOCK;
  if (args.spawn) spawn = parse_spawn_landblock(*args.spawn);
  if (!spawn) return fail(spawn.error());
  // When the keys go to standard output, request.keys_out stays empty, so the shard writer writes
  // no file named "-".
  const bool keys_to_stdout = args.keys_out && names_standard_output(*args.keys_out);
  ShardRequest request{args.input, args.output, *spawn, std::nullopt};
  if (args.keys_out && !keys_to_stdout) request.keys_out = *args.keys_out;
  request.integrity = args.integrity;
  ProgressDisplay progress("copying the shard's entries", args.quiet);
  auto summary =
      write_boot_shard(request, {.threads = args.jobs, .progress = progress.callback(), .http = args.http});
  // Cleared before any warning, error or summary is printed, so those never land on a half-drawn
  // progress line.
  progress.clear();
  if (!summary) return fail(summary.error());
  // Warnings are printed even with --quiet, which only silences the progress display and the
  // summary.
  for (const auto& warning : summary->warnings) print_err("kdr: warning: {}\n", warning);
  // Standard output then carries the keys alone, for the program reading them.
  if (keys_to_stdout) {
    // The summary moves to standard error so that standard output carries the keep set alone.
    if (!args.quiet) write_err(describe(*summary));
    // A failed write of the keep set makes the exit status 1, even though the shard was written.
    return write_out(summary->keep_set) ? 0 : 1;
  }
  if (!args.quiet) write_out(describe(*summary));
  return 0;
}

}  // namespace

Runner add_shard_command(CLI::App& app) {
  // Shared so that the option bindings and both returned lambdas keep the same arguments alive
  // after this function returns.
  auto args = std::make_shared<ShardArgs>();
  auto* sub = app.add_subcommand("shard", "Write the boot shard: what a client needs to start at a spawn landblock");
  sub->add_option("archive", args->input, "The input .kdr archive")->required();
  sub->add_option("-o,--output", args->output,
                  "The shard archive to write (a file: an archive's header is rewritten at the end)")
      ->required()
      ->check(non_empty_path_check());
  sub->add_option("--spawn", args->spawn,
                  fmt::format("Spawn landblock id in hexadecimal (default 0x{:04X})", DEFAULT_SPAWN_LANDBLOCK))
      ->check(hex_id_check());
  sub->add_option("--keys-out", args->keys_out,
                  "Also write the keep set, one 'namespace 0xID present|missing' line each; '-' writes it to "
                  "standard output and the summary to standard error")
      ->type_name("FILE")
      ->check(non_empty_path_check());
  // The two flags exclude each other, and --integrity only restates the default.
  auto* integrity = sub->add_flag("--integrity", args->integrity,
                                  "Give the shard an integrity manifest (the default; kept for scripts that pass it)");
  sub->add_flag_callback(
         "--no-integrity", [args] { args->integrity = false; },
         "No integrity manifest of the shard's entries, written by default; a shard of an archive that has one still "
         "gets one, checked against it")
      ->excludes(integrity);
  sub->add_flag("-q,--quiet", args->quiet, "No progress display and no summary");
  add_jobs_option(*sub, args->jobs, "Compression threads (the shard is the same for every count)");
  add_http_options(*sub, args->http);
  return {[args] { return run_shard(*args); },
          [args] { return "cutting the boot shard of " + shown_url(args->input); }};
}

}  // namespace kdr::cli
