// A tiny HTTP server on 127.0.0.1 for the failure cases a real server does
// not show on demand: answers written by the test (a page in place of the
// file, a bad Content-Range, a garbled status line, huge headers), a body cut
// short, a server that never answers, stalls or drips its answer, a passing
// 503. Requests on one connection are answered in turn; connections are
// served one at a time.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kdr::testing {

struct CannedRequest {
  std::string method;
  std::string path;
  std::map<std::string, std::string> headers;  // names in lower case
};

struct CannedResponse {
  std::string bytes;   // status line, headers and body, sent as they are
  bool close = false;  // close the connection once sent
  // Send the first `sent_at_once` bytes (none by default), then nothing
  // more, and keep the connection open: a server that stalls.
  bool hang = false;
  // When not zero, `bytes` go out this many a second, one at a time, until
  // the client gives up or the server stops.
  unsigned drip_bytes_per_second = 0;
  size_t sent_at_once = 0;  // bytes sent before the drip or the stall starts (the head, say)
};

class CannedHttpServer {
 public:
  using Handler = std::function<CannedResponse(const CannedRequest&)>;
  explicit CannedHttpServer(Handler handler);
  ~CannedHttpServer();
  CannedHttpServer(const CannedHttpServer&) = delete;
  CannedHttpServer& operator=(const CannedHttpServer&) = delete;

  std::string url(std::string_view path) const;
  // Requests answered (or left hanging) so far.
  std::vector<CannedRequest> requests() const;

  // A 206 answer to `request`'s Range over `file` (200 with all of it when
  // the request has none), carrying `etag` when it is not empty.
  static CannedResponse serve_range(const std::string& file, const CannedRequest& request, const std::string& etag);

 private:
  void run();
  void serve(int fd);
  // Sends `bytes` over `fd`, all at once or dripped; false when the client
  // went away or the server is stopping.
  bool send(int fd, const CannedResponse& response);
  Handler handler_;
  int listen_fd_ = -1;
  int stop_pipe_[2] = {-1, -1};
  int port_ = 0;
  mutable std::mutex mutex_;
  std::vector<CannedRequest> requests_;
  std::thread thread_;
};

}  // namespace kdr::testing
