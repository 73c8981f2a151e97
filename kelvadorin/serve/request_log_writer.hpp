// The request log written by a thread of its own: serving threads queue
// their lines and go on, so a log nobody reads (standard error into a paused
// pipe) never holds up an answer. At most kQueuedLines wait; lines beyond
// are dropped and counted, and a line saying how many is written once the
// log has taken the lines kept, and at stop.
//
// Threading: add() from any number of threads at once; stop() from one.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace kdr::serve {

class RequestLogWriter {
 public:
  // Writes to `fd` (left open) from a thread started here.
  explicit RequestLogWriter(int fd);
  ~RequestLogWriter() { stop(std::chrono::milliseconds(0)); }
  RequestLogWriter(const RequestLogWriter&) = delete;
  RequestLogWriter& operator=(const RequestLogWriter&) = delete;

  // Queues one line (ending in a newline); never waits for the log.
  void add(std::string_view line);
  // Writes what is queued for up to `grace` and a last line counting every
  // line dropped, then ends the thread; a log that takes nothing meanwhile
  // is abandoned.
  void stop(std::chrono::milliseconds grace);
  // Lines dropped so far.
  uint64_t dropped() const;

  // What waits while the log takes nothing: lines past either bound are
  // dropped (and counted), so a flood of long paths holds 1 MiB, not 4,096
  // of them.
  static constexpr size_t kQueuedLines = 4096;
  static constexpr size_t kQueuedBytes = 1 << 20;

 private:
  void run();
  // Writes all of `text` unless the deadline passes first; false then, or
  // when the log refuses it.
  bool write_text(std::string_view text);

  const int fd_;
  mutable std::mutex lock_;
  std::condition_variable wake_;
  std::deque<std::string> queue_;
  size_t queued_bytes_ = 0;
  uint64_t dropped_ = 0;             // in all
  uint64_t dropped_unreported_ = 0;  // since the last line that said so
  bool stopping_ = false;
  std::chrono::steady_clock::time_point give_up_at_ = std::chrono::steady_clock::time_point::max();
  std::thread thread_;
};

}  // namespace kdr::serve
