/*
 * A bounded queue under one mutex feeds a single writer thread: add() appends a line or counts a
 * drop, and run() gathers queued lines into batches of about 64 KiB, writes each with the lock
 * released, and then reports drops. stop() sets a deadline that write_text() checks before each
 * poll, so a stuck log delays stopping by about the grace plus one poll.
 */
#include "kelvadorin/serve/request_log_writer.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

namespace kdr::serve {

RequestLogWriter::RequestLogWriter(int fd) : fd_(fd) {
  thread_ = std::thread([this] { run(); });
}

void RequestLogWriter::add(std::string_view line) {
  {
    std::lock_guard held(lock_);
    if (stopping_) return;
    // Both bounds apply: a line that would take the queued bytes past 1 MiB is dropped even while
    // fewer than kQueuedLines wait.
    if (queue_.size() >= kQueuedLines || queued_bytes_ + line.size() > kQueuedBytes) {
      ++dropped_;
      ++dropped_unreported_;
      return;
    }
    queue_.emplace_back(line);
    queued_bytes_ += line.size();
  }
  wake_.notify_one();
}

uint64_t RequestLogWriter::dropped() const {
  std::lock_guard held(lock_);
  return dropped_;
}

void RequestLogWriter::stop(std::chrono::milliseconds grace) {
  {
    std::lock_guard held(lock_);
    // The joinable check under the lock makes a second stop(), such as the destructor's, return at
    // once.
    if (!thread_.joinable()) return;
    stopping_ = true;
    give_up_at_ = std::chrono::steady_clock::now() + grace;
  }
  wake_.notify_one();
  thread_.join();
}

bool RequestLogWriter::write_text(std::string_view text) {
  while (!text.empty()) {
    // Waiting for room rather than in write() keeps the thread able to
    // give up at stop.
    pollfd p{fd_, POLLOUT, 0};
    // Without a stop the poll still wakes every 100 ms, so a deadline set meanwhile is seen soon.
    int timeout_ms = 100;
    {
      std::lock_guard held(lock_);
      if (stopping_) {
        const auto left = give_up_at_ - std::chrono::steady_clock::now();
        if (left <= decltype(left)::zero()) return false;
        // The +1 rounds up the truncated cast: 0.4 ms left becomes a 1 ms poll rather than a 0 ms
        // one.
        timeout_ms = static_cast<int>(std::min<int64_t>(
            100, std::chrono::duration_cast<std::chrono::milliseconds>(left).count() + 1));
      }
    }
    const int ready = ::poll(&p, 1, timeout_ms);
    if (ready < 0 && errno != EINTR) return false;
    // A timeout or an interrupt loops back, where the deadline is checked again.
    if (ready <= 0) continue;
    if (p.revents & (POLLERR | POLLNVAL)) return false;
    // A pipe signals room for at least one atomic write.
    const ssize_t n = ::write(fd_, text.data(), std::min<size_t>(text.size(), PIPE_BUF));
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void RequestLogWriter::run() {
  std::unique_lock held(lock_);
  while (true) {
    // A stop wakes the thread even on an empty queue; lines still queued at stop are drained
    // before the loop ends.
    wake_.wait(held, [&] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) break;
    std::string text;
    // A batch ends once it reaches 64 KiB, so the last line taken may carry it past that.
    while (!queue_.empty() && text.size() < 64 * 1024) {
      text += queue_.front();
      queued_bytes_ -= queue_.front().size();
      queue_.pop_front();
    }
    held.unlock();
    bool written = write_text(text);
    held.lock();
    // Drops are reported only once the queue is empty, so the notice follows the kept lines. Only
    // the count that was written is subtracted, because more lines may have been dropped while the
    // lock was released.
    if (written && queue_.empty() && dropped_unreported_ > 0) {
      // The log has taken every line kept: say how many it missed, where
      // they would have been.
      const uint64_t unreported = dropped_unreported_;
      held.unlock();
      written = write_text(
          fmt::format("request log: {} lines dropped while the log was not taking them\n", unreported));
      held.lock();
      if (written) dropped_unreported_ -= unreported;
    }
    // Once stopping, a failed write ends the thread without the final count line.
    if (!written && stopping_) return;
  }
  const uint64_t dropped = dropped_;
  held.unlock();
  // Written after `stopping_` was set, so the deadline still bounds this last write.
  if (dropped > 0) write_text(fmt::format("request log: {} lines dropped in all\n", dropped));
}

}  // namespace kdr::serve
