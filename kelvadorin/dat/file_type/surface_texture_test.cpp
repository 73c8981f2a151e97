/*
 * Tests SurfaceTexture::unpack for the unaligned count after the single byte, lists of several
 * lengths with and without trailing bytes, and the context of truncated prefixes. It also covers
 * negative counts and huge counts over short input. sample fixes the three leading fields, so each
 * case varies only the texture list.
 */
#include "kelvadorin/dat/file_type/surface_texture.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "kelvadorin/testing/allocation_probe.hpp"
#include "kelvadorin/testing/byte_writer.hpp"
#include "kelvadorin/testing/cut_short.hpp"
#include "kelvadorin/testing/surface_builder.hpp"

namespace kdr {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testing::build_surface_texture;
using testing::build_surface_texture_declaring;
using testing::ByteWriter;

const char* const kTextures = "While parsing field 'textures' in SurfaceTexture";

SurfaceTexture sample(std::vector<uint32_t> textures) {
  return SurfaceTexture{0x05000123, 0x80000001, 0xAB, std::move(textures)};
}

TEST(SurfaceTextureTest, CountSitsUnalignedAfterTheSingleByte) {
  // 4 + 4 + 1 + 4 + 2×4 gives 21 bytes. The count starts at offset 9, not on a 4-byte boundary.
  Bytes bytes = ByteWriter()
                    .u32(0x05000123)
                    .u32(0x7FC00001)  // a NaN pattern, kept as bits
                    .u8(0x01)
                    .i32(2)
                    .u32(0x06000010)
                    .u32(0x06000011)
                    .take();
  ASSERT_EQ(bytes.size(), 21u);
  auto st = SurfaceTexture::unpack(bytes);
  ASSERT_TRUE(st.has_value()) << st.error().description();
  EXPECT_EQ(st->id, 0x05000123u);
  EXPECT_EQ(st->unknown_int, 0x7FC00001u);
  EXPECT_EQ(st->unknown_byte, 0x01);
  EXPECT_THAT(st->textures, ElementsAre(0x06000010u, 0x06000011u));
}

TEST(SurfaceTextureTest, DecodesAnyTextureCountAndIgnoresTrailingBytes) {
  const std::vector<uint32_t> lists[] = {{}, {0x06000001}, {0x06000001, 0x06000002, 0x06000003}};
  for (const auto& textures : lists) {
    SCOPED_TRACE(::testing::Message() << textures.size() << " textures");
    SurfaceTexture want = sample(textures);
    Bytes bytes = build_surface_texture(want);
    // 13 fixed bytes (id, unknown_int, unknown_byte and count) plus 4 per id, so the empty list
    // gives 13.
    ASSERT_EQ(bytes.size(), 13 + 4 * textures.size());
    auto exact = SurfaceTexture::unpack(bytes);
    ASSERT_TRUE(exact.has_value()) << exact.error().description();
    EXPECT_EQ(*exact, want);

    bytes.insert(bytes.end(), {std::byte{1}, std::byte{2}, std::byte{3}});
    auto longer = SurfaceTexture::unpack(bytes);
    ASSERT_TRUE(longer.has_value());
    EXPECT_EQ(*longer, want);
  }
}

// A missing count and a missing id both belong to `textures`.
TEST(SurfaceTextureTest, EveryCutShortPrefixNamesTheMissingField) {
  struct Span {
    size_t begin;
    const char* entry;
  };
  // Every offset from 9 onward maps to textures, whether the cut falls in the count or in an id.
  const Span layout[] = {{0, "While parsing field 'id' in SurfaceTexture"},
                         {4, "While parsing field 'unknown_int' in SurfaceTexture"},
                         {8, "While parsing field 'unknown_byte' in SurfaceTexture"},
                         {9, kTextures}};
  Bytes bytes = build_surface_texture(sample({0x06000001, 0x06000002}));
  testing::check_cut_short_prefixes(bytes, SurfaceTexture::unpack,
                                    [&](size_t len) { return testing::Context{testing::span_at(layout, len).entry}; });
}

// The ids placed after the count do not matter, because the check fails before any is read. It
// fails at position 13, just past the count.
TEST(SurfaceTextureTest, NegativeCountIsRejectedInsideTextures) {
  struct Case {
    int32_t count;
    std::vector<uint32_t> ids_after;
    const char* message;
  };
  const Case cases[] = {
      {-1, {}, "texture count -1 is negative"},
      {-2, {1, 2, 3}, "texture count -2 is negative"},
      {INT32_MIN, {}, "texture count -2147483648 is negative"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.count);
    auto r = SurfaceTexture::unpack(build_surface_texture_declaring(sample(tc.ids_after), tc.count));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, DecodeError::Kind::InvalidValue);
    EXPECT_EQ(r.error().message, tc.message);
    EXPECT_EQ(r.error().position, 13u);
    EXPECT_THAT(r.error().context, ElementsAreArray({kTextures}));
  }
}

// A count beyond the 3 ids present must fail at the first missing id without allocating for the
// declared size. The 4096-byte ceiling holds even for INT32_MAX, and count 4 shows that a one-id
// shortfall fails the same way.
TEST(SurfaceTextureTest, HugeCountInShortInputFailsAtTheFirstMissingId) {
  const int32_t counts[] = {INT32_MAX, 0x40000000, 4};
  for (int32_t count : counts) {
    SCOPED_TRACE(count);
    Bytes bytes = build_surface_texture_declaring(sample({7, 8, 9}), count);
    testing::AllocationProbe probe;
    auto r = SurfaceTexture::unpack(bytes);
    EXPECT_LT(probe.largest(), 4096u);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, DecodeError::Kind::UnexpectedEnd);
    EXPECT_EQ(r.error().message, "failed to fill whole buffer");
    EXPECT_THAT(r.error().context, ElementsAreArray({kTextures}));
  }
}

}  // namespace
}  // namespace kdr
