#include "kelvadorin/tools/inspect/report_json.hpp"

#include <fmt/format.h>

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
  return doc.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

nlohmann::ordered_json info_json(std::string_view archive, const KdrReader& reader, const ArchiveTotals& totals) {
  const KdrHeader& h = reader.header();
  nlohmann::ordered_json namespaces = nlohmann::ordered_json::array();
  for (const auto& ns : reader.namespaces())
    namespaces.push_back({{"namespace", ns.namespace_label()}, {"start", ns.start_index}, {"count", ns.entry_count}});
  return {{"archive", archive},
          {"version", h.version},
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
          {"kinematics_asset_bytes", totals.kinematics_bytes}};
}

nlohmann::ordered_json verify_failure_json(const VerifyFailure& failure) {
  return {{"entry", failure.entry}, {"reasons", failure.reasons}};
}

nlohmann::ordered_json verify_json(std::string_view archive, const VerifyReport& report, bool quick,
                                   nlohmann::ordered_json shown) {
  const uint64_t failures = report.failed_entries + report.manifest_extra_records;
  nlohmann::ordered_json doc = {
      {"archive", archive},
      {"ok", report.ok()},
      {"entries", report.entries},
      {"failed_entries", report.failed_entries},
      {"manifest_extra_records", report.manifest_extra_records},
      {"resource_bytes", report.bytes},
      {"integrity_manifest", report.has_manifest},
      {"quick", quick},
      {"checks", report.checks},
      {"warnings", report.warnings},
      {"failures", std::move(shown)},
      {"failures_not_shown", failures > VERIFY_FAILURES_SHOWN ? failures - VERIFY_FAILURES_SHOWN : 0}};
  if (!report.has_manifest) doc["note"] = VERIFY_NO_MANIFEST_NOTE;
  return doc;
}

std::string_view diff_kind_name(DiffKind kind) {
  return kind == DiffKind::Added ? "added" : kind == DiffKind::Removed ? "removed" : "changed";
}

nlohmann::ordered_json diff_entry_json(const DiffEntry& d) {
  nlohmann::ordered_json row = {{"namespace", d.namespace_label},
                                {"file_id", fmt::format("0x{:08X}", d.file_id)},
                                {"change", diff_kind_name(d.kind)}};
  if (d.kind == DiffKind::Changed) {
    row["bytes_changed"] = d.bytes_changed;
    row["type_changed"] = d.type_changed;
  }
  if (d.old_entry) row["old"] = side_json(*d.old_entry);
  if (d.new_entry) row["new"] = side_json(*d.new_entry);
  return row;
}

nlohmann::ordered_json diff_json(std::string_view old_archive, std::string_view new_archive, const DiffReport& report,
                                 std::optional<nlohmann::ordered_json> entries) {
  nlohmann::ordered_json doc = {{"old", old_archive}, {"new", new_archive}, {"identical", report.identical()}};
  doc["total"] = counts_json(report.total);
  nlohmann::ordered_json per = nlohmann::ordered_json::object();
  for (const auto& [label, counts] : report.per_namespace) per[label] = counts_json(counts);
  doc["namespaces"] = std::move(per);
  if (entries) doc["entries"] = std::move(*entries);
  doc["payloads_hashed"] = report.payloads_hashed;
  return doc;
}

}  // namespace kdr
