// The body of a multipart/byteranges answer, the form a server gives several
// ranges of a file in one reply: read as it arrives, in pieces of any size,
// so that no part is held whole. Each part's Content-Range says how many data
// bytes follow its headers, and the framing around them is checked exactly;
// a body that does not keep to it fails with words saying what is wrong.
//
// Threading: a parser belongs to one thread; the functions share no state.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "kelvadorin/dat/utils.hpp"
#include "kelvadorin/tools/net/http_grammar.hpp"

namespace kdr {

// The boundary a Content-Type value "multipart/byteranges; boundary=..."
// names (quoted or not); nullopt for another media type or no usable
// boundary (empty, or longer than the 70 characters allowed).
std::optional<std::string> multipart_byteranges_boundary(std::string_view content_type);

class MultipartByterangesParser {
 public:
  // Told each part's range before its bytes; an error stops the parse and is
  // returned as it is.
  using PartStart = std::function<std::expected<void, std::string>(const ContentRange& range)>;
  // Told the part's bytes in order, in pieces.
  using PartData = std::function<std::expected<void, std::string>(ByteView bytes)>;

  // The most bytes of a part's headers, or of the text before the first
  // part, that are read before the body is refused.
  static constexpr size_t kMostHeaderBytes = 8 * 1024;

  MultipartByterangesParser(std::string boundary, PartStart on_part, PartData on_data);

  // Reads the next piece of the body.
  std::expected<void, std::string> feed(ByteView piece);
  // After the body's last byte: fails unless the closing delimiter came.
  std::expected<void, std::string> finish() const;
  // Whether the closing delimiter came (what follows it is ignored).
  bool done() const { return state_ == State::Done; }

 private:
  enum class State { Preamble, AfterDelimiter, Headers, Data, AfterData, Done };
  std::expected<void, std::string> step();  // parses what `held_` allows
  std::expected<void, std::string> start_part(std::string_view headers);

  std::string delimiter_;  // "--" + boundary
  PartStart on_part_;
  PartData on_data_;
  State state_ = State::Preamble;
  std::string held_;        // bytes not yet parsed, outside part data
  uint64_t data_left_ = 0;  // of the current part
  uint64_t parts_ = 0;
};

}  // namespace kdr
