#include "kelvadorin/tools/inspect/archive_check.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <optional>

#include <fmt/ranges.h>

#include "kelvadorin/dat/file_type/indexed_integrity_manifest.hpp"
#include "kelvadorin/dat/file_type/integrity_manifest.hpp"
#include "kelvadorin/tools/inspect/integrity.hpp"
#include "kelvadorin/tools/run/task_workers.hpp"

namespace kdr {

namespace {

std::string where(uint64_t index, const KdrEntry& e) {
  return fmt::format("entry {} ({}:0x{})", index, e.namespace_label(), hex_id(e.file_id));
}

// Index positions fit 32 bits (the header counts entries in 32 bits), which
// keeps the overlap check at 16 bytes per index record.
struct PayloadRange {
  uint64_t begin;
  uint32_t size;
  uint32_t index;
  uint64_t end() const { return begin + size; }
};

struct Overlap {
  uint32_t index;
  uint32_t other;  // the entry whose payload it runs into
};

// Index records whose storage id or reserved bytes are set, named up to a few.
struct UnusedFields {
  static constexpr size_t kNamed = 5;
  uint64_t count = 0;
  std::vector<std::string> named;

  void note(uint64_t index, const KdrEntry& e) {
    if (e.storage_id == 0 && e.reserved == 0) return;
    if (++count <= kNamed)
      named.push_back(fmt::format("{} (storage id {}, reserved 0x{:04X})", where(index, e), e.storage_id, e.reserved));
  }

  std::optional<std::string> warning() const {
    if (count == 0) return std::nullopt;
    std::string text = fmt::format(
        "{} index record{} {} a non-zero storage id or reserved field, which every writer leaves zero: {}", count,
        count == 1 ? "" : "s", count == 1 ? "has" : "have", fmt::join(named, ", "));
    if (count > named.size()) text += fmt::format(" and {} more", count - named.size());
    return text;
  }
};

// A failure to get the archive's bytes at all (its source lost the server),
// rather than bytes that are wrong or a file that fails here and there: past
// it, every later read would fail alike.
bool lost_the_bytes(const DatError& error) {
  const auto* io = error.get_if<DatError::Io>();
  return io && io->io.kind == IoError::Kind::Other;
}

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
    if (!next || !*next) break;
    const KdrEntry& e = **next;
    if (e.comp_size > 0 && inside_data_region(e, metadata_offset)) ranges.push_back({e.offset, e.comp_size, index});
  }
  // Ties go by index position, so the later of two payloads at one offset is the one reported.
  std::sort(ranges.begin(), ranges.end(), [](const PayloadRange& a, const PayloadRange& b) {
    return a.begin != b.begin ? a.begin < b.begin : a.index < b.index;
  });
  std::vector<Overlap> overlaps;
  for (size_t i = 1; i < ranges.size(); ++i)
    if (ranges[i].begin < ranges[i - 1].end()) overlaps.push_back({ranges[i].index, ranges[i - 1].index});
  std::sort(overlaps.begin(), overlaps.end(), [](const Overlap& a, const Overlap& b) { return a.index < b.index; });
  return overlaps;
}

// One entry on its way through verification: the checks of the index are
// done when it joins a window; its payload is read back with the window.
struct Pending {
  VerifyFailure failure;
  KdrEntry entry;
  const IntegrityRecord* record = nullptr;
  bool read_payload = false;
  // Filled by whichever thread reads the payload.
  std::optional<std::string> read_error;
  bool lost = false;  // the read failed for want of bytes (lost_the_bytes)
  uint64_t bytes = 0;
  uint64_t hash = 0;
};

// Entries whose payloads are read back together, spread over the workers.
constexpr size_t kWindow = 256;

// Streams every payload of the window: only counted and hashed, so memory
// stays bounded whatever an entry's size. The caller's thread takes part;
// with `workers` (none when no thread started), as many of them as the window
// gives work to help.
void read_payloads(const KdrReader& reader, std::vector<Pending>& window, TaskWorkers* workers) {
  std::atomic<size_t> next{0};
  // Once the archive is lost, the entries after the first one lost are not
  // read: the check ends there, and each read would only wait to fail.
  std::atomic<size_t> first_lost{window.size()};
  auto work = [&] {
    IntegrityHasher hasher;
    for (size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < window.size();) {
      Pending& p = window[i];
      if (!p.read_payload || i > first_lost.load(std::memory_order_relaxed)) continue;
      hasher.reset();
      auto read = reader.stream_entry_data(p.entry, [&](ByteView piece) -> Status {
        p.bytes += piece.size();
        if (p.record) hasher.update(piece);
        return {};
      });
      if (!read) {
        p.read_error = read.error().display();
        p.lost = lost_the_bytes(read.error());
        if (p.lost) {
          size_t seen = first_lost.load(std::memory_order_relaxed);
          while (i < seen && !first_lost.compare_exchange_weak(seen, i, std::memory_order_relaxed)) {
          }
        }
      } else {
        p.hash = hasher.digest();
      }
    }
  };
  const size_t helpers = workers && !window.empty() ? std::min<size_t>(workers->count(), window.size() - 1) : 0;
  std::atomic<size_t> finished{0};
  for (size_t t = 0; t < helpers; ++t)
    workers->submit(
        [&] {
          work();
          finished.fetch_add(1, std::memory_order_release);
        },
        false);
  if (helpers > 0) workers->wake();
  work();
  // The window's results are read once every helper is done with it.
  if (helpers > 0) workers->wait_until([&] { return finished.load(std::memory_order_acquire) == helpers; });
}

}  // namespace

std::string_view verify_problem_code(VerifyProblem problem) {
  switch (problem) {
    case VerifyProblem::IndexRecord: return "index-record";
    case VerifyProblem::IndexOrder: return "index-order";
    case VerifyProblem::NamespaceSpan: return "namespace-span";
    case VerifyProblem::PayloadRange: return "payload-range";
    case VerifyProblem::PayloadOverlap: return "payload-overlap";
    case VerifyProblem::PayloadSize: return "payload-size";
    case VerifyProblem::ReservedFlag: return "reserved-flag";
    case VerifyProblem::Lookup: return "lookup";
    case VerifyProblem::Decode: return "decode";
    case VerifyProblem::ManifestUnreadable: return "manifest-unreadable";
    case VerifyProblem::ManifestUnlisted: return "manifest-unlisted";
    case VerifyProblem::ManifestType: return "manifest-type";
    case VerifyProblem::ManifestSize: return "manifest-size";
    case VerifyProblem::HashMismatch: return "hash-mismatch";
    case VerifyProblem::ManifestExtra: return "manifest-extra";
    case VerifyProblem::Transport: return "transport";
  }
  return "unknown";
}

IndexRecordCheck::IndexRecordCheck(const KdrReader& reader)
    : spans_(reader.namespaces()), metadata_offset_(reader.header().index_offset - reader.header().metadata_size) {}

std::string IndexRecordCheck::entry_name(uint64_t index, const KdrEntry& e) { return where(index, e); }

void IndexRecordCheck::check(uint64_t index, const KdrEntry& e, std::vector<VerifyReason>& reasons) {
  auto fail = [&](VerifyProblem problem, std::string reason) { reasons.push_back({problem, std::move(reason)}); };
  if (previous_) {
    const int c = std::memcmp(previous_->namespace_.data(), e.namespace_.data(), e.namespace_.size());
    if (c > 0 || (c == 0 && previous_->file_id >= e.file_id))
      fail(VerifyProblem::IndexOrder, "index is not strictly sorted by namespace and file id");
  }
  previous_ = e;
  while (span_ < spans_.size() && index >= uint64_t{spans_[span_].start_index} + spans_[span_].entry_count) ++span_;
  if (span_ < spans_.size() && e.namespace_ != spans_[span_].namespace_)
    fail(VerifyProblem::NamespaceSpan,
         fmt::format("namespace differs from its span's namespace {}", spans_[span_].namespace_label()));
  if (!inside_data_region(e, metadata_offset_))
    fail(VerifyProblem::PayloadRange, fmt::format("payload {}..{} lies outside the data region {}..{}", e.offset,
                                                  e.offset + e.comp_size, KDR_HEADER_SIZE, metadata_offset_));
  // A raw payload is the resource itself: any other stored size is a lie
  // the reader would pass on.
  if (!e.is_zstd() && e.comp_size != e.size)
    fail(VerifyProblem::PayloadSize, fmt::format("stored raw in {} bytes but its size is {}", e.comp_size, e.size));
}

std::string VerifyFailure::text() const {
  std::string out = entry + ": ";
  for (size_t i = 0; i < reasons.size(); ++i) {
    if (i > 0) out += "; ";
    out += reasons[i].text;
  }
  return out;
}

std::string describe_stop(const VerifyReport& report, bool served) {
  if (!report.stopped) return {};
  const VerifyStop& stop = *report.stopped;
  const uint64_t failed = report.failed_entries;
  return fmt::format("{} after {} of {} entries; {} before that ({})",
                     served ? "lost the server" : "could no longer read the archive", stop.checked, stop.total,
                     failed == 0 ? std::string("nothing found wrong")
                                 : fmt::format("{} entr{} failed verification", failed, failed == 1 ? "y" : "ies"),
                     stop.reason);
}

VerifyReport verify_archive(const KdrReader& reader, const VerifyFailureSink& on_failure,
                            const VerifyOptions& options, const RunOptions& run) {
  VerifyReport report;
  // Started once for the whole walk; the caller's thread is one of the threads.
  std::optional<TaskWorkers> workers;
  if (!options.quick && run.thread_count() > 1) workers.emplace(run.thread_count() - 1);
  report.checks = {"header and namespace metadata", "index order and spans", "payload ranges and overlaps",
                   "storage sizes and flags", "lookups"};
  if (!options.quick) report.checks.push_back("payloads decode to their size");
  const uint64_t metadata_offset = reader.header().index_offset - reader.header().metadata_size;
  const std::vector<Overlap> overlaps = find_overlaps(reader, metadata_offset);
  auto overlap = overlaps.begin();

  // The manifest, when the archive has a readable one; a broken one is the
  // failure of its own entry.
  std::shared_ptr<const IntegrityManifest> manifest;
  std::string manifest_problem;
  // The index-order form wins where both are present: it is what readers check against.
  auto indexed_entry = reader.find_entry_in_namespace(CORE_NAMESPACE, IndexedIntegrityManifest::FILE_ID);
  const uint32_t manifest_id = indexed_entry ? IndexedIntegrityManifest::FILE_ID : IntegrityManifest::FILE_ID;
  auto manifest_entry = indexed_entry ? indexed_entry : reader.find_entry_in_namespace(CORE_NAMESPACE, manifest_id);
  if (auto problem = manifest_entry ? integrity_manifest_entry_problem(*manifest_entry) : std::nullopt) {
    manifest_problem = *problem;
  } else if (indexed_entry) {
    if (auto m = reader.integrity_manifest(); m) {
      manifest = std::move(*m);
    } else if (lost_the_bytes(m.error())) {
      report.stopped = VerifyStop{0, reader.header().entry_count, m.error().display()};
      return report;
    } else {
      const auto* broken = m.error().get_if<DatError::Corruption>();
      manifest_problem = broken ? broken->description : m.error().display();
    }
  } else if (auto bytes = reader.get_record_for_model(CORE_NAMESPACE, IntegrityManifest::FILE_ID); bytes) {
    if (auto m = IntegrityManifest::from_bytes(*bytes))
      manifest = std::make_shared<const IntegrityManifest>(std::move(*m));
    else
      manifest_problem = "the integrity manifest cannot be read: " + m.error().description();
  } else if (lost_the_bytes(bytes.error())) {
    // Nothing can be checked without the archive's bytes.
    report.stopped = VerifyStop{0, reader.header().entry_count, bytes.error().display()};
    return report;
  } else if (!bytes.error().is<DatError::NotFound>()) {
    manifest_problem = "the integrity manifest cannot be read: " + bytes.error().display();
  }
  report.has_manifest = manifest != nullptr;
  if (manifest) {
    report.checks.push_back("manifest types, sizes and coverage");
    if (!options.quick) report.checks.push_back("manifest hashes");
  }
  std::vector<bool> vouched(manifest ? manifest->records.size() : 0, false);
  UnusedFields unused_fields;

  auto report_failure = [&](const VerifyFailure& failure) {
    ++report.failed_entries;
    if (on_failure) on_failure(failure);
  };
  // Progress goes by stored bytes over the data region: what the walk really
  // reads, told once a window of entries is done.
  const uint64_t progress_total = metadata_offset > KDR_HEADER_SIZE ? metadata_offset - KDR_HEADER_SIZE : 0;
  uint64_t progress_done = 0;
  std::vector<Pending> window;
  // Ends the check at entry `index`, which could not be read.
  auto stop = [&](uint64_t index, std::string reason, std::optional<KdrEntry> entry) {
    report.entries = index;
    report.stopped = VerifyStop{index, reader.header().entry_count, reason};
    if (!on_failure) return;
    VerifyFailure failure{.index = index,
                          .entry = entry ? where(index, *entry) : fmt::format("index record {}", index),
                          .namespace_label = entry ? std::optional(std::string(entry->namespace_label())) : std::nullopt,
                          .file_id = entry ? std::optional(entry->file_id) : std::nullopt,
                          .manifest_record = std::nullopt,
                          .reasons = {{VerifyProblem::Transport, std::move(reason)}}};
    on_failure(failure);
  };
  auto flush = [&] {
    if (report.stopped) return;
    read_payloads(reader, window, workers && workers->count() > 0 ? &*workers : nullptr);
    for (Pending& p : window) {
      if (p.lost) {
        stop(p.failure.index, std::move(*p.read_error), p.entry);
        break;
      }
      progress_done += p.entry.comp_size;
      if (p.read_payload) {
        if (p.read_error) {
          p.failure.reasons.push_back({VerifyProblem::Decode, std::move(*p.read_error)});
        } else {
          report.bytes += p.bytes;
          if (p.record && p.record->size == p.bytes && p.hash != p.record->hash)
            p.failure.reasons.push_back({VerifyProblem::HashMismatch, "its bytes do not match the integrity manifest's hash"});
        }
      }
      if (!p.failure.reasons.empty()) {
        p.failure.entry = where(p.failure.index, p.entry);
        p.failure.namespace_label = std::string(p.entry.namespace_label());
        p.failure.file_id = p.entry.file_id;
        report_failure(p.failure);
      }
    }
    if (run.progress && !window.empty()) run.progress(progress_done, progress_total);
    window.clear();
  };
  IndexRecordCheck record_check(reader);
  auto it = reader.entries();
  for (uint64_t index = 0;; ++index) {
    auto next = it.next();
    if (!next) {
      flush();
      if (report.stopped) break;
      if (lost_the_bytes(next.error())) {
        stop(index, next.error().display(), std::nullopt);
        break;
      }
      ++report.entries;
      report_failure(VerifyFailure{.index = index,
                                   .entry = fmt::format("index record {}", index),
                                   .namespace_label = std::nullopt,
                                   .file_id = std::nullopt,
                                   .manifest_record = std::nullopt,
                                   .reasons = {{VerifyProblem::IndexRecord, next.error().display()}}});
      break;
    }
    if (!*next) break;
    const KdrEntry& e = **next;
    ++report.entries;
    Pending& pending = window.emplace_back();
    pending.entry = e;
    pending.failure.index = index;
    auto fail = [&](VerifyProblem problem, std::string reason) {
      pending.failure.reasons.push_back({problem, std::move(reason)});
    };

    record_check.check(index, e, pending.failure.reasons);
    for (; overlap != overlaps.end() && overlap->index <= index; ++overlap)
      if (overlap->index == index)
        fail(VerifyProblem::PayloadOverlap, fmt::format("payload overlaps the payload of entry {}", overlap->other));
    if (e.flags & FLAG_RESERVED) fail(VerifyProblem::ReservedFlag, "flag bit 1 is set");
    unused_fields.note(index, e);

    const bool is_manifest = is_any_integrity_manifest_key(e.namespace_, e.file_id);
    if (is_manifest && e.file_id == manifest_id && !manifest_problem.empty())
      fail(VerifyProblem::ManifestUnreadable, manifest_problem);
    if (manifest && !is_manifest) {
      pending.record = manifest->find(e.namespace_, e.file_id);
      const IntegrityRecord* record = pending.record;
      if (!record) {
        fail(VerifyProblem::ManifestUnlisted, "the integrity manifest does not list it");
      } else {
        vouched[static_cast<size_t>(record - manifest->records.data())] = true;
        if (record->type_id != e.type_id)
          fail(VerifyProblem::ManifestType, fmt::format("type id 0x{:08X} differs from the manifest's 0x{:08X}", e.type_id, record->type_id));
        if (record->size != e.size)
          fail(VerifyProblem::ManifestSize, fmt::format("size {} differs from the manifest's {}", e.size, record->size));
      }
    }

    auto found = reader.find_entry_in_namespace(e.namespace_label(), e.file_id);
    if (!found && lost_the_bytes(found.error())) {
      window.pop_back();
      flush();
      if (!report.stopped) stop(index, found.error().display(), e);
      break;
    }
    if (!found) {
      // In the toolkit's words, not the library's: its lookup text names no archive.
      fail(VerifyProblem::Lookup, found.error().is<DatError::NotFound>()
                                      ? std::string("a lookup by its key does not find it")
                                      : found.error().display());
    } else if (*found != e) {
      fail(VerifyProblem::Lookup, "lookup finds a different index record");
    } else {
      pending.read_payload = !options.quick;
    }
    if (window.size() == kWindow) flush();
    if (report.stopped) break;
  }
  flush();
  // What the check could not reach is not judged.
  if (report.stopped) return report;
  const uint64_t index_end = reader.header().index_offset + uint64_t{reader.header().entry_count} * KDR_ENTRY_SIZE;
  if (reader.file_length() > index_end)
    report.warnings.push_back(fmt::format("{} bytes follow the index (it ends at offset {} of {}); no writer leaves any",
                                          reader.file_length() - index_end, index_end, reader.file_length()));
  if (auto warning = unused_fields.warning()) report.warnings.push_back(std::move(*warning));
  // Records that vouch for nothing: an entry was dropped, or the manifest was
  // written for another archive.
  for (size_t i = 0; i < vouched.size(); ++i) {
    if (vouched[i]) continue;
    const IntegrityRecord& r = manifest->records[i];
    ++report.manifest_extra_records;
    if (on_failure) {
      auto ns = ResourceNamespace::from_bytes(r.namespace_);
      VerifyFailure failure{
          .index = report.entries + i,
          .entry = fmt::format("manifest record {} ({}:0x{})", i, ns ? ns->label() : "?", hex_id(r.file_id)),
          .namespace_label = ns ? std::optional<std::string>(std::string(ns->label())) : std::nullopt,
          .file_id = r.file_id,
          .manifest_record = i,
          .reasons = {{VerifyProblem::ManifestExtra, "no entry of the archive has this key"}}};
      on_failure(failure);
    }
  }
  return report;
}

}  // namespace kdr
