// One URL fetched by ranges over HTTP(S) with libcurl: a single connection,
// reused from request to request, bounded retries of transient failures, each
// request bounded in time (transfer_limit_ms), and every other failure as a
// message that names the URL (as shown_url shows it) and what the server did.
//
// Threading: a client belongs to one thread at a time (HttpSource holds its
// lock around every request); its traffic may be read from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "kelvadorin/dat/utils.hpp"
#include "kelvadorin/tools/net/http_options.hpp"

namespace kdr {

// What a range request got back. `status` is 206 with the range filled, 200
// when the server sent the whole body instead (nothing of it is kept), or 416
// when the range starts past the end (`total` then says where the end is).
struct RangeReply {
  long status = 0;
  uint64_t first = 0;  // the Content-Range the server stated
  uint64_t last = 0;
  std::optional<uint64_t> total;
  std::string etag;
  std::string last_modified;
  std::string content_type;  // the media type, without parameters
  std::string content_type_value;  // the whole Content-Type value, parameters included
  std::optional<uint64_t> content_length;
  size_t received = 0;  // body bytes written into the caller's buffer
  bool stopped = false;  // a streamed body's reader dropped the transfer
};

// A GET whose body the caller reads as it arrives: several ranges in one
// request (a multipart/byteranges answer), which no buffer is sized for.
struct StreamedGet {
  std::string range = {};       // the Range value, "bytes=..."
  uint64_t asked_bytes = 0;     // the bytes the ranges cover, for the time a request may take
  // Told a 206's headers before its first body byte, and again when a retry
  // starts the body over; false drops the transfer.
  std::function<bool(const RangeReply&)> start = {};
  // Told the body in pieces; false drops the transfer.
  std::function<bool(ByteView)> data = {};
};

class HttpClient {
 public:
  HttpClient(std::string url, HttpOptions options);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  const std::string& url() const { return url_; }
  // The URL as messages show it (shown_url): without credentials or query values.
  const std::string& shown() const { return shown_url_; }
  // The requests this client has sent so far and the body bytes they brought.
  HttpTraffic traffic() const { return {requests_.load(), bytes_.load()}; }
  // Ends the request in progress within a second (it fails with "the
  // archive is closed"), and fails every later one the same way: for an
  // owner closing while another thread waits on a silent server. Safe from
  // any thread.
  void interrupt() { interrupted_.store(true, std::memory_order_relaxed); }

  // GET bytes=first..first+into.size()-1 into `into`, sending `if_range` as
  // If-Range when it is not empty. A 206 must carry that range in full, or
  // its part up to the end of the file; 200 and 416 come back as replies for the caller to judge; any other
  // status, a connection or TLS failure, a timeout or a short body fails with
  // the URL in the message. Connection resets and 502/503/504 are tried again
  // a few times, waiting longer each time.
  IoResult<RangeReply> get_range(uint64_t first, std::span<std::byte> into, const std::string& if_range);
  // A GET of `get.range` whose 206 body goes to `get`'s callbacks rather
  // than a buffer: the answer comes back for the caller to judge (its
  // Content-Range or multipart framing, how much came), with the failures
  // and retries of get_range. Other statuses are as get_range gives them.
  IoResult<RangeReply> get_streamed(const StreamedGet& get, const std::string& if_range);

  // Attempts before giving up on a transient failure, and the first wait.
  static constexpr int kAttempts = 4;
  static constexpr long kFirstBackoffMs = 100;

 private:
  struct Attempt;
  // Runs the transfer set up on curl_, watching for a silence as long as the
  // timeout; returns its CURLcode.
  int perform(Attempt& a);
  IoResult<RangeReply> attempt(uint64_t first, std::span<std::byte> into, const StreamedGet* stream,
                               const std::string& if_range, bool& transient);

  std::string url_;
  std::string shown_url_;
  HttpOptions options_;
  void* curl_ = nullptr;   // CURL*, set up afresh for each request
  void* multi_ = nullptr;  // CURLM*, kept so the connection is reused
  std::atomic<uint64_t> requests_{0};
  std::atomic<uint64_t> bytes_{0};
  std::atomic<bool> interrupted_{false};
};

// How long a request for `bytes` bytes may take in all, in milliseconds: the
// timeout plus one second per 16 KiB asked for.
uint64_t transfer_limit_ms(long timeout_seconds, uint64_t bytes);

}  // namespace kdr
