#include "kelvadorin/serve/connection_pool.hpp"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <chrono>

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
    worker->daemon = MHD_start_daemon(
        MHD_USE_EPOLL_INTERNAL_THREAD | MHD_USE_ITC | MHD_USE_TURBO | MHD_USE_NO_LISTEN_SOCKET, 0, nullptr,
        nullptr, callbacks.on_request, callbacks.context, MHD_OPTION_CONNECTION_LIMIT, library_limit_,
        MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<size_t>(2 * ServerOptions::kHeaderBytes),
        MHD_OPTION_CONNECTION_TIMEOUT, ServerOptions::kStallSeconds, MHD_OPTION_NOTIFY_CONNECTION,
        &ConnectionPool::on_connection, this, MHD_OPTION_NOTIFY_COMPLETED, callbacks.on_completed,
        callbacks.context, MHD_OPTION_END);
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

// Closes connections that have had nothing to do for too long.
void ConnectionPool::sweep() {
  std::unique_lock lock(sweep_lock_);
  const auto period = std::clamp(options_.idle_timeout / 4, std::chrono::milliseconds(50), std::chrono::milliseconds(1000));
  while (!sweep_wake_.wait_for(lock, period, [&] { return stopping_; })) {
    const int64_t limit = now_us() - std::chrono::duration_cast<std::chrono::microseconds>(options_.idle_timeout).count();
    std::lock_guard held(connections_lock_);
    for (auto& [mhd, c] : connections_)
      if (!c->closing && !c->busy && c->idle_since_us < limit) close_connection(*c);
  }
}

// The server notices the shut-down socket and drops the connection.
void ConnectionPool::close_connection(Connection& c) {
  c.closing = true;
  ::shutdown(c.fd, SHUT_RDWR);
}

// At the limit, room is made by closing the connection idle the longest.
void ConnectionPool::make_room() {
  if (connections_.size() < options_.max_connections) return;
  Connection* oldest = nullptr;
  for (auto& [mhd, c] : connections_)
    if (!c->closing && !c->busy && (!oldest || c->idle_since_us < oldest->idle_since_us)) oldest = c.get();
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
    const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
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
  const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_DAEMON);
  if (!info) return nullptr;
  for (auto& w : workers_)
    if (w->daemon == info->daemon) return w.get();
  return nullptr;
}

ConnectionPool::Connection* ConnectionPool::connection_of(MHD_Connection* connection) {
  const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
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
  if (MHD_add_connection(least->daemon, fd, address, length) != MHD_YES) {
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

void ConnectionPool::request_finished(MHD_Connection* connection) {
  if (Connection* c = connection_of(connection)) {
    c->idle_since_us = now_us();
    c->busy = false;
  }
  --busy_;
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
  for (auto& w : workers_) MHD_stop_daemon(w->daemon);
  workers_.clear();
}

}  // namespace kdr::serve
