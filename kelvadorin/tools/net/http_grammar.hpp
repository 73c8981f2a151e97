// The HTTP header values both ends of a range transfer speak, read and
// written in one place so that the server and the client cannot drift apart:
// Range and Content-Range, entity tags with If-None-Match and If-Range, and
// Accept-Encoding. Pure functions, so that every odd form a peer may send is
// tested without a connection.
//
// Threading: stateless functions; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kdr {

// What a Range header asks of a body of `length` bytes.
struct RangeRequest {
  enum class Kind {
    // No Range, or one the server ignores (not bytes, several ranges,
    // malformed): the whole body is sent.
    Whole,
    // One satisfiable range [first, last].
    Part,
    // A well-formed range that starts at or past the end: 416.
    Unsatisfiable,
  };
  Kind kind = Kind::Whole;
  uint64_t first = 0;
  uint64_t last = 0;
};
RangeRequest parse_range(std::optional<std::string_view> header, uint64_t length);
// The Range value asking for bytes [first, last]: "bytes=FIRST-LAST".
std::string range_value(uint64_t first, uint64_t last);

// A Content-Range value: "bytes FIRST-LAST/TOTAL", "bytes FIRST-LAST/*" (the
// total unknown) or "bytes */TOTAL" (an unsatisfiable range's answer).
struct ContentRange {
  bool has_span = false;  // FIRST-LAST was given
  uint64_t first = 0;
  uint64_t last = 0;
  std::optional<uint64_t> total;
};
// Nullopt for another unit or a value of none of those forms.
std::optional<ContentRange> parse_content_range(std::string_view value);
// "bytes FIRST-LAST/TOTAL", for a 206.
std::string content_range_value(uint64_t first, uint64_t last, uint64_t total);
// "bytes */TOTAL", for a 416.
std::string unsatisfied_range_value(uint64_t total);

// A strong entity tag of `opaque` as sent: the text in double quotes.
std::string entity_tag(std::string_view opaque);
// Whether an If-None-Match header ("*", or a comma-separated list of entity
// tags, weak or strong) matches `etag` (quoted, as sent) by the weak
// comparison the header calls for.
bool none_match_hits(std::string_view header, std::string_view etag);
// Whether an If-Range header lets a range of the entity tagged `etag` be
// sent: it must be that very tag, strong. A date, or another tag, asks for
// the whole body.
bool if_range_holds(std::string_view header, std::string_view etag);

// Whether Accept-Encoding names `coding` with a non-zero quality.
bool accepts_encoding(std::optional<std::string_view> header, std::string_view coding);

// The value of a header line as a client receives it ("Name: value\r\n")
// when the line is the header `name` (any case); nullopt for another header.
std::optional<std::string_view> header_field(std::string_view line, std::string_view name);

}  // namespace kdr
