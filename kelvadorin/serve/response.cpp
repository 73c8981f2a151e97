#include "kelvadorin/serve/response.hpp"

#include <nlohmann/json.hpp>

namespace kdr::serve {

uint64_t Response::body_length() const {
  if (const auto* text = std::get_if<std::string>(&body)) return text->size();
  if (const auto* shared = std::get_if<SharedText>(&body)) return (*shared)->size();
  if (const auto* answer = std::get_if<std::shared_ptr<const SharedAnswer>>(&body)) return (*answer)->bytes()->size();
  if (const auto* streamed = std::get_if<StreamedEntry>(&body)) return streamed->length;
  return std::get<FileSlice>(body).length;
}

std::optional<std::string_view> Response::header(std::string_view name) const {
  for (const auto& [n, value] : headers)
    if (n == name) return value;
  return std::nullopt;
}

Response json_response(std::string document, unsigned status) {
  Response r;
  r.status = status;
  r.add_header("Content-Type", "application/json");
  r.body = std::move(document);
  return r;
}

unsigned http_status(ErrorCode code) {
  switch (code) {
    case ErrorCode::NotFound: return 404;
    case ErrorCode::InvalidArgument:
    case ErrorCode::InvalidNamespace: return 400;
    // Asked of something that is there but has no such form: a picture of
    // a record that is not one is as absent as a missing record's.
    case ErrorCode::Unsupported: return 404;
    // A picture larger than the server draws: the request asks too much.
    case ErrorCode::TooLarge: return 413;
    // The archive being served is at fault, not the request.
    case ErrorCode::Corruption:
    case ErrorCode::Duplicate:
    case ErrorCode::Io:
    case ErrorCode::Other: return 500;
    case ErrorCode::OutOfMemory:
    case ErrorCode::Cancelled: return 503;
  }
  return 500;
}

Response error_response(unsigned status, std::string_view message, DocumentFormat format,
                        std::optional<std::string_view> archive) {
  nlohmann::ordered_json archives = nlohmann::ordered_json::object();
  if (archive) archives["archive"] = *archive;
  nlohmann::ordered_json doc = error_document(format, archives, message);
  doc["status"] = status;
  Response r = json_response(dump_report(doc) + "\n", status);
  r.add_header("Cache-Control", "no-store");
  return r;
}

Response error_response(const ToolError& error, DocumentFormat format, std::optional<std::string_view> archive) {
  return error_response(http_status(error.code()), error.display(), format, archive);
}

}  // namespace kdr::serve
