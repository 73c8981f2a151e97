/*
 * Checks ArchiveOutput's promise that the target changes only at finish. The old bytes stay on
 * disk while writing and stay readable through an open reader. A dropped output leaves neither a
 * new file nor a temporary. A symbolic link is followed and a device refused. A failure injected
 * at any file operation leaves the old archive. Temporaries are recognized by ".tmp-" in a file
 * name in the folder.
 */
#include "kelvadorin/tools/run/archive_output.hpp"

#include <gtest/gtest.h>

#include <set>

#include "kelvadorin/dat/archive/reader.hpp"
#include "kelvadorin/dat/internal/propagate.hpp"
#include "kelvadorin/testing/faulty_file_system.hpp"
#include "kelvadorin/testing/run_command.hpp"
#include "kelvadorin/testing/temp_dir.hpp"

namespace kdr {
namespace {

namespace fs = std::filesystem;
using testing::read_file;

std::set<std::string> temporaries(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().find(".tmp-") != std::string::npos) out.insert(e.path().filename().string());
  return out;
}

// An archive at `path` holding one resource.
void write_archive(const fs::path& path, std::string_view data) {
  auto out = ArchiveOutput::create(path);
  ASSERT_TRUE(out) << out.error().display();
  ASSERT_TRUE(out->writer().add("vuz/portal", 1, 1, to_bytes(data)));
  auto done = std::move(*out).finish();
  ASSERT_TRUE(done) << done.error().display();
}

// Returns the error text in place of the bytes, so a failed comparison shows why the read failed.
std::string resource_of(const KdrReader& reader) {
  auto bytes = reader.get_file_in_namespace("vuz/portal", 1);
  return bytes ? std::string(reinterpret_cast<const char*>(bytes->data()), bytes->size()) : bytes.error().display();
}

TEST(ArchiveOutputTest, TheOldFileStaysUntilFinishAndAnOpenReaderKeepsItsBytes) {
  testing::TempDir dir;
  write_archive(dir / "a.kdr", "old");
  const std::string old_bytes = read_file(dir / "a.kdr");
  auto reader = KdrReader::open(dir / "a.kdr");
  ASSERT_TRUE(reader);

  auto out = ArchiveOutput::create(dir / "a.kdr");
  ASSERT_TRUE(out);
  ASSERT_TRUE(out->writer().add("vuz/portal", 1, 1, to_bytes(std::string(100000, 'n'))));
  // While the new archive is being written the target keeps its old bytes and exactly one
  // temporary exists.
  EXPECT_EQ(read_file(dir / "a.kdr"), old_bytes);
  EXPECT_EQ(temporaries(dir.path()).size(), 1u);
  ASSERT_TRUE(std::move(*out).finish());

  EXPECT_EQ(temporaries(dir.path()), std::set<std::string>{});
  // The reader opened before finish still reads "old" after the rename, while a reader opened
  // afterwards sees the 100,000-byte resource.
  EXPECT_EQ(resource_of(*reader), "old");
  auto reopened = KdrReader::open(dir / "a.kdr");
  ASSERT_TRUE(reopened);
  EXPECT_EQ(resource_of(*reopened), std::string(100000, 'n'));
}

TEST(ArchiveOutputTest, AnArchiveGivenUpLeavesTheTargetAsItWas) {
  testing::TempDir dir;
  write_archive(dir / "a.kdr", "old");
  const std::string old_bytes = read_file(dir / "a.kdr");
  {
    // Even with three writer threads, giving the output up leaves the target unchanged and removes
    // the temporary.
    auto out = ArchiveOutput::create(dir / "a.kdr", {.threads = 3});
    ASSERT_TRUE(out);
    ASSERT_TRUE(out->writer().add("vuz/portal", 1, 1, to_bytes("new")));
  }
  EXPECT_EQ(read_file(dir / "a.kdr"), old_bytes);
  EXPECT_EQ(temporaries(dir.path()), std::set<std::string>{});
  {
    auto out = ArchiveOutput::create(dir / "b.kdr");
    ASSERT_TRUE(out);
  }
  // An output dropped at a new path creates no file there.
  EXPECT_FALSE(fs::exists(dir / "b.kdr"));
  EXPECT_EQ(temporaries(dir.path()), std::set<std::string>{});
}

TEST(ArchiveOutputTest, ASymbolicLinkStaysALinkAndSpecialFilesAreRefused) {
  testing::TempDir dir;
  write_archive(dir / "real.kdr", "old");
  fs::create_symlink("real.kdr", dir / "link.kdr");
  // Writing through the link replaces real.kdr, the file it points at, and leaves the link a link.
  write_archive(dir / "link.kdr", "new");
  EXPECT_TRUE(fs::is_symlink(dir / "link.kdr"));
  auto reader = KdrReader::open(dir / "real.kdr");
  ASSERT_TRUE(reader);
  EXPECT_EQ(resource_of(*reader), "new");

  fs::create_symlink("/dev/null", dir / "null.kdr");
  auto refused = ArchiveOutput::create(dir / "null.kdr");
  ASSERT_FALSE(refused);
  // The refusal names the path given, not the device it resolves to, and removes no link and makes
  // no temporary.
  EXPECT_EQ(refused.error().display(), "cannot write " + (dir / "null.kdr").string() +
                                           ": it is a character device, which is never replaced");
  EXPECT_TRUE(fs::is_symlink(dir / "null.kdr"));
  EXPECT_EQ(temporaries(dir.path()), std::set<std::string>{});
}

// The k-th file operation failing: every failed run says so and leaves the
// old archive and no temporary; the others leave the new one.
TEST(ArchiveOutputTest, AFailureAnywhereLeavesTheOldArchive) {
  // For each fault kind, k fails the k-th file operation and counts up from 1. It stops once k
  // exceeds the operations a run performs, so the last run has no fault and must succeed.
  for (auto kind : {testing::FaultKind::Eio, testing::FaultKind::NoSpace}) {
    for (uint64_t k = 1;; ++k) {
      SCOPED_TRACE(fmt::format("{} at operation {}", testing::fault_kind_name(kind), k));
      testing::TempDir dir;
      write_archive(dir / "a.kdr", "old");
      testing::FaultyFileSystem faulty(k, kind);
      auto run = [&]() -> ToolResult<void> {
        KDR_ASSIGN_OR_RETURN(ArchiveOutput out, ArchiveOutput::create(dir / "a.kdr", {}, faulty));
        if (auto added = out.writer().add("vuz/portal", 1, 1, to_bytes(std::string(50000, 'n'))); !added)
          return std::unexpected(ToolError(ToolError::KdrWrite{dir / "a.kdr", added.error().display()}));
        return std::move(out).finish();
      };
      auto r = run();
      // Failure or success, no temporary may remain.
      EXPECT_EQ(temporaries(dir.path()), std::set<std::string>{});
      auto reader = KdrReader::open(dir / "a.kdr");
      ASSERT_TRUE(reader);
      // A run that succeeds must show the new resource. A failed one must have hit the injected
      // fault and still read "old".
      if (r) {
        EXPECT_EQ(resource_of(*reader), std::string(50000, 'n'));
      } else {
        EXPECT_TRUE(faulty.fired());
        EXPECT_EQ(resource_of(*reader), "old") << r.error().display();
      }
      if (k > faulty.operations()) break;
    }
  }
}

}  // namespace
}  // namespace kdr
