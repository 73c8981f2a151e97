/*
 * Tests the text helpers: trimming from both ends, case folding limited to ASCII letters, and
 * decimal parsing, run against two widths so that the same text can fit one type and overflow the
 * other.
 */
#include "kelvadorin/tools/text.hpp"

#include <cstdint>

#include <gtest/gtest.h>

namespace kdr {
namespace {

TEST(TextTest, TrimTakesBlanksAndLineEndsFromBothSides) {
  EXPECT_EQ(trim(" \t bytes=0-9 \r\n"), "bytes=0-9");
  EXPECT_EQ(trim("a b"), "a b");
  EXPECT_EQ(trim(" \t\r\n"), "");
}

TEST(TextTest, CaseIsIgnoredForAsciiLettersOnly) {
  EXPECT_TRUE(equal_ignoring_case("Content-Range", "content-range"));
  EXPECT_FALSE(equal_ignoring_case("zstd", "zst"));
  // The UTF-8 encodings differ only in their second byte, which is not an ASCII letter and so is
  // left unfolded.
  EXPECT_FALSE(equal_ignoring_case("\xC3\x89", "\xC3\xA9"));  // É and é are not ASCII
  EXPECT_TRUE(starts_with_ignoring_case("HTTPS://host/w.kdr", "https://"));
  EXPECT_FALSE(starts_with_ignoring_case("http:", "http://"));
}

TEST(TextTest, DecimalsAreDigitsOnlyWithinTheirType) {
  struct Case {
    std::string_view text;
    std::optional<uint64_t> as_u64;
    std::optional<uint16_t> as_u16;
  };
  // 65536 fits 64 bits but is one past uint16_t's maximum; 18446744073709551616 is one past
  // UINT64_MAX, so both widths refuse it.
  const Case cases[] = {
      {"0", 0, 0},
      {"65535", 65535, 65535},
      {"65536", 65536, std::nullopt},
      {"18446744073709551615", UINT64_MAX, std::nullopt},
      {"18446744073709551616", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {"+1", std::nullopt, std::nullopt},
      {"-1", std::nullopt, std::nullopt},
      {" 1", std::nullopt, std::nullopt},
      {"1 ", std::nullopt, std::nullopt},
      {"0x10", std::nullopt, std::nullopt},
  };
  // The text is streamed with each check so a failure names the case that broke.
  for (const Case& c : cases) {
    EXPECT_EQ(parse_decimal<uint64_t>(c.text), c.as_u64) << c.text;
    EXPECT_EQ(parse_decimal<uint16_t>(c.text), c.as_u16) << c.text;
  }
}

}  // namespace
}  // namespace kdr
