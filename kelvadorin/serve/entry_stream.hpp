// An entry's decoded bytes handed over in pieces as a socket takes them: the
// reader's streaming read (as `kdr cat` streams an entry) runs on a thread of
// its own, started by the first read, and waits while the socket is slow, so
// a request never holds more than the read's two 1 MiB buffers and the
// decoder's window, whatever the entry's size.
//
// Threading: read() from one thread at a time (the connection's); the
// decoding thread is the stream's own and ends with it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "kelvadorin/serve/response.hpp"

namespace kdr::serve {

// The streams the server decodes at once, whatever the number of
// connections: each holds up to two 1 MiB buffers, the decoder's window and
// a thread while its client reads.
inline constexpr unsigned MAX_ENTRY_STREAMS = 32;
// A part of an entry too large to keep, this long or shorter, is decoded in
// its request and sent from memory, without a stream's place: a client
// looking at a few bytes of a large entry is never turned away because
// every place is taken.
inline constexpr uint64_t MAX_PART_WITHOUT_PLACE = 64 * 1024;

class EntryStream;

// One stream's place: what its client has taken so far, and the stream to
// stop should the place be given to another client.
class StreamPlace {
 public:
  using Clock = std::chrono::steady_clock;
  explicit StreamPlace(Clock::time_point began) : began_(began) {}
  StreamPlace(const StreamPlace&) = delete;
  StreamPlace& operator=(const StreamPlace&) = delete;

  // The client took `bytes` more.
  void took(uint64_t bytes) { taken_.fetch_add(bytes, std::memory_order_relaxed); }
  uint64_t taken() const { return taken_.load(std::memory_order_relaxed); }
  // Whether the place was given to another client (see StreamPlaces::take).
  bool given_up() const;

 private:
  friend class StreamPlaces;
  friend class EntryStream;
  // The stream to stop when the place is given up; null before it begins and after it ends.
  void attach(EntryStream* stream);
  void detach();
  // Gives the place up, stopping its stream (now, or as it begins) for `why`.
  void give_up(std::string why);

  const Clock::time_point began_;
  std::atomic<uint64_t> taken_ = 0;
  mutable std::mutex lock_;
  EntryStream* stream_ = nullptr;
  std::optional<std::string> given_up_because_;
};

// The places of the streams sent at once. A client that keeps up keeps its
// place as long as it reads; one that takes its answer slower than a
// minimum rate gives it up to a client asking for one while every place is
// taken, so a few slow readers cannot turn every other client away for
// hours. A stream stopped so ends its answer short (the request log says
// why), and its client may ask for the rest with a Range.
//
// Threading: take() from any thread; a place may be dropped on any thread.
// A StreamPlaces must outlive every place it gave.
class StreamPlaces {
 public:
  struct Policy {
    unsigned places = MAX_ENTRY_STREAMS;
    // What a stream's client must take on average, once it has had `grace`
    // to get going, to keep its place while others wait.
    uint64_t minimum_bytes_per_second = 256 * 1024;
    std::chrono::microseconds grace = std::chrono::seconds(10);
  };
  explicit StreamPlaces(Policy policy) : policy_(policy) {}
  StreamPlaces(const StreamPlaces&) = delete;
  StreamPlaces& operator=(const StreamPlaces&) = delete;

  // A place for a stream beginning at `now`: a free one, else that of the
  // slowest stream under the minimum rate past its grace, which is stopped;
  // null when every place is held by a stream that keeps up.
  std::shared_ptr<StreamPlace> take(StreamPlace::Clock::time_point now = StreamPlace::Clock::now());

 private:
  void release(StreamPlace* place);

  const Policy policy_;
  std::mutex lock_;
  std::vector<StreamPlace*> held_;
};

// The server's places, shared by every archive it serves.
StreamPlaces& server_stream_places();
// A place among the server's streams (server_stream_places().take()).
std::shared_ptr<StreamPlace> take_stream_place();

// The bytes [first, first + length) of `body`'s entry, decoded now and no
// further than they go: for a part small enough to send from memory. The
// whole entry's hash cannot be checked on a part; a read that fails is
// entry_failure's.
ToolResult<std::string> decode_part(const StreamedEntry& body);

class EntryStream {
 public:
  explicit EntryStream(StreamedEntry body);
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
  friend class StreamPlace;
  enum class End { Running, Done, Failed };
  // Stops the stream as its place is given up: the reader is told it failed.
  void stop_because(const std::string& why);
  void decode();
  // Hands `piece` to the reader and waits until it is all taken; false once
  // the stream is stopped.
  bool offer(ByteView piece);
  // Ends the stream, failed for `why` (for the request log) or done.
  void finish(End end, std::string why = {});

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
