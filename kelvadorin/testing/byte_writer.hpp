// Byte assembly for the record builders: tests state records as values and
// the builders turn them into exact bytes, through the library's own writer.
#pragma once

#include <initializer_list>
#include <string_view>

#include "kelvadorin/dat/coding.hpp"

namespace kdr::testing {

// The library's little-endian writer, the one the encoders use.
using ByteWriter = kdr::ByteWriter;

// Bytes from a list of small integers, for the few tests that state raw bytes.
inline Bytes bytes_of(std::initializer_list<int> values) {
  Bytes out;
  for (int v : values) out.push_back(static_cast<std::byte>(v));
  return out;
}

}  // namespace kdr::testing
