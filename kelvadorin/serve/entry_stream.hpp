// An entry's decoded bytes handed over in pieces as a socket takes them: the
// reader's streaming read (as `kdr cat` streams an entry) runs on a thread of
// its own, started by the first read, and waits while the socket is slow, so
// a request never holds more than the read's two 1 MiB buffers and the
// decoder's window, whatever the entry's size.
//
// Threading: read() from one thread at a time (the connection's); the
// decoding thread is the stream's own and ends with it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>

#include "kelvadorin/serve/response.hpp"

namespace kdr::serve {

// The streams the server decodes at once, whatever the number of
// connections: each holds up to two 1 MiB buffers, the decoder's window and
// a thread while its client reads.
inline constexpr unsigned MAX_ENTRY_STREAMS = 32;
// A place for one more stream, held by its body (see StreamedEntry) until it
// is sent or dropped; null when every place is taken.
std::shared_ptr<const void> take_stream_place();

class EntryStream {
 public:
  explicit EntryStream(StreamedEntry body) : body_(std::move(body)) {}
  // Stops the decoding where it is and waits for its thread.
  ~EntryStream();
  EntryStream(const EntryStream&) = delete;
  EntryStream& operator=(const EntryStream&) = delete;

  uint64_t length() const { return body_.length; }
  // Copies the next bytes of the stream into `out` (waiting for them to be
  // decoded): how many, 0 after the last, or nullopt when the entry cannot
  // be read, does not decode or does not have its hash; the bytes given
  // before that stay given.
  std::optional<size_t> read(std::span<char> out);

 private:
  enum class End { Running, Done, Failed };
  void decode();
  // Hands `piece` to the reader and waits until it is all taken; false once
  // the stream is stopped.
  bool offer(ByteView piece);
  void finish(End end);

  const StreamedEntry body_;
  std::mutex lock_;
  std::condition_variable changed_;
  ByteView offered_;
  size_t taken_ = 0;
  End end_ = End::Running;
  bool stopped_ = false;
  std::byte held_{};  // the last byte, while the whole entry's hash is checked
  std::thread decoder_;
};

}  // namespace kdr::serve
