/*
 * Keeps the one process-wide sink in an atomic pointer. The release store pairs with the acquire
 * load, so an emitting thread sees the sink fully installed.
 */
#include "kelvadorin/dat/log.hpp"

#include <atomic>

namespace kdr {

namespace {
std::atomic<LogSink> installed{nullptr};
}  // namespace

void set_log_sink(LogSink sink) { installed.store(sink, std::memory_order_release); }

void emit_log(const LogRecord& record) {
  if (LogSink sink = installed.load(std::memory_order_acquire)) sink(record);
}

}  // namespace kdr
