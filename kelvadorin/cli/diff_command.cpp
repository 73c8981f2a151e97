// kdr diff: what changed between two archives. Exit status as diff(1): 0 when
// the contents are identical, 1 when they differ, 2 on trouble. With
// --patch-out it also writes the patch archive that brings OLD up to NEW.

#include "kelvadorin/cli/command.hpp"
#include "kelvadorin/tools/inspect/namespace_check.hpp"
#include "kelvadorin/tools/text.hpp"
#include "kelvadorin/tools/inspect/archive_diff.hpp"
#include "kelvadorin/tools/inspect/report_json.hpp"
#include "kelvadorin/tools/input/archive_open.hpp"
#include "kelvadorin/tools/net/archive_url.hpp"
#include "kelvadorin/tools/patch/make_patch.hpp"

namespace kdr::cli {

namespace {

struct DiffArgs {
  std::string old_path;
  std::string new_path;
  HttpOptions http;
  std::optional<std::string> namespace_label;
  std::optional<std::string> patch_out;
  bool json = false;
  bool stat = false;
  bool read = false;
  bool quiet = false;
};

constexpr int kTrouble = 2;

// "bytes", "type id" or both, for a changed entry.
std::string what_changed(const DiffEntry& d) {
  std::string out;
  if (d.bytes_changed)
    out = d.old_entry->size == d.new_entry->size
              ? "bytes"
              : fmt::format("bytes ({} -> {} bytes)", d.old_entry->size, d.new_entry->size);
  if (d.type_changed)
    out += fmt::format("{}type id 0x{:08X} -> 0x{:08X}", out.empty() ? "" : ", ", d.old_entry->type_id,
                       d.new_entry->type_id);
  return out;
}

// How the contents were compared, for the summary line.
std::string compared_by(const DiffReport& report) {
  if (report.old_has_manifest && report.new_has_manifest)
    return " (compared by integrity manifests, no payload read; --read hashes the payloads)";
  if (report.old_has_manifest) return " (compared by the old archive's integrity manifest and the new one's payloads)";
  if (report.new_has_manifest) return " (compared by the old archive's payloads and the new one's integrity manifest)";
  return " (compared by hashing the payloads)";
}

// "old archive a.kdr" or "new archive b.kdr": how a failure names the
// archive it is about.
std::string archive_name(std::string_view side, std::string_view path) {
  return fmt::format("{} archive {}", side, shown_url(path));
}

// A failure to open one archive, naming which side it is; the opener's
// message already names the file or URL.
std::string open_failure(std::string_view side, std::string_view message) {
  return fmt::format("{} archive: {}", side, message);
}

// Output goes out in blocks of this size, so memory stays bounded whatever
// the number of differences.
constexpr size_t kOutputBlock = 1 << 16;

// "patch.kdr: 12 payloads carried (9 as changes of the old entries, 3 whole;
// 18230 bytes), 1 built again from the new index, 2345 left to the old
// archive; 41302 bytes in all"
std::string describe(const PatchSummary& s, std::string_view out) {
  // The index page map is neither carried nor the old archive's: applying builds it.
  const std::string rebuilt = s.rebuilt ? fmt::format("{} built again from the new index, ", s.rebuilt) : "";
  if (s.identical())
    return fmt::format("{}: nothing to carry, {}all {} the old archive's; {} in all\n", out, rebuilt,
                       counted(s.supplied, "payload is", "payloads are"), counted(s.bytes_out, "byte", "bytes"));
  std::string text = fmt::format("{}: {} carried ({} as changes of the old entries, {} whole; {})", out,
                                 counted(s.deltas + s.whole, "payload", "payloads"), s.deltas, s.whole,
                                 counted(s.carried_bytes, "byte", "bytes"));
  if (s.gap_bytes != 0) text += fmt::format(" and {} no entry covers", counted(s.gap_bytes, "byte", "bytes"));
  return text + fmt::format(", {}{} left to the old archive; {} in all\n", rebuilt, s.supplied,
                            counted(s.bytes_out, "byte", "bytes"));
}

int write_patch(const DiffArgs& args) {
  ProgressDisplay progress("writing the patch", args.quiet);
  auto summary = write_archive_patch({args.old_path, args.new_path, *args.patch_out},
                                     {.progress = progress.callback(), .http = args.http});
  progress.clear();
  if (!summary) {
    fail(summary.error());
    return kTrouble;
  }
  if (!write_out(describe(*summary, *args.patch_out))) return kTrouble;
  return 0;
}

int run_diff(const DiffArgs& args) {
  // With --json, trouble is a document too, for a script reading standard
  // output; the message still goes to standard error.
  auto trouble = [&](std::string_view message) {
    if (args.json)
      print_out("{}\n", dump_report(error_document(DIFF_DOCUMENT, {{"old", shown_url(args.old_path)}, {"new", shown_url(args.new_path)}},
                                                     message)));
    fail(message);
    return kTrouble;
  };
  auto old_archive = open_archive(args.old_path, {.http = args.http});
  if (!old_archive) return trouble(open_failure("old", old_archive.error().display()));
  auto new_archive = open_archive(args.new_path, {.http = args.http});
  if (!new_archive) return trouble(open_failure("new", new_archive.error().display()));
  // A misspelt label would otherwise compare nothing and report "identical".
  if (args.namespace_label) {
    const std::string old_shown = shown_url(args.old_path), new_shown = shown_url(args.new_path);
    const NamedArchive archives[] = {{*old_archive, old_shown}, {*new_archive, new_shown}};
    if (auto held = require_namespace(archives, *args.namespace_label); !held)
      return trouble(held.error().display());
  }
  const std::string old_name = archive_name("old", args.old_path), new_name = archive_name("new", args.new_path);
  DiffOptions options{.read_payloads = args.read, .old_name = old_name, .new_name = new_name};
  if (args.namespace_label) options.namespace_label = *args.namespace_label;

  std::string text;
  DiffJsonWriter json(shown_url(args.old_path), shown_url(args.new_path), !args.stat);
  if (args.json) json.start(text);
  ProgressDisplay progress("comparing", args.quiet);
  auto report = diff_archives(*old_archive, *new_archive, options, [&](const DiffEntry& d) {
    if (args.stat || output_failed()) return;
    if (args.json) {
      json.add(d, text);
    } else {
      const char mark = d.kind == DiffKind::Added ? '+' : d.kind == DiffKind::Removed ? '-' : '~';
      const KdrEntry& e = d.new_entry ? *d.new_entry : *d.old_entry;
      text += fmt::format("{} {} 0x{:08X}  {}\n", mark, d.namespace_label, d.file_id,
                          d.kind == DiffKind::Changed
                              ? what_changed(d)
                              : fmt::format("{}, type id 0x{:08X}, {} bytes", diff_kind_name(d.kind), e.type_id, e.size));
    }
    if (text.size() < kOutputBlock) return;
    progress.clear();
    write_out(text);
    text.clear();
  }, progress.callback());
  progress.clear();
  if (!report) {
    // The differences found before the trouble; a document cut short stays
    // unfinished rather than passing for a whole one.
    write_out(text);
    fail(report.error());
    return kTrouble;
  }
  if (args.json) {
    json.finish(*report, text);
  } else {
    if (args.stat)
      for (const auto& [label, c] : report->per_namespace)
        text += fmt::format("  {:<32} {} added, {} removed, {} changed, {} unchanged\n", label, c.added, c.removed,
                            c.changed, c.unchanged);
    const DiffCounts& t = report->total;
    text += fmt::format("{} added, {} removed, {} changed, {} unchanged{}\n", t.added, t.removed, t.changed,
                        t.unchanged, compared_by(*report));
  }
  if (!write_out(text)) return kTrouble;
  if (args.patch_out)
    if (int status = write_patch(args); status != 0) return status;
  return report->identical() ? 0 : 1;
}

}  // namespace

Runner add_diff_command(CLI::App& app) {
  auto args = std::make_shared<DiffArgs>();
  auto* sub = app.add_subcommand(
      "diff", "Show entries added, removed and changed between two archives (exit 0 identical, 1 different, 2 trouble)");
  sub->add_option("old", args->old_path, "The old .kdr archive")->required();
  sub->add_option("new", args->new_path, "The new .kdr archive")->required();
  sub->add_option("--namespace", args->namespace_label, "Only entries of this namespace");
  sub->add_flag("--json", args->json, "Print one JSON document");
  sub->add_flag("--stat", args->stat, "Counts per namespace only");
  sub->add_flag("--read", args->read,
                "Hash every payload compared; without it an archive's integrity manifest answers for its entries, "
                "which does not see a payload corrupted after writing");
  auto* patch_out =
      sub->add_option("--patch-out", args->patch_out,
                      "Also write the patch archive that brings OLD up to NEW offline (kdr sync PATCH OLD): NEW's "
                      "payloads OLD lacks, changed ones as deltas; NEW needs its integrity manifest")
          ->check(non_empty_path_check());
  patch_out->excludes(sub->get_option("--namespace"))->excludes(sub->get_option("--json"));
  sub->add_flag("-q,--quiet", args->quiet, "No progress display (the differences are still listed)");
  add_http_options(*sub, args->http);
  // Trouble of any kind, running out of memory or standard output failing
  // included, is 2: 1 only ever means the archives differ.
  return {[args] { return run_diff(*args); },
          [args] { return "comparing " + shown_url(args->old_path) + " with " + shown_url(args->new_path); }, kTrouble};
}

}  // namespace kdr::cli
