// One validator for labels and for paths in messages: what utf8_error
// refuses is exactly what utf8_lossy replaces.
#include "kelvadorin/dat/utf8.hpp"

#include <gtest/gtest.h>

namespace kdr {
namespace {

// Each case pairs the validator's message with the lossy rendering, so both functions are held to
// one rule.
TEST(Utf8Test, ErrorAndLossyAgreeOnEveryKindOfSequence) {
  const std::string fffd = "\xEF\xBF\xBD";
  // In the last case F0 is cut off by the end of input. Then 9F and 98 are each lone continuation
  // bytes, which gives three U+FFFD.
  struct Case {
    std::string_view bytes;
    std::string error;
    std::string lossy;
  } cases[] = {
      {"", "", ""},
      {"a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"\xC0\xAF", "invalid utf-8 sequence of 1 bytes from index 0", fffd + fffd},          // overlong
      {"\xE0\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0", fffd + fffd + fffd},  // overlong
      {"x\xED\xA0\x80", "invalid utf-8 sequence of 1 bytes from index 1", "x" + fffd + fffd + fffd},  // surrogate
      {"\xF4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0", fffd + fffd + fffd + fffd},  // > U+10FFFF
      {"a\xE2\x82z", "invalid utf-8 sequence of 2 bytes from index 1", "a" + fffd + fffd + "z"},
      {"ab\xF0\x9F\x98", "incomplete utf-8 byte sequence from index 2", "ab" + fffd + fffd + fffd},
  };
  for (const auto& c : cases) {
    // PrintToString shows the failing input with its bytes escaped.
    EXPECT_EQ(utf8_error(c.bytes), c.error) << ::testing::PrintToString(c.bytes);
    EXPECT_EQ(utf8_lossy(c.bytes), c.lossy) << ::testing::PrintToString(c.bytes);
  }
}

}  // namespace
}  // namespace kdr
