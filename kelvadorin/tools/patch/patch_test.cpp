// Patches made by write_archive_patch and applied through the patch's sync
// source, planned and assembled into memory as a sync does: the result must
// be the new archive byte for byte.
#include "kelvadorin/tools/patch/make_patch.hpp"

#include <gtest/gtest.h>

#include "kelvadorin/dat/file_type/archive_patch.hpp"
#include "kelvadorin/dat/file_type/integrity_manifest.hpp"
#include "kelvadorin/testing/archive_builder.hpp"
#include "kelvadorin/testing/kdr_command.hpp"
#include "kelvadorin/testing/release_pair.hpp"
#include "kelvadorin/testing/rng.hpp"
#include "kelvadorin/testing/run_command.hpp"
#include "kelvadorin/testing/scale_archive.hpp"
#include "kelvadorin/testing/sync_assembler.hpp"
#include "kelvadorin/testing/temp_dir.hpp"
#include "kelvadorin/tools/inspect/integrity.hpp"
#include "kelvadorin/tools/sync/patch_sync_source.hpp"

namespace kdr {
namespace {

using testing::Resource;
using testing::TempDir;

// The reader is moved into a shared pointer to const, so the source shares ownership of it and
// keeps it alive after this function returns.
ToolResult<std::unique_ptr<SyncSource>> open_source(const std::filesystem::path& patch) {
  auto reader = KdrReader::open(patch);
  EXPECT_TRUE(reader) << reader.error().display();
  return open_patch_source(std::make_shared<const KdrReader>(std::move(*reader)));
}

// Reproducible text: 8-character slices of `words` at random offsets, each followed by one random
// lower-case letter, then cut to exactly `size` bytes. Offsets stay below size minus 8, so every
// slice fits. The result compresses well but is not one repeated block.
Bytes text(std::string_view words, size_t size, uint64_t seed) {
  testing::Rng rng{seed};
  std::string out;
  while (out.size() < size) {
    out += words.substr(rng.below(static_cast<uint32_t>(words.size() - 8)), 8);
    out += static_cast<char>('a' + rng.below(26));
  }
  out.resize(size);
  return to_bytes(out);
}

// Reproducible random bytes; the test cases treat such data as an entry stored raw.
Bytes noise(size_t size, uint64_t seed) {
  testing::Rng rng{seed};
  Bytes out(size);
  for (auto& b : out) b = std::byte(rng.below(256));
  return out;
}

// XORs 0x5A into each listed position, changing those bytes and no others; every position must lie
// inside the buffer.
Bytes flipped(Bytes b, std::initializer_list<size_t> at) {
  for (size_t i : at) b[i] ^= std::byte{0x5A};
  return b;
}

constexpr std::string_view kWords = "the portal opens onto a river of stone where the wardens keep their torches lit";

// The old archive holds compressible text and random bytes in vuz/portal and one entry in
// vuz/cell. Each case changes it in one way, and the patch must both count its contents right and
// rebuild the new archive exactly.
TEST(PatchTest, ApplyingThePatchToTheOldArchiveGivesTheNewOneByteForByte) {
  const Bytes story = text(kWords, 6000, 1);
  const Bytes random = noise(3000, 2);
  const std::vector<Resource> old_set = {
      {"vuz/portal", 0x0E000001, 0x0E, story},
      {"vuz/portal", 0x0A000001, 0x0A, random},
      {"vuz/portal", 0x06000001, 0x06, text(kWords, 2000, 3)},
      {"vuz/cell", 0xA9B40100, 0xFD, text(kWords, 800, 4)},
  };
  // deltas and whole are the expected counts of new entries carried as deltas or whole. supplied
  // counts new entries the old archive gives unchanged, matched by content, not by key. In the
  // "moved" case the entry under its new key is still supplied, so the count stays 4.
  struct Case {
    const char* what;
    std::vector<Resource> now;
    uint64_t deltas, whole, supplied;
  } cases[] = {
      {"identical", old_set, 0, 0, 4},
      {"a few bytes of a compressed entry changed",
       {{"vuz/portal", 0x0E000001, 0x0E, flipped(story, {10, 3000, 5990})}, old_set[1], old_set[2], old_set[3]},
       1, 0, 3},
      {"a byte of a raw entry changed",
       {old_set[0], {"vuz/portal", 0x0A000001, 0x0A, flipped(random, {1500})}, old_set[2], old_set[3]},
       1, 0, 3},
      {"an entry rewritten, one added, one removed",
       {old_set[0], {"vuz/portal", 0x0A000001, 0x0A, noise(3000, 9)}, old_set[2],
        {"vuz/portal", 0x0A000002, 0x0A, text(kWords, 500, 5)}},
       0, 2, 2},
      {"an entry moved to another key",
       {old_set[0], old_set[1], {"vuz/portal", 0x06000002, 0x06, old_set[2].data}, old_set[3]}, 0, 0, 4},
  };
  // Either archive may carry either form of the manifest: archives written
  // before the index-order form are patched to and from ones written after.
  using Form = testing::ManifestForm;
  // Each of the five cases runs under all four pairings of manifest forms, 20 runs in all.
  for (auto [old_form, new_form] : {std::pair{Form::Indexed, Form::Indexed}, {Form::First, Form::First},
                                    {Form::First, Form::Indexed}, {Form::Indexed, Form::First}})
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SCOPED_TRACE(fmt::format("from the {} form to the {}", old_form == Form::First ? "first" : "index-order",
                             new_form == Form::First ? "first" : "index-order"));
    TempDir dir;
    testing::write_file(dir / "old.kdr", as_chars(testing::build_archive_with_manifest(old_set, true, {}, old_form)));
    const Bytes now = testing::build_archive_with_manifest(c.now, true, {}, new_form);
    testing::write_file(dir / "new.kdr", as_chars(now));
    // The arguments are the old archive, the new one and the patch to write, in that order.
    auto summary = write_archive_patch({dir / "old.kdr", dir / "new.kdr", dir / "patch.kdr"});
    ASSERT_TRUE(summary) << summary.error().display();
    EXPECT_EQ(summary->deltas, c.deltas);
    EXPECT_EQ(summary->whole, c.whole);
    EXPECT_EQ(summary->supplied, c.supplied);
    // The summary's byte count must match the patch file's size on disk.
    EXPECT_EQ(summary->bytes_out, std::filesystem::file_size(dir / "patch.kdr"));

    auto source = open_source(dir / "patch.kdr");
    ASSERT_TRUE(source) << source.error().display();
    auto applied = testing::assemble_from_source(**source, dir / "old.kdr");
    ASSERT_TRUE(applied) << applied.error().display();
    EXPECT_TRUE(applied->bytes == now);
    // The new archive's manifest comes from the patch unless the old one is
    // the same; payloads only when carried.
    const bool identical = std::string_view(c.what) == "identical" && old_form == new_form;
    EXPECT_EQ(applied->fetched, (identical ? 0 : 1) + c.deltas + c.whole);
  }
}

// A test archive with `resources`, written to `path`.
void write_archive(const std::filesystem::path& path, const std::vector<Resource>& resources, bool manifest = true) {
  // With `manifest` false the archive has no integrity manifest, as the refusal cases need.
  testing::write_file(path, as_chars(manifest ? testing::build_archive_with_manifest(resources)
                                              : testing::build_archive(resources)));
}

// Between releases of the real cell data's size the patch carries what
// changed, not the new index: the index and manifest travel compressed
// against the old ones, and the index page map is built again on applying.
TEST(PatchTest, BetweenLargeReleasesThePatchCarriesOnlyWhatChanged) {
  TempDir dir;
  // The 64 KiB bound checked below is far under this index, so the test fails if the index travels
  // whole.
  constexpr uint32_t kCount = 150'000;  // an index of 9 MB
  testing::write_scale_archive(dir / "old.kdr", kCount);
  testing::write_scale_archive(dir / "new.kdr", kCount, true, testing::ManifestForm::Indexed,
                               {.changed = 12, .added = 4, .removed = 4});
  auto summary = write_archive_patch({dir / "old.kdr", dir / "new.kdr", dir / "patch.kdr"});
  ASSERT_TRUE(summary) << summary.error().display();
  // 12 changed and 4 added entries are carried; the 4 removed ones need nothing.
  EXPECT_EQ(summary->whole + summary->deltas, 12u + 4u);
  EXPECT_EQ(summary->rebuilt, 1u);
  EXPECT_LT(summary->bytes_out, 64u * 1024);
  auto source = open_source(dir / "patch.kdr");
  ASSERT_TRUE(source) << source.error().display();
  auto applied = testing::assemble_from_source(**source, dir / "old.kdr");
  ASSERT_TRUE(applied) << applied.error().display();
  EXPECT_TRUE(applied->bytes == to_bytes(testing::read_file(dir / "new.kdr")));
}

TEST(PatchTest, TargetsOtherThanTheBaseAreRefusedNamingWhatDiffers) {
  TempDir dir;
  const Bytes story = text(kWords, 4000, 1);
  write_archive(dir / "old.kdr", {{"vuz/portal", 0x0E000001, 0x0E, story}});
  write_archive(dir / "new.kdr", {{"vuz/portal", 0x0E000001, 0x0E, flipped(story, {7})}});
  write_archive(dir / "other.kdr", {{"vuz/portal", 0x0E000001, 0x0E, text(kWords, 4000, 8)}});
  write_archive(dir / "bare.kdr", {{"vuz/portal", 0x0E000001, 0x0E, story}}, false);
  ASSERT_TRUE(write_archive_patch({dir / "old.kdr", dir / "new.kdr", dir / "patch.kdr"}));
  auto source = open_source(dir / "patch.kdr");
  ASSERT_TRUE(source) << source.error().display();

  // A null target stands for a file gone.kdr that does not exist; seeds are opened and passed as
  // extra archives the source may take the base from.
  auto check = [&](const char* target, std::vector<const char*> seeds = {}) {
    std::optional<KdrReader> opened;
    if (target) {
      auto r = KdrReader::open(dir / target);
      EXPECT_TRUE(r);
      opened = std::move(*r);
    }
    std::vector<KdrReader> seed_readers;
    for (const char* seed : seeds) seed_readers.push_back(std::move(*KdrReader::open(dir / seed)));
    SyncLocals locals{.target = opened ? &*opened : nullptr, .target_path = dir / (target ? target : "gone.kdr")};
    // Seed pointers are taken only after every reader is in the vector, so the vector's growth
    // cannot leave them dangling.
    for (const KdrReader& r : seed_readers) locals.seeds.push_back(&r);
    auto fresh = open_source(dir / "patch.kdr");
    EXPECT_TRUE(fresh);
    return (*fresh)->check_target(locals);
  };
  // An empty message means the target must be accepted; otherwise it is a fragment the error text
  // must contain.
  struct Case {
    const char* target;  // null: none
    std::vector<const char*> seeds;
    std::string message;  // empty: taken
  } cases[] = {
      {"old.kdr", {}, ""},
      // Applied already: the head names the archive the patch leads to.
      {"new.kdr", {}, ""},
      // The base as a seed serves a target that is missing or another archive.
      {nullptr, {"old.kdr"}, ""},
      {"other.kdr", {"other.kdr", "old.kdr"}, ""},
      {"other.kdr", {}, "other.kdr is not the archive this patch was made for: its "},
      {"bare.kdr", {}, "it has no integrity manifest, the base has one"},
      {nullptr, {"other.kdr"}, "gone.kdr does not exist, and no seed is the archive this patch was made for"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target ? c.target : "no target");
    auto checked = check(c.target, c.seeds);
    if (c.message.empty()) {
      EXPECT_TRUE(checked) << checked.error().display();
    } else {
      ASSERT_FALSE(checked);
      EXPECT_NE(checked.error().display().find(c.message), std::string::npos) << checked.error().display();
    }
  }
  // With neither a target nor any seed, the refusal carries the NotFound code rather than only a
  // message.
  auto missing = check(nullptr);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code(), ErrorCode::NotFound);
}

// Two ways applying could give wrong bytes: a damaged delta in the patch, and a base whose payload
// was damaged after it was written. Both must fail with a message naming the cause.
TEST(PatchTest, ApplyingFailsRatherThanGivingOtherBytes) {
  TempDir dir;
  const Bytes story = text(kWords, 6000, 1);
  write_archive(dir / "old.kdr", {{"vuz/portal", 0x0E000001, 0x0E, story}});
  write_archive(dir / "new.kdr", {{"vuz/portal", 0x0E000001, 0x0E, flipped(story, {100, 4000})}});
  auto summary = write_archive_patch({dir / "old.kdr", dir / "new.kdr", dir / "patch.kdr"});
  ASSERT_TRUE(summary) << summary.error().display();
  // The single change must travel as a delta, so that the damage below reaches delta decoding.
  ASSERT_EQ(summary->deltas, 1u);

  // The delta's frame, damaged in the patch file.
  Bytes damaged = to_bytes(testing::read_file(dir / "patch.kdr"));
  {
    auto patch = KdrReader::open(dir / "patch.kdr");
    auto delta = patch->find_entry_in_namespace("vuz/portal", 0x0E000001);
    ASSERT_TRUE(delta);
    EXPECT_EQ(delta->marker(), 1);
    // Flips a bit two bytes before the end of the entry's stored bytes, leaving the index intact
    // so the damaged patch still opens.
    damaged[delta->offset + delta->comp_size - 2] ^= std::byte{0x01};
  }
  testing::write_file(dir / "damaged.kdr", as_chars(damaged));
  // The base with its payload damaged on disk: its index and manifest still
  // name it the base, but its entry is not the delta's base any more.
  {
    Bytes old = to_bytes(testing::read_file(dir / "old.kdr"));
    auto reader = KdrReader::open(dir / "old.kdr");
    auto entry = reader->find_entry_in_namespace("vuz/portal", 0x0E000001);
    ASSERT_TRUE(entry);
    // The bit flipped sits in the middle of the entry's stored bytes, away from the header and
    // index.
    old[entry->offset + entry->comp_size / 2] ^= std::byte{0x01};
    testing::write_file(dir / "damaged-old.kdr", as_chars(old));
  }

  struct Case {
    const char* what;
    const char* patch;
    const char* old;
    std::string message;
  } cases[] = {
      {"damaged delta", "damaged.kdr", "old.kdr", "the patch's delta does not give the bytes"},
      // The target is the base, but its base entry is damaged.
      {"base damaged", "patch.kdr", "damaged-old.kdr", "which no local archive holds intact"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto source = open_source(dir / c.patch);
    ASSERT_TRUE(source) << source.error().display();
    // Each case must fail rather than produce bytes; the message fragment tells the two causes
    // apart.
    auto applied = testing::assemble_from_source(**source, dir / c.old);
    ASSERT_FALSE(applied);
    EXPECT_NE(applied.error().display().find(c.message), std::string::npos) << applied.error().display();
  }
}

TEST(PatchTest, MakingOneChecksBothArchivesAndRefusesANewOneWithoutManifest) {
  TempDir dir;
  const Bytes random = noise(2000, 3);
  write_archive(dir / "new.kdr", {{"vuz/portal", 0x0A000001, 0x0A, random}});
  // The old archive holds the same raw payload, damaged on disk after it was written.
  Bytes old = testing::build_archive_with_manifest({{"vuz/portal", 0x0A000001, 0x0A, random}});
  // Ten bytes past the header falls in the only payload's stored bytes, so the old archive still
  // opens but its entry no longer matches the content listed for the new one.
  old[KDR_HEADER_SIZE + 10] ^= std::byte{0x01};
  testing::write_file(dir / "old.kdr", as_chars(old));
  auto summary = write_archive_patch({dir / "old.kdr", dir / "new.kdr", dir / "patch.kdr"});
  ASSERT_TRUE(summary) << summary.error().display();
  EXPECT_EQ(summary->supplied, 0u);  // its bytes are not the ones the new manifest lists
  EXPECT_EQ(summary->whole + summary->deltas, 1u);

  write_archive(dir / "bare.kdr", {{"vuz/portal", 0x0A000001, 0x0A, random}}, false);
  // A new archive without an integrity manifest must be refused.
  auto refused = write_archive_patch({dir / "old.kdr", dir / "bare.kdr", dir / "p2.kdr"});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().display().find("bare.kdr has no integrity manifest"), std::string::npos)
      << refused.error().display();
  // The refusal comes before any output exists at the patch path.
  EXPECT_FALSE(std::filesystem::exists(dir / "p2.kdr"));
}

// Two releases of the sample world, made as users make them.
TEST(PatchTest, ReleasesOfTheSampleWorldPatchAndApply) {
  TempDir dir;
  // Builds the sample world, converts its portal and cell files to one archive, then derives an
  // old and a new release with about a tenth of the entries changed.
  auto world = testing::run_sample_world(testing::quoted(dir / "world"), dir.path());
  ASSERT_EQ(world.status, 0) << world.err;
  auto converted = testing::run_kdr("convert -q --portal " + testing::quoted(dir / "world/client_portal.dat") +
                                        " --cell " + testing::quoted(dir / "world/client_cell_1.dat") + " -o " +
                                        testing::quoted(dir / "world.kdr"),
                                    dir.path());
  ASSERT_EQ(converted.status, 0) << converted.err;
  auto pair = testing::make_release_pair(dir / "world.kdr", dir.path(), {.changed_fraction = 0.1});
  ASSERT_TRUE(pair) << pair.error().display();
  ASSERT_FALSE(pair->changed.empty());

  auto summary = write_archive_patch({pair->old_archive, pair->new_archive, dir / "patch.kdr"});
  ASSERT_TRUE(summary) << summary.error().display();
  EXPECT_GT(summary->deltas, 0u);
  // Deltas and whole payloads together stay well under the changed entries' stored bytes.
  auto now = KdrReader::open(pair->new_archive);
  uint64_t changed_stored = 0;
  // Sums the stored sizes of the changed entries in the new archive; what the patch carries must
  // stay under half of that.
  for (const auto& [label, id] : pair->changed) changed_stored += now->find_entry_in_namespace(label, id)->comp_size;
  EXPECT_LT(summary->carried_bytes, changed_stored / 2);

  auto source = open_source(dir / "patch.kdr");
  ASSERT_TRUE(source) << source.error().display();
  auto applied = testing::assemble_from_source(**source, pair->old_archive);
  ASSERT_TRUE(applied) << applied.error().display();
  EXPECT_TRUE(applied->bytes == to_bytes(testing::read_file(pair->new_archive)));
}

}  // namespace
}  // namespace kdr
