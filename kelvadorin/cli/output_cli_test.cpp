// End-to-end tests of kdr's standard output: every command reports a write
// it could not make, to a full disk or a closed pipe, instead of aborting or
// exiting 0 with its output lost.
#include <sys/stat.h>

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
    // The archive has no cells, which a shard of it warns of first.
    const std::string warned = args.starts_with("shard ") ? "kdr: warning: " + path("a.kdr") +
                                                                " has no vuz/cell namespace: the shard holds only the "
                                                                "essentials\n"
                                                          : "";
    EXPECT_EQ(r.err, warned + "kdr: error: cannot write to standard output: No space left on device (os error 28)\n")
        << args;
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

// "-" names standard output for every stream written to a file (cat,
// spells, shard's keep set), and is refused for an archive, whose header is
// rewritten at the end; no file named "-" is ever made.
TEST_F(OutputCliTest, DashIsStandardOutputForAStreamAndRefusedForAnArchive) {
  const std::string a = testing::quoted(path("a.kdr"));
  const std::string archive_refusal =
      "kdr: error: an archive cannot be written to standard output: its header is rewritten at the end; give a file "
      "name\n";
  struct Case {
    std::string args;
    int status;
    std::string out_start;  // what standard output begins with
    std::string err;
  } cases[] = {
      {"spells " + a + " -o -", 0, "{\n  \"table_id\": 234881038", ""},
      {"spells " + a + " --compact -o -", 0, "{\"table_id\":234881038", ""},
      {"cat " + a + " vuz/portal 0x0A000001 -o -", 0, std::string(3000, 'a'), ""},
      // The archive has no cells: a shard of it is only the essentials, which -q does not hide.
      {"shard -q " + a + " -o " + testing::quoted(path("keys-shard.kdr")) + " --keys-out -", 0, "vuz/",
       "kdr: warning: " + path("a.kdr") + " has no vuz/cell namespace: the shard holds only the essentials\n"},
      {"convert --portal " + testing::quoted(*dir_ / "portal") + " -o -", 2, "", archive_refusal},
      {"convert --from-extract " + testing::quoted(*dir_ / "portal") + " -o -", 2, "", archive_refusal},
      {"shard " + a + " -o -", 2, "", archive_refusal},
      {"shard " + a + " -o - --keys-out -", 2, "", archive_refusal},
  };
  for (const auto& c : cases) {
    auto r = testing::run_kdr(c.args, dir_->path());
    EXPECT_EQ(r.status, c.status) << c.args;
    EXPECT_EQ(r.out.substr(0, c.out_start.size()), c.out_start) << c.args;
    EXPECT_EQ(r.err, c.err) << c.args;
    EXPECT_FALSE(std::filesystem::exists(*dir_ / "-")) << c.args;
  }
  // The document is the one written to a file, byte for byte.
  auto to_file = testing::run_kdr("spells " + a + " -o " + testing::quoted(path("dash.json")), dir_->path());
  ASSERT_EQ(to_file.status, 0) << to_file.err;
  EXPECT_EQ(testing::run_kdr("spells " + a + " -o -", dir_->path()).out, testing::read_file(path("dash.json")));
}

// A pipe or fifo named as an output is said to be one, with what to do
// instead, before any work and without waiting for a reader; never a
// temporary file under /proc/self/fd.
TEST_F(OutputCliTest, APipeAsAnOutputIsNamedAsOne) {
  const std::string a = testing::quoted(path("a.kdr"));
  const std::string fifo = path("fifo");
  if (!std::filesystem::exists(fifo)) {
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  }
  const std::string archive_hint = " is a pipe, which cannot take an archive: its header is rewritten at the end; "
                                   "give a file name\n";
  const std::string stream_hint = " is a pipe; omit -o to write to standard output\n";
  struct Case {
    std::string args;
    std::string err;
  } cases[] = {
      {"spells " + a + " -o " + fifo, "kdr: error: " + fifo + stream_hint},
      {"cat " + a + " vuz/portal 0x0A000001 -o " + fifo, "kdr: error: " + fifo + stream_hint},
      {"shard " + a + " -o " + path("s2.kdr") + " --keys-out " + fifo,
       "kdr: error: " + fifo + " is a pipe; give --keys-out - to write to standard output\n"},
      {"shard " + a + " -o " + fifo, "kdr: error: " + fifo + archive_hint},
      {"convert --portal " + testing::quoted(*dir_ / "portal") + " -o " + fifo, "kdr: error: " + fifo + archive_hint},
  };
  for (const auto& c : cases) {
    auto r = testing::run_kdr_within(20, c.args, dir_->path());
    EXPECT_EQ(r.status, 1) << c.args;
    EXPECT_EQ(r.err, c.err) << c.args;
  }
  // Standard output redirected to a pipe, named through /dev/stdout.
  struct Piped {
    std::string args;
    std::string err;
  } piped[] = {
      {"spells " + a + " -o /dev/stdout", "kdr: error: /dev/stdout" + stream_hint},
      {"cat " + a + " vuz/portal 0x0A000001 -o /dev/stdout", "kdr: error: /dev/stdout" + stream_hint},
      {"shard " + a + " -o /dev/stdout", "kdr: error: /dev/stdout" + archive_hint},
  };
  for (const auto& c : piped) {
    auto r = testing::run_kdr_piped("true", c.args, "cat", dir_->path());
    EXPECT_EQ(r.status, 1) << c.args;
    EXPECT_EQ(r.err, c.err) << c.args;
    EXPECT_EQ(r.out, "") << c.args;
  }
}

// An output written over an existing file keeps that file's permission bits,
// whichever command writes it; a new file gets those the umask leaves.
TEST_F(OutputCliTest, ReplacingAnOutputKeepsItsPermissions) {
  const std::string a = testing::quoted(path("a.kdr"));
  const mode_t umask_now = ::umask(0);
  ::umask(umask_now);
  auto mode_of = [](const std::string& p) {
    return std::filesystem::status(p).permissions() & std::filesystem::perms::all;
  };
  struct Case {
    std::string output;   // the file the command replaces
    std::string command;  // with {} where the output goes
  } cases[] = {
      {"kept.kdr", "convert -q --portal " + testing::quoted(*dir_ / "portal") + " -o {}"},
      {"kept-shard.kdr", "shard -q " + a + " -o {}"},
      {"kept-keys.txt", "shard -q " + a + " -o " + testing::quoted(path("kept-keys-shard.kdr")) + " --keys-out {}"},
      {"kept.json", "spells " + a + " -o {}"},
      {"kept.bin", "cat " + a + " vuz/portal 0x0A000001 -o {}"},
  };
  for (const auto& c : cases) {
    const std::string out = path(c.output);
    std::string args = c.command;
    args.replace(args.find("{}"), 2, testing::quoted(out));
    std::filesystem::remove(out);
    auto fresh = testing::run_kdr(args, dir_->path());
    ASSERT_EQ(fresh.status, 0) << args << fresh.err;
    EXPECT_EQ(mode_of(out), static_cast<std::filesystem::perms>(0666 & ~umask_now)) << args;
    for (auto mode : {0600, 0640, 0604}) {
      std::filesystem::permissions(out, static_cast<std::filesystem::perms>(mode));
      auto again = testing::run_kdr(args, dir_->path());
      ASSERT_EQ(again.status, 0) << args << again.err;
      EXPECT_EQ(mode_of(out), static_cast<std::filesystem::perms>(mode)) << args;
    }
  }
}

}  // namespace
}  // namespace kdr
