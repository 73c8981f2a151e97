/*
 * Parses hexadecimal ids that a user types, and formats ids and texts for messages. parse_file_id
 * runs parse_hex_u32 first. It rewrites that error only when the text, past an optional prefix, is
 * all hex digits, so an overflow reads as an out-of-range file id. Every parse error quotes the
 * input through quoted.
 */
#include "kelvadorin/tools/id_text.hpp"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

namespace kdr {

// The text in double quotes with quotes, backslashes and control characters escaped.
std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (char ch : text) {
    unsigned char c = static_cast<unsigned char>(ch);
    switch (ch) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F)
          out += fmt::format("\\u{{{:x}}}", c);
        else
          out += ch;
    }
  }
  return out + "\"";
}

std::expected<uint32_t, std::string> parse_hex_u32(std::string_view text) {
  auto fail = [&](std::string_view reason) {
    return std::unexpected(fmt::format("invalid hex u32 {}: {}", quoted(text), reason));
  };
  std::string_view rest = text;
  // Only one prefix is removed, so "0x0x1" fails on its second 'x'. A bare "0x" leaves an empty
  // rest and fails as empty.
  if (rest.size() >= 2 && rest[0] == '0' && (rest[1] == 'x' || rest[1] == 'X')) rest.remove_prefix(2);
  if (rest.empty()) return fail("cannot parse integer from empty string");
  if (rest[0] == '+') {
    rest.remove_prefix(1);
    if (rest.empty()) return fail("invalid digit found in string");
  }
  // The value is built in 64 bits and checked after each digit, so it is caught before it can
  // wrap. "100000000" passes UINT32_MAX on its ninth digit and fails there. Leading zeros never
  // raise the value, so "000000001" gives 1.
  uint64_t value = 0;
  for (char ch : rest) {
    int digit = ch >= '0' && ch <= '9' ? ch - '0'
                : ch >= 'a' && ch <= 'f' ? ch - 'a' + 10
                : ch >= 'A' && ch <= 'F' ? ch - 'A' + 10
                                         : -1;
    if (digit < 0) return fail("invalid digit found in string");
    value = value * 16 + static_cast<uint64_t>(digit);
    if (value > UINT32_MAX) return fail("number too large to fit in target type");
  }
  return static_cast<uint32_t>(value);
}

std::expected<uint32_t, std::string> parse_file_id(std::string_view text) {
  auto id = parse_hex_u32(text);
  if (id) return id;
  std::string_view digits = text;
  if (digits.size() >= 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) digits.remove_prefix(2);
  // Only the message changes. An empty text, a sign or any non-hex character keeps parse_hex_u32's
  // error. An all-digit text can fail only by overflow, and only it gets the range message, which
  // shows the text unquoted.
  const bool hex = !digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) {
    return std::isxdigit(static_cast<unsigned char>(c)) != 0;
  });
  if (!hex) return id;
  return std::unexpected(fmt::format("file id {} is not a 32-bit number (0 to 0xFFFFFFFF)", text));
}

std::string entry_key_text(const KdrEntry& entry) {
  return fmt::format("{}:0x{}", entry.namespace_label(), hex_id(entry.file_id));
}

}  // namespace kdr
