// UTF-8 validation, one rule for every text the library checks: namespace
// labels, and paths rendered in messages.
//
// Threading: stateless functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace kdr {

// One sequence of `bytes` starting at `at` (< bytes.size()): `width` bytes
// when they form a valid scalar value (no overlong form, no surrogate, at most
// U+10FFFF), else `width` 0, with `valid_prefix` the leading bytes that could
// still begin one and `incomplete` set when the input ends inside it.
struct Utf8Sequence {
  size_t width = 0;
  size_t valid_prefix = 0;
  bool incomplete = false;
};
Utf8Sequence utf8_sequence_at(std::string_view bytes, size_t at);

// "" when `bytes` is valid UTF-8, else the validator's description:
// "invalid utf-8 sequence of {n} bytes from index {i}" or
// "incomplete utf-8 byte sequence from index {i}".
std::string utf8_error(std::string_view bytes);

// `bytes` with each byte that begins no valid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace kdr
