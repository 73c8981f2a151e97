// What the server answers, before it goes on the wire: a status, headers and
// a body that is either text in memory, a stretch of an archive file read as
// it is sent, or an entry's decoded bytes decoded as they are sent; or a kept
// resource's whole answer, shared by every request for it.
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

#include "kelvadorin/tools/error.hpp"
#include "kelvadorin/tools/inspect/report_json.hpp"
#include "kelvadorin/serve/archive_registry.hpp"
#include "kelvadorin/serve/shared_answer.hpp"

namespace kdr::serve {

class StreamPlace;

// Bytes [offset, offset + length) of an archive file; the generation keeps
// the file open until the last byte is sent, even when it was replaced.
struct FileSlice {
  std::shared_ptr<const ArchiveGeneration> owner;
  uint64_t offset = 0;
  uint64_t length = 0;
};

// Decoded bytes [first, first + length) of a compressed entry too large to
// hold whole, decoded as the socket takes them (see EntryStream), so what a
// request holds does not grow with the entry.
struct StreamedEntry {
  std::shared_ptr<const ArchiveGeneration> owner;
  KdrEntry entry;
  uint64_t first = 0;
  uint64_t length = 0;
  // The XXH3-64 the whole entry's decoded bytes must have (its integrity
  // manifest's), checked as they go when the whole entry is sent: the last
  // byte is held back until it holds, and a mismatch ends the answer short.
  std::optional<uint64_t> whole_hash;
  // Its place among the streams sent at once (take_stream_place), given
  // back when the last copy of the body goes; taken once the answer is
  // known to be more than a small part (see Routes::handle).
  std::shared_ptr<StreamPlace> place;
  // Why the answer was cut short, once it is (the read's failure, or bytes
  // that fail the manifest), for the request log: written by the decoding
  // thread before it says the stream failed, read after the connection has
  // seen that.
  std::shared_ptr<std::string> cut_because = std::make_shared<std::string>();
};

struct Response {
  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  // A shared answer is sent whole, with its own headers: a response holding
  // one has status 200 and no headers of its own.
  std::variant<std::string, FileSlice, SharedText, std::shared_ptr<const SharedAnswer>, StreamedEntry> body;

  uint64_t body_length() const;
  void add_header(std::string name, std::string value) { headers.emplace_back(std::move(name), std::move(value)); }
  // The value of the header `name` as added (names compared as written), or nullopt.
  std::optional<std::string_view> header(std::string_view name) const;
};

// A JSON document: 200 unless told otherwise.
Response json_response(std::string document, unsigned status = 200);

// The HTTP status of each kind of failure: the server's one table.
unsigned http_status(ErrorCode code);

// The error document a command prints with --json (the `format` of the
// document that was asked for, the archive's served name when there is one,
// and "error"), with "status" added, under that status.
Response error_response(unsigned status, std::string_view message, DocumentFormat format = ERROR_DOCUMENT,
                        std::optional<std::string_view> archive = std::nullopt);
// A failure answered with the status its code has in the table.
Response error_response(const ToolError& error, DocumentFormat format = ERROR_DOCUMENT,
                        std::optional<std::string_view> archive = std::nullopt);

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
