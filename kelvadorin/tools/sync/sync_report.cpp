/*
 * Turns the figures of a SyncResult into what the front ends print: one summary sentence and an
 * ordered JSON document. The summary takes one of three shapes, chosen in this order: a dry run
 * says what would be downloaded and that the target is untouched, an unchanged target says it
 * already matched and was left alone, and any other run says what the target now is. The JSON
 * writes each figure under its own key, then the fetched ranges.
 */
#include "kelvadorin/tools/sync/sync_report.hpp"

#include <fmt/format.h>

#include "kelvadorin/tools/inspect/report_json.hpp"
#include "kelvadorin/tools/text.hpp"

namespace kdr {

namespace {
// Only a count of exactly 1 takes the bare word: "1 byte", "0 bytes", "3 requests".
std::string plural(uint64_t n, std::string_view word) { return counted(n, word, std::string(word) + "s"); }
}  // namespace

std::string sync_summary(const SyncResult& r, std::string_view source, std::string_view target, bool dry_run) {
  const std::string entries = counted(r.entries, "entry", "entries");
  // Bytes used from local archives beside the entry counts, as the bytes fetched are.
  const std::string local = fmt::format("{} from seeds ({} used locally)", r.from_seeds, plural(r.reused_bytes, "byte"));
  // A dry run has no traffic yet, so it counts the bytes and ranges the plan would fetch instead
  // of bytes received and requests.
  if (dry_run)
    return fmt::format("{}: {} reused from {}, {}, {} to download ({} in {}); {} is unchanged", entries,
                       r.reused_from_target, target, local, r.downloaded, plural(r.fetch_bytes, "byte"),
                       plural(r.fetched.size(), "range"), target);
  // A local source is read, not requested.
  const std::string traffic = r.requests > 0 ? fmt::format("{} in {}", plural(r.bytes_received, "byte"),
                                                           plural(r.requests, "request"))
                                             : fmt::format("{} read", plural(r.bytes_received, "byte"));
  // What the target now is, and what was checked to say so: a patch leads
  // to an archive it names by its length, and only a manifest proves
  // payloads that were not read from the source.
  const std::string result = r.patch ? fmt::format("the archive {} leads to ({})", source, plural(r.length, "byte"))
                                     : std::string(source);
  // Without a manifest nothing was proven, so the sentence says the result is taken as read.
  const std::string checked = r.source_has_manifest ? "every entry checked against its integrity manifest"
                                                    : "as read (it has no integrity manifest to check against)";
  // Checked after the dry run, so an unchanged target only ever gets the "left as it was" wording
  // on a real run.
  if (r.unchanged)
    return fmt::format("{}: {} reused from {}, {}, {} downloaded ({}); {} already is {}, {}, and was left as it was",
                       entries, r.reused_from_target, target, local, r.downloaded, traffic, target, result, checked);
  return fmt::format("{}: {} reused from {}, {}, {} downloaded ({}); {} is now {}, {}", entries, r.reused_from_target,
                     target, local, r.downloaded, traffic, target, result, checked);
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
  doc["reused_bytes"] = r.reused_bytes;
  doc["source_has_manifest"] = r.source_has_manifest;
  doc["unchanged"] = r.unchanged;
  auto ranges = nlohmann::ordered_json::array();
  // Each range is written as its first and last byte, both included: a range whose end() is 15 and
  // whose first byte is 10 becomes [10, 14].
  for (const ByteRange& f : r.fetched) ranges.push_back({f.first, f.end() - 1});
  doc["fetched"] = std::move(ranges);
  return doc;
}

}  // namespace kdr
