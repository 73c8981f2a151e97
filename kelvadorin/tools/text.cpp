/*
 * ASCII-only text helpers: bytes outside the ASCII letters and the four blank characters pass
 * through untouched, so UTF-8 text is compared byte by byte.
 */
#include "kelvadorin/tools/text.hpp"

#include <algorithm>

namespace kdr {

namespace {
// Only these four count as blank; vertical tab and form feed stay.
bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
// Non-ASCII bytes are returned as they are.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
}  // namespace

std::string_view trim(std::string_view text) {
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && equal_ignoring_case(text.substr(0, prefix.size()), prefix);
}

std::string counted(uint64_t n, std::string_view one, std::string_view many) {
  std::string out = std::to_string(n);
  out += ' ';
  // Zero takes the plural form: "0 entries".
  out += n == 1 ? one : many;
  return out;
}

}  // namespace kdr
