/*
 * Exercises load_spell_table against its three kinds of source and its failure texts, then
 * spell_request_from_options against good and bad option texts. The fixture writes every source
 * inside one temporary directory: folder_with adds files to a single record folder, so successive
 * calls accumulate files, while archive_with rewrites the same archive path each time. Failure
 * texts are compared whole wherever the expected string can be built from the test's own paths and
 * values, and by prefix or substring only where the wording comes from open_archive.
 */
#include "kelvadorin/tools/spell_source.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kelvadorin/testing/archive_builder.hpp"
#include "kelvadorin/testing/container_writer.hpp"
#include "kelvadorin/testing/run_command.hpp"
#include "kelvadorin/testing/spell_builder.hpp"
#include "kelvadorin/testing/temp_dir.hpp"

namespace kdr {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::build_spell_table;
using testing::write_file;
using F = SpellExportField;

// Two spells at non-adjacent ids 1 and 6, one with a category and one with eight component bytes,
// so the round trip through build_spell_table is compared over more than names.
SpellTable sample_table() {
  SpellTable t;
  t.id = SpellTable::FILE_ID;
  SpellBase a;
  a.name = "Flame Bolt";
  a.school = 1;
  a.category = 207;
  SpellBase b;
  b.name = "Heal Self";
  b.school = 4;
  b.raw_components = {1, 2, 3, 4, 5, 6, 7, 8};
  t.spells = {{1, a}, {6, b}};
  return t;
}

class SpellSourceTest : public ::testing::Test {
 protected:
  // Every call writes into the same portal folder, so a second call leaves the earlier file in
  // place; the ambiguity test depends on this.
  std::filesystem::path folder_with(const std::string& name, const Bytes& data) {
    auto folder = dir_ / "portal";
    std::filesystem::create_directories(folder);
    write_file(folder / name, as_chars(data));
    return folder;
  }
  // A one-entry archive whose only namespace is `label`; each call overwrites world.kdr.
  std::filesystem::path archive_with(std::string label, uint32_t id, const Bytes& data) {
    auto path = dir_ / "world.kdr";
    write_file(path, as_chars(testing::build_archive({{std::move(label), id, 0x0E, data}})));
    return path;
  }
  // EXPECT_FALSE records an unexpected success without stopping the test; the empty string
  // returned then makes the caller's comparison fail too, instead of reading error() from a value.
  std::string display_of_failure(const std::filesystem::path& source) {
    auto r = load_spell_table(source);
    EXPECT_FALSE(r.has_value());
    return r ? std::string() : r.error().display();
  }

  testing::TempDir dir_;
};

TEST_F(SpellSourceTest, ReadsTheTableFromAFolderAContainerAndTheArchivePortalNamespace) {
  const SpellTable table = sample_table();
  const Bytes bytes = build_spell_table(table);
  // The container holds only the spell table record and is the second source in the loop below.
  testing::write_container(dir_ / "client_portal.dat", {{SpellTable::FILE_ID, bytes}});
  // Folder files are named by id in any case and with any extension.
  for (const auto& source : {folder_with("0e00000e.dat", bytes), dir_ / "client_portal.dat",
                             archive_with("vuz/portal", SpellTable::FILE_ID, bytes)}) {
    // No label is given, so the archive source is read in vuz/portal, the label it was built with.
    auto loaded = load_spell_table(source);
    ASSERT_TRUE(loaded.has_value()) << source << ": " << loaded.error().display();
    EXPECT_EQ(*loaded, table) << source;
  }
  // Any namespace of an archive, when named.
  auto labelled = archive_with("game/tables", SpellTable::FILE_ID, bytes);
  // Naming the namespace lets the record come from a label other than vuz/portal.
  auto loaded = load_spell_table(labelled, "game/tables");
  ASSERT_TRUE(loaded.has_value()) << loaded.error().display();
  EXPECT_EQ(*loaded, table);
}

TEST_F(SpellSourceTest, MissingTableNamesTheSourceAndTheId) {
  const Bytes bytes = build_spell_table(sample_table());
  auto folder = folder_with("0E00000D.bin", bytes);  // a neighbouring id is not the table
  // The folder holds 0E00000D only, so the table's own id is reported absent, together with the
  // folder's path.
  EXPECT_EQ(display_of_failure(folder), "0x0E00000E not found in " + folder.string());
  // The record counts only in the portal namespace.
  auto archive = archive_with("vuz/cell", SpellTable::FILE_ID, bytes);
  // The archive has only vuz/cell, so the default namespace fails before any id lookup and the
  // message lists what the archive holds.
  EXPECT_EQ(display_of_failure(archive),
            "namespace 'vuz/portal' is not in " + archive.string() + "; it holds vuz/cell");
}

TEST_F(SpellSourceTest, UndecodableTableCarriesTheWholeDecodeError) {
  Bytes bytes = build_spell_table(sample_table());
  bytes.resize(30);  // ends inside the first spell's record
  // The cause comes from SpellTable::unpack itself, so the test pins that load_spell_table passes
  // the decoder's description through whole rather than hard-coding its wording.
  auto expected = SpellTable::unpack(bytes);
  ASSERT_FALSE(expected.has_value());
  const std::string cause = expected.error().description();
  ASSERT_THAT(cause, HasSubstr("While parsing field"));  // the context entries must survive
  // A folder and an archive must give the same decode failure text, differing only in the source
  // path.
  for (const auto& source : {folder_with("0E00000E.bin", bytes), archive_with("vuz/portal", SpellTable::FILE_ID, bytes)})
    EXPECT_EQ(display_of_failure(source), "cannot decode spell table 0x0E00000E in " + source.string() + ": " + cause);
}

TEST_F(SpellSourceTest, RefusesAmbiguousFoldersAndUnopenableSources) {
  const Bytes bytes = build_spell_table(sample_table());
  folder_with("0E00000E.bin", bytes);
  // Same folder as the call above, so 0E00000E.bin and 0E00000E.dat both match the table id and
  // the lookup must refuse to choose.
  auto folder = folder_with("0E00000E.dat", bytes);
  EXPECT_EQ(display_of_failure(folder), (folder / "0E00000E.bin").string() + " and " +
                                           (folder / "0E00000E.dat").string() +
                                           " both hold record 0x0E00000E; move one of them out of " + folder.string());

  // A path that does not exist fails at open; only the prefix of open_archive's text is checked.
  EXPECT_THAT(display_of_failure(dir_ / "missing.kdr"), StartsWith("cannot open " + (dir_ / "missing.kdr").string() + ": no such file"));
  write_file(dir_ / "junk.kdr", "not an archive at all, but long enough to hold a header");
  // The text is long enough to be read as a header, so opening gets as far as the magic check.
  EXPECT_THAT(display_of_failure(dir_ / "junk.kdr"), HasSubstr("Invalid magic"));
  // Files that are no archive at all say so.
  write_file(dir_ / "empty.kdr", "");
  // An empty file is reported as empty rather than as a bad magic.
  EXPECT_EQ(display_of_failure(dir_ / "empty.kdr"), (dir_ / "empty.kdr").string() + " is empty, not a KDR archive");
}

TEST(SpellRequestFromOptionsTest, BuildsTheRequestFromOptionTexts) {
  SpellExportOptions options;
  options.fields = "power, name,power";  // spaces around keys are allowed; repeats resolve later
  options.preset = "minimal";
  options.schools = {"1", "256"};
  options.categories = {"0", "4294967295"};
  auto r = spell_request_from_options(options);
  ASSERT_TRUE(r.has_value()) << r.error();
  // Keys keep their order and repeats in the request: power appears twice.
  EXPECT_THAT(r->fields, ElementsAre(F::Power, F::Name, F::Power));
  EXPECT_EQ(r->preset, SpellExportPreset::Minimal);
  // School texts are one-based and SpellSchool zero-based: "1" becomes 0 and "256" becomes 255.
  EXPECT_THAT(r->schools, ElementsAre(SpellSchool{0}, SpellSchool{255}));
  // Categories pass through unchanged over the full uint32 range, both ends included.
  EXPECT_THAT(r->categories, ElementsAre(0u, 4294967295u));

  // With nothing given the preset is Base and every list is empty.
  auto defaults = spell_request_from_options({});
  ASSERT_TRUE(defaults.has_value());
  EXPECT_TRUE(defaults->fields.empty());
  EXPECT_EQ(defaults->preset, SpellExportPreset::Base);
  EXPECT_TRUE(defaults->schools.empty());
  EXPECT_TRUE(defaults->categories.empty());
}

// Each with_ helper sets one option and leaves the others at their defaults, so each case below
// fails on exactly one value.
SpellExportOptions with_fields(std::string text) {
  SpellExportOptions o;
  o.fields = std::move(text);
  return o;
}
SpellExportOptions with_preset(std::string text) {
  SpellExportOptions o;
  o.preset = std::move(text);
  return o;
}
SpellExportOptions with_schools(std::vector<std::string> texts) {
  SpellExportOptions o;
  o.schools = std::move(texts);
  return o;
}
SpellExportOptions with_categories(std::vector<std::string> texts) {
  SpellExportOptions o;
  o.categories = std::move(texts);
  return o;
}

TEST(SpellRequestFromOptionsTest, RefusesBadValuesWithMessagesThatSayWhatIsValid) {
  // The valid-field list in the order the error message prints it.
  const std::string all_keys =
      "name, description, school, category, bitfield, base_mana, base_range_constant, base_range_mod, power, "
      "raw_components, mana_mod, formula_version";
  // Matching is case-sensitive ('Name', 'Base'); an empty key from a trailing comma or empty text
  // is refused; schools must be plain decimal within 1 to 256; categories plain decimal uint32
  // with no sign.
  struct Case {
    SpellExportOptions options;
    std::string message;
  } cases[] = {
      {with_fields("name,colour"), "unknown spell field 'colour'; valid fields: " + all_keys},
      {with_fields("Name"), "unknown spell field 'Name'; valid fields: " + all_keys},
      {with_fields("name,"), "unknown spell field ''; valid fields: " + all_keys},
      {with_fields(""), "unknown spell field ''; valid fields: " + all_keys},
      {with_preset("Base"), "unknown spell preset 'Base'; valid presets: base, minimal"},
      {with_schools({"0"}), "school number 0 does not exist; school numbers run from 1 to 256"},
      {with_schools({"257"}), "school number 257 does not exist; school numbers run from 1 to 256"},
      {with_schools({"2", "fire"}), "invalid school number 'fire': expected a decimal number"},
      {with_schools({"0x1"}), "invalid school number '0x1': expected a decimal number"},
      {with_categories({"-1"}), "invalid category '-1': expected a decimal number from 0 to 4294967295"},
      {with_categories({"4294967296"}), "invalid category '4294967296': expected a decimal number from 0 to 4294967295"},
      {with_categories({"+5"}), "invalid category '+5': expected a decimal number from 0 to 4294967295"},
      {with_categories({""}), "invalid category '': expected a decimal number from 0 to 4294967295"},
  };
  for (const auto& c : cases) {
    auto r = spell_request_from_options(c.options);
    // Streaming the expected message identifies which case unexpectedly succeeded.
    ASSERT_FALSE(r.has_value()) << c.message;
    EXPECT_EQ(r.error(), c.message);
  }
}

}  // namespace
}  // namespace kdr
