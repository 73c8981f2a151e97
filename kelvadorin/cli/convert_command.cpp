#include <algorithm>
#include <chrono>
#include <thread>

#include "kelvadorin/cli/command.hpp"
#include "kelvadorin/tools/dat2kdr.hpp"

namespace kdr::cli {

namespace {

struct ConvertArgs {
  std::vector<std::string> inputs;
  std::vector<std::string> portal;
  std::vector<std::string> cell;
  std::string output;
  std::optional<std::string> namespace_label;
  std::string mode = "full";
  bool skip_undecodable = false;
  bool no_compress = false;
  unsigned jobs = std::max(1u, std::thread::hardware_concurrency());
  bool integrity = false;
  bool quiet = false;
};

double mib(uint64_t bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); }

int run_convert(const ConvertArgs& args) {
  ConvertOptions options;
  for (const auto& p : args.inputs) options.inputs.push_back({p, std::nullopt});
  for (const auto& p : args.portal) options.inputs.push_back({p, std::string(VUZ_PORTAL_NAMESPACE)});
  for (const auto& p : args.cell) options.inputs.push_back({p, std::string(VUZ_CELL_NAMESPACE)});
  if (options.inputs.empty()) return fail("no inputs given (pass INPUT folders or container files, --portal PATH or --cell PATH)");
  options.explicit_namespace = args.namespace_label;
  options.compress = !args.no_compress;
  options.jobs = args.jobs;
  options.integrity = args.integrity;
  options.mode = parse_convert_mode(args.mode).value_or(ConvertMode::Full);  // CLI11 checked the name
  options.skip_undecodable = args.skip_undecodable;

  const bool show_progress = !args.quiet && stderr_is_terminal();
  const auto start = std::chrono::steady_clock::now();
  auto last = start;
  auto progress = [&](const ConvertProgress& p) {
    auto now = std::chrono::steady_clock::now();
    if (p.records_done != p.records_total && now - last < std::chrono::milliseconds(100)) return;
    last = now;
    double secs = std::chrono::duration<double>(now - start).count();
    print_err("\r\x1b[2K{}/{} records, {:.1f} MiB, {:.1f} MiB/s", p.records_done, p.records_total,
              mib(p.bytes_done), secs > 0 ? mib(p.bytes_done) / secs : 0.0);
  };
  auto summary = convert_to_archive(options, args.output, show_progress ? progress : std::function<void(const ConvertProgress&)>{});
  if (show_progress) print_err("\r\x1b[2K");
  if (!summary) return fail(summary.error().display());
  // Warnings go out even with --quiet: each names a record left out of derivation.
  for (const auto& warning : summary->warnings) print_err("kdr: warning: {}\n", warning);
  if (!args.quiet) {
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    print_out("wrote {} ({} mode): {} entries from {} records in {:.2f} s\n", args.output,
              convert_mode_name(summary->mode), summary->entries, summary->records, secs);
    for (const auto& [ns, n] : summary->entries_per_namespace) print_out("  {:<20} {} entries\n", ns, n);
    if (summary->mode != ConvertMode::Full)
      print_out("  dropped by {} mode: {} records\n", convert_mode_name(summary->mode), summary->dropped);
    print_out("  kinematics asset: {} setups, {} motion tables, {} animations, {} bytes\n", summary->setups,
              summary->motion_tables, summary->animations, summary->asset_bytes);
    if (summary->undecodable > 0)
      print_out("  undecodable records skipped: {}\n", summary->undecodable);
    print_out("  resource bytes {}, archive bytes {}", summary->bytes_in, summary->archive_bytes);
    if (summary->bytes_in > 0)
      print_out(" ({:.1f}%)", 100.0 * static_cast<double>(summary->archive_bytes) / static_cast<double>(summary->bytes_in));
    print_out("\n");
    if (summary->skipped_files > 0)
      print_err("kdr: warning: skipped {} files whose names are not record ids\n", summary->skipped_files);
  }
  return 0;
}

}  // namespace

Runner add_convert_command(CLI::App& app) {
  auto args = std::make_shared<ConvertArgs>();
  auto* sub = app.add_subcommand("convert", "Convert record folders or game data files into a KDR archive");
  sub->add_option("inputs", args->inputs,
                  "Input record folders or game container files (told apart by their header); the namespace of each "
                  "is inferred from its name (\"cell\" in it: vuz/cell)");
  sub->add_option("-o,--output", args->output, "Archive to write (replaced only when the conversion succeeds)")
      ->required();
  sub->add_option("--portal", args->portal, "A folder or container file of portal records (namespace vuz/portal)");
  sub->add_option("--cell", args->cell, "A folder or container file of cell records (namespace vuz/cell)");
  sub->add_option("--namespace", args->namespace_label, "Namespace label for every input, overriding the others");
  sub->add_option("--mode", args->mode,
                  "full keeps every record; pruned keeps the record kinds the game logic needs; micro keeps five "
                  "data tables")
      ->check(CLI::IsMember({"full", "pruned", "micro"}))
      ->capture_default_str();
  sub->add_flag("--skip-undecodable", args->skip_undecodable,
                "Warn about setups, motion tables and animations that do not decode instead of failing; their "
                "bytes are still stored");
  sub->add_flag("--no-compress", args->no_compress, "Store every payload raw");
  sub->add_option("-j,--jobs", args->jobs, "Compression threads (the archive is the same for every count)")
      ->check(CLI::Range(1u, WriterOptions::MAX_THREADS))
      ->capture_default_str();
  sub->add_flag("--integrity", args->integrity,
                "Add an integrity manifest (kelvadorin/core 0x494E5447): each entry's type id, size and XXH3-64, "
                "so verify finds any corrupted byte");
  sub->add_flag("-q,--quiet", args->quiet, "No progress display and no summary");
  return {[args] { return run_convert(*args); }, [args] { return "converting into " + args->output; }};
}

}  // namespace kdr::cli
