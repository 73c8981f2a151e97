/*
 * Implements the byte sink over a POSIX descriptor with write, lseek, fsync and close. Each call
 * turns a failure into an IoError from errno.
 */
#include "kelvadorin/dat/posix_sink.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace kdr {

PosixSink::~PosixSink() {
  if (fd_ >= 0) ::close(fd_);
}

IoResult<size_t> PosixSink::write_some(ByteView data) {
  // write may accept fewer bytes than given, so the caller gets that count and must write the rest
  // itself.
  ssize_t n = ::write(fd_, data.data(), data.size());
  if (n < 0) return std::unexpected(IoError::from_errno(errno));
  return static_cast<size_t>(n);
}

IoResult<uint64_t> PosixSink::position() {
  off_t at = ::lseek(fd_, 0, SEEK_CUR);
  if (at < 0) return std::unexpected(IoError::from_errno(errno));
  return static_cast<uint64_t>(at);
}

IoResult<void> PosixSink::seek(uint64_t offset) {
  if (::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) return std::unexpected(IoError::from_errno(errno));
  return {};
}

IoResult<void> PosixSink::close() {
  if (fd_ < 0) return {};
  int rc = ::close(fd_);
  // The descriptor is cleared before rc is checked, so a failed close is not retried and the
  // destructor will not close it again.
  fd_ = -1;
  if (rc != 0) return std::unexpected(IoError::from_errno(errno));
  return {};
}

IoResult<std::unique_ptr<ByteSink>> create_file_for_writing(const std::filesystem::path& path) {
  // O_CLOEXEC keeps the descriptor out of programs started by exec.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(IoError::from_errno(errno));
  return std::make_unique<PosixSink>(fd);
}

IoResult<void> PosixSink::sync() {
  if (::fsync(fd_) != 0) return std::unexpected(IoError::from_errno(errno));
  return {};
}

}  // namespace kdr
