#include "kelvadorin/tools/inspect/entry_lookup.hpp"

#include <gtest/gtest.h>

namespace kdr {
namespace {

TEST(EntryLookupFailureTest, NotFoundNamesTheKeyAndTheArchiveOtherFailuresKeepTheirText) {
  EXPECT_EQ(entry_lookup_failure(DatError(DatError::NotFound{0x0E00000E}), "vuz/portal", 0x0E00000E, "world.kdr"),
            "vuz/portal:0x0E00000E not found in world.kdr");
  EXPECT_EQ(entry_lookup_failure(DatError(DatError::NotFound{1}), "kelvadorin/core", 1, "/a/b.kdr"),
            "kelvadorin/core:0x00000001 not found in /a/b.kdr");
  const DatError other = DatError::other("disk on fire");
  EXPECT_EQ(entry_lookup_failure(other, "vuz/portal", 1, "world.kdr"), other.display());
}

}  // namespace
}  // namespace kdr
