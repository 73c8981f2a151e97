// HTTP for the server's tests: requests through libcurl (a real client, as
// any program would send them), and raw bytes over a socket for the requests
// no proper client sends.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace kdr::testing {

struct HttpReply {
  long status = 0;  // 0 when the request failed; `error` says why
  std::map<std::string, std::string> headers;  // names in lower case; the last of each
  std::string body;
  std::string error;
  std::chrono::microseconds elapsed{0};
  // The header's value, or "" when it was not sent.
  std::string header(const std::string& lower_case_name) const;
};

struct HttpRequest {
  std::string method = "GET";
  std::vector<std::string> headers = {};  // "Name: value"
  // Sent as given, "../" and all, instead of normalised by the client.
  bool path_as_is = true;
  long timeout_ms = 60'000;
};

HttpReply http_fetch(const std::string& url, const HttpRequest& request = {});

// A TCP connection to 127.0.0.1:port for hand-made requests; closed with the object.
class RawConnection {
 public:
  // `receive_buffer`: the socket's receive buffer in bytes, set before
  // connecting so that the server's window is that small (0: the default).
  explicit RawConnection(int port, int receive_buffer = 0);
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;
  bool connected() const { return fd_ >= 0; }
  int descriptor() const { return fd_; }
  // Sends all of `bytes`; false when the connection refused them.
  bool send(std::string_view bytes);
  // Reads until the peer closes or `timeout` passes with nothing new.
  std::string read_until_closed(std::chrono::milliseconds timeout);
  // Whether the peer closed the connection (or reset it) within `timeout`.
  bool closed_by_peer(std::chrono::milliseconds timeout);
  // Closes at once with a reset instead of an orderly close.
  void reset();

 private:
  int fd_ = -1;
};

}  // namespace kdr::testing
