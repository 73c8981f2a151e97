#include "kelvadorin/serve/connection_pool.hpp"

#include <linux/tcp.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstddef>

#include "kelvadorin/serve/mhd_library.hpp"

namespace kdr::serve {

namespace {

using Clock = std::chrono::steady_clock;

int64_t now_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch()).count();
}

// One server thread per processor, each kept on its own: left free, two of
// them often end up sharing one processor while the other runs something
// else, and every connection of the one waiting waits with it. With another
// number of threads than processors, the threads are left to move.
class ProcessorPinning {
 public:
  explicit ProcessorPinning(unsigned threads) {
    CPU_ZERO(&original_);
    if (::pthread_getaffinity_np(::pthread_self(), sizeof original_, &original_) != 0) return;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
      if (CPU_ISSET(cpu, &original_)) processors_.push_back(cpu);
    pin_ = processors_.size() > 1 && processors_.size() == threads;
  }
  ~ProcessorPinning() { restore(); }
  ProcessorPinning(const ProcessorPinning&) = delete;
  ProcessorPinning& operator=(const ProcessorPinning&) = delete;

  // Threads started from here on run on the i-th allowed processor. A
  // refusal (a cpuset that changed meanwhile) leaves them free.
  void start_on(unsigned i) {
    if (!pin_) return;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(processors_[i], &one);
    changed_ = ::pthread_setaffinity_np(::pthread_self(), sizeof one, &one) == 0 || changed_;
  }
  void restore() {
    if (changed_) ::pthread_setaffinity_np(::pthread_self(), sizeof original_, &original_);
    changed_ = false;
  }

 private:
  cpu_set_t original_;
  std::vector<int> processors_;
  bool pin_ = false;
  bool changed_ = false;
};

}  // namespace

namespace {

// Each connection's memory for its request's head and what the library
// parses of it, which bounds the head. A query's parameters take many times
// their length there: with too little room the library would leave the
// request unanswered, so there is room for the most a query may hold
// (ServerOptions::kQueryParameters) besides the head.
constexpr size_t kConnectionMemory = 2 * ServerOptions::kHeaderBytes;

}  // namespace

bool ConnectionPool::start(unsigned threads, const ServerOptions& options, RequestCallbacks callbacks) {
  options_ = options;
  threads = std::max(1u, threads);
  // The library's own limit is twice ours: ours is kept by closing idle
  // connections, which needs a moment, and a new connection must find room
  // meanwhile. The acceptor keeps it for all servers together, so each may
  // take the whole of it.
  library_limit_ = 2 * options_.max_connections + 2 * threads;
  // A server's thread is started with the mask of the thread that starts
  // it, so each is given its processor that way; this thread gets its own
  // mask back afterwards.
  ProcessorPinning pinning(threads);
  for (unsigned i = 0; i < threads; ++i) {
    pinning.start_on(i);
    auto worker = std::make_unique<Worker>();
    worker->daemon = mhd().MHD_start_daemon(
        MHD_USE_EPOLL_INTERNAL_THREAD | MHD_USE_ITC | MHD_USE_TURBO | MHD_USE_NO_LISTEN_SOCKET |
            MHD_ALLOW_SUSPEND_RESUME,
        0, nullptr,
        nullptr, callbacks.on_request, callbacks.context, MHD_OPTION_CONNECTION_LIMIT, library_limit_,
        MHD_OPTION_CONNECTION_MEMORY_LIMIT, kConnectionMemory,
        MHD_OPTION_CONNECTION_TIMEOUT, ServerOptions::kStallSeconds, MHD_OPTION_NOTIFY_CONNECTION,
        &ConnectionPool::on_connection, this, MHD_OPTION_NOTIFY_COMPLETED, callbacks.on_completed,
        callbacks.context, MHD_OPTION_URI_LOG_CALLBACK, callbacks.on_request_line, callbacks.context,
        MHD_OPTION_END);
    if (!worker->daemon) {
      stop_workers();
      return false;
    }
    workers_.push_back(std::move(worker));
  }
  pinning.restore();
  sweeper_ = std::thread([this] { sweep(); });
  return true;
}

namespace {

// Bytes of what was sent on `fd` that the peer has acknowledged, or nullopt
// when the system does not say.
std::optional<uint64_t> bytes_acknowledged(int fd) {
  tcp_info info{};
  socklen_t length = sizeof(info);
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0 ||
      length < offsetof(tcp_info, tcpi_bytes_acked) + sizeof(info.tcpi_bytes_acked))
    return std::nullopt;
  return info.tcpi_bytes_acked;
}

}  // namespace

std::optional<int64_t> ConnectionPool::Connection::active_us() const {
  if (!busy) return idle_since_us.load();
  if (sending) return progress_us.load();
  return std::nullopt;
}

// Closes connections that have had nothing to do for too long, and notes
// which answers their clients are taking.
void ConnectionPool::sweep() {
  std::unique_lock lock(sweep_lock_);
  const auto period = std::clamp(options_.idle_timeout / 4, std::chrono::milliseconds(50), std::chrono::milliseconds(1000));
  while (!sweep_wake_.wait_for(lock, period, [&] { return stopping_; })) {
    const int64_t now = now_us();
    const int64_t limit = now - std::chrono::duration_cast<std::chrono::microseconds>(options_.idle_timeout).count();
    std::lock_guard held(connections_lock_);
    for (auto& [mhd, c] : connections_) {
      if (c->closing) continue;
      if (!c->busy) {
        if (c->idle_since_us < limit) close_connection(*c);
        continue;
      }
      if (!c->sending) continue;
      const auto acknowledged = bytes_acknowledged(c->fd);
      if (!acknowledged) continue;
      const uint64_t mark = c->acknowledged;
      if (mark == Connection::kUnknown || *acknowledged < mark) {
        c->acknowledged = *acknowledged;
      } else if (*acknowledged - mark >= kProgressBytes) {
        c->acknowledged = *acknowledged;
        c->progress_us = now;
      }
    }
  }
}

// The server notices the shut-down socket and drops the connection.
void ConnectionPool::close_connection(Connection& c) {
  c.closing = true;
  ::shutdown(c.fd, SHUT_RDWR);
}

// At the limit, room is made by closing the connection that has done
// nothing the longest: one idle, one whose client is still sending its
// request, or one whose client has stopped taking its answer. Only the
// connections whose answers are being made are spared.
void ConnectionPool::make_room() {
  if (connections_.size() < options_.max_connections) return;
  Connection* oldest = nullptr;
  int64_t oldest_us = 0;
  for (auto& [mhd, c] : connections_) {
    if (c->closing) continue;
    const auto active = c->active_us();
    if (active && (!oldest || *active < oldest_us)) {
      oldest = c.get();
      oldest_us = *active;
    }
  }
  if (oldest) close_connection(*oldest);
}

void ConnectionPool::on_connection(void* cls, MHD_Connection* connection, void** socket_context,
                                   MHD_ConnectionNotificationCode code) {
  auto* self = static_cast<ConnectionPool*>(cls);
  if (Worker* worker = self->worker_of(connection))
    code == MHD_CONNECTION_NOTIFY_STARTED ? ++worker->open : --worker->open;
  std::lock_guard lock(self->connections_lock_);
  if (code == MHD_CONNECTION_NOTIFY_STARTED) {
    auto c = std::make_unique<Connection>();
    const MHD_ConnectionInfo* info = mhd().MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    c->fd = info ? info->connect_fd : -1;
    c->idle_since_us = now_us();
    *socket_context = c.get();
    self->starting_.erase(c->fd);
    self->make_room();
    self->connections_[connection] = std::move(c);
  } else {
    self->connections_.erase(connection);
    *socket_context = nullptr;
    self->room_.notify_one();
  }
}

ConnectionPool::Worker* ConnectionPool::worker_of(MHD_Connection* connection) {
  const MHD_ConnectionInfo* info = mhd().MHD_get_connection_info(connection, MHD_CONNECTION_INFO_DAEMON);
  if (!info) return nullptr;
  for (auto& w : workers_)
    if (w->daemon == info->daemon) return w.get();
  return nullptr;
}

ConnectionPool::Connection* ConnectionPool::connection_of(MHD_Connection* connection) {
  const MHD_ConnectionInfo* info = mhd().MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
  return info ? static_cast<Connection*>(info->socket_context) : nullptr;
}

// At the library's limit, new connections wait in the listening socket's
// queue until some close.
bool ConnectionPool::wait_for_room() {
  std::unique_lock lock(connections_lock_);
  while (connections_.size() + starting_.size() >= library_limit_ && !accepting_stopped_)
    room_.wait_for(lock, std::chrono::milliseconds(100));
  return !accepting_stopped_;
}

void ConnectionPool::hand_over(int fd, const sockaddr* address, socklen_t length) {
  {
    std::lock_guard lock(connections_lock_);
    starting_.insert(fd);
  }
  // A server's count moves once it has taken the connection, so ties are
  // broken in turn: a burst is spread before any server has seen its part.
  Worker* least = nullptr;
  for (size_t i = 0; i < workers_.size(); ++i) {
    Worker* w = workers_[(next_worker_ + i) % workers_.size()].get();
    if (!least || w->open < least->open) least = w;
  }
  ++next_worker_;
  // Closed by the library should it be refused.
  if (mhd().MHD_add_connection(least->daemon, fd, address, length) != MHD_YES) {
    std::lock_guard lock(connections_lock_);
    starting_.erase(fd);
  }
}

void ConnectionPool::stop_accepting() {
  {
    std::lock_guard lock(connections_lock_);
    accepting_stopped_ = true;
  }
  room_.notify_all();
}

void ConnectionPool::request_started(MHD_Connection* connection) {
  if (Connection* c = connection_of(connection)) c->busy = true;
  ++busy_;
}

void ConnectionPool::response_queued(MHD_Connection* connection) {
  if (Connection* c = connection_of(connection)) {
    c->acknowledged = Connection::kUnknown;
    c->progress_us = now_us();
    c->sending = true;
  }
}

void ConnectionPool::request_finished(MHD_Connection* connection) {
  if (Connection* c = connection_of(connection)) {
    c->idle_since_us = now_us();
    c->sending = false;
    c->busy = false;
  }
  --busy_;
}

void ConnectionPool::end_connection(MHD_Connection* connection) {
  std::lock_guard lock(connections_lock_);
  if (Connection* c = connection_of(connection); c && !c->closing) close_connection(*c);
}

void ConnectionPool::stop() {
  {
    std::lock_guard lock(sweep_lock_);
    stopping_ = true;
  }
  sweep_wake_.notify_all();
  if (sweeper_.joinable()) sweeper_.join();
  stop_workers();
}

void ConnectionPool::stop_workers() {
  for (auto& w : workers_) mhd().MHD_stop_daemon(w->daemon);
  workers_.clear();
}

}  // namespace kdr::serve
