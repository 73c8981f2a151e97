/*
 * Turns "ADDRESS:PORT" text into a BindAddress, opens a non-blocking listening socket from it, and
 * runs an Acceptor thread. That thread polls the socket alongside an eventfd and passes each
 * accepted descriptor to the ConnectionPool. The pool gates accepting through wait_for_room().
 * stop() writes the eventfd and joins the thread before it closes either descriptor, so the thread
 * never polls a closed one.
 */
#include "kelvadorin/serve/listener.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>

#include <fmt/format.h>

#include "kelvadorin/serve/connection_pool.hpp"
#include "kelvadorin/tools/text.hpp"

namespace kdr::serve {

std::expected<BindAddress, std::string> parse_bind_address(std::string_view text) {
  // The last colon splits, so a bracketed IPv6 host keeps its own colons: "[::1]:8080" gives host
  // "[::1]" and port "8080"; a colon at 0 means an empty host.
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0)
    return std::unexpected(fmt::format("expected ADDRESS:PORT, got '{}'", text));
  BindAddress bind;
  std::string_view host = text.substr(0, colon), port = text.substr(colon + 1);
  // Only a bracketed host is taken as IPv6; an unbracketed IPv6 address fails inet_pton under
  // AF_INET below.
  if (host.starts_with('[') && host.ends_with(']')) {
    host = host.substr(1, host.size() - 2);
    bind.ipv6 = true;
  }
  bind.address = std::string(host);
  // Sized for the larger, IPv6, address; the result only proves the text parses, and listen_on
  // parses it again into the socket address.
  unsigned char probe[sizeof(in6_addr)];
  if (::inet_pton(bind.ipv6 ? AF_INET6 : AF_INET, bind.address.c_str(), probe) != 1)
    return std::unexpected(fmt::format("'{}' is not an IPv4 address (or an IPv6 one in brackets)", host));
  // The uint16_t parse bounds the port; 0 is accepted, and the kernel then picks a free port.
  auto value = parse_decimal<uint16_t>(port);
  if (!value) return std::unexpected(fmt::format("'{}' is not a port number (0 to 65535)", port));
  bind.port = *value;
  return bind;
}

ToolResult<int> listen_on(const BindAddress& bind, std::string& url) {
  sockaddr_storage address{};
  socklen_t length = 0;
  if (bind.ipv6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&address);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(bind.port);
    ::inet_pton(AF_INET6, bind.address.c_str(), &a->sin6_addr);
    length = sizeof(*a);
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&address);
    a->sin_family = AF_INET;
    a->sin_port = htons(bind.port);
    ::inet_pton(AF_INET, bind.address.c_str(), &a->sin_addr);
    length = sizeof(*a);
  }
  const std::string shown = bind.ipv6 ? fmt::format("[{}]:{}", bind.address, bind.port)
                                      : fmt::format("{}:{}", bind.address, bind.port);
  // Non-blocking, so an accept4 after poll cannot block when a connection has gone away meanwhile.
  const int fd = ::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    const int err = errno;
    return std::unexpected(
        ToolError::coded(ErrorCode::Io, fmt::format("cannot listen on {}: {}", shown, std::strerror(err)), err));
  }
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  // errno is saved before close() so the close cannot overwrite the reason reported.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd, 1024) != 0) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(
        ToolError::coded(ErrorCode::Io, fmt::format("cannot listen on {}: {}", shown, std::strerror(err)), err));
  }
  sockaddr_storage bound{};
  socklen_t bound_length = sizeof(bound);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &bound_length);
  const uint16_t port = ntohs(bind.ipv6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                        : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  url = bind.ipv6 ? fmt::format("http://[{}]:{}/", bind.address, port) : fmt::format("http://{}:{}/", bind.address, port);
  return fd;
}

int Acceptor::start(int listen_fd, ConnectionPool& pool) {
  stop_fd_ = ::eventfd(0, EFD_CLOEXEC);
  // On failure no thread is started and `listen_fd` is not kept, so the caller still owns it.
  if (stop_fd_ < 0) return errno;
  listen_fd_ = listen_fd;
  // `pool` is captured by reference and must outlive the thread, which runs until stop() joins it.
  thread_ = std::thread([this, &pool] { accept_connections(pool); });
  return 0;
}

// Takes each new connection and hands it to the pool, until the server
// stops.
void Acceptor::accept_connections(ConnectionPool& pool) {
  pollfd waits[2] = {{listen_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
  while (true) {
    // Blocks while the pool is full, leaving new connections in the kernel's backlog; false ends
    // the thread.
    if (!pool.wait_for_room()) return;
    if (::poll(waits, 2, -1) < 0 && errno != EINTR) return;
    // A stop wins over any connection waiting at the same moment.
    if (waits[1].revents != 0) return;
    if (waits[0].revents == 0) continue;
    sockaddr_storage address{};
    socklen_t length = sizeof(address);
    const int fd = ::accept4(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      // Out of descriptors: the idle sweep and finished connections make
      // room; a moment's pause keeps this from spinning meanwhile.
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      // Any other failure, such as a connection that went away before it was taken, is simply
      // retried.
      continue;
    }
    // From here the pool owns `fd`.
    pool.hand_over(fd, reinterpret_cast<sockaddr*>(&address), length);
  }
}

void Acceptor::stop() {
  // A negative `stop_fd_` means never started or already stopped, so the destructor's call after
  // an explicit stop() does nothing.
  if (stop_fd_ < 0) return;
  ::eventfd_write(stop_fd_, 1);
  if (thread_.joinable()) thread_.join();
  ::close(listen_fd_);
  ::close(stop_fd_);
  listen_fd_ = stop_fd_ = -1;
}

}  // namespace kdr::serve
