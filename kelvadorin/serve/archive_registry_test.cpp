// The registry opens archives as every command does, through the file system
// it is given, and each generation keeps reading the file it opened.
#include "kelvadorin/serve/archive_registry.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <tuple>

#include "kelvadorin/serve/routes.hpp"
#include "kelvadorin/testing/archive_builder.hpp"
#include "kelvadorin/testing/fake_request.hpp"
#include "kelvadorin/testing/faulty_file_system.hpp"
#include "kelvadorin/testing/large_archive.hpp"
#include "kelvadorin/testing/run_command.hpp"
#include "kelvadorin/testing/temp_dir.hpp"

namespace kdr::serve {
namespace {

// Builds an archive with one entry, namespace vuz/portal and id 1, holding `data`, as text for
// write_file; the tests read it back with get_file_in_namespace("vuz/portal", 1).
std::string archive_text(std::string_view data) {
  return std::string(as_chars(testing::build_archive({{"vuz/portal", 1, 0, to_bytes(data)}}, false)));
}

// Each case fails inside open_generation's first step, so the message is the one the archive
// opener gives any command, naming the file itself, with the error code and the system error
// number kept.
TEST(ArchiveRegistryTest, OpensThroughTheGivenFileSystemWithTheCommandsWords) {
  testing::TempDir dir;
  testing::write_file(dir / "world.kdr", archive_text("x"));
  testing::write_file(dir / "short.kdr", "KDR");
  std::filesystem::create_directory(dir / "folder.kdr");
  // Only the first case goes through this file system; its expected message shows the open itself
  // failing with EIO, while the other two fail on a real file's size or kind.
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
    // One path alone, so the first failure is the one reported; os_code is 0 for the short file
    // because no system call failed, only its contents.
    auto registry = ArchiveRegistry::open(std::span(&path, 1), c.files);
    ASSERT_FALSE(registry);
    EXPECT_EQ(registry.error().display(), c.message);
    EXPECT_EQ(registry.error().code(), c.code);
    EXPECT_EQ(registry.error().os_code(), c.os_code);
  }
}

// A URL is not a file that is missing: the server says what it takes.
TEST(ArchiveRegistryTest, AURLIsRefusedAsNoLocalFile) {
  const std::filesystem::path url = "http://127.0.0.1:9/world.kdr";
  // Refused by is_archive_url before any slot is made or anything opened, so the default posix
  // file system is never touched.
  auto registry = ArchiveRegistry::open(std::span(&url, 1));
  ASSERT_FALSE(registry);
  EXPECT_EQ(registry.error().code(), ErrorCode::InvalidArgument);
  EXPECT_EQ(registry.error().display(),
            "http://127.0.0.1:9/world.kdr: kdr serve serves local files only; fetch the archive first "
            "(kdr sync http://127.0.0.1:9/world.kdr FILE.kdr)");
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
  // A rename gives the path another file, so refresh sees a new identity with another inode, opens
  // a new generation and treats it as replaced, not changed in place.
  std::filesystem::rename(dir / "next.kdr", path);
  auto fresh = (*registry)->find("world");
  ASSERT_TRUE(fresh);
  EXPECT_NE(fresh, old);
  EXPECT_EQ(fresh->identity, *FileIdentity::of_path(path));
  // The identity is taken from the file as opened, so its size is the new text's length.
  EXPECT_EQ(fresh->identity.size, second.size());
  // Each generation's bytes, and its reader's, are its own file's.
  for (const auto& [generation, text, data] : {std::tuple{old, first, std::string("first")},
                                               std::tuple{fresh, second, std::string("second, longer")}}) {
    std::string bytes(text.size(), '\0');
    // Both generations read from offset 0 through their own OpenFile, so the old one still reads
    // the bytes of the file the path no longer names.
    ASSERT_TRUE(generation->file->read_exact(bytes.data(), bytes.size(), 0));
    EXPECT_EQ(bytes, text);
    auto entry = generation->reader.get_file_in_namespace("vuz/portal", 1);
    ASSERT_TRUE(entry);
    EXPECT_EQ(as_chars(*entry), data);
  }
  std::string past_end(1, '\0');
  // One byte at offset first.size() lies past the old file's end, so read_exact reports a short
  // file with false.
  EXPECT_FALSE(old->file->read_exact(past_end.data(), 1, first.size()));

  // A replacement that is no archive leaves the last good one in service.
  testing::write_file(dir / "next.kdr", "not an archive");
  // open_generation fails on this file, refresh records it in slot.refused and returns the
  // generation already in service.
  std::filesystem::rename(dir / "next.kdr", path);
  EXPECT_EQ((*registry)->find("world"), fresh);
}

// Overwrites `bytes` at `offset` of the file, where it is.
void patch(const std::filesystem::path& path, uint64_t offset, const std::string& bytes) {
  // Opened for both reading and writing so the file is not truncated; only `bytes.size()` bytes at
  // `offset` change.
  std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
  file.seekp(static_cast<std::streamoff>(offset));
  file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Little-endian: le64(8) gives a first byte of 8 followed by seven zero bytes.
std::string le64(uint64_t value) {
  std::string bytes(8, '\0');
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>(value >> (8 * i));
  return bytes;
}

// A replacement whose index cannot be what a writer wrote is refused before
// it is served, and said in verify's words; the archive opened before goes on being served,
// and a sound replacement after it is taken. The server refuses the same
// files when it starts.
TEST(ArchiveRegistryTest, AReplacementWhoseIndexCannotBeTrueIsRefused) {
  testing::TempDir dir;
  const std::filesystem::path path = dir / "world.kdr", next = dir / "next.kdr";
  using Make = std::function<void(const std::filesystem::path&)>;
  // Two records, ids 1 and 2, so their order in the index can be broken.
  const std::string two = std::string(as_chars(testing::build_archive(
      {{"vuz/portal", 1, 0, to_bytes("one")}, {"vuz/portal", 2, 0, to_bytes("two")}}, false)));
  struct Case {
    std::string name;
    Make make;
    std::string says;
  } cases[] = {
      {"two records swapped",
       [&](const std::filesystem::path& p) {
         // Taking the last two records of the file and writing them back in the other order puts
         // id 2 before id 1, which the expected message reports at entry 1.
         const size_t index = two.size() - 2 * KDR_ENTRY_SIZE;
         testing::write_file(p, two.substr(0, index) + two.substr(index + KDR_ENTRY_SIZE, KDR_ENTRY_SIZE) +
                                    two.substr(index, KDR_ENTRY_SIZE));
       },
       "entry 1 (vuz/portal:0x00000001): index is not strictly sorted by namespace and file id"},
      {"a sparse file of 100,000 records of zeros",
       [](const std::filesystem::path& p) {
         testing::write_archive_with_many_entries(p, "vuz/portal", 100'000);
         const uint64_t size = std::filesystem::file_size(p);
         // Shrinking and growing back leaves the last 100,000 records as zeros, so their namespace
         // no longer matches the span's.
         std::filesystem::resize_file(p, size - 100'000 * KDR_ENTRY_SIZE);
         std::filesystem::resize_file(p, size);
       },
       "namespace differs from its span's namespace vuz/portal"},
      {"a raw entry claiming more than it stores",
       [](const std::filesystem::path& p) {
         // The payload "tiny" is 4 bytes while the entry claims 1u << 30, 1073741824 bytes.
         testing::write_archive_with_stored_entry(p, "vuz/portal", 1, 0, false, to_bytes("tiny"), 1u << 30);
       },
       "stored raw in 4 bytes but its size is 1073741824"},
      {"a payload inside the header",
       [](const std::filesystem::path& p) {
         testing::write_archive_with_stored_entry(p, "vuz/portal", 1, 0, false, to_bytes("tiny"), 4);
         // Writes the value 8 into the last record at byte 40; the expected message shows the
         // payload is then read as lying inside the header.
         patch(p, std::filesystem::file_size(p) - KDR_ENTRY_SIZE + 40, le64(8));
       },
       "lies outside the data region"},
  };
  const std::string good = archive_text("good"), better = archive_text("better");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::write_file(path, good);
    std::vector<std::string> notices;
    auto registry = ArchiveRegistry::open(std::span(&path, 1), FileSystem::posix(),
                                          [&](std::string_view line) { notices.emplace_back(line); });
    ASSERT_TRUE(registry) << registry.error().display();
    const auto served = (*registry)->find("world");

    c.make(next);
    // The same bytes opened at start fail with Corruption and the same words the notice will
    // carry.
    auto at_start = ArchiveRegistry::open(std::span(&next, 1));
    ASSERT_FALSE(at_start);
    EXPECT_EQ(at_start.error().code(), ErrorCode::Corruption);
    EXPECT_NE(at_start.error().display().find(c.says), std::string::npos) << at_start.error().display();

    std::filesystem::rename(next, path);
    // The second lookup finds slot.refused equal to the path's identity and does not open the file
    // again, which is why exactly one notice is expected.
    for (int again = 0; again < 2; ++again) {
      const ArchiveRegistry::Found found = (*registry)->lookup("world");
      EXPECT_EQ(found.archive, served);
      // Replaced by rename, not rewritten, so refresh reports rewriting as false.
      EXPECT_FALSE(found.rewriting);
    }
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_NE(notices[0].find("refused the replacement of " + path.string()), std::string::npos) << notices[0];
    EXPECT_NE(notices[0].find(c.says), std::string::npos) << notices[0];
    EXPECT_NE(notices[0].find("still serving the file opened before"), std::string::npos) << notices[0];

    testing::write_file(next, better);
    // The new file has another identity than the refused one, so it is opened and served.
    std::filesystem::rename(next, path);
    auto fresh = (*registry)->find("world");
    ASSERT_NE(fresh, served);
    EXPECT_EQ(as_chars(*fresh->reader.get_file_in_namespace("vuz/portal", 1)), "better");
  }
}

// A file written over where it is (cp, truncate) is answered 503 while it
// is not whole, never from the bytes its old reader would now read; once it
// opens whole again, it is served.
TEST(ArchiveRegistryTest, AFileChangedInPlaceIs503UntilWhole) {
  testing::TempDir dir;
  const std::filesystem::path path = dir / "world.kdr";
  const std::string first = archive_text("first"), second = archive_text("second, in place");
  testing::write_file(path, first);
  auto registry = ArchiveRegistry::open(std::span(&path, 1));
  ASSERT_TRUE(registry) << registry.error().display();
  // Routes answers requests from this registry, so answers go through lookup and its rewriting
  // flag.
  const Routes routes(**registry);
  auto answer = [&] { return testing::received(routes.handle(testing::FakeRequest("/a/world/vuz/portal/0x00000001"))); };
  ASSERT_EQ(answer().body, "first");
  const auto opened = (*registry)->find("world");
  EXPECT_FALSE(opened->changed_in_place());

  for (const auto& [what, change] : std::vector<std::pair<std::string, std::function<void()>>>{
           {"half written", [&] { testing::write_file(path, second.substr(0, second.size() / 2)); }},
           {"truncated", [&] { std::filesystem::resize_file(path, first.size() - 10); }},
       }) {
    SCOPED_TRACE(what);
    // Writing the first text again gives the path a new identity, so the next answer opens a
    // fresh, whole generation before the change.
    testing::write_file(path, first);
    ASSERT_EQ(answer().body, "first");
    const auto whole = (*registry)->find("world");
    change();
    // fstat on the descriptor it opened sees the new size or time, so the old generation knows its
    // bytes changed.
    EXPECT_TRUE(whole->changed_in_place());
    for (int again = 0; again < 2; ++again) {
      const testing::Received r = answer();
      // The change is in place and the file does not open whole, so each lookup reports rewriting
      // and the route answers 503 rather than read the changed bytes.
      EXPECT_EQ(r.status, 503u) << r.body;
      EXPECT_EQ(r.header("Retry-After"), "1");
      EXPECT_NE(r.body.find("being changed in place"), std::string::npos) << r.body;
      EXPECT_TRUE((*registry)->lookup("world").rewriting);
    }
  }
  // Written whole in place, the file gets an identity other than the refused one, opens and is
  // served again.
  testing::write_file(path, second);
  const testing::Received r = answer();
  EXPECT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(r.body, "second, in place");
  EXPECT_FALSE((*registry)->lookup("world").rewriting);
}

}  // namespace
}  // namespace kdr::serve
