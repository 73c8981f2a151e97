// Fixed-width little-endian coding. Every multi-byte value that the library
// reads or writes goes through these helpers: ByteCursor (byte_cursor.hpp)
// reads them, ByteWriter below writes them, and both use load_le/store_le.
//
// Threading: stateless functions and constants; safe from any thread.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "kelvadorin/common/math.hpp"

namespace kdr {

using Bytes = std::vector<std::byte>;
using ByteView = std::span<const std::byte>;

template <class T>
concept FixedWidth = std::is_arithmetic_v<T> && !std::is_same_v<T, bool>;

template <FixedWidth T>
T load_le(const std::byte* p) {
  using U = std::make_unsigned_t<std::conditional_t<std::is_floating_point_v<T>,
                                                    std::conditional_t<sizeof(T) == 4, int32_t, int64_t>, T>>;
  U u = 0;
  for (size_t i = 0; i < sizeof(T); ++i) u |= static_cast<U>(std::to_integer<uint8_t>(p[i])) << (8 * i);
  return std::bit_cast<T>(u);
}

template <FixedWidth T>
void store_le(std::byte* p, T value) {
  using U = std::make_unsigned_t<std::conditional_t<std::is_floating_point_v<T>,
                                                    std::conditional_t<sizeof(T) == 4, int32_t, int64_t>, T>>;
  U u = std::bit_cast<U>(value);
  for (size_t i = 0; i < sizeof(T); ++i) p[i] = static_cast<std::byte>((u >> (8 * i)) & 0xFF);
}

template <FixedWidth T>
void append_le(Bytes& out, T value) {
  size_t at = out.size();
  out.resize(at + sizeof(T));
  store_le<T>(out.data() + at, value);
}

inline ByteView as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::byte*>(s.data()), s.size()};
}

// Assembles a byte form value by value, each fixed-width value little-endian;
// the encoders of the library's own formats and the tests' record builders
// all write through it.
class ByteWriter {
 public:
  ByteWriter() = default;
  // Room for `capacity` bytes up front, for forms whose size is known.
  explicit ByteWriter(size_t capacity) { out_.reserve(capacity); }

  ByteWriter& u8(uint8_t v) { return put(v); }
  ByteWriter& u16(uint16_t v) { return put(v); }
  ByteWriter& u32(uint32_t v) { return put(v); }
  ByteWriter& u64(uint64_t v) { return put(v); }
  ByteWriter& i16(int16_t v) { return put(v); }
  ByteWriter& i32(int32_t v) { return put(v); }
  ByteWriter& f32(float v) { return put(v); }
  ByteWriter& f64(double v) { return put(v); }
  ByteWriter& vec3(const Vector3& v) { return f32(v.x).f32(v.y).f32(v.z); }
  ByteWriter& quat(const Quaternion& q) { return f32(q.w).f32(q.x).f32(q.y).f32(q.z); }
  ByteWriter& bytes(ByteView b) {
    out_.insert(out_.end(), b.begin(), b.end());
    return *this;
  }
  ByteWriter& text(std::string_view s) { return bytes(as_bytes(s)); }
  ByteWriter& zeros(size_t n) {
    out_.resize(out_.size() + n);
    return *this;
  }
  // Zero bytes up to the next multiple of `align` counted from `from`.
  ByteWriter& align(size_t align, size_t from = 0) {
    while ((out_.size() - from) % align != 0) out_.push_back(std::byte{0});
    return *this;
  }
  size_t size() const { return out_.size(); }
  const Bytes& view() const { return out_; }
  Bytes take() { return std::move(out_); }

 private:
  template <FixedWidth T>
  ByteWriter& put(T v) {
    append_le(out_, v);
    return *this;
  }
  Bytes out_;
};
inline std::string_view as_chars(ByteView b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}
inline Bytes to_bytes(std::string_view s) {
  ByteView v = as_bytes(s);
  return Bytes(v.begin(), v.end());
}

}  // namespace kdr
