// An extraction through UnflushedFileSystem writes what one through the real
// file system writes, and no flush of a file, folder or file system ever
// reaches the file system underneath.
#include "kelvadorin/tools/io/unflushed_file_system.hpp"

#include <gtest/gtest.h>

#include "kelvadorin/testing/archive_builder.hpp"
#include "kelvadorin/testing/faulty_file_system.hpp"
#include "kelvadorin/testing/run_command.hpp"
#include "kelvadorin/testing/temp_dir.hpp"
#include "kelvadorin/tools/extract/extract.hpp"
#include "kelvadorin/tools/input/archive_open.hpp"

namespace kdr {
namespace {

namespace fs = std::filesystem;
using testing::files_below;

TEST(UnflushedFileSystemTest, AnExtractionWritesTheSameFilesAndNeverFlushes) {
  testing::TempDir dir;
  testing::write_file(dir / "a.kdr", as_chars(testing::build_archive_with_manifest({
                                          {"vuz/portal", 0x0E00000E, 0x0E, Bytes(3000, std::byte{7})},
                                          {"vuz/cell", 0xA9B4FFFF, 0, Bytes(10, std::byte{8})},
                                      })));
  auto reader = open_archive(dir / "a.kdr");
  ASSERT_TRUE(reader) << reader.error().display();
  ASSERT_TRUE(extract_archive(*reader, dir / "flushed", EntrySelection{}));

  // The k-th operation that reaches the file system underneath fails, for
  // every k: none of them is ever a flush.
  for (uint64_t k = 1;; ++k) {
    SCOPED_TRACE(k);
    fs::remove_all(dir / "unflushed");
    testing::FaultyFileSystem faulty(k, testing::FaultKind::Eio);
    UnflushedFileSystem unflushed(faulty);
    auto r = extract_archive(*reader, dir / "unflushed", EntrySelection{}, {.file_system = &unflushed});
    if (faulty.fired()) {
      EXPECT_FALSE(r);
      EXPECT_NE(faulty.fired_operation(), "sync");
      continue;
    }
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(files_below(dir / "unflushed"), files_below(dir / "flushed"));
    break;
  }
}

}  // namespace
}  // namespace kdr
