/*
 * Turns a Texture record into an RGBA image, converting uncompressed formats pixel by pixel and
 * the three block formats 4×4 block by block. check_texture_decodable tests, in order, for
 * paletted, unsupported, empty and too-short data. decode_texture relies on that check having
 * passed, so its reads stay inside source_data. Sizes use saturating multiplication, so a huge
 * width and height cannot wrap to a small size that passes the length test. Errors name the
 * texture by the asked-for file id when one is given.
 */
#include "kelvadorin/tools/image/texture_decode.hpp"

#include <array>
#include <limits>

#include <fmt/format.h>

namespace kdr {

namespace {

// The value every overflowing product becomes; the short-data message prints it as "more than"
// that.
constexpr uint64_t kSaturated = std::numeric_limits<uint64_t>::max();

uint64_t mul_sat(uint64_t a, uint64_t b) {
  uint64_t out = 0;
  // The GCC/Clang builtin stores a×b and reports whether it overflowed.
  return __builtin_mul_overflow(a, b, &out) ? kSaturated : out;
}

// Spreads a 5-bit channel over 8 bits by repeating its top bits in the low ones: 0 maps to 0, 31
// to 255, and 16 to 128|4 = 132.
uint8_t widen5(uint32_t v) { return static_cast<uint8_t>((v << 3) | (v >> 2)); }
uint8_t widen6(uint32_t v) { return static_cast<uint8_t>((v << 2) | (v >> 4)); }

uint16_t u16_at(const std::byte* p) {
  // Little-endian: the first byte is the low one.
  return static_cast<uint16_t>(std::to_integer<uint32_t>(p[0]) | std::to_integer<uint32_t>(p[1]) << 8);
}
uint8_t u8_at(const std::byte* p) { return std::to_integer<uint8_t>(*p); }

struct Rgba {
  uint8_t r = 0, g = 0, b = 0, a = 0;
};

// Bits 15–11 are red, 10–5 green and 4–0 blue, so 0xF800 decodes to 255, 0, 0, 255.
Rgba from565(uint16_t c) { return {widen5(c >> 11), widen6((c >> 5) & 0x3F), widen5(c & 0x1F), 255}; }

void put(uint8_t* out, Rgba c) {
  out[0] = c.r;
  out[1] = c.g;
  out[2] = c.b;
  out[3] = c.a;
}

// Decodes one pixel of an uncompressed format at `p`.
Rgba pixel(TextureFormat f, const std::byte* p) {
  switch (f) {
    // The stored byte order is blue, green, red, then alpha, so red is read from offset 2.
    case TextureFormat::R8G8B8: return {u8_at(p + 2), u8_at(p + 1), u8_at(p), 255};
    case TextureFormat::A8R8G8B8: return {u8_at(p + 2), u8_at(p + 1), u8_at(p), u8_at(p + 3)};
    case TextureFormat::X8R8G8B8: return {u8_at(p + 2), u8_at(p + 1), u8_at(p), 255};
    case TextureFormat::R5G6B5: return from565(u16_at(p));
    case TextureFormat::X1R5G5B5:
    case TextureFormat::A1R5G5B5: {
      const uint16_t v = u16_at(p);
      // X1R5G5B5 ignores the top bit and is always opaque; A1R5G5B5 uses it as all-or-nothing
      // alpha.
      const uint8_t a = f == TextureFormat::X1R5G5B5 || (v & 0x8000) ? 255 : 0;
      return {widen5((v >> 10) & 0x1F), widen5((v >> 5) & 0x1F), widen5(v & 0x1F), a};
    }
    case TextureFormat::A4R4G4B4: {
      const uint16_t v = u16_at(p);
      // Multiplying a 4-bit value by 17 maps 0..15 exactly onto 0..255, so 0xA gives 170.
      auto c = [&](int shift) { return static_cast<uint8_t>(((v >> shift) & 0xF) * 17); };
      return {c(8), c(4), c(0), c(12)};
    }
    case TextureFormat::A8: return {255, 255, 255, u8_at(p)};
    case TextureFormat::L8: {
      const uint8_t l = u8_at(p);
      return {l, l, l, 255};
    }
    // Block formats do not reach here, because decode_texture sends them through block.
    default: return {};
  }
}

uint32_t bytes_per_pixel(TextureFormat f) {
  switch (f) {
    case TextureFormat::R8G8B8: return 3;
    case TextureFormat::A8R8G8B8:
    case TextureFormat::X8R8G8B8: return 4;
    case TextureFormat::A8:
    case TextureFormat::L8: return 1;
    // The default covers the 16-bit formats. Block formats are sized in texture_data_size, not
    // here.
    default: return 2;
  }
}

bool is_block(TextureFormat f) {
  return f == TextureFormat::DXT1 || f == TextureFormat::DXT3 || f == TextureFormat::DXT5;
}

// Casting first lets any unlisted code fall out of the switch to nullopt. The paletted codes are
// not listed, so they count as not decodable.
std::optional<TextureFormat> decodable(uint32_t code) {
  switch (static_cast<TextureFormat>(code)) {
    case TextureFormat::R8G8B8:
    case TextureFormat::A8R8G8B8:
    case TextureFormat::X8R8G8B8:
    case TextureFormat::R5G6B5:
    case TextureFormat::X1R5G5B5:
    case TextureFormat::A1R5G5B5:
    case TextureFormat::A4R4G4B4:
    case TextureFormat::A8:
    case TextureFormat::L8:
    case TextureFormat::DXT1:
    case TextureFormat::DXT3:
    case TextureFormat::DXT5: return static_cast<TextureFormat>(code);
  }
  return std::nullopt;
}

// The 16 colours of a colour block, row by row. Three-colour mode (one
// colour at 1/2 and transparent black) only where the format allows it.
std::array<Rgba, 16> colour_block(const std::byte* p, bool may_be_three_colour) {
  const uint16_t c0 = u16_at(p), c1 = u16_at(p + 2);
  std::array<Rgba, 4> palette{from565(c0), from565(c1), {}, {}};
  auto mix = [&](int w0, int w1, int d) {
    // Mixes the expanded 8-bit end colours and truncates. Red ends of 255 and 0 with weights 2 and
    // 1 give 510/3 = 170.
    return Rgba{static_cast<uint8_t>((w0 * palette[0].r + w1 * palette[1].r) / d),
                static_cast<uint8_t>((w0 * palette[0].g + w1 * palette[1].g) / d),
                static_cast<uint8_t>((w0 * palette[0].b + w1 * palette[1].b) / d), 255};
  };
  // Four-colour mode takes the thirds between the ends. Three-colour mode applies only in DXT1
  // when c0 <= c1 as raw 16-bit values, and uses the midpoint and transparent black. DXT3 and DXT5
  // colour blocks always take four-colour mode.
  if (c0 > c1 || !may_be_three_colour) {
    palette[2] = mix(2, 1, 3);
    palette[3] = mix(1, 2, 3);
  } else {
    palette[2] = mix(1, 1, 2);
    palette[3] = Rgba{0, 0, 0, 0};
  }
  std::array<Rgba, 16> out;
  for (int row = 0; row < 4; ++row) {
    const uint8_t bits = u8_at(p + 4 + row);
    // Each row byte holds four 2-bit indices, its lowest two bits for the leftmost pixel.
    for (int col = 0; col < 4; ++col) out[row * 4 + col] = palette[(bits >> (2 * col)) & 3];
  }
  return out;
}

// Alpha of a DXT5 block: two end values, then 16 three-bit indices.
std::array<uint8_t, 16> interpolated_alpha(const std::byte* p) {
  const uint32_t a0 = u8_at(p), a1 = u8_at(p + 1);
  std::array<uint8_t, 8> values{static_cast<uint8_t>(a0), static_cast<uint8_t>(a1)};
  // With a0 > a1 there are six interpolated steps between the ends; otherwise there are four, plus
  // a fixed 0 and 255. With a0 = 255 and a1 = 0, values[2] is 6*255/7 = 218.
  if (a0 > a1) {
    for (uint32_t i = 2; i < 8; ++i) values[i] = static_cast<uint8_t>(((8 - i) * a0 + (i - 1) * a1) / 7);
  } else {
    for (uint32_t i = 2; i < 6; ++i) values[i] = static_cast<uint8_t>(((6 - i) * a0 + (i - 1) * a1) / 5);
    values[6] = 0;
    values[7] = 255;
  }
  uint64_t bits = 0;
  // The six index bytes form one 48-bit little-endian number, read three bits per pixel from the
  // low end.
  for (int i = 0; i < 6; ++i) bits |= static_cast<uint64_t>(u8_at(p + 2 + i)) << (8 * i);
  std::array<uint8_t, 16> out;
  for (int i = 0; i < 16; ++i) out[i] = values[(bits >> (3 * i)) & 7];
  return out;
}

std::array<Rgba, 16> block(TextureFormat f, const std::byte* p) {
  if (f == TextureFormat::DXT1) return colour_block(p, true);
  // DXT3 and DXT5 store 8 bytes of alpha first and the colour block after them.
  auto colours = colour_block(p + 8, false);
  if (f == TextureFormat::DXT3) {
    // Each alpha byte holds two pixels, the low nibble first, and each nibble is scaled by 17 as
    // in A4R4G4B4.
    for (int i = 0; i < 16; ++i) colours[i].a = static_cast<uint8_t>(((u8_at(p + i / 2) >> (4 * (i % 2))) & 0xF) * 17);
  } else {
    const auto alpha = interpolated_alpha(p);
    for (int i = 0; i < 16; ++i) colours[i].a = alpha[i];
  }
  return colours;
}

// Named by the key it was asked for when known: a damaged record's own id
// field may say anything.
std::string texture_name(const Texture& t, std::optional<uint32_t> file_id) {
  return fmt::format("texture 0x{:08X}", file_id.value_or(t.id));
}

std::string format_text(uint32_t code) {
  auto name = texture_format_name(code);
  // Unknown codes are shown as raw uppercase hex.
  return name ? std::string(*name) : fmt::format("0x{:X}", code);
}

}  // namespace

std::string_view texture_refusal_name(TextureRefusal reason) {
  switch (reason) {
    case TextureRefusal::NoPixels: return "no pixels";
    case TextureRefusal::ShortData: return "data too short";
    case TextureRefusal::Paletted: return "paletted";
    case TextureRefusal::UnsupportedFormat: return "unsupported format";
  }
  // Reached only for a value outside the named refusals.
  return "unknown";
}

std::optional<std::string_view> texture_format_name(uint32_t format_raw) {
  switch (format_raw) {
    case 20: return "R8G8B8";
    case 21: return "A8R8G8B8";
    case 22: return "X8R8G8B8";
    case 23: return "R5G6B5";
    case 24: return "X1R5G5B5";
    case 25: return "A1R5G5B5";
    case 26: return "A4R4G4B4";
    case 28: return "A8";
    case 50: return "L8";
    case Texture::FORMAT_PALETTED_41: return "P8";
    case Texture::FORMAT_PALETTED_101: return "INDEX16";
    case 0x31545844: return "DXT1";
    case 0x33545844: return "DXT3";
    case 0x35545844: return "DXT5";
    default: return std::nullopt;
  }
}

std::optional<uint64_t> texture_data_size(TextureFormat format, uint32_t width, uint32_t height) {
  if (!decodable(static_cast<uint32_t>(format))) return std::nullopt;
  if (is_block(format)) {
    // Partial blocks at the right and bottom edges count as whole. A 5×3 DXT1 image needs 2×1
    // blocks, which is 16 bytes.
    const uint64_t blocks = mul_sat((uint64_t{width} + 3) / 4, (uint64_t{height} + 3) / 4);
    return mul_sat(blocks, format == TextureFormat::DXT1 ? 8 : 16);
  }
  // For example, a 4×4 A8R8G8B8 image needs 64 bytes.
  return mul_sat(mul_sat(width, height), bytes_per_pixel(format));
}

std::expected<void, TextureDecodeError> check_texture_decodable(const Texture& t, std::optional<uint32_t> file_id) {
  // Paletted is checked before the format, so a paletted code gets its own reason instead of
  // "unsupported format".
  if (Texture::has_default_palette(t.format_raw))
    return std::unexpected(TextureDecodeError{
        TextureRefusal::Paletted,
        fmt::format("{}: format {} ({}) is paletted, and the layout of the palette record it needs is not known to "
                    "this toolkit",
                    texture_name(t, file_id), t.format_raw, format_text(t.format_raw))});
  const auto format = decodable(t.format_raw);
  if (!format)
    return std::unexpected(TextureDecodeError{
        TextureRefusal::UnsupportedFormat,
        fmt::format("{}: texture format 0x{:X} is not supported", texture_name(t, file_id), t.format_raw)});
  if (t.width == 0 || t.height == 0)
    return std::unexpected(TextureDecodeError{
        TextureRefusal::NoPixels,
        fmt::format("{}: a {}×{} image has no pixels", texture_name(t, file_id), t.width, t.height)});
  // format passed decodable above, so texture_data_size returns a value here.
  const uint64_t need = *texture_data_size(*format, t.width, t.height);
  // Extra trailing data is accepted and only a shortfall is refused. A saturated need is printed
  // as more than the maximum.
  if (t.source_data.size() < need)
    return std::unexpected(TextureDecodeError{
        TextureRefusal::ShortData,
        fmt::format("{}: {} bytes of data, a {}×{} {} image needs {}", texture_name(t, file_id), t.source_data.size(), t.width,
                    t.height, format_text(t.format_raw),
                    need == kSaturated ? fmt::format("more than {}", need) : fmt::format("{}", need))});
  return {};
}

std::expected<RgbaImage, TextureDecodeError> decode_texture(const Texture& t, std::optional<uint32_t> file_id) {
  // Every read below depends on this check having found at least texture_data_size bytes.
  if (auto ok = check_texture_decodable(t, file_id); !ok) return std::unexpected(std::move(ok.error()));
  const auto format = *decodable(t.format_raw);
  RgbaImage image;
  image.width = t.width;
  image.height = t.height;
  // The check above bounds width × height by the data's size, so this fits.
  const size_t w = t.width, h = t.height;
  image.rgba.resize(w * h * 4);
  const std::byte* data = t.source_data.data();
  uint8_t* out = image.rgba.data();
  if (!is_block(format)) {
    const uint32_t bpp = bytes_per_pixel(format);
    // Pixel i is read at bpp*i, so rows are packed with no padding between them.
    for (size_t i = 0, n = w * h; i < n; ++i) put(out + 4 * i, pixel(format, data + bpp * i));
    return image;
  }
  const size_t block_bytes = format == TextureFormat::DXT1 ? 8 : 16;
  const size_t blocks_across = (w + 3) / 4;
  // Blocks are stored row of blocks by row of blocks. In a 5-wide DXT1 image, block (bx 1, by 0)
  // starts at byte 8.
  for (size_t by = 0; by < (h + 3) / 4; ++by)
    for (size_t bx = 0; bx < blocks_across; ++bx) {
      const auto colours = block(format, data + (by * blocks_across + bx) * block_bytes);
      // These bounds drop the parts of edge blocks that fall past the image. In a 5×3 image the
      // second block writes only its column 0, in rows 0 to 2.
      for (size_t row = 0; row < 4 && by * 4 + row < h; ++row)
        for (size_t col = 0; col < 4 && bx * 4 + col < w; ++col)
          put(out + 4 * ((by * 4 + row) * w + bx * 4 + col), colours[row * 4 + col]);
    }
  return image;
}

}  // namespace kdr
