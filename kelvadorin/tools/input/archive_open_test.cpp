#include "kelvadorin/tools/input/archive_open.hpp"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kelvadorin/testing/archive_builder.hpp"
#include "kelvadorin/testing/container_writer.hpp"
#include "kelvadorin/testing/faulty_file_system.hpp"
#include "kelvadorin/testing/run_command.hpp"
#include "kelvadorin/testing/temp_dir.hpp"

namespace kdr {
namespace {

using ::testing::StartsWith;
using testing::write_file;

class OpenArchiveTest : public ::testing::Test {
 protected:
  std::string path(std::string_view name) const { return (dir_ / name).string(); }
  std::string error_of(std::string_view name, FileSystem& fs = FileSystem::posix()) {
    auto reader = open_archive(dir_ / name, fs);
    EXPECT_FALSE(reader.has_value()) << name;
    return reader ? std::string() : reader.error().display();
  }

  testing::TempDir dir_;
};

TEST_F(OpenArchiveTest, OpensAnArchive) {
  write_file(dir_ / "a.kdr", as_chars(testing::build_archive({{"vuz/portal", 1, 0, to_bytes("x")}})));
  auto reader = open_archive(dir_ / "a.kdr");
  ASSERT_TRUE(reader.has_value()) << reader.error().display();
  EXPECT_EQ(reader->header().entry_count, 1u);
}

TEST_F(OpenArchiveTest, SaysWhatAFileIsWhenItCannotBeAnArchive) {
  write_file(dir_ / "empty", "");
  write_file(dir_ / "one", "K");
  write_file(dir_ / "short", std::string(23, 'K'));
  testing::write_container(dir_ / "client_portal.dat", {{0x0E00000E, to_bytes("spells")}});
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
  std::filesystem::create_directory(dir_ / "folder");
  std::filesystem::create_symlink(dir_ / "fifo", dir_ / "link-to-fifo");
  write_file(dir_ / "junk", "not an archive at all, but long enough to hold a header");
  Bytes cut = testing::build_archive({{"vuz/portal", 1, 0, to_bytes("x")}});
  cut.resize(cut.size() - 1);  // the index runs past the end
  write_file(dir_ / "cut.kdr", as_chars(cut));

  struct Case {
    std::string name;
    std::string error;
  } cases[] = {
      {"empty", path("empty") + " is empty, not a KDR archive"},
      {"one", path("one") + " is 1 byte, too short for a KDR archive"},
      {"short", path("short") + " is 23 bytes, too short for a KDR archive"},
      {"client_portal.dat",
       path("client_portal.dat") + " looks like a game container file, not a KDR archive; kdr convert reads it"},
      {"fifo", path("fifo") + " is a pipe or fifo, not a KDR archive file; save it to a file first"},
      {"link-to-fifo", path("link-to-fifo") + " is a pipe or fifo, not a KDR archive file; save it to a file first"},
      {"folder", path("folder") + " is a directory, not a KDR archive file"},
      // Anything else keeps the library's own text, named for the archive.
      {"missing", "Failed to open file at " + path("missing") + ": No such file or directory (os error 2)"},
      {"junk", path("junk") + ": Invalid magic for format: KDR"},
      {"cut.kdr", path("cut.kdr") + ": Corruption detected: KDR index extends beyond file size"},
  };
  for (const auto& c : cases) EXPECT_THAT(error_of(c.name), StartsWith(c.error)) << c.name;
}

TEST_F(OpenArchiveTest, OpensAndReadsThroughTheGivenFileSystem) {
  write_file(dir_ / "a.kdr", as_chars(testing::build_archive({{"vuz/portal", 1, 0, to_bytes("x")}})));
  testing::FaultyFileSystem failing_open(1, testing::FaultKind::Eio);
  EXPECT_EQ(error_of("a.kdr", failing_open), "Failed to open file at " + path("a.kdr") + ": Input/output error (os error 5)");
  testing::FaultyFileSystem failing_read(2, testing::FaultKind::Eio);
  EXPECT_EQ(error_of("a.kdr", failing_read), path("a.kdr") + ": IO error: Input/output error (os error 5)");
}

TEST_F(OpenArchiveTest, KeepsTheCauseBehindTheMessageForCallersThatSortFailures) {
  write_file(dir_ / "short", "0123456789");
  testing::write_container(dir_ / "client_portal.dat", {{0x0E00000E, to_bytes("spells")}});
  std::filesystem::create_directory(dir_ / "folder");
  write_file(dir_ / "a.kdr", as_chars(testing::build_archive({{"vuz/portal", 1, 0, to_bytes("x")}})));
  testing::FaultyFileSystem failing(1, testing::FaultKind::Eio);

  struct Case {
    std::string name;
    FileSystem& fs;
    size_t kind;  // the DatError variant
    int os_code;
    std::string message;
  } cases[] = {
      {"missing", FileSystem::posix(), DatError::Value(DatError::PathError{}).index(), ENOENT,
       "Failed to open file at " + path("missing") + ": No such file or directory (os error 2)"},
      {"a.kdr", failing, DatError::Value(DatError::PathError{}).index(), EIO,
       "Failed to open file at " + path("a.kdr") + ": Input/output error (os error 5)"},
      {"folder", FileSystem::posix(), DatError::Value(DatError::PathError{}).index(), EISDIR,
       path("folder") + " is a directory, not a KDR archive file"},
      {"short", FileSystem::posix(), DatError::Value(DatError::Io{}).index(), 0,
       path("short") + " is 10 bytes, too short for a KDR archive"},
      {"client_portal.dat", FileSystem::posix(), DatError::Value(DatError::InvalidMagic{}).index(), 0,
       path("client_portal.dat") + " looks like a game container file, not a KDR archive; kdr convert reads it"},
  };
  for (const auto& c : cases) {
    auto reader = open_archive_diagnosed(dir_ / c.name, c.fs);
    ASSERT_FALSE(reader.has_value()) << c.name;
    EXPECT_EQ(reader.error().message, c.message) << c.name;
    EXPECT_EQ(reader.error().cause.value().index(), c.kind) << c.name;
    EXPECT_EQ(os_code_of(reader.error().cause), c.os_code) << c.name;
  }
}

}  // namespace
}  // namespace kdr
