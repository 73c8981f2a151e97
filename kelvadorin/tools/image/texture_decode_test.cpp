/*
 * Checks decode_texture against pixels worked out by hand for every decodable format, then the
 * refusals, the memory bound and format names. Each case builds a Texture with the texture helper,
 * decodes it, and flattens the RGBA buffer into four-byte pixels for comparison. Refusal cases run
 * check_texture_decodable and decode_texture on the same texture and require the same message from
 * both, so the check cannot drift from the decode.
 */
#include "kelvadorin/tools/image/texture_decode.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kelvadorin/testing/allocation_probe.hpp"
#include "kelvadorin/testing/surface_builder.hpp"

namespace kdr {
namespace {

using ::testing::HasSubstr;

using Pixel = std::array<uint8_t, 4>;

// The default id is the one the refusal messages expect, "texture 0x06000001"; width and height
// are set after make_texture so any value, zero or UINT32_MAX included, can be tried.
Texture texture(uint32_t format, uint32_t width, uint32_t height, std::vector<uint8_t> data, uint32_t id = 0x06000001) {
  Bytes bytes;
  for (uint8_t b : data) bytes.push_back(static_cast<std::byte>(b));
  Texture t = testing::make_texture(id, format, std::move(bytes));
  t.width = width;
  t.height = height;
  return t;
}

std::vector<Pixel> pixels_of(const RgbaImage& image) {
  std::vector<Pixel> out;
  // Stepping only while i + 3 is in range drops a trailing partial pixel rather than reading past
  // the buffer.
  for (size_t i = 0; i + 3 < image.rgba.size(); i += 4)
    out.push_back({image.rgba[i], image.rgba[i + 1], image.rgba[i + 2], image.rgba[i + 3]});
  return out;
}

// The colours below are worked out by hand from each format's layout, not
// by the decoder's helpers.
constexpr Pixel kRed{255, 0, 0, 255}, kBlue{0, 0, 255, 255};
// With 8-bit ends 255 and 0, two thirds of 255 is 170 and one third is 85, so index 2 from red
// toward blue is {170, 0, 85} and from blue toward red is {85, 0, 170}.
constexpr Pixel kRedThird{170, 0, 85, 255}, kBlueThird{85, 0, 170, 255};  // 2/3 red + 1/3 blue, and back

struct DecodeCase {
  const char* name;
  uint32_t format;
  uint32_t width, height;
  std::vector<uint8_t> data;
  std::vector<Pixel> expected;
};

// A DXT colour block: two end colours, then one byte of 2-bit indices per row.
std::vector<uint8_t> colour_block(uint16_t c0, uint16_t c1, std::array<uint8_t, 4> rows) {
  // End colours are written low byte first, so 0xF800 becomes the bytes 0x00, 0xF8.
  return {static_cast<uint8_t>(c0), static_cast<uint8_t>(c0 >> 8), static_cast<uint8_t>(c1),
          static_cast<uint8_t>(c1 >> 8), rows[0], rows[1], rows[2], rows[3]};
}
std::vector<uint8_t> concat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
std::vector<Pixel> with_alpha(std::vector<Pixel> p, const std::vector<uint8_t>& alpha) {
  for (size_t i = 0; i < p.size(); ++i) p[i][3] = alpha[i];
  return p;
}

// Row 0 uses indices 0, 1, 2, 3; the other rows index 0.
const std::array<uint8_t, 4> kRowIndices{0xE4, 0, 0, 0};
// Pixels past the first four take i0 because kRowIndices leaves rows 1 to 3 at index 0.
std::vector<Pixel> block_pixels(Pixel i0, Pixel i1, Pixel i2, Pixel i3) {
  std::vector<Pixel> out{i0, i1, i2, i3};
  out.resize(16, i0);
  return out;
}

// DXT3 alpha: pixel i has 4-bit alpha i (low nibble first).
const std::vector<uint8_t> kDxt3Alpha{0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE};
std::vector<uint8_t> dxt3_expected_alpha() {
  std::vector<uint8_t> a;
  // Multiplying by 17 widens a 4-bit alpha to 8 bits: 0 stays 0 and 15 becomes 255.
  for (int i = 0; i < 16; ++i) a.push_back(static_cast<uint8_t>(i * 17));
  return a;
}
// DXT5 alpha: pixel i has index i % 8; 3-bit indices packed little-endian.
std::vector<uint8_t> dxt5_alpha(uint8_t a0, uint8_t a1) {
  uint64_t bits = 0;
  // Pixel i's index sits at bit 3 * i, so 16 pixels fill 48 bits, written after the two end alphas
  // as six bytes.
  for (int i = 0; i < 16; ++i) bits |= static_cast<uint64_t>(i % 8) << (3 * i);
  std::vector<uint8_t> out{a0, a1};
  for (int i = 0; i < 6; ++i) out.push_back(static_cast<uint8_t>(bits >> (8 * i)));
  return out;
}
std::vector<uint8_t> repeat8(std::array<uint8_t, 8> v) {
  std::vector<uint8_t> out;
  for (int i = 0; i < 16; ++i) out.push_back(v[i % 8]);
  return out;
}

// Multi-byte values in these cases are low byte first and colour bytes run blue, green, red, then
// alpha: R8G8B8 bytes 0x10, 0x20, 0x30 give {0x30, 0x20, 0x10}, and A4R4G4B4 bytes 0x34, 0x12 form
// 0x1234, whose nibbles 1, 2, 3, 4 times 17 give alpha 17 and red, green, blue 34, 51, 68.
std::vector<DecodeCase> decode_cases() {
  // With c0 = 0x001F not above c1 = 0xF800, DXT1 is in three-colour mode: index 2 is the truncated
  // average 127 and index 3 transparent black. DXT5 with a0 255 above a1 0 interpolates six
  // truncated alphas, 6 × 255 / 7 = 218 down to 255 / 7 = 36; with a0 below a1 it interpolates
  // four, 51 up to 204, and indices 6 and 7 are 0 and 255. In the 5×2 case a row byte of 0x55 puts
  // every pixel of that row on index 1, blue.
  return {
      {"R8G8B8", 20, 2, 1, {0x10, 0x20, 0x30, 0xFF, 0x00, 0x80}, {{0x30, 0x20, 0x10, 255}, {0x80, 0x00, 0xFF, 255}}},
      {"A8R8G8B8", 21, 1, 2, {1, 2, 3, 4, 5, 6, 7, 0}, {{3, 2, 1, 4}, {7, 6, 5, 0}}},
      {"X8R8G8B8", 22, 1, 1, {1, 2, 3, 4}, {{3, 2, 1, 255}}},
      // 0x8410: r 10000b → 132, g 100000b → 130, b 10000b → 132.
      {"R5G6B5", 23, 4, 1, {0x00, 0xF8, 0xE0, 0x07, 0x1F, 0x00, 0x10, 0x84},
       {kRed, {0, 255, 0, 255}, kBlue, {132, 130, 132, 255}}},
      {"X1R5G5B5 ignores the top bit", 24, 3, 1, {0x00, 0x7C, 0xE0, 0x83, 0x10, 0x42},
       {kRed, {0, 255, 0, 255}, {132, 132, 132, 255}}},
      {"A1R5G5B5 takes alpha from the top bit", 25, 2, 1, {0x00, 0x7C, 0xE0, 0x83}, {{255, 0, 0, 0}, {0, 255, 0, 255}}},
      {"A4R4G4B4", 26, 2, 1, {0x34, 0x12, 0x0F, 0xF0}, {{34, 51, 68, 17}, {0, 0, 255, 255}}},
      {"A8", 28, 2, 1, {0x80, 0x00}, {{255, 255, 255, 128}, {255, 255, 255, 0}}},
      {"L8", 50, 2, 1, {0x40, 0xFF}, {{64, 64, 64, 255}, {255, 255, 255, 255}}},
      {"DXT1 four colours", 0x31545844, 4, 4, colour_block(0xF800, 0x001F, kRowIndices),
       block_pixels(kRed, kBlue, kRedThird, kBlueThird)},
      {"DXT1 three colours and transparent black", 0x31545844, 4, 4, colour_block(0x001F, 0xF800, kRowIndices),
       block_pixels(kBlue, kRed, {127, 0, 127, 255}, {0, 0, 0, 0})},
      {"DXT1 equal end colours are three-colour mode", 0x31545844, 4, 1, colour_block(0xF800, 0xF800, kRowIndices),
       {kRed, kRed, kRed, {0, 0, 0, 0}}},
      // 5×2: two blocks across, one down; only column 0 of the second block
      // and rows 0 and 1 of both are kept.
      {"DXT1 drops pixels past the edge", 0x31545844, 5, 2,
       concat(colour_block(0xF800, 0x001F, {0, 0x55, 0x55, 0x55}), colour_block(0xF800, 0x001F, {0x55, 0, 0, 0})),
       {kRed, kRed, kRed, kRed, kBlue, kBlue, kBlue, kBlue, kBlue, kRed}},
      {"DXT3 explicit alpha, four colours even when the first end is smaller", 0x33545844, 4, 4,
       concat(kDxt3Alpha, colour_block(0x001F, 0xF800, kRowIndices)),
       with_alpha(block_pixels(kBlue, kRed, kBlueThird, kRedThird), dxt3_expected_alpha())},
      {"DXT5 six interpolated alphas", 0x35545844, 4, 4,
       concat(dxt5_alpha(255, 0), colour_block(0xF800, 0x001F, kRowIndices)),
       with_alpha(block_pixels(kRed, kBlue, kRedThird, kBlueThird), repeat8({255, 0, 218, 182, 145, 109, 72, 36}))},
      {"DXT5 four interpolated alphas, 0 and 255", 0x35545844, 4, 4,
       concat(dxt5_alpha(0, 255), colour_block(0x001F, 0xF800, kRowIndices)),
       with_alpha(block_pixels(kBlue, kRed, kBlueThird, kRedThird), repeat8({0, 255, 51, 102, 153, 204, 0, 255}))},
  };
}

TEST(TextureDecode, EveryFormatDecodesToTheExpectedPixels) {
  for (const auto& c : decode_cases()) {
    SCOPED_TRACE(c.name);
    auto image = decode_texture(texture(c.format, c.width, c.height, c.data));
    // On a refusal the decoder's message is printed, so a failing case says why.
    ASSERT_TRUE(image) << image.error().message;
    EXPECT_EQ(image->width, c.width);
    EXPECT_EQ(image->height, c.height);
    EXPECT_EQ(pixels_of(*image), c.expected);
  }
}

TEST(TextureDecode, DataPastTheBaseImageIsIgnored) {
  // The mipmaps that follow the base image.
  auto image = decode_texture(texture(50, 2, 1, {7, 9, 1, 2, 3}));
  ASSERT_TRUE(image);
  EXPECT_EQ(pixels_of(*image), (std::vector<Pixel>{{7, 7, 7, 255}, {9, 9, 9, 255}}));
}

struct RefusalCase {
  const char* name;
  Texture texture;
  TextureRefusal reason;
  std::string message;
};

TEST(TextureDecode, RefusesWhatIsNotAPicture) {
  // Sizes in the messages: 128×128 DXT1 is 32×32 blocks of 8 bytes, 8192; a 5×1 DXT5 rounds up to
  // 2×1 blocks of 16 bytes, 32; 0xFFFFFFFF squared times 4 overflows 64 bits, so the message says
  // "more than" UINT64_MAX.
  const std::vector<RefusalCase> cases{
      {"short data names both sizes", texture(0x31545844, 128, 128, std::vector<uint8_t>(4096), 0x06000123),
       TextureRefusal::ShortData, "texture 0x06000123: 4096 bytes of data, a 128×128 DXT1 image needs 8192"},
      {"a partial block still needs the whole block", texture(0x35545844, 5, 1, std::vector<uint8_t>(16)),
       TextureRefusal::ShortData, "texture 0x06000001: 16 bytes of data, a 5×1 DXT5 image needs 32"},
      {"width × height × 4 past 64 bits", texture(21, 0xFFFFFFFF, 0xFFFFFFFF, std::vector<uint8_t>(16)),
       TextureRefusal::ShortData,
       "texture 0x06000001: 16 bytes of data, a 4294967295×4294967295 A8R8G8B8 image needs more than "
       "18446744073709551615"},
      {"blocks past 64 bits", texture(0x35545844, 0xFFFFFFFF, 0xFFFFFFFF, std::vector<uint8_t>(16)),
       TextureRefusal::ShortData,
       "texture 0x06000001: 16 bytes of data, a 4294967295×4294967295 DXT5 image needs more than "
       "18446744073709551615"},
      {"no width", texture(21, 0, 4, std::vector<uint8_t>(16)), TextureRefusal::NoPixels,
       "texture 0x06000001: a 0×4 image has no pixels"},
      {"no height", texture(0x31545844, 4, 0, std::vector<uint8_t>(8)), TextureRefusal::NoPixels,
       "texture 0x06000001: a 4×0 image has no pixels"},
      {"paletted 41", texture(41, 2, 2, std::vector<uint8_t>(4)), TextureRefusal::Paletted, "palette record"},
      {"paletted 101", texture(101, 2, 2, std::vector<uint8_t>(8)), TextureRefusal::Paletted, "palette record"},
      {"unknown code", texture(0x1234, 2, 2, std::vector<uint8_t>(16)), TextureRefusal::UnsupportedFormat,
       "texture 0x06000001: texture format 0x1234 is not supported"},
      {"a FourCC that is not DXT1, 3 or 5", texture(0x32545844, 4, 4, std::vector<uint8_t>(16)),
       TextureRefusal::UnsupportedFormat, "texture format 0x32545844 is not supported"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto checked = check_texture_decodable(c.texture);
    ASSERT_FALSE(checked);
    auto image = decode_texture(c.texture);
    ASSERT_FALSE(image);
    EXPECT_EQ(image.error().reason, c.reason);
    // Check and decode must word a refusal identically, so a caller that only checks reports what
    // a decode would.
    EXPECT_EQ(checked.error().message, image.error().message);
    EXPECT_THAT(image.error().message, HasSubstr(c.message));
  }
}

TEST(TextureDecode, MemoryIsBoundedByTheData) {
  // A claimed 65536×65536 image with one block of data allocates nothing of
  // its size; a true one allocates its decoded size only.
  testing::AllocationProbe probe;
  // A 65536×65536 DXT1 needs 16384 × 16384 blocks of 8 bytes, far more than the 8 bytes given, so
  // it must be refused before any buffer of the claimed size exists.
  EXPECT_FALSE(decode_texture(texture(0x31545844, 65536, 65536, std::vector<uint8_t>(8))));
  EXPECT_LT(probe.largest(), size_t{1024});
  // 64×64 DXT1 is 16×16 blocks of 8 bytes, 2048 bytes, decoding to 64 × 64 × 4 = 16384 bytes of
  // RGBA: exactly 8 bytes per byte of data, the bound the header states.
  auto image = decode_texture(texture(0x31545844, 64, 64, std::vector<uint8_t>(16 * 16 * 8)));
  ASSERT_TRUE(image);
  EXPECT_LE(probe.largest(), size_t{64 * 64 * 4});
}

TEST(TextureDecode, FormatNames) {
  EXPECT_EQ(texture_format_name(0x31545844), "DXT1");
  // 41 has a name though decoding refuses it as paletted: naming a code and decoding it are
  // separate.
  EXPECT_EQ(texture_format_name(41), "P8");
  EXPECT_EQ(texture_format_name(0x1234), std::nullopt);
}

}  // namespace
}  // namespace kdr
