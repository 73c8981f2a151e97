#include "kelvadorin/serve/http_headers.hpp"

#include <gtest/gtest.h>

namespace kdr::serve {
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

}  // namespace
}  // namespace kdr::serve
