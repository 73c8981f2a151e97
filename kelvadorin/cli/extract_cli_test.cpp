// End-to-end test of `kdr extract` refusing to write through a planted link.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace kdr
