// Ids as the user types them and texts as messages show them: the one parser
// of hexadecimal ids in the tools and the quoting of a text in a message.
// The boot shard module offers the parser too (its header includes this one).
//
// Threading: stateless functions; safe from any thread.
#pragma once

#include "kelvadorin/dat/archive/format.hpp"

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace kdr {

// Parses a hexadecimal u32 with an optional single "0x"/"0X" prefix and an
// optional "+". Its message is what a user sees for a bad id, e.g.
// invalid hex u32 "not-hex": invalid digit found in string.
std::expected<uint32_t, std::string> parse_hex_u32(std::string_view text);

// A file id as parse_hex_u32 reads it, except that one of only hexadecimal
// digits past 32 bits reads as every front end words it:
//   file id 0x100000000 is not a 32-bit number (0 to 0xFFFFFFFF)
std::expected<uint32_t, std::string> parse_file_id(std::string_view text);

// An entry's key as messages show it: "vuz/portal:0x0A000001".
std::string entry_key_text(const KdrEntry& entry);

// The text in double quotes, with quotes, backslashes and control characters
// escaped, so that a message shows exactly what was given.
std::string quoted(std::string_view text);

}  // namespace kdr
