/*
 * Drives MultipartByterangesParser through a helper that cuts a body into pieces of one fixed size
 * and records each part's first byte and joined data, then checks four things: that the parts come
 * out the same whatever the piece size, that a body with no leading line end, padded delimiter and
 * trailing epilogue is accepted, that each kind of broken framing fails with its exact message,
 * and that the boundary is taken from a Content-Type value.
 */
#include "kelvadorin/tools/net/multipart_byteranges.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kdr {
namespace {

// What one parse yields: the parts in order, each with the first byte of its range and the data
// joined from every PartData call; `error` stays empty only when every feed and the finish
// succeeded.
struct Parsed {
  std::vector<std::pair<uint64_t, std::string>> parts;  // first byte, data
  std::string error;
  bool done = false;
};

// Parses `body` fed in pieces of `piece` bytes.
Parsed parse(const std::string& body, size_t piece, const std::string& boundary = "B0undary") {
  Parsed out;
  MultipartByterangesParser parser(
      boundary,
      [&](const ContentRange& r) -> std::expected<void, std::string> {
        // Opens an empty entry that the data callback appends to through back(), so the helper
        // relies on PartStart coming before any data of its part.
        out.parts.emplace_back(r.first, "");
        return {};
      },
      [&](ByteView bytes) -> std::expected<void, std::string> {
        out.parts.back().second.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        return {};
      });
  // substr clamps the last piece: a body of 10 bytes in pieces of 3 is fed as 3, 3, 3 and 1 bytes.
  for (size_t at = 0; at < body.size(); at += piece) {
    const std::string_view p = std::string_view(body).substr(at, piece);
    if (auto r = parser.feed(ByteView(reinterpret_cast<const std::byte*>(p.data()), p.size())); !r) {
      // The first failing feed ends the run without finish, so `done` stays false.
      out.error = r.error();
      return out;
    }
  }
  // finish is reached only when all feeds succeeded, and its error is the one recorded.
  if (auto r = parser.finish(); !r) out.error = r.error();
  out.done = parser.done();
  return out;
}

// As nginx frames two ranges of a file of 100 bytes.
const std::string kTwoParts =
    "\r\n--B0undary\r\nContent-Type: application/octet-stream\r\nContent-Range: bytes 2-4/100\r\n\r\n"
    "abc\r\n--B0undary\r\nContent-Type: application/octet-stream\r\nContent-Range: bytes 50-51/100\r\n\r\n"
    "\r\n\r\n--B0undary--\r\n";

TEST(MultipartByterangesTest, PartsComeOutWhateverThePieceSize) {
  // Pieces of 1 split every delimiter and line end across calls; 1000 feeds the whole body at
  // once.
  for (size_t piece : {1, 2, 3, 7, 16, 1000}) {
    SCOPED_TRACE(piece);
    const Parsed p = parse(kTwoParts, piece);
    EXPECT_EQ(p.error, "");
    EXPECT_TRUE(p.done);
    ASSERT_EQ(p.parts.size(), 2u);
    // The range 2-4 is three bytes, so exactly "abc" is the first part's data.
    EXPECT_EQ(p.parts[0], std::make_pair(uint64_t{2}, std::string("abc")));
    // Data that looks like framing is data: its length comes from the Content-Range.
    EXPECT_EQ(p.parts[1], std::make_pair(uint64_t{50}, std::string("\r\n")));
  }
}

// The body starts at the delimiter itself, pads the boundary line with a space and a tab, and has
// text after the closing delimiter.
TEST(MultipartByterangesTest, AcceptsNoLeadingLineEndPaddingAndAnEpilogue) {
  const std::string body =
      "--B0undary \t\r\nContent-Range: bytes 0-0/1\r\n\r\nx\r\n--B0undary--\r\nanything after the end";
  // Whatever the pieces: a CR after the padding whose LF has not come yet
  // is the line ending, not more padding.
  for (size_t piece : {1, 2, 5, 1000}) {
    SCOPED_TRACE(piece);
    const Parsed p = parse(body, piece);
    // An empty error means finish accepted the body even with the epilogue after the closing
    // delimiter.
    EXPECT_EQ(p.error, "");
    ASSERT_EQ(p.parts.size(), 1u);
    EXPECT_EQ(p.parts[0].second, "x");
  }
}

TEST(MultipartByterangesTest, RefusesBrokenFraming) {
  struct Case {
    const char* name;
    std::string body;
    std::string error;
  };
  // Each case is checked against the full message text, so a change of wording must change these
  // strings.
  const std::vector<Case> cases = {
      {"empty", "", "the multipart answer holds no part"},
      {"no boundary", std::string(9000, 'x'), "the multipart answer has no boundary in its first 8 KiB"},
      {"no Content-Range", "--B0undary\r\nContent-Type: x\r\n\r\nabc\r\n--B0undary--",
       "part 1 of the multipart answer has no Content-Range"},
      {"unreadable Content-Range", "--B0undary\r\nContent-Range: bytes 5-2/9\r\n\r\nabc",
       "part 1 of the multipart answer has a Content-Range kdr cannot read"},
      {"more data than the range", "--B0undary\r\nContent-Range: bytes 0-1/9\r\n\r\nabc\r\n--B0undary--",
       "part 1 of the multipart answer is longer than its Content-Range says"},
      {"ends inside a part", "--B0undary\r\nContent-Range: bytes 0-9/10\r\n\r\nabc",
       "the multipart answer ended inside part 1"},
      {"no closing boundary", "--B0undary\r\nContent-Range: bytes 0-2/10\r\n\r\nabc\r\n--B0undary",
       "the multipart answer ended before its closing boundary"},
      {"garbage after a boundary", "--B0undary junk\r\nContent-Range: bytes 0-2/10\r\n\r\nabc",
       "a boundary of the multipart answer is followed by something other than a line end"},
      {"endless headers", "--B0undary\r\n" + std::string(9000, 'h'),
       "part 1 of the multipart answer has more than 8 KiB of headers"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // With pieces of 4096 the 9000-byte cases cross the 8 KiB limit only on a later feed, so the
    // limit must count bytes held across calls.
    for (size_t piece : {1, 4096}) EXPECT_EQ(parse(c.body, piece).error, c.error);
  }
}

TEST(MultipartByterangesTest, BoundaryFromContentType) {
  struct Case {
    const char* value;
    std::optional<std::string> boundary;
  };
  // Media type and parameter name match in any case; a quoted value may hold spaces and
  // semicolons; a missing, empty or unclosed boundary gives nullopt.
  const std::vector<Case> cases = {
      {"multipart/byteranges; boundary=00000000001", "00000000001"},
      {"Multipart/ByteRanges;charset=x; Boundary=\"a b;c\"", "a b;c"},
      {"multipart/byteranges", std::nullopt},
      {"multipart/byteranges; boundary=", std::nullopt},
      {"multipart/byteranges; boundary=\"open", std::nullopt},
      {"multipart/mixed; boundary=x", std::nullopt},
      {"application/octet-stream", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(multipart_byteranges_boundary(c.value), c.boundary) << c.value;
  // 71 characters is one past the 70 a boundary may have.
  EXPECT_EQ(multipart_byteranges_boundary("multipart/byteranges; boundary=" + std::string(71, 'b')), std::nullopt);
}

}  // namespace
}  // namespace kdr
