/*
 * Reads and writes the range-transfer header values as pure functions over std::string_view,
 * giving an empty optional or the Whole kind instead of failing. Parsing trims whitespace around
 * each token and leaves anything malformed to the caller's fallback. Writing formats with fmt, so
 * that what one end writes the other parses back to the same numbers.
 */
#include "kelvadorin/tools/net/http_grammar.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "kelvadorin/tools/text.hpp"

namespace kdr {

namespace {

// Calls `fn` with each trimmed, non-empty element of a comma-separated list
// until it returns true.
template <class Fn>
bool any_element(std::string_view list, Fn&& fn) {
  // Elements between adjacent commas are empty and skipped, so ",," never calls fn; the text after
  // the last comma is still handled when find returns npos, since substr(0, npos) takes the rest.
  while (true) {
    const size_t comma = list.find(',');
    std::string_view item = trim(list.substr(0, comma));
    if (!item.empty() && fn(item)) return true;
    if (comma == std::string_view::npos) return false;
    list.remove_prefix(comma + 1);
  }
}

}  // namespace

RangeRequest parse_range(std::optional<std::string_view> header, uint64_t length) {
  if (!header) return {};
  std::string_view h = trim(*header);
  constexpr std::string_view unit = "bytes=";
  if (!starts_with_ignoring_case(h, unit)) return {};
  h = trim(h.substr(unit.size()));
  // Several ranges are not served; the whole body goes instead.
  if (h.find(',') != std::string_view::npos) return {};
  const size_t dash = h.find('-');
  if (dash == std::string_view::npos) return {};
  const std::string_view from = trim(h.substr(0, dash)), to = trim(h.substr(dash + 1));
  if (from.empty()) {
    // The last N bytes.
    auto n = parse_decimal<uint64_t>(to);
    if (!n) return {};
    if (*n == 0 || length == 0) return {.kind = RangeRequest::Kind::Unsatisfiable};
    // A suffix longer than the body takes all of it: "-1000" of 100 bytes gives 0..99, and "-10"
    // gives 90..99.
    const uint64_t take = std::min(*n, length);
    return {.kind = RangeRequest::Kind::Part, .first = length - take, .last = length - 1};
  }
  auto first = parse_decimal<uint64_t>(from);
  if (!first) return {};
  std::optional<uint64_t> last;
  if (!to.empty()) {
    last = parse_decimal<uint64_t>(to);
    // A reversed range such as "9-0" is ignored, not refused.
    if (!last || *last < *first) return {};
  }
  if (*first >= length) return {.kind = RangeRequest::Kind::Unsatisfiable};
  // An open or overlong end is clipped to the body: "90-1000" of 100 bytes gives 90..99.
  return {.kind = RangeRequest::Kind::Part, .first = *first, .last = std::min(last.value_or(length - 1), length - 1)};
}

std::string range_value(uint64_t first, uint64_t last) { return fmt::format("bytes={}-{}", first, last); }

std::optional<ContentRange> parse_content_range(std::string_view value) {
  std::string_view v = trim(value);
  constexpr std::string_view unit = "bytes ";
  if (!starts_with_ignoring_case(v, unit)) return std::nullopt;
  v = trim(v.substr(unit.size()));
  const size_t slash = v.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view span = v.substr(0, slash), total = v.substr(slash + 1);
  ContentRange range;
  if (total != "*") {
    range.total = parse_decimal<uint64_t>(total);
    if (!range.total) return std::nullopt;
  }
  if (span == "*") return range.total ? std::optional(range) : std::nullopt;
  const size_t dash = span.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  auto first = parse_decimal<uint64_t>(span.substr(0, dash));
  auto last = parse_decimal<uint64_t>(span.substr(dash + 1));
  if (!first || !last) return std::nullopt;
  range.has_span = true;
  range.first = *first;
  range.last = *last;
  return range;
}

std::string content_range_value(uint64_t first, uint64_t last, uint64_t total) {
  return fmt::format("bytes {}-{}/{}", first, last, total);
}

std::string unsatisfied_range_value(uint64_t total) { return fmt::format("bytes */{}", total); }

std::string entity_tag(std::string_view opaque) { return fmt::format("\"{}\"", opaque); }

bool none_match_hits(std::string_view header, std::string_view etag) {
  auto opaque = [](std::string_view tag) {
    // Both sides lose any W/ prefix, so a weak tag and a strong tag with the same quoted text
    // match.
    if (tag.starts_with("W/")) tag.remove_prefix(2);
    return tag;
  };
  const std::string_view ours = opaque(etag);
  return any_element(header, [&](std::string_view tag) { return tag == "*" || opaque(tag) == ours; });
}

bool if_range_holds(std::string_view header, std::string_view etag) {
  // Exact text after trimming only the header; a weak stored tag never holds, whatever the header
  // says.
  return !etag.starts_with("W/") && trim(header) == etag;
}

bool accepts_encoding(std::optional<std::string_view> header, std::string_view coding) {
  if (!header) return false;
  return any_element(*header, [&](std::string_view item) {
    const size_t semicolon = item.find(';');
    if (!equal_ignoring_case(trim(item.substr(0, semicolon)), coding)) return false;
    if (semicolon == std::string_view::npos) return true;
    // "q=0", "q=0.0", "q=0.000" refuse it; any other quality accepts it.
    std::string_view q = trim(item.substr(semicolon + 1));
    if (!q.starts_with("q=") && !q.starts_with("Q=")) return true;
    q.remove_prefix(2);
    // Refused when only zeros and dots follow "q=", which includes an empty value; "0.5" has a 5
    // and accepts.
    return q.find_first_not_of("0.") != std::string_view::npos;
  });
}

std::optional<std::string_view> header_field(std::string_view line, std::string_view name) {
  // The colon must sit right after the name, so "ETags:" and "X-ETag:" fail; trim drops the line's
  // CR LF, as the tests show.
  if (line.size() <= name.size() || line[name.size()] != ':' || !equal_ignoring_case(line.substr(0, name.size()), name))
    return std::nullopt;
  return trim(line.substr(name.size() + 1));
}

}  // namespace kdr
