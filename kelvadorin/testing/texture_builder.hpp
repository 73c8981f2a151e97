// Texture data from pictures: RGBA pixels encoded into each pixel format a
// texture can decode from (the block formats with a plain nearest-colour
// encoder), and a few pictures a person recognises, for the sample world,
// the tests and the benchmarks.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "kelvadorin/dat/coding.hpp"
#include "kelvadorin/dat/file_type/texture.hpp"

namespace kdr::testing {

using Rgba8 = std::array<uint8_t, 4>;

// A picture: width × height pixels, rows top to bottom.
struct Picture {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<Rgba8> pixels;
};

// The format codes of the texture pictures.
inline constexpr uint32_t FORMAT_R8G8B8 = 20, FORMAT_A8R8G8B8 = 21, FORMAT_X8R8G8B8 = 22, FORMAT_R5G6B5 = 23,
                          FORMAT_X1R5G5B5 = 24, FORMAT_A1R5G5B5 = 25, FORMAT_A4R4G4B4 = 26, FORMAT_A8 = 28,
                          FORMAT_L8 = 50, FORMAT_DXT1 = 0x31545844, FORMAT_DXT3 = 0x33545844,
                          FORMAT_DXT5 = 0x35545844;

// `picture` in `format`: channels the format lacks are dropped, narrower ones
// keep their top bits; L8 keeps the green channel. In DXT1 a block with a
// pixel under half alpha uses the three-colour mode, those pixels transparent.
Bytes encode_picture(uint32_t format, const Picture& picture);

// A texture record of `picture` in `format`.
Texture picture_texture(uint32_t id, uint32_t format, const Picture& picture);

// Pictures: colour gradients, a checkerboard, a disc with a soft transparent
// edge, a ring, diagonal stripes, a diamond with hard transparency.
Picture gradient_picture(uint32_t width, uint32_t height);
Picture checkerboard_picture(uint32_t width, uint32_t height, uint32_t square, Rgba8 a, Rgba8 b);
Picture disc_picture(uint32_t width, uint32_t height, Rgba8 colour);
Picture ring_picture(uint32_t width, uint32_t height, Rgba8 colour);
Picture stripes_picture(uint32_t width, uint32_t height, Rgba8 a, Rgba8 b);
Picture diamond_picture(uint32_t width, uint32_t height, Rgba8 colour);

// One of each texture picture format, each with a picture that suits it.
struct ShowcaseTexture {
  std::string name;  // for file names: "dxt5-disc"
  Texture texture;
};
std::vector<ShowcaseTexture> showcase_textures(uint32_t first_id);

}  // namespace kdr::testing
