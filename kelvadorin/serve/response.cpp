#include "kelvadorin/serve/response.hpp"

#include <nlohmann/json.hpp>

namespace kdr::serve {

uint64_t Response::body_length() const {
  if (const auto* text = std::get_if<std::string>(&body)) return text->size();
  if (const auto* shared = std::get_if<SharedText>(&body)) return (*shared)->size();
  if (const auto* answer = std::get_if<std::shared_ptr<const SharedAnswer>>(&body)) return (*answer)->bytes()->size();
  return std::get<FileSlice>(body).length;
}

Response json_response(std::string document, unsigned status) {
  Response r;
  r.status = status;
  r.add_header("Content-Type", "application/json");
  r.body = std::move(document);
  return r;
}

Response error_response(unsigned status, std::string_view message) {
  nlohmann::ordered_json doc;
  doc["error"] = message;
  doc["status"] = status;
  Response r = json_response(doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n", status);
  r.add_header("Cache-Control", "no-store");
  return r;
}

}  // namespace kdr::serve
