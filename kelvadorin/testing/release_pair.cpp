/*
 * Builds two releases from one world by extracting it to a folder, converting that folder back as
 * the old archive, editing, removing and adding record files in place, and converting again as the
 * new archive. What changed is then worked out by compare_releases from the per-key hashes of the
 * two archives' decoded bytes, so the reported keys come from the archives themselves rather than
 * from the list of edits made. One Rng seeded from the edits drives the shuffle, the byte changes
 * and the new records, so the same world and edits always give the same pair.
 */
#include "kelvadorin/testing/release_pair.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <string_view>

#include "kelvadorin/dat/archive/reader.hpp"
#include "kelvadorin/dat/file_type/dat_file_type.hpp"
#include "kelvadorin/dat/internal/propagate.hpp"
#include "kelvadorin/dat/resource_namespace.hpp"
#include "kelvadorin/tools/extract/extract.hpp"
#include "kelvadorin/tools/extracted_folder.hpp"
#include "kelvadorin/tools/inspect/integrity.hpp"
#include "kelvadorin/testing/rng.hpp"
#include "kelvadorin/testing/run_command.hpp"

namespace kdr::testing {

namespace {

ToolResult<KdrReader> open_archive(const std::filesystem::path& path) {
  auto reader = KdrReader::open(path);
  // The message starts with the archive's path, so a failure names which of the two archives could
  // not be opened.
  if (!reader) return std::unexpected(ToolError::from_dat(reader.error(), path.string() + ": " + reader.error().display()));
  return std::move(*reader);
}

// Every key of an archive with the XXH3-64 of its decoded bytes.
ToolResult<std::vector<std::pair<ReleaseKey, uint64_t>>> keyed_hashes(const std::filesystem::path& path) {
  // The manifest is read once and handed to every entry's hash, so an archive without one fails
  // here as a whole.
  KDR_ASSIGN_OR_RETURN(KdrReader reader, open_archive(path));
  KDR_ASSIGN_OR_RETURN(auto manifest, read_integrity_manifest(reader));
  std::vector<std::pair<ReleaseKey, uint64_t>> out;
  auto it = reader.entries();
  for (;;) {
    auto next = it.next();
    // next() gives an error, an empty value once the entries run out, or the next entry.
    if (!next) return std::unexpected(ToolError::from_dat(next.error(), next.error().display()));
    if (!*next) break;
    KDR_ASSIGN_OR_RETURN(uint64_t hash, entry_integrity_hash(reader, **next, manifest.get()));
    out.push_back({{std::string((*next)->namespace_label()), (*next)->file_id}, hash});
  }
  return out;
}

// Derived core entries, and the records the kinematics asset is derived
// from, are left as they are.
bool editable(const ExtractManifestEntry& e) {
  // Core entries are ruled out before any type check, so no core entry is edited whatever its
  // type; vuz cell records are always editable, whatever their type code.
  if (e.label == CORE_NAMESPACE) return false;
  if (e.label == VUZ_CELL_NAMESPACE) return true;
  const auto kind = dat_file_type_from_code(e.type_id);
  return kind != DatFileType::Setup && kind != DatFileType::MotionTable && kind != DatFileType::Animation;
}

std::filesystem::path record_file(const std::filesystem::path& folder, std::string_view label, uint32_t file_id) {
  return folder / label / fmt::format("{:08X}.bin", file_id);
}

// A few KiB of word-like text: compressible, as most records are.
std::string new_record(Rng& rng) {
  static constexpr std::string_view kWords[] = {"spawn", "portal", "cell", "north", "ward", "vendor", "quest",
                                                "arrow", "stone", "river", "torch", "gate"};
  std::string out;
  // The size is drawn first and the text is cut back to it at the end, since the last word can
  // overrun: with a size of 1030 and 1028 bytes written, one more word goes on and the resize
  // trims the text to 1030.
  const uint32_t size = rng.between(1024, 4096);
  while (out.size() < size) {
    out += kWords[rng.below(std::size(kWords))];
    out += static_cast<char>('0' + rng.below(10));
    out += ' ';
  }
  out.resize(size);
  return out;
}

}  // namespace

ToolResult<ReleasePair> make_release_pair(const std::filesystem::path& world, const std::filesystem::path& dir,
                                          const ReleaseEdits& edits) {
  // release.d is both the extraction target and the folder edited into NEW, so OLD is converted
  // from it before any edit.
  const auto folder = dir / "release.d";
  ReleasePair pair{dir / "old.kdr", dir / "new.kdr", {}, {}};
  {
    // The reader's scope ends after extraction, so the world is open only while it is read.
    KDR_ASSIGN_OR_RETURN(KdrReader reader, open_archive(world));
    KDR_TRY(extract_archive(reader, folder, std::nullopt));
  }
  KDR_TRY(convert_extracted_folder(folder, pair.old_archive));

  // Every listed key goes into `taken`, so the ids added below skip existing records; only
  // editable records become candidates, held as pointers into `listed`, which is not changed
  // afterwards.
  KDR_ASSIGN_OR_RETURN(auto listed, parse_extract_manifest(read_file(folder / "manifest.json")));
  std::vector<const ExtractManifestEntry*> candidates;
  std::set<ReleaseKey> taken;
  for (const auto& e : listed) {
    taken.insert({e.label, e.file_id});
    if (editable(e)) candidates.push_back(&e);
  }
  Rng rng{edits.seed};
  // Fisher–Yates shuffle: the first `edited` candidates are edited and the next `removed` are
  // deleted, so no record is both.
  for (size_t i = candidates.size(); i > 1; --i) std::swap(candidates[i - 1], candidates[rng.below(i)]);
  // For example, a fraction of 0.02 over 300 candidates rounds to 6 edited; the min keeps a
  // fraction above 1 from going past the candidate count.
  const size_t edited = std::min(
      candidates.size(), static_cast<size_t>(std::llround(edits.changed_fraction * double(candidates.size()))));
  if (edited + edits.removed > candidates.size())
    return std::unexpected(ToolError::validation(fmt::format("the world has only {} records to edit or remove",
                                                             candidates.size())));
  // A stride of 0 is taken as 1, which changes every byte.
  const uint32_t stride = std::max(edits.edit_stride, 1u);
  for (size_t i = 0; i < edited; ++i) {
    const auto path = record_file(folder, candidates[i]->label, candidates[i]->file_id);
    std::string bytes = read_file(path);
    if (bytes.empty()) bytes.push_back('\0');  // an empty record is edited by growing it
    // Each stride-long window gets one byte changed at a random offset inside it, and the last
    // window may be shorter: 1200 bytes at stride 512 gives windows at 0, 512 and 1024, the last
    // one 176 bytes long.
    for (size_t at = 0; at < bytes.size(); at += stride) {
      const size_t pos = at + rng.below(static_cast<uint32_t>(std::min<size_t>(stride, bytes.size() - at)));
      // XOR with a value from 1 to 255 always changes the byte.
      bytes[pos] = static_cast<char>(static_cast<uint8_t>(bytes[pos]) ^ rng.between(1, 255));
    }
    // The appended bytes are the start of a fresh record of 1024 to 4096 bytes, so a resize larger
    // than the drawn record appends the whole record.
    if (edits.resize > 0) bytes += new_record(rng).substr(0, static_cast<size_t>(edits.resize));
    if (edits.resize < 0) {
      // The value is widened to int64 before negation so that the lowest int32 does not overflow;
      // a cut at or past the size leaves one byte.
      const auto cut = static_cast<size_t>(-int64_t{edits.resize});
      bytes.resize(bytes.size() > cut ? bytes.size() - cut : 1);
    }
    write_file(path, bytes);
  }
  for (size_t i = edited; i < edited + edits.removed; ++i)
    std::filesystem::remove(record_file(folder, candidates[i]->label, candidates[i]->file_id));
  // Audio ids from 0x0A7E0000 on that the world does not use yet.
  uint32_t id = 0x0A7E0000;
  // The id moves on with every pass, taken or not, while `added` counts only the records written.
  for (uint32_t added = 0; added < edits.added; ++id) {
    if (taken.contains({std::string(VUZ_PORTAL_NAMESPACE), id})) continue;
    write_file(record_file(folder, VUZ_PORTAL_NAMESPACE, id), new_record(rng));
    ++added;
  }
  if (edits.setups_added > 0) {
    // The first non-core setup in manifest order is the one copied.
    const auto setup = std::find_if(listed.begin(), listed.end(), [](const ExtractManifestEntry& e) {
      return e.label != CORE_NAMESPACE && dat_file_type_from_code(e.type_id) == DatFileType::Setup;
    });
    if (setup == listed.end()) return std::unexpected(ToolError::validation("the world has no setup to copy"));
    const std::string bytes = read_file(record_file(folder, setup->label, setup->file_id));
    // New ids keep the setup's top byte and low 16 bits and set bits 16 to 23, so 0x02000010
    // becomes 0x02FF0010, and any later ids count up from there.
    uint32_t setup_id = setup->file_id | 0x00FF0000;
    for (uint32_t added = 0; added < edits.setups_added; ++setup_id) {
      if (taken.contains({setup->label, setup_id})) continue;
      write_file(record_file(folder, setup->label, setup_id), bytes);
      ++added;
    }
  }
  KDR_TRY(convert_extracted_folder(folder, pair.new_archive));

  // The lists returned come from comparing the two finished archives, not from the edits applied
  // above.
  return compare_releases(pair.old_archive, pair.new_archive);
}

ToolResult<ReleasePair> compare_releases(const std::filesystem::path& old_archive,
                                         const std::filesystem::path& new_archive) {
  ReleasePair pair{old_archive, new_archive, {}, {}};
  KDR_ASSIGN_OR_RETURN(auto before, keyed_hashes(pair.old_archive));
  KDR_ASSIGN_OR_RETURN(auto after, keyed_hashes(pair.new_archive));
  // A key counts as changed when its key and hash pair is missing from OLD, which covers added
  // keys as well as keys whose bytes differ.
  std::set<std::pair<ReleaseKey, uint64_t>> old_set(before.begin(), before.end());
  std::set<ReleaseKey> new_keys;
  for (const auto& kh : after) {
    new_keys.insert(kh.first);
    if (!old_set.contains(kh)) pair.changed.push_back(kh.first);
  }
  // Removed keys are the ones in OLD that NEW lacks, whatever their hash.
  for (const auto& kh : before)
    if (!new_keys.contains(kh.first)) pair.removed.push_back(kh.first);
  // Both lists are sorted, so they are in key order: by label first and then by file id.
  std::sort(pair.changed.begin(), pair.changed.end());
  std::sort(pair.removed.begin(), pair.removed.end());
  return pair;
}

}  // namespace kdr::testing
