// File access behind two small interfaces, so that the archive reader and
// writer run over POSIX files, memory, or a fault-injecting double in tests.
//
// Threading: sources are read through positioned reads only; the POSIX and
// memory sources serve any number of threads at once. A sink belongs to one
// thread at a time.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>

#include "kelvadorin/dat/coding.hpp"
#include "kelvadorin/dat/error.hpp"

namespace kdr {

template <class T>
using IoResult = std::expected<T, IoError>;

// A run of bytes of a file: `length` bytes from `first`.
struct ByteRange {
  uint64_t first = 0;
  uint64_t length = 0;
  uint64_t end() const { return first + length; }
  friend bool operator==(const ByteRange&, const ByteRange&) = default;
};

// Random-access read side. read_at has pread semantics: it may return fewer
// bytes than asked, 0 at the end, and never moves a shared position.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual IoResult<uint64_t> length() const = 0;
  virtual IoResult<size_t> read_at(std::span<std::byte> out, uint64_t offset) const = 0;
  // The largest read worth making on the chance that its bytes will be
  // wanted (the reader loading a whole index run to search it in memory).
  // A source where a large read is costly, such as one over a network,
  // returns less; smaller positioned reads are then made as they are needed.
  virtual uint64_t speculative_read_limit() const { return UINT64_MAX; }
  // A hint from a reader that has decoded an archive's header: it is about
  // to read [begin, end), the metadata and, when the index is no larger than
  // speculative_read_limit(), the index too, in pieces and some of them more
  // than once. A source where each read is costly may fetch the range whole
  // on the first read inside it. Returns whether the source then holds all
  // of [begin, end) in memory for as long as it lives, so that the reader
  // keeps no copy of its own; the default does nothing and returns false.
  // Called once, before the source is shared between threads.
  virtual bool will_read(uint64_t /*begin*/, uint64_t /*end*/) { return false; }
  // A hint from a reader about to read `ranges` (an index page, a page of
  // hashes): a source where each request is costly fetches those it does
  // not hold in one request and keeps them for the reads that follow. Safe
  // from any thread; a failure is left for those reads to report.
  virtual void will_read_together(std::span<const ByteRange> /*ranges*/) const {}
};

// Sequential write side with a position and seek. write_some may accept fewer
// bytes than offered.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  virtual IoResult<size_t> write_some(ByteView data) = 0;
  virtual IoResult<uint64_t> position() = 0;
  virtual IoResult<void> seek(uint64_t offset) = 0;
  virtual IoResult<void> flush() { return {}; }
  virtual IoResult<void> close() { return {}; }

  // Writes everything: interrupted writes are retried, and a write that
  // accepts nothing fails with "failed to write whole buffer".
  IoResult<void> write_all(ByteView data);
};

// Positioned reads on an open file, as the archive reader uses them.
struct FileExtPolyfill {
  // The file's current length, from its metadata.
  static IoResult<uint64_t> len_compat(const ByteSource& file);
  // Fills `buffer` from `offset`; retries interrupted reads, and a read that
  // returns nothing before the buffer is full fails with "failed to fill
  // whole buffer". An empty buffer succeeds without touching the file.
  static IoResult<void> read_exact_at_compat(const ByteSource& file, std::span<std::byte> buffer,
                                             uint64_t offset);
};

// A source over a file descriptor open for reading, which it owns and
// closes: what open_file_for_reading returns.
class PosixSource final : public ByteSource {
 public:
  explicit PosixSource(int fd) : fd_(fd) {}
  ~PosixSource() override;
  PosixSource(const PosixSource&) = delete;
  PosixSource& operator=(const PosixSource&) = delete;

  IoResult<uint64_t> length() const override;
  IoResult<size_t> read_at(std::span<std::byte> out, uint64_t offset) const override;
  int descriptor() const { return fd_; }

 private:
  int fd_;
};

// A POSIX file opened read-only. (The writing side, create_file_for_writing,
// is in posix_sink.hpp.)
IoResult<std::unique_ptr<ByteSource>> open_file_for_reading(const std::filesystem::path& path);

// An in-memory source owning its bytes.
class MemorySource final : public ByteSource {
 public:
  explicit MemorySource(Bytes bytes) : bytes_(std::move(bytes)) {}
  IoResult<uint64_t> length() const override { return bytes_.size(); }
  IoResult<size_t> read_at(std::span<std::byte> out, uint64_t offset) const override;
  const Bytes& bytes() const { return bytes_; }

 private:
  Bytes bytes_;
};

// A seekable writer over a growable in-memory buffer; writing past the end
// extends it (with zeros over any gap).
class MemorySink final : public ByteSink {
 public:
  IoResult<size_t> write_some(ByteView data) override;
  IoResult<uint64_t> position() override { return pos_; }
  IoResult<void> seek(uint64_t offset) override {
    pos_ = offset;
    return {};
  }
  const Bytes& bytes() const { return bytes_; }
  Bytes take() { return std::move(bytes_); }

 private:
  Bytes bytes_;
  uint64_t pos_ = 0;
};

// Collects small writes into blocks of `capacity` bytes before passing them on.
class BufferedSink {
 public:
  BufferedSink(ByteSink& inner, size_t capacity) : inner_(inner), capacity_(capacity) { buf_.reserve(capacity); }
  IoResult<void> write_all(ByteView data);
  IoResult<void> flush();

 private:
  ByteSink& inner_;
  size_t capacity_;
  Bytes buf_;
};

}  // namespace kdr
