// The registry opens archives as every command does, through the file system
// it is given, and each generation keeps reading the file it opened.
#include "kelvadorin/serve/archive_registry.hpp"

#include <gtest/gtest.h>

#include <tuple>

#include "kelvadorin/testing/archive_builder.hpp"
#include "kelvadorin/testing/faulty_file_system.hpp"
#include "kelvadorin/testing/run_command.hpp"
#include "kelvadorin/testing/temp_dir.hpp"

namespace kdr::serve {
namespace {

std::string archive_text(std::string_view data) {
  return std::string(as_chars(testing::build_archive({{"vuz/portal", 1, 0, to_bytes(data)}}, false)));
}

TEST(ArchiveRegistryTest, OpensThroughTheGivenFileSystemWithTheCommandsWords) {
  testing::TempDir dir;
  testing::write_file(dir / "world.kdr", archive_text("x"));
  testing::write_file(dir / "short.kdr", "KDR");
  std::filesystem::create_directory(dir / "folder.kdr");
  testing::FaultyFileSystem failing_open(1, testing::FaultKind::Eio);
  struct Case {
    std::string name;
    FileSystem& files;
    std::string message;
    ErrorCode code;
    int os_code;
  } cases[] = {
      {"world.kdr", failing_open,
       "cannot open " + (dir / "world.kdr").string() + ": Input/output error (os error 5)", ErrorCode::Io, EIO},
      {"short.kdr", FileSystem::posix(), (dir / "short.kdr").string() + " is 3 bytes, too short for a KDR archive",
       ErrorCode::Corruption, 0},
      {"folder.kdr", FileSystem::posix(), (dir / "folder.kdr").string() + " is a directory, not a KDR archive file",
       ErrorCode::Io, EISDIR},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::filesystem::path path = dir / c.name;
    auto registry = ArchiveRegistry::open(std::span(&path, 1), c.files);
    ASSERT_FALSE(registry);
    EXPECT_EQ(registry.error().display(), c.message);
    EXPECT_EQ(registry.error().code(), c.code);
    EXPECT_EQ(registry.error().os_code(), c.os_code);
  }
}

TEST(ArchiveRegistryTest, AGenerationReadsTheFileItOpenedAfterThePathIsReplaced) {
  testing::TempDir dir;
  const std::string first = archive_text("first"), second = archive_text("second, longer");
  const std::filesystem::path path = dir / "world.kdr";
  testing::write_file(path, first);
  auto registry = ArchiveRegistry::open(std::span(&path, 1));
  ASSERT_TRUE(registry) << registry.error().display();
  auto old = (*registry)->find("world");
  ASSERT_TRUE(old);
  EXPECT_EQ(old->identity, *FileIdentity::of_path(path));

  testing::write_file(dir / "next.kdr", second);
  std::filesystem::rename(dir / "next.kdr", path);
  auto fresh = (*registry)->find("world");
  ASSERT_TRUE(fresh);
  EXPECT_NE(fresh, old);
  EXPECT_EQ(fresh->identity, *FileIdentity::of_path(path));
  EXPECT_EQ(fresh->identity.size, second.size());
  // Each generation's bytes, and its reader's, are its own file's.
  for (const auto& [generation, text, data] : {std::tuple{old, first, std::string("first")},
                                               std::tuple{fresh, second, std::string("second, longer")}}) {
    std::string bytes(text.size(), '\0');
    ASSERT_TRUE(generation->file->read_exact(bytes.data(), bytes.size(), 0));
    EXPECT_EQ(bytes, text);
    auto entry = generation->reader.get_file_in_namespace("vuz/portal", 1);
    ASSERT_TRUE(entry);
    EXPECT_EQ(as_chars(*entry), data);
  }
  std::string past_end(1, '\0');
  EXPECT_FALSE(old->file->read_exact(past_end.data(), 1, first.size()));

  // A replacement that is no archive leaves the last good one in service.
  testing::write_file(dir / "next.kdr", "not an archive");
  std::filesystem::rename(dir / "next.kdr", path);
  EXPECT_EQ((*registry)->find("world"), fresh);
}

}  // namespace
}  // namespace kdr::serve
