// End-to-end tests of `kdr spells`: sources, options, output and exit
// statuses. The export and the option parsing are tested beside the libraries.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "kelvadorin/testing/container_writer.hpp"
#include "kelvadorin/testing/kdr_command.hpp"
#include "kelvadorin/testing/run_command.hpp"
#include "kelvadorin/testing/spell_builder.hpp"
#include "kelvadorin/testing/temp_dir.hpp"

namespace kdr {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testing::read_file;
using testing::write_file;

// Each test gets a fresh temporary folder holding a loose record folder "portal" with one spell
// table. Commands run with that folder as their working directory.
class SpellsCliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SpellTable table;
    table.id = SpellTable::FILE_ID;
    SpellBase bolt;
    bolt.name = "Flame Bolt";
    bolt.school = 1;
    bolt.category = 207;
    bolt.base_range_mod = 1.5f;
    SpellBase heal;
    heal.name = "Heal Self";
    heal.school = 4;
    heal.category = 47;
    SpellBase ward;
    ward.name = "Ward";
    ward.school = 1;
    ward.category = 47;
    // The ids are given out of numeric order, and "10" comes before "2" as text, so the output
    // shows which ordering the export uses. Ward shares school 1 with Flame Bolt and category 47
    // with Heal Self, which the filter test relies on.
    table.spells = {{10, bolt}, {9, heal}, {2, ward}};
    std::filesystem::create_directories(dir_ / "portal");
    // A loose record is named by its file id in eight hex digits.
    write_file(dir_ / "portal" / "0E00000E.bin", as_chars(testing::build_spell_table(table)));
  }

  testing::CommandResult kdr(const std::string& args) {
    return testing::run_kdr(args, dir_.path());
  }
  std::string path(std::string_view name) const { return (dir_ / name).string(); }

  testing::TempDir dir_;
};

TEST_F(SpellsCliTest, ExportsFromAFolderAndFromItsConvertedArchiveAlike) {
  // The archive built from the folder should export exactly what the folder does.
  auto convert = kdr("convert -q --portal " + path("portal") + " -o " + path("world.kdr"));
  ASSERT_EQ(convert.status, 0) << convert.err;

  auto from_folder = kdr("spells " + path("portal"));
  ASSERT_EQ(from_folder.status, 0) << from_folder.err;
  auto from_archive = kdr("spells " + path("world.kdr"));
  ASSERT_EQ(from_archive.status, 0) << from_archive.err;
  EXPECT_EQ(from_folder.out, from_archive.out);
  EXPECT_EQ(from_folder.err, "");

  // ordered_json keeps the keys in the order of the text, so the checks below test the document's
  // own key order.
  auto doc = nlohmann::ordered_json::parse(from_archive.out);
  std::vector<std::string> top, ids;
  for (const auto& [key, value] : doc.items()) top.push_back(key);
  for (const auto& [key, value] : doc["spells"].items()) ids.push_back(key);
  EXPECT_THAT(top, ElementsAre("table_id", "fields", "spells"));
  EXPECT_EQ(doc["table_id"], SpellTable::FILE_ID);
  EXPECT_EQ(doc["fields"].size(), 12u);  // the base preset
  EXPECT_THAT(ids, ElementsAre("2", "9", "10"));  // numeric order, not text order
  EXPECT_EQ(doc["spells"]["10"]["name"], "Flame Bolt");
  // 1.5 is exact as a float, so it compares equal after the widening to double.
  EXPECT_EQ(doc["spells"]["10"]["base_range_mod"], 1.5);
  // Without `--compact`, the output is indented by two spaces.
  EXPECT_THAT(from_archive.out, StartsWith("{\n  \"table_id\": "));
}

// Like every reading command, spells reads any namespace of an archive, and
// the game's container file as convert reads it.
TEST_F(SpellsCliTest, ReadsAnyNamespaceAndContainerFiles) {
  auto from_folder = kdr("spells " + path("portal"));
  ASSERT_EQ(from_folder.status, 0) << from_folder.err;
  // The container holds the folder's record bytes unchanged, under the table's file id.
  testing::write_container(dir_ / "client_portal.dat",
                           {{SpellTable::FILE_ID, to_bytes(read_file(dir_ / "portal" / "0E00000E.bin"))}});
  // The archive's records go under game/tables, not the default vuz/portal, so a plain `spells` on
  // it must fail.
  auto convert = kdr("convert -q --portal " + path("portal") + " --namespace game/tables -o " + path("labelled.kdr"));
  ASSERT_EQ(convert.status, 0) << convert.err;

  for (const std::string& args :
       {"spells " + path("client_portal.dat"), "spells " + path("labelled.kdr") + " --namespace game/tables"}) {
    auto r = kdr(args);
    EXPECT_EQ(r.status, 0) << args << r.err;
    EXPECT_EQ(r.out, from_folder.out) << args;
  }

  // Each case must exit with 1, print nothing on standard output and start its error with the
  // given message. A wrong label lists the namespaces the archive does hold. Folders and
  // containers reject any `--namespace`, even the default label.
  struct Case {
    std::string args;
    std::string err;
  } cases[] = {
      {"spells " + path("labelled.kdr"),
       "namespace 'vuz/portal' is not in " + path("labelled.kdr") + "; it holds game/tables, kelvadorin/core"},
      {"spells " + path("labelled.kdr") + " --namespace vuz/portl",
       "namespace 'vuz/portl' is not in " + path("labelled.kdr") + "; it holds game/tables, kelvadorin/core"},
      {"spells " + path("portal") + " --namespace game/tables",
       path("portal") + " is a record folder, not a KDR archive: its records have no namespace to take 'game/tables' "
                        "from"},
      {"spells " + path("client_portal.dat") + " --namespace vuz/portal",
       path("client_portal.dat") + " is a game container file, not a KDR archive: its records have no namespace to "
                                   "take 'vuz/portal' from"},
  };
  for (const auto& c : cases) {
    auto r = kdr(c.args);
    EXPECT_EQ(r.status, 1) << c.args;
    EXPECT_THAT(r.err, StartsWith("kdr: error: " + c.err)) << c.args;
    EXPECT_EQ(r.out, "") << c.args;
  }
}

TEST_F(SpellsCliTest, FieldsFiltersAndCompactShapeTheDocument) {
  // A --school right before SOURCE takes one value, leaving SOURCE alone.
  auto r = kdr("spells --category 47 --fields power,name --compact --school 1 --school 2 " + path("portal"));
  ASSERT_EQ(r.status, 0) << r.err;
  // 234881038 is 0x0E00000E in decimal.
  EXPECT_EQ(r.out, R"({"table_id":234881038,"fields":["power","name"],"spells":{"2":{"name":"Ward","power":0}}})"
                   "\n");

  auto minimal = nlohmann::json::parse(kdr("spells --preset minimal " + path("portal")).out);
  // The minimal preset has 8 of the base preset's 12 fields, and base_mana is not among them.
  EXPECT_EQ(minimal["fields"].size(), 8u);
  EXPECT_FALSE(minimal["spells"]["9"].contains("base_mana"));

  // The help says what the document does with the order given, not the opposite.
  auto help = kdr("spells --help");
  EXPECT_EQ(help.status, 0);
  EXPECT_THAT(help.out, HasSubstr("each spell's keys come sorted in the document"));
  EXPECT_THAT(help.out, Not(HasSubstr("in output order")));
}

TEST_F(SpellsCliTest, OutputFileHoldsTheDocumentAndSurvivesAFailedExport) {
  auto printed = kdr("spells " + path("portal")).out;
  // An existing file, so the test shows it is replaced on success and kept on failure.
  write_file(dir_ / "spells.json", "old");
  auto r = kdr("spells " + path("portal") + " -o " + path("spells.json"));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(dir_ / "spells.json"), printed);
  // Standard output gets only the "wrote" line.
  EXPECT_THAT(r.out, Not(HasSubstr("table_id")));  // the document goes to the file only

  // A failed export leaves the earlier file as it was.
  EXPECT_EQ(kdr("spells " + path("nowhere") + " -o " + path("spells.json")).status, 1);
  EXPECT_EQ(read_file(dir_ / "spells.json"), printed);

  auto unwritable = kdr("spells " + path("portal") + " -o " + path("no/such/folder.json"));
  EXPECT_EQ(unwritable.status, 1);
  // A missing parent folder fails while writing the output, and the message starts with the
  // "cannot write" prefix and the name given to `-o`.
  EXPECT_THAT(unwritable.err, StartsWith("kdr: error: cannot write " + path("no/such/folder.json") + ": "));
}

TEST_F(SpellsCliTest, ATableThatNamesAnotherIdIsWarnedAbout) {
  // Zeroed bytes decode as an empty table; its id field says it is no spell table.
  std::filesystem::create_directories(dir_ / "zeroed");
  // Twelve zero bytes unpack into a table whose id field is 0. The export still succeeds with
  // status 0, and the only sign of trouble is the warning.
  write_file(dir_ / "zeroed" / "0E00000E.bin", std::string(12, '\0'));
  auto r = kdr("spells " + path("zeroed"));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "kdr: warning: the spell table 0x0E00000E of " + path("zeroed") +
                       " holds the id 0x00000000 in its own id field; it may be damaged or another record\n");
  // The fixture's table carries its own file id, so no warning is printed.
  r = kdr("spells " + path("portal"));
  EXPECT_EQ(r.err, "");
}

TEST_F(SpellsCliTest, ErrorsNameTheProblemAndExitWithTheirStatus) {
  std::filesystem::create_directories(dir_ / "empty");
  std::filesystem::create_directories(dir_ / "broken");
  write_file(dir_ / "broken" / "0E00000E.bin", std::string(6, '\0'));  // ends inside the counts
  // The expected decode error is taken from the library, so the test does not depend on its exact
  // wording.
  auto broken = SpellTable::unpack(Bytes(6, std::byte{0}));
  ASSERT_FALSE(broken.has_value());

  // Bad option values and a missing SOURCE exit with 2, like parser errors. A missing or
  // undecodable table exits with 1. The empty message for bare `spells` matches any error text.
  struct Case {
    std::string args;
    int status;
    std::string err;
  } cases[] = {
      {"spells --fields name,colour " + path("portal"), 2,
       "kdr: error: unknown spell field 'colour'; valid fields: name, description, school, category, bitfield, "
       "base_mana, base_range_constant, base_range_mod, power, raw_components, mana_mod, formula_version\n"},
      {"spells --school 0 " + path("portal"), 2,
       "kdr: error: school number 0 does not exist; school numbers run from 1 to 256\n"},
      {"spells --preset everything " + path("portal"), 2,
       "kdr: error: unknown spell preset 'everything'; valid presets: base, minimal\n"},
      {"spells " + path("empty"), 1,
       "kdr: error: 0x0E00000E not found in " + path("empty") + "\n"},
      {"spells " + path("broken"), 1,
       "kdr: error: cannot decode spell table 0x0E00000E in " + path("broken") + ": " + broken.error().description() +
           "\n"},
      {"spells", 2, ""},
  };
  for (const auto& c : cases) {
    auto r = kdr(c.args);
    EXPECT_EQ(r.status, c.status) << c.args;
    // StartsWith allows text after the message, such as the parser's help hint.
    EXPECT_THAT(r.err, StartsWith(c.err)) << c.args;
    EXPECT_EQ(r.out, "") << c.args;
  }
}

}  // namespace
}  // namespace kdr
