// The request log's writer against a log nobody reads: adding a line never
// waits, the lines it cannot keep are counted and reported, and stopping
// never hangs on the log.
#include "kelvadorin/serve/request_log_writer.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kdr::serve {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// A pipe whose read end the test reads only when it says so.
struct Pipe {
  Pipe() {
    int ends[2];
    EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    read_end = ends[0];
    write_end = ends[1];
    ::fcntl(read_end, F_SETFL, O_NONBLOCK);
  }
  ~Pipe() {
    ::close(read_end);
    ::close(write_end);
  }
  // What the pipe holds now.
  std::string drain() {
    std::string got;
    char buffer[65536];
    ssize_t n = 0;
    while ((n = ::read(read_end, buffer, sizeof buffer)) > 0) got.append(buffer, static_cast<size_t>(n));
    return got;
  }
  int read_end = -1;
  int write_end = -1;
};

constexpr int kLines = 3 * static_cast<int>(RequestLogWriter::kQueuedLines);

TEST(RequestLogWriter, NeverWaitsForALogNobodyReadsAndStopsWithinItsGrace) {
  Pipe pipe;
  RequestLogWriter log(pipe.write_end);
  const auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < kLines; ++i) log.add("GET /a/world/info 200 1234 56us\n");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
  EXPECT_GT(log.dropped(), 0u);
  const auto stopping = std::chrono::steady_clock::now();
  log.stop(100ms);
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, 2s);
}

TEST(RequestLogWriter, SaysHowManyLinesItDroppedOnceTheLogTakesThemAgainAndAtStop) {
  Pipe pipe;
  std::string got;
  {
    RequestLogWriter log(pipe.write_end);
    for (int i = 0; i < kLines; ++i) log.add("GET /a/world/info 200 1234 56us\n");
    const uint64_t dropped = log.dropped();
    ASSERT_GT(dropped, 0u);
    const std::string said = "request log: " + std::to_string(dropped) + " lines dropped while the log was not taking them\n";
    for (int i = 0; i < 500 && got.find(said) == std::string::npos; ++i) {
      got += pipe.drain();
      std::this_thread::sleep_for(5ms);
    }
    EXPECT_THAT(got, HasSubstr(said));
    // Every line kept is written, before the line that counts the others.
    EXPECT_EQ(got.substr(0, got.find("request log:")).size(),
              (kLines - dropped) * std::string("GET /a/world/info 200 1234 56us\n").size());
    log.stop(1s);
    got += pipe.drain();
    EXPECT_THAT(got, HasSubstr("request log: " + std::to_string(dropped) + " lines dropped in all\n"));
  }
}

// Long lines (a client's 30 KB paths) fill the queue by their bytes long
// before its count of lines: what waits stays within a stated size.
TEST(RequestLogWriter, HoldsNoMoreThanItsBytesOfLongLines) {
  Pipe pipe;
  RequestLogWriter log(pipe.write_end);
  const std::string line = "GET /" + std::string(30 * 1024, 'a') + " 404 100 5us\n";
  constexpr int kLongLines = 200;
  for (int i = 0; i < kLongLines; ++i) log.add(line);
  // The pipe and the writer's buffer take about 128 KiB; the queue 1 MiB.
  const uint64_t held = (RequestLogWriter::kQueuedBytes + (256u << 10)) / line.size();
  EXPECT_GE(log.dropped(), kLongLines - held);
  log.stop(100ms);
}

}  // namespace
}  // namespace kdr::serve
