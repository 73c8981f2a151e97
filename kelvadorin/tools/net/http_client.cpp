#include "kelvadorin/tools/net/http_client.hpp"

#include <cerrno>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstring>
#include <string_view>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "kelvadorin/dat/version.hpp"
#include "kelvadorin/tools/net/archive_url.hpp"
#include "kelvadorin/tools/net/curl_library.hpp"
#include "kelvadorin/tools/net/http_grammar.hpp"
#include "kelvadorin/tools/text.hpp"

namespace kdr {

namespace {

// A body that is not the range asked for is read this far at most before
// the transfer is dropped.
constexpr size_t kRefusedBodyBytes = 16 * 1024;

// The headers of one answer are read this far at most: a range's answer
// needs a few hundred bytes of them.
constexpr size_t kMostHeaderBytes = 64 * 1024;

// The slowest a range may come: a request may take the timeout plus one
// second for each this many bytes asked for, so that a server sending a
// byte now and then cannot hold a reader for ever.
constexpr uint64_t kLeastBytesPerSecond = 16 * 1024;

// The largest length a server may state: a file any larger is a lie, and
// sums of offsets stay far from overflowing.
constexpr uint64_t kMostServedLength = uint64_t{1} << 62;

// A text the server sent, as a message may quote it: short, control
// characters escaped.
std::string server_text(std::string_view text) {
  constexpr size_t kMost = 80;
  std::string out = "'";
  for (const char ch : text.substr(0, kMost)) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F)
      out += fmt::format("\\x{:02X}", c);
    else
      out += ch;
  }
  return out + (text.size() > kMost ? "...'" : "'");
}

// What is wrong with a Content-Range value, in words naming the server's
// fault; nullopt for a sound one.
std::optional<std::string> content_range_problem(std::string_view value, const std::optional<ContentRange>& range) {
  if (!range) return fmt::format("the server sent a Content-Range kdr cannot read ({})", server_text(value));
  if (range->has_span && range->first > range->last)
    return fmt::format("the server sent a backwards Content-Range ({}): its range ends before it starts", server_text(value));
  if (range->total && *range->total > kMostServedLength)
    return fmt::format("the server sent a Content-Range ({}) claiming a file of more than 2^62 bytes", server_text(value));
  if (range->has_span && range->total && range->last >= *range->total)
    return fmt::format("the server sent an impossible Content-Range ({}): its range runs past the length it states",
                       server_text(value));
  return std::nullopt;
}

}  // namespace

uint64_t transfer_limit_ms(long timeout_seconds, uint64_t bytes) {
  return static_cast<uint64_t>(std::max(timeout_seconds, 1L)) * 1000 + bytes * 1000 / kLeastBytesPerSecond;
}

// The state of one transfer, seen by libcurl's callbacks.
struct HttpClient::Attempt {
  std::span<std::byte> into;
  const StreamedGet* stream = nullptr;  // the body goes there instead
  bool started = false;
  RangeReply reply;
  bool range_parsed = false;
  bool overflow = false;    // a 206 body longer than the range
  size_t discarded = 0;     // body bytes of a reply that is not the range
  bool dropped = false;     // the transfer was stopped on purpose
  size_t header_bytes = 0;  // of the current answer
  bool headers_too_large = false;
  uint64_t bytes_seen = 0;  // header and body bytes of every answer
  std::optional<std::string> range_problem;  // what is wrong with the Content-Range
  std::string content_encoding;              // other than identity
  // Silence is timed from the connection's start (the request about to go
  // out), then from the last byte to arrive; a connection still being made
  // has a timeout of its own.
  bool connected = false;
  std::chrono::steady_clock::time_point last_byte;
  std::chrono::milliseconds most_silence{0};
  bool stalled = false;  // dropped after most_silence without a byte
  bool interrupted = false;  // dropped because the client was interrupted

  static int on_connected(void* self, char*, char*, int, int) {
    auto* a = static_cast<Attempt*>(self);
    a->connected = true;
    a->last_byte = std::chrono::steady_clock::now();
    return CURL_PREREQFUNC_OK;
  }

  static size_t on_header(char* data, size_t size, size_t count, void* self) {
    auto* a = static_cast<Attempt*>(self);
    const std::string_view line(data, size * count);
    a->bytes_seen += line.size();
    a->last_byte = std::chrono::steady_clock::now();
    if (line.starts_with("HTTP/")) {
      // A new response (after a redirect or an interim one) starts afresh.
      a->reply = RangeReply{};
      a->range_parsed = false;
      a->range_problem.reset();
      a->content_encoding.clear();
      a->header_bytes = 0;
      const size_t space = line.find(' ');
      if (space != std::string_view::npos) {
        auto code = parse_decimal<uint64_t>(line.substr(space + 1, 3));
        a->reply.status = code ? static_cast<long>(*code) : 0;
      }
    } else if (auto etag = header_field(line, "ETag")) {
      a->reply.etag = std::string(*etag);
    } else if (auto modified = header_field(line, "Last-Modified")) {
      a->reply.last_modified = std::string(*modified);
    } else if (auto type = header_field(line, "Content-Type")) {
      a->reply.content_type = std::string(trim(type->substr(0, type->find(';'))));
      a->reply.content_type_value = std::string(trim(*type));
    } else if (auto length = header_field(line, "Content-Length")) {
      a->reply.content_length = parse_decimal<uint64_t>(*length);
    } else if (auto coding = header_field(line, "Content-Encoding")) {
      if (!coding->empty() && !equal_ignoring_case(*coding, "identity")) a->content_encoding = std::string(*coding);
    } else if (auto value = header_field(line, "Content-Range")) {
      const auto range = parse_content_range(*value);
      a->range_problem = content_range_problem(*value, range);
      if (!a->range_problem) {
        a->reply.total = range->total;
        if (range->has_span) {
          a->reply.first = range->first;
          a->reply.last = range->last;
          a->range_parsed = true;
        }
      }
    }
    a->header_bytes += line.size();
    if (a->header_bytes > kMostHeaderBytes) {
      a->headers_too_large = true;
      return 0;
    }
    return size * count;
  }

  static size_t on_body(char* data, size_t size, size_t count, void* self) {
    auto* a = static_cast<Attempt*>(self);
    const size_t n = size * count;
    a->bytes_seen += n;
    a->last_byte = std::chrono::steady_clock::now();
    if (a->reply.status != 206 || a->range_problem || !a->content_encoding.empty()) {
      // Not the range: read a little (an error page, the start of a whole
      // body) and then stop, whatever its size.
      a->discarded += n;
      if (a->discarded > kRefusedBodyBytes || a->reply.status == 200 || a->reply.status == 206) {
        a->dropped = true;
        return 0;
      }
      return n;
    }
    if (a->stream) {
      if ((!std::exchange(a->started, true) && !a->stream->start(a->reply)) ||
          !a->stream->data(ByteView(reinterpret_cast<const std::byte*>(data), n))) {
        a->dropped = a->reply.stopped = true;
        return 0;
      }
      a->reply.received += n;
      return n;
    }
    if (n > a->into.size() - a->reply.received) {
      a->overflow = true;
      return 0;
    }
    std::memcpy(a->into.data() + a->reply.received, data, n);
    a->reply.received += n;
    return n;
  }
};

HttpClient::HttpClient(std::string url, HttpOptions options)
    : url_(std::move(url)), shown_url_(shown_url(url_)), options_(std::move(options)) {
  // Without the library, the handles stay null and each request fails saying why.
  if (const auto& lib = curl_library()) {
    curl_ = (*lib)->curl_easy_init();
    multi_ = (*lib)->curl_multi_init();
  }
}

HttpClient::~HttpClient() {
  // The multi handle holds the connection; no transfer is in it between requests.
  if (multi_) (*curl_library())->curl_multi_cleanup(static_cast<CURLM*>(multi_));
  if (curl_) (*curl_library())->curl_easy_cleanup(static_cast<CURL*>(curl_));
}

int HttpClient::perform(Attempt& a) {
  const CurlLibrary& lib = **curl_library();
  CURLM* multi = static_cast<CURLM*>(multi_);
  CURL* curl = static_cast<CURL*>(curl_);
  if (const CURLMcode m = lib.curl_multi_add_handle(multi, curl); m != CURLM_OK) return CURLE_FAILED_INIT;
  CURLcode rc = CURLE_OK;
  for (;;) {
    int running = 0;
    if (lib.curl_multi_perform(multi, &running) != CURLM_OK) {
      rc = CURLE_FAILED_INIT;
      break;
    }
    int left = 0;
    bool done = false;
    while (CURLMsg* message = lib.curl_multi_info_read(multi, &left))
      if (message->msg == CURLMSG_DONE && message->easy_handle == curl) {
        rc = message->data.result;
        done = true;
      }
    if (done || running == 0) break;
    if (interrupted_.load(std::memory_order_relaxed)) {
      a.interrupted = true;
      rc = CURLE_ABORTED_BY_CALLBACK;
      break;
    }
    // Woken when the silence would reach its limit, so that it fails then,
    // not at libcurl's next look (its own low-speed check averages over
    // several seconds, and notices a silence after a burst only later).
    auto wait = std::chrono::milliseconds(1000);
    if (a.connected) {
      const auto silent = std::chrono::steady_clock::now() - a.last_byte;
      if (silent >= a.most_silence) {
        a.stalled = true;
        rc = CURLE_OPERATION_TIMEDOUT;
        break;
      }
      wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(a.most_silence - silent));
    }
    lib.curl_multi_poll(multi, nullptr, 0, static_cast<int>(wait.count()), nullptr);
  }
  // Removing a transfer that has not ended drops it, and closes its connection.
  lib.curl_multi_remove_handle(multi, curl);
  return rc;
}

IoResult<RangeReply> HttpClient::get_range(uint64_t first, std::span<std::byte> into, const std::string& if_range) {
  long wait_ms = kFirstBackoffMs;
  for (int attempt_no = 1;; ++attempt_no) {
    bool transient = false;
    auto reply = attempt(first, into, nullptr, if_range, transient);
    if (reply || !transient || attempt_no == kAttempts || interrupted_.load(std::memory_order_relaxed)) return reply;
    std::this_thread::sleep_for(std::chrono::milliseconds(wait_ms));
    wait_ms *= 2;
  }
}

IoResult<RangeReply> HttpClient::get_streamed(const StreamedGet& get, const std::string& if_range) {
  long wait_ms = kFirstBackoffMs;
  for (int attempt_no = 1;; ++attempt_no) {
    bool transient = false;
    auto reply = attempt(0, {}, &get, if_range, transient);
    if (reply || !transient || attempt_no == kAttempts || interrupted_.load(std::memory_order_relaxed)) return reply;
    std::this_thread::sleep_for(std::chrono::milliseconds(wait_ms));
    wait_ms *= 2;
  }
}

IoResult<RangeReply> HttpClient::attempt(uint64_t first, std::span<std::byte> into, const StreamedGet* stream,
                                         const std::string& if_range, bool& transient) {
  auto fail = [&](std::string what) { return std::unexpected(IoError::other(fmt::format("{}: {}", shown_url_, what))); };
  const auto& loaded = curl_library();
  if (!loaded) return fail(loaded.error());
  const CurlLibrary& lib = **loaded;
  CURL* curl = static_cast<CURL*>(curl_);
  if (!curl || !multi_ || (stream ? stream->range.empty() : into.empty())) return fail("cannot start an HTTP request");
  if (interrupted_.load(std::memory_order_relaxed)) return fail("the archive is closed");
  // Checked here, so that a failure of the request is the server's.
  if (CURLU* parsed = lib.curl_url()) {
    const CURLUcode bad = lib.curl_url_set(parsed, CURLUPART_URL, url_.c_str(), 0);
    lib.curl_url_cleanup(parsed);
    if (bad != CURLUE_OK) return fail(fmt::format("not a URL kdr can read ({})", lib.curl_url_strerror(bad)));
  }
  const uint64_t last = first + into.size() - 1;
  const std::string range = stream ? stream->range : range_value(first, last);
  const uint64_t asked = stream ? stream->asked_bytes : into.size();
  Attempt a;
  a.into = into;
  a.stream = stream;
  char error_text[CURL_ERROR_SIZE] = {};

  curl_slist* headers = lib.curl_slist_append(nullptr, ("Range: " + range).c_str());
  // Archives are compressed already; an encoding on top would only hide lengths.
  headers = lib.curl_slist_append(headers, "Accept-Encoding: identity");
  if (!if_range.empty()) headers = lib.curl_slist_append(headers, ("If-Range: " + if_range).c_str());
  lib.curl_easy_reset(curl);
  lib.curl_easy_setopt(curl, CURLOPT_URL, url_.c_str());
  lib.curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  lib.curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &Attempt::on_header);
  lib.curl_easy_setopt(curl, CURLOPT_HEADERDATA, &a);
  lib.curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Attempt::on_body);
  lib.curl_easy_setopt(curl, CURLOPT_WRITEDATA, &a);
  lib.curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_text);
  lib.curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  lib.curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  lib.curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
  lib.curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  lib.curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  lib.curl_easy_setopt(curl, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  // A server's operator sees which release asks, as a bug report would name it.
  static const std::string user_agent = fmt::format("kelvadorin/{}", library_version());
  lib.curl_easy_setopt(curl, CURLOPT_USERAGENT, user_agent.c_str());
  lib.curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, options_.timeout_seconds);
  // No byte for the timeout fails then and there (perform); a trickle fails
  // when the range has taken longer than the timeout plus its size at the
  // least rate, so a large range on a slow link still completes.
  a.most_silence = std::chrono::seconds(std::max(options_.timeout_seconds, 1L));
  // A library before 7.80 cannot say when the connection is made: the
  // silence is then timed from the start.
  const bool tells_connection =
      lib.curl_easy_setopt(curl, CURLOPT_PREREQFUNCTION, &Attempt::on_connected) == CURLE_OK &&
      lib.curl_easy_setopt(curl, CURLOPT_PREREQDATA, &a) == CURLE_OK;
  const uint64_t allowed_ms = transfer_limit_ms(options_.timeout_seconds, asked);
  lib.curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(allowed_ms));
  if (options_.insecure) {
    lib.curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L);
    lib.curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
  }
  const auto started = std::chrono::steady_clock::now();
  if (!tells_connection) {
    a.connected = true;
    a.last_byte = started;
  }
  const auto rc = static_cast<CURLcode>(perform(a));
  const auto ended = std::chrono::steady_clock::now();
  const double elapsed = std::chrono::duration<double>(ended - started).count();
  lib.curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
  lib.curl_slist_free_all(headers);
  curl_off_t body = 0;
  lib.curl_easy_getinfo(curl, CURLINFO_SIZE_DOWNLOAD_T, &body);
  requests_.fetch_add(1);
  bytes_.fetch_add(static_cast<uint64_t>(std::max<curl_off_t>(body, 0)));
  if (options_.trace)
    options_.trace(fmt::format("GET {} {}: {}", shown_url_, range,
                               rc == CURLE_OK || a.dropped ? fmt::format("HTTP {}, {} bytes", a.reply.status, body)
                                                           : std::string(lib.curl_easy_strerror(rc))));

  const std::string detail = error_text[0] ? std::string(trim(error_text)) : lib.curl_easy_strerror(rc);
  const std::string timeout_text =
      fmt::format("{} second{}", options_.timeout_seconds, options_.timeout_seconds == 1 ? "" : "s");
  const std::string no_answer = fmt::format("no answer within {} (--timeout)", timeout_text);
  if (a.interrupted) return fail("the archive is closed");
  if (a.headers_too_large)
    return fail(fmt::format("the server sent more than {} KiB of headers", kMostHeaderBytes / 1024));
  if (rc != CURLE_OK && !a.dropped && !a.overflow) {
    long redirects = 0;
    lib.curl_easy_getinfo(curl, CURLINFO_REDIRECT_COUNT, &redirects);
    switch (rc) {
      case CURLE_COULDNT_RESOLVE_HOST:
      case CURLE_COULDNT_RESOLVE_PROXY: return fail(fmt::format("cannot resolve the host name ({})", detail));
      case CURLE_COULDNT_CONNECT: return fail(fmt::format("cannot connect to the server ({})", detail));
      case CURLE_OPERATION_TIMEDOUT:
        // A silence as long as the timeout, whichever check noticed it
        // first; else no connection within the timeout, or too little for
        // the range's allowance.
        if (a.stalled || (a.connected && ended - a.last_byte >= a.most_silence)) {
          if (a.bytes_seen == 0) return fail(no_answer);
          return fail(fmt::format("the server sent no bytes for {} (--timeout) after {} of {} bytes", timeout_text,
                                  a.reply.received, asked));
        }
        if (a.bytes_seen == 0 && elapsed * 1000 < static_cast<double>(allowed_ms)) return fail(no_answer);
        return fail(fmt::format("the server is too slow: {} bytes came in {:.1f} seconds for a range of {} bytes, "
                                "which may take {:.1f} (--timeout {} plus 1 second per {} KiB)",
                                a.bytes_seen, elapsed, asked, allowed_ms / 1000.0, options_.timeout_seconds,
                                kLeastBytesPerSecond / 1024));
      case CURLE_PEER_FAILED_VERIFICATION:
      case CURLE_SSL_CONNECT_ERROR:
      case CURLE_SSL_CERTPROBLEM:
      case CURLE_SSL_CIPHER:
      case CURLE_SSL_CACERT_BADFILE:
      case CURLE_SSL_ISSUER_ERROR:
      case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
      case CURLE_SSL_INVALIDCERTSTATUS: return fail(fmt::format("TLS error: {}", detail));
      case CURLE_PARTIAL_FILE:
        return fail(fmt::format("the server's answer ended after {} of {} bytes", a.reply.received, asked));
      case CURLE_RECV_ERROR:
      case CURLE_SEND_ERROR:
      case CURLE_GOT_NOTHING:
        transient = true;
        return fail(fmt::format("the connection failed ({})", detail));
      case CURLE_WEIRD_SERVER_REPLY:
        return fail(fmt::format("the server's answer is not HTTP: its status line is missing or garbled ({})", detail));
      case CURLE_OUT_OF_MEMORY:
        // libcurl refuses a header line over its own limit this way, before
        // the line reaches this client.
        if (a.bytes_seen < kMostHeaderBytes && a.reply.received == 0)
          return fail(fmt::format("the server sent a header line too long to read (over {} KiB)",
                                  CURL_MAX_HTTP_HEADER / 1024));
        return fail(detail);
      case CURLE_UNSUPPORTED_PROTOCOL:
      case CURLE_URL_MALFORMAT:
        // The URL was checked before the request: the server redirected
        // elsewhere, or answered without an HTTP status line.
        if (redirects > 0) return fail(fmt::format("the server redirected to a URL kdr cannot read ({})", detail));
        if (rc == CURLE_UNSUPPORTED_PROTOCOL)
          return fail(fmt::format("the server's answer is not HTTP: its status line is missing or garbled ({})", detail));
        return fail(fmt::format("not a URL kdr can read ({})", detail));
      default: return fail(detail);
    }
  }
  if (!a.content_encoding.empty())
    return fail(fmt::format("the server sent the bytes with Content-Encoding {}, though kdr asked for them as they "
                            "are (Accept-Encoding: identity)",
                            server_text(a.content_encoding)));
  const long status = a.reply.status;
  if ((status == 206 || status == 416) && a.range_problem) return fail(*a.range_problem);
  if (status == 206 && stream) return a.reply;
  if (status == 206) {
    if (!a.range_parsed && !a.reply.total) return fail("the server answered 206 without a Content-Range");
    if (a.overflow) return fail(fmt::format("the server sent more than the {} bytes asked for", into.size()));
    // The range asked for, or its part before the end of the file.
    const bool cut_at_end = a.reply.total && a.reply.last + 1 == *a.reply.total;
    if (!a.range_parsed || a.reply.first != first || a.reply.last > last || (a.reply.last != last && !cut_at_end))
      return fail(fmt::format("the server answered {} with another range", range));
    const uint64_t expected = a.reply.last - a.reply.first + 1;
    if (a.reply.received > expected)
      return fail(fmt::format("the server sent more than its Content-Range says: {} bytes for a range of {}",
                              a.reply.received, expected));
    if (a.reply.received != expected)
      return fail(fmt::format("the server's answer ended after {} of {} bytes", a.reply.received, expected));
    return a.reply;
  }
  if (status == 200 || status == 416) return a.reply;
  // A file the server does not have is what a missing local file is: ENOENT.
  if (status == 404 || status == 410)
    return std::unexpected(
        IoError{IoError::Kind::Os, ENOENT, fmt::format("{}: not found (HTTP {})", shown_url_, status)});
  if (status == 401 || status == 403) return fail(fmt::format("access denied (HTTP {})", status));
  if (status == 502 || status == 503 || status == 504) {
    transient = true;
    return fail(fmt::format("the server is unavailable (HTTP {})", status));
  }
  return fail(fmt::format("the server answered HTTP {}", status));
}

}  // namespace kdr
