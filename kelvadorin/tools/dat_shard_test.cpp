/*
 * Tests for the boot shard tool: parsing hex and spawn text, the spawn neighbourhood, the keep set
 * over a bundle and over an archive reader, and the shards write_boot_shard and write_shard_plan
 * produce. The ShardIntegrityTest fixture writes a small input archive into a temporary folder,
 * with or without an integrity manifest whose records a test may alter, and cuts a shard at 0xA9B4
 * from it. The shard tests then check its manifest, that it is the same for every job count,
 * failures from tampered or unproven payloads, that outputs stay old-or-new under interrupts and
 * concurrent writers, and the warnings of an essentials-only shard.
 */
#include "kelvadorin/tools/dat_shard.hpp"

#include "kelvadorin/dat/file_type/index_page_map.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <thread>
#include <gtest/gtest.h>

#include "kelvadorin/dat/file_type/integrity_manifest.hpp"
#include "kelvadorin/testing/allocation_probe.hpp"
#include "kelvadorin/testing/archive_builder.hpp"
#include "kelvadorin/testing/faulty_file_system.hpp"
#include "kelvadorin/testing/interrupt_snapshot.hpp"
#include "kelvadorin/testing/large_archive.hpp"
#include "kelvadorin/testing/run_command.hpp"
#include "kelvadorin/testing/temp_dir.hpp"

namespace kdr {
namespace {

// The accepted forms include an optional 0x or 0X prefix, leading zeros, and a '+' sign even after
// the prefix. Each rejection quotes the input with quotes, backslashes and newlines escaped.
// "1000000000g" reports overflow rather than the bad digit, because the value is already too large
// before the 'g' is reached.
TEST(ParseHexU32Test, AcceptsAndRejectsWithExactMessages) {
  struct Case {
    std::string text;
    // The leading '=' keeps a parsed value and an error message in one comparable string, so
    // "=a9b4" can never collide with a message.
    std::string expect;  // "=<hex value>" or the message
  } cases[] = {
      {"0xA9B4", "=a9b4"},
      {"a9b4", "=a9b4"},
      {"0X1234", "=1234"},
      {"FFFFFFFF", "=ffffffff"},
      {"000000001", "=1"},
      {"+1f", "=1f"},
      {"0x+1f", "=1f"},
      {"not-hex", "invalid hex u32 \"not-hex\": invalid digit found in string"},
      {"", "invalid hex u32 \"\": cannot parse integer from empty string"},
      {"0x", "invalid hex u32 \"0x\": cannot parse integer from empty string"},
      {"-1", "invalid hex u32 \"-1\": invalid digit found in string"},
      {"+", "invalid hex u32 \"+\": invalid digit found in string"},
      {" 1A", "invalid hex u32 \" 1A\": invalid digit found in string"},
      {"100000000", "invalid hex u32 \"100000000\": number too large to fit in target type"},
      {"1000000000g", "invalid hex u32 \"1000000000g\": number too large to fit in target type"},
      {"0x0x1", "invalid hex u32 \"0x0x1\": invalid digit found in string"},
      {"a\"b\\c\n", "invalid hex u32 \"a\\\"b\\\\c\\n\": invalid digit found in string"},
  };
  for (const auto& c : cases) {
    auto r = parse_hex_u32(c.text);
    // {:x} prints lower-case hex with no prefix, so 0xA9B4 becomes "=a9b4".
    std::string got = r ? fmt::format("={:x}", *r) : r.error();
    EXPECT_EQ(got, c.expect) << c.text;
  }
}

}  // namespace
}  // namespace kdr

#include "kelvadorin/dat/archive/archive_source.hpp"
#include "kelvadorin/dat/file_type/surface.hpp"
#include "kelvadorin/testing/archive_builder.hpp"
#include "kelvadorin/testing/faulty_file_system.hpp"
#include "kelvadorin/testing/interrupt_snapshot.hpp"
#include "kelvadorin/testing/byte_writer.hpp"
#include "kelvadorin/testing/landblock_builder.hpp"
#include "kelvadorin/testing/surface_builder.hpp"

namespace kdr {
namespace {

// The high byte is the first coordinate and the low byte the second. For 0x00B4 there is no row
// below 0x00, so only rows 0x00 and 0x01 remain, giving six cells. Corners such as 0x0000 keep
// four cells.
TEST(SpawnNeighborhoodTest, InteriorEdgesAndCorners) {
  struct Case {
    uint32_t spawn;
    std::vector<uint32_t> cells;
  } cases[] = {
      {0xA9B4, {0xA8B3, 0xA8B4, 0xA8B5, 0xA9B3, 0xA9B4, 0xA9B5, 0xAAB3, 0xAAB4, 0xAAB5}},
      {0x0000, {0x0000, 0x0001, 0x0100, 0x0101}},
      {0xFFFF, {0xFEFE, 0xFEFF, 0xFFFE, 0xFFFF}},
      {0x00FF, {0x00FE, 0x00FF, 0x01FE, 0x01FF}},
      {0xFF00, {0xFE00, 0xFE01, 0xFF00, 0xFF01}},
      {0x00B4, {0x00B3, 0x00B4, 0x00B5, 0x01B3, 0x01B4, 0x01B5}},
      {0xFFB4, {0xFEB3, 0xFEB4, 0xFEB5, 0xFFB3, 0xFFB4, 0xFFB5}},
      {0xA900, {0xA800, 0xA801, 0xA900, 0xA901, 0xAA00, 0xAA01}},
      {0xA9FF, {0xA8FE, 0xA8FF, 0xA9FE, 0xA9FF, 0xAAFE, 0xAAFF}},
  };
  for (const auto& c : cases) EXPECT_EQ(spawn_neighborhood_cells(c.spawn), c.cells) << c.spawn;
}

// Text such as "A9B4FFFE" is a valid u32, so it passes parse_hex_u32 and fails only the landblock
// range check. "a9b4z" fails parsing and carries parse_hex_u32's message instead.
TEST(SpawnLandblockTest, OnlySixteenBitIdsAreLandblocks) {
  struct Case {
    std::string text;
    std::expected<uint32_t, std::string> spawn;
  } cases[] = {
      {"0xA9B4", 0xA9B4u},
      {"ffff", 0xFFFFu},
      {"0", 0u},
      {"0x10000", std::unexpected("spawn 0x10000 is not a landblock id: landblock ids run from 0x0000 to 0xFFFF")},
      {"A9B4FFFE",
       std::unexpected("spawn 0xA9B4FFFE is not a landblock id: landblock ids run from 0x0000 to 0xFFFF")},
      {"a9b4z", std::unexpected("invalid hex u32 \"a9b4z\": invalid digit found in string")},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_spawn_landblock(c.text), c.spawn) << c.text;
  EXPECT_EQ(spawn_landblock_error(0xFFFF), std::nullopt);
  // Both routes must produce the very same message for an out-of-range spawn.
  EXPECT_EQ(spawn_landblock_error(0x10000), parse_spawn_landblock("0x10000").error());
}

// With nothing to walk, the set is the 9 portal essentials plus two cell keys per neighbourhood
// landblock. That gives 9 + 2×9 = 27 inside the grid, 9 + 2×6 = 21 on an edge and 9 + 2×4 = 17 in
// a corner.
TEST(BootKeepSetTest, EmptyBundlesHoldEssentialsAndNeighbourhoodCells) {
  Bundle empty;
  struct Case {
    uint32_t spawn;
    size_t keys;
  } cases[] = {{0xA9B4, 27}, {0x00B4, 21}, {0x0000, 17}, {0xFFFF, 17}};
  for (const auto& c : cases) EXPECT_EQ(compute_boot_keep_set(empty, c.spawn).size(), c.keys) << c.spawn;
  auto set = compute_boot_keep_set(empty, 0xA9B4);
  // Each cell key is the landblock id in the high 16 bits with 0xFFFF or 0xFFFE below, so 0xA9B4
  // gives 0xA9B4FFFF and 0xA9B4FFFE. 0xA8B3FFFF belongs to the lower corner neighbour.
  for (WalkKey k : {WalkKey{"vuz/portal", 0x0E000002}, WalkKey{"vuz/portal", 0x0E000004}, WalkKey{"vuz/portal", UI_FONT_ID},
                    WalkKey{"vuz/portal", UI_FONT_ATLAS_FG_ID}, WalkKey{"vuz/portal", UI_FONT_ATLAS_BG_ID},
                    WalkKey{"vuz/cell", 0xA9B4FFFF}, WalkKey{"vuz/cell", 0xA9B4FFFE}, WalkKey{"vuz/cell", 0xA8B3FFFF}})
    EXPECT_TRUE(set.contains(k)) << k.first << " " << k.second;
  // Landblock 0x0000 is far outside 0xA9B4's neighbourhood, so neither the set nor
  // is_boot_essential admits it.
  EXPECT_FALSE(set.contains(WalkKey{"vuz/cell", 0x0000FFFF}));
  EXPECT_TRUE(is_boot_essential("vuz/cell", 0xA8B3FFFF, 0xA9B4));
  EXPECT_FALSE(is_boot_essential("vuz/cell", 0x0000FFFF, 0xA9B4));
}

// The spawn's info record lists object 0x01000001, whose model references surface 0x08000001, and
// building 0x01000002. Walking them adds three portal keys: 27 + 3 = 30.
TEST(BootKeepSetTest, WalksObjectsAndBuildingsAndBothFormsAgree) {
  Bundle bundle;
  LandblockInfo info;
  info.id = 0xA9B4FFFE;
  info.objects.push_back({0x01000001, {}});
  info.buildings.push_back({0x01000002, {}, 0, {}});
  bundle[{"vuz/cell", 0xA9B4FFFE}] = testing::build_landblock_info(info);
  bundle[{"vuz/portal", 0x01000001}] = testing::build_gfx_obj({0x08000001});
  bundle[{"vuz/portal", 0x08000001}] = testing::build_surface(testing::coloured_surface(0x08000001));
  bundle[{"vuz/portal", 0x01000002}] = testing::build_gfx_obj({});
  // A far landblock's model is never reached.
  LandblockInfo far;
  far.id = 0x1010FFFE;
  far.objects.push_back({0x01000099, {}});
  // Landblock 0x1010 is not within one step of 0xA9B4, so its info record is never fetched and
  // 0x01000099 stays out.
  bundle[{"vuz/cell", 0x1010FFFE}] = testing::build_landblock_info(far);
  bundle[{"vuz/portal", 0x01000099}] = testing::build_gfx_obj({});

  auto set = compute_boot_keep_set(bundle, 0xA9B4);
  EXPECT_EQ(set.size(), 27u + 3);
  EXPECT_TRUE(set.contains(WalkKey{"vuz/portal", 0x08000001}));
  EXPECT_FALSE(set.contains(WalkKey{"vuz/portal", 0x01000099}));

  std::vector<testing::Resource> resources;
  // Every resource gets type id 0. The archive form is the same records read through
  // KdrReaderSource and must yield an identical set.
  for (const auto& [key, bytes] : bundle) resources.push_back({key.first, key.second, 0, bytes});
  auto reader = testing::open_archive_bytes(testing::build_archive(resources));
  ASSERT_TRUE(reader);
  KdrReaderSource source(*reader);
  EXPECT_EQ(compute_boot_keep_set(source, 0xA9B4), set);
}

TEST(BootKeepSetTest, UndecodableLandblockInfoIsLikeAbsent) {
  Bundle broken;
  // Three bytes cannot decode as landblock info. The walk adds nothing, but the 0xA9B4FFFE key
  // itself is still kept as an essential.
  broken[{"vuz/cell", 0xA9B4FFFE}] = testing::bytes_of({1, 2, 3});
  EXPECT_EQ(compute_boot_keep_set(broken, 0xA9B4), compute_boot_keep_set(Bundle{}, 0xA9B4));
}

TEST(BundleSourceTest, MissingKeyMessage) {
  Bundle empty;
  BundleSource source(empty);
  auto r = source.get_file_by_key({"vuz/cell", 0xA9B4FFFE});
  ASSERT_FALSE(r);
  // display() prefixes the kind, and the key is printed as namespace:0x with eight upper-case hex
  // digits.
  EXPECT_EQ(r.error().display(), "Other error: BundleSource: missing vuz/cell:0xA9B4FFFE");
}

// A shard's input with a manifest (or none), and what each shard holds.
class ShardIntegrityTest : public ::testing::Test {
 protected:
  // These are the spawn's landblock record, a far landblock outside 0xA9B4's neighbourhood, the
  // spell table, and an asset in the core namespace. The core asset is copied though it is no keep
  // key.
  const std::vector<testing::Resource> resources_ = {
      {"vuz/cell", 0xA9B4FFFF, 0xFF, to_bytes("land")},
      {"vuz/cell", 0x1010FFFF, 0xFF, to_bytes("far land")},
      {"vuz/portal", 0x0E00000E, 0x0E, to_bytes("spells")},
      {"kelvadorin/core", 0x4D4F544B, 0xFFFFFF01, to_bytes("asset")},
  };

  // This is the record an input manifest holds for a resource: namespace bytes, id, type id, byte
  // count and hash. The tests compare shard manifests against these.
  static IntegrityRecord record_of(const testing::Resource& r) {
    return {ResourceNamespace::create(r.namespace_label)->bytes(), r.file_id, r.type_id,
            static_cast<uint32_t>(r.data.size()), integrity_hash(r.data)};
  }
  // Writes the input archive; `tamper` may change the manifest's records.
  void write_input(bool with_manifest, const std::function<void(std::vector<IntegrityRecord>&)>& tamper = {}) {
    std::vector<testing::Resource> all = resources_;
    if (with_manifest) {
      std::vector<IntegrityRecord> records;
      for (const auto& r : resources_) records.push_back(record_of(r));
      // tamper runs before from_unsorted sorts the records, so r[0] is still the first of
      // resources_, the spawn's cell record "land".
      if (tamper) tamper(records);
      all.push_back({"kelvadorin/core", IntegrityManifest::FILE_ID, IntegrityManifest::TYPE_ID,
                     IntegrityManifest::from_unsorted(records).to_bytes()});
    }
    Bytes bytes = testing::build_archive(all);
    testing::write_file(input(), as_chars(bytes));
  }
  std::filesystem::path input() const { return dir_ / "world.kdr"; }
  std::filesystem::path out() const { return dir_ / "boot.kdr"; }
  // The shard uses a fixed spawn of 0xA9B4, writes no keys file, and runs with `jobs` compression
  // threads.
  ToolResult<ShardSummary> shard(bool integrity = false, unsigned jobs = 1) {
    ShardRequest request{input(), out(), 0xA9B4, std::nullopt};
    request.integrity = integrity;
    return write_boot_shard(request, {.threads = jobs});
  }
  // The shard's manifest, or nullopt when it has none.
  std::optional<IntegrityManifest> manifest_of_shard() {
    auto reader = KdrReader::open(out());
    EXPECT_TRUE(reader);
    // Written in the index-order form.
    if (!reader->find_entry_in_namespace(CORE_NAMESPACE, IndexedIntegrityManifest::FILE_ID)) return std::nullopt;
    auto m = reader->integrity_manifest();
    EXPECT_TRUE(m && *m);
    return **m;
  }
  testing::TempDir dir_;
};

// A shard manifest appears when the input has one or when integrity is asked for, and never
// otherwise. It lists resources 0, 2 and 3 only, because the far land is not copied.
TEST_F(ShardIntegrityTest, AShardGetsAManifestOfExactlyItsOwnEntries) {
  // The far landblock stays out of the shard, so the input's manifest would lie.
  const std::vector<IntegrityRecord> expected = {record_of(resources_[0]), record_of(resources_[2]),
                                                 record_of(resources_[3])};
  struct Case {
    const char* what;
    bool input_manifest;
    bool integrity;
    bool shard_manifest;
  } cases[] = {
      {"input with a manifest", true, false, true},
      {"asked for", false, true, true},
      {"neither", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_input(c.input_manifest);
    auto summary = shard(c.integrity);
    ASSERT_TRUE(summary) << summary.error().display();
    EXPECT_EQ(summary->integrity, c.shard_manifest);
    auto manifest = manifest_of_shard();
    ASSERT_EQ(manifest.has_value(), c.shard_manifest);
    if (manifest) {
      // It also vouches for the index page map written beside it, which no input holds.
      auto records = manifest->records;
      // The index page map record must be present exactly once before the rest is compared.
      EXPECT_EQ(std::erase_if(records, [](const IntegrityRecord& r) { return r.file_id == IndexPageMap::FILE_ID; }), 1u);
      EXPECT_EQ(records, IntegrityManifest::from_unsorted(expected).records);
    }
  }
}

TEST_F(ShardIntegrityTest, EveryJobCountWritesTheSameShard) {
  // The 1-thread output is the reference. Runs with 2, 3 and 8 threads must rewrite byte-identical
  // files.
  write_input(true);
  ASSERT_TRUE(shard(false, 1));
  const std::string one = testing::read_file(out());
  for (unsigned jobs : {2u, 3u, 8u}) {
    ASSERT_TRUE(shard(false, jobs));
    EXPECT_TRUE(testing::read_file(out()) == one) << jobs;
  }
}

// The shard on disk is its plan written into a sink: the plan, made over an
// open reader, names every key with whether the input holds it and the
// entries to copy; written into memory it is the same bytes, and its keys are
// the keys file.
TEST_F(ShardIntegrityTest, APlanWrittenIntoMemoryIsTheShardOnDisk) {
  const std::filesystem::path keys = dir_ / "keys.txt";
  for (bool with_manifest : {false, true}) {
    SCOPED_TRACE(with_manifest ? "input with a manifest" : "input without one");
    write_input(with_manifest);
    // integrity is true here, so the shard has a manifest whether or not the input had one.
    auto on_disk = write_boot_shard({input(), out(), 0xA9B4, keys, true}, {});
    ASSERT_TRUE(on_disk) << on_disk.error().display();

    auto reader = KdrReader::open(input());
    ASSERT_TRUE(reader);
    auto plan = plan_boot_shard(*reader, 0xA9B4, true, input().string());
    ASSERT_TRUE(plan) << plan.error().display();
    EXPECT_EQ(plan->keep_set_lines(), testing::read_file(keys));
    // Of the 27 keys, only the spawn's cell record and the spell table are in the input, leaving
    // 25 missing.
    EXPECT_EQ(plan->keys.size(), 27u);
    EXPECT_EQ(plan->missing_keys(), 25u);
    for (const ShardKey& key : plan->keys)
      EXPECT_EQ(key.present, (key.label == "vuz/cell" && key.file_id == 0xA9B4FFFF) ||
                                 (key.label == "vuz/portal" && key.file_id == 0x0E00000E))
          << key.label << " " << hex_id(key.file_id);
    // The far landblock stays out, and the input's manifest is never copied.
    std::vector<std::pair<std::string, uint32_t>> entries;
    for (const ShardEntry& e : plan->entries) entries.emplace_back(e.label, e.entry.file_id);
    // Entries come in index order. The core asset appears though it is not a key, while the input
    // manifest and the far land do not.
    EXPECT_EQ(entries, (std::vector<std::pair<std::string, uint32_t>>{
                           {"kelvadorin/core", 0x4D4F544B}, {"vuz/cell", 0xA9B4FFFF}, {"vuz/portal", 0x0E00000E}}));
    // input_manifest follows the input alone, independent of the integrity flag.
    EXPECT_EQ(plan->input_manifest != nullptr, with_manifest);

    MemorySink sink;
    // "memory" is only the name errors would use; the bytes go to the sink.
    auto in_memory = write_shard_plan(*reader, *plan, sink, "memory");
    ASSERT_TRUE(in_memory) << in_memory.error().display();
    EXPECT_TRUE(std::string(as_chars(sink.bytes())) == testing::read_file(out()));
    EXPECT_EQ(in_memory->bytes_out, sink.bytes().size());
    EXPECT_EQ(on_disk->bytes_out, sink.bytes().size());
    EXPECT_EQ(in_memory->entries_per_namespace, on_disk->entries_per_namespace);
    EXPECT_EQ(in_memory->keep_set, on_disk->keep_set);
  }
}

// Each case breaks the manifest record of the spawn's cell ("land", 4 bytes, type id 0xFF) in one
// way. The failure names that entry and the reason, and the existing output "old" is left
// untouched.
TEST_F(ShardIntegrityTest, AnEntryTheInputsManifestDoesNotVouchForFailsTheShard) {
  struct Case {
    const char* what;
    std::function<void(std::vector<IntegrityRecord>&)> tamper;
    std::string why;
  } cases[] = {
      {"hash", [](auto& r) { r[0].hash ^= 1; }, "its bytes hash differently"},
      {"size", [](auto& r) { r[0].size = 5; }, "4 bytes, manifest says 5"},
      {"type", [](auto& r) { r[0].type_id = 0xFE; }, "type id 0x000000FF, manifest says 0x000000FE"},
      {"missing", [](auto& r) { r.erase(r.begin()); }, "the manifest does not list it"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::write_file(out(), "old");
    write_input(true, c.tamper);
    auto summary = shard();
    ASSERT_FALSE(summary);
    EXPECT_EQ(summary.error().display(), "vuz/cell:0xA9B4FFFF in " + input().string() +
                                             " does not match its integrity manifest (" + c.why +
                                             "); the shard was not written");
    EXPECT_EQ(testing::read_file(out()), "old");
  }
}

// The spell table, one of the essentials every shard copies, stored as
// `payload` under an index record claiming `size`: copied only when the
// payload is proven to hold exactly that, and without memory sized by a claim.
TEST(ShardCopyTest, AStoredPayloadIsCopiedOnlyOnceProven) {
  // The index claims 64 MiB. The allocation probe demands that no single allocation reaches 4 MiB,
  // so the payload must be checked in pieces, never buffered at its claimed or decoded size.
  constexpr uint32_t kSize = 64 << 20;
  const std::string table = "vuz/portal:0x0E00000E in ";
  struct Case {
    const char* what;
    bool zstd;
    Bytes payload;
    uint32_t size;
    std::string error;  // after "... in INPUT", or empty when the shard is written
  } cases[] = {
      {"a frame of exactly its size", true, testing::zero_run_frame(kSize, kSize), kSize, ""},
      {"a frame stating no size", true, testing::zero_run_frame(kSize, std::nullopt), kSize, ""},
      {"a frame stating more", true, testing::zero_run_frame(kSize, kSize + 1), kSize,
       "cannot read record 0x0E00000E: Failed to recover compressed file 0E00000E"},
      {"a frame yielding more", true, testing::zero_run_frame(kSize + 1, std::nullopt), kSize,
       "cannot read record 0x0E00000E: Failed to recover compressed file 0E00000E"},
      {"a frame yielding less", true, testing::zero_run_frame(kSize - 1, std::nullopt), kSize,
       "cannot read record 0x0E00000E: Corruption detected: Decompressed size mismatch for 0x0E00000E: expected "
       "67108864, got 67108863"},
      {"raw, shorter than its size", false, to_bytes("spells"), 4000000000u,
       "stored raw in 6 bytes but its size is 4000000000; the shard was not written"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempDir dir;
    testing::write_archive_with_stored_entry(dir / "world.kdr", "vuz/portal", 0x0E00000E, 0x0E, c.zstd, c.payload,
                                             c.size);
    ShardRequest request{dir / "world.kdr", dir / "boot.kdr", 0xA9B4, std::nullopt};
    // The result is seeded with a value so it can be assigned inside the probe's scope and read
    // after it.
    ToolResult<ShardSummary> summary = ShardSummary{};
    size_t largest = 0;
    {
      testing::AllocationProbe probe;
      summary = write_boot_shard(request, {.threads = 1});
      largest = probe.largest();
    }
    EXPECT_LT(largest, size_t{4} << 20);
    if (!c.error.empty()) {
      ASSERT_FALSE(summary);
      const std::string shown = summary.error().display();
      // A failure may surface either as the reader's bare message or wrapped as "<entry> in
      // <input> is <message>". Both forms are accepted.
      EXPECT_TRUE(shown == c.error || shown == table + (dir / "world.kdr").string() + " is " + c.error) << shown;
      // A failed shard leaves no output file at all.
      EXPECT_FALSE(std::filesystem::exists(dir / "boot.kdr"));
      continue;
    }
    ASSERT_TRUE(summary) << summary.error().display();
    // The payload is the input's, byte for byte.
    auto shard = KdrReader::open(dir / "boot.kdr");
    ASSERT_TRUE(shard);
    auto entry = shard->find_entry_in_namespace("vuz/portal", 0x0E00000E);
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->size, c.size);
    // The copy keeps the zstd frame as stored rather than re-encoding it, so the bytes at the
    // entry's offset equal the input payload.
    EXPECT_TRUE(entry->is_zstd());
    const std::string bytes = testing::read_file(dir / "boot.kdr");
    EXPECT_TRUE(bytes.substr(entry->offset, entry->comp_size) == std::string(as_chars(c.payload)));
  }
}

// An interrupt before any file operation of a shard written with its keys
// file over older ones: the handler finds both old outputs or both new, and
// nothing else beside them.
TEST_F(ShardIntegrityTest, AnInterruptLeavesBothOutputsOldOrBothNew) {
  // A clean run first produces the new shard and keys that each interrupted run is compared
  // against.
  write_input(false);
  const std::filesystem::path keys = dir_ / "keys.txt";
  ShardRequest request{input(), out(), 0xA9B4, keys};
  ASSERT_TRUE(write_boot_shard(request, {}));
  const std::string new_shard = testing::read_file(out()), new_keys = testing::read_file(keys);
  const std::string world = testing::read_file(input());
  const std::map<std::string, std::string> old_state{
      {"world.kdr", world}, {"boot.kdr", "old shard"}, {"keys.txt", "old keys"}};
  const std::map<std::string, std::string> new_state{
      {"world.kdr", world}, {"boot.kdr", new_shard}, {"keys.txt", new_keys}};
  // Run k raises a signal before file operation k. The loop ends at the first k past the last
  // operation, when nothing fired, so every operation is covered.
  for (uint64_t k = 1;; ++k) {
    SCOPED_TRACE(fmt::format("SIGINT before operation {}", k));
    testing::write_file(out(), "old shard");
    testing::write_file(keys, "old keys");
    testing::InterruptSnapshot interrupt(dir_.path());
    testing::FaultyFileSystem faulty(k, testing::FaultKind::Signal);
    (void)write_boot_shard(request, {.file_system = &faulty});
    if (!faulty.fired()) break;
    ASSERT_TRUE(interrupt.seen()) << faulty.fired_operation();
    std::string names;
    for (const auto& [name, bytes] : *interrupt.seen()) names += " " + name;
    // The folder seen by the handler must equal one of the two states exactly, so any leftover
    // temporary file fails the test too.
    EXPECT_TRUE(*interrupt.seen() == old_state || *interrupt.seen() == new_state)
        << faulty.fired_operation() << ":" << names;
  }
}

// A shard with nothing but the essentials says so, and why.
TEST_F(ShardIntegrityTest, AShardOfOnlyTheEssentialsSaysWhy) {
  // 0xA9B5's own landblock is absent but its neighbour 0xA9B4 is present, so the warning adds "and
  // what its neighbours hold". At 0x2020 no neighbour is present either. Without vuz/portal none
  // of the essentials can be copied, which gets its own wording.
  const std::string essentials = ": the shard holds only the essentials";
  const std::string input_name = input().string();
  struct Case {
    const char* what;
    std::vector<std::string> dropped;  // namespaces left out of the input
    uint32_t spawn;
    std::vector<std::string> warnings;
  } cases[] = {
      {"the spawn's landblock is there", {}, 0xA9B4, {}},
      {"a neighbour's only", {}, 0xA9B5,
       {"the spawn landblock 0xA9B5 is not in " + input_name + essentials + " and what its neighbours hold"}},
      {"nowhere near", {}, 0x2020, {"the spawn landblock 0x2020 is not in " + input_name + essentials}},
      {"no cells", {"vuz/cell"}, 0xA9B4, {input_name + " has no vuz/cell namespace" + essentials}},
      {"no portal", {"vuz/portal"}, 0xA9B4,
       {input_name + " has no vuz/portal namespace: the shard holds none of the essentials a client starts with"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<testing::Resource> kept;
    for (const auto& r : resources_)
      if (std::ranges::find(c.dropped, r.namespace_label) == c.dropped.end()) kept.push_back(r);
    testing::write_file(input(), as_chars(testing::build_archive(kept)));
    ShardRequest request{input(), out(), c.spawn, std::nullopt};
    auto summary = write_boot_shard(request);
    ASSERT_TRUE(summary) << summary.error().display();
    EXPECT_EQ(summary->warnings, c.warnings);
  }
}

// Two shards written onto the same outputs at once: whichever commits last,
// the shard and its keys are of the same spawn.
TEST_F(ShardIntegrityTest, ConcurrentShardsOntoTheSameOutputsLeaveAMatchingPair) {
  write_input(false);
  const std::filesystem::path keys = dir_ / "keys.txt";
  // Sixty rounds give the two writers many chances to interleave.
  for (int round = 0; round < 60; ++round) {
    std::atomic<int> ready = 0;
    auto run = [&](uint32_t spawn) {
      ShardRequest request{input(), out(), spawn, keys};
      ++ready;
      while (ready.load() < 2) std::this_thread::yield();
      EXPECT_TRUE(write_boot_shard(request));
    };
    // Spawn 0x1010's neighbourhood holds the far land 0x1010FFFF, and 0xA9B4's holds 0xA9B4FFFF.
    // The surviving shard therefore reveals which spawn committed last.
    std::thread a(run, 0xA9B4), b(run, 0x1010);
    a.join();
    b.join();
    auto reader = KdrReader::open(out());
    ASSERT_TRUE(reader);
    const std::string listed = testing::read_file(keys);
    for (uint32_t land : {0xA9B4FFFFu, 0x1010FFFFu}) {
      const bool in_shard = reader->find_entry_in_namespace("vuz/cell", land).has_value();
      const bool in_keys = listed.find(fmt::format("vuz/cell 0x{:08X} present", land)) != std::string::npos;
      // A landblock must be in the shard exactly when the keys file lists it as present, proving
      // both outputs come from the same writer.
      ASSERT_EQ(in_shard, in_keys) << fmt::format("round {}: 0x{:08X}", round, land);
    }
  }
}

}  // namespace
}  // namespace kdr
