/*
 * Tests the conversion tool: namespace resolution, mode names and manifests, and whole
 * convert_to_archive runs over temporary folders of record files named by their id. Each run test
 * builds its inputs with put and the testing builders, converts, then reopens the archive with
 * KdrReader to check keys, payload order, kinds and the derived kinematics asset. Failure tests
 * first write "old" to the output and check it is still there afterwards. The ConvertRunTest
 * fixture shares one portal and one cell folder. Some tests call SetUp again to restore those
 * folders after a case has overwritten a record.
 */
#include "kelvadorin/tools/dat2kdr.hpp"

#include <gtest/gtest.h>

#include <gmock/gmock.h>

#include <set>
#include <utility>

#include <fmt/format.h>

#include "kelvadorin/dat/archive/reader.hpp"
#include "kelvadorin/dat/byte_cursor.hpp"
#include "kelvadorin/dat/file_type/motion_kinematics.hpp"
#include "kelvadorin/testing/byte_writer.hpp"
#include "kelvadorin/testing/motion_builder.hpp"
#include "kelvadorin/testing/run_command.hpp"
#include "kelvadorin/testing/setup_builder.hpp"
#include "kelvadorin/testing/temp_dir.hpp"

namespace kdr {
namespace {

// Inference looks only at the stem of the last path component, in any ASCII case. "excellent.dat"
// holds "cell" and maps to vuz/cell, while "cel.dat" does not. "/data/cell/client_portal.dat" maps
// to portal because the folder is ignored. Trailing slashes are passed over, so "world/Cells//"
// still maps to cell. For "cell.tar.gz" the stem is "cell.tar".
TEST(ResolveNamespaceHintTest, ExplicitThenPresetThenFileName) {
  struct Case {
    std::optional<std::string> explicit_label;
    std::string path;
    std::optional<std::string> preset;
    std::string expect;
  } cases[] = {
      {"derived/test", "client_portal.dat", "vuz/portal", "derived/test"},
      {std::nullopt, "client_portal.dat", std::nullopt, "vuz/portal"},
      {std::nullopt, "client_cell_1.dat", std::nullopt, "vuz/cell"},
      {std::nullopt, "CLIENT_CELL_1.DAT", std::nullopt, "vuz/cell"},
      {std::nullopt, "/data/cell/client_portal.dat", std::nullopt, "vuz/portal"},
      {std::nullopt, "excellent.dat", std::nullopt, "vuz/cell"},
      {std::nullopt, "cel.dat", std::nullopt, "vuz/portal"},
      {std::nullopt, "/data/", std::nullopt, "vuz/portal"},
      {std::nullopt, "world/cell/", std::nullopt, "vuz/cell"},
      {std::nullopt, "world/Cells//", std::nullopt, "vuz/cell"},
      {std::nullopt, "", std::nullopt, "vuz/portal"},
      {std::nullopt, "cell.tar.gz", std::nullopt, "vuz/cell"},
      {std::nullopt, "x\xFF" "cell.dat", std::nullopt, "vuz/portal"},
      {std::nullopt, "client_cell_1.dat", "", ""},  // a preset is not validated here
      // The library takes every label the format allows, even those kdr
      // convert refuses because no extraction could write them as folders.
      {"a/../b", "a.dat", std::nullopt, "a/../b"},
      {"/a//b/", "a.dat", std::nullopt, "/a//b/"},
      {"a\tb", "a.dat", std::nullopt, "a\tb"},
      {"", "client_portal.dat", std::nullopt, "Invalid namespace: namespace label cannot be empty"},
      {std::string(33, 'x'), "a.dat", std::nullopt,
       "Invalid namespace: namespace label '" + std::string(33, 'x') + "' exceeds 32 bytes"},
  };
  // Empty optionals stand for "not given", so each case runs through the same call shape as the
  // tool's own callers.
  for (const auto& c : cases) {
    std::optional<std::string_view> e, p;
    if (c.explicit_label) e = *c.explicit_label;
    if (c.preset) p = *c.preset;
    auto r = resolve_namespace_hint(e, c.path, p);
    // Any error that is not a Validation error becomes "wrong kind", so it fails the comparison
    // instead of matching by its text.
    std::string got = r ? *r : (r.error().is<ToolError::Validation>() ? r.error().display() : "wrong kind");
    EXPECT_EQ(got, c.expect) << c.path;
  }
}

// A record file's name must be exactly eight hexadecimal digits. Seven digits or a leading sign
// are counted in skipped_files and named in a single warning, not read.
TEST(ConvertToArchiveTest, AddsInputsInOrderAndIdsAscending) {
  testing::TempDir dir;
  std::filesystem::create_directories(dir / "in_cell");
  std::filesystem::create_directories(dir / "p");
  testing::write_file(dir / "p" / "01000002.bin", "b");
  testing::write_file(dir / "p" / "01000001.bin", "a");
  testing::write_file(dir / "p" / "0200000.bin", "seven digits: skipped");
  testing::write_file(dir / "p" / "+2000003.bin", "sign: skipped");
  testing::write_file(dir / "in_cell" / "0001FFFE.bin", "c");
  ConvertOptions options;
  // With no presets, roles come from the folder names: "p" becomes vuz/portal and "in_cell"
  // becomes vuz/cell.
  options.inputs = {{dir / "p", std::nullopt}, {dir / "in_cell", std::nullopt}};
  auto summary = convert_to_archive(options, dir / "o.kdr");
  ASSERT_TRUE(summary) << summary.error().display();
  EXPECT_EQ(summary->records, 3u);
  EXPECT_EQ(summary->skipped_files, 2u);
  // The two skipped paths are listed with the "+" name first, ahead of the "0" name.
  EXPECT_EQ(summary->warnings, std::vector<std::string>{"skipped 2 files whose names are not a record id (eight "
                                                        "hexadecimal digits): " +
                                                        (dir / "p" / "+2000003.bin").string() + ", " +
                                                        (dir / "p" / "0200000.bin").string()});
  EXPECT_EQ(summary->entries_per_namespace.at("vuz/cell"), 1u);
  auto reader = KdrReader::open(dir / "o.kdr");
  ASSERT_TRUE(reader);
  // Payloads are in adding order: portal ids ascending, then the cell input.
  EXPECT_LT(reader->find_entry_in_namespace("vuz/portal", 0x01000001)->offset,
            reader->find_entry_in_namespace("vuz/portal", 0x01000002)->offset);
  EXPECT_LT(reader->find_entry_in_namespace("vuz/portal", 0x01000002)->offset,
            reader->find_entry_in_namespace("vuz/cell", 0x0001FFFE)->offset);
  // The cell role gives this record the kind 0xFE, with no label involved.
  EXPECT_EQ(reader->find_entry_in_namespace("vuz/cell", 0x0001FFFE)->type_id, 0xFEu);
}

// Inputs are opened before the output is written, so a missing folder fails as DatOpen and leaves
// the old file byte for byte.
TEST(ConvertToArchiveTest, MissingInputFailsBeforeTouchingTheOutput) {
  testing::TempDir dir;
  testing::write_file(dir / "o.kdr", "old");
  ConvertOptions options;
  options.inputs = {{dir / "nope", std::nullopt}};
  auto r = convert_to_archive(options, dir / "o.kdr");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<ToolError::DatOpen>());
  EXPECT_EQ(testing::read_file(dir / "o.kdr"), "old");
}

// A record under the key of a derived entry would collide with it, or with
// the integrity manifest left out, be stored as one of the wrong kind.
TEST(ConvertToArchiveTest, ARecordUnderADerivedEntrysKeyIsRefused) {
  // The integrity key is refused even with integrity off. The explicit namespace puts every record
  // into the core namespace, where the derived keys live.
  const struct {
    const char* name;
    bool integrity;
    std::string_view what;
  } cases[] = {{"494E5447.bin", true, "the integrity manifest"},
               {"494E5447.bin", false, "the integrity manifest"},
               {"4D4F544B.bin", false, "the kinematics asset"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    std::filesystem::create_directories(dir / "p");
    testing::write_file(dir / "p" / "0E00000E.bin", "spells");
    testing::write_file(dir / "p" / c.name, "mine");
    testing::write_file(dir / "o.kdr", "old");
    ConvertOptions options;
    options.inputs = {{dir / "p", std::string(VUZ_PORTAL_NAMESPACE)}};
    options.explicit_namespace = std::string(CORE_NAMESPACE);
    options.integrity = c.integrity;
    auto r = convert_to_archive(options, dir / "o.kdr");
    ASSERT_FALSE(r);
    // The hex in the message is the first eight characters of the offending file's name, so the
    // error points at the file itself.
    EXPECT_EQ(r.error().display(),
              fmt::format("{}: kelvadorin/core:0x{} is the key of {}, which the conversion derives; a record cannot "
                          "take it",
                          (dir / "p" / c.name).string(), std::string_view(c.name).substr(0, 8), c.what));
    EXPECT_EQ(testing::read_file(dir / "o.kdr"), "old");
  }
}

// ---------------------------------------------------------------------------
// The whole run: modes, derivation from the inputs, decode failures.

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Key = std::pair<std::string, uint32_t>;

// Creates the folder if needed and writes the record under its hex id plus ".bin". Writing over an
// existing id replaces that record.
void put(const std::filesystem::path& dir, uint32_t id, const Bytes& data) {
  std::filesystem::create_directories(dir);
  testing::write_file(dir / (hex_id(id) + ".bin"), as_chars(data));
}

// A setup with one part; a nullopt table gives a setup that names no default motion table, as
// 0x02000030 does in the fixture.
Bytes setup_naming(uint32_t id, std::optional<uint32_t> motion_table) {
  SetupModel s;
  s.id = id;
  s.parts = {0x01000001};
  s.default_motion_table = motion_table;
  return testing::build_setup(s);
}

// Builds one entry that plays each listed id in order at the given framerate.
MotionEntry plays(std::vector<uint32_t> animations, float framerate = 30.0f) {
  MotionEntry e;
  for (uint32_t id : animations) e.animations.push_back({id, 0, -1, framerate});
  return e;
}

// Motion table 0x09000023 in style 0x80000003: a forward cycle playing
// 0x03000023 at 2.5 frames a second, and a turn with omega only.
Bytes creature_table(uint32_t forward_animation = 0x03000023) {
  MotionTable t;
  t.id = 0x09000023;
  t.default_style = 0x80000003;
  // creature_asset expects this cycle to derive the velocity (2.5, 0, 0), matching the 2.5
  // framerate over the stepping animation.
  t.cycles[0x00030007] = plays({forward_animation}, 2.5f);
  // Only forward cycles have their animations read, so 0x03000024 can hold bytes that are no
  // animation at all.
  MotionEntry turn = plays({0x03000024});  // not forward: its animation is never read
  turn.omega = Vector3{0, 0, 1.5f};
  t.cycles[0x0003000D] = turn;
  return testing::build_motion_table(t);
}

// Truncates a valid record so that its decoder fails partway through.
Bytes cut(Bytes bytes, size_t size) {
  bytes.resize(size);
  return bytes;
}

Bytes stepping_animation(uint32_t id) {
  return testing::build_animation(testing::make_animation(id, {{{1, 0, 0}, {1, 0, 0, 0}}}, 2));
}

// The asset every mode must derive from the fixture. Only setup 0x02000023 appears in
// setup_defaults, because 0x02000030 names no table. The turn keeps only its omega.
MotionKinematics creature_asset() {
  MotionKinematics asset = MotionKinematics::create();
  asset.setup_defaults[0x02000023] = 0x09000023;
  auto table = MotionKinematicsTable::create(0x09000023, 0x80000003);
  table.cycles[0x00030007] = {Vector3{2.5f, 0, 0}, std::nullopt};
  table.cycles[0x0003000D] = {std::nullopt, Vector3{0, 0, 1.5f}};
  asset.tables[0x09000023] = table;
  return asset;
}

// What follows the message of a record that fails the run.
const std::string kSkipHint =
    "\n(convert with --skip-undecodable to store such records undecoded, leave them out of the kinematics asset and "
    "go on)";

// A portal folder of every kind the modes tell apart, the creature's setup,
// motion table and animation among them, and a cell folder.
class ConvertRunTest : public ::testing::Test {
 protected:
  // One record for each kind the modes tell apart, plus three cell records. put overwrites files,
  // so calling SetUp again restores any record a test replaced.
  void SetUp() override {
    put(portal(), 0x01000001, to_bytes("model"));
    put(portal(), 0x02000023, setup_naming(0x02000023, 0x09000023));
    put(portal(), 0x02000030, setup_naming(0x02000030, std::nullopt));
    put(portal(), 0x03000023, stepping_animation(0x03000023));
    put(portal(), 0x03000024, to_bytes("unreferenced, never decoded"));
    put(portal(), 0x06000001, to_bytes("texture"));
    put(portal(), 0x09000023, creature_table());
    put(portal(), 0x0A000001, to_bytes("audio"));
    put(portal(), 0x0E000004, to_bytes("skills"));
    put(portal(), 0x0E000099, to_bytes("other table"));
    put(portal(), 0x10000001, to_bytes("clothing"));
    put(cell(), 0xA9B4FFFF, to_bytes("land"));
    put(cell(), 0xA9B4FFFE, to_bytes("info"));
    put(cell(), 0xA9B40100, to_bytes("env cell"));
  }

  std::filesystem::path portal() const { return dir_ / "portal"; }
  std::filesystem::path cell() const { return dir_ / "cell"; }
  std::filesystem::path out() const { return dir_ / "out.kdr"; }

  // Presets fix the roles explicitly, so the results do not depend on the temporary folder names.
  ToolResult<ConvertSummary> convert(ConvertMode mode = ConvertMode::Full, bool skip = false) {
    ConvertOptions options;
    options.inputs = {{portal(), std::string(VUZ_PORTAL_NAMESPACE)}, {cell(), std::string(VUZ_CELL_NAMESPACE)}};
    options.mode = mode;
    options.skip_undecodable = skip;
    return convert_to_archive(options, out());
  }

  // Walks every entry until next yields an empty value. A read error fails the test and ends the
  // walk.
  static std::set<Key> keys(const std::filesystem::path& archive) {
    std::set<Key> out;
    auto reader = KdrReader::open(archive);
    EXPECT_TRUE(reader);
    if (!reader) return out;
    auto it = reader->entries();
    while (true) {
      auto entry = it.next();
      EXPECT_TRUE(entry);
      if (!entry || !*entry) break;
      out.insert({std::string((*entry)->namespace_label()), (*entry)->file_id});
    }
    return out;
  }

  // Checks the core entry's kind, then decodes it. On any failure it returns an empty asset, so
  // later comparisons fail instead of dereferencing nothing.
  static MotionKinematics asset_of(const std::filesystem::path& archive) {
    auto reader = KdrReader::open(archive);
    EXPECT_TRUE(reader);
    if (!reader) return {};
    auto entry = reader->find_entry_in_namespace(CORE_NAMESPACE, MotionKinematics::FILE_ID);
    EXPECT_TRUE(entry);
    if (entry) {
      EXPECT_EQ(entry->type_id, MotionKinematics::TYPE_ID);
    }
    auto bytes = reader->get_file_in_namespace(CORE_NAMESPACE, MotionKinematics::FILE_ID);
    EXPECT_TRUE(bytes);
    if (!bytes) return {};
    ByteCursor c(*bytes);
    auto asset = MotionKinematics::read(c);
    EXPECT_TRUE(asset) << asset.error().description();
    return asset ? *asset : MotionKinematics{};
  }

  // The run fails with `message` and leaves the old output in place.
  void expect_failure(ToolResult<ConvertSummary> r, const std::string& message) {
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is<ToolError::AssetDerivation>());
    EXPECT_EQ(r.error().display(), message);
    EXPECT_EQ(testing::read_file(out()), "old");
  }

  testing::TempDir dir_;
};

// all holds 11 portal records, 3 cell records and the asset, 15 keys in total. Input records stay
// at 14 in every mode because the asset is derived, not read. For pruned, 5 keys are dropped,
// leaving 10 entries. For micro only 2 keys remain, so 15 − 2 = 13 records are dropped.
TEST_F(ConvertRunTest, ModesKeepTheirRecordsAndAlwaysAddTheSameAsset) {
  const Key asset{"kelvadorin/core", 0x4D4F544B};
  std::set<Key> all = {asset};
  for (uint32_t id : {0x01000001u, 0x02000023u, 0x02000030u, 0x03000023u, 0x03000024u, 0x06000001u, 0x09000023u,
                      0x0A000001u, 0x0E000004u, 0x0E000099u, 0x10000001u})
    all.insert({"vuz/portal", id});
  for (uint32_t id : {0xA9B4FFFFu, 0xA9B4FFFEu, 0xA9B40100u}) all.insert({"vuz/cell", id});
  std::set<Key> pruned = all;
  for (uint32_t id : {0x03000023u, 0x03000024u, 0x06000001u, 0x09000023u, 0x10000001u})
    pruned.erase({"vuz/portal", id});
  const std::set<Key> micro = {asset, {"vuz/portal", 0x0E000004}};

  struct Case {
    ConvertMode mode;
    const std::set<Key>& keep;
  } cases[] = {{ConvertMode::Full, all}, {ConvertMode::Pruned, pruned}, {ConvertMode::Micro, micro}};
  for (const auto& c : cases) {
    auto summary = convert(c.mode);
    ASSERT_TRUE(summary) << summary.error().display();
    EXPECT_EQ(keys(out()), c.keep) << convert_mode_name(c.mode);
    EXPECT_EQ(summary->records, 14u);
    EXPECT_EQ(summary->entries, c.keep.size());
    EXPECT_EQ(summary->dropped, all.size() - c.keep.size());
    EXPECT_EQ(summary->entries_per_namespace.at("kelvadorin/core"), 1u);
    // Reduced modes drop records from the archive, never from derivation.
    EXPECT_EQ(asset_of(out()), creature_asset()) << convert_mode_name(c.mode);
    // Both setups are still decoded in micro, even though micro stores neither of them.
    EXPECT_EQ(summary->setups, 2u);
    EXPECT_EQ(summary->motion_tables, 1u);
    EXPECT_EQ(summary->animations, 1u);
    // asset_bytes must equal the size of the expected asset serialised independently into a memory
    // sink.
    MemorySink sink;
    ASSERT_TRUE(creature_asset().write(sink));
    EXPECT_EQ(summary->asset_bytes, sink.bytes().size());
    // Micro keeps no cell records, and says so: the cell input adds nothing.
    const std::vector<std::string> warnings =
        c.mode == ConvertMode::Micro
            ? std::vector<std::string>{"micro mode keeps no cell records: the input " + cell().string() +
                                       " contributes nothing"}
            : std::vector<std::string>{};
    EXPECT_EQ(summary->warnings, warnings) << convert_mode_name(c.mode);
  }
}

// The explicit label puts both inputs into "my/world". Their presets still decide the record kinds
// and which input feeds derivation.
TEST_F(ConvertRunTest, RecordKindsComeFromTheInputsRoleNotFromALabel) {
  ConvertOptions options;
  options.inputs = {{portal(), std::string(VUZ_PORTAL_NAMESPACE)}, {cell(), std::string(VUZ_CELL_NAMESPACE)}};
  options.explicit_namespace = "my/world";
  options.mode = ConvertMode::Pruned;
  auto summary = convert_to_archive(options, out());
  ASSERT_TRUE(summary) << summary.error().display();
  auto reader = KdrReader::open(out());
  ASSERT_TRUE(reader);
  // Cell records keep their cell kinds, and the pruned mode keeps all three.
  for (auto [id, kind] : {std::pair{0xA9B4FFFFu, 0xFFu}, {0xA9B4FFFEu, 0xFEu}, {0xA9B40100u, 0xFDu}}) {
    auto entry = reader->find_entry_in_namespace("my/world", id);
    ASSERT_TRUE(entry) << hex_id(id);
    EXPECT_EQ(entry->type_id, kind);
  }
  // The cell input feeds no derivation even under a shared label.
  EXPECT_EQ(asset_of(out()), creature_asset());
}

// The textures input holds only a texture, which pruned drops, hence the warning for 1 record.
TEST_F(ConvertRunTest, AModeThatKeepsNoneOfAnInputsRecordsSaysSo) {
  std::filesystem::create_directories(dir_ / "textures");
  put(dir_ / "textures", 0x06000002, to_bytes("texture"));
  ConvertOptions options;
  options.inputs = {{portal(), std::string(VUZ_PORTAL_NAMESPACE)}, {dir_ / "textures", std::string(VUZ_PORTAL_NAMESPACE)}};
  options.mode = ConvertMode::Pruned;
  auto summary = convert_to_archive(options, out());
  ASSERT_TRUE(summary) << summary.error().display();
  EXPECT_EQ(summary->warnings,
            std::vector<std::string>{"pruned mode keeps none of the 1 records of " + (dir_ / "textures").string()});
}

// Inputs without records are reported together in one error, before the output is touched.
TEST(ConvertToArchiveTest, InputsWithoutRecordsAreAnErrorNamingThem) {
  testing::TempDir dir;
  std::filesystem::create_directories(dir / "empty");
  std::filesystem::create_directories(dir / "notes");
  testing::write_file(dir / "notes" / "readme.txt", "not a record");
  testing::write_file(dir / "o.kdr", "old");
  ConvertOptions options;
  options.inputs = {{dir / "empty", std::nullopt}, {dir / "notes", std::nullopt}};
  auto r = convert_to_archive(options, dir / "o.kdr");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "no records in " + (dir / "empty").string() + ", " + (dir / "notes").string() +
                                     ": a record folder holds files named by their id in eight hexadecimal digits "
                                     "(0A000001.bin), a container file is recognised by its header");
  EXPECT_EQ(testing::read_file(dir / "o.kdr"), "old");
}

// Parsing is case-sensitive, so "Full" is rejected. The manifests are compared by rule count only.
TEST(ConvertModeTest, NamesRoundTripAndOnlyReducedModesHaveManifests) {
  for (ConvertMode mode : {ConvertMode::Full, ConvertMode::Pruned, ConvertMode::Micro})
    EXPECT_EQ(parse_convert_mode(convert_mode_name(mode)), mode);
  EXPECT_EQ(parse_convert_mode("Full"), std::nullopt);
  EXPECT_FALSE(manifest_for_mode(ConvertMode::Full));
  EXPECT_EQ(manifest_for_mode(ConvertMode::Pruned)->rules.size(), StripperManifest::logic_only().rules.size());
  EXPECT_EQ(manifest_for_mode(ConvertMode::Micro)->rules.size(), StripperManifest::micro().rules.size());
}

// setups counts 3: both portal setups plus the repeated 0x02000023 from the second input.
// Whichever input comes last supplies the values the asset keeps. The second pass overwrites the
// first pass's output.
TEST_F(ConvertRunTest, LaterInputsWinForRepeatedSetupsAndTablesWhateverTheirLabel) {
  // The same setup and table in a second, non-cell input naming other values.
  const auto other = dir_ / "derived";
  put(other, 0x02000023, setup_naming(0x02000023, 0x09000099));
  MotionTable t;
  t.id = 0x09000023;
  t.default_style = 0x8000003D;
  put(other, 0x09000023, testing::build_motion_table(t));
  for (bool other_last : {true, false}) {
    ConvertOptions options;
    ConvertInputSpec a{portal(), std::string(VUZ_PORTAL_NAMESPACE)}, b{other, std::string("derived/extra")};
    options.inputs = other_last ? std::vector{a, b} : std::vector{b, a};
    auto summary = convert_to_archive(options, out());
    ASSERT_TRUE(summary) << summary.error().display();
    EXPECT_EQ(summary->setups, 3u);
    MotionKinematics asset = asset_of(out());
    EXPECT_EQ(asset.default_motion_table_for_setup(0x02000023), other_last ? 0x09000099u : 0x09000023u);
    EXPECT_EQ(asset.default_style_for_motion_table(0x09000023), other_last ? 0x8000003Du : 0x80000003u);
  }
}

// Each expected description comes from running the same decoder on the same bytes, so the test
// does not hard-code decoder text.
TEST_F(ConvertRunTest, UndecodableAssetsFailWithTheDecodersDescriptionOrBecomeWarnings) {
  struct Case {
    std::string what;
    uint32_t id;
    Bytes bytes;
    DecodeError error;
  } cases[] = {
      {"setup", 0x02000030, to_bytes("short"),
       [] {
         Bytes b = to_bytes("short");
         ByteCursor c(b);
         return SetupModel::unpack(c).error();
       }()},
      {"motion table", 0x09000023, cut(creature_table(), 30), MotionTable::unpack(cut(creature_table(), 30)).error()},
      {"animation", 0x03000023, to_bytes("tiny"), Animation::unpack(to_bytes("tiny")).error()},
  };
  for (const auto& c : cases) {
    // Restores the fixture before each case replaces its record and writes the "old" output.
    SetUp();
    put(portal(), c.id, c.bytes);
    testing::write_file(out(), "old");
    // The record's own file is named, not only its folder.
    const std::string message = "cannot decode " + c.what + " vuz/portal:0x" + hex_id(c.id) + " in " +
                                (portal() / (hex_id(c.id) + ".bin")).string() + ": " + c.error.description();
    expect_failure(convert(), message + kSkipHint);

    auto summary = convert(ConvertMode::Full, true);
    ASSERT_TRUE(summary) << summary.error().display();
    EXPECT_EQ(summary->undecodable, 1u) << c.what;
    EXPECT_EQ(summary->undecodable_stored, 1u) << c.what;
    ASSERT_EQ(summary->warnings.size(), 1u) << c.what;
    EXPECT_THAT(summary->warnings[0], ::testing::StartsWith(message));
    auto reader = KdrReader::open(out());
    ASSERT_TRUE(reader);
    EXPECT_EQ(reader->get_file_in_namespace("vuz/portal", c.id), c.bytes) << "still stored as bytes";
    // Pruned drops animations and motion tables: then the bytes are not stored either.
    auto pruned = convert(ConvertMode::Pruned, true);
    ASSERT_TRUE(pruned) << pruned.error().display();
    EXPECT_EQ(pruned->undecodable, 1u) << c.what;
    EXPECT_EQ(pruned->undecodable_stored, std::string(c.what) == "setup" ? 1u : 0u) << c.what;
  }
}

// Extending the fixture's setup file gives MAX_MODEL_RECORD_BYTES + 1 bytes of zeros. The
// message's 268435457 is 256 MiB (268435456) plus one.
TEST_F(ConvertRunTest, RecordsTooLargeToDecodeAreRefusedButStillStored) {
  // A sparse file: one byte past the limit, of zeros that compress to little.
  const auto huge = portal() / "02000030.bin";
  std::filesystem::resize_file(huge, MAX_MODEL_RECORD_BYTES + 1);
  testing::write_file(out(), "old");
  const std::string message = "cannot decode setup vuz/portal:0x02000030 in " + huge.string() +
                              ": it is 268435457 bytes, more than the 256 MiB a record decoded into a model may hold";
  expect_failure(convert(), message + kSkipHint);
  auto summary = convert(ConvertMode::Full, true);
  ASSERT_TRUE(summary) << summary.error().display();
  EXPECT_EQ(summary->warnings, std::vector<std::string>{message});
  auto reader = KdrReader::open(out());
  ASSERT_TRUE(reader);
  // The oversized record is stored at its full size even though it is refused for decoding.
  EXPECT_EQ(reader->find_entry_in_namespace("vuz/portal", 0x02000030)->size, MAX_MODEL_RECORD_BYTES + 1);
}

// With the bad 0x02000023 skipped, only 0x02000030 is decoded, so setups is 1. setup_defaults
// stays empty because that setup names no table, yet the table is still derived.
TEST_F(ConvertRunTest, SkippedAssetsAreLeftOutOfDerivation) {
  put(portal(), 0x02000023, to_bytes("bad"));
  auto summary = convert(ConvertMode::Pruned, true);
  ASSERT_TRUE(summary) << summary.error().display();
  EXPECT_EQ(summary->setups, 1u);
  MotionKinematics asset = asset_of(out());
  EXPECT_TRUE(asset.setup_defaults.empty());
  EXPECT_TRUE(asset.tables.contains(0x09000023));

  // The table playing a skipped animation cannot be derived and is named.
  SetUp();
  put(portal(), 0x03000023, to_bytes("bad"));
  summary = convert(ConvertMode::Full, true);
  ASSERT_TRUE(summary) << summary.error().display();
  EXPECT_EQ(summary->motion_tables, 0u);
  EXPECT_EQ(summary->animations, 0u);
  ASSERT_EQ(summary->warnings.size(), 1u);
  EXPECT_THAT(summary->warnings[0], HasSubstr("motion tables left out of the kinematics asset: 0x09000023"));
  asset = asset_of(out());
  EXPECT_TRUE(asset.tables.empty());
  EXPECT_EQ(asset.default_motion_table_for_setup(0x02000023), 0x09000023u);
}

// A referenced animation that no input holds fails the run even with skipping enabled, and even in
// micro mode.
TEST_F(ConvertRunTest, AMissingAnimationIsDerivationsError) {
  put(portal(), 0x09000023, creature_table(0x0300DEAD));
  testing::write_file(out(), "old");
  for (bool skip : {false, true})
    expect_failure(convert(ConvertMode::Micro, skip), "missing animation 0x0300DEAD while deriving motion kinematics");
}

// Cell inputs are never searched for animations, so an animation present only in the cell folder
// counts as missing.
TEST_F(ConvertRunTest, AnimationsInCellInputsAreNotLookedUp) {
  // Only the portal input can supply the referenced animation.
  std::filesystem::remove(portal() / "03000023.bin");
  put(cell(), 0x03000023, stepping_animation(0x03000023));
  testing::write_file(out(), "old");
  expect_failure(convert(), "missing animation 0x03000023 while deriving motion kinematics");
}

}  // namespace
}  // namespace kdr
