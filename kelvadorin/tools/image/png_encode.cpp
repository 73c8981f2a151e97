#include "kelvadorin/tools/image/png_encode.hpp"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "kelvadorin/dat/internal/propagate.hpp"
#include "kelvadorin/tools/io/atomic_output.hpp"

namespace kdr {

namespace {

// The chunks are written here and the rows deflated with zlib directly: one
// pass over the pixels, with a chosen level and filter, into one buffer and
// without setjmp.
constexpr char kSignature[] = "\x89PNG\r\n\x1a\n";
// The most data one chunk holds here; a larger image data stream is split.
constexpr size_t kMaxChunk = size_t{1} << 30;
// The longest filtered row a thread keeps for the next picture; a wider
// picture's row buffer is freed once it is written.
constexpr size_t kKeptRow = size_t{1} << 16;

void put_u32(std::string& out, uint32_t v) {
  const char bytes[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                         static_cast<char>(v)};
  out.append(bytes, 4);
}

// Appends a chunk of `type` holding `data`, with its length and CRC.
void put_chunk(std::string& out, const char (&type)[5], std::string_view data) {
  put_u32(out, static_cast<uint32_t>(data.size()));
  const size_t start = out.size();
  out.append(type, 4);
  out.append(data);
  put_u32(out, static_cast<uint32_t>(crc32_z(0, reinterpret_cast<const Bytef*>(out.data() + start), 4 + data.size())));
}

// A thread's deflate stream, reset for each picture instead of made anew:
// its window and hash tables are most of what a small picture costs.
class Deflater {
 public:
  Deflater() = default;
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;
  ~Deflater() {
    if (ready_) deflateEnd(&stream_);
  }

  z_stream* start(int level) {
    if (ready_ && level != level_) {
      deflateEnd(&stream_);
      ready_ = false;
    }
    if (ready_) {
      if (deflateReset(&stream_) != Z_OK) return nullptr;
    } else {
      stream_ = z_stream{};
      if (deflateInit(&stream_, level) != Z_OK) return nullptr;
      ready_ = true;
      level_ = level;
    }
    return &stream_;
  }

 private:
  z_stream stream_{};
  bool ready_ = false;
  int level_ = 0;
};

// Filters `row` (with `above`, the row before it unfiltered, or null for the
// first) into `out`, the filter's byte first.
void filter_row(PngFilter filter, const uint8_t* row, const uint8_t* above, size_t length, uint8_t* out) {
  out[0] = static_cast<uint8_t>(filter);
  ++out;
  switch (filter) {
    case PngFilter::None:
      std::memcpy(out, row, length);
      return;
    case PngFilter::Sub:
      std::memcpy(out, row, std::min<size_t>(4, length));
      for (size_t i = 4; i < length; ++i) out[i] = static_cast<uint8_t>(row[i] - row[i - 4]);
      return;
    case PngFilter::Up:
      if (!above) {
        std::memcpy(out, row, length);
        return;
      }
      for (size_t i = 0; i < length; ++i) out[i] = static_cast<uint8_t>(row[i] - above[i]);
      return;
  }
}

}  // namespace

ToolResult<std::string> encode_png(const RgbaImage& image, const PngCompression& compression) {
  if (image.width == 0 || image.height == 0)
    return std::unexpected(ToolError::validation(
        fmt::format("a {}×{} image has no pixels to write as PNG", image.width, image.height)));
  if (image.rgba.size() / 4 / image.width != image.height || image.rgba.size() % (size_t{4} * image.width) != 0)
    return std::unexpected(ToolError::validation(fmt::format(
        "an image of {}×{} pixels needs {} bytes of RGBA, not {}", image.width, image.height,
        size_t{4} * image.width * image.height, image.rgba.size())));
  // A row, with its filter byte, is given to the compressor whole; both
  // sides are 31-bit numbers in the header.
  if (image.width > 0x7FFFFFFFu / 4)
    return std::unexpected(ToolError::validation(
        fmt::format("a {}×{} image is wider than PNG writing allows", image.width, image.height)));
  if (image.height > 0x7FFFFFFFu)
    return std::unexpected(ToolError::validation(
        fmt::format("a {}×{} image is taller than PNG allows", image.width, image.height)));
  if (compression.level < 0 || compression.level > 9)
    return std::unexpected(
        ToolError::validation(fmt::format("PNG compression level {} is not 0 to 9", compression.level)));
  auto failed = [&](const char* why) {
    return std::unexpected(ToolError::validation(
        fmt::format("cannot encode a {}×{} image as PNG: {}", image.width, image.height, why)));
  };

  thread_local Deflater deflater;
  thread_local std::vector<uint8_t> filtered;
  z_stream* z = deflater.start(compression.level);
  if (!z) return failed("the compressor could not start");
  const size_t stride = size_t{4} * image.width;
  filtered.resize(stride + 1);

  std::string out(kSignature, 8);
  std::string header;
  put_u32(header, image.width);
  put_u32(header, image.height);
  header.append({8, 6, 0, 0, 0});  // 8 bits per sample, RGBA, deflate, adaptive filtering, not interlaced
  put_chunk(out, "IHDR", header);

  // The image data, deflated after room for its first chunk's length and type.
  const size_t data_start = out.size() + 8;
  out.resize(data_start + std::max<size_t>(image.rgba.size() / 4, 4096));
  size_t written = data_start;
  const uint8_t* pixels = image.rgba.data();
  for (uint32_t y = 0; y < image.height; ++y) {
    const uint8_t* row = pixels + y * stride;
    filter_row(compression.filter, row, y == 0 ? nullptr : row - stride, stride, filtered.data());
    z->next_in = filtered.data();
    z->avail_in = static_cast<uInt>(filtered.size());
    const bool last = y + 1 == image.height;
    int status = Z_OK;
    do {
      if (written == out.size()) out.resize(out.size() * 2);
      const size_t room = std::min<size_t>(out.size() - written, std::numeric_limits<uInt>::max());
      z->next_out = reinterpret_cast<Bytef*>(out.data() + written);
      z->avail_out = static_cast<uInt>(room);
      status = deflate(z, last ? Z_FINISH : Z_NO_FLUSH);
      written += room - z->avail_out;
      if (status == Z_STREAM_ERROR) return failed("the compressor failed");
    } while (z->avail_in != 0 || z->avail_out == 0 || (last && status != Z_STREAM_END));
  }
  if (filtered.capacity() > kKeptRow) std::vector<uint8_t>().swap(filtered);

  const size_t data_size = written - data_start;
  if (data_size <= kMaxChunk) {
    // The usual case: one chunk, its length and type put before the data.
    out.resize(written);
    const size_t at = data_start - 8;
    for (int i = 0; i < 4; ++i) out[at + i] = static_cast<char>(data_size >> (24 - 8 * i));
    std::memcpy(out.data() + at + 4, "IDAT", 4);
    put_u32(out, static_cast<uint32_t>(
                     crc32_z(0, reinterpret_cast<const Bytef*>(out.data() + at + 4), 4 + data_size)));
  } else {
    std::string data = out.substr(data_start, data_size);
    out.resize(data_start - 8);
    for (size_t at = 0; at < data.size(); at += kMaxChunk)
      put_chunk(out, "IDAT", std::string_view(data).substr(at, kMaxChunk));
  }
  put_chunk(out, "IEND", {});
  out.shrink_to_fit();
  return out;
}

ToolResult<void> write_png_file(const RgbaImage& image, const std::filesystem::path& path,
                                std::span<const std::filesystem::path> inputs, FileSystem& fs) {
  KDR_ASSIGN_OR_RETURN(const std::string bytes, encode_png(image));
  KDR_ASSIGN_OR_RETURN(const std::filesystem::path target, check_output_path(path, inputs));
  KDR_ASSIGN_OR_RETURN(AtomicOutput output, AtomicOutput::begin(target, fs));
  KDR_TRY(output.write_all(bytes));
  return output.commit();
}

}  // namespace kdr
