#include "kelvadorin/tools/extract/extract_images.hpp"

#include <gtest/gtest.h>

#include <map>

#include "kelvadorin/dat/file_type/dat_file_type.hpp"
#include "kelvadorin/testing/archive_builder.hpp"
#include "kelvadorin/testing/png_read.hpp"
#include "kelvadorin/testing/run_command.hpp"
#include "kelvadorin/testing/surface_builder.hpp"
#include "kelvadorin/testing/temp_dir.hpp"
#include "kelvadorin/testing/texture_builder.hpp"
#include "kelvadorin/tools/extract/extract.hpp"
#include "kelvadorin/tools/image/texture_decode.hpp"

namespace kdr {
namespace {

namespace fs = std::filesystem;

using testing::files_below;

class ExtractImagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gradient_ = testing::picture_texture(0x06000001, testing::FORMAT_R5G6B5, testing::gradient_picture(4, 2));
    auto reader = testing::open_archive_bytes(testing::build_archive({
        {"vuz/portal", 0x06000001, 0x06, testing::build_texture(gradient_)},
        {"vuz/portal", 0x06000002, 0x06,
         testing::build_texture(testing::make_texture(0x06000002, Texture::FORMAT_PALETTED_41, Bytes(4), 0x04000001))},
        {"vuz/portal", 0x06000003, 0x06, to_bytes("short")},
    }));
    ASSERT_TRUE(reader);
    reader_.emplace(std::move(*reader));
    ASSERT_TRUE(extract_archive(*reader_, out(), EntrySelection{}));
  }
  fs::path out() const { return dir_ / "out"; }

  testing::TempDir dir_;
  Texture gradient_;
  std::optional<KdrReader> reader_;
};

TEST_F(ExtractImagesTest, WritesEachPictureBesideItsTextureAndCountsTheRest) {
  auto summary = extract_texture_images(*reader_, out(), EntrySelection{});
  ASSERT_TRUE(summary) << summary.error().display();
  EXPECT_EQ(describe(*summary), "1 picture written; no picture for 2 textures (1 paletted, 1 undecodable record)");
  EXPECT_EQ(testing::read_png(testing::read_file(out() / "vuz/portal/06000001.png")), decode_texture(gradient_).value());
  EXPECT_FALSE(fs::exists(out() / "vuz/portal/06000002.png"));
}

// A link planted where a label's folder is, first or last component: the
// pictures are refused rather than written where it points.
TEST_F(ExtractImagesTest, ALinkOnALabelFolderIsNotFollowed) {
  const fs::path outside = dir_ / "outside";
  const struct {
    const char* what;
    fs::path link;  // relative to the extraction folder
  } cases[] = {{"the label's first folder", "vuz"}, {"the label's last folder", "vuz/portal"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(outside);
    // The real folder moves outside, and a link to it takes its place.
    fs::create_directories((outside / c.link).parent_path());
    fs::rename(out() / c.link, outside / c.link);
    fs::create_directory_symlink(outside / c.link, out() / c.link);
    const auto before = files_below(outside);

    auto summary = extract_texture_images(*reader_, out(), EntrySelection{});
    ASSERT_FALSE(summary);
    EXPECT_EQ(summary.error().display(),
              fmt::format("refusing to extract into {}: it is a symbolic link", (out() / c.link).string()));
    EXPECT_EQ(files_below(outside), before);
    fs::remove(out() / c.link);
    fs::rename(outside / c.link, out() / c.link);
  }
}

// A surface texture is drawn as show --png draws it, by its first texture;
// one with no picture to draw is counted by why.
TEST(ExtractImagesSurfaceTest, SurfaceTexturesAreDrawnByTheirFirstTexture) {
  const Texture gradient = testing::picture_texture(0x06000001, testing::FORMAT_R5G6B5, testing::gradient_picture(4, 2));
  const uint32_t surface = dat_file_type_code(DatFileType::SurfaceTexture);
  auto listing = [](uint32_t id, std::vector<uint32_t> textures) {
    return testing::build_surface_texture(SurfaceTexture{id, 0, 0, std::move(textures)});
  };
  auto reader = testing::open_archive_bytes(testing::build_archive({
      {"vuz/portal", 0x05000001, surface, listing(0x05000001, {0x06000001, 0x06000002})},
      {"vuz/portal", 0x05000002, surface, listing(0x05000002, {})},
      {"vuz/portal", 0x05000003, surface, listing(0x05000003, {0x06000009})},
      {"vuz/portal", 0x05000004, surface, listing(0x05000004, {0x06000002})},
      {"vuz/portal", 0x05000005, surface, to_bytes("no")},
      {"vuz/portal", 0x06000001, 0x06, testing::build_texture(gradient)},
      {"vuz/portal", 0x06000002, 0x06,
       testing::build_texture(testing::make_texture(0x06000002, Texture::FORMAT_PALETTED_41, Bytes(4), 0x04000001))},
  }));
  ASSERT_TRUE(reader);
  testing::TempDir dir;
  ASSERT_TRUE(extract_archive(*reader, dir / "out", EntrySelection{}));
  auto summary = extract_texture_images(*reader, dir / "out", EntrySelection{});
  ASSERT_TRUE(summary) << summary.error().display();
  EXPECT_EQ(describe(*summary),
            "2 pictures written; no picture for 5 textures (2 paletted, 1 surface listing no texture, 1 surface whose "
            "texture is not in the archive, 1 undecodable record)");
  const auto picture = decode_texture(gradient).value();
  EXPECT_EQ(testing::read_png(testing::read_file(dir / "out/vuz/portal/05000001.png")), picture);
  EXPECT_EQ(testing::read_png(testing::read_file(dir / "out/vuz/portal/06000001.png")), picture);
  for (const char* none : {"05000002.png", "05000003.png", "05000004.png", "05000005.png"})
    EXPECT_FALSE(fs::exists(dir / "out/vuz/portal" / none)) << none;
}

}  // namespace
}  // namespace kdr
