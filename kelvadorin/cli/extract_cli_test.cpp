// End-to-end tests of `kdr extract`: refusing to write through a planted
// link, and the same files for every --jobs count.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "kelvadorin/testing/archive_builder.hpp"
#include "kelvadorin/testing/kdr_command.hpp"
#include "kelvadorin/testing/run_command.hpp"
#include "kelvadorin/testing/temp_dir.hpp"

namespace kdr {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::quoted;
using testing::read_file;
using testing::write_file;

TEST(ExtractCliTest, RefusesASymbolicLinkPlantedInTheFolderAndWritesNothingOutside) {
  testing::TempDir dir;
  fs::create_directories(dir / "dest");
  fs::create_directories(dir / "outside");
  write_file(dir / "outside" / "keep.bin", "outside");
  fs::create_directory_symlink(dir / "outside", dir / "dest" / "link");
  Bytes archive = testing::build_archive({{"link", 0x11, 0, Bytes(4, std::byte{'x'})}});
  write_file(dir / "a.kdr", as_chars(archive));

  auto r = testing::run_kdr("extract " + quoted(dir / "a.kdr") + " " + quoted(dir / "dest"), dir.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("kdr: error: refusing to extract into " + (dir / "dest" / "link").string() +
                               ": it is a symbolic link"));
  std::vector<fs::path> outside;
  for (const auto& e : fs::directory_iterator(dir / "outside")) outside.push_back(e.path().filename());
  EXPECT_EQ(outside, std::vector<fs::path>{"keep.bin"});
  EXPECT_EQ(read_file(dir / "outside" / "keep.bin"), "outside");
}

// Everything below `root`: relative path to the file's bytes.
std::map<std::string, std::string> files_below(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file()) out[fs::relative(e.path(), root).string()] = read_file(e.path());
  return out;
}

TEST(ExtractCliTest, EveryJobsCountWritesTheSameFilesAndManifest) {
  testing::TempDir dir;
  std::vector<testing::Resource> resources;
  for (uint32_t id = 1; id <= 30; ++id)
    resources.push_back({id % 3 ? "vuz/portal" : "vuz/cell", id, id % 4, Bytes(id * 1500, std::byte(id))});
  write_file(dir / "a.kdr", as_chars(testing::build_archive(resources)));
  std::map<std::string, std::string> first;
  for (const char* jobs : {"1", "3"}) {
    SCOPED_TRACE(jobs);
    const fs::path out = dir / (std::string("out") + jobs);
    auto r = testing::run_kdr("extract --jobs " + std::string(jobs) + " " + quoted(dir / "a.kdr") + " " + quoted(out),
                              dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("extracted 30 files"));
    auto files = files_below(out);
    EXPECT_EQ(files.size(), 31u);
    if (first.empty())
      first = std::move(files);
    else
      EXPECT_TRUE(files == first);
  }
  auto r = testing::run_kdr("extract --jobs 0 " + quoted(dir / "a.kdr") + " " + quoted(dir / "out0"), dir.path());
  EXPECT_NE(r.status, 0);
  EXPECT_THAT(r.err, HasSubstr("--jobs"));
  EXPECT_FALSE(fs::exists(dir / "out0"));
}

}  // namespace
}  // namespace kdr
