/*
 * Reads a multipart/byteranges body incrementally. One function pulls the boundary parameter out
 * of a Content-Type value; the parser, built with that boundary and two callbacks, is then fed the
 * body in pieces of any size. feed passes part data straight on when nothing is held; otherwise it
 * appends to held_ and lets step run a state machine. The states go from preamble through
 * delimiter, part headers and part data to the CRLF and delimiter after it, until a closing
 * delimiter sets Done. Each part's Content-Range reaches on_part before its data reaches on_data,
 * and any callback error is returned at once. finish reports a body that stopped anywhere but
 * after the closing boundary.
 */
#include "kelvadorin/tools/net/multipart_byteranges.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "kelvadorin/tools/text.hpp"

namespace kdr {

namespace {

// The longest boundary a multipart body may use.
constexpr size_t kMostBoundary = 70;
// Transport padding allowed after a delimiter, before its line ends.
constexpr size_t kMostPadding = 256;

std::unexpected<std::string> bad(std::string what) { return std::unexpected(std::move(what)); }

}  // namespace

// Returns a boundary only when the media type, compared without case, is multipart/byteranges and
// a boundary parameter of 1 to kMostBoundary characters follows. Parameters are walked from each
// ';'. One without '=', or an unterminated quoted value, ends the search with no boundary.
std::optional<std::string> multipart_byteranges_boundary(std::string_view content_type) {
  size_t semi = content_type.find(';');
  if (!equal_ignoring_case(trim(content_type.substr(0, semi)), "multipart/byteranges")) return std::nullopt;
  while (semi != std::string_view::npos) {
    std::string_view rest = content_type.substr(semi + 1);
    std::string_view param = rest;
    size_t next = std::string_view::npos;
    const size_t eq = param.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    const std::string_view name = trim(param.substr(0, eq));
    std::string_view value = param.substr(eq + 1);
    // Leading spaces, then a quoted string or a token up to the next ';'.
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    std::string text;
    if (!value.empty() && value.front() == '"') {
      size_t i = 1;
      for (; i < value.size() && value[i] != '"'; ++i) {
        // A backslash takes the next character as it stands, so \" inside quotes does not end the
        // value. A backslash as the last character is kept, and the value then counts as
        // unterminated.
        if (value[i] == '\\' && i + 1 < value.size()) ++i;
        text += value[i];
      }
      if (i >= value.size()) return std::nullopt;  // unterminated
      // Anything between the closing quote and the next ';' is ignored. The position of that ';'
      // is turned from an index into `value` back into one into content_type, where the loop
      // resumes.
      const size_t after = value.find(';', i);
      next = after == std::string_view::npos ? std::string_view::npos
                                              : static_cast<size_t>(value.data() + after - content_type.data());
    } else {
      const size_t end = value.find(';');
      text = std::string(trim(value.substr(0, end)));
      next = end == std::string_view::npos ? std::string_view::npos
                                            : static_cast<size_t>(value.data() + end - content_type.data());
    }
    // Other parameters are skipped, and the first boundary found is returned even if later
    // parameters are malformed.
    if (equal_ignoring_case(name, "boundary")) {
      if (text.empty() || text.size() > kMostBoundary) return std::nullopt;
      return text;
    }
    semi = next;
  }
  return std::nullopt;
}

// The delimiter sought in the body is the boundary after two dashes: boundary XX gives --XX.
MultipartByterangesParser::MultipartByterangesParser(std::string boundary, PartStart on_part, PartData on_data)
    : delimiter_("--" + std::move(boundary)), on_part_(std::move(on_part)), on_data_(std::move(on_data)) {}

std::expected<void, std::string> MultipartByterangesParser::feed(ByteView piece) {
  if (state_ == State::Done || piece.empty()) return {};
  // Part data that needs no framing goes straight on.
  if (state_ == State::Data && held_.empty()) {
    // With 20 bytes left in a part and a 50-byte piece, 20 go to on_data without copying and the
    // state moves to AfterData. The other 30 are held for step to match against CRLF and the
    // delimiter.
    const size_t n = static_cast<size_t>(std::min<uint64_t>(data_left_, piece.size()));
    if (auto r = on_data_(piece.first(n)); !r) return r;
    data_left_ -= n;
    piece = piece.subspan(n);
    if (data_left_ == 0) state_ = State::AfterData;
    if (piece.empty()) return {};
  }
  held_.append(reinterpret_cast<const char*>(piece.data()), piece.size());
  return step();
}

std::expected<void, std::string> MultipartByterangesParser::start_part(std::string_view headers) {
  std::optional<ContentRange> range;
  while (!headers.empty()) {
    const size_t end = headers.find("\r\n");
    const std::string_view line = headers.substr(0, end);
    headers = end == std::string_view::npos ? std::string_view() : headers.substr(end + 2);
    // Every Content-Range line is read and the last one kept, and other header lines are ignored.
    // A range must have a span with first at most last.
    if (auto value = header_field(line, "Content-Range")) {
      range = parse_content_range(*value);
      if (!range || !range->has_span || range->first > range->last)
        return bad(fmt::format("part {} of the multipart answer has a Content-Range kdr cannot read", parts_ + 1));
    }
  }
  if (!range) return bad(fmt::format("part {} of the multipart answer has no Content-Range", parts_ + 1));
  // parts_ counts this part before on_part_ runs, so later messages name it by its 1-based number.
  // Bytes 100-109 give data_left_ 10.
  ++parts_;
  data_left_ = range->last - range->first + 1;
  return on_part_(*range);
}

std::expected<void, std::string> MultipartByterangesParser::step() {
  // p is how much of held_ the states have used. It is erased once after the loop, on success,
  // error or a need for more bytes, so the views of held_ stay valid while the loop runs.
  size_t p = 0;
  auto result = [&]() -> std::expected<void, std::string> {
    for (;;) {
      const std::string_view rest = std::string_view(held_).substr(p);
      switch (state_) {
        case State::Preamble: {
          // The first delimiter opens a line: the body's first, or one after a CRLF.
          size_t at = 0;
          for (;;) {
            at = rest.find(delimiter_, at);
            // In "\r\n--XX\r\n" the delimiter is found at 2, right after a CRLF. A match inside
            // other text is passed over by searching again one byte on.
            if (at == std::string_view::npos || at == 0 || (at >= 2 && rest.substr(at - 2, 2) == "\r\n")) break;
            ++at;
          }
          // Judged by where the delimiter is, not by how much has come: the
          // answer must not depend on how the body was cut into pieces.
          if (at != std::string_view::npos && at > kMostHeaderBytes) at = std::string_view::npos;
          if (at == std::string_view::npos) {
            if (rest.size() > kMostHeaderBytes)
              return bad(fmt::format("the multipart answer has no boundary in its first {} KiB",
                                     kMostHeaderBytes / 1024));
            return {};
          }
          p += at + delimiter_.size();
          state_ = State::AfterDelimiter;
          break;
        }
        case State::AfterDelimiter: {
          // Two bytes are needed to tell the closing "--" from padding or a line end.
          if (rest.size() < 2) return {};
          if (rest.starts_with("--")) {
            state_ = State::Done;
            // Everything after the closing delimiter is dropped, and the Done state ignores later
            // pieces.
            p = held_.size();
            return {};
          }
          const size_t eol = rest.find("\r\n");
          const size_t seen = eol == std::string_view::npos ? rest.size() : eol;
          std::string_view padding = rest.substr(0, seen);
          // A CR whose LF has not come yet is the line end arriving, not padding.
          if (eol == std::string_view::npos && padding.ends_with('\r')) padding.remove_suffix(1);
          if (padding.find_first_not_of(" \t") != std::string_view::npos || seen > kMostPadding)
            return bad(fmt::format("a boundary of the multipart answer is followed by something other than a line end"));
          if (eol == std::string_view::npos) return {};
          p += eol + 2;
          state_ = State::Headers;
          break;
        }
        case State::Headers: {
          size_t end;
          size_t skip;
          // A CRLF right after the delimiter line means a part with no headers, which start_part
          // rejects for having no Content-Range.
          if (rest.starts_with("\r\n")) {
            end = 0;
            skip = 2;
          } else {
            end = rest.find("\r\n\r\n");
            skip = 4;
            if (end != std::string_view::npos && end > kMostHeaderBytes) end = std::string_view::npos;
          }
          if (end == std::string_view::npos) {
            if (rest.size() > kMostHeaderBytes)
              return bad(fmt::format("part {} of the multipart answer has more than {} KiB of headers", parts_ + 1,
                                     kMostHeaderBytes / 1024));
            return {};
          }
          if (auto r = start_part(rest.substr(0, end)); !r) return r;
          p += end + skip;
          state_ = State::Data;
          break;
        }
        case State::Data: {
          const size_t n = static_cast<size_t>(std::min<uint64_t>(data_left_, rest.size()));
          if (n > 0) {
            if (auto r = on_data_(ByteView(reinterpret_cast<const std::byte*>(rest.data()), n)); !r) return r;
            data_left_ -= n;
            p += n;
          }
          if (data_left_ > 0) return {};
          state_ = State::AfterData;
          break;
        }
        case State::AfterData: {
          const size_t need = 2 + delimiter_.size();
          const size_t have = std::min(rest.size(), need);
          // Only as much of CRLF plus delimiter as has come is compared, so a part with bytes past
          // its Content-Range is refused at the first wrong byte. Here parts_ already names the
          // current part.
          if (rest.substr(0, have) != (std::string("\r\n") + delimiter_).substr(0, have))
            return bad(fmt::format("part {} of the multipart answer is longer than its Content-Range says", parts_));
          if (have < need) return {};
          p += need;
          state_ = State::AfterDelimiter;
          break;
        }
        case State::Done: p = held_.size(); return {};
      }
    }
  }();
  held_.erase(0, p);
  return result;
}

std::expected<void, std::string> MultipartByterangesParser::finish() const {
  switch (state_) {
    case State::Done: return {};
    case State::Preamble: return bad("the multipart answer holds no part");
    // Preamble means no delimiter was ever seen; AfterDelimiter, Headers and AfterData all mean
    // the closing boundary never came.
    case State::Data: return bad(fmt::format("the multipart answer ended inside part {}", parts_));
    default: return bad("the multipart answer ended before its closing boundary");
  }
}

}  // namespace kdr
