#include "kelvadorin/tools/run/progress.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace kdr {
namespace {

using namespace std::chrono_literals;

TEST(ProgressLineTest, ShowsPercentBytesRateAndTimeLeft) {
  struct Case {
    uint64_t done, total;
    double seconds;
    std::string line;
  } cases[] = {
      {0, 100 << 20, 0.5, "verifying   0%  0.0 MiB of 100.0 MiB, -- MiB/s, -- left"},
      {25 << 20, 100 << 20, 5.0, "verifying  25%  25.0 MiB of 100.0 MiB, 5.0 MiB/s, 15 s left"},
      {2 << 20, 100 << 20, 2.0, "verifying   2%  2.0 MiB of 100.0 MiB, 1.0 MiB/s, 1 min 38 s left"},
      {100 << 20, 5000ull << 20, 100.0, "verifying   2%  100.0 MiB of 5000.0 MiB, 1.0 MiB/s, 1 h 21 min left"},
      // No estimate before a second has passed and 2% is done: the first
      // moments of a run say little of its pace.
      {1 << 20, 100 << 20, 1.0, "verifying   1%  1.0 MiB of 100.0 MiB, 1.0 MiB/s, -- left"},
      {10 << 10, 100 << 20, 0.1, "verifying   0%  0.0 MiB of 100.0 MiB, 0.1 MiB/s, -- left"},
      {50 << 20, 100 << 20, 0.5, "verifying  50%  50.0 MiB of 100.0 MiB, 100.0 MiB/s, -- left"},
      {100 << 20, 100 << 20, 4.0, "verifying 100%  100.0 MiB of 100.0 MiB, 25.0 MiB/s, 0 s left"},
      // A total that turns out short never shows more than 100%.
      {30, 20, 1.0, "verifying 100%  0.0 MiB of 0.0 MiB, 0.0 MiB/s, 0 s left"},
      {0, 0, 1.0, "verifying   0%  0.0 MiB of 0.0 MiB, -- MiB/s, -- left"},
  };
  for (const auto& c : cases) EXPECT_EQ(progress_line("verifying", c.done, c.total, c.seconds), c.line);
}

class ProgressMeterTest : public ::testing::Test {
 protected:
  // Before the meter, which reads the clock when it is made.
  ProgressMeter::Clock::time_point now{};
  std::vector<std::string> lines;
  ProgressMeter meter{"x", [this](std::string_view line) { lines.emplace_back(line); }, [this] { return now; }};
};

TEST_F(ProgressMeterTest, RedrawsAtMostTenTimesASecond) {
  for (int ms = 0; ms <= 1000; ms += 10) {
    now = ProgressMeter::Clock::time_point{} + std::chrono::milliseconds(ms);
    meter.update(static_cast<uint64_t>(ms), 2000);
  }
  EXPECT_EQ(lines.size(), 10u);  // at 100, 200, ... 1000 ms
}

TEST_F(ProgressMeterTest, AShortRunDrawsNothing) {
  now += 50ms;
  meter.update(10, 100);
  meter.update(100, 100);
  EXPECT_FALSE(meter.drawn());
}

TEST_F(ProgressMeterTest, TheCompletingUpdateIsDrawnOnceAfterALineIsUp) {
  now += 150ms;
  meter.update(10, 100);
  now += 1ms;
  meter.update(100, 100);
  now += 500ms;
  meter.update(100, 100);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1].substr(0, 6), "x 100%");
}

}  // namespace
}  // namespace kdr
