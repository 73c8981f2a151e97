/*
 * Writes synthetic archives of `count` fixed-size records in the scale namespace. Optional edits
 * change, remove or add records at evenly spread positions and append portal records after them,
 * and an integrity manifest can be added in either of two forms. Each record's bytes come from an
 * Rng seeded by its index, so the same arguments always give the same archive. Any writer error
 * prints the path and the reason and then aborts.
 */
#include "kelvadorin/testing/scale_archive.hpp"

#include <cstdio>
#include <cstdlib>
#include <set>

#include "kelvadorin/testing/rng.hpp"
#include "kelvadorin/tools/inspect/integrity.hpp"

namespace kdr::testing {

// There are 64 records per landblock: index i goes to landblock 0x0100 + i/64 in the top 16 bits
// and cell 0x0100 + i%64 below, so i = 130 gives 0x01020102.
uint32_t scale_record_id(uint32_t i) { return ((0x0100u + i / 64) << 16) | (0x0100u + i % 64); }

Bytes scale_record(uint32_t i) {
  // A cell's header and a few varied fields: about as compressible as the real ones.
  Rng rng{0x5CA1Eull + i};
  // The record starts with its id in little-endian order; bytes 4 to 23 hold five small values
  // below 16, and the rest are full random words.
  Bytes out(kScaleRecordBytes);
  store_le<uint32_t>(out.data(), scale_record_id(i));
  for (size_t at = 4; at < out.size(); at += 4)
    store_le<uint32_t>(out.data() + at, at < 24 ? rng.below(16) : static_cast<uint32_t>(rng.next()));
  return out;
}

void write_scale_archive(const std::filesystem::path& path, uint32_t count, bool manifest, ManifestForm form,
                         const ScaleEdits& edits) {
  auto fail = [&](const std::string& why) {
    std::fprintf(stderr, "write_scale_archive %s: %s\n", path.c_str(), why.c_str());
    std::abort();
  };
  // Record positions `n` of `count` picks, evenly spread, starting `shift` into each stretch.
  auto spread = [&](uint32_t n, uint32_t shift) {
    std::set<uint32_t> at;
    // For example, count 1000, n 4 and shift 4 give 125, 375, 625 and 875, each quarter's start
    // plus half its length; an n of 0 gives no positions, and duplicate positions collapse in the
    // set.
    for (uint64_t k = 0; k < n && count > 0; ++k)
      at.insert(static_cast<uint32_t>(k * count / n + (uint64_t{count} / n) * shift / 8));
    return at;
  };
  // The shifts place changed records half way into each stretch, removed ones a quarter in and
  // additions three quarters in.
  const std::set<uint32_t> changed = spread(edits.changed, 4), removed = spread(edits.removed, 2),
                           added_after = spread(edits.added, 6);
  auto writer = KdrStreamWriter::create(path);
  if (!writer) fail(writer.error().display());
  const auto ns = ResourceNamespace::create(kScaleNamespace)->bytes();
  std::vector<IntegrityRecord> records;
  if (manifest) records.reserve(count);
  // The manifest entry is hashed from the same bytes before they are moved into the writer.
  auto add = [&](uint32_t id, Bytes record) {
    if (manifest)
      records.push_back({ns, id, 0xFD, static_cast<uint32_t>(record.size()), integrity_hash(record)});
    if (auto added = writer->add(kScaleNamespace, id, 0xFD, std::move(record)); !added) fail(added.error().display());
  };
  // Records added to a landblock go after its last cell, in id order.
  std::vector<std::pair<uint32_t, uint32_t>> pending;  // (id, seed)
  uint32_t added = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t landblock = scale_record_id(i) & 0xFFFF0000u;
    // Pending additions are written on reaching the first cell of the next landblock, so their
    // 0x02xx ids follow that landblock's 0x01xx cells in id order.
    if (!pending.empty() && (pending.front().first & 0xFFFF0000u) != landblock) {
      for (const auto& [id, seed] : pending) add(id, scale_record(seed));
      pending.clear();
    }
    if (!removed.contains(i)) {
      Bytes record = scale_record(i);
      if (changed.contains(i)) {
        // A changed record takes another index's bytes and grows by 8 bytes of 0x5A, so both its
        // content and its size differ.
        record = scale_record(i ^ 0x5A5A5Au);
        record.resize(record.size() + 8, std::byte{0x5A});
      }
      add(scale_record_id(i), std::move(record));
    }
    // An added record's seed starts at `count`, past every original index, and its id counts up
    // from 0x0200 within the landblock.
    if (added_after.contains(i)) pending.push_back({landblock | (0x0200u + static_cast<uint32_t>(pending.size())), count + added++});
  }
  // The additions after the last landblock's cells have no following landblock to trigger them, so
  // they are written here.
  for (const auto& [id, seed] : pending) add(id, scale_record(seed));
  // Portal records are seeded after the added ones and take ids counting up from 0x06000000.
  for (uint32_t k = 0; k < edits.portal; ++k) {
    Bytes record = scale_record(count + added + k);
    if (manifest)
      records.push_back({ResourceNamespace::create(kScalePortalNamespace)->bytes(), 0x06000000u + k, 0x06,
                         static_cast<uint32_t>(record.size()), integrity_hash(record)});
    if (auto done = writer->add(kScalePortalNamespace, 0x06000000u + k, 0x06, std::move(record)); !done)
      fail(done.error().display());
  }
  if (manifest) {
    // The Indexed form goes through add_integrity_manifest; the other form sorts the records and
    // stores the manifest bytes as a plain core entry under the manifest's own id and type.
    if (form == ManifestForm::Indexed) {
      if (auto added = add_integrity_manifest(*writer, std::move(records)); !added) fail(added.error().display());
    } else if (auto added = writer->add(CORE_NAMESPACE, IntegrityManifest::FILE_ID, IntegrityManifest::TYPE_ID,
                                        IntegrityManifest::from_unsorted(std::move(records)).to_bytes());
               !added) {
      fail(added.error().display());
    }
  }
  // finish consumes the writer, so nothing can be added after it.
  if (auto done = std::move(*writer).finish(); !done) fail(done.error().display());
}

}  // namespace kdr::testing
