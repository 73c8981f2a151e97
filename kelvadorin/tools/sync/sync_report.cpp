#include "kelvadorin/tools/sync/sync_report.hpp"

#include <fmt/format.h>

#include "kelvadorin/tools/inspect/report_json.hpp"

namespace kdr {

namespace {
std::string plural(uint64_t n, std::string_view word) { return fmt::format("{} {}{}", n, word, n == 1 ? "" : "s"); }
}  // namespace

std::string sync_summary(const SyncResult& r, std::string_view source, std::string_view target, bool dry_run) {
  if (dry_run)
    return fmt::format("{}: {} reused from {}, {} from seeds, {} to download ({} in {}); {} is unchanged",
                       r.entries == 1 ? std::string("1 entry") : fmt::format("{} entries", r.entries), r.reused_from_target, target, r.from_seeds,
                       r.downloaded, plural(r.fetch_bytes, "byte"), plural(r.fetched.size(), "range"), target);
  // A local source is read, not requested.
  const std::string traffic = r.requests > 0 ? fmt::format("{} in {}", plural(r.bytes_received, "byte"),
                                                           plural(r.requests, "request"))
                                             : fmt::format("{} read", plural(r.bytes_received, "byte"));
  if (r.unchanged)
    return fmt::format("{}: {} reused from {}, {} from seeds, {} downloaded ({}); {} already is {} byte for byte and "
                       "was left as it was",
                       r.entries == 1 ? "1 entry" : fmt::format("{} entries", r.entries), r.reused_from_target, target,
                       r.from_seeds, r.downloaded, traffic, target, source);
  return fmt::format("{}: {} reused from {}, {} from seeds, {} downloaded ({}); {} is now {} byte for byte",
                     r.entries == 1 ? "1 entry" : fmt::format("{} entries", r.entries), r.reused_from_target, target,
                     r.from_seeds, r.downloaded, traffic, target, source);
}

std::string sync_no_manifest_note(std::string_view source) {
  return fmt::format("{} has no integrity manifest, so no local payload can be proven to match it: every payload is "
                     "downloaded",
                     source);
}

nlohmann::ordered_json sync_json(const SyncResult& r, std::string_view source, std::string_view target,
                                 bool dry_run) {
  nlohmann::ordered_json doc = document_start(SYNC_DOCUMENT);
  doc["source"] = source;
  doc["target"] = target;
  doc["dry_run"] = dry_run;
  doc["entries"] = r.entries;
  doc["reused_from_target"] = r.reused_from_target;
  doc["from_seeds"] = r.from_seeds;
  doc["downloaded"] = r.downloaded;
  doc["bytes_received"] = r.bytes_received;
  doc["requests"] = r.requests;
  doc["fetched_bytes"] = r.fetch_bytes;
  doc["resumed_bytes"] = r.resumed_bytes;
  doc["source_has_manifest"] = r.source_has_manifest;
  doc["unchanged"] = r.unchanged;
  auto ranges = nlohmann::ordered_json::array();
  for (const ByteRange& f : r.fetched) ranges.push_back({f.first, f.end() - 1});
  doc["fetched"] = std::move(ranges);
  return doc;
}

}  // namespace kdr
