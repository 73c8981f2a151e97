/*
 * Builds the JSON documents the inspect commands print. Each whole document starts with a format
 * name and version, followed by the command's own fields in a fixed order that ordered_json keeps.
 * The info, verify, kinds, list and show documents are built in one piece. A diff is streamed
 * instead by DiffJsonWriter, through start, then add for each entry, then finish, which together
 * append text laid out as dump_report's two-space indent would lay it out. Ids and type ids are
 * written as 0x%08X strings throughout.
 */
#include "kelvadorin/tools/inspect/report_json.hpp"

#include <fmt/format.h>

#include "kelvadorin/dat/file_type/dat_file_type.hpp"
#include "kelvadorin/tools/inspect/record_json.hpp"

namespace kdr {

namespace {

nlohmann::ordered_json counts_json(const DiffCounts& c) {
  return {{"added", c.added}, {"removed", c.removed}, {"changed", c.changed}, {"unchanged", c.unchanged}};
}

nlohmann::ordered_json side_json(const KdrEntry& e) {
  return {{"type_id", fmt::format("0x{:08X}", e.type_id)}, {"size", e.size}};
}

}  // namespace

std::string dump_report(const nlohmann::ordered_json& doc) {
  // Indents by two spaces and leaves non-ASCII text as UTF-8. Invalid UTF-8 is replaced rather
  // than making dump throw.
  return doc.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

nlohmann::ordered_json document_start(DocumentFormat format) {
  return {{"format", format.name}, {"version", format.version}};
}

nlohmann::ordered_json error_document(DocumentFormat format, const nlohmann::ordered_json& archives,
                                      std::string_view error) {
  nlohmann::ordered_json doc = document_start(format);
  // update merges the keys of the archives object in after format and version, overwriting any key
  // of the same name, so error is always the last key set.
  doc.update(archives);
  doc["error"] = error;
  return doc;
}

nlohmann::ordered_json info_json(std::string_view archive, const KdrReader& reader, const ArchiveTotals& totals) {
  const KdrHeader& h = reader.header();
  nlohmann::ordered_json namespaces = nlohmann::ordered_json::array();
  for (const auto& ns : reader.namespaces())
    namespaces.push_back({{"namespace", ns.namespace_label()}, {"start", ns.start_index}, {"count", ns.entry_count}});
  const nlohmann::ordered_json fields = {{"archive", archive},
                                        {"archive_version", h.version},
                                        {"file_size", reader.file_length()},
                                        {"index_offset", h.index_offset},
                                        {"metadata_size", h.metadata_size},
                                        {"namespaces", std::move(namespaces)},
                                        {"entries", totals.entries},
                                        {"compressed_entries", totals.compressed},
                                        {"resource_entries", totals.resource_entries},
                                        {"resource_bytes", totals.resource_bytes},
                                        {"stored_bytes", totals.stored_bytes},
                                        {"ratio", totals.ratio()},
                                        {"core_entries", totals.core_entries},
                                        {"core_bytes", totals.core_bytes},
                                        {"core_stored_bytes", totals.core_stored_bytes},
                                        {"kinematics_asset_bytes", totals.kinematics_bytes},
                                        {"integrity_manifest", totals.integrity_manifest}};
  // The fields are built first and merged afterwards so that format and version print first.
  nlohmann::ordered_json doc = document_start(INFO_DOCUMENT);
  doc.update(fields);
  return doc;
}

nlohmann::ordered_json verify_failure_json(const VerifyFailure& failure) {
  // An empty optional becomes an explicit null rather than a missing key, so every failure row has
  // the same keys.
  auto or_null = [](const auto& value) { return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr); };
  nlohmann::ordered_json reasons = nlohmann::ordered_json::array();
  for (const VerifyReason& r : failure.reasons)
    reasons.push_back({{"code", verify_problem_code(r.problem)}, {"text", r.text}});
  // When manifest_record is set, index is null; otherwise index is given and manifest_record is
  // null.
  return {{"index", failure.manifest_record ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(failure.index)},
          {"manifest_record", or_null(failure.manifest_record)},
          {"namespace", or_null(failure.namespace_label)},
          {"file_id", failure.file_id ? nlohmann::ordered_json(fmt::format("0x{:08X}", *failure.file_id))
                                      : nlohmann::ordered_json(nullptr)},
          {"entry", failure.entry},
          {"reasons", std::move(reasons)}};
}

nlohmann::ordered_json verify_json(std::string_view archive, const VerifyReport& report, bool quick,
                                   nlohmann::ordered_json shown) {
  // Manifest records with no matching entry count as failures too, so failures_not_shown covers
  // both. For example, with a shown limit of 20, 30 failed entries and 2 extra records give 12.
  // The comparison keeps the unsigned subtraction from wrapping below zero.
  const uint64_t failures = report.failed_entries + report.manifest_extra_records;
  nlohmann::ordered_json doc = document_start(VERIFY_DOCUMENT);
  doc["archive"] = archive;
  doc["ok"] = report.ok();
  doc["entries"] = report.entries;
  doc["failed_entries"] = report.failed_entries;
  doc["manifest_extra_records"] = report.manifest_extra_records;
  doc["bytes_read_back"] = report.bytes;
  doc["integrity_manifest"] = report.has_manifest;
  doc["quick"] = quick;
  doc["checks"] = report.checks;
  doc["warnings"] = report.warnings;
  doc["failures"] = std::move(shown);
  doc["failures_not_shown"] = failures > VERIFY_FAILURES_SHOWN ? failures - VERIFY_FAILURES_SHOWN : 0;
  if (!report.has_manifest) doc["note"] = VERIFY_NO_MANIFEST_NOTE;
  // Only for a check cut short: what it reached, and why it stopped.
  if (report.stopped)
    doc["incomplete"] = {{"code", verify_problem_code(VerifyProblem::Transport)},
                         {"entries_checked", report.stopped->checked},
                         {"entries_total", report.stopped->total},
                         {"text", report.stopped->reason}};
  return doc;
}

nlohmann::ordered_json archive_summary_json(std::string_view name, const KdrReader& reader) {
  nlohmann::ordered_json namespaces = nlohmann::ordered_json::array();
  for (const auto& span : reader.namespaces())
    namespaces.push_back({{"label", span.namespace_label()}, {"entries", span.entry_count}});
  return {{"name", name}, {"entries", reader.header().entry_count}, {"namespaces", std::move(namespaces)}};
}

nlohmann::ordered_json kinds_json() {
  nlohmann::ordered_json kinds = nlohmann::ordered_json::array();
  // Whether a kind has a decoder is found by parsing its own name as `--as` would, so this list
  // stays in step with parse_show_kind. Only the texture and surface-texture decoders are marked
  // as giving pictures.
  for (const DatFileType type : named_dat_file_types()) {
    auto decoder = parse_show_kind(*dat_file_type_name(type));
    kinds.push_back(
        {{"name", *dat_file_type_name(type)},
         {"type_id", fmt::format("0x{:08X}", dat_file_type_code(type))},
         {"decoded", decoder.has_value()},
         {"picture", decoder && (*decoder == ShowKind::Texture || *decoder == ShowKind::SurfaceTexture)}});
  }
  nlohmann::ordered_json doc = document_start(KINDS_DOCUMENT);
  doc["kinds"] = std::move(kinds);
  return doc;
}

nlohmann::ordered_json list_json(nlohmann::ordered_json entries) {
  nlohmann::ordered_json doc = document_start(LIST_DOCUMENT);
  doc["entries"] = std::move(entries);
  return doc;
}

nlohmann::ordered_json show_json(std::string_view namespace_label, uint32_t file_id, std::string_view kind,
                                 nlohmann::ordered_json record) {
  nlohmann::ordered_json doc = document_start(SHOW_DOCUMENT);
  doc["namespace"] = namespace_label;
  doc["file_id"] = fmt::format("0x{:08X}", file_id);
  doc["kind"] = kind;
  doc["record"] = std::move(record);
  return doc;
}

std::string_view diff_kind_name(DiffKind kind) {
  // Any kind other than Added or Removed is named "changed".
  return kind == DiffKind::Added ? "added" : kind == DiffKind::Removed ? "removed" : "changed";
}

nlohmann::ordered_json diff_entry_json(const DiffEntry& d) {
  nlohmann::ordered_json row = {{"namespace", d.namespace_label},
                                {"file_id", fmt::format("0x{:08X}", d.file_id)},
                                {"change", diff_kind_name(d.kind)}};
  // Only changed rows carry bytes_changed and type_changed. Each side, old or new, appears only
  // when that entry is present.
  if (d.kind == DiffKind::Changed) {
    row["bytes_changed"] = d.bytes_changed;
    row["type_changed"] = d.type_changed;
  }
  if (d.old_entry) row["old"] = side_json(*d.old_entry);
  if (d.new_entry) row["new"] = side_json(*d.new_entry);
  return row;
}

nlohmann::ordered_json diff_compared_by_json(const DiffReport& report) {
  // Each archive was compared either through its integrity manifest or by hashing payloads, and
  // the two sides may differ.
  auto source = [](bool manifest) { return manifest ? "integrity manifest" : "payloads"; };
  return {{"old", source(report.old_has_manifest)}, {"new", source(report.new_has_manifest)}};
}

DiffJsonWriter::DiffJsonWriter(std::string_view old_archive, std::string_view new_archive, bool list_entries)
    : old_archive_(old_archive), new_archive_(new_archive), list_entries_(list_entries) {}

namespace {

// `value` as a two-space indented dump would show it `depth` levels down.
void append_nested(std::string& out, const nlohmann::ordered_json& value, int depth) {
  // Every newline in the dump is followed by 2 * depth spaces, so nested lines sit under their
  // key. The first line gets no indent because the caller has already written the key in front of
  // it.
  const std::string text = dump_report(value);
  const std::string indent(static_cast<size_t>(2 * depth), ' ');
  for (char c : text) {
    out += c;
    if (c == '\n') out += indent;
  }
}

}  // namespace

// Writes the opening brace, the format, the version and both archive names, and leaves the object
// open. With list_entries it also opens the entries array without closing it; finish closes it.
void DiffJsonWriter::start(std::string& out) const {
  out += fmt::format("{{\n  \"format\": \"{}\",\n  \"version\": {},\n  \"old\": ", DIFF_DOCUMENT.name,
                     DIFF_DOCUMENT.version);
  append_nested(out, old_archive_, 1);
  out += ",\n  \"new\": ";
  append_nested(out, new_archive_, 1);
  if (list_entries_) out += ",\n  \"entries\": [";
}

// listed_ counts the entries written so far, so that only the first has no leading comma. Without
// list_entries nothing is written, though finish still writes the totals.
void DiffJsonWriter::add(const DiffEntry& d, std::string& out) {
  if (!list_entries_) return;
  out += listed_++ == 0 ? "\n    " : ",\n    ";
  append_nested(out, diff_entry_json(d), 2);
}

// Must follow start and every add. It closes the entries array, as "[]" when no entries were added
// and otherwise on its own line, then appends the summary fields and closes the object.
void DiffJsonWriter::finish(const DiffReport& report, std::string& out) const {
  if (list_entries_) out += listed_ == 0 ? "]" : "\n  ]";
  nlohmann::ordered_json per = nlohmann::ordered_json::object();
  for (const auto& [label, counts] : report.per_namespace) per[label] = counts_json(counts);
  // The summary is kept as an array of pairs so the keys print in exactly this order.
  const std::pair<const char*, nlohmann::ordered_json> rest[] = {
      {"identical", report.identical()},
      {"total", counts_json(report.total)},
      {"namespaces", std::move(per)},
      {"payloads_hashed", report.payloads_hashed},
      {"compared_by", diff_compared_by_json(report)},
  };
  for (const auto& [key, value] : rest) {
    out += fmt::format(",\n  \"{}\": ", key);
    append_nested(out, value, 1);
  }
  out += "\n}\n";
}

}  // namespace kdr
