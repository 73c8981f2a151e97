// kdr sync SOURCE TARGET: brings a local archive up to date with a new one,
// served by URL or at a local path, fetching only the payloads it lacks.

#include "kelvadorin/cli/command.hpp"
#include "kelvadorin/tools/inspect/report_json.hpp"
#include "kelvadorin/tools/net/archive_url.hpp"
#include "kelvadorin/tools/sync/sync_archive.hpp"
#include "kelvadorin/tools/sync/sync_partial.hpp"
#include "kelvadorin/tools/sync/sync_report.hpp"

namespace kdr::cli {

namespace {

// Filled in by the option bindings in add_sync_command, then copied into run_sync.
struct SyncArgs {
  std::string source;
  std::string target;
  std::vector<std::string> seeds;
  HttpOptions http;
  bool dry_run = false;
  bool json = false;
  bool quiet = false;
};

// A folder as TARGET takes the source's file name, as `curl -O` does.
std::string target_path(const SyncArgs& args) {
  std::error_code ec;
  // A trailing slash counts as a folder even when nothing exists there yet. A failed status check
  // sets ec and is taken as not a folder.
  const bool folder = args.target.ends_with('/') || std::filesystem::is_directory(args.target, ec);
  if (!folder) return args.target;
  std::string_view name = args.source;
  if (const auto query = name.find_first_of("?#"); query != std::string_view::npos) name = name.substr(0, query);
  if (const auto slash = name.rfind('/'); slash != std::string_view::npos) name = name.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return args.target;  // refused below as a folder
  return (std::filesystem::path(args.target) / std::string(name)).string();
}

int run_sync(const SyncArgs& given) {
  SyncArgs args = given;
  args.target = target_path(given);
  // The masked form of SOURCE goes into every message and document. The request keeps the raw
  // form, so the fetch still carries its credentials.
  const std::string source = shown_url(args.source);
  SyncRequest request{.source = args.source, .target = args.target, .dry_run = args.dry_run};
  for (const auto& seed : args.seeds) request.seeds.emplace_back(seed);
  ProgressDisplay progress(args.dry_run ? "planning" : "syncing", args.quiet || args.json);
  // A run stopped by a signal says what it kept for the next one.
  if (!args.dry_run && !args.quiet && !args.json) set_interrupt_note(SyncPartial::path_for(args.target));
  RunOptions run;
  run.http = args.http;
  run.progress = progress.callback();
  auto result = sync_archive(request, run);
  // Clears the progress line before anything else is printed.
  progress.clear();
  if (!result) {
    // With --json an error still yields one document on stdout, and the exit status comes from
    // fail as for a text run.
    if (args.json)
      print_out("{}\n", dump_report(error_document(SYNC_DOCUMENT, {{"source", source}, {"target", args.target}},
                                                   result.error().display())));
    return fail(result.error());
  }
  if (args.json) {
    print_out("{}\n", dump_report(sync_json(*result, source, args.target, args.dry_run)));
    return 0;
  }
  if (!result->source_has_manifest) print_err("kdr: {}\n", sync_no_manifest_note(source));
  if (result->resumed_bytes > 0)
    print_err("kdr: resuming: {} byte{} kept in {} from an interrupted run\n", result->resumed_bytes,
              result->resumed_bytes == 1 ? "" : "s",
              SyncPartial::path_for(args.target).string());
  if (args.dry_run)
    for (const ByteRange& r : result->fetched)
      print_out("would download bytes {}-{} ({} bytes)\n", r.first, r.end() - 1, r.length);
  // --quiet drops the summary except on a dry run, whose summary is its whole answer.
  if (!args.quiet || args.dry_run) print_out("{}\n", sync_summary(*result, source, args.target, args.dry_run));
  return 0;
}

}  // namespace

Runner add_sync_command(CLI::App& app) {
  // Shared so the option bindings and both lambdas of the returned Runner use the same arguments
  // after parsing.
  auto args = std::make_shared<SyncArgs>();
  auto* sub = app.add_subcommand(
      "sync",
      "Make TARGET the archive SOURCE, downloading only the payloads no local archive holds; SOURCE may also be a "
      "patch (kdr diff --patch-out) of TARGET or of a seed");
  sub->add_option("source", args->source,
                  "The new archive: an http(s):// URL or a local .kdr file, or a patch archive that leads to it")
      ->required()
      ->check(non_empty_path_check());
  sub->add_option("target", args->target,
                  "The local archive to bring up to date (made when missing; a folder takes SOURCE's file name); "
                  "replaced only once complete and checked")
      ->required()
      ->check(non_empty_path_check());
  sub->add_option("--seed", args->seeds, "Another local archive payloads may be copied from (repeatable)")
      ->check(non_empty_path_check());
  sub->add_flag("--dry-run", args->dry_run, "Print what would be downloaded; change nothing");
  sub->add_flag("--json", args->json, "Print one JSON document");
  sub->add_flag("-q,--quiet", args->quiet, "No progress display and no summary");
  add_http_options(*sub, args->http);
  // The second lambda describes the run in words, again with SOURCE masked.
  return {[args] { return run_sync(*args); },
          [args] { return "syncing " + args->target + " with " + shown_url(args->source); }};
}

}  // namespace kdr::cli
