// `kdr convert` end to end through the executable, on the bundled sample
// world and on small folders made for one failure each.
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <map>
#include <memory>
#include <set>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "kelvadorin/dat/byte_cursor.hpp"
#include "kelvadorin/dat/file_type/motion_kinematics.hpp"
#include "kelvadorin/dat/file_type/spell_table.hpp"
#include "kelvadorin/dat/file_type/surface.hpp"
#include "kelvadorin/dat/file_type/surface_texture.hpp"
#include "kelvadorin/dat/file_type/texture.hpp"
#include "kelvadorin/dat/landblock.hpp"
#include "kelvadorin/dat/walk.hpp"
#include "kelvadorin/testing/motion_builder.hpp"
#include "kelvadorin/testing/kdr_command.hpp"
#include "kelvadorin/testing/run_command.hpp"
#include "kelvadorin/testing/setup_builder.hpp"
#include "kelvadorin/testing/temp_dir.hpp"
#include "kelvadorin/tools/input/container_file.hpp"

namespace kdr {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::read_file;
using testing::write_file;
using testing::archive_keys;
using testing::quoted;
using testing::run_kdr;
using testing::run_sample_world;
using Key = testing::ArchiveKey;

// The key under which convert stores the kinematics asset. asset_of reads the same namespace and
// id back with cat.
constexpr Key kAssetKey{"kelvadorin/core", 0x4D4F544B};
// kdr convert writes the integrity manifest, with its index page map, unless told not to.
constexpr Key kManifestKey{"kelvadorin/core", 0x494E5432};
// Together with kManifestKey, the two core entries convert adds by default. Every expected key set
// in these tests therefore starts with all three.
constexpr Key kPageMapKey{"kelvadorin/core", 0x494E5850};

// Every record of a loose world folder, as archive keys.
std::set<Key> world_keys(const std::filesystem::path& world) {
  // The subfolders portal and cell map to the namespaces vuz/portal and vuz/cell. Each file's stem
  // is read as a hex id, so "0E000002.bin" gives 0x0E000002. A stem that is not hex makes stoul
  // throw, so the folders must hold record files only.
  std::set<Key> keys;
  for (auto [sub, ns] : {std::pair{"portal", "vuz/portal"}, std::pair{"cell", "vuz/cell"}})
    for (const auto& e : std::filesystem::directory_iterator(world / sub))
      keys.insert({ns, static_cast<uint32_t>(std::stoul(e.path().stem().string(), nullptr, 16))});
  return keys;
}

// cat writes the raw asset to standard output, which is decoded and must be consumed to the last
// byte. On a decode failure the result is a default-constructed value, so callers still compare
// and fail instead of dereferencing an empty result.
MotionKinematics asset_of(const std::filesystem::path& archive, const std::filesystem::path& scratch) {
  auto r = run_kdr("cat " + quoted(archive) + " kelvadorin/core 0x4D4F544B", scratch);
  EXPECT_EQ(r.status, 0) << r.err;
  ByteCursor c(as_bytes(r.out));
  auto asset = MotionKinematics::read(c);
  EXPECT_TRUE(asset) << asset.error().description();
  EXPECT_EQ(c.remaining(), 0u);
  return asset ? *asset : MotionKinematics{};
}

// The sample world, generated once for the whole suite.
class SampleWorldConvertTest : public ::testing::Test {
 protected:
  // The generator runs once for the whole suite with --loose, which writes both the container
  // files and the record folders, so both input forms come from one world.
  static void SetUpTestSuite() {
    dir_ = std::make_unique<testing::TempDir>();
    auto r = run_sample_world(quoted(world()) + " --loose", dir_->path());
    ASSERT_EQ(r.status, 0) << r.err;
  }
  // Dropping the pointer destroys the TempDir and its contents once every test of the suite has
  // run.
  static void TearDownTestSuite() { dir_.reset(); }

  // Every test of the suite shares this one folder, so each test writes its outputs under its own
  // names.
  static std::filesystem::path world() { return *dir_ / "world"; }
  static std::filesystem::path path(std::string_view name) { return *dir_ / name; }
  // The game's container files, as a user converts them.
  static std::string inputs(const std::filesystem::path& w = world()) {
    return "--portal " + quoted(w / "client_portal.dat") + " --cell " + quoted(w / "client_cell_1.dat");
  }
  // The same world given as the per-namespace record folders that --loose wrote.
  static std::string loose_inputs(const std::filesystem::path& w = world()) {
    return "--portal " + quoted(w / "portal") + " --cell " + quoted(w / "cell");
  }
  // The command runs in the suite folder, with one --mode value and the output path quoted for the
  // shell.
  static testing::CommandResult convert(const std::string& mode, const std::filesystem::path& out,
                                        const std::filesystem::path& w = world(), bool loose = false) {
    return run_kdr("convert " + (loose ? loose_inputs(w) : inputs(w)) + " --mode " + mode + " -o " + quoted(out),
               dir_->path());
  }

  // Static so the generated world outlives each test. It is set in SetUpTestSuite and cleared in
  // TearDownTestSuite.
  static std::unique_ptr<testing::TempDir> dir_;
};

std::unique_ptr<testing::TempDir> SampleWorldConvertTest::dir_;

TEST_F(SampleWorldConvertTest, ModesKeepWhatTheyPromise) {
  // all holds every record of the loose world. Each mode's expected set is built from it.
  const std::set<Key> all = world_keys(world());
  // Kinds a logic-only archive keeps among those the sample world has.
  const std::set<uint32_t> logic_kinds = {0x01, 0x02, 0x0A, 0x0D, 0x0E, 0x0F, 0x13, 0x20, 0x32, 0x33};
  // pruned starts with the three core keys. full is every world record plus those three.
  std::set<Key> pruned = {kAssetKey, kManifestKey, kPageMapKey}, full = all;
  full.insert(kAssetKey);
  full.insert(kManifestKey);
  full.insert(kPageMapKey);
  // pruned keeps every cell record and each portal record whose high byte is a logic kind. For
  // example, 0x0E000002 >> 24 is 0x0E, which is in the set.
  for (const auto& key : all)
    if (key.first == "vuz/cell" || logic_kinds.contains(key.second >> 24)) pruned.insert(key);
  // micro keeps five portal records by id and no cell record at all.
  const std::set<Key> micro = {kAssetKey,
                               kManifestKey,
                               kPageMapKey,
                               {"vuz/portal", 0x0E000002},
                               {"vuz/portal", 0x0E000004},
                               {"vuz/portal", 0x0E000007},
                               {"vuz/portal", 0x0E00000E},
                               {"vuz/portal", 0x0E000018}};
  // This guard keeps the pruned checks meaningful: pruned must actually drop something.
  ASSERT_GT(all.size(), pruned.size());

  // keep refers to the sets above, which live for the whole test, so no set is copied per case.
  struct Case {
    std::string mode;
    const std::set<Key>& keep;
  } cases[] = {{"full", full}, {"pruned", pruned}, {"micro", micro}};
  for (const auto& c : cases) {
    const auto out = path("world-" + c.mode + ".kdr");
    auto r = convert(c.mode, out);
    ASSERT_EQ(r.status, 0) << r.err;
    // Only micro warns, naming the cell container, since that input adds nothing to a micro
    // archive. The other modes must leave standard error empty.
    EXPECT_EQ(r.err, c.mode == "micro" ? "kdr: warning: micro mode keeps no cell records: the input " +
                                             (world() / "client_cell_1.dat").string() + " contributes nothing\n"
                                       : "");
    // The summary states entries written against records read. For full that is all.size() + 3
    // entries from all.size() records, since the three core entries are not read from the inputs.
    EXPECT_THAT(r.out, HasSubstr("(" + c.mode + " mode): " + std::to_string(c.keep.size()) + " entries from " +
                                 std::to_string(all.size()) + " records"));
    // Every mode writes the same three core entries and the same kinematics counts, because
    // derivation reads every record before the mode drops any.
    EXPECT_THAT(r.out, HasSubstr("kelvadorin/core      3 entries"));
    EXPECT_THAT(r.out, HasSubstr("kinematics asset: 9 setups, 2 motion tables, 5 animations"));
    if (c.mode != "full") {
      // The dropped count is the records read minus the world records kept: all.size() + 3 −
      // keep.size(). For example, with 200 records and 120 kept, 83 are dropped. full drops
      // nothing and prints no such line.
      EXPECT_THAT(r.out, HasSubstr("dropped by " + c.mode + " mode: " + std::to_string(all.size() + 3 - c.keep.size())));
    }
    // The archive must hold exactly the expected keys, no more and no less, and must pass verify.
    EXPECT_EQ(archive_keys(out, dir_->path()), c.keep) << c.mode;
    EXPECT_EQ(run_kdr("verify " + quoted(out), dir_->path()).status, 0);
  }
  // Derivation sees every record whatever the mode drops.
  EXPECT_EQ(run_kdr("cat " + quoted(path("world-micro.kdr")) + " kelvadorin/core 0x4D4F544B", dir_->path()).out,
            run_kdr("cat " + quoted(path("world-full.kdr")) + " kelvadorin/core 0x4D4F544B", dir_->path()).out);
}

// micro mode is used on purpose: its archive drops most records, yet the asset still holds the
// derived motion of the whole world.
TEST_F(SampleWorldConvertTest, TheAssetDescribesTheWorldsMotion) {
  const auto out = path("asset.kdr");
  ASSERT_EQ(convert("micro", out).status, 0);
  const MotionKinematics asset = asset_of(out, dir_->path());
  EXPECT_EQ(asset.magic, MotionKinematics::MAGIC);
  ASSERT_EQ(asset.tables.size(), 2u);
  // Four setups name a default motion table. A setup without one gives nullopt rather than a zero
  // id.
  EXPECT_EQ(asset.setup_defaults.size(), 4u);
  EXPECT_EQ(asset.default_motion_table_for_setup(0x02000001), 0x09000001u);
  EXPECT_EQ(asset.default_motion_table_for_setup(0x02000002), 0x09000002u);
  EXPECT_EQ(asset.default_motion_table_for_setup(0x02000005), std::nullopt);

  // The humanoid: derived forward cycles, explicit velocities kept, turns.
  EXPECT_EQ(asset.default_style_for_motion_table(0x09000001), 0x8000003Du);
  // The lookup helper records a failure when a cycle is missing and returns an empty value, so the
  // checks after it still run.
  auto cycle = [&](uint32_t table, uint32_t style, uint32_t motion) {
    const MotionCommandKinematics* k = asset.cycle_kinematics(table, style, motion);
    EXPECT_NE(k, nullptr) << std::hex << table << " " << motion;
    return k ? *k : MotionCommandKinematics{};
  };
  // The derived run velocity must point along x and fall within a range, not match an exact
  // number.
  auto run = cycle(0x09000001, 0x8000003D, 0x44000007);
  ASSERT_TRUE(run.velocity);
  EXPECT_GT(run.velocity->x, 3.0f);  // about 0.16 a frame at 30 frames a second
  EXPECT_LT(run.velocity->x, 6.5f);
  EXPECT_EQ(run.velocity->y, 0.0f);
  // Walking must be slower than running in the same style.
  auto walk = cycle(0x09000001, 0x8000003D, 0x45000005);
  ASSERT_TRUE(walk.velocity);
  EXPECT_GT(walk.velocity->x, 0.0f);
  EXPECT_LT(walk.velocity->x, run.velocity->x);
  // Cycles with explicit velocities keep them as given, in the default style and in another style
  // alike.
  EXPECT_EQ(cycle(0x09000001, 0x8000003D, 0x45000006).velocity, (Vector3{0, -1.2f, 0}));
  EXPECT_EQ(cycle(0x09000001, 0x8000003C, 0x44000007).velocity, (Vector3{0, 4.0f, 0}));
  // A turn cycle carries only its angular velocity, and a cycle with neither comes out empty. The
  // helper still requires every one of these cycles to exist.
  EXPECT_EQ(cycle(0x09000001, 0x8000003D, 0x6500000D), (MotionCommandKinematics{std::nullopt, Vector3{0, 0, -1.5f}}));
  EXPECT_EQ(cycle(0x09000001, 0x8000003D, 0x41000003), MotionCommandKinematics{});

  // The creature: a forward cycle whose animation has no position frames
  // gets no velocity.
  EXPECT_EQ(asset.default_style_for_motion_table(0x09000002), 0x80000003u);
  // The creature's run cycle gets a velocity, while its walk cycle, whose animation has no
  // position frames, gets none.
  EXPECT_TRUE(cycle(0x09000002, 0x80000003, 0x44000007).velocity);
  EXPECT_EQ(cycle(0x09000002, 0x80000003, 0x45000005).velocity, std::nullopt);
}

// The generator writes the same records both ways, so the two forms of
// input must give the same archive in every mode.
TEST_F(SampleWorldConvertTest, ContainerFilesAndFoldersGiveTheSameArchive) {
  // For each mode, the container files and the loose folders must convert to byte-identical
  // archives.
  for (std::string mode : {"full", "pruned", "micro"}) {
    const auto from_containers = path("containers-" + mode + ".kdr");
    const auto from_folders = path("folders-" + mode + ".kdr");
    auto a = convert(mode, from_containers);
    auto b = convert(mode, from_folders, world(), /*loose=*/true);
    ASSERT_EQ(a.status, 0) << a.err;
    ASSERT_EQ(b.status, 0) << b.err;
    // micro warns about the cell container, so standard error is only required to be empty in the
    // other modes.
    if (mode != "micro") {
      EXPECT_EQ(a.err, "");
    }
    const std::string bytes = read_file(from_containers);
    EXPECT_FALSE(bytes.empty());
    EXPECT_TRUE(bytes == read_file(from_folders)) << mode;
  }
  // A plain input is told apart by its header; its namespace still comes from its name.
  const auto plain = path("plain.kdr");
  // A container given without --portal or --cell is still recognised, and the name
  // client_cell_1.dat makes it a cell input.
  auto r = run_kdr("convert " + quoted(world() / "client_cell_1.dat") + " -o " + quoted(plain), dir_->path());
  ASSERT_EQ(r.status, 0) << r.err;
  // The result holds the core entries and only the cell records: no portal record was read.
  std::set<Key> cells = {kAssetKey, kManifestKey, kPageMapKey};
  for (const auto& key : world_keys(world()))
    if (key.first == "vuz/cell") cells.insert(key);
  EXPECT_EQ(archive_keys(plain, dir_->path()), cells);
}

// The shipped container files have the shape the game's have: their block
// sizes, a directory with inner nodes, records longer than a block.
TEST_F(SampleWorldConvertTest, ContainerFilesHaveInnerNodesAndLongChains) {
  // Each shipped container must carry its own block size, 1024 bytes for the portal file and 256
  // for the cell file.
  struct Case {
    std::string name;
    uint32_t block_size;
  } cases[] = {{"client_portal.dat", 1024}, {"client_cell_1.dat", 256}};
  for (const auto& c : cases) {
    const std::string file = read_file(world() / c.name);
    // The reads below go up to 0x160 + 4 = 0x164, which is 0x140 + 36, so the file must be longer
    // than that.
    ASSERT_GT(file.size(), 0x140u + 36);
    // Each read takes four little-endian bytes at an offset into the file.
    auto u32_at = [&](size_t at) { return load_le<uint32_t>(as_bytes(file).data() + at); };
    EXPECT_EQ(u32_at(0x140), 0x5442u) << c.name;
    EXPECT_EQ(u32_at(0x144), c.block_size) << c.name;
    // The word at 0x148 must equal the file's actual length.
    EXPECT_EQ(u32_at(0x148), file.size()) << c.name;
    // The root node's offset is at 0x160. The guard keeps the read at root + 4, which ends at root
    // + 8, inside the file.
    const uint32_t root = u32_at(0x160);
    ASSERT_LT(root + 8u, file.size());
    EXPECT_NE(u32_at(root + 4), 0u) << c.name << ": the root node is a leaf";

    auto container = ContainerFile::open(world() / c.name);
    ASSERT_TRUE(container) << container.error().display();
    size_t long_records = 0;
    // A record is counted as long when it needs more than two blocks of block_size − 4 bytes each:
    // over 2040 bytes for 1024-byte blocks, or over 504 for 256-byte blocks.
    for (const auto& e : (*container)->entries()) long_records += e.size > 2 * (c.block_size - 4);
    EXPECT_GT(long_records, 0u) << c.name;
  }
}

// Generating the same world twice gives identical container files, and converting them gives
// identical archives.
TEST_F(SampleWorldConvertTest, SameWorldSameBytes) {
  const auto again = path("world-again");
  // No --loose this time, so only the container files are written, as the check after the
  // comparison shows.
  auto r = run_sample_world(quoted(again), dir_->path());
  ASSERT_EQ(r.status, 0) << r.err;
  for (const char* name : {"client_portal.dat", "client_cell_1.dat"})
    EXPECT_TRUE(read_file(world() / name) == read_file(again / name)) << name;
  EXPECT_FALSE(std::filesystem::exists(again / "portal"));  // folders only with --loose
  // Both conversions use full mode on the two generated worlds. Equal bytes show conversion is
  // deterministic too.
  ASSERT_EQ(convert("full", path("one.kdr")).status, 0);
  ASSERT_EQ(convert("full", path("two.kdr"), again).status, 0);
  const std::string one = read_file(path("one.kdr"));
  EXPECT_FALSE(one.empty());
  EXPECT_TRUE(one == read_file(path("two.kdr")));
}

// The generated records decode with the library's decoders, so the world
// exercises the walk and the shard as much as the conversion.
TEST_F(SampleWorldConvertTest, GeneratedRecordsDecode) {
  // kinds counts portal records by their high byte, to show that each kind listed below occurs at
  // least once.
  std::map<uint32_t, size_t> kinds;
  for (const auto& e : std::filesystem::directory_iterator(world() / "portal")) {
    const uint32_t id = static_cast<uint32_t>(std::stoul(e.path().stem().string(), nullptr, 16));
    const Bytes bytes = to_bytes(read_file(e.path()));
    ++kinds[id >> 24];
    bool ok = true;
    // Kinds with a decoder in the library must decode. Any other kind is only counted.
    switch (id >> 24) {
      case 0x01: ok = read_gfx_obj_surfaces(bytes).has_value(); break;
      case 0x05: ok = SurfaceTexture::unpack(bytes).has_value(); break;
      case 0x06: ok = Texture::unpack(bytes).has_value(); break;
      case 0x08: ok = Surface::unpack(bytes).has_value(); break;
      // Among the 0x0E records, only the one with SpellTable::FILE_ID is run through a decoder.
      case 0x0E: ok = id != SpellTable::FILE_ID || SpellTable::unpack(bytes).has_value(); break;
    }
    EXPECT_TRUE(ok) << hex_id(id);
  }
  // kinds[kind] inserts 0 for a kind never seen, so a missing kind fails this check instead of
  // throwing.
  for (uint32_t kind : {0x01u, 0x02u, 0x03u, 0x04u, 0x05u, 0x06u, 0x08u, 0x09u, 0x0Au, 0x0Eu, 0x10u, 0x40u, 0x4Du})
    EXPECT_GT(kinds[kind], 0u) << std::hex << kind;

  // Cell ids whose low 16 bits are 0xFFFE are landblocks. Each must decode, list objects, and have
  // a sibling file at id | 1; for example, 0xA9B4FFFE needs 0xA9B4FFFF.
  size_t landblocks = 0;
  for (const auto& e : std::filesystem::directory_iterator(world() / "cell")) {
    const uint32_t id = static_cast<uint32_t>(std::stoul(e.path().stem().string(), nullptr, 16));
    if ((id & 0xFFFF) != 0xFFFE) continue;
    ++landblocks;
    auto info = LandblockInfo::unpack(to_bytes(read_file(e.path())));
    ASSERT_TRUE(info) << hex_id(id) << ": " << info.error().display();
    EXPECT_FALSE(info->objects.empty());
    EXPECT_TRUE(std::filesystem::exists(world() / "cell" / (hex_id(id | 1) + ".bin")));
  }
  // More than nine landblocks means the world extends beyond the 3 × 3 block checked next.
  EXPECT_GT(landblocks, 9u);
  // This requires a 3 × 3 grid of landblocks from 0xA8B3. For example, dx = 1 and dy = 2 give
  // (0xA8B3 + 0x100 + 2) << 16 | 0xFFFE = 0xA9B5FFFE.
  for (uint32_t dx = 0; dx < 3; ++dx)
    for (uint32_t dy = 0; dy < 3; ++dy)
      EXPECT_TRUE(std::filesystem::exists(world() / "cell" / (hex_id(((0xA8B3 + dx * 0x100 + dy) << 16) | 0xFFFE) + ".bin")));
}

// --scale 3 must more than double the record count of the default world. --scale 0 is a usage
// error with status 2.
TEST_F(SampleWorldConvertTest, ScaleMakesALargerWorld) {
  const auto big = path("world-big");
  auto r = run_sample_world(quoted(big) + " --scale 3 --loose", dir_->path());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_GT(world_keys(big).size(), 2 * world_keys(world()).size());
  auto bad = run_sample_world(quoted(path("x")) + " --scale 0", dir_->path());
  EXPECT_EQ(bad.status, 2);
}

// Every form of help prints the usage on standard output and exits 0, even after an output folder
// is named. With no arguments at all, the usage goes to standard error with status 2.
TEST_F(SampleWorldConvertTest, HelpIsAnAnswerNotAMistake) {
  for (const char* args : {"--help", "-h", "out --help"}) {
    auto r = run_sample_world(args, dir_->path());
    EXPECT_EQ(r.status, 0) << args;
    EXPECT_THAT(r.out, StartsWith("usage: sample_world OUT_DIR [--scale N] [--loose]\n")) << args;
    EXPECT_EQ(r.err, "") << args;
  }
  // "out --help" answered with help and created no folder.
  EXPECT_FALSE(std::filesystem::exists(dir_->path() / "out"));
  auto none = run_sample_world("", dir_->path());
  EXPECT_EQ(none.status, 2);
  EXPECT_THAT(none.err, StartsWith("usage: sample_world"));
}

// ---------------------------------------------------------------------------
// Small folders: exact asset bytes and the failures.

class ConvertCliTest : public ::testing::Test {
 protected:
  // The fixture writes one setup whose default motion table is 0x09000023, that motion table, and
  // one animation it uses. out.kdr is pre-filled with "precious" so a failed run can be seen to
  // leave it alone.
  void SetUp() override {
    SetupModel setup;
    setup.id = 0x02000023;
    setup.parts = {0x01000001};
    setup.default_motion_table = 0x09000023;
    put(0x02000023, testing::build_setup(setup));
    put(0x03000023, testing::build_animation(testing::make_animation(0x03000023, {{{1, 0, 0}, {1, 0, 0, 0}}})));
    put(0x09000023, table(0x03000023));
    write_file(dir_ / "out.kdr", "precious");
  }

  // Writes a record as portal/XXXXXXXX.bin, named by its hex id. It overwrites any earlier file
  // for that id, which is how the failure cases replace a good record with a bad one.
  void put(uint32_t id, const Bytes& data) {
    std::filesystem::create_directories(dir_ / "portal");
    write_file(dir_ / "portal" / (hex_id(id) + ".bin"), as_chars(data));
  }

  // The forward cycle plays the given animation with 2.5 as its last field, and the turn cycle has
  // an explicit omega. The asset test expects the forward velocity (2.5, 0, 0) and the omega kept
  // unchanged.
  static Bytes table(uint32_t forward_animation) {
    MotionTable t;
    t.id = 0x09000023;
    t.default_style = 0x80000003;
    t.cycles[0x00030007].animations = {{forward_animation, 0, -1, 2.5f}};
    t.cycles[0x0003000D].omega = Vector3{0, 0, 1.5f};
    return testing::build_motion_table(t);
  }

  // Converts only the portal folder into out.kdr, with any extra options appended at the end.
  testing::CommandResult convert(const std::string& extra = "") {
    return run_kdr("convert --portal " + quoted(dir_ / "portal") + " -o " + quoted(dir_ / "out.kdr") + " " + extra,
               dir_.path());
  }

  // After a failed run, out.kdr must still hold "precious", and no file with ".tmp-" in its name
  // may be left in the folder.
  void expect_untouched() {
    EXPECT_EQ(read_file(dir_ / "out.kdr"), "precious");
    for (const auto& e : std::filesystem::directory_iterator(dir_.path()))
      EXPECT_THAT(e.path().filename().string(), ::testing::Not(HasSubstr(".tmp-")));
  }

  // Each test gets a fresh folder, unlike the shared suite folder above.
  testing::TempDir dir_;
};

// With one setup, one table and one animation, the whole expected asset can be written out and
// compared field by field.
TEST_F(ConvertCliTest, TheAssetHoldsTheDerivedKinematics) {
  auto r = convert();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("kinematics asset: 1 setups, 1 motion tables, 1 animations, "));
  // The expected asset is built through create, then filled with the one setup default and the one
  // table, for an exact equality check.
  MotionKinematics expected = MotionKinematics::create();
  expected.setup_defaults[0x02000023] = 0x09000023;
  auto t = MotionKinematicsTable::create(0x09000023, 0x80000003);
  t.cycles[0x00030007] = {Vector3{2.5f, 0, 0}, std::nullopt};
  t.cycles[0x0003000D] = {std::nullopt, Vector3{0, 0, 1.5f}};
  expected.tables[0x09000023] = t;
  EXPECT_EQ(asset_of(dir_ / "out.kdr", dir_.path()), expected);
}

TEST_F(ConvertCliTest, FailuresLeaveTheOutputUntouched) {
  struct Case {
    uint32_t id;
    Bytes bytes;
    std::string err;
  } cases[] = {
      {0x02000023, to_bytes("bad"),
       "kdr: error: cannot decode setup vuz/portal:0x02000023 in " + (dir_ / "portal" / "02000023.bin").string() +
           ": failed to fill whole buffer"},
      {0x09000023, to_bytes("bad"),
       "kdr: error: cannot decode motion table vuz/portal:0x09000023 in " +
           (dir_ / "portal" / "09000023.bin").string() + ": "},
      {0x09000023, table(0x0300DEAD), "kdr: error: missing animation 0x0300DEAD while deriving motion kinematics\n"},
  };
  for (const auto& c : cases) {
    // SetUp runs again so each case starts from good records and a "precious" out.kdr. The case's
    // bad record then overwrites one of them.
    SetUp();
    put(c.id, c.bytes);
    // Pruned mode still derives kinematics from every record, so a bad setup or motion table fails
    // the run.
    auto r = convert("--mode pruned");
    EXPECT_EQ(r.status, 1) << c.err;
    EXPECT_THAT(r.err, StartsWith(c.err));
    // A record that fails the run points at the way past it.
    EXPECT_EQ(r.err.find("--skip-undecodable") != std::string::npos, c.err.find("cannot decode") != std::string::npos)
        << r.err;
    EXPECT_EQ(r.out, "");
    expect_untouched();
  }
  // An unknown mode is a usage error, status 2, and also leaves the output as it was.
  auto r = convert("--mode tiny");
  EXPECT_EQ(r.status, 2);
  expect_untouched();
}

// An input that cannot be one is named for what it is: a pipe (never waited
// on), an archive (known by its magic, whatever its name), a file where
// --from-extract wants a folder.
TEST_F(ConvertCliTest, InputsOfTheWrongKindAreNamedForWhatTheyAre) {
  // made.kdr is a real archive. Its copy under the name client_portal.dat shows that an archive is
  // known by its content, not by its name.
  auto made = run_kdr("convert -q --portal " + quoted(dir_ / "portal") + " -o " + quoted(dir_ / "made.kdr"), dir_.path());
  ASSERT_EQ(made.status, 0) << made.err;
  std::filesystem::copy_file(dir_ / "made.kdr", dir_ / "client_portal.dat");
  const auto fifo = dir_ / "fifo";
  // The fifo has no writer. kdr must name it as a pipe without opening it for reading, which would
  // block.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string out = " -o " + quoted(dir_ / "out.kdr");
  // Bounded, so a run that waits for a writer fails instead of hanging the suite.
  const std::string kdr = "timeout 20 " + std::string(KDR_BINARY) + " ";
  const std::string not_input = ", not a game container file or record folder";
  struct Case {
    std::string command;
    std::string err;
  } cases[] = {
      {kdr + "convert " + quoted(fifo) + out,
       fifo.string() + " is a pipe or fifo" + not_input + "; save it to a file first"},
      {"cat " + quoted(dir_ / "made.kdr") + " | " + kdr + "convert --portal /dev/stdin" + out,
       "/dev/stdin is a pipe or fifo" + not_input + "; save it to a file first"},
      {kdr + "convert " + quoted(dir_ / "made.kdr") + out,
       (dir_ / "made.kdr").string() + " is already a KDR archive" + not_input},
      {kdr + "convert --cell " + quoted(dir_ / "client_portal.dat") + out,
       (dir_ / "client_portal.dat").string() + " is already a KDR archive" + not_input},
      {kdr + "convert --from-extract " + quoted(dir_ / "made.kdr") + out,
       (dir_ / "made.kdr").string() + " is a KDR archive, not a folder written by kdr extract"},
      {kdr + "convert --from-extract " + quoted(fifo) + out,
       fifo.string() + " is a pipe or fifo, not a folder written by kdr extract"},
      {kdr + "convert --from-extract " + quoted(dir_ / "portal" / "02000023.bin") + out,
       (dir_ / "portal" / "02000023.bin").string() + " is a file, not a folder written by kdr extract"},
  };
  // Every case must fail with status 1 and a single, exact error line.
  for (const auto& c : cases) {
    // Grouped, so that the pipe stays standard input of the command at its end.
    auto r = testing::run_command("{ " + c.command + "; }", dir_.path());
    EXPECT_EQ(r.status, 1) << c.command;
    EXPECT_EQ(r.err, "kdr: error: " + c.err + "\n") << c.command;
  }
  expect_untouched();
}

// With --skip-undecodable, the bad setup becomes a warning, the run succeeds, and its bytes are
// stored unchanged. The asset then counts no setup, since none decoded.
TEST_F(ConvertCliTest, SkipUndecodableWarnsAndStillStoresTheRecord) {
  put(0x02000023, to_bytes("bad"));
  auto r = convert("--skip-undecodable");
  ASSERT_EQ(r.status, 0) << r.err;
  // The record's own file is named, not only its folder, and the summary
  // says the bytes went into the archive.
  EXPECT_THAT(r.err, StartsWith("kdr: warning: cannot decode setup vuz/portal:0x02000023 in " +
                                (dir_ / "portal" / "02000023.bin").string() + ": failed to fill whole buffer"));
  EXPECT_THAT(r.out, HasSubstr("undecodable records stored undecoded: 1"));
  EXPECT_THAT(r.out, HasSubstr("kinematics asset: 0 setups, 1 motion tables"));
  EXPECT_EQ(run_kdr("cat " + quoted(dir_ / "out.kdr") + " vuz/portal 0x02000023", dir_.path()).out, "bad");
  // Warnings are not chatter: --quiet keeps them.
  r = convert("--skip-undecodable --quiet");
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.err, StartsWith("kdr: warning: cannot decode setup"));
}

// Inputs for the option tests: a portal folder, a cell folder, and a second
// portal folder whose name says nothing of its role.
class ConvertInputsCliTest : public ConvertCliTest {
 protected:
  // The fixture adds a cell folder with two records and a portal-like folder named extra holding
  // one record. The record contents are short strings rather than built records.
  void SetUp() override {
    ConvertCliTest::SetUp();
    std::filesystem::create_directories(dir_ / "cell");
    write_file(dir_ / "cell" / "A9B4FFFE.bin", "info");
    write_file(dir_ / "cell" / "A9B40100.bin", "env cell");
    std::filesystem::create_directories(dir_ / "extra");
    write_file(dir_ / "extra" / "0A000001.bin", "audio");
  }
  // Quotes a path inside the fixture's folder for the shell.
  std::string p(std::string_view name) const { return quoted(dir_ / name); }
  // `args` may place -o itself, among the inputs.
  testing::CommandResult convert_to(const std::string& args, const std::string& out) {
    const bool placed = args.find(" -o ") != std::string::npos;
    return run_kdr("convert -q " + args + (placed ? "" : " -o " + quoted(dir_ / out)), dir_.path());
  }
};

// A path after --portal's or --cell's single path is a positional input, whose namespace and role
// come from its own name.
TEST_F(ConvertInputsCliTest, PortalAndCellTakeOnePathEach) {
  // The path after the option's one path is a positional input, whose
  // namespace comes from its name.
  struct Case {
    std::string args;
  } cases[] = {{"--portal " + p("portal") + " " + p("cell")}, {"--cell " + p("cell") + " " + p("portal")}};
  const std::set<Key> expected = {kAssetKey,
                                  kManifestKey,
                                  kPageMapKey,
                                  {"vuz/portal", 0x02000023},
                                  {"vuz/portal", 0x03000023},
                                  {"vuz/portal", 0x09000023},
                                  {"vuz/cell", 0xA9B4FFFE},
                                  {"vuz/cell", 0xA9B40100}};
  // Both argument orders must give the same key set and a kinematics asset that still finds the
  // setup's table.
  for (const auto& c : cases) {
    auto r = convert_to(c.args, "one.kdr");
    ASSERT_EQ(r.status, 0) << c.args << ": " << r.err;
    EXPECT_EQ(archive_keys(dir_ / "one.kdr", dir_.path()), expected) << c.args;
    // The kinematics asset keeps its setup: the portal input was not taken for cells.
    EXPECT_EQ(asset_of(dir_ / "one.kdr", dir_.path()).default_motion_table_for_setup(0x02000023), 0x09000023u)
        << c.args;
  }
  // Repeating the option is how several inputs of one role are given.
  auto r = convert_to("--portal " + p("portal") + " --portal " + p("extra"), "two.kdr");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(archive_keys(dir_ / "two.kdr", dir_.path()).contains(Key{"vuz/portal", 0x0A000001}));
}

// Each cell record gets its type from the cell role: 0xFE for the FFFE record and 0xFD for the
// 0100 record. This holds whether the role comes from the folder's name or from --cell, and
// whatever namespace label is set.
TEST_F(ConvertInputsCliTest, RecordKindsComeFromTheInputsRole) {
  // Type ids of the cell records, as ls lists them, by how the cell folder is given.
  struct Case {
    std::string args;
    std::string label;
  } cases[] = {
      {p("cell") + "/", "vuz/cell"},
      {"--cell " + p("cell") + " --namespace my/cells", "my/cells"},
      {"--cell " + p("cell"), "vuz/cell"},
  };
  // ls rows are filtered by the case's namespace label and by the 0xA9B4 id prefix, leaving
  // exactly the two cell records.
  for (const auto& c : cases) {
    auto r = convert_to("--portal " + p("portal") + " " + c.args, "kinds.kdr");
    ASSERT_EQ(r.status, 0) << c.args << ": " << r.err;
    auto ls = run_kdr("ls --json " + p("kinds.kdr"), dir_.path());
    ASSERT_EQ(ls.status, 0) << ls.err;
    std::map<std::string, std::string> types;
    for (const auto& row : nlohmann::json::parse(ls.out))
      if (row["namespace"] == c.label && row["file_id"].get<std::string>().starts_with("0xA9B4"))
        types[row["file_id"].get<std::string>()] = row["type_id"].get<std::string>();
    const std::map<std::string, std::string> expected = {{"0xA9B4FFFE", "0x000000FE"}, {"0xA9B40100", "0x000000FD"}};
    EXPECT_EQ(types, expected) << c.args;
  }
}

// Positional and optioned inputs are taken in the order they are written on the command line.
TEST_F(ConvertInputsCliTest, InputsAreAddedInTheOrderWritten) {
  // Each pair writes the same inputs in the same order, once with positional
  // inputs among the options and once with options only: same bytes.
  struct Case {
    std::string mixed;
    std::string options_only;
  } cases[] = {
      {"--portal " + p("portal") + " -o " + quoted(dir_ / "mixed.kdr") + " " + p("extra"),
       "--portal " + p("portal") + " --portal " + p("extra")},
      {p("extra") + " --portal " + p("portal"), "--portal " + p("extra") + " --portal " + p("portal")},
      {"--cell " + p("cell") + " " + p("extra") + " --portal " + p("portal"),
       "--cell " + p("cell") + " --portal " + p("extra") + " --portal " + p("portal")},
  };
  // Each mixed form and its options-only form must produce identical bytes.
  for (const auto& c : cases) {
    auto mixed = convert_to(c.mixed, "mixed.kdr");
    auto plain = convert_to(c.options_only, "plain.kdr");
    ASSERT_EQ(mixed.status, 0) << c.mixed << ": " << mixed.err;
    ASSERT_EQ(plain.status, 0) << c.options_only << ": " << plain.err;
    EXPECT_TRUE(read_file(dir_ / "mixed.kdr") == read_file(dir_ / "plain.kdr")) << c.mixed;
  }
  // And the order matters: the other order gives other bytes.
  ASSERT_EQ(convert_to("--portal " + p("extra") + " --portal " + p("portal"), "reversed.kdr").status, 0);
  ASSERT_EQ(convert_to("--portal " + p("portal") + " --portal " + p("extra"), "forward.kdr").status, 0);
  EXPECT_FALSE(read_file(dir_ / "reversed.kdr") == read_file(dir_ / "forward.kdr"));
}

// Any file whose stem parses as the id counts, whatever its extension, so 09000023.old clashes
// with 09000023.bin.
TEST_F(ConvertInputsCliTest, TwoFilesForOneRecordAreBothNamed) {
  write_file(dir_ / "portal" / "09000023.old", "a backup copy");
  auto r = convert();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "kdr: error: " + (dir_ / "portal" / "09000023.bin").string() + " and " +
                       (dir_ / "portal" / "09000023.old").string() + " both hold record 0x09000023; move one of them out of " +
                       (dir_ / "portal").string() + "\n");
  expect_untouched();
}

// A container and a folder with no permissions must each fail with status 1 and say "Permission
// denied", naming the input.
TEST_F(ConvertInputsCliTest, UnreadableInputsSayPermissionDenied) {
  const auto container = dir_ / "client_portal.dat";
  write_file(container, std::string(1024, '\0'));
  std::filesystem::permissions(container, std::filesystem::perms::none);
  std::filesystem::permissions(dir_ / "extra", std::filesystem::perms::none);
  // Root reads anything: run as nobody then, with the folders open to it.
  std::string as_user;
  // When running as root, the command runs under setpriv as uid and gid 65534. The test folder and
  // the portal folder are opened to all users so only the two closed inputs are refused.
  if (::geteuid() == 0) {
    as_user = "setpriv --reuid=65534 --regid=65534 --clear-groups ";
    std::filesystem::permissions(dir_.path(), std::filesystem::perms::all);
    std::filesystem::permissions(dir_ / "portal", std::filesystem::perms::all);
    // Every ancestor of the test folder, up to but not including the root, must let others
    // traverse it. Otherwise the unprivileged run could not reach the inputs, and the test is
    // skipped.
    for (auto p = dir_.path().parent_path(); p != p.root_path(); p = p.parent_path())
      if ((std::filesystem::status(p).permissions() & std::filesystem::perms::others_exec) == std::filesystem::perms::none)
        GTEST_SKIP() << p << " is closed to other users";
  }
  struct Case {
    std::filesystem::path input;
  } cases[] = {{container}, {dir_ / "extra"}};
  for (const auto& c : cases) {
    auto r = testing::run_command(as_user + KDR_BINARY + std::string(" convert ") + quoted(c.input) + " -o " +
                                      quoted(dir_ / "out.kdr"),
                                  dir_.path());
    EXPECT_EQ(r.status, 1) << c.input;
    EXPECT_THAT(r.err, StartsWith("kdr: error: cannot open game data file " + c.input.string() + ": Permission denied"))
        << c.input;
  }
  // Gives the owner back access to the extra folder, so it can be read and its content removed
  // afterwards.
  std::filesystem::permissions(dir_ / "extra", std::filesystem::perms::owner_all);
}

TEST_F(ConvertInputsCliTest, QuietHidesTheSummaryButNoWarning) {
  // {:02} zero-pads the names, note-00 to note-11, so they sort in number order. The warning names
  // the first ten and counts the other two.
  for (int i = 0; i < 12; ++i) write_file(dir_ / "portal" / fmt::format("note-{:02}.txt", i), "not a record");
  std::string named;
  for (int i = 0; i < 10; ++i) named += (i ? ", " : "") + (dir_ / "portal" / fmt::format("note-{:02}.txt", i)).string();
  const std::string warning =
      "kdr: warning: skipped 12 files whose names are not a record id (eight hexadecimal digits): " + named +
      " and 2 more\n";
  // The warning must be identical with no option, --quiet and -q. Only the summary on standard
  // output disappears.
  for (const std::string quiet : {"", " --quiet", " -q"}) {
    auto r = convert(quiet);
    ASSERT_EQ(r.status, 0) << quiet << ": " << r.err;
    EXPECT_EQ(r.err, warning) << quiet;
    EXPECT_EQ(r.out.empty(), !quiet.empty()) << quiet;
  }
}

// A file's role comes from its name, or from --portal or --cell, and is checked against its ids.
// Counts are given, for example 67 of 67 landblock ids.
TEST_F(SampleWorldConvertTest, AFilesRoleIsCheckedAgainstItsRecords) {
  // A cell file under a name without "cell" is guessed to be portal data:
  // refused, saying what it looks like. A role given explicitly stands, with
  // a warning carrying the same counts.
  std::filesystem::copy_file(world() / "client_cell_1.dat", path("data2.dat"),
                             std::filesystem::copy_options::overwrite_existing);
  std::filesystem::create_directories(path("cells"));
  struct Case {
    std::string args;
    int status;
    std::string err;
  } cases[] = {
      {"data2.dat", 1,
       "kdr: error: data2.dat looks like a cell file: 67 of 67 ids are landblock ids; pass it with --cell\n"},
      {"--portal data2.dat", 0,
       "kdr: warning: data2.dat was given with --portal but looks like a cell file: 67 of 67 ids are landblock "
       "ids; its records are stored as portal records\n"},
      {"--cell world/client_portal.dat", 0,
       "kdr: warning: world/client_portal.dat was given with --cell but looks like a portal file: 136 of 137 ids "
       "name a portal record kind in their high byte; its records are stored as cell records\n"},
      // --namespace moves the label, not the role the name gives.
      {"--namespace my/cells data2.dat", 1, "kdr: error: data2.dat looks like a cell file"},
      // A loose folder is checked the same way.
      {"world/cell/ --portal world/portal", 0, ""},
      {"--cell data2.dat --portal world/client_portal.dat", 0, ""},
  };
  // kdr runs from the suite folder with relative input names, so each message names the file
  // exactly as it was given.
  for (const auto& c : cases) {
    // Run where the inputs are, so that messages name them as given.
    auto r = testing::run_command("cd " + quoted(dir_->path()) + " && " + KDR_BINARY + " convert -q " + c.args + " -o out.kdr",
                                  dir_->path());
    // The error-status cases are the ones where the role came from the name alone; an explicit
    // role only warns.
    EXPECT_EQ(r.status, c.status) << c.args << ": " << r.err;
    EXPECT_THAT(r.err, StartsWith(c.err)) << c.args;
    if (c.err.empty()) {
      EXPECT_EQ(r.err, "") << c.args;
    }
  }
}

// The micro warning stays under -q because it is a warning, not a summary. Pruned mode keeps cell
// records and prints nothing to standard error.
TEST_F(SampleWorldConvertTest, MicroSaysACellInputContributesNothing) {
  auto r = run_kdr("convert -q " + inputs() + " --mode micro -o micro.kdr", dir_->path());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "kdr: warning: micro mode keeps no cell records: the input " +
                       (world() / "client_cell_1.dat").string() + " contributes nothing\n");
  // Pruned keeps cell records: nothing to say.
  r = run_kdr("convert -q " + inputs() + " --mode pruned -o pruned.kdr", dir_->path());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
}

// Both folders feed vuz/portal, so 0x0A000001 would be stored twice. The message names the folder
// of the first input and the file of the second.
TEST_F(ConvertCliTest, ARecordInTwoInputsNamesBoth) {
  put(0x0A000001, to_bytes("audio"));
  std::filesystem::create_directories(dir_ / "again");
  write_file(dir_ / "again" / "0A000001.bin", "again");
  auto r = convert("--portal " + quoted(dir_ / "again"));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "kdr: error: Duplicate namespaced file vuz/portal:0A000001 detected: it is in both " +
                       (dir_ / "portal").string() + " and " + (dir_ / "again" / "0A000001.bin").string() +
                       "; an archive holds one record per namespace and id\n");
  expect_untouched();
}

// A folder named 0E000002 and a link named 0E000004.bin that leads to no file are both skipped
// with one warning that lists each with its reason. The notes folder is not named like a record,
// so it is not mentioned.
TEST_F(ConvertCliTest, EntriesNamedLikeRecordsThatHoldNoneAreSkippedWithAWarning) {
  std::filesystem::create_directories(dir_ / "portal" / "0E000002");
  std::filesystem::create_symlink(dir_ / "nowhere", dir_ / "portal" / "0E000004.bin");
  // A folder and a link to a file, not named like records, are no news.
  std::filesystem::create_directories(dir_ / "portal" / "notes");
  auto r = convert("-q");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "kdr: warning: skipped 2 entries that are named like records but are no record files: " +
                       (dir_ / "portal" / "0E000002").string() + " (a folder), " +
                       (dir_ / "portal" / "0E000004.bin").string() + " (a link that leads nowhere)\n");
}

}  // namespace
}  // namespace kdr
