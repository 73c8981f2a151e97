/*
 * Tests that encode_png output reads back as the input pixels under several levels and filters,
 * and repeats byte for byte. It also tests that bad levels, empty images and wrongly sized buffers
 * are refused, and that write_png_file replaces a file whole. Images come from a deterministic
 * gradient and from seeded noise.
 */
#include "kelvadorin/tools/image/png_encode.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kelvadorin/testing/png_read.hpp"
#include "kelvadorin/testing/rng.hpp"
#include "kelvadorin/testing/run_command.hpp"
#include "kelvadorin/testing/temp_dir.hpp"

namespace kdr {
namespace {

using ::testing::HasSubstr;

RgbaImage sample_image(uint32_t width, uint32_t height) {
  RgbaImage image{width, height, {}};
  // Each byte is i*7 + c*61 cut to 8 bits, so neighbouring pixels and channels differ and the Sub
  // and Up filters have real work. Pixel 1, channel 2 is 7 + 122 = 129.
  for (uint32_t i = 0; i < width * height; ++i)
    for (uint32_t c = 0; c < 4; ++c) image.rgba.push_back(static_cast<uint8_t>(i * 7 + c * 61));
  return image;
}

// Noise, which compresses to more than the writer first makes room for.
RgbaImage noise_image(uint32_t width, uint32_t height) {
  // A fixed seed makes the noise, and so the encoded bytes, the same on every run.
  testing::Rng rng{11};
  RgbaImage image{width, height, std::vector<uint8_t>(size_t{4} * width * height)};
  for (uint8_t& b : image.rgba) b = static_cast<uint8_t>(rng.next());
  return image;
}

TEST(PngEncode, ReadsBackAsTheSamePixels) {
  const PngCompression settings[] = {
      {}, {0, PngFilter::None}, {1, PngFilter::Sub}, {6, PngFilter::None}, {9, PngFilter::Up}};
  // The 300×200 noise image is 240000 bytes of RGBA. The writer first makes room for a quarter of
  // that, and noise barely compresses, so this case makes the output buffer grow.
  const RgbaImage images[] = {sample_image(1, 1), sample_image(5, 3), sample_image(64, 17), noise_image(300, 200)};
  for (const RgbaImage& image : images)
    for (const PngCompression& compression : settings) {
      SCOPED_TRACE(::testing::Message() << image.width << "x" << image.height << " level " << compression.level
                                        << " filter " << int(compression.filter));
      auto png = encode_png(image, compression);
      ASSERT_TRUE(png) << png.error().display();
      EXPECT_TRUE(png->starts_with("\x89PNG\r\n\x1a\n"));
      EXPECT_EQ(testing::read_png(*png), image);
      // The second encode reuses the same thread's reset compressor and must still match the
      // first.
      EXPECT_EQ(encode_png(image, compression).value(), *png) << "the same image gives the same bytes";
    }
}

TEST(PngEncode, RefusesALevelOutsideZeroToNine) {
  for (int level : {-1, 10}) {
    auto png = encode_png(sample_image(2, 2), {level, PngFilter::Up});
    ASSERT_FALSE(png);
    EXPECT_THAT(png.error().display(), HasSubstr(fmt::format("PNG compression level {} is not 0 to 9", level)));
  }
}

TEST(PngEncode, RefusesImagesWithoutPixelsOrWithTheWrongBuffer) {
  const struct {
    RgbaImage image;
    const char* message;
  } cases[] = {
      {RgbaImage{0, 4, {}}, "a 0×4 image has no pixels"},
      {RgbaImage{4, 0, {}}, "a 4×0 image has no pixels"},
      {RgbaImage{2, 2, std::vector<uint8_t>(15)}, "an image of 2×2 pixels needs 16 bytes of RGBA, not 15"},
      {RgbaImage{2, 2, std::vector<uint8_t>(20)}, "needs 16 bytes of RGBA, not 20"},
  };
  for (const auto& c : cases) {
    auto png = encode_png(c.image);
    ASSERT_FALSE(png);
    EXPECT_THAT(png.error().display(), HasSubstr(c.message));
  }
}

TEST(PngEncode, WriteReplacesTheFileWhole) {
  testing::TempDir dir;
  const auto path = dir / "picture.png";
  testing::write_file(path, "old contents");
  ASSERT_TRUE(write_png_file(sample_image(3, 2), path));
  EXPECT_EQ(testing::read_png(testing::read_file(path)), sample_image(3, 2));
  // A failed encode leaves the old file.
  EXPECT_FALSE(write_png_file(RgbaImage{3, 2, {}}, path));
  EXPECT_EQ(testing::read_png(testing::read_file(path)), sample_image(3, 2));
  // Exactly one directory entry means the picture itself and no leftover temporary.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1) << "no temporary left behind";
}

}  // namespace
}  // namespace kdr
