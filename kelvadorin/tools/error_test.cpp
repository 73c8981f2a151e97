/*
 * Checks that data library errors map to the expected code and errno, both directly and through a
 * DatRead failure. Also checks that worded and coded failures keep the text, code and errno they
 * were given, and that prefixing adds "context: " without changing code or errno.
 */
#include "kelvadorin/tools/error.hpp"

#include <cerrno>

#include <gtest/gtest.h>

namespace kdr {
namespace {

TEST(ErrorCodeTest, LibraryErrorsMapToTheKindAFrontEndTranslates) {
  struct Case {
    const char* name;
    DatError error;
    ErrorCode code;
    int os_code;
  };
  // The same EACCES error feeds the path case and the read case, so both must report EACCES.
  const IoError eacces = IoError::from_errno(EACCES);
  const Case cases[] = {
      {"not found", DatError::NotFound{0x06000001}, ErrorCode::NotFound, 0},
      {"bad label", DatError::invalid_namespace("namespace label cannot be empty"), ErrorCode::InvalidNamespace, 0},
      {"duplicate", DatError::DuplicateNamespacedId{"vuz/portal", 1}, ErrorCode::Duplicate, 0},
      {"open refused", DatError::PathError{"a.kdr", eacces}, ErrorCode::Io, EACCES},
      {"read failed", DatError(eacces), ErrorCode::Io, EACCES},
      {"file cut short", DatError(IoError::unexpected_eof()), ErrorCode::Corruption, 0},
      {"corruption", DatError::corruption("KDR index out of order"), ErrorCode::Corruption, 0},
      {"bad magic", DatError::InvalidMagic{"KDR"}, ErrorCode::Corruption, 0},
      {"failed write", DatError(DecodeError::stream(IoError::from_errno(EIO))), ErrorCode::Io, EIO},
      {"short record", DatError(DecodeError::unexpected_end()), ErrorCode::Corruption, 0},
      {"other", DatError::other("?"), ErrorCode::Other, 0},
  };
  // Each case is checked three ways: error_code_of, os_code_of, and a ToolError built from
  // DatRead.
  for (const Case& c : cases) {
    EXPECT_EQ(error_code_of(c.error), c.code) << c.name;
    EXPECT_EQ(os_code_of(c.error), c.os_code) << c.name;
    // A record read that failed keeps its cause's kind.
    const ToolError read = ToolError::DatRead{1, c.error};
    EXPECT_EQ(read.code(), c.code) << c.name;
    EXPECT_EQ(read.os_code(), c.os_code) << c.name;
  }
}

TEST(ErrorCodeTest, AWordedFailureKeepsItsCodeAndText) {
  // from_dat takes NotFound's code but shows the caller's message, not the library's.
  const ToolError e = ToolError::from_dat(DatError::NotFound{0x0E00000E}, "vuz/portal:0x0E00000E not found in w.kdr");
  EXPECT_EQ(e.code(), ErrorCode::NotFound);
  EXPECT_EQ(e.display(), "vuz/portal:0x0E00000E not found in w.kdr");
  EXPECT_EQ(ToolError::validation("bad").code(), ErrorCode::InvalidArgument);
  // The errno given to coded() is kept even though no library error supplied it.
  EXPECT_EQ(ToolError::coded(ErrorCode::Io, "disk", ENOSPC).os_code(), ENOSPC);
}

// Said after a file's name, a failure is still the same failure: the code
// and errno a front end translates stay, whatever variant it was made from.
TEST(ErrorCodeTest, AFailureSaidAfterItsContextKeepsItsCodeAndErrno) {
  struct Case {
    const char* name;
    ToolError error;
    ErrorCode code;
    int os_code;
  } cases[] = {
      {"a read of a missing file", ToolError(IoError::from_errno(ENOENT)), ErrorCode::Io, ENOENT},
      {"a record that is not there", ToolError(ToolError::DatRead{7, DatError::NotFound{7}}), ErrorCode::NotFound, 0},
      {"a coded failure", ToolError::coded(ErrorCode::TooLarge, "too many pixels"), ErrorCode::TooLarge, 0},
      {"a derivation", ToolError::asset_derivation("missing animation"), ErrorCode::Corruption, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // prefixed is const and returns a new error, so the original is still checked below.
    const ToolError said = c.error.prefixed("world.kdr");
    EXPECT_EQ(said.display(), "world.kdr: " + c.error.display());
    EXPECT_EQ(said.code(), c.code);
    // The original keeps its code after prefixing.
    EXPECT_EQ(c.error.code(), c.code);
    EXPECT_EQ(said.os_code(), c.os_code);
  }
}

}  // namespace
}  // namespace kdr
