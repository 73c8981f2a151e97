/*
 * Checks the planning of merged runs against traced cases, then reads ranges through
 * HttpSource::read_ranges from servers that answer several ranges as multipart/byteranges, with
 * the whole file, with one spanning range, with reordered or over-long parts, or with bytes
 * trailing the closing boundary. Each read checks the bytes every range receives and how many
 * requests the server saw. The request count is what shows whether runs were merged and whether
 * the fallback to one range a request happened. Counts either leave out the request made while
 * opening the source or count it as one.
 */
#include "kelvadorin/tools/net/multi_range_get.hpp"

#include <gtest/gtest.h>

#include <map>

#include "kelvadorin/testing/canned_http_server.hpp"
#include "kelvadorin/testing/nginx_server.hpp"
#include "kelvadorin/testing/run_command.hpp"
#include "kelvadorin/testing/temp_dir.hpp"
#include "kelvadorin/tools/net/http_source.hpp"

namespace kdr {
namespace {

std::string file_of(size_t size) {
  std::string s(size, '\0');
  // Each byte depends on its position, and the shifted term changes the pattern every 4096 bytes,
  // so a range read from a wrong offset is unlikely to compare equal.
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>(i * 7 + (i >> 12));
  return s;
}

TEST(MultiRangeGetTest, JoinsGapsOnlyWhereThatSavesBytesOrRequests) {
  struct Case {
    const char* name;
    std::vector<ByteRange> ranges;
    size_t per_request;
    std::vector<ByteRange> runs;
  };
  // Traced with max_gap 4096: in the first case the gaps of 0 and 100 bytes are at most
  // kMultipartPartBytes and close at once, while the 884-byte gap is only closable; the two runs
  // left already fit one request of 32, so that gap stays. In the fourth case, gaps of 2990 and
  // 990 are closable, and three runs need two requests of two; closing the 990-byte gap alone
  // brings the runs down to two.
  const std::vector<Case> cases = {
      {"adjacent and framing-sized gaps join", {{0, 10}, {10, 5}, {115, 1}, {1000, 3}}, 32,
       {{0, 116}, {1000, 3}}},
      // Closing the gaps would not save a request here.
      {"gaps within 4 KiB stay when the runs fit anyway", {{0, 10}, {2000, 10}, {6000, 1}}, 32,
       {{0, 10}, {2000, 10}, {6000, 1}}},
      // One range a request: each gap closed saves one.
      {"one range a request closes every gap within 4 KiB", {{0, 10}, {2000, 10}, {6000, 1}, {20000, 1}}, 1,
       {{0, 6001}, {20000, 1}}},
      // Three runs, two a request: closing the smaller gap saves the second request.
      {"the smallest gap is closed first", {{0, 10}, {3000, 10}, {4000, 10}}, 2, {{0, 10}, {3000, 1010}}},
      {"gaps past 4 KiB never close", {{0, 10}, {5000, 10}, {10000, 10}}, 1, {{0, 10}, {5000, 10}, {10000, 10}}},
  };
  // The gap is fixed at 4096, the default merge_gap of RangeFetch.
  for (const Case& c : cases)
    EXPECT_EQ(merge_close_ranges(c.ranges, 4096, c.per_request), c.runs) << c.name;
  // Each run's last byte is its end minus one: 0 + 15 - 1 gives 14, and a one-byte run at 4111
  // gives 4111-4111.
  EXPECT_EQ(ranges_value(std::vector<ByteRange>{{0, 15}, {4111, 1}}), "bytes=0-14,4111-4111");
}

// Reads ranges of a served file through nginx, multipart or not, and checks
// each range's bytes and the requests made.
TEST(MultiRangeGetTest, ReadsRangesFromServersWithAndWithoutMultipart) {
  testing::TempDir dir;
  std::filesystem::create_directories(dir / "www");
  const std::string file = file_of(2'000'000);
  testing::write_file(dir / "www" / "f", file);
  struct Case {
    const char* name;
    std::vector<ByteRange> ranges;
    size_t multipart_requests;  // with multipart answers
    size_t single_requests;     // from a server that answers several ranges with the whole file
  };
  std::vector<ByteRange> many;  // 70 runs far apart: three requests of up to 32
  // Each start is 20,000 bytes past the last, so no gap can close. Every length differs, so bytes
  // handed to the wrong range index would not compare equal.
  for (uint64_t i = 0; i < 70; ++i) many.push_back({1000 + i * 20'000, 100 + i});
  // A single_requests count of 1 + n is the multi-range request whose whole-file answer is
  // dropped, followed by n requests once the rest is planned one range a request. In the second
  // case that plan closes both gaps, leaving one run of 6001 bytes. Seventy runs go 32, 32 and 6
  // to a request when answered as multipart.
  const std::vector<Case> cases = {
      {"one range", {{5, 100'000}}, 1, 1},
      {"runs a gap apart in one request, or merged", {{0, 10}, {2000, 10}, {6000, 1}}, 1, 1 + 1},
      {"two runs", {{0, 10}, {1'000'000, 10}}, 1, 1 + 2},
      {"to the last byte", {{10, 10}, {1'999'000, 1000}}, 1, 1 + 2},
      {"seventy runs", many, 3, 1 + 70},
  };
  // The value goes to the test server's max_ranges option; the check at the end expects
  // multipart_requests for -1 and single_requests for 1.
  for (int max_ranges : {-1, 1}) {
    std::string why;
    auto server = testing::NginxServer::start(dir / "www", dir / fmt::format("n{}", max_ranges), why,
                                              {.max_ranges = max_ranges});
    ASSERT_TRUE(server) << why;
    for (const Case& c : cases) {
      SCOPED_TRACE(fmt::format("{}, max_ranges {}", c.name, max_ranges));
      HttpOptions options;
      options.timeout_seconds = 5;
      auto source = HttpSource::open(server->url("f"), options, 24);
      ASSERT_TRUE(source) << source.error().description();
      // Drops the requests made while opening the source, so the count checked later covers only
      // read_ranges.
      server->take_requests();
      std::map<size_t, std::string> got;
      uint64_t expected_offset = 0;
      size_t last_range = 0;
      auto r = (*source)->read_ranges(c.ranges, [&](size_t range, uint64_t offset, ByteView bytes) -> IoResult<void> {
        // In order, each range whole, nothing twice.
        EXPECT_GE(range, last_range);
        // The expected offset restarts at a range's first byte on the first call and whenever the
        // range index moves on. Within a range, each piece must start where the last one ended.
        if (range != last_range || got.empty()) expected_offset = c.ranges[range].first;
        EXPECT_EQ(offset, expected_offset);
        expected_offset += bytes.size();
        last_range = range;
        got[range].append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        return {};
      });
      ASSERT_TRUE(r) << r.error().description();
      ASSERT_EQ(got.size(), c.ranges.size());
      for (size_t i = 0; i < c.ranges.size(); ++i)
        EXPECT_EQ(got[i], file.substr(c.ranges[i].first, c.ranges[i].length)) << i;
      EXPECT_EQ(server->take_requests().size(), max_ranges < 0 ? c.multipart_requests : c.single_requests);
    }
  }
}

// The file is swapped after the source opened, so every read must fail with the changed-file
// message.
TEST(MultiRangeGetTest, FileReplacedBetweenRequestsIsRefused) {
  testing::TempDir dir;
  std::filesystem::create_directories(dir / "www");
  testing::write_file(dir / "www" / "f", file_of(100'000));
  std::string why;
  auto server = testing::NginxServer::start(dir / "www", dir.path(), why);
  ASSERT_TRUE(server) << why;
  HttpOptions options;
  options.timeout_seconds = 5;
  auto source = HttpSource::open(server->url("f"), options, 24);
  ASSERT_TRUE(source);
  // The replacement is one byte longer and an hour newer, and the rename swaps it in whole, so the
  // server describes a different file from the one the source opened.
  testing::write_file(dir / "www" / "g", file_of(100'001));
  std::filesystem::last_write_time(dir / "www" / "g",
                                   std::filesystem::last_write_time(dir / "www" / "f") + std::chrono::hours(1));
  std::filesystem::rename(dir / "www" / "g", dir / "www" / "f");
  // One range, then two ranges too far apart to merge; both must report the same message.
  for (const auto& ranges : {std::vector<ByteRange>{{0, 10}}, std::vector<ByteRange>{{0, 10}, {50'000, 10}}}) {
    auto r = (*source)->read_ranges(ranges, [](size_t, uint64_t, ByteView) -> IoResult<void> { return {}; });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().description(), server->url("f") + " changed on the server while it was being read");
  }
}

// Servers that answer several ranges their own way: merged into one range,
// in another order, or in broken framing.
TEST(MultiRangeGetTest, OtherAnswersToSeveralRanges) {
  const std::string file = file_of(100'000);
  const std::string etag = "\"v1\"";
  // The ranges of a "bytes=A-B,C-D" value.
  auto ranges_of = [](const std::string& value) {
    std::vector<std::pair<uint64_t, uint64_t>> out;
    // Skipping six characters drops the bytes= prefix. Each comma-separated piece then gives its
    // inclusive first and last byte.
    std::string_view rest = std::string_view(value).substr(6);
    while (!rest.empty()) {
      const size_t comma = rest.find(',');
      const std::string one(rest.substr(0, comma));
      uint64_t a = 0, b = 0;
      std::sscanf(one.c_str(), "%lu-%lu", &a, &b);
      out.emplace_back(a, b);
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
    return out;
  };
  // Builds a 206 multipart answer with boundary XX, with the parts in the order given and
  // Content-Length set to the built body's size. The `extra` 'z' bytes after each part's data make
  // that part longer than its Content-Range.
  auto multipart = [&](std::vector<std::pair<uint64_t, uint64_t>> parts, size_t extra) {
    std::string body;
    for (auto [a, b] : parts)
      body += fmt::format("\r\n--XX\r\nContent-Range: bytes {}-{}/{}\r\n\r\n", a, b, file.size()) +
              file.substr(a, b - a + 1) + std::string(extra, 'z');
    body += "\r\n--XX--\r\n";
    return fmt::format("HTTP/1.1 206 Partial Content\r\nETag: {}\r\nContent-Type: multipart/byteranges; "
                       "boundary=XX\r\nContent-Length: {}\r\n\r\n",
                       etag, body.size()) +
           body;
  };
  struct Case {
    const char* name;
    std::function<std::string(std::vector<std::pair<uint64_t, uint64_t>>)> answer;
    std::string error;  // empty: the ranges come, one a request after the first answer
  };
  // Traced outcomes: a single spanning range has no multipart boundary in its Content-Type, and
  // reversed parts fail the check that each part is the next run asked for. Both make the client
  // drop the answer and fetch each range alone. Three 'z' bytes after part 1 break the expected
  // CRLF and delimiter, which the parser reports as that part being too long.
  const std::vector<Case> cases = {
      {"one range spanning them all",
       [&](auto parts) {
         const uint64_t a = parts.front().first, b = parts.back().second;
         return fmt::format("HTTP/1.1 206 Partial Content\r\nETag: {}\r\nContent-Range: bytes {}-{}/{}\r\n"
                            "Content-Length: {}\r\n\r\n",
                            etag, a, b, file.size(), b - a + 1) +
                file.substr(a, b - a + 1);
       },
       ""},
      {"parts in another order", [&](auto parts) { return multipart({parts.rbegin(), parts.rend()}, 0); }, ""},
      {"a part longer than its range", [&](auto parts) { return multipart(parts, 3); },
       "part 1 of the multipart answer is longer than its Content-Range says"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::CannedHttpServer server([&](const testing::CannedRequest& r) {
      const auto range = r.headers.find("range");
      // Only a Range value with a comma, that is a multi-range request, gets the case's answer.
      // Every other request is served as a plain range with the same ETag, so requests made after
      // the fallback succeed.
      if (range != r.headers.end() && range->second.find(',') != std::string::npos)
        return testing::CannedResponse{.bytes = c.answer(ranges_of(range->second))};
      return testing::CannedHttpServer::serve_range(file, r, etag);
    });
    HttpOptions options;
    options.timeout_seconds = 5;
    auto source = HttpSource::open(server.url("f"), options, 24);
    ASSERT_TRUE(source) << source.error().description();
    // Three ranges tens of thousands of bytes apart, so no gap closes and they go as three runs in
    // one request.
    const std::vector<ByteRange> wanted = {{100, 10}, {50'000, 20}, {90'000, 5}};
    std::string got;
    auto r = (*source)->read_ranges(wanted, [&](size_t, uint64_t, ByteView bytes) -> IoResult<void> {
      got.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
      return {};
    });
    if (!c.error.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().description(), server.url("f") + ": " + c.error);
      continue;
    }
    ASSERT_TRUE(r) << r.error().description();
    EXPECT_EQ(got, file.substr(100, 10) + file.substr(50'000, 20) + file.substr(90'000, 5));
    // The head, the request for all three, then one request for each.
    EXPECT_EQ(server.requests().size(), 1u + 1u + 3u);
  }
}

// An answer is whole once its closing boundary has come: what a server sends
// after it (junk until it closes the connection, or silence past a
// Content-Length that runs on) is not waited for.
TEST(MultiRangeGetTest, AMultipartAnswerEndsAtItsClosingBoundary) {
  const std::string file = file_of(100'000);
  const std::vector<ByteRange> wanted = {{100, 10}, {50'000, 20}};
  // The body holds exactly the two asked ranges and ends in the closing boundary, so everything
  // after it in an answer is extra.
  std::string body;
  for (const ByteRange& r : wanted)
    body += fmt::format("\r\n--XX\r\nContent-Range: bytes {}-{}/{}\r\n\r\n", r.first, r.end() - 1, file.size()) +
            file.substr(r.first, r.length);
  body += "\r\n--XX--\r\n";
  const std::string head =
      "HTTP/1.1 206 Partial Content\r\nETag: \"v1\"\r\nContent-Type: multipart/byteranges; boundary=XX\r\n";
  struct Case {
    const char* name;
    std::string head;  // the rest of the headers
    std::string after;  // what follows the closing boundary
    bool hang;  // silence after `after`, else the answer drips until the client leaves
  };
  // The first case drips 100,000 junk bytes at 100 a second before closing, which would take 1000
  // seconds to wait out. The second declares 1000 bytes more than it sends, then goes silent past
  // the one-second timeout. A read succeeds only if the client stops at the closing boundary.
  const Case cases[] = {
      {"junk until the server closes", "Connection: close\r\n", std::string(100'000, 'j'), false},
      {"silence past the Content-Length", fmt::format("Content-Length: {}\r\n", body.size() + 1000), "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::CannedHttpServer server([&](const testing::CannedRequest& r) {
      const auto range = r.headers.find("range");
      // Single-range requests are served normally; only the multi-range request gets the canned
      // answer.
      if (range == r.headers.end() || range->second.find(',') == std::string::npos)
        return testing::CannedHttpServer::serve_range(file, r, "\"v1\"");
      const std::string whole = head + c.head + "\r\n" + body;
      return testing::CannedResponse{.bytes = whole + c.after,
                                     .hang = c.hang,
                                     .drip_bytes_per_second = c.hang ? 0u : 100u,
                                     .sent_at_once = whole.size()};
    });
    HttpOptions options;
    options.timeout_seconds = 1;
    auto source = HttpSource::open(server.url("f"), options, 24);
    ASSERT_TRUE(source) << source.error().description();
    std::string got;
    auto r = (*source)->read_ranges(wanted, [&](size_t, uint64_t, ByteView bytes) -> IoResult<void> {
      got.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
      return {};
    });
    ASSERT_TRUE(r) << r.error().description();
    EXPECT_EQ(got, file.substr(100, 10) + file.substr(50'000, 20));
    // Two requests: the one made while opening the source and the single multi-range request, so
    // no fallback happened.
    EXPECT_EQ(server.requests().size(), 2u);
  }
}

}  // namespace
}  // namespace kdr
