/*
 * Checks that open_loose_folder takes each file named by eight hex digits, with or without an
 * extension, as a record ordered by id, and lists every other file as skipped, in name order. It
 * also checks that a folder where two files name one id is refused, with both files named.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "kelvadorin/testing/run_command.hpp"
#include "kelvadorin/testing/temp_dir.hpp"
#include "kelvadorin/tools/record_input.hpp"

namespace kdr {
namespace {

TEST(LooseFolderTest, RecordsByIdAndTheOtherFilesByName) {
  testing::TempDir dir;
  // "0100000.bin" has only seven digits, so it is expected among the skipped files.
  for (const char* name : {"0E00000E.bin", "01000001", "readme.txt", "0100000.bin", "notes"})
    testing::write_file(dir / name, name);
  auto folder = open_loose_folder(dir.path());
  ASSERT_TRUE(folder) << folder.error().display();
  ASSERT_EQ((*folder)->records().size(), 2u);
  EXPECT_EQ((*folder)->records()[0].file_id, 0x01000001u);
  EXPECT_EQ((*folder)->records()[1].file_id, 0x0E00000Eu);
  const std::vector<std::filesystem::path> skipped = {dir / "0100000.bin", dir / "notes", dir / "readme.txt"};
  EXPECT_EQ((*folder)->skipped_files(), skipped);
}

TEST(LooseFolderTest, TwoFilesForOneIdNameBoth) {
  struct Case {
    const char* first;
    const char* second;
  } cases[] = {{"0E00000E.bin", "0E00000E.old"}, {"0E00000E", "0E00000E.bin"}, {"0e00000e.bin", "0E00000E.dat"}};
  for (const auto& c : cases) {
    testing::TempDir dir;
    testing::write_file(dir / c.first, "a");
    testing::write_file(dir / c.second, "b");
    // A third file with its own id is present, and the expected message still names only the
    // clashing pair.
    testing::write_file(dir / "01000001.bin", "c");
    auto folder = open_loose_folder(dir.path());
    ASSERT_FALSE(folder) << c.first;
    EXPECT_TRUE(folder.error().is<ToolError::Validation>());
    // Named in file name order, whichever the directory lists first.
    const std::filesystem::path first = dir / c.first, second = dir / c.second;
    const std::filesystem::path& a = std::min(first, second);
    const std::filesystem::path& b = std::max(first, second);
    EXPECT_EQ(folder.error().display(), a.string() + " and " + b.string() + " both hold record 0x0E00000E; move one of them out of " +
                                            dir.path().string());
  }
}

}  // namespace
}  // namespace kdr
