// Listening: the address to bind checked, the listening socket, and the
// thread that accepts each new connection and hands it to the connection
// pool, waiting while the pool is at its limit.
//
// Threading: the Acceptor is started and stopped from one thread; its own
// thread is the only one accepting.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <thread>

#include "kelvadorin/tools/error.hpp"

namespace kdr::serve {

class ConnectionPool;

// "ADDRESS:PORT" split and checked, or the message saying what is wrong.
struct BindAddress {
  std::string address;
  uint16_t port = 0;
  bool ipv6 = false;
};
std::expected<BindAddress, std::string> parse_bind_address(std::string_view text);

// The listening socket, bound here so that a failure says why; `url` is set
// to "http://ADDRESS:PORT/" with the port really bound.
ToolResult<int> listen_on(const BindAddress& bind, std::string& url);

class Acceptor {
 public:
  Acceptor() = default;
  ~Acceptor() { stop(); }
  Acceptor(const Acceptor&) = delete;
  Acceptor& operator=(const Acceptor&) = delete;

  // Accepts connections on `listen_fd` for `pool` until stop(); 0, or the
  // errno of why the thread could not be started (`listen_fd` is then left
  // to the caller).
  int start(int listen_fd, ConnectionPool& pool);
  // Stops accepting and closes the listening socket. The pool must have
  // stopped accepting first, so the thread is not left waiting for room.
  void stop();

 private:
  void accept_connections(ConnectionPool& pool);

  int listen_fd_ = -1;
  // Wakes the thread when the server stops.
  int stop_fd_ = -1;
  std::thread thread_;
};

}  // namespace kdr::serve
