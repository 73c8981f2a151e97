// Textures as pictures: decoding speed per pixel format (megapixels per
// second), PNG encoding speed (of the sample world's textures at a few
// compression settings, with the size each gives), and, as whole processes
// on the same 1024×1024
// DXT5 picture, `kdr show --png` beside ImageMagick converting it from a DDS
// file to PNG. The comparison is skipped, with a note, when ImageMagick's
// `convert` is not installed (it is not one of the project's packages).
//
// Targets: PNG encoding at 30 Mpx/s at least with the default settings;
// kdr's whole process ahead of ImageMagick's.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "bench/sample_world_fixture.hpp"
#include "kelvadorin/dat/file_type/texture.hpp"
#include "kelvadorin/testing/archive_builder.hpp"
#include "kelvadorin/testing/run_command.hpp"
#include "kelvadorin/testing/surface_builder.hpp"
#include "kelvadorin/testing/temp_dir.hpp"
#include "kelvadorin/testing/texture_builder.hpp"
#include "kelvadorin/tools/image/png_encode.hpp"
#include "kelvadorin/tools/image/texture_decode.hpp"

namespace {

namespace fs = std::filesystem;
using namespace kdr::testing;

constexpr uint32_t kSide = 1024;

const Picture& picture() {
  static const Picture p = [] {
    Picture disc = disc_picture(kSide, kSide, {200, 40, 40, 255});
    const Picture gradient = gradient_picture(kSide, kSide);
    // A picture with both smooth and sharp detail: the gradient behind a disc.
    for (size_t i = 0; i < disc.pixels.size(); ++i) {
      const uint32_t a = disc.pixels[i][3];
      for (int c = 0; c < 3; ++c)
        disc.pixels[i][c] = static_cast<uint8_t>((disc.pixels[i][c] * a + gradient.pixels[i][c] * (255 - a)) / 255);
      disc.pixels[i][3] = static_cast<uint8_t>(128 + a / 2);
    }
    return disc;
  }();
  return p;
}

void set_rate(benchmark::State& state) {
  state.counters["Mpx/s"] = benchmark::Counter(static_cast<double>(state.iterations()) * kSide * kSide / 1e6,
                                               benchmark::Counter::kIsRate);
}

void BM_DecodeTexture(benchmark::State& state) {
  const uint32_t format = static_cast<uint32_t>(state.range(0));
  const kdr::Texture texture = picture_texture(0x06000001, format, picture());
  state.SetLabel(std::string(kdr::texture_format_name(format).value_or("?")));
  for (auto _ : state) {
    auto image = kdr::decode_texture(texture);
    if (!image) state.SkipWithError(image.error().message.c_str());
    benchmark::DoNotOptimize(image);
  }
  set_rate(state);
}
BENCHMARK(BM_DecodeTexture)
    ->Arg(FORMAT_R8G8B8)->Arg(FORMAT_A8R8G8B8)->Arg(FORMAT_X8R8G8B8)->Arg(FORMAT_R5G6B5)->Arg(FORMAT_X1R5G5B5)
    ->Arg(FORMAT_A1R5G5B5)->Arg(FORMAT_A4R4G4B4)->Arg(FORMAT_A8)->Arg(FORMAT_L8)->Arg(FORMAT_DXT1)
    ->Arg(FORMAT_DXT3)->Arg(FORMAT_DXT5)
    ->Unit(benchmark::kMillisecond);

void BM_EncodePng(benchmark::State& state) {
  const kdr::RgbaImage image = *kdr::decode_texture(picture_texture(0x06000001, FORMAT_A8R8G8B8, picture()));
  size_t bytes = 0;
  for (auto _ : state) {
    auto png = kdr::encode_png(image);
    if (!png) state.SkipWithError(png.error().display().c_str());
    bytes = png ? png->size() : 0;
    benchmark::DoNotOptimize(png);
  }
  set_rate(state);
  state.counters["png_MB"] = static_cast<double>(bytes) / 1e6;
}
BENCHMARK(BM_EncodePng)->Unit(benchmark::kMillisecond);

// Every texture of the sample world that draws a picture, decoded: what
// the server's pictures are made of.
const std::vector<kdr::RgbaImage>& world_pictures() {
  static const std::vector<kdr::RgbaImage> images = [] {
    std::vector<kdr::RgbaImage> out;
    TempDir dir;
    const auto world = kdr::bench::generate_sample_world(dir.path(), 1, /*loose=*/true, "texture_bench");
    if (!world) return out;
    for (const auto& file : fs::directory_iterator(world->portal_folder())) {
      if (!file.path().filename().string().starts_with("06")) continue;
      const std::string bytes = read_file(file.path());
      auto texture = kdr::Texture::unpack(kdr::as_bytes(bytes));
      if (!texture) continue;
      if (auto image = kdr::decode_texture(*texture)) out.push_back(std::move(*image));
    }
    return out;
  }();
  return images;
}

// Args: the deflate level and the row filter. The default settings are
// level 1 with Up; the others show what more compression would cost.
void BM_EncodePngWorld(benchmark::State& state) {
  const kdr::PngCompression compression{static_cast<int>(state.range(0)),
                                        static_cast<kdr::PngFilter>(state.range(1))};
  const char* filters[] = {"none", "sub", "up"};
  state.SetLabel(fmt::format("level {}, filter {}", compression.level, filters[state.range(1)]));
  const auto& images = world_pictures();
  if (images.empty()) {
    state.SkipWithError("no sample world textures");
    return;
  }
  uint64_t pixels = 0, raw = 0, packed = 0;
  for (const auto& image : images) {
    pixels += uint64_t{image.width} * image.height;
    raw += image.rgba.size();
  }
  for (auto _ : state) {
    packed = 0;
    for (const auto& image : images) {
      auto png = kdr::encode_png(image, compression);
      if (!png) state.SkipWithError(png.error().display().c_str());
      packed += png ? png->size() : 0;
    }
  }
  state.counters["Mpx/s"] = benchmark::Counter(static_cast<double>(state.iterations() * pixels) / 1e6,
                                               benchmark::Counter::kIsRate);
  state.counters["pictures"] = static_cast<double>(images.size());
  state.counters["size_%_of_rgba"] = 100.0 * static_cast<double>(packed) / static_cast<double>(raw);
}
BENCHMARK(BM_EncodePngWorld)
    ->Args({1, 2})->Args({1, 1})->Args({1, 0})->Args({3, 2})->Args({6, 2})
    ->Unit(benchmark::kMillisecond);

// The 1024×1024 DXT5 picture as an archive and as a DDS file.
struct WholeProcessFiles {
  TempDir dir;
  fs::path archive = dir / "picture.kdr";
  fs::path dds = dir / "picture.dds";
  fs::path kdr_binary;
  WholeProcessFiles() {
    const kdr::Texture t = picture_texture(0x06000001, FORMAT_DXT5, picture());
    const kdr::Bytes archive_bytes = build_archive({{"vuz/portal", 0x06000001, 0x06, build_texture(t)}});
    write_file(archive, kdr::as_chars(archive_bytes));
    std::string file = "DDS ";
    auto u32 = [&](uint32_t v) { file.append(reinterpret_cast<const char*>(&v), 4); };
    // Header: caps, height, width, pixel format and linear size given; no mipmaps.
    for (uint32_t v : {124u, 0x81007u, t.height, t.width, static_cast<uint32_t>(t.source_data.size()), 0u, 0u}) u32(v);
    for (int i = 0; i < 11; ++i) u32(0);
    for (uint32_t v : {32u, 4u, FORMAT_DXT5, 0u, 0u, 0u, 0u, 0u, 0x1000u, 0u, 0u, 0u, 0u}) u32(v);
    file += kdr::as_chars(t.source_data);
    write_file(dds, file);
    kdr_binary = fs::read_symlink("/proc/self/exe").parent_path() / "kdr";
  }
};

WholeProcessFiles& files() {
  static WholeProcessFiles f;
  return f;
}

void whole_process(benchmark::State& state, const std::string& command) {
  for (auto _ : state) {
    auto r = run_command(command, files().dir.path());
    if (r.status != 0) state.SkipWithError(("failed: " + command + ": " + r.err).c_str());
  }
  set_rate(state);
}

void BM_WholeProcess_KdrShowPng(benchmark::State& state) {
  whole_process(state, fmt::format("'{}' show '{}' vuz/portal 0x06000001 --png '{}'", files().kdr_binary.string(),
                                   files().archive.string(), (files().dir / "kdr.png").string()));
}

// ImageMagick's own program: Debian's versioned name first, so that no
// wrapper placed earlier on the path is timed with it.
std::string g_convert = "convert";

void BM_WholeProcess_ImageMagickConvert(benchmark::State& state) {
  whole_process(state, fmt::format("{} '{}' '{}'", g_convert, files().dds.string(), (files().dir / "im.png").string()));
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RegisterBenchmark("BM_WholeProcess_KdrShowPng", BM_WholeProcess_KdrShowPng)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  // A `convert` on the path may be a stand-in for another program: only
  // ImageMagick's, which names itself on its first line, is compared.
  bool imagemagick = false;
  for (const char* program : {"convert-im6.q16", "convert"}) {
    if (run_command(fmt::format("{} -version 2>/dev/null | head -n 1 | grep -q '^Version: ImageMagick'", program),
                    files().dir.path())
            .status == 0) {
      g_convert = program;
      imagemagick = true;
      break;
    }
  }
  if (imagemagick) {
    benchmark::RegisterBenchmark("BM_WholeProcess_ImageMagickConvert", BM_WholeProcess_ImageMagickConvert)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  } else {
    fmt::print("texture_bench: ImageMagick's convert is not installed (a `convert` on the path that is not "
               "ImageMagick's does not count); the whole-process comparison is skipped\n");
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
