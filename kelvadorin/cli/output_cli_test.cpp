// End-to-end tests of kdr's standard output: every command reports a write
// it could not make, to a full disk or a closed pipe, instead of aborting or
// exiting 0 with its output lost.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kelvadorin/testing/archive_builder.hpp"
#include "kelvadorin/testing/kdr_command.hpp"
#include "kelvadorin/testing/run_command.hpp"
#include "kelvadorin/testing/spell_builder.hpp"
#include "kelvadorin/testing/temp_dir.hpp"

namespace kdr {
namespace {

using ::testing::HasSubstr;
using testing::write_file;

class OutputCliTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testing::TempDir;
    std::filesystem::create_directories(*dir_ / "portal");
    SpellTable table;
    table.id = SpellTable::FILE_ID;
    SpellBase bolt;
    bolt.name = "Flame Bolt";
    table.spells = {{1, bolt}};
    write_file(*dir_ / "portal" / "0E00000E.bin", as_chars(testing::build_spell_table(table)));
    write_file(*dir_ / "portal" / "0A000001.bin", std::string(3000, 'a'));
    auto r = testing::run_kdr("convert -q --portal " + testing::quoted(*dir_ / "portal") + " -o " + testing::quoted(path("a.kdr")),
                              dir_->path());
    ASSERT_EQ(r.status, 0) << r.err;
    // Listings and a resource far larger than any output buffer.
    std::vector<testing::Resource> many;
    for (uint32_t id = 0; id < 5000; ++id) many.push_back({"vuz/cell", id, 0, to_bytes("x")});
    many.push_back({"vuz/portal", 0x0A000002, 0, Bytes(4 << 20, std::byte{'b'})});
    write_file(path("many.kdr"), as_chars(testing::build_archive(many, false)));
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static std::string path(std::string_view name) { return (*dir_ / name).string(); }

  static testing::TempDir* dir_;
};

testing::TempDir* OutputCliTest::dir_ = nullptr;

TEST_F(OutputCliTest, EveryCommandReportsAFullDisk) {
  const std::string a = testing::quoted(path("a.kdr"));
  const std::string commands[] = {
      "convert --portal " + testing::quoted(*dir_ / "portal") + " -o " + testing::quoted(path("c.kdr")),
      "info " + a,
      "ls " + a,
      "ls --json " + a,
      "cat " + a + " vuz/portal 0x0A000001",
      "verify " + a,
      "extract " + a + " " + testing::quoted(path("x")),
      "show " + a + " kelvadorin/core 0x4D4F544B",
      "shard " + a + " -o " + testing::quoted(path("s.kdr")),
      "spells " + a,
      "spells " + a + " -o " + testing::quoted(path("spells.json")),
      "ls " + testing::quoted(path("many.kdr")),
      "ls --json " + testing::quoted(path("many.kdr")),
      "--help",
      "--version",
  };
  for (const auto& args : commands) {
    auto r = testing::run_command("{ " + std::string(KDR_BINARY) + " " + args + " >/dev/full; }", dir_->path());
    EXPECT_EQ(r.status, 1) << args;
    EXPECT_EQ(r.err, "kdr: error: cannot write to standard output: No space left on device (os error 28)\n") << args;
  }
}

TEST_F(OutputCliTest, AClosedPipeIsReportedWhenSigpipeIsIgnored) {
  const std::string many = testing::quoted(path("many.kdr"));
  const std::string commands[] = {
      "ls " + many,
      "ls --json " + many,
      "cat " + many + " vuz/portal 0x0A000002",
  };
  for (const auto& args : commands) {
    auto r = testing::run_kdr_piped("trap '' PIPE", args, "head -c1 >/dev/null", dir_->path());
    EXPECT_EQ(r.status, 1) << args;
    EXPECT_EQ(r.err, "kdr: error: cannot write to standard output: Broken pipe (os error 32)\n") << args;
  }
}

}  // namespace
}  // namespace kdr
