/*
 * Turns RGBA pictures into texture pixel data in each format the tests read, and paints the
 * procedural pictures that are fed to it. For DXT formats, encode_picture walks 4 by 4 blocks,
 * writing an alpha block for DXT3 or DXT5 and then a colour block. For other formats it packs each
 * pixel in turn into the uncompressed layout. Each painter builds a picture by calling a colour
 * function for every pixel, and showcase_textures pairs one picture with each format and gives the
 * results consecutive ids.
 */
#include "kelvadorin/testing/texture_builder.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "kelvadorin/testing/byte_writer.hpp"
#include "kelvadorin/testing/surface_builder.hpp"

namespace kdr::testing {

namespace {

// Keeps the top 5, 6 and 5 bits: {220, 40, 40} gives 27 << 11 | 10 << 5 | 5, which is 55621.
uint16_t to565(Rgba8 c) { return static_cast<uint16_t>((c[0] >> 3) << 11 | (c[1] >> 2) << 5 | (c[2] >> 3)); }
// Repeats the top bits in the freed low bits so that a full channel decodes to 255: red 27 becomes
// 216 | 6 = 222.
Rgba8 from565(uint16_t v) {
  const uint32_t r = v >> 11, g = (v >> 5) & 0x3F, b = v & 0x1F;
  return {static_cast<uint8_t>(r << 3 | r >> 2), static_cast<uint8_t>(g << 2 | g >> 4),
          static_cast<uint8_t>(b << 3 | b >> 2), 255};
}
uint16_t to1555(Rgba8 c) {
  return static_cast<uint16_t>((c[3] >= 128 ? 0x8000 : 0) | (c[0] >> 3) << 10 | (c[1] >> 3) << 5 | (c[2] >> 3));
}
uint16_t to4444(Rgba8 c) {
  return static_cast<uint16_t>((c[3] >> 4) << 12 | (c[0] >> 4) << 8 | (c[1] >> 4) << 4 | (c[2] >> 4));
}

int distance(Rgba8 a, Rgba8 b) {
  int d = 0;
  for (int i = 0; i < 3; ++i) d += (a[i] - b[i]) * (a[i] - b[i]);
  return d;
}

// The 16 pixels of the block at (bx, by), edge pixels repeated past the edge.
std::array<Rgba8, 16> block_pixels(const Picture& p, uint32_t bx, uint32_t by) {
  std::array<Rgba8, 16> out;
  for (uint32_t i = 0; i < 16; ++i) {
    // Clamping repeats the last column and row: with width 62, block 15 covers x 60 to 63, and
    // both 62 and 63 read x 61.
    const uint32_t x = std::min(bx * 4 + i % 4, p.width - 1), y = std::min(by * 4 + i / 4, p.height - 1);
    out[i] = p.pixels[size_t{y} * p.width + x];
  }
  return out;
}

// End colours from the bounding box of the (opaque) pixels, indices by
// nearest colour.
void colour_block(ByteWriter& w, const std::array<Rgba8, 16>& px, bool punch_through) {
  Rgba8 lo{255, 255, 255, 255}, hi{0, 0, 0, 255};
  bool any_opaque = false;
  for (const auto& c : px) {
    // With punch-through, translucent pixels are left out of the box; DXT3 and DXT5 pass false, so
    // every pixel counts for them.
    if (punch_through && c[3] < 128) continue;
    any_opaque = true;
    for (int i = 0; i < 3; ++i) {
      lo[i] = std::min(lo[i], c[i]);
      hi[i] = std::max(hi[i], c[i]);
    }
  }
  // An all-transparent block gets black ends instead of the starting box, whose low end is white
  // and high end black.
  if (!any_opaque) lo = hi = Rgba8{0, 0, 0, 255};
  bool has_transparent = false;
  if (punch_through)
    for (const auto& c : px) has_transparent |= c[3] < 128;
  uint16_t c0 = to565(hi), c1 = to565(lo);
  // Four colours need c0 > c1, three (with transparent black) c0 <= c1.
  if (has_transparent ? c0 > c1 : c0 < c1) std::swap(c0, c1);
  // The palette is built from the decoded 565 ends, so each nearest-colour choice matches what a
  // decoder will see.
  std::array<Rgba8, 4> palette{from565(c0), from565(c1), {}, {}};
  auto mix = [&](int w0, int w1, int d) {
    Rgba8 m{0, 0, 0, 255};
    for (int i = 0; i < 3; ++i) m[i] = static_cast<uint8_t>((w0 * palette[0][i] + w1 * palette[1][i]) / d);
    return m;
  };
  const bool four = !has_transparent && c0 > c1;
  palette[2] = four ? mix(2, 1, 3) : mix(1, 1, 2);
  palette[3] = four ? mix(1, 2, 3) : Rgba8{0, 0, 0, 0};
  w.u16(c0).u16(c1);
  for (int row = 0; row < 4; ++row) {
    uint8_t bits = 0;
    for (int col = 0; col < 4; ++col) {
      const Rgba8& c = px[row * 4 + col];
      int best = 0;
      // Index 3 means transparent black only in three-colour mode, and has_transparent guarantees
      // that mode here.
      if (has_transparent && c[3] < 128) {
        best = 3;
      } else {
        const int candidates = four ? 4 : 3;
        for (int k = 1; k < candidates; ++k)
          if (distance(c, palette[k]) < distance(c, palette[best])) best = k;
      }
      // Two bits per pixel, with the leftmost pixel in the lowest bits and one byte per row.
      bits = static_cast<uint8_t>(bits | best << (2 * col));
    }
    w.u8(bits);
  }
}

void interpolated_alpha_block(ByteWriter& w, const std::array<Rgba8, 16>& px) {
  uint8_t a0 = 0, a1 = 255;
  for (const auto& c : px) {
    a0 = std::max(a0, c[3]);
    a1 = std::min(a1, c[3]);
  }
  std::array<int, 8> values{a0, a1};
  // With a0 at 255 and a1 at 0, the eight-value mode steps down in sevenths: values[2] is 6 * 255
  // / 7 = 218.
  if (a0 > a1) {
    for (int i = 2; i < 8; ++i) values[i] = ((8 - i) * a0 + (i - 1) * a1) / 7;
  } else {
    for (int i = 2; i < 6; ++i) values[i] = ((6 - i) * a0 + (i - 1) * a1) / 5;
    values[6] = 0;
    values[7] = 255;
  }
  uint64_t bits = 0;
  for (int i = 0; i < 16; ++i) {
    int best = 0;
    for (int k = 1; k < 8; ++k)
      if (std::abs(values[k] - px[i][3]) < std::abs(values[best] - px[i][3])) best = k;
    bits |= static_cast<uint64_t>(best) << (3 * i);
  }
  w.u8(a0).u8(a1);
  // Sixteen 3-bit indices fill 48 bits, written lowest byte first.
  for (int i = 0; i < 6; ++i) w.u8(static_cast<uint8_t>(bits >> (8 * i)));
}

Picture blank(uint32_t width, uint32_t height) {
  return Picture{width, height, std::vector<Rgba8>(size_t{width} * height)};
}

template <class F>
Picture paint(uint32_t width, uint32_t height, F&& colour_at) {
  Picture p = blank(width, height);
  for (uint32_t y = 0; y < height; ++y)
    for (uint32_t x = 0; x < width; ++x) p.pixels[size_t{y} * width + x] = colour_at(x, y);
  return p;
}

// Distance of (x, y) from the picture's centre, in units of its half width.
double radius(uint32_t x, uint32_t y, uint32_t width, uint32_t height) {
  // Each axis is scaled by its own half size, so on a non-square picture equal radii form an
  // ellipse; pixel centres are used, so x 0 of width 64 gives dx -0.984.
  const double dx = (x + 0.5 - width / 2.0) / (width / 2.0), dy = (y + 0.5 - height / 2.0) / (height / 2.0);
  return std::sqrt(dx * dx + dy * dy);
}

// Clamps before the cast, which then truncates: 127.5 becomes 127.
uint8_t clamp8(double v) { return static_cast<uint8_t>(std::clamp(v, 0.0, 255.0)); }

}  // namespace

Bytes encode_picture(uint32_t format, const Picture& p) {
  ByteWriter w;
  if (format == FORMAT_DXT1 || format == FORMAT_DXT3 || format == FORMAT_DXT5) {
    // Block counts round up, so a 62 by 30 picture makes 16 by 8 blocks.
    for (uint32_t by = 0; by < (p.height + 3) / 4; ++by)
      for (uint32_t bx = 0; bx < (p.width + 3) / 4; ++bx) {
        const auto px = block_pixels(p, bx, by);
        if (format == FORMAT_DXT3) {
          // Explicit 4-bit alpha, two pixels per byte, with the earlier pixel in the low nibble.
          for (int i = 0; i < 16; i += 2) w.u8(static_cast<uint8_t>((px[i][3] >> 4) | (px[i + 1][3] >> 4) << 4));
        } else if (format == FORMAT_DXT5) {
          interpolated_alpha_block(w, px);
        }
        // The colour block always follows the alpha block; only DXT1 uses punch-through
        // transparency.
        colour_block(w, px, format == FORMAT_DXT1);
      }
    return w.take();
  }
  for (const auto& c : p.pixels) {
    switch (format) {
      // Byte order is blue, green, red, then any fourth byte.
      case FORMAT_R8G8B8: w.u8(c[2]).u8(c[1]).u8(c[0]); break;
      case FORMAT_A8R8G8B8: w.u8(c[2]).u8(c[1]).u8(c[0]).u8(c[3]); break;
      case FORMAT_X8R8G8B8: w.u8(c[2]).u8(c[1]).u8(c[0]).u8(0xA5); break;  // X is not alpha
      case FORMAT_R5G6B5: w.u16(to565(c)); break;
      case FORMAT_X1R5G5B5: w.u16(static_cast<uint16_t>(to1555(c) & 0x7FFF)); break;
      case FORMAT_A1R5G5B5: w.u16(to1555(c)); break;
      case FORMAT_A4R4G4B4: w.u16(to4444(c)); break;
      case FORMAT_A8: w.u8(c[3]); break;
      // Any format not listed above falls through to here and writes the green channel as one
      // byte.
      default: w.u8(c[1]); break;  // L8
    }
  }
  return w.take();
}

Texture picture_texture(uint32_t id, uint32_t format, const Picture& picture) {
  // Width and height are set from the picture after make_texture.
  Texture t = make_texture(id, format, encode_picture(format, picture));
  t.width = picture.width;
  t.height = picture.height;
  return t;
}

Picture gradient_picture(uint32_t width, uint32_t height) {
  return paint(width, height, [&](uint32_t x, uint32_t y) {
    // max(1u, ...) keeps a one-pixel size from dividing by zero; with width 64, x 32 gives red 32
    // * 255 / 63 = 129.
    return Rgba8{static_cast<uint8_t>(x * 255 / std::max(1u, width - 1)),
                 static_cast<uint8_t>(y * 255 / std::max(1u, height - 1)),
                 static_cast<uint8_t>(255 - x * 255 / std::max(1u, width - 1)), 255};
  });
}

Picture checkerboard_picture(uint32_t width, uint32_t height, uint32_t square, Rgba8 a, Rgba8 b) {
  return paint(width, height, [&](uint32_t x, uint32_t y) { return ((x / square + y / square) % 2) ? b : a; });
}

Picture disc_picture(uint32_t width, uint32_t height, Rgba8 colour) {
  return paint(width, height, [&](uint32_t x, uint32_t y) {
    const double r = radius(x, y, width, height);
    // Opaque inside 0.7 of the radius, fading out to nothing at 0.95.
    Rgba8 c = colour;
    // At r 0.825 the alpha is 0.125 / 0.25 * 255 = 127.5, which clamp8 turns into 127.
    c[3] = clamp8((0.95 - r) / 0.25 * 255);
    // A highlight towards the top left.
    const double shine = std::max(0.0, 1.0 - radius(x + width / 6, y + height / 6, width, height) * 2.5);
    for (int i = 0; i < 3; ++i) c[i] = clamp8(c[i] + shine * 160);
    return c;
  });
}

Picture ring_picture(uint32_t width, uint32_t height, Rgba8 colour) {
  return paint(width, height, [&](uint32_t x, uint32_t y) {
    const double r = radius(x, y, width, height);
    Rgba8 c = colour;
    // Alpha peaks at r 0.65 and falls to 0 at 0.45 and 0.85.
    c[3] = clamp8((0.2 - std::abs(r - 0.65)) / 0.2 * 255);
    return c;
  });
}

Picture stripes_picture(uint32_t width, uint32_t height, Rgba8 a, Rgba8 b) {
  return paint(width, height, [&](uint32_t x, uint32_t y) { return ((x + y) / 8) % 2 ? b : a; });
}

Picture diamond_picture(uint32_t width, uint32_t height, Rgba8 colour) {
  return paint(width, height, [&](uint32_t x, uint32_t y) {
    const double dx = std::abs(x + 0.5 - width / 2.0) / (width / 2.0), dy = std::abs(y + 0.5 - height / 2.0) / (height / 2.0);
    if (dx + dy > 0.9) return Rgba8{0, 0, 0, 0};
    Rgba8 c = colour;
    // Red darkens toward the top and bottom, down to 0.46 of its value at the diamond's tips,
    // where dy is 0.9.
    c[0] = clamp8(c[0] * (1.0 - dy * 0.6));
    return c;
  });
}

std::vector<ShowcaseTexture> showcase_textures(uint32_t first_id) {
  const Rgba8 red{220, 40, 40, 255}, yellow{250, 210, 40, 255}, blue{40, 90, 220, 255}, white{245, 245, 245, 255},
      green{40, 180, 80, 255}, black{20, 20, 20, 255};
  struct Item {
    const char* name;
    uint32_t format;
    Picture picture;
  };
  const std::vector<Item> items{
      {"r8g8b8-gradient", FORMAT_R8G8B8, gradient_picture(64, 64)},
      {"a8r8g8b8-disc", FORMAT_A8R8G8B8, disc_picture(64, 64, blue)},
      {"x8r8g8b8-checkerboard", FORMAT_X8R8G8B8, checkerboard_picture(64, 64, 8, blue, white)},
      {"r5g6b5-gradient", FORMAT_R5G6B5, gradient_picture(64, 32)},
      {"x1r5g5b5-stripes", FORMAT_X1R5G5B5, stripes_picture(64, 64, green, white)},
      {"a1r5g5b5-diamond", FORMAT_A1R5G5B5, diamond_picture(64, 64, red)},
      {"a4r4g4b4-ring", FORMAT_A4R4G4B4, ring_picture(64, 64, yellow)},
      {"a8-disc", FORMAT_A8, disc_picture(64, 64, white)},
      {"l8-checkerboard", FORMAT_L8, checkerboard_picture(64, 64, 16, black, white)},
      {"dxt1-checkerboard", FORMAT_DXT1, checkerboard_picture(128, 128, 16, red, yellow)},
      {"dxt1-diamond", FORMAT_DXT1, diamond_picture(64, 64, green)},
      {"dxt3-ring", FORMAT_DXT3, ring_picture(64, 64, red)},
      {"dxt5-disc", FORMAT_DXT5, disc_picture(128, 128, red)},
      {"dxt5-gradient", FORMAT_DXT5, gradient_picture(62, 30)},  // past the block edge
  };
  std::vector<ShowcaseTexture> out;
  uint32_t id = first_id;
  // Ids run from first_id in list order, one per item.
  for (const auto& item : items) out.push_back({item.name, picture_texture(id++, item.format, item.picture)});
  return out;
}

}  // namespace kdr::testing
