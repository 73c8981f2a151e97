/*
 * Classifies one UTF-8 sequence at a time, and builds two whole-string passes on that classifier.
 * Both passes walk the input with the same loop and step by a sequence's width when it is valid.
 * utf8_error stops at the first failure and describes it. utf8_lossy copies valid sequences and
 * puts U+FFFD in place of each byte that starts none, so utf8_error refuses a string exactly when
 * utf8_lossy would replace something in it.
 */
#include "kelvadorin/dat/utf8.hpp"

#include <fmt/format.h>

namespace kdr {

Utf8Sequence utf8_sequence_at(std::string_view s, size_t i) {
  auto at = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  // Precondition: i < s.size(). No bounds check guards this first read.
  const unsigned char c = at(i);
  if (c < 0x80) return {.width = 1, .valid_prefix = 1};
  // Width of the sequence and the allowed range of its second byte.
  size_t width = 0;
  // Narrowing the second byte's range rejects overlong forms (E0, F0), surrogates (ED) and values
  // above U+10FFFF (F4). Later bytes only need to be continuation bytes, 0x80 to 0xBF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    width = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    width = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    width = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    // Continuation bytes, C0, C1 and F5 to FF start no sequence, so they fail alone with a
    // one-byte prefix.
    return {.width = 0, .valid_prefix = 1};
  }
  // Count the valid prefix; a sequence cut by the end of input is incomplete.
  size_t good = 1;
  for (size_t k = 1; k < width; ++k) {
    if (i + k >= s.size()) return {.width = 0, .valid_prefix = good, .incomplete = true};
    const unsigned char b = at(i + k);
    const bool ok = k == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
    // For "a\xE2\x82z" at index 1, E2 asks for 3 bytes. 82 passes and 'z' fails, so valid_prefix
    // is 2.
    if (!ok) return {.width = 0, .valid_prefix = good};
    ++good;
  }
  return {.width = width, .valid_prefix = width};
}

std::string utf8_error(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const Utf8Sequence seq = utf8_sequence_at(s, i);
    // An incomplete sequence also has width 0, so it must be tested first to get its own message.
    if (seq.incomplete) return fmt::format("incomplete utf-8 byte sequence from index {}", i);
    if (seq.width == 0) return fmt::format("invalid utf-8 sequence of {} bytes from index {}", seq.valid_prefix, i);
    i += seq.width;
  }
  return {};
}

std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const Utf8Sequence seq = utf8_sequence_at(s, i);
    if (seq.width == 0) {
      out += "\xEF\xBF\xBD";
      // Only one byte is skipped, so a cut sequence's continuation bytes are examined again, and
      // each fails on its own; "\xE2\x82z" becomes two U+FFFD and 'z'.
      ++i;
    } else {
      out.append(s, i, seq.width);
      i += seq.width;
    }
  }
  return out;
}

}  // namespace kdr
