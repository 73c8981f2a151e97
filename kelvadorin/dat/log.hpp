// The data library's log records. The library writes nothing anywhere: it
// hands each record to the sink the program installed, and drops it when
// none is installed. The one record it emits is the archive writer's warning
// that zstd could not encode a payload (the payload is then stored raw).
//
// Threading: install the sink before any other thread uses the library; a
// sink is called on the thread that emits the record, possibly several at
// once.
#pragma once

#include <string_view>

namespace kdr {

enum class LogLevel { Warning };

struct LogRecord {
  LogLevel level;
  std::string_view target;  // e.g. ARCHIVE_LOG_TARGET
  std::string_view message;
};

// The target of the archive writer's records.
inline constexpr std::string_view ARCHIVE_LOG_TARGET = "kelvadorin_dat::archive";

using LogSink = void (*)(const LogRecord& record);

// Installs `sink` for every later record; nullptr drops them (the default).
void set_log_sink(LogSink sink);

// Hands `record` to the installed sink, if any.
void emit_log(const LogRecord& record);

}  // namespace kdr
