// The HTTP side of kdr serve: requests handed to the routes, the request
// log and a graceful stop, around listening (listener.hpp), the threads and
// connections (connection_pool.hpp) and answers made into the library's
// responses (mhd_response.hpp).
//
// Bounds: at most `max_connections` open connections (when a new one
// arrives at the limit, the connection that has done nothing the longest is
// closed to make room: idle, still sending its request, or no longer taking
// its answer, so neither idle sockets nor slow clients lock out a real
// one); a request line and headers of at most about kHeaderBytes, which
// must arrive whole within `idle_timeout` of the connection's last answer
// (an idle keep-alive is closed then too); a GET or HEAD that announces a
// body, any request whose body's framing is ambiguous, and any other
// method are answered at once and their connections closed, so no body is
// ever read; a connection that stalls mid-response is closed after
// kStallSeconds. Connections are served by a fixed pool of threads, each
// polling many sockets, so no client holds a thread while it is slow; one
// more thread accepts them and spreads them evenly over the pool. With one
// thread per processor the process may run on, each thread is kept on its
// own processor. Heavy requests (Routes::is_heavy) are answered by as many
// threads again, apart, their connections suspended meanwhile.
//
// Threading: start() and stop() from one thread; the routes run on the
// server's threads and on the heavy requests' threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "kelvadorin/tools/error.hpp"
#include "kelvadorin/serve/listener.hpp"
#include "kelvadorin/serve/routes.hpp"
#include "kelvadorin/serve/server_options.hpp"

namespace kdr::serve {

class HttpServer {
 public:
  // Binds and starts serving; fails with the reason ("cannot listen on
  // 127.0.0.1:8080: Address already in use").
  static ToolResult<std::unique_ptr<HttpServer>> start(const Routes& routes, const ServerOptions& options);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // "http://127.0.0.1:8080/", with the port really bound.
  const std::string& url() const;
  // Stops taking connections, lets requests in progress finish for up to
  // `grace`, then closes every connection.
  void stop(std::chrono::milliseconds grace);

  struct State;

 private:
  explicit HttpServer(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace kdr::serve
