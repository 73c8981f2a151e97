// The HTTP source's failures, each naming the URL, against servers that
// misbehave on purpose (and nginx for a file replaced mid-read).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "kelvadorin/dat/archive/reader.hpp"
#include "kelvadorin/dat/version.hpp"
#include "kelvadorin/testing/allocation_probe.hpp"
#include "kelvadorin/testing/archive_builder.hpp"
#include "kelvadorin/testing/canned_http_server.hpp"
#include "kelvadorin/testing/nginx_server.hpp"
#include "kelvadorin/testing/run_command.hpp"
#include "kelvadorin/testing/temp_dir.hpp"
#include "kelvadorin/tools/net/archive_url.hpp"
#include "kelvadorin/tools/net/http_source.hpp"

namespace kdr {
namespace {

using ::testing::HasSubstr;
using testing::CannedHttpServer;
using testing::CannedRequest;
using testing::CannedResponse;

// A file larger than the first request, so that reading it all takes more.
std::string file_of(size_t size, char seed) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>(seed + i * 7 + (i >> 12));
  return s;
}

HttpOptions quick() {
  HttpOptions o;
  o.timeout_seconds = 1;
  return o;
}

IoResult<std::string> read_all(const std::string& url, const HttpOptions& options) {
  auto source = HttpSource::open(url, options, 4096);
  if (!source) return std::unexpected(source.error());
  std::string out(static_cast<size_t>(*(*source)->length()), '\0');
  auto r = FileExtPolyfill::read_exact_at_compat(**source, std::as_writable_bytes(std::span(out)), 0);
  if (!r) return std::unexpected(r.error());
  return out;
}

TEST(HttpSourceTest, ReadsEveryRangeOfAServedFile) {
  const std::string file = file_of(300'000, 'a');
  CannedHttpServer server([&](const CannedRequest& r) { return CannedHttpServer::serve_range(file, r, "\"v1\""); });
  auto source = HttpSource::open(server.url("f"), quick(), 4096);
  ASSERT_TRUE(source) << source.error().description();
  EXPECT_EQ(*(*source)->length(), file.size());
  // Pieces across the head, page edges and the end, in no particular order.
  for (auto [offset, size] : {std::pair<size_t, size_t>{100, 50}, {4000, 200}, {65530, 20}, {299'990, 100}, {0, 300'000}}) {
    std::string out(size, '\0');
    auto n = (*source)->read_at(std::as_writable_bytes(std::span(out)), offset);
    ASSERT_TRUE(n) << n.error().description();
    const size_t want = std::min(size, file.size() - offset);
    EXPECT_EQ(*n, want);
    EXPECT_EQ(out.substr(0, want), file.substr(offset, want)) << offset;
  }
  // Every request after the first carried the first one's validator, and
  // every one named the library and its version.
  const auto requests = server.requests();
  ASSERT_GT(requests.size(), 1u);
  for (size_t i = 1; i < requests.size(); ++i) EXPECT_EQ(requests[i].headers.at("if-range"), "\"v1\"");
  for (const CannedRequest& r : requests)
    EXPECT_EQ(r.headers.at("user-agent"), fmt::format("kelvadorin/{}", KELVADORIN_VERSION_STRING));
}

TEST(HttpSourceTest, AFileShorterThanTheFirstRequestComesWholeInIt) {
  const std::string file = file_of(1000, 'h');
  CannedHttpServer server([&](const CannedRequest& r) { return CannedHttpServer::serve_range(file, r, "\"s\""); });
  auto all = read_all(server.url("small.kdr"), quick());
  ASSERT_TRUE(all) << all.error().description();
  EXPECT_EQ(*all, file);
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST(HttpSourceTest, EachFailureNamesTheUrlAndSaysWhatWentWrong) {
  const std::string file = file_of(1 << 20, 'b');
  struct Case {
    const char* name;
    std::function<CannedResponse(const CannedRequest&)> respond;
    std::string message;  // after "<url>: "
  };
  const Case cases[] = {
      {"ignores Range", [&](const CannedRequest&) {
         return CannedResponse{"HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(file.size()) + "\r\n\r\n" + file};
       }, "the server does not support range requests"},
      {"404", [](const CannedRequest&) { return CannedResponse{"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"}; },
       "not found (HTTP 404)"},
      {"401", [](const CannedRequest&) { return CannedResponse{"HTTP/1.1 401 No\r\nContent-Length: 0\r\n\r\n"}; },
       "access denied (HTTP 401)"},
      {"403", [](const CannedRequest&) { return CannedResponse{"HTTP/1.1 403 No\r\nContent-Length: 0\r\n\r\n"}; },
       "access denied (HTTP 403)"},
      {"500", [](const CannedRequest&) { return CannedResponse{"HTTP/1.1 500 Oops\r\nContent-Length: 0\r\n\r\n"}; },
       "the server answered HTTP 500"},
      {"body cut short", [&](const CannedRequest&) {
         return CannedResponse{"HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-4095/1048576\r\n"
                               "Content-Length: 4096\r\n\r\n" + file.substr(0, 1000), true};
       }, "the server's answer ended after 1000 of 4096 bytes"},
      {"body longer than its Content-Range", [&](const CannedRequest&) {
         return CannedResponse{"HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-0/1\r\n"
                               "Content-Length: 4096\r\n\r\n" + file.substr(0, 4096)};
       }, "the server sent more than its Content-Range says: 4096 bytes for a range of 1"},
      {"never answers", [](const CannedRequest&) { return CannedResponse{"", false, true}; },
       "no answer within 1 second (--timeout)"},
      {"503 that stays", [](const CannedRequest&) { return CannedResponse{"HTTP/1.1 503 Busy\r\nContent-Length: 0\r\n\r\n"}; },
       "the server is unavailable (HTTP 503)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CannedHttpServer server(c.respond);
    auto source = HttpSource::open(server.url("w.kdr"), quick(), 4096);
    ASSERT_FALSE(source);
    EXPECT_EQ(source.error().description(), server.url("w.kdr") + ": " + c.message);
    // Only the transient failure is tried again.
    const size_t attempts = c.message.find("503") != std::string::npos ? size_t{HttpClient::kAttempts} : 1u;
    EXPECT_EQ(server.requests().size(), attempts);
    // A body that is not the range asked for is dropped after a small part.
    HttpClient client(server.url("w.kdr"), quick());
    Bytes head(4096);
    (void)client.get_range(0, head, "");
    EXPECT_EQ(client.traffic().requests, attempts);
    EXPECT_LT(client.traffic().bytes, 64u * 1024);
  }
}

// Each source counts the requests it made and the bytes they brought,
// whatever other sources read in the same process meanwhile.
TEST(HttpSourceTest, EachSourceReportsOnlyItsOwnTraffic) {
  const std::string files[] = {file_of(100'000, 'm'), file_of(1'000'000, 'n')};
  std::vector<std::unique_ptr<CannedHttpServer>> servers;
  std::vector<std::unique_ptr<HttpSource>> sources;
  for (const std::string& file : files) {
    servers.push_back(std::make_unique<CannedHttpServer>(
        [&file](const CannedRequest& r) { return CannedHttpServer::serve_range(file, r, "\"t\""); }));
    auto source = HttpSource::open(servers.back()->url("w.kdr"), quick(), 4096);
    ASSERT_TRUE(source) << source.error().description();
    sources.push_back(std::move(*source));
  }
  // Turn about, so that each one's requests fall between the other's.
  for (size_t at = 0; at < files[1].size(); at += 100'000)
    for (size_t i = 0; i < 2; ++i) {
      if (at >= files[i].size()) continue;
      std::string out(100'000, '\0');
      auto n = sources[i]->read_at(std::as_writable_bytes(std::span(out)), at);
      ASSERT_TRUE(n) << n.error().description();
    }
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    uint64_t served = 0;
    for (const CannedRequest& r : servers[i]->requests()) {
      uint64_t first = 0, last = 0;
      ASSERT_EQ(std::sscanf(r.headers.at("range").c_str(), "bytes=%lu-%lu", &first, &last), 2);
      served += std::min<uint64_t>(last, files[i].size() - 1) - first + 1;
    }
    EXPECT_EQ(sources[i]->traffic().requests, servers[i]->requests().size());
    EXPECT_EQ(sources[i]->traffic().bytes, served);
  }
}

// What servers really send in place of the range, each answered with its own
// message naming the server's fault: never "not a URL kdr can read", never
// "Out of memory".
TEST(HttpSourceTest, EachWayAServerGetsTheAnswerWrongIsNamed) {
  const std::string file = file_of(1 << 20, 'k');
  auto answer = [](std::string head, std::string body = "") {
    return [head, body](const CannedRequest&) { return CannedResponse{head + "\r\n" + body, true}; };
  };
  const std::string page(2000, 'p');
  struct Case {
    const char* name;
    std::function<CannedResponse(const CannedRequest&)> respond;
    std::string message;  // after "<url>: "
  };
  const Case cases[] = {
      {"a page instead of the file",
       answer("HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: 2000\r\n", page),
       "the server answered 200 with a 2000-byte text/html page instead of bytes 0-4095: is the URL right?"},
      {"gzip", answer("HTTP/1.1 206 Partial Content\r\nContent-Encoding: gzip\r\nContent-Range: bytes 0-4095/1048576\r\n"
                      "Content-Length: 4096\r\n", file.substr(0, 4096)),
       "the server sent the bytes with Content-Encoding 'gzip', though kdr asked for them as they are "
       "(Accept-Encoding: identity)"},
      {"backwards range", answer("HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 4095-0/1048576\r\n"
                                 "Content-Length: 4096\r\n", file.substr(0, 4096)),
       "the server sent a backwards Content-Range ('bytes 4095-0/1048576'): its range ends before it starts"},
      {"range past the total", answer("HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-4095/100\r\n"
                                      "Content-Length: 4096\r\n", file.substr(0, 4096)),
       "the server sent an impossible Content-Range ('bytes 0-4095/100'): its range runs past the length it states"},
      {"total over 2^62", answer("HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-4095/9223372036854775807\r\n"
                                 "Content-Length: 4096\r\n", file.substr(0, 4096)),
       "the server sent a Content-Range ('bytes 0-4095/9223372036854775807') claiming a file of more than 2^62 bytes"},
      {"garbage range", answer("HTTP/1.1 206 Partial Content\r\nContent-Range: lots\r\nContent-Length: 4096\r\n",
                               file.substr(0, 4096)),
       "the server sent a Content-Range kdr cannot read ('lots')"},
      {"no status line", answer("Content-Length: 4\r\n", "abcd"),
       "the server's answer is not HTTP: its status line is missing or garbled"},
      {"garbage status line", answer("HTTP/1.1 two hundred\r\nContent-Length: 4\r\n", "abcd"),
       "the server's answer is not HTTP: its status line is missing or garbled"},
      {"a 1 MiB header", answer("HTTP/1.1 206 Partial Content\r\nX-Padding: " + std::string(1 << 20, 'x') + "\r\n"),
       "the server sent a header line too long to read"},
      {"1 MiB of headers", answer("HTTP/1.1 206 Partial Content\r\n" + [] {
         std::string many;
         for (int i = 0; i < 16384; ++i) many += fmt::format("X-Padding-{}: {}\r\n", i, std::string(50, 'x'));
         return many;
       }()),
       "the server sent more than 64 KiB of headers"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CannedHttpServer server(c.respond);
    auto source = HttpSource::open(server.url("w.kdr"), quick(), 4096);
    ASSERT_FALSE(source);
    EXPECT_THAT(source.error().description(), ::testing::StartsWith(server.url("w.kdr") + ": " + c.message));
    EXPECT_THAT(source.error().description(), ::testing::Not(HasSubstr("Out of memory")));
    EXPECT_THAT(source.error().description(), ::testing::Not(HasSubstr("not a URL")));
    EXPECT_EQ(server.requests().size(), 1u);
    // Every request asks for the bytes as they are stored.
    EXPECT_EQ(server.requests().at(0).headers.at("accept-encoding"), "identity");
  }
}

TEST(HttpSourceTest, ALaterAnswerStatingAnotherLengthForTheSameVersionIsTheServersFault) {
  const std::string file = file_of(300'000, 'l');
  std::atomic<int> seen{0};
  CannedHttpServer server([&](const CannedRequest& r) {
    CannedResponse response = CannedHttpServer::serve_range(file, r, "\"same\"");
    if (seen++ > 0) {
      const std::string stated = "/" + std::to_string(file.size());
      response.bytes.replace(response.bytes.find(stated), stated.size(), "/300001");
    }
    return response;
  });
  auto all = read_all(server.url("w.kdr"), quick());
  ASSERT_FALSE(all);
  EXPECT_EQ(all.error().description(),
            server.url("w.kdr") + ": the server's Content-Range gives the file 300001 bytes, where its first answer "
                                  "gave 300000 for the same version");
}

// A server that drips its answer, two bytes a second, holds no reader beyond
// the timeout plus the range's size at 16 KiB/s, whether it drips the status
// line or the body; the message says how long it really took.
TEST(HttpSourceTest, AServerThatDripsItsAnswerFailsWithinTheTimeAllowed) {
  const std::string file = file_of(10'000, 'q');
  struct Case {
    const char* name;
    bool head_at_once;
    std::string message;  // a pattern, after "<url>: "
  };
  const Case cases[] = {
      {"the status line dripped", false, "no answer within 1 second \\(--timeout\\)"},
      {"the body dripped", true,
       "the server is too slow: [0-9]+ bytes came in 1\\.[0-9] seconds for a range of 4096 bytes, which may take "
       "1\\.2 \\(--timeout 1 plus 1 second per 16 KiB\\)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CannedHttpServer server([&](const CannedRequest& r) {
      CannedResponse response = CannedHttpServer::serve_range(file, r, "");
      response.drip_bytes_per_second = 2;
      if (c.head_at_once) response.sent_at_once = response.bytes.find("\r\n\r\n") + 4;
      return response;
    });
    const auto started = std::chrono::steady_clock::now();
    auto source = HttpSource::open(server.url("w.kdr"), quick(), 4096);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    ASSERT_FALSE(source);
    // 1 s of timeout plus 4096 bytes at 16 KiB/s, and some slack for a busy machine.
    EXPECT_LT(seconds, 3.0);
    EXPECT_THAT(source.error().description(), ::testing::MatchesRegex(".*/w.kdr: " + c.message));
    EXPECT_EQ(server.requests().size(), 1u);
  }
  EXPECT_EQ(transfer_limit_ms(1, 4096), 1250u);
  EXPECT_EQ(transfer_limit_ms(30, 256 * 1024), 46'000u);
}

// A server that goes silent partway through an answer fails the request
// once the timeout passes without a byte, however long the range's
// allowance still runs, and the message says it went silent rather than
// slow.
TEST(HttpSourceTest, AServerThatStallsMidAnswerFailsAtTheTimeoutSayingSo) {
  const std::string file = file_of(8 << 20, 's');
  // Allowed 1 s plus 256 s: only the silence can end it soon.
  constexpr uint64_t kAsked = 4 << 20;
  struct Case {
    const char* name;
    size_t body_bytes;  // sent before the silence
  };
  const Case cases[] = {{"after the headers", 0}, {"inside the body", 459}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CannedHttpServer server([&](const CannedRequest& r) {
      CannedResponse response = CannedHttpServer::serve_range(file, r, "");
      response.hang = true;
      response.sent_at_once = response.bytes.find("\r\n\r\n") + 4 + c.body_bytes;
      return response;
    });
    auto source = HttpSource::open(server.url("w.kdr"), quick(), kAsked);
    ASSERT_FALSE(source);
    EXPECT_EQ(source.error().description(),
              fmt::format("{}: the server sent no bytes for 1 second (--timeout) after {} of {} bytes",
                          server.url("w.kdr"), c.body_bytes, kAsked));
    EXPECT_EQ(server.requests().size(), 1u);
  }
}

TEST(HttpSourceTest, MessagesAndTraceLinesNeverShowCredentialsOrQueryValues) {
  CannedHttpServer server([](const CannedRequest&) { return CannedResponse{"HTTP/1.1 404 No\r\nContent-Length: 0\r\n\r\n"}; });
  const std::string host = server.url("").substr(std::string_view("http://").size());  // "127.0.0.1:PORT/"
  const std::string url = "http://user:PASSWORD@" + host + "w.kdr?token=SECRET&sig=SIGNED";
  const std::string shown = "http://***@" + host + "w.kdr?token=***&sig=***";
  std::vector<std::string> traced;
  HttpOptions options = quick();
  options.trace = [&](std::string_view line) { traced.emplace_back(line); };
  auto source = HttpSource::open(url, options, 4096);
  ASSERT_FALSE(source);
  EXPECT_EQ(source.error().description(), shown + ": not found (HTTP 404)");
  ASSERT_EQ(traced.size(), 1u);
  EXPECT_THAT(traced[0], ::testing::StartsWith("GET " + shown + " bytes=0-4095: HTTP 404"));
  // The server still got what the URL says.
  EXPECT_EQ(server.requests().at(0).path, "/w.kdr?token=SECRET&sig=SIGNED");

  // A URL that would start a new line in a message is refused, and shown escaped.
  source = HttpSource::open("http://" + host + "a\r\nX-Injected: 1", options, 4096);
  ASSERT_FALSE(source);
  EXPECT_THAT(source.error().description(),
              ::testing::StartsWith("http://" + host + "a\\r\\nX-Injected: 1: not a URL kdr can read ("));
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST(HttpSourceTest, APortNobodyListensOnIsRefused) {
  testing::RefusingPort port;
  const std::string url = "http://127.0.0.1:" + std::to_string(port.port()) + "/w.kdr";
  auto source = HttpSource::open(url, quick(), 4096);
  ASSERT_FALSE(source);
  EXPECT_THAT(source.error().description(), HasSubstr(url + ": cannot connect to the server ("));
}

TEST(HttpSourceTest, A503ThatGoesAwayIsRetried) {
  const std::string file = file_of(10'000, 'c');
  std::atomic<int> seen{0};
  CannedHttpServer server([&](const CannedRequest& r) {
    if (seen++ == 0) return CannedResponse{"HTTP/1.1 503 Busy\r\nContent-Length: 0\r\n\r\n"};
    return CannedHttpServer::serve_range(file, r, "\"v\"");
  });
  auto all = read_all(server.url("w.kdr"), quick());
  ASSERT_TRUE(all) << all.error().description();
  EXPECT_EQ(*all, file);
  // The refused first request, then the head and the rest, as without the 503.
  EXPECT_EQ(server.requests().size(), 3u);
}

TEST(HttpSourceTest, AFileChangedOnTheServerMidReadFailsInsteadOfMixingVersions) {
  // A server that changes the file after the first answer, whether it honours
  // If-Range (answering 200) or not (answering the new version's range).
  for (bool honours_if_range : {true, false}) {
    SCOPED_TRACE(honours_if_range);
    const std::string v1 = file_of(200'000, 'd'), v2 = file_of(200'000, 'e');
    std::atomic<int> seen{0};
    CannedHttpServer server([&](const CannedRequest& r) {
      if (seen++ == 0) return CannedHttpServer::serve_range(v1, r, "\"one\"");
      if (honours_if_range && r.headers.contains("if-range")) {
        CannedRequest whole = r;
        whole.headers.erase("range");
        return CannedHttpServer::serve_range(v2, whole, "\"two\"");
      }
      return CannedHttpServer::serve_range(v2, r, "\"two\"");
    });
    auto all = read_all(server.url("w.kdr"), quick());
    ASSERT_FALSE(all);
    EXPECT_EQ(all.error().description(), server.url("w.kdr") + " changed on the server while it was being read");
  }
}

TEST(HttpSourceTest, AFileReplacedOnNginxBetweenTwoReadsIsRefused) {
  testing::TempDir dir;
  std::filesystem::create_directories(dir / "www");
  testing::write_file(dir / "www" / "w.kdr", file_of(300'000, 'f'));
  std::string why;
  auto nginx = testing::NginxServer::start(dir / "www", dir.path(), why);
  ASSERT_TRUE(nginx) << why;
  auto source = HttpSource::open(nginx->url("w.kdr"), quick(), 4096);
  ASSERT_TRUE(source) << source.error().description();
  // The replacement has another length and modification time, as a new upload would.
  testing::write_file(dir / "www" / "w.kdr.new", file_of(300'001, 'g'));
  std::filesystem::last_write_time(dir / "www" / "w.kdr.new",
                                   std::filesystem::last_write_time(dir / "www" / "w.kdr") + std::chrono::hours(1));
  std::filesystem::rename(dir / "www" / "w.kdr.new", dir / "www" / "w.kdr");
  std::string out(1000, '\0');
  auto n = (*source)->read_at(std::as_writable_bytes(std::span(out)), 100'000);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().description(), nginx->url("w.kdr") + " changed on the server while it was being read");
}

// A walk through a file larger than the page cache (an extraction, a
// verification) in reads smaller than a page: one request per read-ahead,
// however many pages the cache has dropped by then, and the bytes of the
// file, the dropped pages fetched again when they are read again.
TEST(HttpSourceTest, AWalkThroughMoreThanTheCacheHoldsCostsOneRequestPerReadAhead) {
  const size_t size = HttpSource::kCacheBytes + 8 * HttpSource::kReadAheadBytes;
  const std::string file = file_of(size, 'w');
  CannedHttpServer server([&](const CannedRequest& r) { return CannedHttpServer::serve_range(file, r, "\"w\""); });
  auto source = HttpSource::open(server.url("w.kdr"), quick(), 4096);
  ASSERT_TRUE(source) << source.error().description();
  std::string out(16 * 1024, '\0');
  auto walk = [&] {
    for (size_t at = 0; at < size; at += out.size()) {
      auto n = (*source)->read_at(std::as_writable_bytes(std::span(out)), at);
      ASSERT_TRUE(n) << n.error().description();
      ASSERT_EQ(out.substr(0, *n), file.substr(at, out.size())) << at;
    }
  };
  walk();
  // The head, the first page alone (nothing before it is held), then one
  // read-ahead after another.
  const size_t read_aheads = (size - HttpSource::kPageBytes + HttpSource::kReadAheadBytes - 1) / HttpSource::kReadAheadBytes;
  EXPECT_EQ(server.requests().size(), 2 + read_aheads);
  walk();
}

// A request can take as long as the network does: while one thread waits
// for one, others read the bytes already held (the head, the kept region,
// cached pages) without waiting behind it.
TEST(HttpSourceTest, ReadsOfHeldBytesGoOnWhileAnotherThreadWaitsForARequest) {
  const std::string file = file_of(1 << 20, 'r');
  std::mutex mutex;
  std::condition_variable changed;
  bool stall = false, stalled = false, released = false, timed_out = false;
  CannedHttpServer server([&](const CannedRequest& r) {
    std::unique_lock lock(mutex);
    if (stall) {
      stall = false;
      stalled = true;
      changed.notify_all();
      timed_out = !changed.wait_for(lock, std::chrono::seconds(5), [&] { return released; });
    }
    return CannedHttpServer::serve_range(file, r, "\"r\"");
  });
  HttpOptions patient;
  patient.timeout_seconds = 30;
  auto opened = HttpSource::open(server.url("w.kdr"), patient, 4096);
  ASSERT_TRUE(opened) << opened.error().description();
  HttpSource& source = **opened;
  ASSERT_TRUE(source.will_read(100'000, 200'000));
  auto read = [&](uint64_t offset, size_t size) {
    std::string out(size, '\0');
    auto n = source.read_at(std::as_writable_bytes(std::span(out)), offset);
    EXPECT_TRUE(n) << n.error().description();
    EXPECT_EQ(out, file.substr(offset, size)) << offset;
  };
  const std::pair<uint64_t, size_t> held[] = {{10, 100}, {150'000, 100}, {5 * HttpSource::kPageBytes + 10, 100}};
  for (auto [offset, size] : held) read(offset, size);

  {
    std::lock_guard lock(mutex);
    stall = true;
  }
  std::thread waiting([&] { read(9 * HttpSource::kPageBytes, 100); });
  {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return stalled; });
  }
  for (auto [offset, size] : held) read(offset, size);
  {
    std::lock_guard lock(mutex);
    released = true;
  }
  changed.notify_all();
  waiting.join();
  EXPECT_FALSE(timed_out) << "a read of held bytes waited for another thread's request";
}

// The archive's metadata and index come in one request after the head and
// stay in the source, where lookups search them: the reader keeps no second
// copy of the index (no allocation near one namespace's records), and no
// lookup makes another request.
TEST(ArchiveUrlTest, TheIndexIsFetchedOnceAndHeldOnce) {
  std::vector<testing::Resource> resources;
  constexpr uint32_t kPerNamespace = 20'000;
  for (uint32_t i = 0; i < kPerNamespace; ++i)
    for (const char* ns : {"vuz/cell", "vuz/portal"}) resources.push_back({ns, i * 2 + 1, i, to_bytes(std::to_string(i) + std::string(16, '.'))});
  const Bytes bytes = testing::build_archive(resources, false);
  const std::string file(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  CannedHttpServer server([&](const CannedRequest& r) { return CannedHttpServer::serve_range(file, r, "\"i\""); });
  auto source = open_archive_url_source(server.url("w.kdr"), quick());
  ASSERT_TRUE(source) << source.error().description();
  auto reader = KdrReader::from_source(std::move(*source));
  ASSERT_TRUE(reader) << reader.error().display();
  ASSERT_GT(reader->header().index_offset, kArchiveUrlHeadBytes);  // the index is not in the head
  EXPECT_EQ(server.requests().size(), 2u);
  {
    testing::AllocationProbe probe;
    for (uint32_t i = 0; i < kPerNamespace; i += 37)
      for (const char* ns : {"vuz/cell", "vuz/portal"}) {
        auto entry = reader->find_entry_in_namespace(ns, i * 2 + 1);
        ASSERT_TRUE(entry) << ns << " " << i;
        EXPECT_EQ(entry->type_id, i);
      }
    EXPECT_LT(probe.largest(), KDR_ENTRY_SIZE * kPerNamespace / 16);
  }
  EXPECT_EQ(server.requests().size(), 2u);
}

TEST(ArchiveUrlTest, OnlyHttpAndHttpsNameAUrl) {
  EXPECT_TRUE(is_archive_url("http://host/a.kdr"));
  EXPECT_TRUE(is_archive_url("HTTPS://host/a.kdr"));
  EXPECT_FALSE(is_archive_url("ftp://host/a.kdr"));
  EXPECT_FALSE(is_archive_url("http.kdr"));
  EXPECT_FALSE(is_archive_url("./http://x"));
}

TEST(ArchiveUrlTest, AShownUrlHidesCredentialsAndQueryValuesAndEscapesControls) {
  const std::pair<std::string, std::string> cases[] = {
      {"http://host/a.kdr", "http://host/a.kdr"},
      {"https://user:pass@host:8443/a.kdr", "https://***@host:8443/a.kdr"},
      {"http://user@host/a.kdr", "http://***@host/a.kdr"},
      {"https://host/a.kdr?X-Sig=abc&Expires=9&flag", "https://host/a.kdr?X-Sig=***&Expires=***&***"},
      {"https://host/a.kdr?TOKEN#part", "https://host/a.kdr?***#part"},
      {"http://host/a@b.kdr", "http://host/a@b.kdr"},  // an '@' in the path is no user information
      {"http://a:b@c@host/x?k=", "http://***@host/x?k=***"},
      {"http://host/a\r\nX-Injected: 1.kdr", "http://host/a\\r\\nX-Injected: 1.kdr"},
      {"http://host/a\x01.kdr", "http://host/a\\x01.kdr"},
      {"world/local@file.kdr?x=1", "world/local@file.kdr?x=1"},  // a path is not a URL
  };
  for (const auto& [url, shown] : cases) EXPECT_EQ(shown_url(url), shown) << url;
}

}  // namespace
}  // namespace kdr
