// The request headers the server acts on, read as plain values: one byte
// range, the entity tags of a conditional request, and the encodings a client
// accepts. Pure functions, so that every odd form a client may send is tested
// without a connection.
//
// Threading: stateless functions; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace kdr::serve {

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

// Whether an If-None-Match header ("*", or a comma-separated list of entity
// tags, weak or strong) matches `etag` (quoted, as sent) by the weak
// comparison the header calls for.
bool none_match_hits(std::string_view header, std::string_view etag);

// Whether Accept-Encoding names `coding` with a non-zero quality.
bool accepts_encoding(std::optional<std::string_view> header, std::string_view coding);

}  // namespace kdr::serve
