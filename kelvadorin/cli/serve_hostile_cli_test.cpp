// kdr serve against clients that misbehave: overlong request lines and
// headers, more idle connections than it allows, headers sent a byte at a
// time, clients that vanish mid-response. Throughout, a normal request is
// still answered promptly and the server's memory stays bounded.
//
// The one latency bound here is part of what the server promises. It is
// checked on the fastest of a few requests, and is ten times looser in the
// sanitizer builds, so a busy machine does not make it fail.
#include <sys/resource.h>
#include <sys/socket.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kelvadorin/testing/http_fetch.hpp"
#include "kelvadorin/testing/kdr_command.hpp"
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
  }
  static void TearDownTestSuite() { delete dir_; }

  void SetUp() override {
    ASSERT_NE(dir_, nullptr);
    start("60");
  }
  // Idle connections are closed after `idle_timeout` seconds: long enough
  // here that only the connection limit can close them, unless a test is
  // about the timeout.
  void start(const std::string& idle_timeout) {
    if (server_) {
      EXPECT_EQ(server_->stop(SIGTERM), 0);
    }
    std::string why;
    server_ = testing::ServedKdr::start(KDR_BINARY,
                                        {(*dir_ / "h.kdr").string(), "--quiet", "--max-connections",
                                         std::to_string(kMaxConnections), "--idle-timeout", idle_timeout, "--threads", "2"},
                                        dir_->path(), why);
    ASSERT_NE(server_, nullptr) << why;
    ASSERT_TRUE(answers_promptly());
    resident_at_start_ = server_->resident_kib();
  }
  void TearDown() override {
    if (!server_) return;
    EXPECT_LT(server_->resident_kib() - resident_at_start_, kMemoryGrowthKib);
    EXPECT_EQ(server_->stop(SIGTERM), 0);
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

}  // namespace
}  // namespace kdr
