// What kdr does with careless and hostile use of its outputs, through the
// executable: outputs that are inputs or special files, symbolic links,
// interrupts at any moment, ignored hang-ups, two runs on one output.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <memory>
#include <random>

#include <fmt/format.h>

#include "kelvadorin/testing/kdr_command.hpp"
#include "kelvadorin/testing/temp_dir.hpp"

namespace kdr {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::quoted;
using testing::read_file;
using testing::run_command;
using testing::run_kdr;
using testing::write_file;

// Files under `dir` (at any depth) that look like temporary outputs.
std::vector<std::string> temporaries(const fs::path& dir) {
  // Matches ".tmp-" anywhere in a file name at any depth, so a leftover such as .o.kdr.tmp-Zz9Zz9
  // is found.
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.path().filename().string().find(".tmp-") != std::string::npos) out.push_back(e.path().string());
  return out;
}

// A world large enough that a conversion takes a moment, made once.
class TrustCliTest : public ::testing::Test {
 protected:
  // The world at --scale 12 and its archive live in dir_ for the whole suite, while each test
  // writes only inside its own scratch_ folder.
  static void SetUpTestSuite() {
    dir_ = std::make_unique<testing::TempDir>();
    auto gen = testing::run_sample_world(quoted(world()) + " --scale 12", dir_->path());
    ASSERT_EQ(gen.status, 0) << gen.err;
    auto conv = run_kdr("convert -q " + inputs() + " -o " + quoted(archive()), dir_->path());
    ASSERT_EQ(conv.status, 0) << conv.err;
  }
  // Removes the shared folder after the last test.
  static void TearDownTestSuite() { dir_.reset(); }

  static fs::path world() { return *dir_ / "world"; }
  static fs::path archive() { return *dir_ / "world.kdr"; }
  static std::string inputs() {
    return "--portal " + quoted(world() / "client_portal.dat") + " --cell " + quoted(world() / "client_cell_1.dat");
  }
  fs::path path(std::string_view name) const { return scratch_ / name; }
  // Runs kdr inside this test's scratch folder.
  testing::CommandResult kdr(const std::string& args) const { return run_kdr(args, scratch_.path()); }

  static std::unique_ptr<testing::TempDir> dir_;
  testing::TempDir scratch_;
};

// The suite's folder, created in SetUpTestSuite and reset in TearDownTestSuite.
std::unique_ptr<testing::TempDir> TrustCliTest::dir_;

TEST_F(TrustCliTest, OutputsThatWouldDestroyAnInputAreRefusedBeforeAnyWork) {
  fs::copy_file(world() / "client_portal.dat", path("portal.dat"));
  fs::copy_file(archive(), path("a.kdr"));
  // A second name for the same file, so the check must compare files rather than path strings. The
  // expected message names the input path a.
  fs::create_hard_link(path("a.kdr"), path("a-link.kdr"));
  const std::string portal_before = read_file(path("portal.dat")), archive_before = read_file(path("a.kdr"));
  const fs::path pp = path("portal.dat"), ap = path("a.kdr");
  const std::string p = pp.string(), a = ap.string();
  struct Case {
    std::string args;
    std::string message;
  } cases[] = {
      {"convert " + quoted(pp) + " -o " + quoted(pp), "output " + p + " is the same file as input " + p},
      {"convert --portal " + quoted(world()) + " -o " + quoted(world() / "x.kdr"),
       "output " + (world() / "x.kdr").string() + " lies inside input folder " + world().string()},
      {"shard " + quoted(ap) + " -o " + quoted(ap), "output " + a + " is the same file as input " + a},
      {"shard " + quoted(ap) + " -o " + quoted(path("a-link.kdr")),
       "output " + path("a-link.kdr").string() + " is the same file as input " + a},
      {"shard " + quoted(ap) + " -o " + quoted(path("boot.kdr")) + " --keys-out " + quoted(ap),
       "output " + a + " is the same file as input " + a},
      {"spells " + quoted(ap) + " -o " + quoted(ap), "output " + a + " is the same file as input " + a},
  };
  for (const auto& c : cases) {
    auto r = kdr(c.args);
    EXPECT_EQ(r.status, 1) << c.args;
    EXPECT_EQ(r.err, "kdr: error: " + c.message + "\n") << c.args;
  }
  // No refused run touched an input or created an output, so every refusal came before any work.
  EXPECT_EQ(read_file(path("portal.dat")), portal_before);
  EXPECT_EQ(read_file(path("a.kdr")), archive_before);
  EXPECT_FALSE(fs::exists(path("boot.kdr")));
  EXPECT_FALSE(fs::exists(world() / "x.kdr"));
}

TEST_F(TrustCliTest, OutputsThatAreNotFilesOrHaveNoFolderAreRefused) {
  // A pipe or fifo is refused with what to do instead (output_cli_test).
  fs::create_directory(path("adir"));
  struct Case {
    fs::path out;
    std::string why;
  } cases[] = {
      {path("adir"), "it is a folder, which is never replaced"},
      {"/dev/null", "it is a character device, which is never replaced"},
      {path("missing") / "o.kdr", "folder " + path("missing").string() + " does not exist"},
  };
  // Each unusable output is tried with all three commands, and all must print the same message.
  for (const auto& c : cases) {
    for (const std::string& command : {"convert " + inputs() + " -o ", "shard " + quoted(archive()) + " -o ",
                                       "spells " + quoted(archive()) + " -o "}) {
      auto r = kdr(command + quoted(c.out));
      EXPECT_EQ(r.status, 1) << command << c.out;
      EXPECT_EQ(r.err, "kdr: error: cannot write " + c.out.string() + ": " + c.why + "\n") << command;
    }
  }
  // The folder given as output received nothing.
  EXPECT_TRUE(fs::is_empty(path("adir")));
}

TEST_F(TrustCliTest, AnOutputThatIsALinkStaysALink) {
  write_file(path("real.kdr"), "old");
  fs::create_symlink("real.kdr", path("link.kdr"));
  auto r = kdr("convert -q " + inputs() + " -o " + quoted(path("link.kdr")));
  ASSERT_EQ(r.status, 0) << r.err;
  // The output was written through the link into real.kdr, and the link itself was not replaced by
  // a plain file.
  EXPECT_TRUE(fs::is_symlink(path("link.kdr")));
  EXPECT_EQ(read_file(path("real.kdr")), read_file(archive()));
}

TEST_F(TrustCliTest, ALabelThatIsNotTextIsRefused) {
  // $(printf '\377') gives a single 0xFF byte, which cannot start a UTF-8 sequence.
  auto r = kdr("convert " + inputs() + " --namespace \"$(printf '\\377')\" -o " + quoted(path("o.kdr")));
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("namespace bytes are not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 0"));
  EXPECT_FALSE(fs::exists(path("o.kdr")));
}

// Interrupted at random moments, a run leaves either the old output or the
// complete new one, and never a temporary file.
TEST_F(TrustCliTest, AnInterruptAtAnyMomentLeavesTheOldOutputOrTheNewOne) {
  struct Command {
    const char* name;
    std::string args;  // the output is appended
    fs::path out;
  } commands[] = {
      {"convert", "convert -q " + inputs() + " -o ", path("o.kdr")},
      {"shard", "shard -q " + quoted(archive()) + " --keys-out " + quoted(path("keys.txt")) + " -o ", path("boot.kdr")},
  };
  // A fixed seed makes the same twelve delays recur on every run of the test.
  std::mt19937 random(12345);
  for (const auto& c : commands) {
    ASSERT_EQ(kdr(c.args + quoted(c.out)).status, 0);
    // The uninterrupted output, which any run that finishes must equal.
    const std::string complete = read_file(c.out);
    for (int run = 0; run < 12; ++run) {
      write_file(c.out, "old");
      // Delays of up to 60 ms, so some runs are stopped early and some may finish before the
      // signal.
      const int delay_us = std::uniform_int_distribution<int>(0, 60000)(random);
      SCOPED_TRACE(fmt::format("{} interrupted after {} us", c.name, delay_us));
      auto r = run_command(fmt::format("{} {}{} & pid=$!; sleep {:.6f}; kill -INT $pid; wait $pid; echo $?",
                                       KDR_BINARY, c.args, quoted(c.out), delay_us / 1e6),
                           scratch_.path());
      const std::string status = r.out.substr(0, r.out.find('\n'));
      // 0 if the run finished before the signal, 130 (128 plus SIGINT) if the interrupt ended it.
      EXPECT_THAT(status, ::testing::AnyOf("0", "130"));
      const std::string now = read_file(c.out);
      EXPECT_TRUE(now == "old" || now == complete) << "a broken output of " << now.size() << " bytes";
      EXPECT_EQ(temporaries(scratch_.path()), std::vector<std::string>{});
    }
  }
}

TEST_F(TrustCliTest, AHangUpIgnoredWhenKdrStartsStaysIgnored) {
  // trap '' HUP makes the background kdr start with SIGHUP ignored. The hang-up 20 ms later must
  // then neither stop it nor spoil the output.
  auto r = run_command(fmt::format("trap '' HUP; {} convert -q {} -o {} & pid=$!; sleep 0.02; kill -HUP $pid; "
                                   "wait $pid; echo $?",
                                   KDR_BINARY, inputs(), quoted(path("o.kdr"))),
                       scratch_.path());
  EXPECT_EQ(r.out, "0\n") << r.err;
  EXPECT_EQ(read_file(path("o.kdr")), read_file(archive()));
}

TEST_F(TrustCliTest, TwoRunsOnOneOutputBothFinishWithOneCompleteArchive) {
  // What a run killed outright left behind is cleaned up on the way.
  write_file(path(".o.kdr.tmp-Zz9Zz9"), "left by a killed run");
  const std::string one = fmt::format("{} convert -q {} -o {}", KDR_BINARY, inputs(), quoted(path("o.kdr")));
  // Both runs start at once in the background, each printing its own status tag.
  auto r = run_command("( (" + one + "; echo a=$?) & (" + one + "; echo b=$?) & wait )", scratch_.path());
  EXPECT_THAT(r.out, HasSubstr("a=0"));
  EXPECT_THAT(r.out, HasSubstr("b=0"));
  EXPECT_EQ(read_file(path("o.kdr")), read_file(archive()));
  // The temporaries of both runs and the planted leftover are all gone.
  EXPECT_EQ(temporaries(scratch_.path()), std::vector<std::string>{});
}

}  // namespace
}  // namespace kdr
