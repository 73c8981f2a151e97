/*
 * Exercises the archive opening functions against real files in a temporary directory: a good
 * archive, files too short or of the wrong kind, special files made with mkfifo and symlinks, file
 * systems that fail on a chosen call, and a canned HTTP server. Most tests compare the start of
 * the displayed message; one also checks each error's code and errno, and the URL tests check that
 * a URL is named once with its query values masked.
 */
#include "kelvadorin/tools/input/archive_open.hpp"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kelvadorin/testing/archive_builder.hpp"
#include "kelvadorin/testing/canned_http_server.hpp"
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
  // Records a failure if the open succeeds and returns an empty string then, so callers comparing
  // text fail on that case instead of reading a missing error.
  std::string error_of(std::string_view name, FileSystem& fs = FileSystem::posix()) {
    auto reader = open_archive(dir_ / name, {.files = fs});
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
  // Twenty-three bytes is not empty yet, as its expected message shows, still shorter than a
  // header, so it stops at the length check rather than in the reader.
  write_file(dir_ / "short", std::string(23, 'K'));
  testing::write_container(dir_ / "client_portal.dat", {{0x0E00000E, to_bytes("spells")}});
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
  std::filesystem::create_directory(dir_ / "folder");
  // std::filesystem::status follows the link, so the link is refused as a fifo before anything is
  // opened.
  std::filesystem::create_symlink(dir_ / "fifo", dir_ / "link-to-fifo");
  // Long enough to pass the length check, so the reader's invalid-magic error is what gets
  // reported.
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
      {"missing", "cannot open " + path("missing") + ": no such file"},
      // Anything else keeps the library's own text, named for the archive.
      {"junk", path("junk") + ": Invalid magic for format: KDR"},
      {"cut.kdr", path("cut.kdr") + ": Corruption detected: KDR index extends beyond file size"},
  };
  // StartsWith, because a message may carry more after these words.
  for (const auto& c : cases) EXPECT_THAT(error_of(c.name), StartsWith(c.error)) << c.name;
}

TEST_F(OpenArchiveTest, OpensAndReadsThroughTheGivenFileSystem) {
  write_file(dir_ / "a.kdr", as_chars(testing::build_archive({{"vuz/portal", 1, 0, to_bytes("x")}})));
  // With the fault on the first call the failure is worded as an open failure; on the second, the
  // open succeeds and the read error comes through the library's "IO error" text.
  testing::FaultyFileSystem failing_open(1, testing::FaultKind::Eio);
  EXPECT_EQ(error_of("a.kdr", failing_open), "cannot open " + path("a.kdr") + ": Input/output error (os error 5)");
  testing::FaultyFileSystem failing_read(2, testing::FaultKind::Eio);
  EXPECT_EQ(error_of("a.kdr", failing_read), path("a.kdr") + ": IO error: Input/output error (os error 5)");
}

TEST_F(OpenArchiveTest, CodesEachFailureForCallersThatSortThem) {
  write_file(dir_ / "short", "0123456789");
  testing::write_container(dir_ / "client_portal.dat", {{0x0E00000E, to_bytes("spells")}});
  std::filesystem::create_directory(dir_ / "folder");
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
  write_file(dir_ / "a.kdr", as_chars(testing::build_archive({{"vuz/portal", 1, 0, to_bytes("x")}})));
  Bytes cut = testing::build_archive({{"vuz/portal", 1, 0, to_bytes("x")}});
  cut.resize(cut.size() - 1);
  write_file(dir_ / "cut.kdr", as_chars(cut));
  testing::FaultyFileSystem failing(1, testing::FaultKind::Eio);

  // Expected os codes: a missing file or parent folder gives ENOENT from the open itself, since a
  // failed status skips the special-file check; a folder gives EISDIR from IoError::from_errno; a
  // fifo's IoError::other carries none, so 0, as do the corruption cases.
  struct Case {
    std::string name;
    FileSystem& fs;
    ErrorCode code;
    int os_code;
    std::string message;  // how it begins
  } cases[] = {
      {"missing", FileSystem::posix(), ErrorCode::Io, ENOENT, "cannot open " + path("missing") + ": no such file"},
      {"nosuch/a.kdr", FileSystem::posix(), ErrorCode::Io, ENOENT, "cannot open " + path("nosuch/a.kdr") + ": no such file"},
      {"a.kdr", failing, ErrorCode::Io, EIO, "cannot open " + path("a.kdr") + ": Input/output error (os error 5)"},
      {"folder", FileSystem::posix(), ErrorCode::Io, EISDIR, path("folder") + " is a directory, not a KDR archive file"},
      {"fifo", FileSystem::posix(), ErrorCode::Io, 0,
       path("fifo") + " is a pipe or fifo, not a KDR archive file; save it to a file first"},
      {"short", FileSystem::posix(), ErrorCode::Corruption, 0, path("short") + " is 10 bytes, too short for a KDR archive"},
      {"client_portal.dat", FileSystem::posix(), ErrorCode::Corruption, 0,
       path("client_portal.dat") + " looks like a game container file, not a KDR archive; kdr convert reads it"},
      {"cut.kdr", FileSystem::posix(), ErrorCode::Corruption, 0,
       path("cut.kdr") + ": Corruption detected: KDR index extends beyond file size"},
  };
  for (const auto& c : cases) {
    // The designated initialiser sets only the file system; the HTTP options and head size keep
    // their defaults.
    auto reader = open_archive(dir_ / c.name, {.files = c.fs});
    ASSERT_FALSE(reader.has_value()) << c.name;
    EXPECT_THAT(reader.error().display(), StartsWith(c.message)) << c.name;
    EXPECT_EQ(reader.error().code(), c.code) << c.name << ": " << error_code_name(reader.error().code());
    EXPECT_EQ(reader.error().os_code(), c.os_code) << c.name;
  }
}

// The file handed back is the one the reader reads, whatever later happens
// to its path; a path that looks like a URL is still a file's.
TEST_F(OpenArchiveTest, OpeningAFileHandsItBackWithWhichFileItIs) {
  const Bytes bytes = testing::build_archive({{"vuz/portal", 1, 0, to_bytes("x")}});
  write_file(dir_ / "a.kdr", as_chars(bytes));
  auto opened = open_archive_file(dir_ / "a.kdr");
  ASSERT_TRUE(opened.has_value()) << opened.error().display();
  // source_of sets the file pointer only on the local branch, so non-null shows the local file was
  // the one opened.
  ASSERT_NE(opened->file, nullptr);
  auto now = FileIdentity::of_path(dir_ / "a.kdr");
  ASSERT_TRUE(now.has_value());
  EXPECT_EQ(opened->file->identity(), *now);
  EXPECT_EQ(opened->file->identity().size, bytes.size());

  // Renaming the file away and writing a new one at the path changes the path's identity, yet
  // reads through the handed-back file still return the original header bytes.
  std::filesystem::rename(dir_ / "a.kdr", dir_ / "old.kdr");
  write_file(dir_ / "a.kdr", "replaced");
  EXPECT_NE(*FileIdentity::of_path(dir_ / "a.kdr"), opened->file->identity());
  Bytes first(KDR_HEADER_SIZE);
  ASSERT_TRUE(FileExtPolyfill::read_exact_at_compat(*opened->file, first, 0));
  EXPECT_TRUE(std::equal(first.begin(), first.end(), bytes.begin()));
  EXPECT_TRUE(opened->reader.get_file_in_namespace("vuz/portal", 1).has_value());

  // open_archive_file passes url = false, so this string is taken as a local path and fails with
  // no such file, with no request made.
  auto url = open_archive_file("http://127.0.0.1:1/a.kdr");
  ASSERT_FALSE(url.has_value());
  EXPECT_EQ(url.error().display(), "cannot open http://127.0.0.1:1/a.kdr: no such file");
}

// A file served by URL is diagnosed as the same file on disk is.
TEST_F(OpenArchiveTest, AContainerFileServedByUrlIsNamedAsOne) {
  testing::write_container(dir_ / "client_portal.dat", {{0x0E00000E, to_bytes("spells")}});
  const std::string file = testing::read_file(dir_ / "client_portal.dat");
  testing::CannedHttpServer server(
      [&](const testing::CannedRequest& r) { return testing::CannedHttpServer::serve_range(file, r, "\"c\""); });
  // The query value is shown as *** in the expected message, as shown_url masks it.
  auto reader = open_archive(server.url("client_portal.dat?sig=SECRET"));
  ASSERT_FALSE(reader.has_value());
  EXPECT_EQ(reader.error().display(), server.url("client_portal.dat?sig=***") +
                                          " looks like a game container file, not a KDR archive; kdr convert reads it");
  EXPECT_EQ(reader.error().code(), ErrorCode::Corruption);
}

// A request that fails while the archive opens names the URL once, in the
// HTTP client's words, not again behind the library's "IO error".
TEST_F(OpenArchiveTest, AFailedRequestWhileOpeningNamesTheURLOnce) {
  const Bytes bytes = testing::build_archive({{"vuz/portal", 1, 1, Bytes(280 * 1024, std::byte{1})}}, false);
  const std::string file(as_chars(bytes));
  testing::CannedHttpServer server([&](const testing::CannedRequest& r) {
    testing::CannedResponse answer = testing::CannedHttpServer::serve_range(file, r, "\"c\"");
    // Every request past the first: its body cut short.
    if (r.headers.count("range") && !r.headers.at("range").starts_with("bytes=0-"))
      answer.bytes.resize(answer.bytes.size() - 10), answer.close = true;
    return answer;
  });
  // A 4096-byte head leaves the reader needing a later range request to open the archive, and that
  // request is the one cut short.
  auto reader = open_archive(server.url("a.kdr"), {.url_head_bytes = 4096});
  ASSERT_FALSE(reader.has_value());
  const std::string said = reader.error().display();
  // The URL must open the message and appear once: open_checked passes an Io error of kind Other
  // on a URL through in the client's words instead of wrapping it with library_failure.
  EXPECT_EQ(said.find(server.url("a.kdr")), 0u) << said;
  EXPECT_EQ(said.find(server.url("a.kdr"), 1), std::string::npos) << said;
  EXPECT_EQ(said.find("IO error"), std::string::npos) << said;
}

}  // namespace
}  // namespace kdr
