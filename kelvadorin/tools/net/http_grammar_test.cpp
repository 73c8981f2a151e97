// The header grammar both ends of a range transfer speak: every odd form a
// peer may send, and what one end writes read back by the other.
#include "kelvadorin/tools/net/http_grammar.hpp"

#include <gtest/gtest.h>

namespace kdr {
namespace {

using Kind = RangeRequest::Kind;

struct RangeCase {
  const char* header;  // nullptr: no Range header
  uint64_t length;
  Kind kind;
  uint64_t first = 0;
  uint64_t last = 0;
};

TEST(ParseRange, EveryFormOfOneRange) {
  const RangeCase cases[] = {
      {nullptr, 100, Kind::Whole},
      {"bytes=0-9", 100, Kind::Part, 0, 9},
      {"bytes=90-", 100, Kind::Part, 90, 99},
      {"bytes=90-1000", 100, Kind::Part, 90, 99},  // the end is clipped to the body
      {"bytes=-10", 100, Kind::Part, 90, 99},
      {"bytes=-1000", 100, Kind::Part, 0, 99},  // a suffix longer than the body is all of it
      {"BYTES = 5-5", 100, Kind::Whole},         // no space allowed inside the unit
      {"Bytes=5-5", 100, Kind::Part, 5, 5},
      {"bytes=100-", 100, Kind::Unsatisfiable},
      {"bytes=100-200", 100, Kind::Unsatisfiable},
      {"bytes=-0", 100, Kind::Unsatisfiable},
      {"bytes=0-", 0, Kind::Unsatisfiable},  // nothing in an empty body can be asked for
      {"bytes=-5", 0, Kind::Unsatisfiable},
      // Ignored, so the whole body is sent, as for no Range at all.
      {"bytes=9-0", 100, Kind::Whole},
      {"bytes=0-1,5-6", 100, Kind::Whole},
      {"items=0-1", 100, Kind::Whole},
      {"bytes=", 100, Kind::Whole},
      {"bytes=-", 100, Kind::Whole},
      {"bytes=a-b", 100, Kind::Whole},
      {"bytes=+1-2", 100, Kind::Whole},
      {"bytes=0-99999999999999999999999", 100, Kind::Whole},  // overflows
      {"bytes=1", 100, Kind::Whole},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header ? c.header : "(none)");
    auto header = c.header ? std::optional<std::string_view>(c.header) : std::nullopt;
    RangeRequest r = parse_range(header, c.length);
    EXPECT_EQ(r.kind, c.kind);
    if (c.kind == Kind::Part) {
      EXPECT_EQ(r.first, c.first);
      EXPECT_EQ(r.last, c.last);
    }
  }
}

TEST(NoneMatchHits, ListsWeakTagsAndTheStar) {
  const std::string_view tag = "\"x12\"";
  EXPECT_TRUE(none_match_hits("\"x12\"", tag));
  EXPECT_TRUE(none_match_hits("*", tag));
  EXPECT_TRUE(none_match_hits("\"a\", W/\"x12\"", tag));  // weak comparison
  EXPECT_TRUE(none_match_hits(" \"a\" ,\"x12\" ", tag));
  EXPECT_FALSE(none_match_hits("\"x1\"", tag));
  EXPECT_FALSE(none_match_hits("x12", tag));  // unquoted is another tag
  EXPECT_FALSE(none_match_hits("", tag));
  EXPECT_FALSE(none_match_hits(",,", tag));
}

TEST(AcceptsEncoding, NamedWithNonZeroQuality) {
  struct Case {
    const char* header;
    bool accepted;
  } cases[] = {
      {nullptr, false},
      {"zstd", true},
      {"gzip, deflate, br, zstd", true},
      {"ZSTD", true},
      {"zstd;q=0.5", true},
      {"zstd; q=1", true},
      {"zstd;q=0", false},
      {"zstd;q=0.000", false},
      {"gzip", false},
      {"zstdx", false},
      {"*", false},  // only a client that names it gets the stored frame
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header ? c.header : "(none)");
    auto header = c.header ? std::optional<std::string_view>(c.header) : std::nullopt;
    EXPECT_EQ(accepts_encoding(header, "zstd"), c.accepted);
  }
}

TEST(IfRangeHolds, OnlyTheVeryStrongTag) {
  const std::string_view tag = "\"x12\"";
  EXPECT_TRUE(if_range_holds("\"x12\"", tag));
  EXPECT_TRUE(if_range_holds(" \"x12\" ", tag));
  EXPECT_FALSE(if_range_holds("W/\"x12\"", tag));  // a weak tag never lets a range through
  EXPECT_FALSE(if_range_holds("\"x1\"", tag));
  EXPECT_FALSE(if_range_holds("Wed, 21 Oct 2015 07:28:00 GMT", tag));  // a date asks for the whole body
  EXPECT_FALSE(if_range_holds("W/\"x12\"", "W/\"x12\""));
}

TEST(ParseContentRange, EveryForm) {
  struct Case {
    const char* value;
    bool parsed;
    bool has_span = false;
    uint64_t first = 0, last = 0;
    std::optional<uint64_t> total = std::nullopt;
  } cases[] = {
      {"bytes 0-9/100", true, true, 0, 9, 100},
      {"bytes 5-5/*", true, true, 5, 5, std::nullopt},
      {"bytes */100", true, false, 0, 0, 100},
      {"Bytes  0-9/100 \r\n", true, true, 0, 9, 100},
      {"bytes */*", false},
      {"bytes 0-9", false},
      {"bytes a-9/100", false},
      {"bytes 0-9/x", false},
      {"items 0-9/100", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    auto r = parse_content_range(c.value);
    ASSERT_EQ(r.has_value(), c.parsed);
    if (!r) continue;
    EXPECT_EQ(r->has_span, c.has_span);
    EXPECT_EQ(r->first, c.first);
    EXPECT_EQ(r->last, c.last);
    EXPECT_EQ(r->total, c.total);
  }
}

TEST(HeaderField, NamedLineOfAnyCase) {
  EXPECT_EQ(header_field("ETag: \"x\"\r\n", "etag"), "\"x\"");
  EXPECT_EQ(header_field("content-range:bytes 0-1/2\r\n", "Content-Range"), "bytes 0-1/2");
  EXPECT_EQ(header_field("ETags: \"x\"\r\n", "etag"), std::nullopt);
  EXPECT_EQ(header_field("X-ETag: \"x\"\r\n", "etag"), std::nullopt);
  EXPECT_EQ(header_field("HTTP/1.1 206 Partial Content\r\n", "etag"), std::nullopt);
}

// What the server writes, the client reads, and the other way round: the
// range asked for, the range sent (or refused) with the body's length, and
// the entity tag the client sends back to resume.
TEST(HttpGrammar, WhatOneEndWritesTheOtherReads) {
  struct Case {
    uint64_t first, last, length;
  } cases[] = {
      {0, 0, 1}, {0, 9, 100}, {90, 99, 100}, {4096, 8191, 1 << 20}, {0, UINT64_MAX - 1, UINT64_MAX},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.first << "-" << c.last << "/" << c.length);
    // The client asks; the server reads the same range.
    const RangeRequest asked = parse_range(range_value(c.first, c.last), c.length);
    EXPECT_EQ(asked.kind, RangeRequest::Kind::Part);
    EXPECT_EQ(asked.first, c.first);
    EXPECT_EQ(asked.last, c.last);
    // The server answers; the client reads the same span and length.
    auto sent = parse_content_range(content_range_value(asked.first, asked.last, c.length));
    ASSERT_TRUE(sent);
    EXPECT_TRUE(sent->has_span);
    EXPECT_EQ(sent->first, c.first);
    EXPECT_EQ(sent->last, c.last);
    EXPECT_EQ(sent->total, c.length);
    // Past the end: refused, and the client learns where the end is.
    EXPECT_EQ(parse_range(range_value(c.length, c.length), c.length).kind, RangeRequest::Kind::Unsatisfiable);
    auto refused = parse_content_range(unsatisfied_range_value(c.length));
    ASSERT_TRUE(refused);
    EXPECT_FALSE(refused->has_span);
    EXPECT_EQ(refused->total, c.length);
  }
  // The tag the server sends, as the client reads it off the header line,
  // is what makes the server honour If-Range and If-None-Match.
  for (std::string_view opaque : {"x0123456789abcdef", "e1-2-3-4-5-6-zstd", "f1-2-3-4-s3c6e", "v00ff"}) {
    SCOPED_TRACE(opaque);
    const std::string tag = entity_tag(opaque);
    const std::string line = "ETag: " + tag + "\r\n";
    auto read = header_field(line, "etag");
    ASSERT_TRUE(read);
    EXPECT_TRUE(if_range_holds(*read, tag));
    EXPECT_TRUE(none_match_hits(*read, tag));
    EXPECT_FALSE(if_range_holds(*read, entity_tag(std::string(opaque) + "-other")));
  }
}

}  // namespace
}  // namespace kdr
