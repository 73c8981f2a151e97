/*
 * Checks that archive_totals keeps game records and core assets apart, and that describe_totals
 * prints the expected lines. This includes the ratio of 1 for an archive with no records.
 */
#include "kelvadorin/tools/inspect/archive_totals.hpp"

#include <gtest/gtest.h>

#include "kelvadorin/dat/file_type/motion_kinematics.hpp"
#include "kelvadorin/testing/archive_builder.hpp"

namespace kdr {
namespace {

// A long run of one byte compresses well, which the stored-bytes check below relies on.
Bytes repeated(size_t n, char c = 'a') { return Bytes(n, static_cast<std::byte>(c)); }

TEST(ArchiveTotalsTest, CountsGameRecordsForTheRatioAndStatesCoreAssetsApart) {
  // The builder adds the integrity manifest itself, which gives five records, two of them in the
  // core namespace.
  auto reader = testing::open_archive_bytes(testing::build_archive_with_manifest({
      {"vuz/portal", 0x0A000001, 0x0A, repeated(4000)},  // compresses
      {"vuz/portal", 0x01000001, 0x01, to_bytes("model")},
      {"vuz/cell", 0xA9B4FFFF, 0xFF, to_bytes("land")},
      {"kelvadorin/core", MotionKinematics::FILE_ID, MotionKinematics::TYPE_ID, repeated(300, 'k')},
  }));
  ASSERT_TRUE(reader.has_value());
  auto t = archive_totals(*reader);
  ASSERT_TRUE(t.has_value()) << t.error().display();
  EXPECT_EQ(t->entries, 5u);  // the integrity manifest included
  EXPECT_EQ(t->resource_entries, 3u);
  // 4000 + 5 ("model") + 4 ("land") = 4009; the 300 kinematics bytes and the manifest stay out.
  EXPECT_EQ(t->resource_bytes, 4009u);
  // The 4000 repeated bytes compress, so fewer bytes are stored than decoded.
  EXPECT_LT(t->stored_bytes, 4009u);
  EXPECT_GT(t->compressed, 0u);
  EXPECT_EQ(t->core_entries, 2u);
  EXPECT_EQ(t->kinematics_bytes, 300u);
  EXPECT_DOUBLE_EQ(t->ratio(), static_cast<double>(t->stored_bytes) / 4009.0);
}

TEST(ArchiveTotalsTest, DescribesTotalsAndTheRatioOfAnArchiveWithoutRecords) {
  struct Case {
    ArchiveTotals totals;
    std::string text;
  } cases[] = {
      {{},
       "resource bytes 0 in 0 entries\nstored bytes   0\nratio          1.000 (stored / resource bytes)\n"},
      {{.entries = 5, .compressed = 1, .resource_entries = 4, .resource_bytes = 5000, .stored_bytes = 1200,
        .core_entries = 1, .core_bytes = 850, .core_stored_bytes = 700, .kinematics_bytes = 850},
       "resource bytes 5000 in 4 entries\nstored bytes   1200\nratio          0.240 (stored / resource bytes)\n"
       "core assets    1 entry, 850 bytes, 700 stored (kinematics asset 850 bytes; not in the ratio)\n"},
  };
  // The first case has no core entries, so it prints no core line. The second gives 1200 / 5000 =
  // 0.240 and the singular "entry".
  for (const auto& c : cases) EXPECT_EQ(describe_totals(c.totals), c.text);
}

}  // namespace
}  // namespace kdr
