#include "kelvadorin/tools/sync/sync_archive.hpp"

#include <algorithm>
#include <optional>
#include <unordered_set>

#include <fmt/format.h>

#include "kelvadorin/dat/file_type/integrity_manifest.hpp"
#include "kelvadorin/tools/input/archive_open.hpp"
#include "kelvadorin/tools/io/atomic_output.hpp"
#include "kelvadorin/tools/net/archive_url.hpp"
#include "kelvadorin/tools/sync/local_entries.hpp"
#include "kelvadorin/tools/sync/open_sync_source.hpp"
#include "kelvadorin/tools/sync/sync_partial.hpp"

namespace kdr {

namespace {

// Where one stretch of the payload region comes from.
enum class From { Source, Partial, Local };

struct Slot {
  uint64_t offset = 0;
  uint64_t length = 0;
  std::optional<size_t> entry = {};   // in the layout, when the slot is a payload
  std::optional<uint64_t> hash = {};  // the manifest's, when it lists the entry
  From from = From::Source;
  LocalEntries::Found local = {};
};

std::string entry_name(const KdrEntry& e) { return fmt::format("{}:{}", e.namespace_label(), hex_id(e.file_id)); }

bool same_file(const std::filesystem::path& a, const std::filesystem::path& b) {
  std::error_code ec;
  return std::filesystem::equivalent(a, b, ec) && !ec;
}

// The target's old file, when it is one to update: null when there is none.
// A file that is not a KDR archive is refused; a damaged archive is updated
// but nothing in it is used.
ToolResult<std::shared_ptr<const KdrReader>> open_target(const std::filesystem::path& target, FileSystem& fs,
                                                         bool& existed) {
  std::error_code ec;
  existed = std::filesystem::exists(std::filesystem::symlink_status(target, ec));
  if (!existed) return nullptr;
  auto opened = open_archive_file(target, fs);
  if (opened) return std::make_shared<const KdrReader>(std::move(opened->reader));
  // A file that cannot be read says why; one that was read is judged by its first bytes.
  if (opened.error().code() != ErrorCode::Corruption) return std::unexpected(std::move(opened.error()));
  auto bytes = fs.open_for_reading(target);
  if (!bytes) return std::unexpected(std::move(opened.error()));
  if (starts_like_archive(**bytes)) return nullptr;
  return std::unexpected(ToolError::coded(
      ErrorCode::InvalidArgument,
      fmt::format("{} exists and is not a KDR archive; kdr sync replaces only an archive and leaves it as it is",
                  target.string())));
}

}  // namespace

ToolResult<SyncResult> sync_archive(const SyncRequest& request, const RunOptions& run) {
  FileSystem& fs = run.files();
  const bool source_is_url = is_archive_url(request.source);
  const std::filesystem::path source_path = source_is_url ? std::filesystem::path() : std::filesystem::path(request.source);
  if (!source_is_url && same_file(source_path, request.target))
    return std::unexpected(ToolError::coded(
        ErrorCode::InvalidArgument,
        fmt::format("{} is the same file as {}: give the new archive as SOURCE and the one to update as TARGET",
                    request.target.string(), request.source)));
  // A seed that is the target is the target.
  std::vector<std::filesystem::path> seeds;
  for (const auto& seed : request.seeds)
    if (!same_file(seed, request.target)) seeds.push_back(seed);
  std::vector<std::filesystem::path> inputs = seeds;
  if (!source_is_url) inputs.push_back(source_path);
  auto target = check_output_path(request.target, inputs, ARCHIVE_OUTPUT);
  if (!target) return std::unexpected(std::move(target.error()));

  SyncResult result;
  auto old = open_target(*target, fs, result.target_existed);
  if (!old) return std::unexpected(std::move(old.error()));

  auto opened = open_sync_source(request.source, run);
  if (!opened) return std::unexpected(std::move(opened.error()));
  SyncSource& source = **opened;
  if (auto r = source.check_target(old->get(), *target); !r) return std::unexpected(std::move(r.error()));
  const SyncLayout& layout = source.layout();
  const IntegrityManifest* manifest = layout.manifest.get();
  result.entries = layout.entries.size();
  result.source_has_manifest = manifest != nullptr;

  std::vector<LocalArchive> archives;
  if (*old) archives.push_back({*old, LocalOrigin::Target});
  for (const auto& seed : seeds) {
    auto reader = open_archive_file(seed, fs);
    if (!reader) return std::unexpected(std::move(reader.error()));
    archives.push_back({std::make_shared<const KdrReader>(std::move(reader->reader)), LocalOrigin::Seed});
  }
  std::unordered_set<uint32_t> sizes;
  if (manifest)
    for (const KdrEntry& e : layout.entries) sizes.insert(e.size);
  const LocalEntries local = LocalEntries::build(std::move(archives), sizes);

  // The payload region cut into slots: each entry's payload, and the bytes
  // between them no entry covers. Entries that overlap or lie outside the
  // region (no writer makes them) make the whole region one slot.
  const uint64_t region_begin = layout.head.size();
  const uint64_t region_end = layout.length - layout.tail.size();
  std::vector<size_t> order(layout.entries.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return layout.entries[a].offset != layout.entries[b].offset ? layout.entries[a].offset < layout.entries[b].offset
                                                                 : a < b;
  });
  std::vector<Slot> slots;
  std::vector<size_t> empty_entries;
  bool regular = region_begin <= region_end;
  uint64_t cursor = region_begin;
  for (const size_t i : order) {
    if (!regular) break;
    const KdrEntry& e = layout.entries[i];
    if (e.comp_size == 0) {
      empty_entries.push_back(i);
      continue;
    }
    if (e.offset < cursor || e.offset > region_end || e.comp_size > region_end - e.offset) {
      regular = false;
      break;
    }
    if (e.offset > cursor) slots.push_back({.offset = cursor, .length = e.offset - cursor});
    slots.push_back({.offset = e.offset, .length = e.comp_size, .entry = i});
    cursor = e.offset + e.comp_size;
  }
  if (regular && cursor < region_end) slots.push_back({.offset = cursor, .length = region_end - cursor});
  if (!regular) {
    slots.clear();
    empty_entries.clear();
    if (region_end > region_begin) slots.push_back({.offset = region_begin, .length = region_end - region_begin});
  }

  const std::string resume_key = source.resume_key();
  SyncPartial partial = resume_key.empty() ? SyncPartial() : SyncPartial::open(*target, resume_key, !request.dry_run);

  // Where each slot comes from.
  for (Slot& slot : slots) {
    std::optional<uint64_t> hash;
    if (slot.entry && manifest) {
      const KdrEntry& e = layout.entries[*slot.entry];
      const IntegrityRecord* record = manifest->find(e.namespace_, e.file_id);
      if (record && record->size == e.size && record->type_id == e.type_id) slot.hash = record->hash;
    }
    if (partial.holds(slot.offset, slot.length)) {
      const auto kept = partial.read(slot.offset, slot.length);
      const KdrEntry* e = slot.entry ? &layout.entries[*slot.entry] : nullptr;
      if (kept && (!slot.hash || stored_payload_matches(*e, *kept, e->size, *slot.hash))) {
        slot.from = From::Partial;
        result.resumed_bytes += slot.length;
        continue;
      }
    }
    if (slot.hash) {
      if (auto found = local.find_stored(layout.entries[*slot.entry], *slot.hash)) {
        slot.from = From::Local;
        slot.local = *found;
      }
    }
  }
  for (const Slot& slot : slots) {
    if (!slot.entry) {
      if (slot.from == From::Source) result.fetch_bytes += slot.length;
    } else if (slot.from == From::Local) {
      ++(slot.local.origin == LocalOrigin::Target ? result.reused_from_target : result.from_seeds);
    } else {
      ++result.downloaded;
      if (slot.from == From::Source) result.fetch_bytes += slot.length;
    }
    if (slot.from == From::Source) {
      if (!result.fetched.empty() && result.fetched.back().end() == slot.offset)
        result.fetched.back().length += slot.length;
      else
        result.fetched.push_back({slot.offset, slot.length});
    }
  }
  // Entries that take no bytes, and those of an irregular region, count as fetched.
  result.downloaded += empty_entries.size();
  if (!regular) result.downloaded = layout.entries.size();

  const LocalEntryLookup lookup = [&](const LocalEntryQuery& q) { return local.find_decoded(q); };
  auto finish_traffic = [&] {
    const SyncTraffic t = source.traffic();
    result.bytes_received = t.bytes_received;
    result.requests = t.requests;
  };
  if (request.dry_run) {
    finish_traffic();
    return result;
  }
  // A target that already is the result (every payload its own, checked, in
  // its own place, and the same header, metadata and index) is left alone:
  // rewriting it would only cost a full write.
  if (*old && regular && empty_entries.empty() && (*old)->file_length() == layout.length &&
      layout.tail.size() <= UINT32_MAX) {
    auto region = [&](uint64_t offset, uint64_t length) {
      KdrEntry raw;
      raw.offset = offset;
      raw.size = raw.comp_size = static_cast<uint32_t>(length);
      return (*old)->read_stored_bytes(raw);
    };
    // The manifest lists every entry but its own: that one is in place when
    // the target's bytes there decode to the manifest the source describes.
    auto manifest_in_place = [&](const Slot& slot) {
      const KdrEntry& e = layout.entries[*slot.entry];
      if (!manifest || e.namespace_label() != CORE_NAMESPACE || e.file_id != IntegrityManifest::FILE_ID) return false;
      auto stored = region(slot.offset, slot.length);
      return stored && stored_payload_matches(e, *stored, e.size, integrity_hash(manifest->to_bytes()));
    };
    const bool in_place = std::ranges::all_of(slots, [&](const Slot& slot) {
      if (!slot.entry) return false;
      if (slot.from == From::Local)
        return slot.local.origin == LocalOrigin::Target && slot.local.entry.offset == slot.offset;
      return !slot.hash && manifest_in_place(slot);
    });
    auto head = region(0, layout.head.size());
    auto tail = region(layout.length - layout.tail.size(), layout.tail.size());
    if (in_place && head && tail && *head == layout.head && *tail == layout.tail) {
      result.unchanged = true;
      result.reused_from_target = result.entries;
      result.from_seeds = result.downloaded = result.fetch_bytes = 0;
      result.fetched.clear();
      partial.discard();
      finish_traffic();
      return result;
    }
  }

  auto out = AtomicOutput::begin(*target, fs);
  if (!out) return std::unexpected(std::move(out.error()));
  uint64_t written = 0;
  auto put = [&](ByteView bytes) -> ToolResult<void> {
    if (auto r = out->write_all(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())); !r)
      return r;
    written += bytes.size();
    if (run.progress) run.progress(written, layout.length);
    return {};
  };
  // Every payload is checked against the manifest before it is written.
  auto put_slot = [&](const Slot& slot, ByteView stored) -> ToolResult<void> {
    if (stored.size() != slot.length)
      return std::unexpected(ToolError::coded(
          ErrorCode::Corruption, fmt::format("{}: {} bytes came for the {} at offset {}", request.source, stored.size(),
                                             slot.length, slot.offset)));
    // A local payload is checked again unless its bytes are the very ones
    // decoded and hashed when it was chosen.
    const bool checked = slot.from == From::Local && integrity_hash(stored) == slot.local.stored_hash;
    if (slot.hash && !checked) {
      const KdrEntry& e = layout.entries[*slot.entry];
      if (!stored_payload_matches(e, stored, e.size, *slot.hash))
        return std::unexpected(ToolError::coded(
            ErrorCode::Corruption,
            fmt::format("{}: {} does not match the integrity manifest of {}; {} is left as it was",
                        slot.from == From::Local ? "a local copy" : request.source, entry_name(e), request.source,
                        request.target.string())));
    }
    return put(stored);
  };
  if (auto r = put(layout.head); !r) return std::unexpected(std::move(r.error()));
  size_t next_slot = 0;
  auto put_local_until = [&](size_t end) -> ToolResult<void> {
    for (; next_slot < end; ++next_slot) {
      const Slot& slot = slots[next_slot];
      if (slot.from == From::Source) continue;  // given by the source
      ToolResult<Bytes> bytes = slot.from == From::Local ? local.read_stored(slot.local) : [&]() -> ToolResult<Bytes> {
        auto kept = partial.read(slot.offset, slot.length);
        if (!kept)
          return std::unexpected(ToolError::coded(
              ErrorCode::Io, fmt::format("{} can no longer be read", SyncPartial::path_for(*target).string())));
        return std::move(*kept);
      }();
      if (!bytes) return std::unexpected(std::move(bytes.error()));
      if (auto r = put_slot(slot, *bytes); !r) return r;
    }
    return {};
  };
  std::vector<SyncPiece> pieces;
  std::vector<size_t> slot_of_piece;
  for (size_t i = 0; i < slots.size(); ++i) {
    if (slots[i].from != From::Source) continue;
    pieces.push_back({.offset = slots[i].offset, .length = slots[i].length, .entry = slots[i].entry});
    slot_of_piece.push_back(i);
  }
  size_t next_piece = 0;
  auto sink = [&](const SyncPiece& piece, ByteView stored) -> ToolResult<void> {
    // Pieces come in order; find this one's slot.
    while (next_piece < pieces.size() && pieces[next_piece].offset < piece.offset) ++next_piece;
    if (next_piece == pieces.size() || pieces[next_piece].offset != piece.offset)
      return std::unexpected(ToolError::coded(ErrorCode::Other,
                                              fmt::format("{}: a piece at offset {} came that was not asked for",
                                                          request.source, piece.offset)));
    const size_t s = slot_of_piece[next_piece++];
    if (auto r = put_local_until(s); !r) return r;
    if (auto r = put_slot(slots[s], stored); !r) return r;
    partial.keep(piece.offset, stored);
    next_slot = s + 1;
    return {};
  };
  if (auto r = source.fetch(pieces, lookup, sink); !r) return std::unexpected(std::move(r.error()));
  if (next_piece != pieces.size())
    return std::unexpected(ToolError::coded(
        ErrorCode::Other, fmt::format("{}: {} of {} pieces came", request.source, next_piece, pieces.size())));
  if (auto r = put_local_until(slots.size()); !r) return std::unexpected(std::move(r.error()));
  if (auto r = put(layout.tail); !r) return std::unexpected(std::move(r.error()));
  if (written != layout.length)
    return std::unexpected(ToolError::coded(
        ErrorCode::Corruption, fmt::format("{}: the result would be {} bytes where the source has {}", request.source,
                                           written, layout.length)));
  if (auto r = out->commit(); !r) return std::unexpected(std::move(r.error()));
  partial.discard();
  finish_traffic();
  return result;
}

}  // namespace kdr
