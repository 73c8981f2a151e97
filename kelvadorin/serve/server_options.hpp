// What a server is told when it starts: where it listens, its threads, its
// bounds on connections and time, and where its request log goes. Apart
// from the server itself, so that the connection pool and the command read
// them without the server's header.
//
// Threading: a value; read by the server's threads once started.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace kdr::serve {

struct ServerOptions {
  // "ADDRESS:PORT": an IPv4 address, or an IPv6 one in brackets; port 0
  // takes a free port.
  std::string bind = "127.0.0.1:8080";
  // Threads answering requests, from 1 to kMaxThreads (kdr serve's --jobs,
  // one per processor it may run on unless told otherwise).
  unsigned threads = 1;
  unsigned max_connections = 1024;
  std::chrono::milliseconds idle_timeout = std::chrono::seconds(10);
  // Given each finished request: "GET /a/x/info 200 1234 56us", with what
  // cut it short after it ("(cut short: connection closed by the client)",
  // or "(no answer: ...)" with status 0); method and path with controls,
  // spaces and bytes that are not UTF-8 escaped as %XX. Called on the
  // serving threads: it must not wait. Empty: no log.
  std::function<void(std::string_view line)> request_log;

  static constexpr size_t kHeaderBytes = 16 * 1024;
  // Parameters a query may hold; a request with more is answered 414.
  static constexpr long kQueryParameters = 256;
  static constexpr unsigned kStallSeconds = 30;
  static constexpr unsigned kMaxThreads = 256;
};

}  // namespace kdr::serve
