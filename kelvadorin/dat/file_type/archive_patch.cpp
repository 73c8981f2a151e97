/*
 * Encodes and decodes the patch entry that turns a base archive into a newer one, along with the
 * prefix-aware zstd helpers its body is compressed with. to_bytes lays the body out in this order:
 * carried records, gap records, manifest fields, the newer archive's tail and manifest, then the
 * gaps' bytes. The index and manifest records go in as byte planes, with index offsets turned into
 * steps, and the whole body is compressed as one frame, against the base's reference_of output
 * when that fits. from_bytes reverses each step in the same order, checking counts and ranges
 * against the regions that regions_of derives from the newer header before using them. read_head
 * bounds the stated body size before any decoding, and result_identity hashes the newer archive as
 * PatchBase identifies the base, for comparison with the version 2 head.
 */
#include "kelvadorin/dat/file_type/archive_patch.hpp"
#include "kelvadorin/dat/file_type/indexed_integrity_manifest.hpp"

#include <fmt/format.h>
#include <zstd.h>

#include <algorithm>
#include <bit>
#include <memory>
#include <new>

#include "kelvadorin/dat/file_type/integrity_manifest.hpp"
#include "kelvadorin/dat/internal/propagate.hpp"

namespace kdr {

namespace {

// Level for the patch body; zstd_with_prefix lowers it to 9 once the window passes
// kDefaultWindowLog.
constexpr int kBodyLevel = 19;
// A patch between two archives of a million entries refers to about 110 MB
// of the base and holds as much; zstd's long-distance matcher finds what
// they share across that span.
constexpr int kMaxWindowLog = 30;
// Windows up to 2^27 decode under zstd's default limit; larger ones need windowLogMax raised, as
// unzstd_with_prefix does.
constexpr int kDefaultWindowLog = 27;
// 2^30 bytes: the most prefix and data together that zstd_with_prefix accepts, so one window can
// span both.
constexpr size_t kMaxPrefixSpan = size_t{1} << kMaxWindowLog;
using CCtx = std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)>;
using DCtx = std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)>;
// Index records hold their payload offset at byte 40 and stored size at 52.
constexpr size_t kOffsetAt = 40;
constexpr size_t kCompSizeAt = 52;

// Each decode error here is an invalid value prefixed with "patch: " and carrying the patch offset
// of the offending field.
DecodeError refuse(std::string message, uint64_t at) {
  return DecodeError::invalid_value("patch: " + std::move(message), at);
}

// Where the newer archive's regions lie, from its header and length.
struct Regions {
  // Where the metadata block starts; the index follows it directly, so this is index_offset minus
  // metadata_size.
  uint64_t metadata_offset = 0;
  uint64_t metadata_size = 0;
  uint64_t entries = 0;
  uint64_t index_size = 0;
  uint64_t trailing = 0;  // bytes after the index
};

// Error positions are patch offsets: the newer header begins at byte 40 (4 magic, 4 version, 24
// base identity, 8 length).
DecodeResult<Regions> regions_of(ByteView head, uint64_t length) {
  ByteCursor c(head);
  KDR_ASSIGN_OR_RETURN(KdrHeader h, KdrHeader::read(c));
  if (h.magic != KDR_MAGIC) return std::unexpected(refuse("the newer archive's header is not a KDR header", 40));
  if (h.version != KDR_VERSION)
    return std::unexpected(refuse(fmt::format("the newer archive's version {} is not {}", h.version, KDR_VERSION), 44));
  if (h.entry_count > KDR_MAX_ENTRIES)
    return std::unexpected(refuse(fmt::format("the newer archive's {} entries are too many", h.entry_count), 48));
  Regions r;
  r.entries = h.entry_count;
  r.index_size = KDR_ENTRY_SIZE * r.entries;
  r.metadata_size = h.metadata_size;
  // Each subtraction is guarded by the comparison before it, so none wraps. Example: length 1000,
  // index_offset 900 and metadata 100 give metadata_offset 800, which must be at least
  // KDR_HEADER_SIZE, and the index must fit in the 100 bytes from 900.
  if (h.metadata_size > h.index_offset || h.index_offset - h.metadata_size < KDR_HEADER_SIZE ||
      h.index_offset > length || length - h.index_offset < r.index_size)
    return std::unexpected(refuse(fmt::format("the newer archive's metadata and index (index at {}, metadata {} bytes, "
                                              "{} entries) do not fit its {} bytes",
                                              h.index_offset, h.metadata_size, h.entry_count, length),
                                  52));
  r.metadata_offset = h.index_offset - h.metadata_size;
  // Cannot wrap: the check above ensured length - index_offset is at least index_size.
  r.trailing = length - h.index_offset - r.index_size;
  return r;
}

// Records of `width` bytes stored byte plane by byte plane: every record's
// byte 0, then every record's byte 1, ... Columns of like values compress far
// better than the records side by side.
Bytes to_planes(ByteView records, size_t width) {
  // Example, width 3 and records A B C | D E F: n is 2, plane 0 gets A D, plane 1 B E, plane 2 C
  // F, giving A D B E C F.
  const size_t n = records.size() / width;
  Bytes out(records.size());
  for (size_t i = 0; i < n; ++i)
    for (size_t j = 0; j < width; ++j) out[j * n + i] = records[i * width + j];
  return out;
}

// Inverse of to_planes for the same width: byte j of record i comes back from position j * n + i.
Bytes from_planes(ByteView planes, size_t width) {
  const size_t n = planes.size() / width;
  Bytes out(planes.size());
  for (size_t i = 0; i < n; ++i)
    for (size_t j = 0; j < width; ++j) out[i * width + j] = planes[j * n + i];
  return out;
}

// Index records with each payload offset replaced by its distance from the
// end of the previous record's payload (0 when the payloads follow the index
// order), and back.
Bytes offsets_as_steps(ByteView index) {
  // Works on a copy, leaving the caller's index untouched. Example: entries at KDR_HEADER_SIZE
  // with 100 stored bytes and at KDR_HEADER_SIZE + 150 give steps 0 and 50. An offset below the
  // previous end wraps modulo 2^64, and steps_as_offsets adds it back exactly.
  Bytes out(index.begin(), index.end());
  uint64_t end = KDR_HEADER_SIZE;
  for (size_t at = 0; at + KDR_ENTRY_SIZE <= out.size(); at += KDR_ENTRY_SIZE) {
    const uint64_t offset = load_le<uint64_t>(out.data() + at + kOffsetAt);
    store_le<uint64_t>(out.data() + at + kOffsetAt, offset - end);
    // The next step is measured from the end of this payload as stored (comp_size), not from its
    // decoded size.
    end = offset + load_le<uint32_t>(out.data() + at + kCompSizeAt);
  }
  return out;
}

// Undoes offsets_as_steps in place; it must run from the first record, since each offset is
// rebuilt from the one before.
void steps_as_offsets(Bytes& index) {
  uint64_t end = KDR_HEADER_SIZE;
  for (size_t at = 0; at + KDR_ENTRY_SIZE <= index.size(); at += KDR_ENTRY_SIZE) {
    // Adding the step to the previous payload's end restores the offset, wrapping the same way the
    // subtraction did.
    const uint64_t offset = load_le<uint64_t>(index.data() + at + kOffsetAt) + end;
    store_le<uint64_t>(index.data() + at + kOffsetAt, offset);
    end = offset + load_le<uint32_t>(index.data() + at + kCompSizeAt);
  }
}

}  // namespace

std::optional<Bytes> zstd_with_prefix(ByteView prefix, ByteView data, int level, bool checksum) {
  // Written as a subtraction so that prefix and data sizes cannot overflow when summed.
  if (prefix.size() > kMaxPrefixSpan || data.size() > kMaxPrefixSpan - prefix.size()) return std::nullopt;
  try {
    // A fresh context per call, freed by the unique_ptr on every return, including after
    // bad_alloc.
    CCtx cctx(ZSTD_createCCtx(), ZSTD_freeCCtx);
    if (!cctx) return std::nullopt;
    // From zstd's least window, 2^10, up to what covers both; past the
    // decoder's default, 2^27, the long-distance matcher, and a level that
    // gets through a few hundred megabytes in seconds.
    const int window =
        std::clamp<int>(static_cast<int>(std::bit_width(prefix.size() + data.size())), 10, kMaxWindowLog);
    // Example: a 100 MB prefix with 10 MB of data gives bit_width 27, the default window at the
    // full level; 200 MB gives 28, so long-distance matching is on and the level is capped at 9.
    // Empty inputs give 0, clamped to 10.
    const bool long_span = window > kDefaultWindowLog;
    // A parameter zstd rejects yields nullopt rather than a frame made with other settings.
    // refPrefix holds only for the next frame, the single compress2 below, and the prefix bytes
    // must stay alive until it returns.
    if (ZSTD_isError(ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_compressionLevel, long_span ? std::min(level, 9) : level)) ||
        ZSTD_isError(ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_windowLog, window)) ||
        (long_span && ZSTD_isError(ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_enableLongDistanceMatching, 1))) ||
        ZSTD_isError(ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_checksumFlag, checksum ? 1 : 0)) ||
        (!prefix.empty() && ZSTD_isError(ZSTD_CCtx_refPrefix(cctx.get(), prefix.data(), prefix.size()))))
      return std::nullopt;
    // compressBound is zstd's worst case, so the one compress2 call has room; the buffer is then
    // cut to the frame's size.
    Bytes out(ZSTD_compressBound(data.size()));
    const size_t n = ZSTD_compress2(cctx.get(), out.data(), out.size(), data.data(), data.size());
    if (ZSTD_isError(n)) return std::nullopt;
    out.resize(n);
    return out;
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
}

std::expected<Bytes, PrefixDecodeFailure> unzstd_with_prefix(ByteView frame, ByteView prefix, size_t capacity) {
  const auto invalid = std::unexpected(PrefixDecodeFailure::Invalid);
  try {
    DCtx dctx(ZSTD_createDCtx(), ZSTD_freeDCtx);
    if (!dctx) return std::unexpected(PrefixDecodeFailure::OutOfMemory);
    // A window no larger than the prefix and the output allowed need: a
    // frame claiming more is refused before anything is sized by the claim.
    const int window = std::clamp<int>(static_cast<int>(std::bit_width(prefix.size() + capacity)), kDefaultWindowLog,
                                       kMaxWindowLog);
    // Example: a 100 MB prefix and 100 MB capacity give bit_width 28, so frames with windows up to
    // 2^28 decode, while small inputs still allow 2^27.
    if (ZSTD_isError(ZSTD_DCtx_setParameter(dctx.get(), ZSTD_d_windowLogMax, window)) ||
        (!prefix.empty() && ZSTD_isError(ZSTD_DCtx_refPrefix(dctx.get(), prefix.data(), prefix.size()))))
      return invalid;
    // The first buffer is eight times the frame, at least 4096 bytes and never above capacity.
    // Example: a 1000-byte frame with a 1 MB capacity starts at 8000 bytes.
    Bytes out(std::min<size_t>(capacity, std::max<size_t>(frame.size() * 8, 4096)));
    ZSTD_inBuffer in{frame.data(), frame.size(), 0};
    ZSTD_outBuffer dst{out.data(), out.size(), 0};
    for (;;) {
      const size_t rc = ZSTD_decompressStream(dctx.get(), &dst, &in);
      if (ZSTD_isError(rc)) return invalid;
      // rc 0 means zstd finished the frame and flushed all of it into dst.
      if (rc == 0) {
        // One frame, nothing after it.
        if (in.pos != in.size) return invalid;
        break;
      }
      // Room is left, so zstd stopped for want of input; with all input consumed and the frame
      // unfinished, it is truncated.
      if (dst.pos < dst.size) {
        if (in.pos == in.size) return invalid;  // cut short
        continue;
      }
      // The one-byte probe lets zstd show whether more output exists: any byte written means the
      // frame yields more than capacity. With capacity 0 the first pass comes straight here.
      if (out.size() >= capacity) {
        // Full: only a frame that ends here without more output is accepted.
        std::byte probe[1];
        ZSTD_outBuffer extra{probe, 1, 0};
        const size_t end = ZSTD_decompressStream(dctx.get(), &extra, &in);
        if (ZSTD_isError(end) || end != 0 || extra.pos != 0 || in.pos != in.size) return invalid;
        break;
      }
      // Doubling capped at capacity keeps allocation in step with real output rather than with the
      // frame's claims.
      out.resize(std::min<size_t>(capacity, out.size() * 2));
      // resize may move the storage, so dst is re-pointed at it, carrying dst.pos over to keep the
      // bytes already written.
      dst = ZSTD_outBuffer{out.data(), out.size(), dst.pos};
    }
    // Trims the room left unused by the last doubling.
    out.resize(dst.pos);
    return out;
  } catch (const std::bad_alloc&) {
    return std::unexpected(PrefixDecodeFailure::OutOfMemory);
  }
}

Bytes ArchivePatch::reference_of(ByteView metadata_and_index, uint32_t entry_count, ByteView manifest) {
  // Taking the smaller size treats a buffer shorter than entry_count records as all index and no
  // metadata, rather than splitting before its start.
  const size_t index_size = std::min<size_t>(metadata_and_index.size(), KDR_ENTRY_SIZE * size_t{entry_count});
  const size_t metadata_size = metadata_and_index.size() - index_size;
  ByteWriter w(metadata_and_index.size() + manifest.size());
  w.bytes(metadata_and_index.first(metadata_size));
  // Same transforms that to_bytes applies to the newer archive's index and manifest, so unchanged
  // records line up byte for byte and zstd matches them against this prefix.
  w.bytes(to_planes(offsets_as_steps(metadata_and_index.subspan(metadata_size)), KDR_ENTRY_SIZE));
  // A manifest shorter than its header is copied whole, with no planes.
  const size_t manifest_head = std::min(manifest.size(), IntegrityManifest::HEADER_SIZE);
  w.bytes(manifest.first(manifest_head)).bytes(to_planes(manifest.subspan(manifest_head), IntegrityManifest::RECORD_SIZE));
  return w.take();
}

DecodeResult<ArchivePatch::Head> ArchivePatch::read_head(ByteView bytes) {
  ByteCursor c(bytes);
  Head head;
  // Fields are read in the order to_bytes writes them, and the error positions (0, 4, 64, 68) are
  // their offsets in the patch.
  KDR_ASSIGN_OR_RETURN(uint32_t magic, c.read<uint32_t>());
  if (magic != MAGIC) return std::unexpected(refuse(fmt::format("magic 0x{:08X} is not 0x{:08X}", magic, MAGIC), 0));
  KDR_ASSIGN_OR_RETURN(uint32_t version, c.read<uint32_t>());
  if (version != 1 && version != VERSION)
    return std::unexpected(refuse(fmt::format("version {} is not supported (only 1 and {} are)", version, VERSION), 4));
  KDR_ASSIGN_OR_RETURN(head.base.length, c.read<uint64_t>());
  KDR_ASSIGN_OR_RETURN(head.base.index_hash, c.read<uint64_t>());
  KDR_ASSIGN_OR_RETURN(head.base.manifest_hash, c.read<uint64_t>());
  KDR_ASSIGN_OR_RETURN(uint64_t length, c.read<uint64_t>());
  // The newer header occupies bytes 40 to 40 + KDR_HEADER_SIZE and is checked only when regions_of
  // reads it below.
  std::array<std::byte, KDR_HEADER_SIZE> newer{};
  KDR_TRY(c.read_into(newer));
  KDR_ASSIGN_OR_RETURN(uint32_t reference, c.read<uint32_t>());
  if (reference > 1)
    return std::unexpected(refuse(fmt::format("the body's reference {} is unknown (0 none, 1 the base's)", reference), 64));
  head.refers_to_base = reference == 1;
  KDR_ASSIGN_OR_RETURN(head.body_size, c.read<uint64_t>());
  // Version 1 heads end after body_size, so result stays empty and from_bytes skips the identity
  // check.
  if (version >= 2) {
    PatchBase result{.length = length};
    KDR_ASSIGN_OR_RETURN(result.index_hash, c.read<uint64_t>());
    KDR_ASSIGN_OR_RETURN(result.manifest_hash, c.read<uint64_t>());
    head.result = result;
  }
  // Refuses a newer header whose regions do not fit its length before any body byte is decoded.
  KDR_ASSIGN_OR_RETURN(Regions r, regions_of(newer, length));
  // Carried and gap records (at most one gap more than entries), the fixed
  // fields, the tail, the manifest (a header and a record for every other
  // entry) and, within the payload region, the gaps' bytes and a stored
  // manifest: no honest body is larger.
  const uint64_t records = (CARRIED_RECORD_SIZE + GAP_RECORD_SIZE + IntegrityManifest::RECORD_SIZE) * (r.entries + 1);
  // This equals length - metadata_offset, the bytes from the metadata block to the end.
  const uint64_t tail = r.metadata_size + r.index_size + r.trailing;
  // Cannot wrap: regions_of ensured metadata_offset is at least KDR_HEADER_SIZE.
  const uint64_t region = r.metadata_offset - KDR_HEADER_SIZE;
  const uint64_t most = 64 + IntegrityManifest::HEADER_SIZE + records + tail + region;
  // The last two comparisons catch the sum wrapping past 2^64 through tail or region, where most
  // would come out below an addend.
  if (head.body_size > most || most < tail || most < region)
    return std::unexpected(refuse(fmt::format("the body states {} bytes, more than the {} a patch for a newer archive "
                                              "of {} bytes and {} entries can hold",
                                              head.body_size, most, length, r.entries),
                                  68));
  return head;
}

DecodeResult<std::vector<KdrEntry>> ArchivePatch::index_entries() const {
  // Reads only `head` and `tail`; fails unless the tail holds exactly the bytes from the metadata
  // block to the end.
  KDR_ASSIGN_OR_RETURN(Regions r, regions_of(head, length));
  if (tail.size() != length - r.metadata_offset)
    return std::unexpected(refuse(fmt::format("the tail holds {} bytes, the header calls for {}", tail.size(),
                                              length - r.metadata_offset),
                                  0));
  // Starts past the metadata block, at the first index record.
  ByteCursor c(tail, r.metadata_size);
  std::vector<KdrEntry> entries;
  entries.reserve(r.entries);  // the tail's size was checked to hold them
  for (uint64_t i = 0; i < r.entries; ++i) {
    KDR_ASSIGN_OR_RETURN(KdrEntry e, KdrEntry::read(c));
    entries.push_back(e);
  }
  return entries;
}

Bytes ArchivePatch::to_bytes(ByteView reference) const {
  // If the header does not parse, both sizes are 0: the index is not transposed, and the whole
  // tail is written as it is by the third tail step.
  const auto r = regions_of(head, length);
  const uint64_t metadata_size = r ? r->metadata_size : 0;
  const uint64_t index_size = r ? r->index_size : 0;
  ByteWriter body;
  // The order here is the order from_bytes reads: carried, gap records, manifest fields, tail,
  // manifest, stored manifest, gap bytes. Counts go out as 32-bit values.
  body.u32(static_cast<uint32_t>(carried.size()));
  for (const PatchCarried& p : carried)
    body.u32(p.position).u8(static_cast<uint8_t>(p.form)).u32(p.base_size).u64(p.base_hash).u64(p.stored_hash);
  body.u32(static_cast<uint32_t>(gaps.size()));
  // Only offsets and sizes go here; the gaps' bytes come last, after everything whose size the
  // header or the records fix.
  for (const PatchGap& g : gaps) body.u64(g.offset).u32(static_cast<uint32_t>(g.bytes.size()));
  body.u32(manifest_position).u8(static_cast<uint8_t>(manifest_form)).u64(manifest_stored_hash);
  const ByteView t(tail);
  body.bytes(t.subspan(0, metadata_size));
  body.bytes(to_planes(offsets_as_steps(t.subspan(metadata_size, index_size)), KDR_ENTRY_SIZE));
  body.bytes(t.subspan(metadata_size + index_size));
  const ByteView m(manifest);
  const size_t manifest_head = std::min(manifest.size(), IntegrityManifest::HEADER_SIZE);
  body.bytes(m.subspan(0, manifest_head)).bytes(to_planes(m.subspan(manifest_head), IntegrityManifest::RECORD_SIZE));
  // Only the Stored form carries its payload; the other forms are rebuilt from `manifest`.
  if (manifest_form == ManifestForm::Stored) body.bytes(manifest_stored);
  for (const PatchGap& g : gaps) body.bytes(g.bytes);
  // Without the reference when the two are too large for the default window
  // together. The checksum tells a body read against another reference
  // from the one it was made against.
  std::optional<Bytes> frame = zstd_with_prefix(reference, body.view(), kBodyLevel, true);
  // Tells whether the kept frame used the reference; the head records it so that from_bytes knows
  // to require the base.
  const bool referred = frame && !reference.empty();
  // Falls back to a frame without the reference when the first attempt fails, for instance when
  // reference and body pass 2^30 together.
  if (!frame) frame = zstd_with_prefix({}, body.view(), kBodyLevel, true);
  // An empty result tells the caller the encoder failed.
  if (!frame) return {};

  const PatchBase result = result_identity();
  ByteWriter w(HEADER_SIZE + frame->size());
  w.u32(MAGIC).u32(VERSION).u64(base.length).u64(base.index_hash).u64(base.manifest_hash).u64(length);
  // body.size() is the decoded size, which from_bytes uses both as the decoder's capacity and as
  // the exact size the body must reach.
  w.bytes(head).u32(referred ? 1 : 0).u64(body.size()).u64(result.index_hash).u64(result.manifest_hash);
  w.bytes(*frame);
  return w.take();
}

DecodeResult<ArchivePatch> ArchivePatch::from_bytes(ByteView bytes, ByteView reference) {
  // read_head has checked the magic, version, newer header and body bound; the fields below are
  // re-read only to be stored.
  KDR_ASSIGN_OR_RETURN(const Head fixed, read_head(bytes));
  // Version 1 heads are 76 bytes and version 2 heads 92; the frame starts right after.
  const size_t header_size = fixed.result ? HEADER_SIZE : HEADER_SIZE_V1;
  // Byte 32 holds the newer archive's length: 4 magic, 4 version, 24 base identity.
  ByteCursor c(bytes, 32);
  ArchivePatch p;
  p.base = fixed.base;
  KDR_ASSIGN_OR_RETURN(p.length, c.read<uint64_t>());
  KDR_TRY(c.read_into(p.head));
  KDR_ASSIGN_OR_RETURN(Regions r, regions_of(p.head, p.length));
  if (fixed.refers_to_base && reference.empty())
    return std::unexpected(refuse("the body refers to the base archive, which was not given", 64));
  const uint64_t body_size = fixed.body_size;
  // Capacity is the stated body size, which read_head bounded, so the output buffer never grows
  // past that bound.
  auto decoded = unzstd_with_prefix(bytes.subspan(header_size), fixed.refers_to_base ? reference : ByteView{},
                                    body_size);
  if (!decoded && decoded.error() == PrefixDecodeFailure::OutOfMemory)
    return std::unexpected(refuse(fmt::format("out of memory decoding the body of {} bytes", body_size), 68));
  // A frame that stops short of body_size is refused here; one that would exceed it already failed
  // inside the decoder.
  if (!decoded || decoded->size() != body_size)
    return std::unexpected(refuse(fmt::format("the body does not decode to the {} bytes it states", body_size), 68));
  const Bytes body = std::move(*decoded);
  ByteCursor b(body);
  // Body positions are told after the header, as if the body were stored there.
  auto at = [&] { return header_size + b.position(); };

  KDR_ASSIGN_OR_RETURN(uint32_t carried_count, b.read<uint32_t>());
  // Division rather than multiplication, so a huge count cannot overflow before reserve sizes by
  // it. Each record is 25 bytes: 4 position, 1 form, 4 size, 8 and 8 hashes.
  if (b.remaining() / CARRIED_RECORD_SIZE < carried_count)
    return std::unexpected(refuse(fmt::format("{} carried records do not fit the body", carried_count), at()));
  p.carried.reserve(carried_count);
  for (uint32_t i = 0; i < carried_count; ++i) {
    const uint64_t here = at();
    PatchCarried e;
    KDR_ASSIGN_OR_RETURN(e.position, b.read<uint32_t>());
    KDR_ASSIGN_OR_RETURN(uint8_t form, b.read<uint8_t>());
    KDR_ASSIGN_OR_RETURN(e.base_size, b.read<uint32_t>());
    KDR_ASSIGN_OR_RETURN(e.base_hash, b.read<uint64_t>());
    KDR_ASSIGN_OR_RETURN(e.stored_hash, b.read<uint64_t>());
    // Whole is 0 and Delta is 1; anything above is unknown.
    if (form > static_cast<uint8_t>(PatchCarried::Form::Delta))
      return std::unexpected(refuse(fmt::format("carried record {} has the unknown form {}", i, form), here));
    e.form = static_cast<PatchCarried::Form>(form);
    if (e.position >= r.entries)
      return std::unexpected(refuse(fmt::format("carried record {} names index position {} of {} entries", i,
                                                e.position, r.entries),
                                    here));
    // Strictly ascending positions also rule out duplicates.
    if (!p.carried.empty() && p.carried.back().position >= e.position)
      return std::unexpected(
          refuse(fmt::format("carried record {} (position {}) is not after position {}", i, e.position,
                             p.carried.back().position),
                 here));
    // A Whole record has no base, so its three base fields must be 0, as to_bytes writes them.
    if (e.form == PatchCarried::Form::Whole && (e.base_size != 0 || e.base_hash != 0 || e.stored_hash != 0))
      return std::unexpected(refuse(fmt::format("carried record {} is whole but names a base", i), here));
    p.carried.push_back(e);
  }
  KDR_ASSIGN_OR_RETURN(uint32_t gap_count, b.read<uint32_t>());
  // The same overflow-free fit check; a gap record is 12 bytes, an offset and a size.
  if (b.remaining() / GAP_RECORD_SIZE < gap_count)
    return std::unexpected(refuse(fmt::format("{} gap records do not fit the body", gap_count), at()));
  std::vector<uint32_t> gap_sizes;
  gap_sizes.reserve(gap_count);
  p.gaps.reserve(gap_count);
  // Each gap must start at or after the previous one's end, and the first at or after the header.
  uint64_t gap_floor = KDR_HEADER_SIZE;
  for (uint32_t i = 0; i < gap_count; ++i) {
    const uint64_t here = at();
    PatchGap g;
    KDR_ASSIGN_OR_RETURN(g.offset, b.read<uint64_t>());
    KDR_ASSIGN_OR_RETURN(uint32_t size, b.read<uint32_t>());
    // The comparisons are ordered so that metadata_offset - offset is taken only once offset is at
    // most metadata_offset. Example: with metadata at 1000, a 20-byte gap at 990 has only 10 bytes
    // and is refused.
    if (size == 0 || g.offset < gap_floor || g.offset > r.metadata_offset || r.metadata_offset - g.offset < size)
      return std::unexpected(refuse(fmt::format("gap {} ({} bytes at {}) is empty, out of order or outside the "
                                                "payload region [{}, {})",
                                                i, size, g.offset, KDR_HEADER_SIZE, r.metadata_offset),
                                    here));
    gap_floor = g.offset + size;
    // Sizes are kept aside because the gaps' bytes are read only at the end of the body.
    gap_sizes.push_back(size);
    p.gaps.push_back(std::move(g));
  }
  KDR_ASSIGN_OR_RETURN(p.manifest_position, b.read<uint32_t>());
  KDR_ASSIGN_OR_RETURN(uint8_t manifest_form, b.read<uint8_t>());
  // at() - 1 points back at the form byte just read.
  if (manifest_form > static_cast<uint8_t>(ManifestForm::Indexed))
    return std::unexpected(refuse(fmt::format("the manifest's form {} is unknown", manifest_form), at() - 1));
  p.manifest_form = static_cast<ManifestForm>(manifest_form);
  KDR_ASSIGN_OR_RETURN(p.manifest_stored_hash, b.read<uint64_t>());

  const uint64_t tail_at = at();
  // The three sizes add up to length - metadata_offset, which regions_of bounded, so the sum
  // cannot overflow.
  if (b.remaining() < r.metadata_size + r.index_size + r.trailing)
    return std::unexpected(refuse("the body ends inside the newer archive's tail", tail_at));
  KDR_ASSIGN_OR_RETURN(Bytes metadata, b.read_bytes(r.metadata_size));
  KDR_ASSIGN_OR_RETURN(Bytes planes, b.read_bytes(r.index_size));
  KDR_ASSIGN_OR_RETURN(Bytes trailing, b.read_bytes(r.trailing));
  // Undoes to_bytes in reverse: first the byte planes, then the steps back to offsets.
  Bytes index = from_planes(planes, KDR_ENTRY_SIZE);
  steps_as_offsets(index);
  p.tail = std::move(metadata);
  p.tail.insert(p.tail.end(), index.begin(), index.end());
  p.tail.insert(p.tail.end(), trailing.begin(), trailing.end());

  // index_entries rechecks the tail's size against the header before parsing records.
  KDR_ASSIGN_OR_RETURN(std::vector<KdrEntry> entries, p.index_entries());
  for (size_t i = 0; i < entries.size(); ++i) {
    const KdrEntry& e = entries[i];
    // Each payload must lie between the header and the metadata block; the order of the tests
    // keeps the subtraction from wrapping.
    if (e.offset < KDR_HEADER_SIZE || e.offset > r.metadata_offset || r.metadata_offset - e.offset < e.comp_size)
      return std::unexpected(refuse(fmt::format("index entry {} ({} bytes at {}) lies outside the payload region "
                                                "[{}, {})",
                                                i, e.comp_size, e.offset, KDR_HEADER_SIZE, r.metadata_offset),
                                    tail_at));
  }
  if (p.manifest_position >= entries.size())
    return std::unexpected(refuse(fmt::format("the manifest's index position {} is not below {}",
                                              p.manifest_position, entries.size()),
                                  tail_at));
  const KdrEntry& me = entries[p.manifest_position];
  const bool indexed = p.manifest_form == ManifestForm::Indexed;
  const uint32_t manifest_id = indexed ? IndexedIntegrityManifest::FILE_ID : IntegrityManifest::FILE_ID;
  const uint32_t manifest_type = indexed ? IndexedIntegrityManifest::TYPE_ID : IntegrityManifest::TYPE_ID;
  // The entry must sit in the core namespace under the key and type of the form claimed.
  if (me.namespace_label() != CORE_NAMESPACE || me.file_id != manifest_id || me.type_id != manifest_type)
    return std::unexpected(refuse(fmt::format("index position {} is not the integrity manifest's entry",
                                              p.manifest_position),
                                  tail_at));
  for (const PatchCarried& e : p.carried)
    if (e.position == p.manifest_position)
      return std::unexpected(refuse("the integrity manifest is carried as an entry", tail_at));
  // Raw and Indexed need an uncompressed entry whose stored size equals its size; WriterFrame and
  // Stored need the zstd flag.
  const bool form_fits = p.manifest_form == ManifestForm::Raw || indexed ? !me.is_zstd() && me.comp_size == me.size
                                                                          : me.is_zstd();
  if (!form_fits) return std::unexpected(refuse("the manifest's form does not fit its entry's flags", tail_at));

  const uint64_t manifest_at = at();
  // The first form's size: the entry's own, or for the index-order form what
  // its count says, no more records than the index has entries.
  uint64_t manifest_size = me.size;
  if (indexed) {
    // UINT32_MAX marks a count that could not be read.
    uint32_t count = UINT32_MAX;
    if (b.remaining() >= IntegrityManifest::HEADER_SIZE) {
      const uint64_t here = b.position();
      // Peeks at the 32-bit count 12 bytes into the manifest header, then restores the cursor to
      // the manifest's first byte.
      b.set_position(here + 12);
      count = b.read<uint32_t>().value_or(UINT32_MAX);
      b.set_position(here);
    }
    // Example: a count of 3 gives HEADER_SIZE plus 3 records; a count not below the entry count
    // gives 0, which the size check below refuses.
    manifest_size = count < entries.size() ? IntegrityManifest::HEADER_SIZE + IntegrityManifest::RECORD_SIZE * uint64_t{count}
                                           : 0;
  }
  // The size must be a header plus whole records and must lie wholly within what remains of the
  // body.
  if (manifest_size < IntegrityManifest::HEADER_SIZE || (manifest_size - IntegrityManifest::HEADER_SIZE) %
                                                                IntegrityManifest::RECORD_SIZE != 0 ||
      b.remaining() < manifest_size)
    return std::unexpected(refuse(fmt::format("the manifest's {} bytes are not a manifest's size or are not in the body",
                                              manifest_size),
                                  manifest_at));
  // The header is stored as it is; the records follow as byte planes.
  KDR_ASSIGN_OR_RETURN(p.manifest, b.read_bytes(IntegrityManifest::HEADER_SIZE));
  KDR_ASSIGN_OR_RETURN(Bytes records, b.read_bytes(manifest_size - IntegrityManifest::HEADER_SIZE));
  const Bytes unplaned = from_planes(records, IntegrityManifest::RECORD_SIZE);
  p.manifest.insert(p.manifest.end(), unplaned.begin(), unplaned.end());
  // The rebuilt bytes must parse as an integrity manifest.
  if (auto m = IntegrityManifest::from_bytes(p.manifest); !m)
    return std::unexpected(refuse("the newer archive's " + m.error().message, manifest_at));
  if (p.manifest_form == ManifestForm::Stored) {
    // The stored payload is as long as the entry's stored size.
    KDR_ASSIGN_OR_RETURN(p.manifest_stored, b.read_bytes(me.comp_size));
  }
  for (size_t i = 0; i < p.gaps.size(); ++i) {
    // Gap bytes come in record order, each sized by the sizes kept above.
    KDR_ASSIGN_OR_RETURN(p.gaps[i].bytes, b.read_bytes(gap_sizes[i]));
  }
  // Nothing may follow the last gap's bytes.
  if (b.remaining() != 0)
    return std::unexpected(refuse(fmt::format("{} bytes follow the last gap's", b.remaining()), at()));
  // Version 2 only: the identity recomputed from the decoded body must match the one in the head.
  if (fixed.result && *fixed.result != p.result_identity())
    return std::unexpected(refuse("the body does not describe the newer archive the head names", 76));
  return p;
}

PatchBase ArchivePatch::result_identity() const {
  // Hashes the header, then the metadata block and index as stored, which are the tail's first
  // bytes.
  IntegrityHasher index;
  index.update(head);
  // The entry count is read at header byte 8 and the metadata size at byte 20.
  const uint32_t count = load_le<uint32_t>(head.data() + 8);
  const uint32_t metadata_size = load_le<uint32_t>(head.data() + 20);
  // The min keeps the span inside the tail when the header claims more than the tail holds.
  const uint64_t stored = std::min<uint64_t>(tail.size(), metadata_size + KDR_ENTRY_SIZE * uint64_t{count});
  index.update(ByteView(tail).first(stored));
  // The manifest hash is taken over `manifest` as held, which for Indexed is the first form.
  return PatchBase{length, index.digest(), integrity_hash(manifest)};
}

}  // namespace kdr
