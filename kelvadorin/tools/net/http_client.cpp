#include "kelvadorin/tools/net/http_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string_view>
#include <thread>

#include <fmt/format.h>

#include "kelvadorin/tools/net/http_grammar.hpp"
#include "kelvadorin/tools/text.hpp"

namespace kdr {

namespace {

std::atomic<uint64_t> g_requests{0};
std::atomic<uint64_t> g_bytes{0};

// A body that is not the range asked for is read this far at most before
// the transfer is dropped.
constexpr size_t kRefusedBodyBytes = 16 * 1024;

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

HttpTotals http_totals() { return {g_requests.load(), g_bytes.load()}; }

void count_http_request(uint64_t body_bytes) {
  g_requests.fetch_add(1);
  g_bytes.fetch_add(body_bytes);
}

// The state of one transfer, seen by libcurl's callbacks.
struct HttpClient::Attempt {
  std::span<std::byte> into;
  RangeReply reply;
  bool range_parsed = false;
  bool overflow = false;    // a 206 body longer than the range
  size_t discarded = 0;     // body bytes of a reply that is not the range
  bool dropped = false;     // the transfer was stopped on purpose

  static size_t on_header(char* data, size_t size, size_t count, void* self) {
    auto* a = static_cast<Attempt*>(self);
    const std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
      // A new response (after a redirect or an interim one) starts afresh.
      a->reply = RangeReply{};
      a->range_parsed = false;
      const size_t space = line.find(' ');
      if (space != std::string_view::npos) {
        auto code = parse_decimal<uint64_t>(line.substr(space + 1, 3));
        a->reply.status = code ? static_cast<long>(*code) : 0;
      }
    } else if (auto etag = header_field(line, "ETag")) {
      a->reply.etag = std::string(*etag);
    } else if (auto modified = header_field(line, "Last-Modified")) {
      a->reply.last_modified = std::string(*modified);
    } else if (auto value = header_field(line, "Content-Range")) {
      if (auto range = parse_content_range(*value)) {
        a->reply.total = range->total;
        if (range->has_span) {
          a->reply.first = range->first;
          a->reply.last = range->last;
          a->range_parsed = true;
        }
      }
    }
    return size * count;
  }

  static size_t on_body(char* data, size_t size, size_t count, void* self) {
    auto* a = static_cast<Attempt*>(self);
    const size_t n = size * count;
    if (a->reply.status != 206) {
      // Not the range: read a little (an error page, the start of a whole
      // body) and then stop, whatever its size.
      a->discarded += n;
      if (a->discarded > kRefusedBodyBytes || a->reply.status == 200) {
        a->dropped = true;
        return 0;
      }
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

HttpClient::HttpClient(std::string url, HttpOptions options) : url_(std::move(url)), options_(std::move(options)) {
  global_init();
  curl_ = curl_easy_init();
}

HttpClient::~HttpClient() {
  if (curl_) curl_easy_cleanup(static_cast<CURL*>(curl_));
}

IoResult<RangeReply> HttpClient::get_range(uint64_t first, std::span<std::byte> into, const std::string& if_range) {
  long wait_ms = kFirstBackoffMs;
  for (int attempt_no = 1;; ++attempt_no) {
    bool transient = false;
    auto reply = attempt(first, into, if_range, transient);
    if (reply || !transient || attempt_no == kAttempts) return reply;
    std::this_thread::sleep_for(std::chrono::milliseconds(wait_ms));
    wait_ms *= 2;
  }
}

IoResult<RangeReply> HttpClient::attempt(uint64_t first, std::span<std::byte> into, const std::string& if_range,
                                         bool& transient) {
  auto fail = [&](std::string what) { return std::unexpected(IoError::other(fmt::format("{}: {}", url_, what))); };
  CURL* curl = static_cast<CURL*>(curl_);
  if (!curl || into.empty()) return fail("cannot start an HTTP request");
  const uint64_t last = first + into.size() - 1;
  const std::string range = range_value(first, last);
  Attempt a;
  a.into = into;
  char error_text[CURL_ERROR_SIZE] = {};

  curl_slist* headers = curl_slist_append(nullptr, ("Range: " + range).c_str());
  if (!if_range.empty()) headers = curl_slist_append(headers, ("If-Range: " + if_range).c_str());
  curl_easy_reset(curl);
  curl_easy_setopt(curl, CURLOPT_URL, url_.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &Attempt::on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &a);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Attempt::on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &a);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // Archives are compressed already; a transfer encoding would only hide lengths.
  curl_easy_setopt(curl, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, "kdr");
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, options_.timeout_seconds);
  // "No byte for the timeout" rather than a limit on the whole transfer, so a
  // large range on a slow link still completes.
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, options_.timeout_seconds);
  if (options_.insecure) {
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
  }
  const CURLcode rc = curl_easy_perform(curl);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
  curl_slist_free_all(headers);
  curl_off_t body = 0;
  curl_easy_getinfo(curl, CURLINFO_SIZE_DOWNLOAD_T, &body);
  count_http_request(static_cast<uint64_t>(std::max<curl_off_t>(body, 0)));
  if (options_.trace)
    options_.trace(fmt::format("GET {} {}: {}", url_, range,
                               rc == CURLE_OK || a.dropped ? fmt::format("HTTP {}, {} bytes", a.reply.status, body)
                                                           : std::string(curl_easy_strerror(rc))));

  const std::string detail = error_text[0] ? std::string(trim(error_text)) : curl_easy_strerror(rc);
  if (rc != CURLE_OK && !a.dropped && !a.overflow) {
    switch (rc) {
      case CURLE_COULDNT_RESOLVE_HOST:
      case CURLE_COULDNT_RESOLVE_PROXY: return fail(fmt::format("cannot resolve the host name ({})", detail));
      case CURLE_COULDNT_CONNECT: return fail(fmt::format("cannot connect to the server ({})", detail));
      case CURLE_OPERATION_TIMEDOUT:
        return fail(fmt::format("no answer within {} second{} (--timeout)", options_.timeout_seconds,
                                   options_.timeout_seconds == 1 ? "" : "s"));
      case CURLE_PEER_FAILED_VERIFICATION:
      case CURLE_SSL_CONNECT_ERROR:
      case CURLE_SSL_CERTPROBLEM:
      case CURLE_SSL_CIPHER:
      case CURLE_SSL_CACERT_BADFILE:
      case CURLE_SSL_ISSUER_ERROR:
      case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
      case CURLE_SSL_INVALIDCERTSTATUS: return fail(fmt::format("TLS error: {}", detail));
      case CURLE_PARTIAL_FILE:
        return fail(fmt::format("the server's answer ended after {} of {} bytes", a.reply.received, into.size()));
      case CURLE_RECV_ERROR:
      case CURLE_SEND_ERROR:
      case CURLE_GOT_NOTHING:
        transient = true;
        return fail(fmt::format("the connection failed ({})", detail));
      case CURLE_UNSUPPORTED_PROTOCOL:
      case CURLE_URL_MALFORMAT: return fail(fmt::format("not a URL kdr can read ({})", detail));
      default: return fail(detail);
    }
  }
  const long status = a.reply.status;
  if (status == 206) {
    if (a.overflow) return fail(fmt::format("the server sent more than the {} bytes asked for", into.size()));
    // The range asked for, or its part before the end of the file.
    const bool cut_at_end = a.reply.total && a.reply.last + 1 == *a.reply.total;
    if (!a.range_parsed || a.reply.first != first || a.reply.last > last || (a.reply.last != last && !cut_at_end))
      return fail(fmt::format("the server answered {} with another range", range));
    const uint64_t expected = a.reply.last - a.reply.first + 1;
    if (a.reply.received != expected)
      return fail(fmt::format("the server's answer ended after {} of {} bytes", a.reply.received, expected));
    return a.reply;
  }
  if (status == 200 || status == 416) return a.reply;
  if (status == 404 || status == 410) return fail(fmt::format("not found (HTTP {})", status));
  if (status == 401 || status == 403) return fail(fmt::format("access denied (HTTP {})", status));
  if (status == 502 || status == 503 || status == 504) {
    transient = true;
    return fail(fmt::format("the server is unavailable (HTTP {})", status));
  }
  return fail(fmt::format("the server answered HTTP {}", status));
}

}  // namespace kdr
