/*
 * Checks open_loose_folder against real temporary folders: which names count as records and in
 * what order, and how duplicate ids, links, entries that are not files, an entry that cannot be
 * stated, a missing folder and an oversized file are reported. Each test builds its folder with
 * TempDir, write_file and filesystem links, opens it with the default file system, and compares
 * the listed records, skipped files, unusable entries or the exact error text.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>

#include <fmt/format.h>

#include "kelvadorin/testing/run_command.hpp"
#include "kelvadorin/testing/temp_dir.hpp"
#include "kelvadorin/tools/input/record_input.hpp"

namespace kdr {
namespace {

TEST(LooseFolderTest, RecordsByIdAndTheOtherFilesByName) {
  testing::TempDir dir;
  // Each file holds its own name as content. 0100000.bin has only seven hex digits and notes has
  // no id, so both are skipped along with readme.txt. 01000001 has no extension but still counts,
  // because only the stem is checked.
  for (const char* name : {"0E00000E.bin", "01000001", "readme.txt", "0100000.bin", "notes"})
    testing::write_file(dir / name, name);
  auto folder = open_loose_folder(dir.path());
  ASSERT_TRUE(folder) << folder.error().display();
  // Records come back sorted by id, so 0x01000001 comes before 0x0E00000E whatever order the
  // directory lists them in.
  ASSERT_EQ((*folder)->records().size(), 2u);
  EXPECT_EQ((*folder)->records()[0].file_id, 0x01000001u);
  EXPECT_EQ((*folder)->records()[1].file_id, 0x0E00000Eu);
  // Skipped paths are sorted, which puts 0100000.bin before notes and readme.txt.
  const std::vector<std::filesystem::path> skipped = {dir / "0100000.bin", dir / "notes", dir / "readme.txt"};
  EXPECT_EQ((*folder)->skipped_files(), skipped);
}

TEST(LooseFolderTest, TwoFilesForOneIdNameBoth) {
  // Each pair shares id 0x0E00000E. The cases are: two different extensions, a bare stem beside an
  // extended name, and lowercase hex digits, which parse to the same id as uppercase.
  struct Case {
    const char* first;
    const char* second;
  } cases[] = {{"0E00000E.bin", "0E00000E.old"}, {"0E00000E", "0E00000E.bin"}, {"0e00000e.bin", "0E00000E.dat"}};
  for (const auto& c : cases) {
    testing::TempDir dir;
    testing::write_file(dir / c.first, "a");
    testing::write_file(dir / c.second, "b");
    // A third record with a different id shows that the duplicate fails the whole folder rather
    // than one file being dropped.
    testing::write_file(dir / "01000001.bin", "c");
    auto folder = open_loose_folder(dir.path());
    ASSERT_FALSE(folder) << c.first;
    EXPECT_TRUE(folder.error().is<ToolError::Validation>());
    // Named in file name order, whichever the directory lists first.
    const std::filesystem::path first = dir / c.first, second = dir / c.second;
    // The order holds because found is sorted by id and then by name before adjacent ids are
    // compared.
    const std::filesystem::path& a = std::min(first, second);
    const std::filesystem::path& b = std::max(first, second);
    EXPECT_EQ(folder.error().display(), a.string() + " and " + b.string() + " both hold record 0x0E00000E; move one of them out of " +
                                            dir.path().string());
  }
}

// Links are followed, as for any input; what is not a regular file, or a
// link that leads nowhere, is no record: named like one, it is listed as
// unusable, else left out.
TEST(LooseFolderTest, LinksAreFollowedAndWhatIsNoFileIsLeftOut) {
  testing::TempDir root;
  const std::filesystem::path dir = root / "records";
  // A subfolder named like a record is reported as "a folder" rather than skipped.
  std::filesystem::create_directories(dir / "0A000003.bin");
  testing::write_file(root / "land", "land!");
  std::filesystem::create_directories(root / "elsewhere");
  testing::write_file(dir / "0E00000E.bin", "spells");
  std::filesystem::create_symlink(root / "land", dir / "0A000001.bin");
  std::filesystem::create_symlink(root / "missing", dir / "0A000002.bin");
  std::filesystem::create_directory_symlink(root / "elsewhere", dir / "0A000004.bin");
  // Links: 0A000001 leads to a 5-byte file and becomes a record. 0A000002 dangles and is unusable.
  // 0A000004 leads to a folder. notes.txt leads to a file without a record's name, so it is
  // skipped. dangling.txt fails fstatat and is listed nowhere.
  std::filesystem::create_symlink(root / "land", dir / "notes.txt");
  std::filesystem::create_symlink(root / "missing", dir / "dangling.txt");
  auto folder = open_loose_folder(dir);
  ASSERT_TRUE(folder) << folder.error().display();
  std::vector<std::pair<uint32_t, uint64_t>> listed;
  for (const auto& r : (*folder)->records()) listed.emplace_back(r.file_id, r.size);
  // Size 5 is the length of land, reached by following the link, not the size of the link itself.
  EXPECT_EQ(listed, (std::vector<std::pair<uint32_t, uint64_t>>{{0x0A000001, 5}, {0x0E00000E, 6}}));
  EXPECT_EQ((*folder)->skipped_files(), std::vector<std::filesystem::path>{dir / "notes.txt"});
  std::vector<std::pair<std::filesystem::path, std::string>> unusable;
  for (const auto& e : (*folder)->unusable_entries()) unusable.emplace_back(e.path, e.why);
  EXPECT_EQ(unusable, (std::vector<std::pair<std::filesystem::path, std::string>>{
                          {dir / "0A000002.bin", "a link that leads nowhere"},
                          {dir / "0A000003.bin", "a folder"},
                          {dir / "0A000004.bin", "a folder"}}));
  // Index 1 is 0x0E00000E, because 0x0A000001 sorts first.
  EXPECT_EQ((*folder)->record_path(1), dir / "0E00000E.bin");
  // read(0) opens the link path and checks its length against the listed 5 bytes before filling
  // the buffer.
  auto land = (*folder)->read(0);
  ASSERT_TRUE(land) << land.error().display();
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(land->data()), land->size()), "land!");
}

// A record that cannot be looked at is an error naming it, never a record
// silently left out of the archive.
TEST(LooseFolderTest, ARecordThatCannotBeStatedIsNamed) {
  testing::TempDir root;
  testing::write_file(root / "0E00000E.bin", "spells");
  // The link points at itself, so fstatat fails with a loop error rather than ENOENT. The whole
  // open then fails instead of listing the entry as unusable.
  std::filesystem::create_symlink("0A000005.bin", root / "0A000005.bin");  // a loop
  auto folder = open_loose_folder(root.path());
  ASSERT_FALSE(folder);
  EXPECT_NE(folder.error().display().find((root / "0A000005.bin").string()), std::string::npos)
      << folder.error().display();
  EXPECT_NE(folder.error().display().find("Too many levels of symbolic links"), std::string::npos)
      << folder.error().display();
}

TEST(LooseFolderTest, AMissingFolderIsNamed) {
  testing::TempDir root;
  // opendir fails here, and the error carries the folder path with the errno message.
  auto folder = open_loose_folder(root / "nowhere");
  ASSERT_FALSE(folder);
  EXPECT_NE(folder.error().display().find((root / "nowhere").string()), std::string::npos) << folder.error().display();
  EXPECT_NE(folder.error().display().find("No such file or directory"), std::string::npos) << folder.error().display();
}

// A record no archive entry can hold is refused when the folder is listed,
// naming its file, before its bytes are read (sparse files: nothing is on
// the disk). The largest size an entry can hold is still a record.
TEST(LooseFolderTest, ARecordOf4GiBIsRefusedWhenTheFolderIsListed) {
  constexpr uint64_t kLimit = uint64_t{1} << 32;
  struct Case {
    uint64_t size;
    bool refused;
  } cases[] = {{kLimit - 1, false}, {kLimit, true}, {5 * kLimit, true}};
  for (const auto& c : cases) {
    testing::TempDir root;
    testing::write_file(root / "0E00000E.bin", "spells");
    testing::write_file(root / "0A000005.bin", "");
    std::filesystem::resize_file(root / "0A000005.bin", c.size);
    auto folder = open_loose_folder(root.path());
    if (!c.refused) {
      ASSERT_TRUE(folder) << folder.error().display();
      // records()[0] is 0x0A000005, which sorts before 0x0E00000E.
      EXPECT_EQ((*folder)->records()[0].size, c.size);
      continue;
    }
    ASSERT_FALSE(folder) << c.size;
    EXPECT_EQ(folder.error().display(), fmt::format("{} is {} bytes; an archive entry must be smaller than 4 GiB",
                                                    (root / "0A000005.bin").string(), c.size));
  }
}

}  // namespace
}  // namespace kdr
