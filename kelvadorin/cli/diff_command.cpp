// kdr diff: what changed between two archives. Exit status as diff(1): 0 when
// the contents are identical, 1 when they differ, 2 on trouble.
#include <nlohmann/json.hpp>

#include "kelvadorin/cli/command.hpp"
#include "kelvadorin/tools/inspect/archive_diff.hpp"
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

std::string_view kind_name(DiffKind kind) {
  return kind == DiffKind::Added ? "added" : kind == DiffKind::Removed ? "removed" : "changed";
}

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

nlohmann::ordered_json counts_json(const DiffCounts& c) {
  return {{"added", c.added}, {"removed", c.removed}, {"changed", c.changed}, {"unchanged", c.unchanged}};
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
      nlohmann::ordered_json row = {{"namespace", d.namespace_label},
                                    {"file_id", fmt::format("0x{:08X}", d.file_id)},
                                    {"change", kind_name(d.kind)}};
      if (d.kind == DiffKind::Changed) {
        row["bytes_changed"] = d.bytes_changed;
        row["type_changed"] = d.type_changed;
      }
      if (d.old_entry) row["old"] = {{"type_id", fmt::format("0x{:08X}", d.old_entry->type_id)}, {"size", d.old_entry->size}};
      if (d.new_entry) row["new"] = {{"type_id", fmt::format("0x{:08X}", d.new_entry->type_id)}, {"size", d.new_entry->size}};
      entries.push_back(std::move(row));
      return;
    }
    const char mark = d.kind == DiffKind::Added ? '+' : d.kind == DiffKind::Removed ? '-' : '~';
    const KdrEntry& e = d.new_entry ? *d.new_entry : *d.old_entry;
    print_out("{} {} 0x{:08X}  {}\n", mark, d.namespace_label, d.file_id,
              d.kind == DiffKind::Changed ? what_changed(d)
                                          : fmt::format("{}, type id 0x{:08X}, {} bytes", kind_name(d.kind), e.type_id, e.size));
  }, progress.callback());
  progress.clear();
  if (!report) return fail(report.error().display()) * kTrouble;
  if (args.json) {
    nlohmann::ordered_json doc = {{"old", args.old_path}, {"new", args.new_path}, {"identical", report->identical()}};
    doc["total"] = counts_json(report->total);
    nlohmann::ordered_json per = nlohmann::ordered_json::object();
    for (const auto& [label, counts] : report->per_namespace) per[label] = counts_json(counts);
    doc["namespaces"] = std::move(per);
    if (!args.stat) doc["entries"] = std::move(entries);
    doc["payloads_hashed"] = report->payloads_hashed;
    print_out("{}\n", doc.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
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
