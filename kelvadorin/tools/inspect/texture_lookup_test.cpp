#include "kelvadorin/tools/inspect/texture_lookup.hpp"

#include <gtest/gtest.h>

#include "kelvadorin/testing/archive_builder.hpp"
#include "kelvadorin/testing/surface_builder.hpp"
#include "kelvadorin/testing/texture_builder.hpp"

namespace kdr {
namespace {

constexpr uint32_t kGradient = 0x06000001, kPaletted = 0x06000002, kBroken = 0x06000003, kSurface = 0x05000001,
                   kEmptySurface = 0x05000002, kDanglingSurface = 0x05000003, kAudio = 0x0A000001;

// One picture and each way of having none, behind one archive.
class DrawPictureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gradient_ = testing::picture_texture(kGradient, testing::FORMAT_R5G6B5, testing::gradient_picture(5, 3));
    SurfaceTexture surface;
    surface.id = kSurface;
    surface.textures = {kGradient, kPaletted};
    SurfaceTexture empty;
    empty.id = kEmptySurface;
    SurfaceTexture dangling;
    dangling.id = kDanglingSurface;
    dangling.textures = {0x06000009};
    auto reader = testing::open_archive_bytes(testing::build_archive({
        {"vuz/portal", kGradient, 0x06, testing::build_texture(gradient_)},
        {"vuz/portal", kPaletted, 0x06,
         testing::build_texture(testing::make_texture(kPaletted, Texture::FORMAT_PALETTED_41, Bytes(4), 0x04000001))},
        {"vuz/portal", kBroken, 0x06, to_bytes("short")},
        {"vuz/portal", kSurface, 0x05, testing::build_surface_texture(surface)},
        {"vuz/portal", kEmptySurface, 0x05, testing::build_surface_texture(empty)},
        {"vuz/portal", kDanglingSurface, 0x05, testing::build_surface_texture(dangling)},
        {"vuz/portal", kAudio, 0x0A, to_bytes("RIFF")},
    }));
    ASSERT_TRUE(reader);
    reader_.emplace(std::move(*reader));
  }

  Texture gradient_;
  std::optional<KdrReader> reader_;
};

TEST_F(DrawPictureTest, ATextureOrASurfaceTexturesFirstTextureIsDrawn) {
  for (uint32_t id : {kGradient, kSurface}) {
    auto picture = draw_picture(*reader_, "vuz/portal", id, "world.kdr");
    ASSERT_TRUE(picture) << picture.error().display();
    EXPECT_EQ(picture->image, decode_texture(gradient_).value());
    EXPECT_EQ(picture->texture_id, kGradient);
    EXPECT_EQ(picture->format_raw, testing::FORMAT_R5G6B5);
  }
  // Read as a texture when asked, whatever the key says.
  auto asked = draw_picture(*reader_, "vuz/portal", kGradient, "world.kdr", ShowKind::Texture);
  ASSERT_TRUE(asked) << asked.error().display();
}

TEST_F(DrawPictureTest, EachRefusalHasItsCodeAndOneWording) {
  const struct {
    std::string_view label;
    uint32_t id;
    std::optional<ShowKind> as;
    ErrorCode code;
    std::string message;  // whole, or its start when it ends in "..."
  } cases[] = {
      {"vuz/portal", 0x06000009, std::nullopt, ErrorCode::NotFound, "vuz/portal:0x06000009 not found in world.kdr"},
      {"vuz/cell", kGradient, std::nullopt, ErrorCode::NotFound, "namespace 'vuz/cell' is not in world.kdr; it holds vuz/portal"},
      {"", kGradient, std::nullopt, ErrorCode::InvalidNamespace, "Invalid namespace: ..."},
      // The texture a surface texture lists is looked up as any entry is.
      {"vuz/portal", kDanglingSurface, std::nullopt, ErrorCode::NotFound,
       "vuz/portal:0x06000009 not found in world.kdr"},
      {"vuz/portal", kAudio, std::nullopt, ErrorCode::Unsupported,
       "vuz/portal:0x0A000001 is of kind audio, not a texture or surface texture: it has no picture"},
      {"vuz/portal", kGradient, ShowKind::Setup, ErrorCode::Unsupported,
       "vuz/portal:0x06000001 is read as setup, not a texture or surface texture: it has no picture"},
      {"vuz/portal", kEmptySurface, std::nullopt, ErrorCode::Unsupported,
       "surface texture vuz/portal:0x05000002 lists no texture"},
      {"vuz/portal", kPaletted, std::nullopt, ErrorCode::Unsupported,
       "texture 0x06000002: format 41 (P8) is paletted..."},
      {"vuz/portal", kBroken, std::nullopt, ErrorCode::Corruption, "world.kdr: vuz/portal:0x06000003: ..."},
      // Another kind read as a texture does not decode as one.
      {"vuz/portal", kAudio, ShowKind::Texture, ErrorCode::Corruption, "world.kdr: vuz/portal:0x0A000001: ..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto picture = draw_picture(*reader_, c.label, c.id, "world.kdr", c.as);
    ASSERT_FALSE(picture);
    EXPECT_EQ(picture.error().code(), c.code);
    if (c.message.ends_with("...")) {
      EXPECT_EQ(picture.error().display().rfind(c.message.substr(0, c.message.size() - 3), 0), 0u)
          << picture.error().display();
    } else {
      EXPECT_EQ(picture.error().display(), c.message);
    }
  }
}

// A picture over the budget is refused from the texture's header, named by
// the key asked for, before anything of it is decoded: a record small
// enough to read whole, a large one whose header is read alone (its 8 MiB of
// zeros compress to almost nothing), and one drawn through a surface texture.
TEST(DrawPictureBudgetTest, APictureOverTheBudgetIsTooLargeBeforeItIsDecoded) {
  Texture small = testing::make_texture(0x06000001, testing::FORMAT_DXT1, Bytes(64));
  small.width = 32768;
  small.height = 16380;
  Texture large = testing::make_texture(0x06000002, testing::FORMAT_DXT1, Bytes(8u << 20));
  large.width = large.height = 65536;
  SurfaceTexture surface;
  surface.id = 0x05000001;
  surface.textures = {0x06000002};
  auto reader = testing::open_archive_bytes(testing::build_archive({
      {"vuz/portal", 0x05000001, 0x05, testing::build_surface_texture(surface)},
      {"vuz/portal", 0x06000001, 0x06, testing::build_texture(small)},
      {"vuz/portal", 0x06000002, 0x06, testing::build_texture(large)},
  }));
  ASSERT_TRUE(reader);
  const struct {
    uint32_t id;
    std::string says;
  } cases[] = {
      {0x06000001, "the picture of vuz/portal:0x06000001 would be 32768 x 16380 pixels, more than the 67108864 allowed"},
      {0x06000002, "the picture of vuz/portal:0x06000002 would be 65536 x 65536 pixels, more than the 67108864 allowed"},
      {0x05000001, "the picture of vuz/portal:0x05000001 would be 65536 x 65536 pixels, more than the 67108864 allowed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.says);
    auto picture = draw_picture(*reader, "vuz/portal", c.id, "world.kdr");
    ASSERT_FALSE(picture);
    EXPECT_EQ(picture.error().code(), ErrorCode::TooLarge);
    EXPECT_EQ(picture.error().display(), c.says);
  }
  // A budget the caller sets holds the same way.
  auto tight = draw_picture(*reader, "vuz/portal", 0x06000001, "world.kdr", std::nullopt, 1000);
  ASSERT_FALSE(tight);
  EXPECT_EQ(tight.error().code(), ErrorCode::TooLarge);
}

}  // namespace
}  // namespace kdr
