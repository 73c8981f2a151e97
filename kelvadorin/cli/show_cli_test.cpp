// `kdr show` through the executable: the kinds it decodes by default and on
// request, how numbers print, and its messages.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "kelvadorin/dat/file_type/motion_kinematics.hpp"
#include "kelvadorin/dat/file_type/motion_table.hpp"
#include "kelvadorin/dat/file_type/setup_model.hpp"
#include "kelvadorin/dat/file_type/spell_table.hpp"
#include "kelvadorin/testing/archive_builder.hpp"
#include "kelvadorin/testing/kdr_command.hpp"
#include "kelvadorin/testing/motion_builder.hpp"
#include "kelvadorin/testing/setup_builder.hpp"
#include "kelvadorin/testing/spell_builder.hpp"
#include "kelvadorin/testing/surface_builder.hpp"
#include "kelvadorin/testing/temp_dir.hpp"

namespace kdr {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testing::quoted;
using testing::run_kdr;
using testing::write_file;

// One record of each kind show tells apart, converted into one archive.
class ShowCliTest : public ::testing::Test {
 protected:
  // Writes one record of each kind into a portal directory as <id>.bin files, then runs kdr
  // convert on it to make world.kdr. The setup points at the motion table, whose cycle points at
  // the animation, so the tests can follow ids from one record to the next.
  void SetUp() override {
    SetupModel setup;
    setup.id = 0x02000001;
    setup.parts = {0x01000001};
    setup.value_a = 0x3F800000;  // a word kept bit for bit
    // 1.6f cannot be held exactly as a float, so it tests that the output prints "1.6" and not the
    // widened double.
    setup.sphere_a = Sphere{Vector3{0, 0, 0}, 1.6f};
    // The test expects the core record 0x4D4F544B to map 0x02000001 to this same id under
    // setup_defaults.
    setup.default_motion_table = 0x09000001;
    put(0x02000001, testing::build_setup(setup));
    put(0x03000001, testing::build_animation(testing::make_animation(0x03000001, {{{1, 0, 0}, {1, 0, 0, 0}}})));
    MotionTable table;
    table.id = 0x09000001;
    table.default_style = 0x80000003;
    // The fourth value, 2.5f, appears in the output as "framerate": 2.5.
    table.cycles[0x00030007].animations = {{0x03000001, 0, -1, 2.5f}};
    put(0x09000001, testing::build_motion_table(table));
    // The test expects this colour back as the hex string "0xFF8040C0".
    put(0x08000001, testing::build_surface(testing::coloured_surface(0xFF8040C0)));
    SpellTable spells;
    spells.id = SpellTable::FILE_ID;
    SpellBase bolt;
    bolt.name = "Flame Bolt";
    bolt.school = 1;
    bolt.base_range_constant = 1.6f;
    // Spell index 7 shows up in the JSON as the key "0x00000007".
    spells.spells[7] = bolt;
    put(SpellTable::FILE_ID, testing::build_spell_table(spells));
    // Type 0x0A has no decoder, so show prints these 16 bytes as a hex dump.
    put(0x0A000001, to_bytes("RIFF audio bytes"));
    auto r = run_kdr("convert -q --portal " + quoted(dir_ / "portal") + " -o " + quoted(archive()), dir_.path());
    ASSERT_EQ(r.status, 0) << r.err;
  }

  // The file name is the record's hex id plus ".bin"; the last test relies on this when it deletes
  // 0E00000E.bin.
  void put(uint32_t id, const Bytes& data) {
    std::filesystem::create_directories(dir_ / "portal");
    write_file(dir_ / "portal" / (hex_id(id) + ".bin"), as_chars(data));
  }
  std::filesystem::path archive() const { return dir_ / "world.kdr"; }
  testing::CommandResult show(const std::string& args) {
    return run_kdr("show " + quoted(archive()) + " " + args, dir_.path());
  }

  testing::TempDir dir_;
};

// Each case follows a JSON pointer under "/record" in show's output. json.value with a null
// default turns a missing path into a failed comparison instead of an exception.
TEST_F(ShowCliTest, EveryKindDecodesByDefaultFromItsKey) {
  struct Case {
    std::string key;
    std::string key_path;  // a JSON pointer into the output
    nlohmann::json value;
  } cases[] = {
      {"vuz/portal 0x02000001", "/default_motion_table", "0x09000001"},
      {"vuz/portal 0x09000001", "/cycles/0x00030007/animations/0/animation_id", "0x03000001"},
      {"vuz/portal 0x03000001", "/pos_frames/0/origin/x", 1.0},
      {"vuz/portal 0x0E00000E", "/spells/0x00000007/name", "Flame Bolt"},
      {"vuz/portal 0x08000001", "/color_value", "0xFF8040C0"},
      {"kelvadorin/core 0x4D4F544B", "/setup_defaults/0x02000001", "0x09000001"},
  };
  for (const auto& c : cases) {
    auto r = show(c.key);
    ASSERT_EQ(r.status, 0) << c.key << ": " << r.err;
    EXPECT_EQ(r.err, "") << c.key;
    const auto json = nlohmann::json::parse(r.out);
    EXPECT_EQ(json.value(nlohmann::json::json_pointer("/record" + c.key_path), nlohmann::json()), c.value) << c.key;
  }
}

TEST_F(ShowCliTest, FloatsPrintShortestAndBitExactWordsAsHex) {
  auto setup = show("vuz/portal 0x02000001");
  ASSERT_EQ(setup.status, 0) << setup.err;
  EXPECT_THAT(setup.out, HasSubstr("\"radius\": 1.6\n"));
  EXPECT_THAT(setup.out, HasSubstr("\"value_a\": \"0x3F800000\""));
  // The text the float would give if it were widened to double and printed in full.
  EXPECT_THAT(setup.out, Not(HasSubstr("1.600000023841858")));
  auto spells = show("vuz/portal 0x0E00000E");
  ASSERT_EQ(spells.status, 0) << spells.err;
  EXPECT_THAT(spells.out, HasSubstr("\"base_range_constant\": 1.6,"));
  auto table = show("vuz/portal 0x09000001");
  EXPECT_THAT(table.out, HasSubstr("\"framerate\": 2.5"));
}

// A record without a decoder, and any record with --as raw, prints as lines of offset, two groups
// of eight bytes, and the ASCII text, followed by a line holding the total length.
TEST_F(ShowCliTest, KindsWithoutADecoderAndRawPrintAHexDump) {
  const std::string dump =
      "00000000  52 49 46 46 20 61 75 64  69 6f 20 62 79 74 65 73  |RIFF audio bytes|\n"
      "00000010\n";
  for (const std::string args : {"vuz/portal 0x0A000001", "vuz/portal 0x0A000001 --as raw"}) {
    auto r = show(args);
    ASSERT_EQ(r.status, 0) << args << ": " << r.err;
    EXPECT_EQ(r.out, dump) << args;
    EXPECT_EQ(r.err, "") << args;
  }
  // A surface has a decoder, yet --as raw still dumps its bytes.
  auto r = show("vuz/portal 0x08000001 --as raw");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, StartsWith("00000000 "));
  EXPECT_EQ(r.err, "");
}

// A status of -1 leaves the exit status unchecked, since decoding another kind's bytes may succeed
// or fail. StartsWith lets the not-found case leave out its trailing archive path.
TEST_F(ShowCliTest, AskingForAnotherKindWarnsBeforeDecoding) {
  struct Case {
    std::string args;
    int status;
    std::string err;
  } cases[] = {
      {"vuz/portal 0x06000001 --as texture", 1, "kdr: error: vuz/portal:0x06000001 not found in "},
      {"vuz/portal 0x08000001 --as setup", -1,
       "kdr: warning: vuz/portal:0x08000001 is of kind surface; decoding it as setup anyway\n"},
      {"vuz/portal 0x0A000001 --as texture", 1,
       "kdr: warning: vuz/portal:0x0A000001 is of kind audio; decoding it as texture anyway\n"},
      {"vuz/portal 0x09000001 --as motion-table", 0, ""},
  };
  for (const auto& c : cases) {
    auto r = show(c.args);
    if (c.status >= 0) {
      EXPECT_EQ(r.status, c.status) << c.args;
    }
    EXPECT_THAT(r.err, StartsWith(c.err)) << c.args;
    // StartsWith("") matches anything, so an empty expectation is checked for exact equality
    // instead.
    if (c.err.empty()) {
      EXPECT_EQ(r.err, "") << c.args;
    }
  }
}

// --as takes what every other option takes: the kind's name or its type id.
TEST_F(ShowCliTest, AsTakesTheKindNamesAndTypeIdsLsTakes) {
  struct Case {
    std::string args;
    std::string key_path;
    nlohmann::json value;
  } cases[] = {
      {"vuz/portal 0x0E00000E --as table", "/spells/0x00000007/name", "Flame Bolt"},
      {"vuz/portal 0x0E00000E --as 0x0E", "/spells/0x00000007/name", "Flame Bolt"},
      {"vuz/portal 0x02000001 --as setup", "/default_motion_table", "0x09000001"},
      {"vuz/portal 0x02000001 --as 2", "/default_motion_table", "0x09000001"},
      {"vuz/portal 0x09000001 --as 0x09", "/default_style", "0x80000003"},
      {"vuz/portal 0x08000001 --as 8", "/color_value", "0xFF8040C0"},
  };
  for (const auto& c : cases) {
    auto r = show(c.args);
    ASSERT_EQ(r.status, 0) << c.args << ": " << r.err;
    EXPECT_EQ(r.err, "") << c.args;
    EXPECT_EQ(nlohmann::json::parse(r.out).value(nlohmann::json::json_pointer("/record" + c.key_path), nlohmann::json()),
              c.value)
        << c.args;
  }
  // The list every refusal message quotes, in the order show gives it.
  const std::string decoded =
      "kinds with a decoder: model, setup, animation, surface-texture, texture, surface, motion-table, table, "
      "landblock-info, kinematics";
  // Each refusal exits with status 2 and prints nothing on standard output. An unknown name gets a
  // "did you mean" suggestion and the "(by name or type id)" hint. A known kind with no decoder
  // gets neither, whether it is given by name or by type id.
  struct Refusal {
    std::string args;
    std::string err;
  } refusals[] = {
      // The names show once had for two kinds.
      {"vuz/portal 0x0E00000E --as spell-table", "kdr: error: unknown record kind 'spell-table' (did you mean "
                                                 "'table'?); " + decoded + " (by name or type id); raw prints any "
                                                 "record's bytes\n"},
      {"vuz/portal 0x01000001 --as gfx-surfaces", "kdr: error: unknown record kind 'gfx-surfaces' (did you mean "
                                                  "'model'?); " + decoded + " (by name or type id); raw prints any "
                                                  "record's bytes\n"},
      {"vuz/portal 0x0A000001 --as audio",
       "kdr: error: no decoder for record kind 'audio'; " + decoded + "; raw prints any record's bytes\n"},
      {"vuz/portal 0x0A000001 --as 0x0A",
       "kdr: error: no decoder for record kind 'audio'; " + decoded + "; raw prints any record's bytes\n"},
  };
  for (const auto& r : refusals) {
    auto got = show(r.args);
    EXPECT_EQ(got.status, 2) << r.args;
    EXPECT_EQ(got.err, r.err) << r.args;
    EXPECT_EQ(got.out, "") << r.args;
  }
  // Another table than the spell table decodes as it when asked, with a warning.
  SpellTable skills;
  // A table id other than the spell table's, put straight into an archive with build_archive
  // rather than through convert.
  skills.id = 0x0E000004;
  write_file(dir_ / "tables.kdr",
             as_chars(testing::build_archive({{"vuz/portal", 0x0E000004, 0x0E, testing::build_spell_table(skills)}})));
  auto other = run_kdr("show " + quoted(dir_ / "tables.kdr") + " vuz/portal 0x0E000004 --as table", dir_.path());
  EXPECT_EQ(other.status, 0) << other.err;
  EXPECT_EQ(other.err,
            "kdr: warning: vuz/portal:0x0E000004 is a table other than the spell table (0x0E00000E); decoding it as "
            "the spell table anyway\n");
}

// Each case still exits with status 0 and only adds a warning. The setup whose id field holds
// 0x02000001 is stored under 0x02000002, twelve zero bytes sit under the spell table's key and
// read as id 0, and the kinematics asset has its magic word reversed.
TEST_F(ShowCliTest, ARecordThatDescribesItselfWronglyIsWarnedAbout) {
  SetupModel setup;
  setup.id = 0x02000001;
  MotionKinematics asset;
  asset.magic = 0x4B544F4D;  // the bytes the wrong way round
  MemorySink written;
  ASSERT_TRUE(asset.write(written));
  // The last entry uses type 0xFFFFFF01 for a record in the kelvadorin/core namespace.
  const Bytes archive = testing::build_archive({{"vuz/portal", 0x02000002, 0x02, testing::build_setup(setup)},
                                               {"vuz/portal", 0x0E00000E, 0x0E, Bytes(12, std::byte{0})},
                                               {"vuz/portal", 0x02000001, 0x02, testing::build_setup(setup)},
                                               {"kelvadorin/core", 0x4D4F544B, 0xFFFFFF01, written.bytes()}});
  write_file(dir_ / "odd.kdr", as_chars(archive));
  struct Case {
    std::string args;
    std::string err;
  } cases[] = {
      {"vuz/portal 0x02000002",
       "kdr: warning: vuz/portal:0x02000002 holds the id 0x02000001 in its own id field; it may be damaged or stored "
       "under the wrong key\n"},
      {"vuz/portal 0x0E00000E",
       "kdr: warning: vuz/portal:0x0E00000E holds the id 0x00000000 in its own id field; it may be damaged or stored "
       "under the wrong key\n"},
      {"vuz/portal 0x02000001", ""},
      {"kelvadorin/core 0x4D4F544B",
       "kdr: warning: kelvadorin/core:0x4D4F544B has the magic 0x4B544F4D, not the kinematics asset's 0x4D4F544B; it "
       "may be damaged\n"},
  };
  for (const auto& c : cases) {
    auto r = run_kdr("show " + quoted(dir_ / "odd.kdr") + " " + c.args, dir_.path());
    EXPECT_EQ(r.status, 0) << c.args << ": " << r.err;
    EXPECT_EQ(r.err, c.err) << c.args;
  }
}

// Each case must exit with a nonzero status, print nothing on standard output, and give exactly
// this message.
TEST_F(ShowCliTest, MissingEntriesAndUnknownKindsAreNamed) {
  const std::string a = archive().string();
  struct Case {
    std::string args;
    std::string err;
  } cases[] = {
      {"vuz/portal 0x0E00000F", "kdr: error: vuz/portal:0x0E00000F not found in " + a + "\n"},
      {"vuz/cell 0x0E00000E",
       "kdr: error: namespace 'vuz/cell' is not in " + a + "; it holds kelvadorin/core, vuz/portal\n"},
      {"vuz/portal 0x02000001 --as sprite",
       "kdr: error: unknown record kind 'sprite'; kinds with a decoder: model, setup, animation, surface-texture, "
       "texture, surface, motion-table, table, landblock-info, kinematics (by name or type id); raw prints any "
       "record's bytes\n"},
  };
  for (const auto& c : cases) {
    auto r = show(c.args);
    EXPECT_NE(r.status, 0) << c.args;
    EXPECT_EQ(r.err, c.err) << c.args;
    EXPECT_EQ(r.out, "") << c.args;
  }
  // cat and spells say it the same way.
  auto cat = run_kdr("cat " + quoted(archive()) + " vuz/portal 0x0B000001", dir_.path());
  EXPECT_EQ(cat.status, 1);
  EXPECT_EQ(cat.err, "kdr: error: vuz/portal:0x0B000001 not found in " + a + "\n");
  const auto no_spells = dir_ / "no-spells.kdr";
  // Deleting the spell table's file and converting again yields an archive that lacks it, for the
  // spells command to report.
  std::filesystem::remove(dir_ / "portal" / "0E00000E.bin");
  ASSERT_EQ(run_kdr("convert -q --portal " + quoted(dir_ / "portal") + " -o " + quoted(no_spells), dir_.path()).status, 0);
  auto spells = run_kdr("spells " + quoted(no_spells), dir_.path());
  EXPECT_EQ(spells.status, 1);
  EXPECT_EQ(spells.err, "kdr: error: vuz/portal:0x0E00000E not found in " + no_spells.string() + "\n");
}

}  // namespace
}  // namespace kdr
