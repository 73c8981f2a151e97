// kdr --version (-V, kdr version) names the library it was built from and the
// byte formats it reads and writes, so a bug report says which archives the
// reporter could open.
#include <gtest/gtest.h>

#include <string>

#include "kelvadorin/dat/archive/format.hpp"
#include "kelvadorin/dat/version.hpp"
#include "kelvadorin/testing/kdr_command.hpp"
#include "kelvadorin/testing/temp_dir.hpp"

namespace kdr {
namespace {

TEST(VersionCliTest, PrintsTheLibraryVersionAndTheFormatsOnStandardOutput) {
  testing::TempDir dir;
  auto r = testing::run_kdr("--version", dir.path());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.substr(0, r.out.find('\n')), std::string("kdr ") + KELVADORIN_VERSION_STRING);
  EXPECT_NE(r.out.find("archive: reads version " + std::to_string(KDR_VERSION) + ", writes version " +
                       std::to_string(KDR_VERSION) + "\n"),
            std::string::npos)
      << r.out;
  for (const FormatVersion& f : format_versions())
    EXPECT_NE(r.out.find(std::string(f.name) + ": reads version"), std::string::npos) << f.name;
}

TEST(VersionCliTest, EverySpellingPrintsTheSameText) {
  testing::TempDir dir;
  const std::string expected = testing::run_kdr("--version", dir.path()).out;
  for (const char* args : {"-V", "version"}) {
    SCOPED_TRACE(args);
    auto r = testing::run_kdr(args, dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, expected);
  }
  // Listed with the commands.
  EXPECT_NE(testing::run_kdr("help", dir.path()).out.find("  version "), std::string::npos);
}

}  // namespace
}  // namespace kdr
