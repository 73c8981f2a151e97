/*
 * Tests for choosing an output path and for replacing outputs whole. check_output_path is run
 * against a table of fixture paths, each case expecting either the accepted target or the exact
 * refusal text. AtomicOutput is then run on real temporary folders, with a FaultyFileSystem that
 * fails or raises an interrupt at the k-th file operation, and k steps up until no operation is
 * left to fault. After each run the folder must hold the old outputs or all the new ones, and no
 * leftover name containing ".tmp-".
 */
#include "kelvadorin/tools/io/atomic_output.hpp"

#include <gtest/gtest.h>

#include <fmt/ranges.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <set>

#include "kelvadorin/testing/faulty_file_system.hpp"
#include "kelvadorin/testing/interrupt_snapshot.hpp"
#include "kelvadorin/testing/run_command.hpp"
#include "kelvadorin/testing/temp_dir.hpp"
#include "kelvadorin/dat/internal/propagate.hpp"

namespace kdr {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

// Names in `dir` that look like temporary outputs.
std::set<std::string> temporaries(const fs::path& dir) {
  // The backup links a commit makes are named by the same temporary_name, so this set also catches
  // a backup left behind, not only unfinished outputs.
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().find(".tmp-") != std::string::npos) out.insert(e.path().filename().string());
  return out;
}

class OutputPathTest : public ::testing::Test {
 protected:
  // Relative link targets here resolve against the link's own folder, as check_output_path does
  // through folder_of; dangling.kdr points at made.kdr, which is never created.
  void SetUp() override {
    write_file(dir_ / "in.dat", "input");
    fs::create_hard_link(dir_ / "in.dat", dir_ / "hard.dat");
    fs::create_symlink("in.dat", dir_ / "in-link.dat");
    fs::create_directories(dir_ / "world" / "cell");
    write_file(dir_ / "real.kdr", "old");
    fs::create_symlink("real.kdr", dir_ / "link.kdr");
    fs::create_symlink("made.kdr", dir_ / "dangling.kdr");
    fs::create_directory(dir_ / "adir");
    ASSERT_EQ(::mkfifo((dir_ / "pipe").c_str(), 0600), 0);
    fs::create_symlink("pipe", dir_ / "pipe-link");
  }
  testing::TempDir dir_;
};

// Each case expects either "=> " and the resolved target, or the error's display text.
TEST_F(OutputPathTest, RefusesOutputsThatWouldDestroyInputsOrSpecialFiles) {
  const fs::path d = dir_.path();
  struct Case {
    const char* what;
    fs::path out;
    std::vector<fs::path> inputs;
    std::string expect;  // the error, or "=> target" when accepted
    OutputUse use = {};
  } cases[] = {
      {"new file", d / "new.kdr", {d / "in.dat"}, "=> " + (d / "new.kdr").string()},
      {"existing regular file", d / "real.kdr", {d / "in.dat"}, "=> " + (d / "real.kdr").string()},
      {"symbolic link: its target is replaced", d / "link.kdr", {}, "=> " + (d / "real.kdr").string()},
      {"dangling link: its target is created", d / "dangling.kdr", {}, "=> " + (d / "made.kdr").string()},
      {"the input itself", d / "in.dat", {d / "world", d / "in.dat"},
       "output " + (d / "in.dat").string() + " is the same file as input " + (d / "in.dat").string()},
      {"a hard link of the input", d / "hard.dat", {d / "in.dat"},
       "output " + (d / "hard.dat").string() + " is the same file as input " + (d / "in.dat").string()},
      {"a link to the input", d / "in-link.dat", {d / "in.dat"},
       "output " + (d / "in-link.dat").string() + " is the same file as input " + (d / "in.dat").string()},
      {"inside an input folder", d / "world" / "cell" / "x.kdr", {d / "world"},
       "output " + (d / "world" / "cell" / "x.kdr").string() + " lies inside input folder " + (d / "world").string()},
      {"a folder", d / "adir", {}, "cannot write " + (d / "adir").string() + ": it is a folder, which is never replaced"},
      {"a fifo", d / "pipe", {}, (d / "pipe").string() + " is a pipe; give a file name"},
      {"a fifo for a stream", d / "pipe", {},
       (d / "pipe").string() + " is a pipe; omit -o to write to standard output", stream_output("omit -o")},
      {"a fifo for an archive", d / "pipe", {},
       (d / "pipe").string() + " is a pipe, which cannot take an archive: its header is rewritten at the end; give a "
                               "file name",
       ARCHIVE_OUTPUT},
      {"a link to a fifo", d / "pipe-link", {}, (d / "pipe-link").string() + " is a pipe; give a file name"},
      {"a device", "/dev/null", {}, "cannot write /dev/null: it is a character device, which is never replaced"},
      {"a missing folder", d / "nope" / "o.kdr", {},
       "cannot write " + (d / "nope" / "o.kdr").string() + ": folder " + (d / "nope").string() + " does not exist"},
      {"a file as folder", d / "in.dat" / "o.kdr", {},
       "cannot write " + (d / "in.dat" / "o.kdr").string() + ": " + (d / "in.dat").string() + " is not a folder"},
      {"an empty path", "", {}, "the output path is empty"},
  };
  // For "a link to a fifo", the first stat follows pipe-link to the fifo, so it is refused under
  // the link's own name. For "a file as folder", lstat gives ENOTDIR, the walk stops, and the
  // folder d/in.dat turns out not to be a folder.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = check_output_path(c.out, c.inputs, c.use);
    EXPECT_EQ(r ? "=> " + r->string() : r.error().display(), c.expect);
  }
}

TEST_F(OutputPathTest, RefusesAFolderItCannotWriteTo) {
  // access() grants root write permission on any folder, so the EACCES refusal cannot happen under
  // root.
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into any folder";
  fs::create_directory(dir_ / "ro");
  fs::permissions(dir_ / "ro", fs::perms::owner_read | fs::perms::owner_exec);
  auto r = check_output_path(dir_ / "ro" / "o.kdr", {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "cannot write " + (dir_ / "ro" / "o.kdr").string() + ": folder " +
                                     (dir_ / "ro").string() + " is not writable");
}

// check_output_path returns real.kdr, and the rename lands there, so link.kdr is never replaced.
// The empty set also shows the backup hard link of the old real.kdr was dropped.
TEST_F(OutputPathTest, ASymbolicLinkStaysALinkAndItsTargetIsReplaced) {
  auto target = check_output_path(dir_ / "link.kdr", {});
  ASSERT_TRUE(target);
  auto out = AtomicOutput::begin(*target);
  ASSERT_TRUE(out);
  ASSERT_TRUE(out->write_all("new"));
  ASSERT_TRUE(out->commit());
  EXPECT_TRUE(fs::is_symlink(dir_ / "link.kdr"));
  EXPECT_EQ(read_file(dir_ / "real.kdr"), "new");
  EXPECT_EQ(temporaries(dir_.path()), std::set<std::string>{});
}

// Leaving the scope uncommitted runs the destructor, which removes the temporary because done_ is
// still false.
TEST(AtomicOutputTest, ADroppedOutputLeavesNothingAndTheTargetUntouched) {
  testing::TempDir dir;
  write_file(dir / "o.kdr", "old");
  {
    auto out = AtomicOutput::begin(dir / "o.kdr");
    ASSERT_TRUE(out);
    ASSERT_TRUE(out->write_all("half"));
    EXPECT_EQ(temporaries(dir.path()).size(), 1u);
  }
  EXPECT_EQ(read_file(dir / "o.kdr"), "old");
  EXPECT_EQ(temporaries(dir.path()), std::set<std::string>{});
}

// Only .o.kdr.tmp-AAAAAA is expected to go. The locked one, the one with a longer suffix, and
// another target's temporary all stay.
TEST(AtomicOutputTest, RemovesTemporariesNoLiveRunHolds) {
  testing::TempDir dir;
  write_file(dir / ".o.kdr.tmp-AAAAAA", "left by a killed run");
  write_file(dir / ".o.kdr.tmp-BBBBBB", "being written");
  write_file(dir / ".o.kdr.tmp-LONGER1", "not one of ours");
  write_file(dir / ".p.kdr.tmp-AAAAAA", "another output's");
  // A live run holds its lock for as long as it writes.
  int held = ::open((dir / ".o.kdr.tmp-BBBBBB").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
  {
    auto out = AtomicOutput::begin(dir / "o.kdr");
    ASSERT_TRUE(out);
    // Commit renames begin's own temporary over o.kdr, which is why it is absent from the expected
    // set.
    ASSERT_TRUE(out->commit());
  }
  ::close(held);
  EXPECT_EQ(temporaries(dir.path()),
            (std::set<std::string>{".o.kdr.tmp-BBBBBB", ".o.kdr.tmp-LONGER1", ".p.kdr.tmp-AAAAAA"}));
}

TEST(AtomicOutputTest, ATemporaryInUseIsLockedAgainstOtherRuns) {
  testing::TempDir dir;
  auto first = AtomicOutput::begin(dir / "o.kdr");
  ASSERT_TRUE(first);
  // The second begin cleans up abandoned temporaries while first still holds its lock, so first's
  // file must survive and the two names must differ.
  auto second = AtomicOutput::begin(dir / "o.kdr");  // cleans up before it starts
  ASSERT_TRUE(second);
  EXPECT_TRUE(fs::exists(first->temp_path()));
  EXPECT_NE(first->temp_path(), second->temp_path());
}

// Two outputs committed together, the k-th file operation failing: each
// failing run reports it and leaves both targets and no temporary behind.
TEST(AtomicOutputTest, OutputsCommittedTogetherAllChangeOrNone) {
  // Each k fails a later operation; once a run completes without the fault firing, k has passed
  // every operation and the loop ends.
  for (auto kind : {testing::FaultKind::Eio, testing::FaultKind::NoSpace}) {
    for (uint64_t k = 1;; ++k) {
      SCOPED_TRACE(fmt::format("{} at operation {}", testing::fault_kind_name(kind), k));
      testing::TempDir dir;
      // a.kdr exists, so the commit links a backup of it to restore; b.txt does not, so undo must
      // remove the new b.txt instead.
      write_file(dir / "a.kdr", "old a");  // b.txt does not exist yet
      testing::FaultyFileSystem faulty(k, kind);
      auto run = [&]() -> ToolResult<void> {
        KDR_ASSIGN_OR_RETURN(AtomicOutput a, AtomicOutput::begin(dir / "a.kdr", faulty));
        KDR_ASSIGN_OR_RETURN(AtomicOutput b, AtomicOutput::begin(dir / "b.txt", faulty));
        KDR_TRY(a.write_all("new a"));
        KDR_TRY(b.write_all("new b"));
        AtomicOutput* both[] = {&a, &b};
        return AtomicOutput::commit_together(both);
      };
      auto r = run();
      // This holds on both paths: after a failure, undo and drop_backups must leave no backup or
      // temporary either.
      EXPECT_EQ(temporaries(dir.path()), std::set<std::string>{});
      if (r) {
        EXPECT_EQ(read_file(dir / "a.kdr"), "new a");
        EXPECT_EQ(read_file(dir / "b.txt"), "new b");
      } else {
        EXPECT_TRUE(faulty.fired());
        // A failure at any step, including the folder sync after both renames, must put back old a
        // and remove the new b.txt.
        EXPECT_EQ(read_file(dir / "a.kdr"), "old a") << r.error().display();
        EXPECT_FALSE(fs::exists(dir / "b.txt")) << r.error().display();
      }
      if (!faulty.fired()) break;
    }
  }
}

// An interrupt before any single file operation of a run that commits two
// outputs together, one replacing an old file: whenever the handler runs, it
// finds the old state or the whole new one, and no temporary file or backup
// of the old output.
TEST(AtomicOutputTest, AnInterruptNeverSplitsACommitOrLeavesABackup) {
  const std::map<std::string, std::string> old_state{{"a.kdr", "old a"}};
  const std::map<std::string, std::string> new_state{{"a.kdr", "new a"}, {"b.txt", "new b"}};
  // FaultKind::Signal raises the interrupt before operation k, and k grows until the run ends
  // before reaching it.
  for (uint64_t k = 1;; ++k) {
    SCOPED_TRACE(fmt::format("SIGINT before operation {}", k));
    testing::TempDir dir;
    write_file(dir / "a.kdr", "old a");
    // seen() is compared as a map of file name to contents, so a stray temporary or backup adds a
    // name that matches neither state.
    testing::InterruptSnapshot interrupt(dir.path());
    testing::FaultyFileSystem faulty(k, testing::FaultKind::Signal);
    auto run = [&]() -> ToolResult<void> {
      KDR_ASSIGN_OR_RETURN(AtomicOutput a, AtomicOutput::begin(dir / "a.kdr", faulty));
      KDR_ASSIGN_OR_RETURN(AtomicOutput b, AtomicOutput::begin(dir / "b.txt", faulty));
      KDR_TRY(a.write_all("new a"));
      KDR_TRY(b.write_all("new b"));
      AtomicOutput* both[] = {&a, &b};
      return AtomicOutput::commit_together(both);
    };
    (void)run();
    if (!faulty.fired()) break;
    // The operation that was interrupted is printed so a failing k can be told apart.
    ASSERT_TRUE(interrupt.seen()) << faulty.fired_operation();
    // An interrupt inside commit_together waits until all renames and backup removals finish, so
    // only these two states can appear.
    EXPECT_TRUE(*interrupt.seen() == old_state || *interrupt.seen() == new_state)
        << faulty.fired_operation() << ": " << fmt::format("{}", *interrupt.seen());
  }
}

// o.kdr never exists before a case, so begin skips fchmod and the commit makes no backup link.
// That makes create, write, sync, rename and folder sync operations 1 to 5.
TEST(AtomicOutputTest, ErrorsNameTheOperationAndThePath) {
  testing::TempDir dir;
  struct Case {
    uint64_t fail_at;
    std::string expect;
  } cases[] = {
      {1, "cannot create a temporary file for " + (dir / "o.kdr").string() + ": Input/output error (os error 5)"},
      {2, "cannot write " + (dir / "o.kdr").string() + ": Input/output error (os error 5)"},
      {3, "cannot write " + (dir / "o.kdr").string() + ": Input/output error (os error 5)"},  // the sync
      {4, "cannot replace " + (dir / "o.kdr").string() + ": Input/output error (os error 5)"},
      {5, "cannot sync folder " + dir.path().string() + ": Input/output error (os error 5)"},
  };
  for (const auto& c : cases) {
    testing::FaultyFileSystem faulty(c.fail_at, testing::FaultKind::Eio);
    auto run = [&]() -> ToolResult<void> {
      KDR_ASSIGN_OR_RETURN(AtomicOutput out, AtomicOutput::begin(dir / "o.kdr", faulty));
      KDR_TRY(out.write_all("x"));
      return out.commit();
    };
    // Each case must fail and name its operation and path, whether the fault comes from begin,
    // write_all or commit.
    auto r = run();
    ASSERT_FALSE(r) << c.fail_at;
    EXPECT_EQ(r.error().display(), c.expect);
  }
}

}  // namespace
}  // namespace kdr
