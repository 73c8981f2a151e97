// How a tool operation runs, the same for every operation that takes it:
// its threads, where it reports progress, the file system it works through
// and how it fetches an input given by URL. What an operation does goes in
// its own arguments; this is only how it goes about it, so results never
// depend on it.
//
// Threading: the options are read on the calling thread; the progress
// callback is called there too.
#pragma once

#include <algorithm>

#include "kelvadorin/dat/archive/writer.hpp"
#include "kelvadorin/tools/io/file_system.hpp"
#include "kelvadorin/tools/net/http_options.hpp"
#include "kelvadorin/tools/run/progress.hpp"

namespace kdr {

struct RunOptions {
  // Threads at work, the caller's among them: 1 does everything on the
  // caller's thread. Values above MAX_THREADS are taken as MAX_THREADS, 0 as
  // 1; when no thread can be started the caller's thread does the work.
  unsigned threads = 1;
  // Told the bytes done so far and in all; what a byte is (stored, decoded,
  // read) each operation says.
  ByteProgress progress = {};
  // Where files are read and written; the real file system when null.
  // Operations that work only through a reader they are given ignore it.
  FileSystem* file_system = nullptr;
  // How an input given as an http:// or https:// URL is fetched.
  HttpOptions http = {};

  // The most threads any operation starts: the archive writer's own limit,
  // so one number bounds every command and the C and Python interfaces.
  static constexpr unsigned MAX_THREADS = WriterOptions::MAX_THREADS;

  unsigned thread_count() const { return std::clamp(threads, 1u, MAX_THREADS); }
  FileSystem& files() const { return file_system ? *file_system : FileSystem::posix(); }
};

}  // namespace kdr
