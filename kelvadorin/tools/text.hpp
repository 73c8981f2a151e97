// Small pieces of text handling every layer above the data library shares:
// trimming, ASCII case-insensitive comparison and strict decimal parsing,
// each with one rule, so that a header, a query parameter and a command's
// argument are read alike.
//
// Threading: pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <string>

#include <charconv>
#include <concepts>
#include <optional>
#include <string_view>

namespace kdr {

// A count with its noun: "1 entry", "2 entries", "0 payloads".
std::string counted(uint64_t n, std::string_view one, std::string_view many);

// `text` without the spaces, tabs, carriage returns and line feeds around it.
std::string_view trim(std::string_view text);

// Whether `a` and `b` are equal when ASCII letters are compared without case.
bool equal_ignoring_case(std::string_view a, std::string_view b);
bool starts_with_ignoring_case(std::string_view text, std::string_view prefix);

// `text` as an unsigned decimal number: digits only (no sign, no blanks, not
// empty), and nothing past the type's range; nullopt otherwise.
template <std::unsigned_integral T>
std::optional<T> parse_decimal(std::string_view text) {
  T value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace kdr
