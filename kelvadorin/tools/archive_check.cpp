/*
 * Checks an archive's index and payloads by walking every index record once and reading each entry
 * back through the reader's own lookup and streaming path. A first pass, find_overlaps, sorts the
 * non-empty in-region payloads by offset and lists which ones run into their predecessor. The
 * second pass checks each record in turn: its sort order against the previous record, its
 * namespace against its span, its payload placement, those overlaps, and the lookup and read. The
 * pass gathers all of a record's reasons into one reused VerifyFailure and hands it to the sink as
 * soon as that record is done.
 */
#include "kelvadorin/tools/archive_check.hpp"

#include <algorithm>
#include <cstring>
#include <optional>

namespace kdr {

namespace {

// Names an entry as in "entry 2 (vuz/portal:0x00000001)".
std::string where(uint64_t index, const KdrEntry& e) {
  return fmt::format("entry {} ({}:0x{})", index, e.namespace_label(), hex_id(e.file_id));
}

// Index positions fit 32 bits (the header counts entries in 32 bits), which
// keeps the overlap check at 16 bytes per index record.
struct PayloadRange {
  // Only records that pass inside_data_region become ranges, so end() never exceeds
  // metadata_offset.
  uint64_t begin;
  uint32_t size;
  uint32_t index;
  uint64_t end() const { return begin + size; }
};

struct Overlap {
  uint32_t index;
  uint32_t other;  // the entry whose payload it runs into
};

// The check `end >= e.offset` rejects an offset plus size that wraps past 64 bits. A zero-size
// payload passes wherever it sits inside the region.
bool inside_data_region(const KdrEntry& e, uint64_t metadata_offset) {
  uint64_t end = e.offset + e.comp_size;
  return e.offset >= KDR_HEADER_SIZE && end >= e.offset && end <= metadata_offset;
}

// First pass: the payloads that overlap an earlier one, sorted by index
// position. Stops quietly where the index cannot be read; the second pass
// reports that.
std::vector<Overlap> find_overlaps(const KdrReader& reader, uint64_t metadata_offset) {
  std::vector<PayloadRange> ranges;
  auto it = reader.entries();
  for (uint32_t index = 0;; ++index) {
    auto next = it.next();
    // An empty result is a failed read, and an empty optional is the end of the index; either one
    // stops this pass.
    if (!next || !*next) break;
    const KdrEntry& e = **next;
    if (e.comp_size > 0 && inside_data_region(e, metadata_offset)) ranges.push_back({e.offset, e.comp_size, index});
  }
  // Ties go by index position, so the later of two payloads at one offset is the one reported.
  std::sort(ranges.begin(), ranges.end(), [](const PayloadRange& a, const PayloadRange& b) {
    return a.begin != b.begin ? a.begin < b.begin : a.index < b.index;
  });
  std::vector<Overlap> overlaps;
  // Each range is compared only with the range just before it in offset order. For example, ranges
  // 100..104 (index 1) and 102..106 (index 2) give {2, 1}.
  for (size_t i = 1; i < ranges.size(); ++i)
    if (ranges[i].begin < ranges[i - 1].end()) overlaps.push_back({ranges[i].index, ranges[i - 1].index});
  // Sorting by index lets verify_archive consume this list with a single cursor that advances in
  // step with its walk.
  std::sort(overlaps.begin(), overlaps.end(), [](const Overlap& a, const Overlap& b) { return a.index < b.index; });
  return overlaps;
}

}  // namespace

std::string VerifyFailure::text() const {
  std::string out = entry + ": ";
  for (size_t i = 0; i < reasons.size(); ++i) {
    if (i > 0) out += "; ";
    out += reasons[i];
  }
  return out;
}

VerifyReport verify_archive(const KdrReader& reader, const VerifyFailureSink& on_failure) {
  VerifyReport report;
  const auto& spans = reader.namespaces();
  // The metadata block ends where the index begins, so the data region runs from the header up to
  // this offset.
  const uint64_t metadata_offset = reader.header().index_offset - reader.header().metadata_size;
  const std::vector<Overlap> overlaps = find_overlaps(reader, metadata_offset);
  auto overlap = overlaps.begin();

  // This object is reused for every entry. Only failing entries get an `entry` text, and the sink
  // sees each one before the next entry is read.
  VerifyFailure failure;
  auto report_failure = [&] {
    ++report.failed_entries;
    if (on_failure) on_failure(failure);
  };
  std::optional<KdrEntry> previous;
  size_t span = 0;
  auto it = reader.entries();
  for (uint64_t index = 0;; ++index) {
    auto next = it.next();
    // A failed index read still counts as an entry. It is reported as "index record N" because
    // there is no record to name, and the walk ends there.
    if (!next) {
      ++report.entries;
      failure = {index, fmt::format("index record {}", index), {next.error().display()}};
      report_failure();
      break;
    }
    if (!*next) break;
    const KdrEntry& e = **next;
    ++report.entries;
    failure.index = index;
    failure.reasons.clear();
    auto fail = [&](std::string reason) { failure.reasons.push_back(std::move(reason)); };

    if (previous) {
      // When the namespaces are equal, file ids must strictly increase, so a repeated id fails
      // here as well.
      int c = std::memcmp(previous->namespace_.data(), e.namespace_.data(), e.namespace_.size());
      if (c > 0 || (c == 0 && previous->file_id >= e.file_id)) fail("index is not strictly sorted by namespace and file id");
    }
    // The record is kept even when it fails, so each record is compared with its immediate
    // predecessor only.
    previous = e;
    while (span < spans.size() && index >= uint64_t{spans[span].start_index} + spans[span].entry_count) ++span;
    // The span cursor has just moved past every span ending at or before this index. An index
    // beyond the last span gets no namespace check.
    if (span < spans.size() && e.namespace_ != spans[span].namespace_)
      fail(fmt::format("namespace differs from its span's namespace {}", spans[span].namespace_label()));
    if (!inside_data_region(e, metadata_offset))
      fail(fmt::format("payload {}..{} lies outside the data region {}..{}", e.offset, e.offset + e.comp_size,
                       KDR_HEADER_SIZE, metadata_offset));
    for (; overlap != overlaps.end() && overlap->index <= index; ++overlap)
      if (overlap->index == index) fail(fmt::format("payload overlaps the payload of entry {}", overlap->other));

    // A misplaced or repeated record can lead the lookup to another record. The payload is
    // streamed only when the lookup returns this very record.
    auto found = reader.find_entry_in_namespace(e.namespace_label(), e.file_id);
    if (!found) {
      fail(found.error().display());
    } else if (*found != e) {
      fail("lookup finds a different index record");
    } else {
      // Only counted: memory stays bounded whatever the entry's size.
      uint64_t bytes = 0;
      auto read = reader.stream_entry_data(*found, [&](ByteView piece) -> Status {
        bytes += piece.size();
        return {};
      });
      // The bytes are added to the report only after a complete read, so a partial count from a
      // failed stream is dropped.
      if (read)
        report.bytes += bytes;
      else
        fail(read.error().display());
    }
    if (!failure.reasons.empty()) {
      failure.entry = where(index, e);
      report_failure();
    }
  }
  return report;
}

}  // namespace kdr
