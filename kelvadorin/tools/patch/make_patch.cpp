/*
 * Builds a patch archive that turns an older archive into a newer one. Both archives are opened
 * with their whole entry lists, the older payloads are grouped by stored form and hash, and each
 * newer entry is then left to the older archive, left to be rebuilt (the index page map), or
 * carried as a delta or as its stored bytes. The newer header, the tail from its metadata to its
 * end, its manifest's form and any bytes no entry covers go into an ArchivePatch, which must read
 * back equal before it is written. The carried entries are written first, because the loop that
 * writes them also fills the patch's carried list; the patch entry and a manifest of the patch's
 * own entries follow last.
 */
#include "kelvadorin/tools/patch/make_patch.hpp"

#include <fmt/format.h>

#include "kelvadorin/tools/id_text.hpp"
#include "kelvadorin/tools/patch/patch_description.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <tuple>
#include <vector>

#include "kelvadorin/dat/archive/reader.hpp"
#include "kelvadorin/dat/file_type/archive_patch.hpp"
#include "kelvadorin/dat/file_type/index_page_map.hpp"
#include "kelvadorin/dat/file_type/integrity_manifest.hpp"
#include "kelvadorin/dat/internal/propagate.hpp"
#include "kelvadorin/dat/internal/writer_access.hpp"
#include "kelvadorin/tools/input/archive_open.hpp"
#include "kelvadorin/tools/inspect/integrity.hpp"
#include "kelvadorin/tools/run/archive_output.hpp"
#include "kelvadorin/tools/io/atomic_output.hpp"
#include "kelvadorin/tools/net/archive_url.hpp"
#include "kelvadorin/tools/patch/patch_base.hpp"
#include "kelvadorin/tools/patch/patch_codec.hpp"

namespace kdr {

namespace {

// Bytes no entry covers are carried in the patch entry; more than this is
// no archive the writer made.
constexpr uint64_t kMaxGapBytes = uint64_t{256} << 20;

// One opened archive with every entry read up front, so later passes can refer to entries by their
// position in index order.
struct Input {
  KdrReader reader;
  std::string name;  // as failures show it
  std::vector<KdrEntry> entries;
};

// Walks the entry iterator to its end: next() gives an error, an empty optional at the end, or an
// entry; a failure keeps the reader's error code and prefixes the shown name.
ToolResult<Input> open_input(const std::filesystem::path& path, const RunOptions& run) {
  auto reader = open_archive(path, {.files = run.files(), .http = run.http});
  if (!reader) return std::unexpected(std::move(reader.error()));
  Input in{std::move(*reader), shown_url(path.string()), {}};
  auto it = in.reader.entries();
  for (;;) {
    auto next = it.next();
    if (!next) return std::unexpected(ToolError::from_dat(next.error(), in.name + ": " + next.error().display()));
    if (!*next) break;
    in.entries.push_back(**next);
  }
  return in;
}

// Keeps the read error's code and prefixes the archive name and the entry's key, as "name: key:
// detail".
ToolError read_failure(const Input& in, const KdrEntry& e, const DatError& error) {
  return ToolError::from_dat(error, fmt::format("{}: {}: {}", in.name, entry_key_text(e), error.display()));
}

// Reads exactly `length` bytes at `offset` into a buffer sized up front; a short read or I/O
// failure becomes an Io error carrying the OS code.
ToolResult<Bytes> read_raw(const ByteSource& source, uint64_t offset, uint64_t length, std::string_view name) {
  Bytes out(length);
  if (auto r = FileExtPolyfill::read_exact_at_compat(source, out, offset); !r)
    return std::unexpected(
        ToolError::coded(ErrorCode::Io, fmt::format("{}: {}", name, r.error().description()), r.error().os_code));
  return out;
}

// Where a payload of the older archive may come from: its stored form and
// the decoded size and hash it must have.
using SupplyKey = std::tuple<bool, uint32_t, uint32_t, uint64_t>;  // zstd, comp_size, size, hash

// The older archive's payloads by stored form and contents, each checked by
// decoding and hashing when first offered.
class OldPayloads {
 public:
  // Hashes come from entry_integrity_hash with the older manifest, which may be absent; the
  // manifest entry itself is skipped, so it never supplies a payload. Entries of the same form and
  // hash share one list of positions, and every position starts unchecked.
  static ToolResult<OldPayloads> index(const Input& old) {
    OldPayloads out;
    out.old_ = &old;
    KDR_ASSIGN_OR_RETURN(auto manifest, read_integrity_manifest(old.reader));
    out.checked_.assign(old.entries.size(), Check::Unchecked);
    for (size_t i = 0; i < old.entries.size(); ++i) {
      const KdrEntry& e = old.entries[i];
      if (is_integrity_manifest_key(e.namespace_label(), e.file_id)) continue;
      KDR_ASSIGN_OR_RETURN(uint64_t hash, entry_integrity_hash(old.reader, e, manifest.get()));
      out.by_form_[{e.is_zstd(), e.comp_size, e.size, hash}].push_back(i);
    }
    return out;
  }

  // Whether an older entry supplies a payload of this form and contents.
  ToolResult<bool> supplies(const SupplyKey& key) {
    // A supplier must match the stored form exactly: compression, stored size, decoded size and
    // the hash asked for.
    auto found = by_form_.find(key);
    if (found == by_form_.end()) return false;
    for (size_t i : found->second) {
      // Each candidate is decoded at most once and its verdict kept, so many newer entries asking
      // for the same payload cost one decode; a read failure marks it Bad rather than failing the
      // call.
      if (checked_[i] == Check::Unchecked) {
        auto bytes = old_->reader.read_entry_data(old_->entries[i]);
        checked_[i] = bytes && integrity_hash(*bytes) == std::get<3>(key) ? Check::Good : Check::Bad;
      }
      // A Bad candidate is passed over, so another older entry of the same form may still supply
      // the payload.
      if (checked_[i] == Check::Good) return true;
    }
    return false;
  }

 private:
  enum class Check : uint8_t { Unchecked, Good, Bad };
  const Input* old_ = nullptr;
  std::map<SupplyKey, std::vector<size_t>> by_form_;
  std::vector<Check> checked_;
};

// The older entry of the same key as a delta's base: its decoded bytes,
// when it has a key in common and its bytes are the ones its manifest lists.
std::optional<Bytes> delta_base(const Input& old, const IntegrityManifest* old_manifest, const KdrEntry& e) {
  // The base is looked up by the same namespace and file id; when none is found or it cannot be
  // read, nullopt sends the entry to be carried whole.
  auto found = old.reader.find_entry_in_namespace(e.namespace_label(), e.file_id);
  if (!found) return std::nullopt;
  auto bytes = old.reader.read_entry_data(*found);
  if (!bytes) return std::nullopt;
  // Checked against the older manifest only when there is one and it lists the key; without a
  // record the bytes are used as read.
  if (const IntegrityRecord* r = old_manifest ? old_manifest->find(found->namespace_, found->file_id) : nullptr;
      r && (r->size != bytes->size() || r->hash != integrity_hash(*bytes)))
    return std::nullopt;
  return std::move(*bytes);
}

// Stretches of [KDR_HEADER_SIZE, end) that no entry's payload covers.
std::vector<std::pair<uint64_t, uint64_t>> uncovered(std::vector<KdrEntry> entries, uint64_t end) {
  // Takes the entries by value so sorting by offset leaves the caller's index order, which
  // positions rely on, untouched.
  std::sort(entries.begin(), entries.end(), [](const KdrEntry& a, const KdrEntry& b) { return a.offset < b.offset; });
  std::vector<std::pair<uint64_t, uint64_t>> gaps;
  uint64_t at = KDR_HEADER_SIZE;
  for (const KdrEntry& e : entries) {
    // An empty payload covers nothing and does not move the cursor.
    if (e.comp_size == 0) continue;
    // A gap ends at the next payload or at `end`, whichever is first: with `at` at the header end
    // and a payload at 100 of 50 bytes, the gap runs from the header end to 100 and `at` becomes
    // 150.
    if (e.offset > at) gaps.push_back({at, std::min(e.offset, end) - at});
    // max keeps overlapping or nested payloads from moving the cursor back over bytes already
    // covered.
    at = std::max(at, e.offset + e.comp_size);
  }
  // Whatever lies between the last payload and `end` is the final gap.
  if (at < end) gaps.push_back({at, end - at});
  return gaps;
}

}  // namespace

ToolResult<PatchSummary> write_archive_patch(const PatchRequest& request, const RunOptions& run) {
  FileSystem& fs = run.files();
  std::vector<std::filesystem::path> local_inputs;
  // Only local inputs take part in the output check, since a URL is not a file the output could
  // overwrite.
  for (const auto& p : {request.old_archive, request.new_archive})
    if (!is_archive_url(p.string())) local_inputs.push_back(p);
  KDR_ASSIGN_OR_RETURN(const std::filesystem::path target, check_output_path(request.out, local_inputs, ARCHIVE_OUTPUT));

  KDR_ASSIGN_OR_RETURN(Input old, open_input(request.old_archive, run));
  KDR_ASSIGN_OR_RETURN(Input now, open_input(request.new_archive, run));
  // The newer manifest is required because it is what every supplied or rebuilt payload is proved
  // against; the older one is optional.
  KDR_ASSIGN_OR_RETURN(auto new_manifest, read_integrity_manifest(now.reader));
  if (!new_manifest)
    return std::unexpected(ToolError::coded(
        ErrorCode::Unsupported,
        fmt::format("{} has no integrity manifest, which a patch needs to prove which payloads the old archive "
                    "supplies; write it without --no-integrity",
                    now.name)));
  KDR_ASSIGN_OR_RETURN(auto old_manifest, read_integrity_manifest(old.reader));

  ArchivePatch patch;
  KDR_ASSIGN_OR_RETURN(const PatchBaseDescription base, describe_patch_base(old.reader, old.name));
  patch.base = base.identity;
  patch.length = now.reader.file_length();
  const KdrHeader& head = now.reader.header();
  patch.head = encode_header(head);
  // The tail starts where the metadata does, just before the index: with the index at 1000 and 200
  // bytes of metadata, it runs from 800 to the file's length.
  const uint64_t metadata_offset = head.index_offset - head.metadata_size;
  // A raw source is opened separately to read bytes that are not entry payloads: the tail and the
  // gaps.
  KDR_ASSIGN_OR_RETURN(auto raw, open_archive_source(request.new_archive, {.files = fs, .http = run.http}));
  KDR_ASSIGN_OR_RETURN(patch.tail, read_raw(*raw, metadata_offset, patch.length - metadata_offset, now.name));

  std::optional<size_t> manifest_at;
  const uint32_t manifest_id = integrity_manifest_id_in(now.entries);
  uint64_t total = 0;
  for (size_t i = 0; i < now.entries.size(); ++i) {
    const KdrEntry& e = now.entries[i];
    // Only the manifest entry whose id is the one in use is marked as the manifest; any other
    // manifest-keyed entry is handled as a payload.
    if (is_integrity_manifest_key(e.namespace_label(), e.file_id) && e.file_id == manifest_id) manifest_at = i;
    if (e.namespace_label() == CORE_NAMESPACE && e.file_id == ArchivePatch::FILE_ID)
      return std::unexpected(ToolError::coded(
          ErrorCode::Unsupported, fmt::format("{} holds a patch entry ({}) itself; a patch of a patch is not made",
                                              now.name, entry_key_text(e))));
    // The total is counted in decoded bytes, the same unit `done` advances by below.
    total += e.size;
  }
  // read_integrity_manifest found one, so the index holds its entry.
  patch.manifest_position = static_cast<uint32_t>(*manifest_at);

  KDR_ASSIGN_OR_RETURN(OldPayloads supply, OldPayloads::index(old));
  KDR_ASSIGN_OR_RETURN(ArchiveOutput output, ArchiveOutput::create(target, {.threads = run.thread_count()}, fs));
  KdrStreamWriter& writer = output.writer();
  auto write_failed = [&](const DatError& error) {
    return ToolError::KdrWrite{request.out, error.display()};
  };
  std::vector<IntegrityRecord> patch_records;
  PatchSummary summary;
  summary.entries = now.entries.size();
  uint64_t done = 0;

  for (size_t i = 0; i < now.entries.size(); ++i) {
    const KdrEntry& e = now.entries[i];
    // `done` grows before any skip, so progress reaches the total even when entries are left out.
    done += e.size;
    // The manifest is not written as an entry; it travels inside the patch entry below.
    if (i == *manifest_at) continue;
    const IntegrityRecord* listed = new_manifest->find(e.namespace_, e.file_id);
    // A record whose size disagrees with the entry is dropped, so the entry is carried whole: it
    // is neither supplied, rebuilt, checked against the manifest nor sent as a delta.
    if (listed && listed->size != e.size) listed = nullptr;
    if (listed) {
      // The key carries the hash the newer manifest lists, so an older payload counts only if it
      // decodes to what the newer archive wants.
      KDR_ASSIGN_OR_RETURN(bool supplied, supply.supplies({e.is_zstd(), e.comp_size, e.size, listed->hash}));
      if (supplied) {
        ++summary.supplied;
        if (run.progress) run.progress(done, total);
        continue;
      }
      // The index page map follows from the newer index and manifest, which
      // the patch entry holds: applying builds it again and checks it.
      if (IndexPageMap::is_own_key(e.namespace_, e.file_id) && !e.is_zstd() && e.comp_size == e.size) {
        const Bytes map = build_index_page_map(now.entries, new_manifest->records);
        if (map.size() == e.size && integrity_hash(map) == listed->hash) {
          ++summary.rebuilt;
          if (run.progress) run.progress(done, total);
          continue;
        }
      }
    }
    // Both forms are read: the stored bytes to carry whole and to test reproducibility, the
    // decoded bytes to hash and to make a delta from.
    auto stored = now.reader.read_stored_bytes(e);
    if (!stored) return std::unexpected(read_failure(now, e, stored.error()));
    auto decoded = now.reader.read_entry_data(e);
    if (!decoded) return std::unexpected(read_failure(now, e, decoded.error()));
    const uint64_t hash = integrity_hash(*decoded);
    if (listed && hash != listed->hash)
      return std::unexpected(ToolError::coded(
          ErrorCode::Corruption,
          fmt::format("{}: {}: its bytes do not match the integrity manifest: they hash to {:016x}, the manifest "
                      "lists {:016x}",
                      now.name, entry_key_text(e), hash, listed->hash)));

    std::optional<Bytes> delta;
    if (listed) {
      // A delta needs a listed entry and a usable base of the same key in the older archive.
      if (auto base = delta_base(old, old_manifest.get(), e)) {
        std::optional<WriterPayload> again;
        if (e.is_zstd()) again = writer_payload(*decoded);
        // A delta restores decoded bytes, so applying must compress again; a compressed entry
        // qualifies only if the writer's compression gives its stored bytes exactly, while an
        // uncompressed one always does.
        const bool reproducible = e.is_zstd() ? again && again->zstd && again->payload == *stored : true;
        if (reproducible) {
          delta = encode_delta(*base, *decoded);
          // A delta as large as the stored payload or larger is dropped, and the entry is carried
          // whole.
          if (delta && delta->size() >= e.comp_size) delta.reset();
          // The carried record names the position and the base's size and hash plus the stored
          // hash, so applying can check the base and the result it builds.
          if (delta)
            patch.carried.push_back({static_cast<uint32_t>(i), PatchCarried::Form::Delta,
                                     static_cast<uint32_t>(base->size()), integrity_hash(*base),
                                     integrity_hash(*stored)});
        }
      }
    }
    const std::string label(e.namespace_label());
    if (delta) {
      ++summary.deltas;
      summary.carried_bytes += delta->size();
      // The delta entry's record lists the delta's own size and hash, since those are the bytes
      // the patch stores under the key.
      patch_records.push_back({e.namespace_, e.file_id, e.type_id, static_cast<uint32_t>(delta->size()),
                               integrity_hash(*delta)});
      // Compression is turned off so the delta frame is stored as it is, and turned back on before
      // the error check so a failed write does not leave it off.
      writer.compress = false;
      auto added = KdrWriterAccess::write_entry(writer, label, e.file_id, e.type_id, std::move(*delta), kPatchDeltaMarker);
      writer.compress = true;
      if (!added) return std::unexpected(write_failed(added.error()));
    } else {
      ++summary.whole;
      summary.carried_bytes += stored->size();
      patch.carried.push_back({static_cast<uint32_t>(i), PatchCarried::Form::Whole, 0, 0, 0});
      // A whole entry's record lists its decoded size and hash, as the newer manifest does.
      patch_records.push_back({e.namespace_, e.file_id, e.type_id, static_cast<uint32_t>(decoded->size()), hash});
      auto added = KdrWriterAccess::write_stored(writer, label, e.file_id, e.type_id, e.is_zstd(), std::move(*stored),
                                                 e.size);
      if (!added) return std::unexpected(write_failed(added.error()));
    }
    if (run.progress) run.progress(done, total);
  }

  // The newer archive's manifest travels in the patch entry, in the form its
  // archive stores it.
  const KdrEntry& me = now.entries[*manifest_at];
  patch.manifest = new_manifest->to_bytes();
  auto manifest_stored = now.reader.read_stored_bytes(me);
  if (!manifest_stored) return std::unexpected(read_failure(now, me, manifest_stored.error()));
  patch.manifest_stored_hash = integrity_hash(*manifest_stored);
  // The manifest form tells applying how to reproduce the stored bytes: an indexed manifest must
  // be stored uncompressed and equal its rebuild from the records.
  if (me.file_id == IndexedIntegrityManifest::FILE_ID) {
    if (me.is_zstd() || *manifest_stored != IndexedIntegrityManifest::build(new_manifest->records))
      return std::unexpected(ToolError::coded(
          ErrorCode::Corruption, fmt::format("{}: {}: its stored bytes are not the manifest it decodes to", now.name,
                                             entry_key_text(me))));
    patch.manifest_form = ArchivePatch::ManifestForm::Indexed;
  } else if (!me.is_zstd()) {
    if (*manifest_stored != patch.manifest)
      return std::unexpected(ToolError::coded(
          ErrorCode::Corruption, fmt::format("{}: {}: its stored bytes are not the manifest it decodes to", now.name,
                                             entry_key_text(me))));
    patch.manifest_form = ArchivePatch::ManifestForm::Raw;
  } else if (auto again = writer_payload(patch.manifest); again && again->zstd && again->payload == *manifest_stored) {
    patch.manifest_form = ArchivePatch::ManifestForm::WriterFrame;
  } else {
    patch.manifest_form = ArchivePatch::ManifestForm::Stored;
    patch.manifest_stored = std::move(*manifest_stored);
  }

  // Gaps are sought only up to the metadata, since everything from there on is already carried in
  // the tail.
  for (const auto& [offset, length] : uncovered(now.entries, metadata_offset)) {
    summary.gap_bytes += length;
    // The running sum is checked before each gap is read, so the bytes read stay within
    // kMaxGapBytes plus the length of the one gap that crossed it.
    if (summary.gap_bytes > kMaxGapBytes)
      return std::unexpected(ToolError::coded(
          ErrorCode::Unsupported,
          fmt::format("{}: more than {} bytes of its payload region belong to no entry", now.name, kMaxGapBytes)));
    KDR_ASSIGN_OR_RETURN(Bytes bytes, read_raw(*raw, offset, length, now.name));
    patch.gaps.push_back({offset, std::move(bytes)});
  }

  // Made against the old archive's own index and manifest, the body costs
  // about what changed rather than a record of every entry.
  Bytes entry = patch.to_bytes(base.reference);
  // An empty encoding is taken as the encoder running out of memory.
  if (entry.empty()) return std::unexpected(ToolError::coded(ErrorCode::OutOfMemory, "out of memory writing the patch entry"));
  {
    // The patch entry must read back: a patch that cannot be applied is no patch.
    auto back = ArchivePatch::from_bytes(entry, base.reference);
    // Decoding must give back a patch equal to the one built; otherwise the message names the
    // decode error when there was one.
    if (!back || !(*back == patch))
      return std::unexpected(ToolError::coded(
          ErrorCode::Other, fmt::format("{}: the patch entry does not read back as written{}", request.out.string(),
                                        back ? "" : ": " + back.error().description())));
  }
  // The patch entry's own record joins those of the carried entries.
  patch_records.push_back({ResourceNamespace::create(CORE_NAMESPACE)->bytes(), ArchivePatch::FILE_ID,
                           ArchivePatch::TYPE_ID, static_cast<uint32_t>(entry.size()), integrity_hash(entry)});
  if (auto added = writer.add(CORE_NAMESPACE, ArchivePatch::FILE_ID, ArchivePatch::TYPE_ID, std::move(entry)); !added)
    return std::unexpected(write_failed(added.error()));
  // The patch's own manifest comes last, built from records gathered in entry order and sorted by
  // from_unsorted.
  if (auto added = writer.add(CORE_NAMESPACE, IntegrityManifest::FILE_ID, IntegrityManifest::TYPE_ID,
                              IntegrityManifest::from_unsorted(std::move(patch_records)).to_bytes());
      !added)
    return std::unexpected(write_failed(added.error()));
  // Only after finish does the output reach the target path.
  KDR_TRY(std::move(output).finish());
  std::error_code ec;
  // The error_code overload does not throw, so a failure to read the size does not fail a patch
  // that was already written.
  summary.bytes_out = std::filesystem::file_size(target, ec);
  return summary;
}

}  // namespace kdr
