/*
 * Runs a loopback HTTP server on one thread, with every answer chosen by a test's handler. The
 * constructor binds a port picked by the system and starts run. run polls the listening socket
 * together with a stop pipe and serves each accepted connection to its end before accepting the
 * next. serve splits the incoming bytes into request heads at blank lines, records each request
 * under the mutex that requests() also takes, and sends the handler's reply through send, which
 * can drip it out or stall. The destructor writes to the stop pipe, which wakes any poll, then
 * joins the thread.
 */
#include "kelvadorin/testing/canned_http_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>

#include <fmt/format.h>

namespace kdr::testing {

CannedHttpServer::CannedHttpServer(Handler handler) : handler_(std::move(handler)) {
  // If the pipe, socket, bind or listen fails, the thread never starts and port_ stays 0.
  if (::pipe(stop_pipe_) != 0) return;
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // addr's port is 0, so the system picks a free one; getsockname then reads back the port that
  // was chosen.
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 16) != 0 || ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    return;
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { run(); });
}

CannedHttpServer::~CannedHttpServer() {
  // Nothing ever reads this byte, so the pipe stays readable and every later poll of it returns at
  // once.
  if (stop_pipe_[1] >= 0) (void)!::write(stop_pipe_[1], "x", 1);
  if (thread_.joinable()) thread_.join();
  for (int fd : {listen_fd_, stop_pipe_[0], stop_pipe_[1]})
    if (fd >= 0) ::close(fd);
}

std::string CannedHttpServer::url(std::string_view path) const {
  return fmt::format("http://127.0.0.1:{}/{}", port_, path);
}

std::vector<CannedRequest> CannedHttpServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void CannedHttpServer::run() {
  while (true) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    // A failed poll is simply retried.
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents) return;
    const int fd = ::accept(listen_fd_, nullptr, nullptr);
    if (fd < 0) continue;
    // serve blocks until the connection ends, so a stalled answer holds back later connections
    // until that client closes or the server stops.
    serve(fd);
    ::close(fd);
  }
}

void CannedHttpServer::serve(int fd) {
  std::string pending;
  bool hanging = false;
  while (true) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents) return;
    char buf[4096];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return;
    // After a stall, input is still read but thrown away, so the client gets no more answers yet
    // can still close the connection.
    if (hanging) continue;
    pending.append(buf, static_cast<size_t>(n));
    size_t end;
    // Several heads that arrived in one read are answered in order; a partial head waits in
    // pending for more bytes.
    while ((end = pending.find("\r\n\r\n")) != std::string::npos) {
      const std::string head = pending.substr(0, end);
      pending.erase(0, end + 4);
      CannedRequest request;
      size_t line_end = head.find("\r\n");
      const std::string first = head.substr(0, line_end);
      // For "GET /a.kdr HTTP/1.1", sp1 is 3 and sp2 is 10, giving method "GET" and path "/a.kdr".
      const size_t sp1 = first.find(' '), sp2 = first.find(' ', sp1 + 1);
      request.method = first.substr(0, sp1);
      request.path = first.substr(sp1 + 1, sp2 - sp1 - 1);
      while (line_end != std::string::npos) {
        const size_t next = head.find("\r\n", line_end + 2);
        // Each header line runs from after one CRLF to the next; the last line has no CRLF and
        // runs to the end of the head.
        const std::string line = head.substr(line_end + 2, next == std::string::npos ? std::string::npos : next - line_end - 2);
        const size_t colon = line.find(':');
        if (colon != std::string::npos) {
          std::string name = line.substr(0, colon);
          std::ranges::transform(name, name.begin(), [](unsigned char c) { return std::tolower(c); });
          std::string value = line.substr(colon + 1);
          value.erase(0, value.find_first_not_of(' '));
          // A repeated header keeps only its last value; only leading spaces are trimmed from
          // values.
          request.headers[name] = value;
        }
        line_end = next;
      }
      CannedResponse response = handler_(request);
      {
        std::lock_guard lock(mutex_);
        // The request is recorded before anything is sent, so a request whose answer stalls is
        // still listed.
        requests_.push_back(request);
      }
      if (response.hang) {
        hanging = true;
        CannedResponse first = response;
        // A stall sends at most sent_at_once bytes with the drip turned off, then answers nothing
        // more on this connection.
        first.bytes.resize(std::min(response.sent_at_once, response.bytes.size()));
        first.drip_bytes_per_second = 0;
        if (!send(fd, first)) return;
        break;
      }
      if (!send(fd, response) || response.close) return;
    }
  }
}

bool CannedHttpServer::send(int fd, const CannedResponse& response) {
  const std::string_view bytes = response.bytes;
  // Without a drip everything goes at once; with a drip, only the first sent_at_once bytes do.
  const size_t at_once = response.drip_bytes_per_second == 0 ? bytes.size() : std::min(response.sent_at_once, bytes.size());
  for (size_t sent = 0; sent < at_once;) {
    const ssize_t w = ::send(fd, bytes.data() + sent, at_once - sent, MSG_NOSIGNAL);
    if (w <= 0) return false;
    sent += static_cast<size_t>(w);
  }
  if (at_once == bytes.size()) return true;
  // At 4 bytes a second the gap is 250 ms; rates above 1000 a second give a 0 ms gap.
  const int gap_ms = static_cast<int>(1000 / response.drip_bytes_per_second);
  for (const char byte : bytes.substr(at_once)) {
    if (::send(fd, &byte, 1, MSG_NOSIGNAL) != 1) return false;
    // Waits for the next byte's turn; a stop, or the client hanging up, ends the drip.
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    // A return of 0 means the gap passed quietly. Data or a hang-up from the client, the stop
    // pipe, or a poll error ends the drip.
    if (::poll(fds, 2, gap_ms) != 0) return false;
  }
  return true;
}

CannedResponse CannedHttpServer::serve_range(const std::string& file, const CannedRequest& request,
                                             const std::string& etag) {
  const std::string tag = etag.empty() ? "" : fmt::format("ETag: {}\r\n", etag);
  auto range = request.headers.find("range");
  uint64_t first = 0, last = 0;
  // %lu reads into the uint64_t fields. A missing Range, one without both ends, or a start at or
  // past the end of the file gets the whole file with 200.
  if (range == request.headers.end() ||
      std::sscanf(range->second.c_str(), "bytes=%lu-%lu", &first, &last) != 2 || first >= file.size())
    return {fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n{}\r\n{}", file.size(), tag, file)};
  // The end is clamped to the file: bytes=5-999 over a 10-byte file answers bytes 5-9/10 with
  // Content-Length 5.
  last = std::min<uint64_t>(last, file.size() - 1);
  return {fmt::format("HTTP/1.1 206 Partial Content\r\nContent-Range: bytes {}-{}/{}\r\nContent-Length: {}\r\n{}\r\n{}",
                      first, last, file.size(), last - first + 1, tag, file.substr(first, last - first + 1))};
}

}  // namespace kdr::testing
