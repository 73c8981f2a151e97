#include "kelvadorin/tools/run/progress.hpp"

#include <fmt/format.h>

namespace kdr {

namespace {

std::string duration_text(double seconds) {
  const auto s = static_cast<uint64_t>(seconds + 0.5);
  if (s < 60) return fmt::format("{} s", s);
  if (s < 3600) return fmt::format("{} min {:02} s", s / 60, s % 60);
  return fmt::format("{} h {:02} min", s / 3600, s % 3600 / 60);
}

bool estimate_is_due(uint64_t done, uint64_t total, double seconds) {
  if (total == 0 || done >= total) return true;
  return seconds >= kEstimateAfterSeconds && static_cast<double>(done) >= kEstimateAfterShare * static_cast<double>(total);
}

double mib(uint64_t bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); }

}  // namespace

std::string progress_line(std::string_view activity, uint64_t done, uint64_t total, double seconds) {
  const uint64_t shown_total = total < done ? done : total;
  const unsigned percent =
      shown_total == 0 ? 0u : static_cast<unsigned>(100.0 * static_cast<double>(done) / static_cast<double>(shown_total));
  std::string line =
      fmt::format("{} {:3}%  {:.1f} MiB of {:.1f} MiB", activity, percent, mib(done), mib(shown_total));
  if (done == 0 || seconds <= 0) return line + ", -- MiB/s, -- left";
  const double rate = static_cast<double>(done) / seconds;
  line += fmt::format(", {:.1f} MiB/s, ", mib(static_cast<uint64_t>(rate)));
  // The first moments of a run (files opening, threads starting) say little
  // of its pace: an estimate from them can be hours off for a job of seconds.
  if (!estimate_is_due(done, total, seconds)) return line + "-- left";
  return line + fmt::format("{} left", duration_text(static_cast<double>(shown_total - done) / rate));
}

ProgressMeter::ProgressMeter(std::string activity, Draw draw, std::function<Clock::time_point()> now)
    : activity_(std::move(activity)), draw_(std::move(draw)), now_(std::move(now)), start_(now_()) {}

void ProgressMeter::update(uint64_t done, uint64_t total) {
  if (completed_) return;
  const bool complete = total > 0 && done >= total;
  const Clock::time_point now = now_();
  // The first line waits a tenth of a second, so a short run draws nothing;
  // the line that completes the work is always drawn once a line is up.
  const bool due = now - (draws_ > 0 ? last_ : start_) >= kInterval;
  if (!due && !(complete && draws_ > 0)) return;
  last_ = now;
  completed_ = complete;
  ++draws_;
  draw_(progress_line(activity_, done, total, std::chrono::duration<double>(now - start_).count()));
}

}  // namespace kdr
