#include "kelvadorin/tools/inspect/entry_lookup.hpp"

#include <gtest/gtest.h>

namespace kdr {
namespace {

TEST(EntryLookupFailureTest, NamesTheKeyAndTheArchiveExceptForAnInvalidLabel) {
  EXPECT_EQ(entry_lookup_failure(DatError(DatError::NotFound{0x0E00000E}), "vuz/portal", 0x0E00000E, "world.kdr"),
            "vuz/portal:0x0E00000E not found in world.kdr");
  EXPECT_EQ(entry_lookup_failure(DatError(DatError::NotFound{1}), "kelvadorin/core", 1, "/a/b.kdr"),
            "kelvadorin/core:0x00000001 not found in /a/b.kdr");
  EXPECT_EQ(entry_lookup_failure(DatError(DatError::DecompressionFailed{0x06000001}), "vuz/portal", 0x06000001,
                                 "world.kdr"),
            "world.kdr: vuz/portal:0x06000001: " + DatError(DatError::DecompressionFailed{0x06000001}).display());
  EXPECT_EQ(entry_lookup_failure(IoError::unexpected_eof(), "vuz/cell", 2, "w.kdr"),
            "w.kdr: vuz/cell:0x00000002: IO error: failed to fill whole buffer");
  const DatError label = DatError::invalid_namespace("namespace label cannot be empty");
  EXPECT_EQ(entry_lookup_failure(label, "", 1, "world.kdr"), label.display());
}

}  // namespace
}  // namespace kdr
