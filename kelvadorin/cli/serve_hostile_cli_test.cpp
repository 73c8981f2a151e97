// kdr serve against clients that misbehave: overlong request lines and
// headers, more idle connections than it allows, headers or bodies sent a
// byte at a time, clients that stop reading or vanish mid-response, framing
// a proxy could read otherwise, a log nobody reads, heavy requests at once.
// Throughout, a normal request is still answered promptly and the server's
// memory stays bounded.
//
// The one latency bound here is part of what the server promises. It is
// checked on the fastest of a few requests, and is ten times looser in the
// sanitizer builds, so a busy machine does not make it fail.
#include <sys/resource.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kelvadorin/testing/http_fetch.hpp"
#include "kelvadorin/testing/kdr_command.hpp"
#include "kelvadorin/testing/large_archive.hpp"
#include "kelvadorin/testing/served_kdr.hpp"
#include "kelvadorin/testing/temp_dir.hpp"

namespace kdr {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::http_fetch;
using testing::quoted;
using testing::RawConnection;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr auto kPrompt = 1000ms;
constexpr long kMemoryGrowthKib = 512 * 1024;
#else
constexpr auto kPrompt = 100ms;
constexpr long kMemoryGrowthKib = 64 * 1024;
#endif

// More than the server is told to keep, and more than a thousand.
constexpr int kIdleConnections = 1100;
constexpr int kMaxConnections = 200;
// Where a test fills the server to its limit, a small one: the server lets
// in about twice its limit before new clients must wait for room.
constexpr int kSmallLimit = 10;
constexpr int kBeyondSmallLimit = 40;
constexpr uint32_t kManyEntries = 1'000'000;

class ServeHostileTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testing::TempDir();
    auto world = testing::run_sample_world(quoted(*dir_ / "world"), dir_->path());
    ASSERT_EQ(world.status, 0) << world.err;
    auto r = testing::run_kdr("convert -q --portal " + quoted(*dir_ / "world/client_portal.dat") + " --cell " +
                                  quoted(*dir_ / "world/client_cell_1.dat") + " -o " + quoted(*dir_ / "h.kdr"),
                              dir_->path());
    ASSERT_EQ(r.status, 0) << r.err;
    // An archive file larger than any socket buffer, and an index that takes
    // a while to walk; both sparse or small on disk.
    testing::write_archive_with_large_entry(*dir_ / "big.kdr", "vuz/blob", 1, 256u << 20);
    testing::write_archive_with_many_entries(*dir_ / "many.kdr", "vuz/many", kManyEntries);
  }
  static void TearDownTestSuite() { delete dir_; }

  void SetUp() override {
    ASSERT_NE(dir_, nullptr);
    start("60");
  }
  // Idle connections are closed after `idle_timeout` seconds: long enough
  // here that only the connection limit can close them, unless a test is
  // about the timeout.
  void start(const std::string& idle_timeout, int max_connections = kMaxConnections,
             std::vector<std::string> more = {"--quiet"},
             testing::ServedKdr::ErrorOutput errors = testing::ServedKdr::ErrorOutput::File) {
    if (server_) {
      EXPECT_EQ(server_->stop(SIGTERM), 0);
    }
    std::string why;
    std::vector<std::string> args = {(*dir_ / "h.kdr").string(), (*dir_ / "big.kdr").string(),
                                     (*dir_ / "many.kdr").string(), "--max-connections",
                                     std::to_string(max_connections), "--idle-timeout", idle_timeout, "--threads", "2"};
    args.insert(args.end(), more.begin(), more.end());
    server_ = testing::ServedKdr::start(KDR_BINARY, args, dir_->path(), why, errors);
    ASSERT_NE(server_, nullptr) << why;
    ASSERT_TRUE(answers_promptly());
    resident_at_start_ = server_->resident_kib();
  }
  void TearDown() override {
    if (!server_) return;
    EXPECT_LT(server_->resident_kib() - resident_at_start_, kMemoryGrowthKib);
    const int status = server_->stop(SIGTERM);
    EXPECT_EQ(status, 0) << server_->log();
  }

  // Every one of a few requests is answered, the fastest within kPrompt.
  ::testing::AssertionResult answers_promptly() {
    auto fastest = std::chrono::microseconds::max();
    for (int i = 0; i < 5; ++i) {
      auto r = http_fetch(server_->url("/a/h/vuz/cell/3C6E0100"), {.timeout_ms = 10'000});
      if (r.status != 200) return ::testing::AssertionFailure() << "status " << r.status << " " << r.error;
      fastest = std::min(fastest, r.elapsed);
    }
    if (fastest > kPrompt) return ::testing::AssertionFailure() << "fastest answer took " << fastest.count() << "us";
    return ::testing::AssertionSuccess();
  }

  static testing::TempDir* dir_;
  std::unique_ptr<testing::ServedKdr> server_;
  long resident_at_start_ = 0;
};

testing::TempDir* ServeHostileTest::dir_ = nullptr;

// The status line of a raw exchange, e.g. "HTTP/1.1 414 ...", or "" when
// the server just closed the connection.
std::string status_line(const std::string& reply) { return reply.substr(0, reply.find("\r\n")); }

TEST_F(ServeHostileTest, OverlongRequestLinesAndHeadersAreRefused) {
  const std::string long_path = "/a/h/" + std::string(100'000, 'x');
  const std::string requests[] = {
      "GET " + long_path + " HTTP/1.1\r\nHost: x\r\n\r\n",
      "GET /a HTTP/1.1\r\nHost: x\r\nX-Long: " + std::string(100'000, 'y') + "\r\n\r\n",
      "GET /a HTTP/1.1\r\nHost: x\r\n" + [] {
        std::string many;
        for (int i = 0; i < 5000; ++i) many += "X-" + std::to_string(i) + ": v\r\n";
        return many;
      }() + "\r\n",
  };
  for (const auto& request : requests) {
    SCOPED_TRACE(request.substr(0, 40));
    RawConnection c(server_->port());
    ASSERT_TRUE(c.connected());
    c.send(request);  // the server may close before taking it all
    const std::string reply = c.read_until_closed(10s);
    const std::string status = status_line(reply);
    EXPECT_TRUE(status.empty() || status.find(" 4") != std::string::npos) << status;
    EXPECT_THAT(reply, ::testing::Not(HasSubstr(" 200 ")));
    EXPECT_TRUE(answers_promptly());
  }
  // Through a real client too.
  auto r = http_fetch(server_->url(long_path));
  EXPECT_TRUE(r.status == 0 || (r.status >= 400 && r.status < 500)) << r.status;
}

TEST_F(ServeHostileTest, IdleConnectionsBeyondTheLimitNeverLockOutAClient) {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_cur < kIdleConnections + 100) GTEST_SKIP() << "only " << limit.rlim_cur << " descriptors";
  std::vector<std::unique_ptr<RawConnection>> idle;
  for (int i = 0; i < kIdleConnections; ++i) {
    idle.push_back(std::make_unique<RawConnection>(server_->port()));
    // Half of them start a request and never finish it.
    if (i % 2 == 1) idle.back()->send("GET /a HTTP/1.1\r\n");
  }
  EXPECT_TRUE(answers_promptly());
  // The oldest were closed to make room: the server keeps no more than its limit.
  int closed = 0;
  for (auto& c : idle)
    if (c->closed_by_peer(1ms)) ++closed;
  EXPECT_GE(closed, kIdleConnections - kMaxConnections - 10);
  EXPECT_TRUE(answers_promptly());
}

TEST_F(ServeHostileTest, HeadersSentSlowlyAreDroppedAfterTheTimeout) {
  start("1");
  std::vector<std::unique_ptr<RawConnection>> slow;
  for (int i = 0; i < 20; ++i) {
    slow.push_back(std::make_unique<RawConnection>(server_->port()));
    slow.back()->send("GET /a HTTP/1.1\r\nHost: x\r\n");
  }
  // A byte every 100 ms keeps a connection active, but never finishes the
  // request: the idle timeout ends it anyway.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  size_t open = slow.size();
  while (open > 0 && std::chrono::steady_clock::now() < deadline) {
    open = 0;
    for (auto& c : slow) {
      if (!c->connected()) continue;
      if (!c->send("X") || c->closed_by_peer(1ms)) {
        c->reset();
        continue;
      }
      ++open;
    }
    EXPECT_TRUE(answers_promptly());
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(open, 0u) << "slow connections still open after 30 s";
}

TEST_F(ServeHostileTest, ClientsThatVanishMidResponseCostNothing) {
  for (int i = 0; i < 100; ++i) {
    RawConnection c(server_->port(), 4096);
    ASSERT_TRUE(c.connected());
    c.send(i % 2 ? "GET /a/h/file HTTP/1.1\r\nHost: x\r\n\r\n"
                 : "GET /a/h/shard HTTP/1.1\r\nHost: x\r\nRange: bytes=10-\r\n\r\n");
    char first[64];
    (void)::recv(c.descriptor(), first, sizeof(first), 0);
    if (i % 3 == 0)
      c.reset();  // gone with a reset; the others close in order
  }
  EXPECT_TRUE(answers_promptly());
  EXPECT_EQ(http_fetch(server_->url("/a/h/file")).body, testing::read_file(*dir_ / "h.kdr"));
}

// How many status lines a raw exchange holds: one per answer.
size_t status_lines(const std::string& reply) {
  size_t count = 0;
  for (size_t at = 0; (at = reply.find("HTTP/1.", at)) != std::string::npos; ++at)
    if (at == 0 || reply[at - 1] == '\n') ++count;
  return count;
}

constexpr std::string_view kResource = "/a/h/vuz/cell/3C6E0100";

// Sends `request` on a connection of its own and reads until the server
// closes it (or `wait` passes with nothing new); also how long that took.
struct Exchange {
  std::string reply;
  std::chrono::milliseconds took;
};
Exchange exchange(int port, const std::string& request, std::chrono::milliseconds wait = 3s) {
  RawConnection c(port);
  const auto started = std::chrono::steady_clock::now();
  c.send(request);
  Exchange e{c.read_until_closed(wait), {}};
  e.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  return e;
}

// Bodies a proxy in front could frame otherwise than this server: each
// request gets one refusal and its connection is closed at once, so nothing
// after the headers is ever read slowly or taken for a request of its own.
TEST_F(ServeHostileTest, AmbiguousOrUnwantedBodiesGetOneRefusalAndTheConnectionCloses) {
  const std::string hidden = "GET /a/h/info HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string get = "GET " + std::string(kResource) + " HTTP/1.1\r\nHost: x\r\n";
  const std::string hidden_length = std::to_string(hidden.size());
  char chunk_size[16];
  std::snprintf(chunk_size, sizeof chunk_size, "%zx", hidden.size());
  const std::string chunked_hidden = std::string(chunk_size) + "\r\n" + hidden + "\r\n0\r\n\r\n";
  struct Case {
    const char* name;
    std::string request;
    const char* status;
    // Refused by the HTTP library before the server sees the request: its
    // refusal repeats its status line and headers once, but nothing of
    // what follows is ever answered.
    bool refused_by_library = false;
  };
  const Case cases[] = {
      {"length and chunked", get + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + hidden, "400"},
      {"two lengths", get + "Content-Length: 0\r\nContent-Length: " + hidden_length + "\r\n\r\n" + hidden, "400"},
      {"malformed length", get + "Content-Length: 1x\r\n\r\n" + hidden, "400", true},
      {"chunked GET", get + "Transfer-Encoding: chunked\r\n\r\n" + chunked_hidden, "400"},
      {"GET with a body", get + "Content-Length: " + hidden_length + "\r\n\r\n" + hidden, "413"},
      {"HEAD with a body", "HEAD " + std::string(kResource) + " HTTP/1.1\r\nHost: x\r\nContent-Length: " + hidden_length +
                               "\r\n\r\n" + hidden, "413"},
      {"POST with a body", "POST " + std::string(kResource) + " HTTP/1.1\r\nHost: x\r\nContent-Length: " + hidden_length +
                               "\r\n\r\n" + hidden, "405"},
      {"chunked POST", "POST " + std::string(kResource) + " HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" +
                           chunked_hidden, "405"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Exchange e = exchange(server_->port(), c.request);
    EXPECT_THAT(status_line(e.reply), HasSubstr(std::string(" ") + c.status + " "));
    EXPECT_EQ(status_lines(e.reply), c.refused_by_library ? 2u : 1u) << e.reply;
    EXPECT_THAT(e.reply, ::testing::Not(HasSubstr(" 200 ")));
    EXPECT_LT(e.took, 2s) << "the connection was left open";
    EXPECT_TRUE(answers_promptly());
  }
}

// Requests the server refuses by their shape, or answers as any other,
// without hanging and never with a 500.
TEST_F(ServeHostileTest, MalformedRequestsAreRefusedAsTheClientsFault) {
  std::string query;
  for (int i = 0; i < 250; ++i) query += (i ? "&" : "?") + std::string("parameter") + std::to_string(i) + "=v";
  ASSERT_GT(query.size(), 1600u);
  std::string thousand = "?a";
  for (int i = 1; i < 1000; ++i) thousand += "&a";
  const std::string tag = http_fetch(server_->url(std::string(kResource))).header("etag");
  ASSERT_FALSE(tag.empty());
  struct Case {
    const char* name;
    std::string request;
    std::vector<std::string> statuses;  // any of these
    const char* never = nullptr;        // a text the reply may not hold
  };
  const std::string end = " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  const Case cases[] = {
      {"%00 in an archive's path", "GET /a/h/file%00.txt" + end, {"400"}},
      {"%00 in a viewer file's path", "GET /static/index.html%00.png" + end, {"400"}},
      {"%00 in a resource's path", "GET " + std::string(kResource) + "%00" + end, {"400"}},
      {"HTTP/1.1 without Host", "GET " + std::string(kResource) + " HTTP/1.1\r\nConnection: close\r\n\r\n", {"400"}},
      {"two Hosts", "GET " + std::string(kResource) + " HTTP/1.1\r\nHost: x\r\nHost: y\r\nConnection: close\r\n\r\n",
       {"400"}},
      {"HTTP/1.0 without Host", "GET " + std::string(kResource) + " HTTP/1.0\r\n\r\n", {"200"}},
      {"a signed id", "GET /a/h/vuz/cell/+3C6E0100" + end, {"400"}},
      {"a signed id after 0x", "GET /a/h/vuz/cell/0x+3C6E0100" + end, {"400"}},
      {"a long query", "GET /a/h/ls" + query + end, {"200", "414"}},
      {"a query of a thousand parameters", "GET /a/h/ls" + thousand + end, {"414"}},
      {"not modified", "GET " + std::string(kResource) + " HTTP/1.1\r\nHost: x\r\nIf-None-Match: " + tag +
                           "\r\nConnection: close\r\n\r\n", {"304"}, "Content-Length"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Exchange e = exchange(server_->port(), c.request);
    const std::string status = status_line(e.reply);
    EXPECT_TRUE(std::any_of(c.statuses.begin(), c.statuses.end(),
                            [&](const std::string& s) { return status.find(" " + s + " ") != std::string::npos; }))
        << status;
    EXPECT_LT(e.took, 1s);
    if (c.never) {
      EXPECT_THAT(e.reply.substr(0, e.reply.find("\r\n\r\n")), ::testing::Not(HasSubstr(c.never)));
    }
  }
  EXPECT_TRUE(answers_promptly());
}

// Bodies trickled a byte at a time after a GET's headers, from more
// clients than the server lets in: each is refused at once, never read.
TEST_F(ServeHostileTest, BodiesTrickledAfterAGetNeverLockOutAClient) {
  start("60", kSmallLimit);
  std::vector<std::unique_ptr<RawConnection>> tricklers;
  for (int i = 0; i < kBeyondSmallLimit; ++i) {
    tricklers.push_back(std::make_unique<RawConnection>(server_->port()));
    tricklers.back()->send("GET " + std::string(kResource) + " HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n");
    // One at a time, as they would come: each has its headers taken before
    // the next arrives.
    std::this_thread::sleep_for(20ms);
    tricklers.back()->send("x");
  }
  for (int round = 0; round < 3; ++round) {
    for (auto& c : tricklers)
      if (c->connected()) c->send("x");
    EXPECT_TRUE(answers_promptly());
  }
  // Each was refused and closed at once.
  for (auto& c : tricklers) EXPECT_TRUE(c->closed_by_peer(1s));
}

// Clients that ask for a large answer and stop reading it, from more
// clients than the server lets in: at the limit they are closed to make
// room, as idle ones are.
TEST_F(ServeHostileTest, ReadersThatStopReadingNeverLockOutAClient) {
  start("60", kSmallLimit);
  std::vector<std::unique_ptr<RawConnection>> stalled;
  for (int i = 0; i < kBeyondSmallLimit; ++i) {
    stalled.push_back(std::make_unique<RawConnection>(server_->port(), 4096));
    stalled.back()->send("GET /a/big/file HTTP/1.1\r\nHost: x\r\n\r\n");
    // The answer has begun (the next connection may find room only by
    // closing this one); then nothing more is read.
    pollfd p{stalled.back()->descriptor(), POLLIN, 0};
    ::poll(&p, 1, 1000);
  }
  EXPECT_TRUE(answers_promptly());
  // Most were closed to make room (each seen closed once what was sent
  // before is read, a little from each in turn).
  std::vector<bool> closed(stalled.size(), false);
  int count = 0;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (count < kBeyondSmallLimit - 2 * kSmallLimit && std::chrono::steady_clock::now() < deadline)
    for (size_t i = 0; i < stalled.size(); ++i)
      if (!closed[i] && stalled[i]->closed_by_peer(5ms)) {
        closed[i] = true;
        ++count;
      }
  EXPECT_GE(count, kBeyondSmallLimit - 2 * kSmallLimit);
}

// A file cut short while its answer is being sent: the connection ends at
// once rather than promising bytes that will never come, and the log says
// why, so that the operator learns the file changed.
TEST_F(ServeHostileTest, AFileTruncatedMidAnswerEndsTheConnection) {
  const auto cut = *dir_ / "cut.kdr";
  std::filesystem::copy_file(*dir_ / "big.kdr", cut, std::filesystem::copy_options::overwrite_existing);
  start("60", kMaxConnections, {cut.string()});
  RawConnection c(server_->port(), 4096);
  ASSERT_TRUE(c.connected());
  c.send("GET /a/cut/file HTTP/1.1\r\nHost: x\r\n\r\n");
  char first[4096];
  ASSERT_GT(::recv(c.descriptor(), first, sizeof(first), 0), 0);
  std::filesystem::resize_file(cut, 1 << 20);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(c.closed_by_peer(10s));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_TRUE(answers_promptly());
  std::string log;
  for (int i = 0; i < 100 && log.find("GET /a/cut/file") == std::string::npos; ++i) {
    std::this_thread::sleep_for(20ms);
    log = server_->log();
  }
  // Found by the read that comes short, or by the look at the file after
  // the read before it, whichever comes first.
  EXPECT_THAT(log, ::testing::AnyOf(HasSubstr("(cut short: cut: the archive file could not be read at offset "),
                                    HasSubstr("(cut short: cut: the archive file was changed in place while it was sent)")));
}

// A standard error nobody reads (a paused pipe): the server keeps
// answering, drops the lines it cannot write, and says how many once the
// log takes lines again, and at stop.
TEST_F(ServeHostileTest, ALogNobodyReadsNeverStopsTheServer) {
  start("60", kMaxConnections, {}, testing::ServedKdr::ErrorOutput::Pipe);
  // Enough lines to fill the pipe and the log's queue behind it.
  constexpr int kBatch = 200, kRequests = 8000;
  RawConnection c(server_->port());
  ASSERT_TRUE(c.connected());
  std::string batch;
  for (int i = 0; i < kBatch; ++i) batch += "GET /kinds HTTP/1.1\r\nHost: x\r\n\r\n";
  for (int sent = 0; sent < kRequests; sent += kBatch) {
    ASSERT_TRUE(c.send(batch));
    std::string replies;
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    char buffer[65536];
    while (status_lines(replies) < kBatch && std::chrono::steady_clock::now() < deadline) {
      pollfd p{c.descriptor(), POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const ssize_t n = ::recv(c.descriptor(), buffer, sizeof(buffer), 0);
      ASSERT_GT(n, 0);
      replies.append(buffer, static_cast<size_t>(n));
    }
    ASSERT_EQ(status_lines(replies), size_t{kBatch}) << "after " << sent << " requests";
  }
  EXPECT_TRUE(answers_promptly());
  // Read, the log says what it missed.
  std::string log;
  for (int i = 0; i < 100 && log.find("lines dropped while") == std::string::npos; ++i) {
    std::this_thread::sleep_for(20ms);
    log = server_->log();
  }
  EXPECT_THAT(log, HasSubstr("lines dropped while the log was not taking them"));
  EXPECT_EQ(server_->stop(SIGTERM), 0);
  EXPECT_THAT(server_->log(), HasSubstr("lines dropped in all"));
  server_.reset();
}

// The log shows what a client sent without letting it forge a line or send
// a terminal codes, and says why a request got no answer.
TEST_F(ServeHostileTest, TheLogEscapesWhatClientsSendAndSaysWhyARequestWentUnanswered) {
  start("60", kMaxConnections, {});
  exchange(server_->port(), "GET /a/\x1b[31m\xff\xc3\xa9 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  {
    RawConnection gone(server_->port());
    gone.send("GET /a/h/info HTTP/1.1\r\nHost: x\r\n");
    std::this_thread::sleep_for(50ms);
  }
  std::string log;
  for (int i = 0; i < 200 && log.find("/a/h/info") == std::string::npos; ++i) {
    std::this_thread::sleep_for(10ms);
    log = server_->log();
  }
  EXPECT_THAT(log, HasSubstr("\nGET /a/%1B[31m%FF\xc3\xa9 404 "));
  EXPECT_THAT(log, ::testing::MatchesRegex("(.|\n)*\n- /a/h/info 0 0 [0-9]+us \\(no answer: [a-z ]+\\)\n(.|\n)*"));
}

// Heavy requests (here walks of a long index, ordered by size) run
// apart from the threads that answer everything else: with more of them at
// once than the server has threads, a normal request is answered while they
// are still running.
TEST_F(ServeHostileTest, HeavyRequestsAtOnceNeverStallOtherClients) {
  std::vector<std::unique_ptr<RawConnection>> heavy;
  for (int round = 0; round < 3; ++round) {
    heavy.clear();
    for (int i = 0; i < 4; ++i) {
      heavy.push_back(std::make_unique<RawConnection>(server_->port()));
      heavy.back()->send("GET /a/many/ls?order=-size&offset=" + std::to_string(kManyEntries - 100 - round * 4 - i) +
                         " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    }
    std::this_thread::sleep_for(20ms);
    auto r = http_fetch(server_->url(std::string(kResource)), {.timeout_ms = 10'000});
    EXPECT_EQ(r.status, 200);
    EXPECT_LT(r.elapsed, 1s);
    int answered = 0;
    for (auto& c : heavy) {
      pollfd p{c->descriptor(), POLLIN, 0};
      if (::poll(&p, 1, 0) > 0) ++answered;
    }
    EXPECT_LT(answered, 4) << "every heavy request was answered before the normal one";
    for (auto& c : heavy) EXPECT_THAT(status_line(c->read_until_closed(30s)), HasSubstr(" 200 "));
  }
}

}  // namespace
}  // namespace kdr
