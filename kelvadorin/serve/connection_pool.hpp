// The server's threads and the connections they hold: a fixed pool of
// threads, each polling many connections, so no client holds a thread while
// it is slow; each new connection goes to the thread with the fewest. With
// one thread per processor the process may run on, each is kept on its own.
//
// Bounds kept here: at most `max_connections` connections (when a new one
// arrives at the limit, the one that has done nothing the longest is closed
// to make room: idle, still sending its request, or taking its answer too
// slowly to count); a connection with no request in progress for
// `idle_timeout` (so a request must arrive whole within it) is closed by a
// sweep, and one that stalls mid-response for kStallSeconds by its thread.
//
// Threading: start() and stop() from one thread; wait_for_room() and
// hand_over() from the one accepting thread; request_started(),
// response_queued() and request_finished() from the pool's own threads, in
// the library's request callbacks.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_set>
#include <vector>

#include <microhttpd.h>

#include "kelvadorin/serve/server_options.hpp"

namespace kdr::serve {

class ConnectionPool {
 public:
  // The library's callbacks for each request, and what they are given.
  struct RequestCallbacks {
    MHD_AccessHandlerCallback on_request = nullptr;
    MHD_RequestCompletedCallback on_completed = nullptr;
    // Given each request's target as sent; what it returns is the request's context.
    void* (*on_request_line)(void* context, const char* uri, MHD_Connection* connection) = nullptr;
    void* context = nullptr;
  };

  ConnectionPool() = default;
  ~ConnectionPool() { stop(); }
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  // Starts `threads` threads (at least one) serving requests through
  // `callbacks`, within `options`' bounds; false when the library cannot
  // start one (none are left running then).
  bool start(unsigned threads, const ServerOptions& options, RequestCallbacks callbacks);
  bool running() const { return !workers_.empty(); }

  // Waits while the connections held are at the library's limit; false once
  // stop_accepting() was called.
  bool wait_for_room();
  // Gives the accepted connection `fd` to the thread with the fewest.
  void hand_over(int fd, const sockaddr* address, socklen_t length);
  // No connection is handed over from here on; wakes wait_for_room().
  void stop_accepting();

  // A request on `connection` is being answered, or has been.
  void request_started(MHD_Connection* connection);
  // Its answer is on its way: from here on the connection counts as doing
  // nothing while the client takes less than kProgressBytes of it per sweep.
  void response_queued(MHD_Connection* connection);
  void request_finished(MHD_Connection* connection);
  // Its answer failed midway (a body that could no longer be read): the
  // library closes such a connection only when it next looks at it, which
  // may be its stall timeout later, so it is shut here and the client
  // learns at once that the answer ends short.
  void end_connection(MHD_Connection* connection);
  // Requests being answered now.
  unsigned requests_in_progress() const { return busy_; }

  // Ends the sweep and closes every connection; what was in progress is cut.
  void stop();

  // What a client must take of an answer between two sweeps for its
  // connection to count as active.
  static constexpr uint64_t kProgressBytes = 16 * 1024;

 private:
  // One open connection, as the idle sweep and the connection limit see it.
  struct Connection {
    int fd = -1;
    std::atomic<bool> busy = false;          // a request is being answered
    std::atomic<int64_t> idle_since_us = 0;  // when it last had nothing to do
    // While the answer is sent: when the client last took kProgressBytes
    // of it, and how much the peer had acknowledged then (unknown until
    // the next sweep looks).
    std::atomic<bool> sending = false;
    std::atomic<int64_t> progress_us = 0;
    std::atomic<uint64_t> acknowledged = kUnknown;
    bool closing = false;  // shut down by us, waiting for the server to notice

    static constexpr uint64_t kUnknown = UINT64_MAX;
    // When it last did something, for the connection limit; nullopt while
    // its answer is being made, which is this server's doing.
    std::optional<int64_t> active_us() const;
  };
  // One server per thread, each polling its own connections. New
  // connections are given to the server with the fewest: left to
  // themselves, the threads would take connections as they race for them,
  // and a burst of connections could all land on one thread while the
  // others idle, which costs every one of its clients latency.
  struct Worker {
    MHD_Daemon* daemon = nullptr;
    std::atomic<unsigned> open = 0;
  };

  static void on_connection(void* cls, MHD_Connection* connection, void** socket_context,
                            MHD_ConnectionNotificationCode code);
  static Connection* connection_of(MHD_Connection* connection);
  static void close_connection(Connection& c);
  Worker* worker_of(MHD_Connection* connection);
  void make_room();
  void sweep();
  void stop_workers();

  ServerOptions options_;
  std::vector<std::unique_ptr<Worker>> workers_;
  size_t next_worker_ = 0;  // the accepting thread's own
  // The connections the library may hold at once, all servers together.
  unsigned library_limit_ = 0;

  std::mutex connections_lock_;
  std::map<MHD_Connection*, std::unique_ptr<Connection>> connections_;
  // Accepted and handed over, but not yet started by their server. One the
  // library refuses without a word stays here until its descriptor number
  // comes back with a new connection, so it never holds room for long.
  std::unordered_set<int> starting_;
  // Signalled when a connection closes, for an acceptor waiting at the limit.
  std::condition_variable room_;
  bool accepting_stopped_ = false;
  std::atomic<unsigned> busy_ = 0;

  std::mutex sweep_lock_;
  std::condition_variable sweep_wake_;
  bool stopping_ = false;
  std::thread sweeper_;
};

}  // namespace kdr::serve
