#include "kelvadorin/tools/run/archive_writer.hpp"

#include "kelvadorin/tools/base/interrupts_blocked.hpp"

namespace kdr {

Result<KdrStreamWriter> start_archive_writer(std::unique_ptr<ByteSink> sink, WriterOptions options) {
  // The writer starts every worker inside create, and a thread begins with
  // its creator's mask.
  InterruptsBlocked blocked;
  return KdrStreamWriter::create(std::move(sink), options);
}

}  // namespace kdr
