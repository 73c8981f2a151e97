// The server's routes driven in the test's own process: a request stated as
// values, and what a client would receive of an answer (its status, headers
// and body bytes, whichever form the body was made in). Header-only, for the
// server's tests, which link the server; the test-support library itself
// does not.
//
// Threading: values; a request may be handled by any number of threads at once.
#pragma once

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelvadorin/serve/entry_stream.hpp"
#include "kelvadorin/serve/response.hpp"

namespace kdr::testing {

class FakeRequest final : public serve::Request {
 public:
  FakeRequest(std::string path, std::map<std::string, std::string> query = {},
              std::map<std::string, std::string> headers = {}, std::string method = "GET")
      : path_(std::move(path)), query_(std::move(query)), headers_(std::move(headers)), method_(std::move(method)) {}
  std::string_view method() const override { return method_; }
  std::string_view path() const override { return path_; }
  std::optional<std::string_view> header(const char* name) const override { return lookup(headers_, name); }
  std::optional<std::string_view> query(const char* name) const override { return lookup(query_, name); }

 private:
  static std::optional<std::string_view> lookup(const std::map<std::string, std::string>& in, const char* name) {
    auto it = in.find(name);
    if (it == in.end()) return std::nullopt;
    return it->second;
  }
  std::string path_;
  std::map<std::string, std::string> query_;
  std::map<std::string, std::string> headers_;
  std::string method_;
};

// An answer as it would go on the wire (the body as a GET receives it; a
// HEAD answer is sent with the same headers and no body).
struct Received {
  unsigned status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The value of the header named `name` (any case), or nullopt.
  std::optional<std::string> header(std::string_view name) const {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    for (const auto& [n, value] : headers)
      if (n.size() == name.size() && std::equal(n.begin(), n.end(), name.begin(),
                                                [&](char a, char b) { return lower(a) == lower(b); }))
        return value;
    return std::nullopt;
  }
};

inline Received received(const serve::Response& r) {
  Received got{r.status, r.headers, {}};
  if (const auto* text = std::get_if<std::string>(&r.body)) {
    got.body = *text;
  } else if (const auto* shared = std::get_if<serve::SharedText>(&r.body)) {
    got.body = **shared;
  } else if (const auto* answer = std::get_if<std::shared_ptr<const serve::SharedAnswer>>(&r.body)) {
    got.headers = (*answer)->headers();
    got.body = *(*answer)->bytes();
  } else if (const auto* streamed = std::get_if<serve::StreamedEntry>(&r.body)) {
    // Taken as a socket takes it, a piece at a time.
    serve::EntryStream stream(*streamed);
    char piece[64 * 1024];
    while (true) {
      const auto n = stream.read(piece);
      if (!n) {
        got.body += "<stream failed>";
        break;
      }
      if (*n == 0) break;
      got.body.append(piece, *n);
    }
  } else {
    const serve::FileSlice& slice = std::get<serve::FileSlice>(r.body);
    got.body.resize(slice.length);
    if (!slice.owner->file->read_exact(got.body.data(), got.body.size(), slice.offset))
      got.body = "<unreadable slice>";
  }
  return got;
}

}  // namespace kdr::testing
