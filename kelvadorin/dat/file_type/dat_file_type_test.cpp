/*
 * Checks the kind lookup, the label-to-source rule and the name tables against one another. The
 * ids are chosen so one number gives different kinds in portal and cell data. The labels differ
 * from the cell label only by case, a suffix or a trailing slash. The names must either round-trip
 * or be refused. The last test ties dat_file_type_names to parse_dat_file_type and
 * named_dat_file_types, so the three lists cannot drift apart unnoticed.
 */
#include "kelvadorin/dat/file_type/dat_file_type.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "kelvadorin/dat/file_type/archive_patch.hpp"
#include "kelvadorin/dat/file_type/integrity_manifest.hpp"
#include "kelvadorin/dat/file_type/motion_kinematics.hpp"

namespace kdr {
namespace {

TEST(DatFileTypeTest, AnIdsKindDependsOnWhatTheInputHolds) {
  struct Case {
    DatSource source;
    uint32_t id;
    DatFileType kind;
  } cases[] = {
      {DatSource::Portal, 0x01000001, DatFileType::Model},
      {DatSource::Portal, 0x02000023, DatFileType::Setup},
      {DatSource::Portal, 0x09000001, DatFileType::MotionTable},
      {DatSource::Portal, 0x0E00000E, DatFileType::Table},
      {DatSource::Portal, 0x78000000, DatFileType::Kind78},
      {DatSource::Portal, 0x4D4F544B, dat_file_type_from_code(0x4D)},
      // Portal kinds go by the high byte, whatever the low half looks like.
      {DatSource::Portal, 0xA9B4FFFE, dat_file_type_from_code(0xA9)},
      {DatSource::Cell, 0xA9B4FFFF, DatFileType::Landblock},
      {DatSource::Cell, 0xA9B4FFFE, DatFileType::LandblockInfo},
      {DatSource::Cell, 0xA9B40100, DatFileType::EnvCell},
      // A cell id that happens to start like a setup is still a cell.
      {DatSource::Cell, 0x0200FFFE, DatFileType::LandblockInfo},
      {DatSource::Cell, 0x02000023, DatFileType::EnvCell},
  };
  // The rows have no labels, so the streamed hex id and source flag name a failing case.
  for (const auto& c : cases)
    EXPECT_EQ(dat_file_type_of(c.source, c.id), c.kind) << std::hex << c.id << " " << (c.source == DatSource::Cell);
}

TEST(DatFileTypeTest, OnlyTheCellLabelMeansCellData) {
  EXPECT_EQ(dat_source_for_label("vuz/cell"), DatSource::Cell);
  // Each of these labels differs from the cell label by at least one byte, so each must fall back
  // to Portal.
  for (const char* label : {"vuz/portal", "my/cells", "VUZ/CELL", "vuz/cell/", "kelvadorin/core", ""})
    EXPECT_EQ(dat_source_for_label(label), DatSource::Portal) << label;
}

TEST(DatFileTypeTest, NamesRoundTripAndUnnamedCodesHaveNone) {
  struct Case {
    DatFileType kind;
    std::string name;
  } cases[] = {
      {DatFileType::Model, "model"},
      {DatFileType::MotionTable, "motion-table"},
      {DatFileType::LandblockInfo, "landblock-info"},
      {DatFileType::EnvCell, "env-cell"},
      {dat_file_type_from_code(MotionKinematics::TYPE_ID), "kinematics"},
      {dat_file_type_from_code(IntegrityManifest::TYPE_ID), "integrity-manifest"},
      {dat_file_type_from_code(ArchivePatch::TYPE_ID), "patch"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dat_file_type_name(c.kind), c.name);
    EXPECT_EQ(parse_dat_file_type(c.name), c.kind) << c.name;
  }
  // Kind11 has an enumerator but no row in the name table, so it has no name.
  EXPECT_EQ(dat_file_type_name(DatFileType::Kind11), std::nullopt);
  EXPECT_EQ(dat_file_type_name(dat_file_type_from_code(0x4D)), std::nullopt);
  // Parsing is exact: wrong case, underscores, an enumerator's spelling or a hex code all fail.
  for (const char* name : {"", "Model", "motion_table", "kind11", "0x09"})
    EXPECT_EQ(parse_dat_file_type(name), std::nullopt) << name;
}

TEST(DatFileTypeTest, TheNameListHoldsEveryNameOnce) {
  std::set<std::string> listed;
  std::string_view rest = dat_file_type_names();
  // The loop splits on ", ". When no separator is left, substr(0, npos) takes the rest as the last
  // name and rest becomes empty, which ends the loop.
  while (!rest.empty()) {
    const size_t comma = rest.find(", ");
    const std::string name(rest.substr(0, comma));
    EXPECT_TRUE(parse_dat_file_type(name)) << name;
    // insert returns false for a name already seen, which catches a name listed twice.
    EXPECT_TRUE(listed.insert(name).second) << name;
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 2);
  }
  // Only one-byte codes are scanned, so a core kind above 0xFF is checked separately, as with
  // "kinematics" below.
  for (uint32_t code = 0; code < 0x100; ++code) {
    if (auto name = dat_file_type_name(dat_file_type_from_code(code))) {
      EXPECT_TRUE(listed.contains(std::string(*name))) << *name;
    }
  }
  EXPECT_TRUE(listed.contains("kinematics"));
  // The list of kinds holds the same names in the same order.
  std::string joined;
  // Dereferencing each name relies on every kind in named_dat_file_types having one, which holds
  // because kNamed is built from the name table.
  for (DatFileType kind : named_dat_file_types()) joined += (joined.empty() ? "" : ", ") + std::string(*dat_file_type_name(kind));
  EXPECT_EQ(joined, dat_file_type_names());
}

}  // namespace
}  // namespace kdr
