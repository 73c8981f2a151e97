#include "kelvadorin/serve/http_server.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <new>
#include <thread>

#include <fmt/format.h>
#include <microhttpd.h>

#include "kelvadorin/serve/connection_pool.hpp"
#include "kelvadorin/serve/mhd_response.hpp"

namespace kdr::serve {

namespace {

using Clock = std::chrono::steady_clock;

int64_t now_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch()).count();
}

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

}  // namespace

struct HttpServer::State {
  const Routes* routes = nullptr;
  ServerOptions options;
  std::string url;
  ConnectionPool pool;
  Acceptor acceptor;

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
      self->pool.request_started(connection);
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
    self->pool.request_finished(connection);
    if (!self->options.request_log) return;
    std::string line = fmt::format("{} ", log->method);
    append_printable(line, log->path);
    line += fmt::format(" {} {} {}us\n", log->status, log->bytes, now_us() - log->start_us);
    self->options.request_log(line);
  }
};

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
  const unsigned threads = std::clamp(options.threads, 1u, ServerOptions::kMaxThreads);
  if (!state->pool.start(threads, state->options, {&State::on_request, &State::on_completed, state.get()})) {
    ::close(*fd);
    return std::unexpected(ToolError::coded(ErrorCode::Other, "the HTTP server could not be started"));
  }
  if (const int err = state->acceptor.start(*fd, state->pool); err != 0) {
    state->pool.stop();
    ::close(*fd);
    return std::unexpected(
        ToolError::coded(ErrorCode::Io, fmt::format("the HTTP server could not be started: {}", std::strerror(err)), err));
  }
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(state)));
}

void HttpServer::stop(std::chrono::milliseconds grace) {
  State& s = *state_;
  if (!s.pool.running()) return;
  // No new connections from here on; requests in progress go on.
  s.pool.stop_accepting();
  s.acceptor.stop();
  const auto deadline = Clock::now() + grace;
  while (s.pool.requests_in_progress() > 0 && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  s.pool.stop();
}

}  // namespace kdr::serve
