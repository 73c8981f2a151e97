// What the server answers, before it goes on the wire: a status, headers and
// a body that is either text in memory or a stretch of an archive file read
// as it is sent; or a kept resource's whole answer, shared by every request
// for it.
//
// Threading: values; each belongs to the request that made it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "kelvadorin/serve/archive_registry.hpp"
#include "kelvadorin/serve/shared_answer.hpp"

namespace kdr::serve {

// Bytes [offset, offset + length) of an archive file; the generation keeps
// the file open until the last byte is sent, even when it was replaced.
struct FileSlice {
  std::shared_ptr<const ArchiveGeneration> owner;
  uint64_t offset = 0;
  uint64_t length = 0;
};

struct Response {
  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  // A shared answer is sent whole, with its own headers: a response holding
  // one has status 200 and no headers of its own.
  std::variant<std::string, FileSlice, SharedText, std::shared_ptr<const SharedAnswer>> body;

  uint64_t body_length() const;
  void add_header(std::string name, std::string value) { headers.emplace_back(std::move(name), std::move(value)); }
};

// A JSON document: 200 unless told otherwise.
Response json_response(std::string document, unsigned status = 200);
// {"error": "<message>", "status": N} with that status.
Response error_response(unsigned status, std::string_view message);

// What the routes read of a request.
class Request {
 public:
  virtual ~Request() = default;
  virtual std::string_view method() const = 0;
  // The path, percent-decoded, without the query.
  virtual std::string_view path() const = 0;
  virtual std::optional<std::string_view> header(const char* name) const = 0;
  virtual std::optional<std::string_view> query(const char* name) const = 0;
};

}  // namespace kdr::serve
