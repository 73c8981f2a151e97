// The sink over a POSIX file: what create_file_for_writing returns, and what
// the tools' output files write through.
//
// Threading: one thread at a time.
#pragma once

#include <filesystem>
#include <memory>

#include "kelvadorin/dat/utils.hpp"

namespace kdr {

// A sink over an open file descriptor, which it owns and closes.
class PosixSink final : public ByteSink {
 public:
  explicit PosixSink(int fd) : fd_(fd) {}
  ~PosixSink() override;
  PosixSink(const PosixSink&) = delete;
  PosixSink& operator=(const PosixSink&) = delete;

  IoResult<size_t> write_some(ByteView data) override;
  IoResult<uint64_t> position() override;
  IoResult<void> seek(uint64_t offset) override;
  IoResult<void> close() override;
  // Flushes the file's data to stable storage (fsync).
  IoResult<void> sync();
  // The descriptor, or -1 once closed.
  int descriptor() const { return fd_; }

 private:
  int fd_;
};

// Creates or truncates `path`, permission bits 0666 before the umask.
IoResult<std::unique_ptr<ByteSink>> create_file_for_writing(const std::filesystem::path& path);

}  // namespace kdr
