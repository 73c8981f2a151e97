/*
 * Tests Texture::unpack with a hand-written paletted record, formats with and without a palette
 * id, and the context and message of every truncated prefix. It also covers negative lengths and
 * lengths larger than the data present. Failures come back in the Result error type, and cause_of
 * reaches the DecodeError inside for the kind, position and context checks.
 */
#include "kelvadorin/dat/file_type/texture.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <string>

#include "kelvadorin/testing/allocation_probe.hpp"
#include "kelvadorin/testing/byte_writer.hpp"
#include "kelvadorin/testing/cut_short.hpp"
#include "kelvadorin/testing/decode_failure.hpp"
#include "kelvadorin/testing/surface_builder.hpp"

namespace kdr {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::build_texture;
using testing::ByteWriter;
using testing::bytes_of;
using testing::cause_of;
using testing::make_texture;

const char* const kSourceData = "While parsing field 'source_data' in Texture";
const char* const kPalette = "While parsing field 'default_palette_id' in Texture";

TEST(TextureTest, DecodesAHandWrittenPalettedRecord) {
  // 24 header bytes, 3 data bytes and a 4-byte palette id, because format 101 is paletted: 31
  // bytes in all.
  Bytes bytes = ByteWriter()
                    .u32(0x06000042)
                    .u32(0xCAFEF00D)
                    .u32(16)
                    .u32(8)
                    .u32(101)
                    .i32(3)
                    .u8(0xAA)
                    .u8(0xBB)
                    .u8(0xCC)
                    .u32(0x04001234)
                    .take();
  auto t = Texture::unpack(bytes);
  ASSERT_TRUE(t.has_value()) << t.error().display();
  EXPECT_EQ(t->id, 0x06000042u);
  EXPECT_EQ(t->_unknown, 0xCAFEF00Du);
  EXPECT_EQ(t->width, 16u);
  EXPECT_EQ(t->height, 8u);
  EXPECT_EQ(t->format_raw, 101u);
  EXPECT_EQ(t->length, 3);
  EXPECT_EQ(t->source_data, bytes_of({0xAA, 0xBB, 0xCC}));
  EXPECT_EQ(t->default_palette_id, 0x04001234u);
}

// Only formats 41 and 101 carry a palette id, whatever its value; the others
// end after their data even when more bytes follow.
TEST(TextureTest, PaletteIdIsPresentExactlyForThePalettedFormats) {
  struct Case {
    uint32_t format;
    size_t data_size;
    uint32_t palette;
    size_t size;
  };
  // The size is 24 plus the data, plus 4 only for formats 41 and 101. So 101 with 5 bytes gives
  // 33, and 21 with 5 gives 29. 0x129 has 41 as its low byte but is not paletted, so it gives 24.
  const Case cases[] = {
      {20, 0, 0, 24}, {41, 0, 0x04000001, 28}, {41, 0, 0, 28}, {101, 5, 0x04000002, 33},
      {21, 5, 0, 29}, {40, 1, 0, 25},          {0x29 + 0x100, 0, 0, 24},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(::testing::Message() << "format " << tc.format << ", " << tc.data_size << " data bytes");
    Texture want = make_texture(0x06000001, tc.format, Bytes(tc.data_size, std::byte{0x5A}), tc.palette);
    Bytes bytes = build_texture(want);
    ASSERT_EQ(bytes.size(), tc.size);
    auto exact = Texture::unpack(bytes);
    ASSERT_TRUE(exact.has_value()) << exact.error().display();
    EXPECT_EQ(*exact, want);
    EXPECT_EQ(exact->default_palette_id.has_value(), Texture::has_default_palette(tc.format));

    Bytes longer = bytes;
    // Four trailing bytes match a palette id's size, yet the non-paletted formats must still
    // ignore them.
    longer.insert(longer.end(), 4, std::byte{0x77});
    auto with_trailer = Texture::unpack(longer);
    ASSERT_TRUE(with_trailer.has_value());
    EXPECT_EQ(*with_trailer, want);
  }
}

// Fixed-width fields fail with "failed to fill whole buffer"; the counted
// data run with "not enough bytes in reader".
TEST(TextureTest, EveryCutShortPrefixNamesTheMissingField) {
  struct Span {
    size_t begin;
    const char* entry;
    const char* message;
  };
  const char* const fill = "failed to fill whole buffer";
  // Layout of the 32-byte record built below: 24 header bytes, 4 data bytes from offset 24, and
  // the palette id from 28. Only the data run fails with the reader message.
  const Span layout[] = {
      {0, "While parsing field 'id' in Texture", fill},
      {4, "While parsing field '_unknown' in Texture", fill},
      {8, "While parsing field 'width' in Texture", fill},
      {12, "While parsing field 'height' in Texture", fill},
      {16, "While parsing field 'format_raw' in Texture", fill},
      {20, "While parsing field 'length' in Texture", fill},
      {24, kSourceData, "not enough bytes in reader"},
      {28, kPalette, fill},
  };
  Bytes bytes = build_texture(make_texture(0x06000001, 41, bytes_of({1, 2, 3, 4}), 0x04000009));
  ASSERT_EQ(bytes.size(), 32u);
  testing::check_cut_short_prefixes(bytes, Texture::unpack, [&](size_t len) {
    const Span& owner = testing::span_at(layout, len);
    return testing::CutShort({owner.entry}, owner.message);
  });
}

// Position 24 is just past the length field. The range check adds no context entry, and the
// top-level display keeps the binary-read prefix.
TEST(TextureTest, NegativeLengthFailsItsRangeCheckAtPosition24) {
  struct Case {
    int32_t length;
    size_t bytes_after;
    const char* shown;
  };
  const Case cases[] = {{-1, 0, "-1"}, {-1, 64, "-1"}, {INT32_MIN, 8, "-2147483648"}};
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.length);
    Texture t = make_texture(0x06000001, 41, Bytes(tc.bytes_after, std::byte{0}));
    t.length = tc.length;
    auto r = Texture::unpack(build_texture(t));
    ASSERT_FALSE(r.has_value());
    const DecodeError& e = cause_of(r.error());
    EXPECT_EQ(e.kind, DecodeError::Kind::Assertion);
    EXPECT_EQ(e.position, 24u);
    EXPECT_THAT(e.context, IsEmpty());
    EXPECT_THAT(e.message, HasSubstr(std::string("count ") + tc.shown + " "));
    EXPECT_THAT(e.message, HasSubstr("out of range"));
    EXPECT_THAT(r.error().display(), ::testing::StartsWith("Binary read error: "));
  }
}

// A length of 5 over 4 data bytes fails the same way as INT32_MAX: inside source_data, with no
// single allocation reaching 4096 bytes.
TEST(TextureTest, LengthBeyondTheDataFailsWithoutReservingIt) {
  const int32_t lengths[] = {INT32_MAX, 0x10000000, 5};
  for (int32_t length : lengths) {
    SCOPED_TRACE(length);
    Texture t = make_texture(0x06000001, 20, bytes_of({1, 2, 3, 4}));
    t.length = length;
    Bytes bytes = build_texture(t);
    testing::AllocationProbe probe;
    auto r = Texture::unpack(bytes);
    EXPECT_LT(probe.largest(), 4096u);
    ASSERT_FALSE(r.has_value());
    const DecodeError& e = cause_of(r.error());
    EXPECT_EQ(e.kind, DecodeError::Kind::UnexpectedEnd);
    EXPECT_EQ(e.message, "not enough bytes in reader");
    EXPECT_THAT(e.context, ElementsAre(kSourceData));
  }
}

}  // namespace
}  // namespace kdr
