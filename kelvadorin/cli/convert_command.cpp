/*
 * Registers the convert subcommand, which writes an archive either from record folders and
 * container files or from a folder that kdr extract wrote. add_convert_command binds every option
 * to one shared ConvertArgs and returns a runner that reads those values once parsing is done.
 * run_convert checks the output path and namespace label first. It then either hands off to
 * run_from_extract or rebuilds the inputs in command-line order and calls convert_to_archive. Both
 * paths clear progress and print warnings even with --quiet. Unless quiet, both then print a
 * summary that ends with the totals read back from the written archive.
 */
#include <algorithm>
#include <chrono>

#include "kelvadorin/cli/command.hpp"
#include "kelvadorin/tools/input/archive_open.hpp"
#include "kelvadorin/tools/io/atomic_output.hpp"
#include "kelvadorin/tools/inspect/archive_totals.hpp"
#include "kelvadorin/dat/resource_namespace.hpp"
#include "kelvadorin/tools/dat2kdr.hpp"
#include "kelvadorin/tools/extract/extract.hpp"
#include "kelvadorin/tools/id_text.hpp"
#include "kelvadorin/tools/extracted_folder.hpp"

namespace kdr::cli {

namespace {

// Parsed option values; add_convert_command binds each option to one of these fields, and
// run_convert reads them after parsing.
struct ConvertArgs {
  std::vector<std::string> inputs;
  std::vector<std::string> portal;
  std::vector<std::string> cell;
  std::string output;
  std::optional<std::string> namespace_label;
  std::optional<std::string> from_extract;
  // Holds the mode's text; the --mode check admits only "full", "pruned" and "micro", and
  // run_convert maps it to a ConvertMode.
  std::string mode = "full";
  bool skip_undecodable = false;
  bool no_compress = false;
  unsigned jobs = default_jobs();
  // On by default: without a manifest most damage inside a payload goes
  // unnoticed. The library's own default stays off.
  bool integrity = true;
  bool quiet = false;
};

// The archive's totals as info states them, so the two summaries agree.
void print_totals(const std::string& path) {
  // An open failure is wrapped into the same ToolResult type so that one check below covers both
  // failing steps.
  auto reader = open_archive(path);
  auto totals = reader ? archive_totals(*reader) : ToolResult<ArchiveTotals>(std::unexpected(reader.error()));
  if (!totals) {
    // Only a warning: the archive is already written at this point, and both callers still return
    // 0.
    print_err("kdr: warning: cannot read back {} for its totals: {}\n", path, totals.error().display());
    return;
  }
  std::string text = describe_totals(*totals);
  // Each newline-terminated line of the description is printed with a two-space indent, so
  // "a\nb\n" prints "  a" and "  b"; text after the last newline is not printed.
  for (size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
    print_out("  {}\n", std::string_view(text).substr(at, end - at));
}

// Rebuilds an archive from an extracted folder; only -o, --jobs and --quiet reach here, since the
// parser excludes every other option alongside --from-extract.
int run_from_extract(const ConvertArgs& args) {
  const auto start = std::chrono::steady_clock::now();
  ProgressDisplay progress("converting", args.quiet);
  auto summary =
      convert_extracted_folder(*args.from_extract, args.output, {.threads = args.jobs, .progress = progress.callback()});
  // Cleared before any result or error is printed, on success and on failure alike.
  progress.clear();
  if (!summary) return fail(summary.error());
  for (const auto& warning : summary->warnings) print_err("kdr: warning: {}\n", warning);
  if (!args.quiet) {
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    print_out("wrote {} from the extracted folder {}: {} entries in {:.2f} s\n", args.output, *args.from_extract,
              summary->entries, secs);
    // The byte-for-byte line needs more than unchanged(): a re-derived kinematics asset, a freshly
    // computed manifest or ignored core files each send the summary to the else branch, which
    // lists them after the counts.
    if (summary->unchanged() && !summary->kinematics_derived && !summary->integrity_computed &&
        summary->ignored_core == 0) {
      print_out("  unchanged since the extraction: the archive it came from, byte for byte\n");
    } else {
      std::string changes = fmt::format("{} changed, {} added, {} removed", summary->changed, summary->added,
                                        summary->removed);
      if (summary->kinematics_derived) changes += "; kinematics asset derived again";
      if (summary->integrity_computed) changes += "; integrity manifest computed afresh";
      // The noun follows the count: 1 gives "1 unlisted core file ignored", 3 gives "3 unlisted
      // core files ignored".
      if (summary->ignored_core > 0)
        changes += fmt::format("; {} unlisted core {} ignored", summary->ignored_core,
                               summary->ignored_core == 1 ? "file" : "files");
      print_out("  {}\n", changes);
    }
    print_totals(args.output);
  }
  return 0;
}

// The inputs in the order they were written, positional ones and --portal /
// --cell interleaved: the order decides the archive's bytes and which of two
// records with one id wins in derivation.
std::vector<ConvertInputSpec> inputs_in_command_line_order(const CLI::App& sub, const ConvertArgs& args) {
  // Each occurrence in parse_order takes the next unused value of its option; the size checks keep
  // an occurrence with no value left from reading past the end. For `a --portal p b` the result is
  // a, then p in the portal namespace, then b.
  const CLI::Option* positional = sub.get_option("inputs");
  const CLI::Option* portal = sub.get_option("--portal");
  const CLI::Option* cell = sub.get_option("--cell");
  size_t next_positional = 0, next_portal = 0, next_cell = 0;
  std::vector<ConvertInputSpec> inputs;
  for (const CLI::Option* opt : sub.parse_order()) {
    // Positional inputs carry no namespace, so it is inferred from the input's name as the help
    // text describes.
    if (opt == positional && next_positional < args.inputs.size())
      inputs.push_back({args.inputs[next_positional++], std::nullopt});
    else if (opt == portal && next_portal < args.portal.size())
      inputs.push_back({args.portal[next_portal++], std::string(VUZ_PORTAL_NAMESPACE)});
    else if (opt == cell && next_cell < args.cell.size())
      inputs.push_back({args.cell[next_cell++], std::string(VUZ_CELL_NAMESPACE)});
  }
  return inputs;
}

// A label the format allows (the library takes it) that kdr extract would
// refuse as a folder name: an archive made with it could never be extracted
// and converted back. A label the format refuses is left to the conversion,
// which says why in the format's terms.
std::optional<std::string> unextractable_label(const std::string& label) {
  if (!ResourceNamespace::create(label)) return std::nullopt;
  auto why = unsafe_label_reason(label);
  if (!why) return std::nullopt;
  // The message names the option, quotes the label and appends the reason unsafe_label_reason
  // gave.
  return fmt::format("--namespace {}: kdr extract could not write it as a folder: {}", kdr::quoted(label), *why);
}

int run_convert(const ConvertArgs& args, const CLI::App& sub) {
  // The output check comes first, so it holds for the --from-extract path too.
  if (auto refusal = standard_output_refusal(args.output, ARCHIVE_OUTPUT)) return usage_error(*refusal);
  // Taken before the label check, which cannot apply here: --namespace is excluded alongside
  // --from-extract.
  if (args.from_extract) return run_from_extract(args);
  if (args.namespace_label)
    if (auto refusal = unextractable_label(*args.namespace_label))
      return fail(ToolError::coded(ErrorCode::InvalidArgument, *refusal));
  ConvertOptions options;
  options.inputs = inputs_in_command_line_order(sub, args);
  // An empty input list is a usage error rather than an empty archive.
  if (options.inputs.empty()) return usage_error("no inputs given (pass INPUT folders or container files, --portal PATH or --cell PATH)");
  // Stays empty when --namespace is absent, leaving each input's namespace to its option or its
  // name.
  options.explicit_namespace = args.namespace_label;
  options.compress = !args.no_compress;
  options.integrity = args.integrity;
  options.mode = parse_convert_mode(args.mode).value_or(ConvertMode::Full);  // CLI11 checked the name
  options.skip_undecodable = args.skip_undecodable;

  const auto start = std::chrono::steady_clock::now();
  // By bytes: records differ in size by orders of magnitude.
  ProgressDisplay display("converting", args.quiet);
  auto summary = convert_to_archive(options, args.output, {.threads = args.jobs, .progress = display.callback()});
  display.clear();
  if (!summary) return fail(summary.error());
  // Warnings go out even with --quiet, which hides only progress and the summary.
  for (const auto& warning : summary->warnings) print_err("kdr: warning: {}\n", warning);
  if (!args.quiet) {
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    print_out("wrote {} ({} mode): {} entries from {} records in {:.2f} s\n", args.output,
              convert_mode_name(summary->mode), summary->entries, summary->records, secs);
    for (const auto& [ns, n] : summary->entries_per_namespace) print_out("  {:<20} {} entries\n", ns, n);
    // The dropped count is shown only for pruned and micro modes, since full mode keeps every
    // record.
    if (summary->mode != ConvertMode::Full)
      print_out("  dropped by {} mode: {} records\n", convert_mode_name(summary->mode), summary->dropped);
    print_out("  kinematics asset: {} setups, {} motion tables, {} animations, {} bytes\n", summary->setups,
              summary->motion_tables, summary->animations, summary->asset_bytes);
    // Skipped from the kinematics asset, not from the archive, unless the mode drops them too.
    if (summary->undecodable > 0 && summary->undecodable_stored == summary->undecodable)
      print_out("  undecodable records stored undecoded: {}\n", summary->undecodable);
    else if (summary->undecodable_stored > 0)
      print_out("  undecodable records: {} ({} stored undecoded, {} dropped by {} mode)\n", summary->undecodable,
                summary->undecodable_stored, summary->undecodable - summary->undecodable_stored,
                convert_mode_name(summary->mode));
    else if (summary->undecodable > 0)
      print_out("  undecodable records skipped: {}\n", summary->undecodable);
    // bytes_in counts the input records, archive_bytes the written file; with compression off the
    // second can exceed the first.
    print_out("  input records {} bytes, archive file {} bytes\n", summary->bytes_in, summary->archive_bytes);
    print_totals(args.output);
  }
  return 0;
}

}  // namespace

Runner add_convert_command(CLI::App& app) {
  // Shared so that the option bindings, the --no-integrity callback and both runner closures all
  // use the same values for as long as the runner lives.
  auto args = std::make_shared<ConvertArgs>();
  auto* sub = app.add_subcommand("convert", "Convert record folders or game data files into a KDR archive");
  // The pointer is kept so that --from-extract can exclude positional inputs.
  auto* inputs = sub->add_option("inputs", args->inputs,
                  "Input record folders or game container files (told apart by their header); the namespace of each "
                  "is inferred from its name (\"cell\" in it: vuz/cell) and refused when most of its record ids say "
                  "otherwise");
  // Required, so that both conversion paths and the description closure always have an output
  // path.
  sub->add_option("-o,--output", args->output,
                  "Archive to write (replaced only when the conversion succeeds; a file: an archive's header is "
                  "rewritten at the end)")
      ->required()
      ->check(non_empty_path_check());
  // One path per occurrence (`--portal A --portal B`): a path after it is a
  // positional input, never a second portal.
  auto* portal = sub->add_option("--portal", args->portal,
                  "A folder or container file of portal records (namespace vuz/portal); repeatable, one path each")
      ->type_name("PATH")
      ->allow_extra_args(false);
  auto* cell = sub->add_option("--cell", args->cell,
                  "A folder or container file of cell records (namespace vuz/cell); repeatable, one path each")
      ->type_name("PATH")
      ->allow_extra_args(false);
  sub->add_option("--namespace", args->namespace_label,
                  "Namespace label for every input; record kinds still follow --portal, --cell or the input's name");
  sub->add_option("--mode", args->mode,
                  "full keeps every record; pruned keeps the record kinds the game logic needs; micro keeps five "
                  "data tables")
      ->check(CLI::IsMember({"full", "pruned", "micro"}))
      ->capture_default_str();
  sub->add_flag("--skip-undecodable", args->skip_undecodable,
                "Warn about setups, motion tables and animations that do not decode instead of failing; their "
                "bytes are still stored");
  sub->add_flag("--no-compress", args->no_compress, "Store every payload raw");
  add_jobs_option(*sub, args->jobs, "Compression threads (the archive is the same for every count)");
  auto* integrity = sub->add_flag("--integrity", args->integrity,
                                  "Add the integrity manifest (the default; kept for scripts that pass it)");
  // A callback is used because integrity is on by default, so this flag must clear the field
  // rather than set it. Excluding --integrity rejects a command that passes both.
  sub->add_flag_callback(
         "--no-integrity", [args] { args->integrity = false; },
         "Leave out the integrity manifest (kelvadorin/core 0x494E5447), written by default: each entry's type id, "
         "size and XXH3-64, so verify finds any corrupted byte")
      ->excludes(integrity);
  sub->add_flag("-q,--quiet", args->quiet, "No progress display and no summary");
  sub->add_option("--from-extract", args->from_extract,
                  "Write the archive a folder written by 'kdr extract' came from, from its manifest.json and "
                  "files as they are now: edited, added and removed record files are taken, derived entries made "
                  "again; an unchanged folder gives the same archive byte for byte. Instead of INPUT, --portal and "
                  "--cell, and taken with -o, --jobs and --quiet only: the folder's manifest fixes the rest")
      ->type_name("DIR")
      ->check(non_empty_path_check())
      ->excludes(inputs)
      ->excludes(portal)
      ->excludes(cell);
  // The folder's manifest fixes namespaces, types and storage.
  for (const char* other :
       {"--namespace", "--mode", "--skip-undecodable", "--no-compress", "--integrity", "--no-integrity"})
    sub->get_option("--from-extract")->excludes(sub->get_option(other));
  // The first closure runs the conversion and the second describes it by output path; both read
  // args when called, after parsing has filled it.
  return {[args, sub] { return run_convert(*args, *sub); }, [args] { return "converting into " + args->output; }};
}

}  // namespace kdr::cli
