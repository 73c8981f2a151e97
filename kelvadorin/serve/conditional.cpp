#include "kelvadorin/serve/conditional.hpp"

#include <fmt/format.h>

#include "kelvadorin/tools/net/http_grammar.hpp"

namespace kdr::serve {

Response honour_conditions(const Request& request, Response r) {
  // The validator: a kept answer's own, else the answer's ETag header.
  std::shared_ptr<const SharedAnswer> kept;
  std::string etag;
  if (auto* answer = std::get_if<std::shared_ptr<const SharedAnswer>>(&r.body)) {
    // Most requests are plain ones for kept resources: the answer is sent
    // as it is, with nothing made.
    if (!request.header("If-None-Match") && !request.header("Range")) return r;
    kept = std::move(*answer);
    r.headers = kept->headers();
    r.body = kept->bytes();
    etag = kept->etag();
  } else if (auto tag = r.header("ETag"); tag && r.status == 200) {
    etag = *tag;
  } else {
    return r;
  }

  if (auto inm = request.header("If-None-Match"); inm && none_match_hits(*inm, etag)) {
    r.status = 304;
    r.body = std::string();
    return r;
  }
  auto range_header = request.header("Range");
  if (auto if_range = request.header("If-Range"); if_range && !if_range_holds(*if_range, etag)) range_header.reset();
  const uint64_t length = r.body_length();
  const RangeRequest range = parse_range(range_header, length);
  switch (range.kind) {
    case RangeRequest::Kind::Whole:
      return r;
    case RangeRequest::Kind::Unsatisfiable: {
      Response refused = error_response(416, fmt::format("the range is past the end of the {} bytes", length));
      refused.add_header("Content-Range", unsatisfied_range_value(length));
      return refused;
    }
    case RangeRequest::Kind::Part:
      break;
  }
  r.status = 206;
  r.add_header("Content-Range", content_range_value(range.first, range.last, length));
  const uint64_t part = range.last - range.first + 1;
  if (auto* text = std::get_if<std::string>(&r.body)) {
    r.body = text->substr(range.first, part);
  } else if (auto* shared = std::get_if<SharedText>(&r.body)) {
    r.body = (*shared)->substr(range.first, part);
  } else if (auto* streamed = std::get_if<StreamedEntry>(&r.body)) {
    // Decoded from the start all the same, but only the part is sent; the
    // whole entry's hash cannot be checked on a part of it.
    streamed->first += range.first;
    streamed->length = part;
    streamed->whole_hash.reset();
  } else {
    FileSlice& slice = std::get<FileSlice>(r.body);
    slice.offset += range.first;
    slice.length = part;
  }
  return r;
}

}  // namespace kdr::serve
