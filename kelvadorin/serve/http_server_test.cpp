// The server over real sockets, in process, where a test needs to make the
// archive's file fail under an answer at a moment of its choosing.
#include <chrono>
#include <limits>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kelvadorin/serve/http_server.hpp"
#include "kelvadorin/testing/faulty_file_system.hpp"
#include "kelvadorin/testing/http_fetch.hpp"
#include "kelvadorin/testing/large_archive.hpp"
#include "kelvadorin/testing/temp_dir.hpp"

namespace kdr::serve {
namespace {

using namespace std::chrono_literals;

int port_of(const std::string& url) {
  return std::stoi(url.substr(url.rfind(':') + 1));
}

// An answer that can no longer be read ends its connection at once, even
// when it fails on the first block after the headers went out: the client
// must not wait for the library's stall timeout to learn the body is cut.
TEST(HttpServerTest, AnAnswerWhoseFileFailsUnderItEndsTheConnectionAtOnce) {
  testing::TempDir dir;
  const std::filesystem::path path = dir / "big.kdr";
  testing::write_archive_with_large_entry(path, "vuz/blob", 1, 8u << 20);
  // No fault until the server is up; then the first read, the answer's
  // first block after its headers, fails.
  testing::FaultyFileSystem files(std::numeric_limits<uint64_t>::max(), testing::FaultKind::Eio);
  auto registry = ArchiveRegistry::open(std::span(&path, 1), files);
  ASSERT_TRUE(registry) << registry.error().display();
  const Routes routes(**registry);
  std::mutex log_lock;
  std::string log;
  ServerOptions options;
  options.bind = "127.0.0.1:0";
  options.threads = 1;
  options.request_log = [&](std::string_view line) {
    std::lock_guard held(log_lock);
    log += line;
  };
  auto server = HttpServer::start(routes, options);
  ASSERT_TRUE(server) << server.error().display();

  files.fail_from_now();
  testing::RawConnection c(port_of((*server)->url()));
  ASSERT_TRUE(c.connected());
  ASSERT_TRUE(c.send("GET /a/big/file HTTP/1.1\r\nHost: x\r\n\r\n"));
  const auto started = std::chrono::steady_clock::now();
  const std::string got = c.read_until_closed(10s);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s) << "the connection stayed open after its answer failed";
  EXPECT_THAT(got, ::testing::StartsWith("HTTP/1.1 200"));
  EXPECT_EQ(files.fired_operation(), "read");
  (*server)->stop(0ms);
  std::lock_guard held(log_lock);
  EXPECT_THAT(log, ::testing::HasSubstr("GET /a/big/file 200 "));
  EXPECT_THAT(log, ::testing::HasSubstr("(cut short: big: the archive file could not be read at offset 0"));
}

}  // namespace
}  // namespace kdr::serve
