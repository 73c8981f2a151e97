// kdr diff: what changed between two archives. Exit status as diff(1): 0 when
// the contents are identical, 1 when they differ, 2 on trouble.
#include "kelvadorin/cli/command.hpp"
#include "kelvadorin/tools/inspect/archive_diff.hpp"
#include "kelvadorin/tools/inspect/report_json.hpp"
#include "kelvadorin/tools/io/archive_open.hpp"

namespace kdr::cli {

namespace {

struct DiffArgs {
  std::string old_path;
  std::string new_path;
  std::optional<std::string> namespace_label;
  bool json = false;
  bool stat = false;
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

int run_diff(const DiffArgs& args) {
  auto old_archive = open_archive(args.old_path);
  if (!old_archive) return fail(old_archive.error().display()) * kTrouble;
  auto new_archive = open_archive(args.new_path);
  if (!new_archive) return fail(new_archive.error().display()) * kTrouble;
  std::optional<std::string_view> only;
  if (args.namespace_label) only = *args.namespace_label;

  nlohmann::ordered_json entries = nlohmann::ordered_json::array();
  ProgressDisplay progress("comparing");
  auto report = diff_archives(*old_archive, *new_archive, only, [&](const DiffEntry& d) {
    if (args.stat) return;
    progress.clear();
    if (args.json) {
      entries.push_back(diff_entry_json(d));
      return;
    }
    const char mark = d.kind == DiffKind::Added ? '+' : d.kind == DiffKind::Removed ? '-' : '~';
    const KdrEntry& e = d.new_entry ? *d.new_entry : *d.old_entry;
    print_out("{} {} 0x{:08X}  {}\n", mark, d.namespace_label, d.file_id,
              d.kind == DiffKind::Changed ? what_changed(d)
                                          : fmt::format("{}, type id 0x{:08X}, {} bytes", diff_kind_name(d.kind), e.type_id, e.size));
  }, progress.callback());
  progress.clear();
  if (!report) return fail(report.error().display()) * kTrouble;
  if (args.json) {
    std::optional<nlohmann::ordered_json> listed;
    if (!args.stat) listed = std::move(entries);
    print_out("{}\n", dump_report(diff_json(args.old_path, args.new_path, *report, std::move(listed))));
  } else {
    if (args.stat)
      for (const auto& [label, c] : report->per_namespace)
        print_out("  {:<32} {} added, {} removed, {} changed, {} unchanged\n", label, c.added, c.removed, c.changed,
                  c.unchanged);
    const DiffCounts& t = report->total;
    print_out("{} added, {} removed, {} changed, {} unchanged{}\n", t.added, t.removed, t.changed, t.unchanged,
              report->old_has_manifest && report->new_has_manifest ? " (compared by integrity manifests)" : "");
  }
  if (output_failed()) return kTrouble;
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
  return {[args] { return run_diff(*args); },
          [args] { return "comparing " + args->old_path + " with " + args->new_path; }};
}

}  // namespace kdr::cli
