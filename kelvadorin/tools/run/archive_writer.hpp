// Starting an archive writer for a command run: its compression workers
// never take the interrupting signals (SIGINT, SIGTERM, SIGHUP, SIGQUIT), so
// the command line's interrupt handler runs on the thread that adds the
// payloads and never while that thread is between making a temporary file
// and listing it for removal (see InterruptsBlocked).
//
// Threading: the writer belongs to the calling thread, as any writer does.
#pragma once

#include <memory>

#include "kelvadorin/dat/archive/writer.hpp"

namespace kdr {

// KdrStreamWriter::create over `sink`, its workers started with the
// interrupting signals blocked; the calling thread's mask is as it was.
Result<KdrStreamWriter> start_archive_writer(std::unique_ptr<ByteSink> sink, WriterOptions options);

}  // namespace kdr
