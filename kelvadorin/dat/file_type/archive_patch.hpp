// The patch entry: the core entry of a patch archive, which brings one
// archive (the base) up to a newer one. It records the newer archive's
// header, metadata, index and integrity manifest, identifies the base, and
// says how each payload the patch carries is stored: the newer archive's
// stored payload whole, or a zstd frame to be decoded with the base entry's
// decoded bytes as its prefix.
//
// Byte form, little-endian, no padding: magic 0x50415443, version 2 (1 is
// still read), the base's length and two XXH3-64 hashes (of its header,
// metadata and index, and of its integrity manifest's decoded bytes, or of no
// bytes when it has none), the newer archive's length and 24-byte header,
// whether the body was compressed with the base's reference (below) as its
// prefix, the decoded size of the body, from version 2 the newer archive's
// two hashes as the base's are taken, then the body as one zstd frame. With
// the newer archive's identity in the head, an archive that already is the
// result is known without the base the body may need. The body holds the
// carried records, the uncovered byte ranges, the manifest's place and form,
// the newer archive's tail (metadata block, index, bytes after the index)
// and its manifest, the index and manifest records stored byte plane by
// byte plane (see the README for the exact layout). The base's reference is
// its own metadata, index and manifest in the same form, so a body made
// against it costs about what changed.
//
// Threading: plain values; any number of threads may read one at once.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "kelvadorin/dat/archive/format.hpp"
#include "kelvadorin/dat/byte_cursor.hpp"

namespace kdr {

// The archive a patch applies to, as the patch knows it.
struct PatchBase {
  uint64_t length = 0;
  uint64_t index_hash = 0;     // XXH3-64 of the header, metadata block and index as stored
  uint64_t manifest_hash = 0;  // XXH3-64 of the integrity manifest's decoded bytes (of none when absent)
  friend bool operator==(const PatchBase&, const PatchBase&) = default;
};

// One payload of the newer archive that the patch carries, stored in the
// patch archive under the same key.
struct PatchCarried {
  enum class Form : uint8_t {
    Whole = 0,  // the newer archive's stored payload as it is
    Delta = 1,  // a zstd frame (stored raw) decoding, with the base entry's bytes as prefix, to the entry's bytes
  };
  uint32_t position = 0;  // in the newer archive's index
  Form form = Form::Whole;
  // Delta only, else 0: the base entry's decoded size and XXH3-64, by which it
  // is found in any local archive, and the XXH3-64 of the payload as the
  // newer archive stores it (its bytes compressed again as the writer does,
  // or the bytes themselves for a raw entry).
  uint32_t base_size = 0;
  uint64_t base_hash = 0;
  uint64_t stored_hash = 0;
  friend bool operator==(const PatchCarried&, const PatchCarried&) = default;
};

// Bytes of the newer archive's payload region that no entry covers.
struct PatchGap {
  uint64_t offset = 0;
  Bytes bytes;
  friend bool operator==(const PatchGap&, const PatchGap&) = default;
};

struct ArchivePatch {
  static constexpr uint32_t MAGIC = 0x50415443;
  static constexpr uint32_t VERSION = 2;  // written; version 1 is read too
  // The entry's key in the core namespace, and its type id.
  static constexpr uint32_t FILE_ID = 0x50415443;
  static constexpr uint32_t TYPE_ID = 0xFFFFFF03;
  static constexpr size_t HEADER_SIZE = 92;     // version 2
  static constexpr size_t HEADER_SIZE_V1 = 76;
  static constexpr size_t CARRIED_RECORD_SIZE = 25;
  static constexpr size_t GAP_RECORD_SIZE = 12;

  // How the newer archive stores its integrity manifest's payload.
  enum class ManifestForm : uint8_t {
    Raw = 0,          // the decoded bytes as they are
    WriterFrame = 1,  // the decoded bytes compressed as the archive writer does
    Stored = 2,       // `manifest_stored`, as it is
    // The index-order manifest (stored raw), built again from the records
    // `manifest` holds in the first form: those compress against the older
    // archive's, where the index-order form's hashes would not.
    Indexed = 3,
  };

  PatchBase base;
  uint64_t length = 0;                          // of the newer archive
  std::array<std::byte, KDR_HEADER_SIZE> head{};  // its header
  Bytes tail;  // its bytes from the metadata block's first byte to the end of the file
  uint32_t manifest_position = 0;  // of its integrity manifest entry in its index
  ManifestForm manifest_form = ManifestForm::WriterFrame;
  uint64_t manifest_stored_hash = 0;  // XXH3-64 of the manifest's payload as stored
  Bytes manifest;         // the manifest's decoded bytes; in the first form for Indexed
  Bytes manifest_stored;  // Stored form only
  std::vector<PatchCarried> carried;  // strictly ascending by position
  std::vector<PatchGap> gaps;         // ascending, disjoint, not empty

  // The caller gives a patch from_bytes would accept (a tail holding the
  // header's metadata and index); the body is compressed at zstd level 19,
  // with `reference` (the base's, see reference_of) as its prefix when it
  // is given and fits the decoder's default window with the body.
  // Empty only when the encoder cannot get the memory it needs.
  Bytes to_bytes(ByteView reference = {}) const;
  // Refuses a wrong magic or version, a newer header that is not a KDR
  // header or whose regions do not fit its length, a body stated larger
  // than such an archive's patch body can be, a body that refers to
  // the base when no reference is given or that does not decode to its
  // stated size, records out of order or out of range, an index entry
  // outside the payload region, a manifest entry that is not under the
  // manifest's key or does not decode, a form the entry's flags do not
  // allow, and trailing bytes. Nothing is allocated by a size the bytes
  // merely claim.
  static DecodeResult<ArchivePatch> from_bytes(ByteView bytes, ByteView reference = {});

  // The fixed fields before the body: what the patch applies to and whether
  // decoding its body needs the base's reference.
  struct Head {
    PatchBase base;
    bool refers_to_base = false;
    // The archive the patch makes, as the base is identified; version 2 only.
    std::optional<PatchBase> result;
    // The most bytes the body may decode to for the newer archive the head
    // describes (its index, manifest, gaps and records), checked before a
    // byte of it is decoded.
    uint64_t body_size = 0;
  };
  static DecodeResult<Head> read_head(ByteView bytes);

  // An archive's reference for patch bodies: its metadata block and index
  // (`metadata_and_index`, as stored, `entry_count` records at its end) and
  // its integrity manifest's decoded bytes (empty when none), in the form
  // the body holds the newer archive's.
  static Bytes reference_of(ByteView metadata_and_index, uint32_t entry_count, ByteView manifest);

  // The newer archive's index records, in index order, from `tail`.
  DecodeResult<std::vector<KdrEntry>> index_entries() const;

  // The newer archive's identity, as PatchBase identifies an archive.
  PatchBase result_identity() const;

  friend bool operator==(const ArchivePatch&, const ArchivePatch&) = default;
};

// One zstd frame of `data` at `level` with `prefix` as its prefix (zstd's
// reference to earlier content), the window covering both, with zstd's
// checksum of the content when `checksum`; nullopt when they exceed 2^30
// bytes together or the encoder fails (memory). Past 2^27 bytes together
// (the decoder's default window) the frame needs a decoder that allows the
// larger window, as unzstd_with_prefix does.
std::optional<Bytes> zstd_with_prefix(ByteView prefix, ByteView data, int level, bool checksum = false);
// What such a frame decodes to with the same prefix, at most `capacity`
// bytes; nullopt on any decoder failure, a frame that would yield more than
// `capacity` bytes, a frame cut short or bytes after it. The buffer grows
// with the real output, never to `capacity` at once.
// The two failures are told apart: running out of memory is not damage.
enum class PrefixDecodeFailure { Invalid, OutOfMemory };
std::expected<Bytes, PrefixDecodeFailure> unzstd_with_prefix(ByteView frame, ByteView prefix, size_t capacity);

}  // namespace kdr
