// Progress of long operations: the tools report bytes done through a
// callback, and a meter turns the reports into one redrawn line.
//
// Threading: a meter and the callback it hands out belong to one thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace kdr {

// Told the bytes done so far and the bytes in all (0 when not known yet).
using ByteProgress = std::function<void(uint64_t done, uint64_t total)>;

// "verifying  42%  12.0 MiB of 28.6 MiB, 8.0 MiB/s, 2 s left" after
// `seconds`; the rate and time left read "--" until bytes have been done, and
// the time left until kEstimateAfterSeconds have passed and
// kEstimateAfterShare of the total is done.
inline constexpr double kEstimateAfterSeconds = 1.0;
inline constexpr double kEstimateAfterShare = 0.02;
std::string progress_line(std::string_view activity, uint64_t done, uint64_t total, double seconds);

// Draws progress_line at most ten times a second, and once more when the
// work is complete.
class ProgressMeter {
 public:
  using Clock = std::chrono::steady_clock;
  using Draw = std::function<void(std::string_view line)>;

  explicit ProgressMeter(std::string activity, Draw draw, std::function<Clock::time_point()> now = &Clock::now);

  void update(uint64_t done, uint64_t total);
  // Forwards to update; the meter must outlive the callback.
  ByteProgress callback() {
    return [this](uint64_t done, uint64_t total) { update(done, total); };
  }
  // Whether anything was drawn, so the caller knows to erase the line.
  bool drawn() const { return draws_ > 0; }
  uint64_t draws() const { return draws_; }

  static constexpr std::chrono::milliseconds kInterval{100};

 private:
  std::string activity_;
  Draw draw_;
  std::function<Clock::time_point()> now_;
  Clock::time_point start_;
  Clock::time_point last_{};
  uint64_t draws_ = 0;
  bool completed_ = false;
};

}  // namespace kdr
