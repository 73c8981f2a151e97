#include "kelvadorin/serve/http_server.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <cstring>
#include <exception>
#include <mutex>
#include <new>
#include <thread>

#include <fmt/format.h>
#include <microhttpd.h>

#include "kelvadorin/dat/utf8.hpp"
#include "kelvadorin/serve/connection_pool.hpp"
#include "kelvadorin/serve/mhd_library.hpp"
#include "kelvadorin/serve/mhd_response.hpp"
#include "kelvadorin/tools/run/task_workers.hpp"
#include "kelvadorin/tools/text.hpp"

namespace kdr::serve {

namespace {

using Clock = std::chrono::steady_clock;

int64_t now_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch()).count();
}

// One request, from its request line to its last byte sent: what the log
// says of it, and an answer made on the pool of heavy requests until its
// connection takes it.
struct RequestState {
  int64_t start_us = 0;
  std::string method;
  // The path as sent, still percent-encoded and without the query, until
  // the handler has its decoded form; for the log only.
  std::string path;
  bool nul_in_path = false;
  bool started = false;
  bool answered = false;
  bool handed_over = false;  // to the pool of heavy requests
  unsigned status = 0;
  uint64_t bytes = 0;
  std::optional<Response> ready;
  // Why the answer was cut short on the server's side, once it is.
  std::shared_ptr<const std::string> cut_because;
};

// Text as the log shows it: bytes that would break the line or the
// terminal reading it (controls, spaces, bytes that begin no valid UTF-8
// sequence) escaped as %XX.
void append_printable(std::string& out, std::string_view text) {
  for (size_t at = 0; at < text.size();) {
    const auto c = static_cast<unsigned char>(text[at]);
    if (c >= 0x80) {
      const Utf8Sequence sequence = utf8_sequence_at(text, at);
      if (sequence.width > 0) {
        out.append(text.substr(at, sequence.width));
        at += sequence.width;
        continue;
      }
    }
    if (c < 0x20 || c == 0x7f || c == ' ' || c >= 0x80)
      out += fmt::format("%{:02X}", c);
    else
      out += static_cast<char>(c);
    ++at;
  }
}

// Why a request ended without its answer sent whole, for the log.
std::string_view termination_text(MHD_RequestTerminationCode code) {
  switch (code) {
    case MHD_REQUEST_TERMINATED_COMPLETED_OK: return {};
    case MHD_REQUEST_TERMINATED_WITH_ERROR: return "connection closed on an error";
    case MHD_REQUEST_TERMINATED_TIMEOUT_REACHED: return "connection timed out";
    case MHD_REQUEST_TERMINATED_DAEMON_SHUTDOWN: return "server stopping";
    case MHD_REQUEST_TERMINATED_READ_ERROR: return "connection closed by the client";
    case MHD_REQUEST_TERMINATED_CLIENT_ABORT: return "connection closed by the client";
  }
  return "connection closed";
}

// What the request's own shape refuses before any route sees it: framing a
// proxy could read otherwise than this server (a body announced twice, or
// in two ways), a body on a request that takes none (never read slowly,
// never taken for the next request), a NUL in the path, which would cut it
// short, and HTTP/1.1 without the Host it requires (or with two). Nullopt
// when well formed.
struct HeaderCount {
  unsigned content_lengths = 0;
  bool lengths_differ = false;
  bool length_malformed = false;
  std::optional<uint64_t> length;
  bool transfer_encoding = false;
  unsigned hosts = 0;
};

MHD_Result count_header(void* cls, MHD_ValueKind, const char* key, size_t key_size, const char* value,
                        size_t value_size) {
  auto* count = static_cast<HeaderCount*>(cls);
  const std::string_view name(key, key_size);
  const std::string_view text = value ? std::string_view(value, value_size) : std::string_view();
  if (equal_ignoring_case(name, "Content-Length")) {
    const auto length = parse_decimal<uint64_t>(trim(text));
    if (!length) count->length_malformed = true;
    else if (count->length && *count->length != *length) count->lengths_differ = true;
    else count->length = length;
    ++count->content_lengths;
  } else if (equal_ignoring_case(name, "Transfer-Encoding")) {
    count->transfer_encoding = true;
  } else if (equal_ignoring_case(name, "Host")) {
    ++count->hosts;
  }
  return MHD_YES;
}

struct Refusal {
  unsigned status;
  std::string message;
};

std::optional<Refusal> refusal(MHD_Connection* connection, std::string_view method, std::string_view version,
                               bool nul_in_path, bool& announces_body) {
  HeaderCount count;
  mhd().MHD_get_connection_values_n(connection, MHD_HEADER_KIND, &count_header, &count);
  announces_body = count.transfer_encoding || count.content_lengths > 0;
  if (count.transfer_encoding && count.content_lengths > 0)
    return Refusal{400, "a request may not carry both Content-Length and Transfer-Encoding"};
  if (count.length_malformed) return Refusal{400, "the request's Content-Length is not a number"};
  if (count.lengths_differ) return Refusal{400, "the request carries two different Content-Lengths"};
  if (version == MHD_HTTP_VERSION_1_1 && count.hosts == 0) return Refusal{400, "an HTTP/1.1 request must carry Host"};
  if (count.hosts > 1) return Refusal{400, "a request may carry only one Host"};
  if (nul_in_path) return Refusal{400, "the path may not hold a NUL byte (%00)"};
  if (method == "GET" || method == "HEAD") {
    if (count.transfer_encoding) return Refusal{400, fmt::format("a {} request carries no body", method)};
    if (count.length.value_or(0) > 0) return Refusal{413, fmt::format("a {} request carries no body", method)};
    announces_body = false;
  }
  return std::nullopt;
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
    if (mhd().MHD_lookup_connection_value_n(connection_, kind, name, std::strlen(name), &value, &size) != MHD_YES ||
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
  // Heavy requests are answered here, apart from the connections' threads:
  // their connections are suspended meanwhile, so a few slow answers never
  // hold up every other client's. As many threads as serve connections; the
  // tools' workers, given tasks from every serving thread (submit() locks).
  std::mutex heavy_lock;
  std::unique_ptr<TaskWorkers> heavy;  // null once stopping
  std::atomic<bool> heavy_cancelled = false;

  // The request line is whole: the request's state is made here, with its
  // path as sent, before the library decodes it.
  static void* on_request_line(void* cls, const char* uri, MHD_Connection* connection) {
    try {
      auto* self = static_cast<State*>(cls);
      auto state = std::make_unique<RequestState>();
      state->start_us = now_us();
      const std::string_view target = uri ? uri : "";
      const size_t question = target.find('?');
      const std::string_view path = target.substr(0, question);
      state->path = std::string(path);
      state->nul_in_path = path.find("%00") != std::string_view::npos;
      if (question != std::string_view::npos &&
          std::count(target.begin() + question, target.end(), '&') >= ServerOptions::kQueryParameters) {
        // The library drops such a request without telling its end, so it
        // is logged here and keeps no state of its own.
        refuse_long_query(connection, *state);
        log_request(*self, *state, MHD_REQUEST_TERMINATED_COMPLETED_OK);
        return refused_request();
      }
      return state.release();
    } catch (...) {
      return nullptr;
    }
  }

  // The library keeps each query parameter in the connection's memory, and
  // leaves a request whose parameters do not fit there unanswered: one with
  // more than the server takes is answered here, before they are parsed,
  // and its connection closed.
  static void refuse_long_query(MHD_Connection* connection, RequestState& state) {
    const MHD_ConnectionInfo* info = mhd().MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    if (!info) return;
    const std::string body = std::get<std::string>(
        error_response(414, fmt::format("a query may hold at most {} parameters", ServerOptions::kQueryParameters)).body);
    const std::string answer = fmt::format(
        "HTTP/1.1 414 URI Too Long\r\nConnection: close\r\nContent-Type: application/json\r\n"
        "Cache-Control: no-store\r\nContent-Length: {}\r\n\r\n{}",
        body.size(), body);
    (void)::send(info->connect_fd, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    // The answer already sent goes out before the end of the connection;
    // the library sees the connection end and drops the request.
    ::shutdown(info->connect_fd, SHUT_RDWR);
    state.status = 414;
    state.bytes = body.size();
  }

  // The context of a request answered before the library parsed it: its
  // connection is closing, and nothing more is done for it.
  static void* refused_request() {
    static char marker;
    return &marker;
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
                                 const char* version, const char*, size_t* upload_size, void** request_context) {
    auto* self = static_cast<State*>(cls);
    if (*request_context == refused_request()) return MHD_NO;
    auto* state = static_cast<RequestState*>(*request_context);
    if (state == nullptr) {
      state = new RequestState();
      state->start_us = now_us();
      *request_context = state;
    }
    if (!state->started) {
      state->started = true;
      state->method = method ? method : "";
      if (!state->nul_in_path && self->options.request_log) state->path = url ? url : "";
      self->pool.request_started(connection);
      bool announces_body = false;
      if (auto refused = refusal(connection, state->method, version ? version : "", state->nul_in_path, announces_body))
        return queue(*self, connection, *state, closing(error_response(refused->status, refused->message)));
      // GET and HEAD are answered once the request is whole, which keeps the
      // connection open for the next one; anything else is refused at once
      // and its body never read, nor taken for a request of its own.
      if (state->method == "GET" || state->method == "HEAD") return MHD_YES;
      MhdRequest request(connection, state->method, url ? url : "");
      Response r = answer(*self->routes, request);
      return queue(*self, connection, *state, announces_body ? closing(std::move(r)) : std::move(r));
    }
    if (*upload_size != 0 || state->answered) {
      // What a refused request sent after its headers is dropped.
      *upload_size = 0;
      return MHD_YES;
    }
    if (state->handed_over) {
      // Back from the pool, with no answer when not even one could be made.
      if (!state->ready) return MHD_NO;
      Response r = std::move(*state->ready);
      state->ready.reset();
      return queue(*self, connection, *state, std::move(r));
    }
    MhdRequest request(connection, state->method, url ? url : "");
    if (self->routes->is_heavy(request) && hand_to_heavy_pool(*self, connection, *state, url ? url : ""))
      return MHD_YES;
    return queue(*self, connection, *state, answer(*self->routes, request));
  }

  // The connection waits, suspended, while a worker makes the answer; once
  // resumed, the library asks for the answer again and finds it ready.
  // False once the server is stopping (or had no pool): the request is
  // answered on its connection's thread then.
  static bool hand_to_heavy_pool(State& self, MHD_Connection* connection, RequestState& state, const char* url) {
    std::lock_guard held(self.heavy_lock);
    if (!self.heavy) return false;
    state.handed_over = true;
    mhd().MHD_suspend_connection(connection);
    auto task = [&self, connection, &state, url] {
      try {
        if (self.heavy_cancelled) {
          state.ready = error_response(503, "the server is stopping");
        } else {
          MhdRequest request(connection, state.method, url);
          state.ready = answer(*self.routes, request);
        }
      } catch (...) {
        // No memory even for an answer: the connection is closed once resumed.
      }
      mhd().MHD_resume_connection(connection);
    };
    try {
      self.heavy->submit(std::move(task));
    } catch (...) {
      // Not even room to queue it: answered here after all.
      state.handed_over = false;
      mhd().MHD_resume_connection(connection);
      return false;
    }
    return true;
  }

  static Response closing(Response r) {
    r.add_header("Connection", "close");
    return r;
  }

  static MHD_Result queue(State& self, MHD_Connection* connection, RequestState& state, Response r) {
    state.answered = true;
    const MhdResponse response = make_mhd_response(r);
    state.status = r.status;
    state.bytes = state.method == "HEAD" ? 0 : response.body_length;
    state.cut_because = response.cut_because;
    if (!response.response) return MHD_NO;
    const MHD_Result queued = mhd().MHD_queue_response(connection, r.status, response.response);
    if (response.owned) mhd().MHD_destroy_response(response.response);
    if (queued == MHD_YES) self.pool.response_queued(connection);
    return queued;
  }

  static void on_completed(void* cls, MHD_Connection* connection, void** request_context,
                           MHD_RequestTerminationCode code) {
    auto* self = static_cast<State*>(cls);
    if (*request_context == refused_request()) {
      *request_context = nullptr;
      return;
    }
    std::unique_ptr<RequestState> state(static_cast<RequestState*>(*request_context));
    *request_context = nullptr;
    if (!state) return;
    if (state->started) self->pool.request_finished(connection);
    if (code == MHD_REQUEST_TERMINATED_WITH_ERROR) self->pool.end_connection(connection);
    log_request(*self, *state, code);
  }

  static void log_request(const State& self, const RequestState& state, MHD_RequestTerminationCode code) {
    if (!self.options.request_log) return;
    std::string line;
    append_printable(line, state.method.empty() ? std::string_view("-") : std::string_view(state.method));
    line += ' ';
    append_printable(line, state.path);
    line += fmt::format(" {} {} {}us", state.status, state.bytes, now_us() - state.start_us);
    // A request whose answer did not go out whole says what happened
    // instead, so a status of 0 (no answer at all) is never left unexplained.
    // The server's own reason comes first: an archive found damaged while
    // it was sent is the operator's to know, not "an error".
    std::string_view why = termination_text(code);
    if (code == MHD_REQUEST_TERMINATED_WITH_ERROR && state.cut_because && !state.cut_because->empty())
      why = *state.cut_because;
    if (!why.empty() || state.status == 0)
      line += fmt::format(" ({}{})", state.status == 0 ? "no answer: " : "cut short: ",
                          why.empty() ? std::string_view("connection closed") : why);
    line += '\n';
    self.options.request_log(line);
  }

};

HttpServer::HttpServer(std::unique_ptr<State> state) : state_(std::move(state)) {}

HttpServer::~HttpServer() { stop(std::chrono::milliseconds(0)); }

const std::string& HttpServer::url() const { return state_->url; }

ToolResult<std::unique_ptr<HttpServer>> HttpServer::start(const Routes& routes, const ServerOptions& options) {
  auto bind = parse_bind_address(options.bind);
  if (!bind) return std::unexpected(ToolError::validation(bind.error()));
  if (const auto& library = mhd_library(); !library)
    return std::unexpected(
        ToolError::coded(ErrorCode::Other, "the HTTP server could not be started: " + library.error()));
  auto state = std::make_unique<State>();
  state->routes = &routes;
  state->options = options;
  state->options.max_connections = std::max(1u, options.max_connections);
  auto fd = listen_on(*bind, state->url);
  if (!fd) return std::unexpected(std::move(fd.error()));
  const unsigned threads = std::clamp(options.threads, 1u, ServerOptions::kMaxThreads);
  state->heavy = std::make_unique<TaskWorkers>(threads);
  if (state->heavy->count() == 0) state->heavy.reset();
  if (!state->pool.start(threads, state->options,
                         {&State::on_request, &State::on_completed, &State::on_request_line, state.get()})) {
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
  // Every suspended connection must be resumed before the servers stop:
  // heavy requests still waiting are answered at once, and those being
  // made are waited for.
  std::unique_ptr<TaskWorkers> heavy;
  {
    std::lock_guard held(s.heavy_lock);
    s.heavy_cancelled = true;
    heavy = std::move(s.heavy);
  }
  heavy.reset();
  s.pool.stop();
}

}  // namespace kdr::serve
