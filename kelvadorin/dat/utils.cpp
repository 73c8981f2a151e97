/*
 * Implements the byte source and sink interfaces over POSIX descriptors and over memory. It also
 * provides loops that turn partial reads and writes into whole ones. write_all and
 * read_exact_at_compat call write_some or read_at through retrying until the span is used up. They
 * treat a zero-length result as failure, so a sink that accepts nothing or a file that ends early
 * cannot make them loop forever. BufferedSink gathers small writes before handing them to its
 * inner sink's write_all.
 */
#include "kelvadorin/dat/utils.hpp"
#include "kelvadorin/dat/internal/propagate.hpp"
#include "kelvadorin/dat/retrying.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kdr {

IoResult<void> ByteSink::write_all(ByteView data) {
  while (!data.empty()) {
    auto n = retrying([&] { return write_some(data); });
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return std::unexpected(IoError::write_zero());
    // Shrinking the view by the accepted count resumes exactly after the bytes already written.
    data = data.subspan(*n);
  }
  return {};
}

IoResult<uint64_t> FileExtPolyfill::len_compat(const ByteSource& file) { return file.length(); }

IoResult<void> FileExtPolyfill::read_exact_at_compat(const ByteSource& file, std::span<std::byte> buffer,
                                                     uint64_t offset) {
  while (!buffer.empty()) {
    auto n = retrying([&] { return file.read_at(buffer, offset); });
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return std::unexpected(IoError::unexpected_eof());
    buffer = buffer.subspan(*n);
    // The offset advances with the buffer so that the next positioned read continues where this
    // one stopped.
    offset += *n;
  }
  return {};
}

// Copying is deleted, so one object owns the descriptor that is closed here.
PosixSource::~PosixSource() { ::close(fd_); }

IoResult<uint64_t> PosixSource::length() const {
  struct stat st{};
  if (::fstat(fd_, &st) != 0) return std::unexpected(IoError::from_errno(errno));
  return static_cast<uint64_t>(st.st_size);
}

IoResult<size_t> PosixSource::read_at(std::span<std::byte> out, uint64_t offset) const {
  // Offsets above INT64_MAX cannot be given to pread as an off_t, so they read as end of input (0
  // bytes).
  if (offset > static_cast<uint64_t>(INT64_MAX)) return 0;
  ssize_t n = ::pread(fd_, out.data(), out.size(), static_cast<off_t>(offset));
  if (n < 0) return std::unexpected(IoError::from_errno(errno));
  return static_cast<size_t>(n);
}

IoResult<std::unique_ptr<ByteSource>> open_file_for_reading(const std::filesystem::path& path) {
  // O_CLOEXEC keeps the descriptor out of programs started with exec. On success, ownership passes
  // to the PosixSource.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(IoError::from_errno(errno));
  return std::make_unique<PosixSource>(fd);
}

IoResult<size_t> MemorySource::read_at(std::span<std::byte> out, uint64_t offset) const {
  if (offset >= bytes_.size()) return 0;
  // For example, with 10 bytes held, offset 8 and 4 bytes asked, 2 bytes are copied.
  size_t n = static_cast<size_t>(std::min<uint64_t>(out.size(), bytes_.size() - offset));
  std::memcpy(out.data(), bytes_.data() + offset, n);
  return n;
}

IoResult<size_t> MemorySink::write_some(ByteView data) {
  if (data.empty()) return 0;
  uint64_t end = pos_ + data.size();
  // resize zero-fills the new bytes. With 4 bytes held and pos_ at 6 after a seek, writing 2 bytes
  // grows the buffer to 8, and bytes 4 and 5 are 0.
  if (end > bytes_.size()) bytes_.resize(static_cast<size_t>(end));
  std::memcpy(bytes_.data() + pos_, data.data(), data.size());
  pos_ = end;
  return data.size();
}

IoResult<void> BufferedSink::write_all(ByteView data) {
  // With capacity 8 and 5 bytes buffered, 4 more bytes flush the 5 and are then buffered. 10 more
  // bytes go straight to the inner sink after the flush. Flushing first keeps the bytes in order.
  if (buf_.size() + data.size() > capacity_) {
    KDR_TRY(flush());
    if (data.size() >= capacity_) return inner_.write_all(data);
  }
  buf_.insert(buf_.end(), data.begin(), data.end());
  return {};
}

IoResult<void> BufferedSink::flush() {
  if (buf_.empty()) return {};
  auto r = inner_.write_all(buf_);
  buf_.clear();
  return r;
}

}  // namespace kdr
