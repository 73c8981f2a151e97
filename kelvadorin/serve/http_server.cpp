#include "kelvadorin/serve/http_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <map>
#include <mutex>
#include <new>
#include <thread>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>
#include <microhttpd.h>

namespace kdr::serve {

namespace {

using Clock = std::chrono::steady_clock;

int64_t now_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch()).count();
}

// One open connection, as the idle sweep and the connection limit see it.
struct Connection {
  int fd = -1;
  std::atomic<bool> busy = false;            // a request is being answered
  std::atomic<int64_t> idle_since_us = 0;    // when it last had nothing to do
  bool closing = false;                      // shut down by us, waiting for the server to notice
};

// One request, from its first byte of headers to its last byte sent.
struct RequestLog {
  int64_t start_us = 0;
  std::string method;
  std::string path;
  unsigned status = 0;
  uint64_t bytes = 0;
};

// A path as the log shows it: bytes that would break the line escaped.
void append_printable(std::string& out, std::string_view text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f || c == ' ')
      out += fmt::format("%{:02X}", c);
    else
      out += static_cast<char>(c);
  }
}

class MhdRequest final : public Request {
 public:
  MhdRequest(MHD_Connection* connection, std::string_view method, std::string_view path)
      : connection_(connection), method_(method), path_(path) {}
  std::string_view method() const override { return method_; }
  std::string_view path() const override { return path_; }
  std::optional<std::string_view> header(const char* name) const override {
    return lookup(MHD_HEADER_KIND, name);
  }
  std::optional<std::string_view> query(const char* name) const override {
    return lookup(MHD_GET_ARGUMENT_KIND, name);
  }

 private:
  std::optional<std::string_view> lookup(MHD_ValueKind kind, const char* name) const {
    const char* value = nullptr;
    size_t size = 0;
    if (MHD_lookup_connection_value_n(connection_, kind, name, std::strlen(name), &value, &size) != MHD_YES ||
        value == nullptr)
      return std::nullopt;
    return std::string_view(value, size);
  }
  MHD_Connection* connection_;
  std::string_view method_;
  std::string_view path_;
};

// Streams a stretch of an archive file; owns the slice (and so the file).
struct SliceReader {
  FileSlice slice;
  static ssize_t read(void* cls, uint64_t pos, char* buf, size_t max) {
    auto* self = static_cast<SliceReader*>(cls);
    if (pos >= self->slice.length) return MHD_CONTENT_READER_END_OF_STREAM;
    const size_t n = static_cast<size_t>(std::min<uint64_t>(max, self->slice.length - pos));
    if (!self->slice.owner->file->read_exact(buf, n, self->slice.offset + pos)) return MHD_CONTENT_READER_END_WITH_ERROR;
    return static_cast<ssize_t>(n);
  }
  static void free(void* cls) { delete static_cast<SliceReader*>(cls); }
};

// No exception may cross the library's C callback: a request that runs out
// of memory, or trips a throwing library call, is answered with an error and
// the server goes on.
Response answer(const Routes& routes, const Request& request) {
  try {
    return routes.handle(request);
  } catch (const std::bad_alloc&) {
    return error_response(503, "out of memory while answering this request");
  } catch (const std::exception& e) {
    return error_response(500, fmt::format("the request could not be answered: {}", e.what()));
  }
}

// Bodies from a file up to this size are read whole before the response is
// queued, which sends them with the headers in one call; larger ones go from
// the file to the socket in the kernel.
constexpr uint64_t kReadWholeBytes = 64 * 1024;

// A response the library sends from bytes it shares with the cache: it
// holds its own reference, so the cache may drop them meanwhile.
MHD_Response* response_from(SharedText bytes) {
  auto* held = new SharedText(std::move(bytes));
  MHD_Response* response = MHD_create_response_from_buffer_with_free_callback_cls(
      (*held)->size(), const_cast<char*>((*held)->data()), [](void* cls) { delete static_cast<SharedText*>(cls); },
      held);
  if (!response) delete held;
  return response;
}

void add_headers(MHD_Response* response, const std::vector<std::pair<std::string, std::string>>& headers) {
  for (const auto& [name, value] : headers) MHD_add_response_header(response, name.c_str(), value.c_str());
}

// A shared answer as the library sends it, made once and queued on every
// connection that asks for it: the library counts its users, so a
// connection still sending it keeps it after the answer is dropped.
class PreparedResponse final : public SharedAnswer::Prepared {
 public:
  ~PreparedResponse() override {
    if (response_) MHD_destroy_response(response_);
  }
  void adopt(MHD_Response* response) { response_ = response; }
  MHD_Response* response() const { return response_; }

 private:
  MHD_Response* response_ = nullptr;
};

// The library's response, and whether this request owns it (a shared
// answer's is queued, never destroyed, by a request).
struct MhdResponse {
  MHD_Response* response = nullptr;
  bool owned = true;
};

MhdResponse make_mhd_response(Response& r) {
  MHD_Response* response = nullptr;
  if (auto* answer = std::get_if<std::shared_ptr<const SharedAnswer>>(&r.body)) {
    const SharedAnswer& shared = **answer;
    if (const auto* prepared = shared.prepared()) return {static_cast<const PreparedResponse*>(prepared)->response(), false};
    // Its holder first: nothing that can throw comes between making the
    // library's response and handing it over.
    auto made = std::make_unique<PreparedResponse>();
    response = response_from(shared.bytes());
    if (!response) return {};
    made->adopt(response);
    add_headers(response, shared.headers());
    const auto* kept = shared.keep_prepared(std::move(made));
    return {static_cast<const PreparedResponse*>(kept)->response(), false};
  }
  if (auto* text = std::get_if<std::string>(&r.body)) {
    auto* owned = new std::string(std::move(*text));
    response = MHD_create_response_from_buffer_with_free_callback_cls(
        owned->size(), owned->data(), [](void* cls) { delete static_cast<std::string*>(cls); }, owned);
    if (!response) delete owned;
  } else if (auto* shared = std::get_if<SharedText>(&r.body)) {
    response = response_from(std::move(*shared));
  } else {
    FileSlice& slice = std::get<FileSlice>(r.body);
    if (slice.length <= kReadWholeBytes) {
      auto* owned = new std::string(slice.length, '\0');
      if (!slice.owner->file->read_exact(owned->data(), owned->size(), slice.offset)) {
        delete owned;
        r = error_response(500, "the archive file could not be read");
        return make_mhd_response(r);
      }
      response = MHD_create_response_from_buffer_with_free_callback_cls(
          owned->size(), owned->data(), [](void* cls) { delete static_cast<std::string*>(cls); }, owned);
      if (!response) delete owned;
    } else if (const int fd = ::fcntl(slice.owner->file->descriptor(), F_DUPFD_CLOEXEC, 0); fd >= 0) {
      // Sent by the kernel from the file itself, without a copy through this
      // process. The library closes what it is given, so it gets a
      // descriptor of its own, of the very file this answer was made from
      // even when the path has been replaced since.
      response = MHD_create_response_from_fd_at_offset64(slice.length, fd, slice.offset);
      if (!response) ::close(fd);
    } else {
      // Out of descriptors: read as it is sent instead.
      auto* reader = new SliceReader{std::move(slice)};
      response = MHD_create_response_from_callback(reader->slice.length, 64 * 1024, &SliceReader::read, reader,
                                                   &SliceReader::free);
      if (!response) delete reader;
    }
  }
  if (!response) return {};
  add_headers(response, r.headers);
  return {response, true};
}

}  // namespace

struct HttpServer::State {
  const Routes* routes = nullptr;
  ServerOptions options;
  std::string url;
  int listen_fd = -1;
  // Wakes the acceptor when the server stops.
  int stop_fd = -1;
  // One server per thread, each polling its own connections. New
  // connections are accepted here and each given to the server with the
  // fewest: left to themselves, the threads would take connections as they
  // race for them, and a burst of connections could all land on one thread
  // while the others idle, which costs every one of its clients latency.
  struct Worker {
    MHD_Daemon* daemon = nullptr;
    std::atomic<unsigned> open = 0;
  };
  std::vector<std::unique_ptr<Worker>> workers;
  size_t next_worker = 0;  // the acceptor's own
  std::thread acceptor;
  // The connections the library may hold at once, all servers together.
  unsigned library_limit = 0;

  std::mutex connections_lock;
  std::map<MHD_Connection*, std::unique_ptr<Connection>> connections;
  // Accepted and handed over, but not yet started by their server. One the
  // library refuses without a word stays here until its descriptor number
  // comes back with a new connection, so it never holds room for long.
  std::unordered_set<int> starting;
  // Signalled when a connection closes, for an acceptor waiting at the limit.
  std::condition_variable room;
  bool accepting_stopped = false;
  std::atomic<unsigned> busy = 0;

  std::mutex sweep_lock;
  std::condition_variable sweep_wake;
  bool stopping = false;
  std::thread sweeper;

  // Closes connections that have had nothing to do for too long.
  void sweep() {
    std::unique_lock lock(sweep_lock);
    const auto period = std::clamp(options.idle_timeout / 4, std::chrono::milliseconds(50), std::chrono::milliseconds(1000));
    while (!sweep_wake.wait_for(lock, period, [&] { return stopping; })) {
      const int64_t limit = now_us() - std::chrono::duration_cast<std::chrono::microseconds>(options.idle_timeout).count();
      std::lock_guard held(connections_lock);
      for (auto& [mhd, c] : connections)
        if (!c->closing && !c->busy && c->idle_since_us < limit) close_connection(*c);
    }
  }

  // The server notices the shut-down socket and drops the connection.
  static void close_connection(Connection& c) {
    c.closing = true;
    ::shutdown(c.fd, SHUT_RDWR);
  }

  // At the limit, room is made by closing the connection idle the longest.
  void make_room() {
    if (connections.size() < options.max_connections) return;
    Connection* oldest = nullptr;
    for (auto& [mhd, c] : connections)
      if (!c->closing && !c->busy && (!oldest || c->idle_since_us < oldest->idle_since_us)) oldest = c.get();
    if (oldest) close_connection(*oldest);
  }

  static void on_connection(void* cls, MHD_Connection* connection, void** socket_context,
                            MHD_ConnectionNotificationCode code) {
    auto* self = static_cast<State*>(cls);
    if (Worker* worker = self->worker_of(connection))
      code == MHD_CONNECTION_NOTIFY_STARTED ? ++worker->open : --worker->open;
    std::lock_guard lock(self->connections_lock);
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
      auto c = std::make_unique<Connection>();
      const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
      c->fd = info ? info->connect_fd : -1;
      c->idle_since_us = now_us();
      *socket_context = c.get();
      self->starting.erase(c->fd);
      self->make_room();
      self->connections[connection] = std::move(c);
    } else {
      self->connections.erase(connection);
      *socket_context = nullptr;
      self->room.notify_one();
    }
  }

  Worker* worker_of(MHD_Connection* connection) {
    const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_DAEMON);
    if (!info) return nullptr;
    for (auto& w : workers)
      if (w->daemon == info->daemon) return w.get();
    return nullptr;
  }

  // Takes each new connection and hands it to the least busy server, until
  // the server stops. At the library's limit, new connections wait in the
  // listening socket's queue until some close.
  void accept_connections() {
    pollfd waits[2] = {{listen_fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    while (true) {
      {
        std::unique_lock lock(connections_lock);
        while (connections.size() + starting.size() >= library_limit && !accepting_stopped)
          room.wait_for(lock, std::chrono::milliseconds(100));
        if (accepting_stopped) return;
      }
      if (::poll(waits, 2, -1) < 0 && errno != EINTR) return;
      if (waits[1].revents != 0) return;
      if (waits[0].revents == 0) continue;
      sockaddr_storage address{};
      socklen_t length = sizeof(address);
      const int fd = ::accept4(listen_fd, reinterpret_cast<sockaddr*>(&address), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        // Out of descriptors: the idle sweep and finished connections make
        // room; a moment's pause keeps this from spinning meanwhile.
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      {
        std::lock_guard lock(connections_lock);
        starting.insert(fd);
      }
      // A server's count moves once it has taken the connection, so ties are
      // broken in turn: a burst is spread before any server has seen its part.
      Worker* least = nullptr;
      for (size_t i = 0; i < workers.size(); ++i) {
        Worker* w = workers[(next_worker + i) % workers.size()].get();
        if (!least || w->open < least->open) least = w;
      }
      ++next_worker;
      // Closed by the library should it be refused.
      if (MHD_add_connection(least->daemon, fd, reinterpret_cast<sockaddr*>(&address), length) != MHD_YES) {
        std::lock_guard lock(connections_lock);
        starting.erase(fd);
      }
    }
  }

  void stop_workers() {
    for (auto& w : workers) MHD_stop_daemon(w->daemon);
    workers.clear();
  }

  static Connection* connection_of(MHD_Connection* connection) {
    const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    return info ? static_cast<Connection*>(info->socket_context) : nullptr;
  }

  static MHD_Result on_request(void* cls, MHD_Connection* connection, const char* url, const char* method,
                               const char* version, const char* upload, size_t* upload_size,
                               void** request_context) {
    try {
      return take_request(cls, connection, url, method, version, upload, upload_size, request_context);
    } catch (...) {
      // Out of memory before an answer could be made: the connection is
      // closed, the server goes on.
      return MHD_NO;
    }
  }

  static MHD_Result take_request(void* cls, MHD_Connection* connection, const char* url, const char* method,
                                 const char*, const char*, size_t* upload_size, void** request_context) {
    auto* self = static_cast<State*>(cls);
    auto* log = static_cast<RequestLog*>(*request_context);
    if (log == nullptr) {
      // The path is copied only for the log line, written once the library
      // is done with the request.
      log = new RequestLog{now_us(), method ? method : "", self->options.request_log && url ? url : "", 0, 0};
      *request_context = log;
      if (Connection* c = connection_of(connection)) c->busy = true;
      ++self->busy;
      // GET and HEAD are answered once the request is whole, which keeps the
      // connection open for the next one; anything else is refused at once
      // and its body never read.
      if (log->method == "GET" || log->method == "HEAD") return MHD_YES;
    } else if (*upload_size != 0 || log->status != 0) {
      // A body sent with a GET is read and dropped.
      *upload_size = 0;
      return MHD_YES;
    }
    MhdRequest request(connection, log->method, url ? url : "");
    Response r = answer(*self->routes, request);
    log->status = r.status;
    log->bytes = log->method == "HEAD" || r.status == 304 ? 0 : r.body_length();
    const MhdResponse response = make_mhd_response(r);
    if (!response.response) return MHD_NO;
    const MHD_Result queued = MHD_queue_response(connection, r.status, response.response);
    if (response.owned) MHD_destroy_response(response.response);
    return queued;
  }

  static void on_completed(void* cls, MHD_Connection* connection, void** request_context,
                           MHD_RequestTerminationCode) {
    auto* self = static_cast<State*>(cls);
    std::unique_ptr<RequestLog> log(static_cast<RequestLog*>(*request_context));
    *request_context = nullptr;
    if (!log) return;
    if (Connection* c = connection_of(connection)) {
      c->idle_since_us = now_us();
      c->busy = false;
    }
    --self->busy;
    if (!self->options.request_log) return;
    std::string line = fmt::format("{} ", log->method);
    append_printable(line, log->path);
    line += fmt::format(" {} {} {}us\n", log->status, log->bytes, now_us() - log->start_us);
    self->options.request_log(line);
  }
};

std::expected<BindAddress, std::string> parse_bind_address(std::string_view text) {
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0)
    return std::unexpected(fmt::format("expected ADDRESS:PORT, got '{}'", text));
  BindAddress bind;
  std::string_view host = text.substr(0, colon), port = text.substr(colon + 1);
  if (host.starts_with('[') && host.ends_with(']')) {
    host = host.substr(1, host.size() - 2);
    bind.ipv6 = true;
  }
  bind.address = std::string(host);
  unsigned char probe[sizeof(in6_addr)];
  if (::inet_pton(bind.ipv6 ? AF_INET6 : AF_INET, bind.address.c_str(), probe) != 1)
    return std::unexpected(fmt::format("'{}' is not an IPv4 address (or an IPv6 one in brackets)", host));
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value > 65535)
    return std::unexpected(fmt::format("'{}' is not a port number (0 to 65535)", port));
  bind.port = static_cast<uint16_t>(value);
  return bind;
}

namespace {

// The listening socket, bound here so that a failure says why.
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
  const int fd = ::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    const int err = errno;
    return std::unexpected(
        ToolError::coded(ErrorCode::Io, fmt::format("cannot listen on {}: {}", shown, std::strerror(err)), err));
  }
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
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

HttpServer::HttpServer(std::unique_ptr<State> state) : state_(std::move(state)) {}

HttpServer::~HttpServer() { stop(std::chrono::milliseconds(0)); }

const std::string& HttpServer::url() const { return state_->url; }

ToolResult<std::unique_ptr<HttpServer>> HttpServer::start(const Routes& routes, const ServerOptions& options) {
  auto bind = parse_bind_address(options.bind);
  if (!bind) return std::unexpected(ToolError::validation(bind.error()));
  auto state = std::make_unique<State>();
  state->routes = &routes;
  state->options = options;
  state->options.max_connections = std::max(1u, options.max_connections);
  auto fd = listen_on(*bind, state->url);
  if (!fd) return std::unexpected(std::move(fd.error()));
  state->listen_fd = *fd;
  unsigned threads = options.threads ? options.threads : std::max(1u, std::thread::hardware_concurrency());
  threads = std::min(threads, ServerOptions::kMaxThreads);
  // The library's own limit is twice ours: ours is kept by closing idle
  // connections, which needs a moment, and a new connection must find room
  // meanwhile. The acceptor keeps it for all servers together, so each may
  // take the whole of it.
  const unsigned library_limit = 2 * state->options.max_connections + 2 * threads;
  state->library_limit = library_limit;
  State* s = state.get();
  // A server's thread is started with the mask of the thread that starts
  // it, so each is given its processor that way; this thread gets its own
  // mask back afterwards.
  ProcessorPinning pinning(threads);
  for (unsigned i = 0; i < threads; ++i) {
    pinning.start_on(i);
    auto worker = std::make_unique<State::Worker>();
    worker->daemon = MHD_start_daemon(
        MHD_USE_EPOLL_INTERNAL_THREAD | MHD_USE_ITC | MHD_USE_TURBO | MHD_USE_NO_LISTEN_SOCKET, 0, nullptr,
        nullptr, &State::on_request, s, MHD_OPTION_CONNECTION_LIMIT, library_limit,
        MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<size_t>(2 * ServerOptions::kHeaderBytes),
        MHD_OPTION_CONNECTION_TIMEOUT, ServerOptions::kStallSeconds, MHD_OPTION_NOTIFY_CONNECTION,
        &State::on_connection, s, MHD_OPTION_NOTIFY_COMPLETED, &State::on_completed, s, MHD_OPTION_END);
    if (!worker->daemon) {
      s->stop_workers();
      ::close(*fd);
      return std::unexpected(ToolError::validation("the HTTP server could not be started"));
    }
    state->workers.push_back(std::move(worker));
  }
  pinning.restore();
  state->stop_fd = ::eventfd(0, EFD_CLOEXEC);
  if (state->stop_fd < 0) {
    s->stop_workers();
    ::close(*fd);
    return std::unexpected(ToolError::validation(fmt::format("the HTTP server could not be started: {}", std::strerror(errno))));
  }
  state->acceptor = std::thread([s] { s->accept_connections(); });
  state->sweeper = std::thread([s] { s->sweep(); });
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(state)));
}

void HttpServer::stop(std::chrono::milliseconds grace) {
  State& s = *state_;
  if (s.workers.empty()) return;
  // No new connections from here on; requests in progress go on.
  {
    std::lock_guard lock(s.connections_lock);
    s.accepting_stopped = true;
  }
  s.room.notify_all();
  ::eventfd_write(s.stop_fd, 1);
  if (s.acceptor.joinable()) s.acceptor.join();
  ::close(s.listen_fd);
  ::close(s.stop_fd);
  const auto deadline = Clock::now() + grace;
  while (s.busy > 0 && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  {
    std::lock_guard lock(s.sweep_lock);
    s.stopping = true;
  }
  s.sweep_wake.notify_all();
  if (s.sweeper.joinable()) s.sweeper.join();
  s.stop_workers();
}

}  // namespace kdr::serve
