// A multipart/byteranges body over arbitrary bytes, fed in pieces whose sizes
// come from the input: parsing never crashes or hangs, parts never yield more
// data than their Content-Range says, and the result does not depend on how
// the body was cut into pieces.
#include <string>
#include <vector>

#include "kelvadorin/testing/fuzz_check.hpp"
#include "kelvadorin/tools/net/multipart_byteranges.hpp"

namespace {

struct Outcome {
  std::vector<std::pair<uint64_t, uint64_t>> parts;  // first, last
  std::string data;
  bool failed = false;
  bool done = false;
};

Outcome parse(const uint8_t* data, size_t size, size_t piece) {
  Outcome out;
  uint64_t left = 0;
  kdr::MultipartByterangesParser parser(
      "b",
      [&](const kdr::ContentRange& r) -> std::expected<void, std::string> {
        FUZZ_CHECK(left == 0, "a part starts only after the last one's data");
        out.parts.emplace_back(r.first, r.last);
        left = r.last - r.first + 1;
        return {};
      },
      [&](kdr::ByteView bytes) -> std::expected<void, std::string> {
        FUZZ_CHECK(bytes.size() <= left, "no part yields more than its range");
        left -= bytes.size();
        out.data.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        return {};
      });
  for (size_t at = 0; at < size && !out.failed; at += piece) {
    const size_t n = std::min(piece, size - at);
    out.failed = !parser.feed(kdr::ByteView(reinterpret_cast<const std::byte*>(data + at), n));
  }
  out.done = !out.failed && parser.finish().has_value();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Outcome whole = parse(data, size, size == 0 ? 1 : size);
  const Outcome bytewise = parse(data, size, 1);
  FUZZ_CHECK(whole.done == bytewise.done, "the piece sizes do not change whether the body parses");
  if (whole.done) {
    FUZZ_CHECK(whole.parts == bytewise.parts, "the piece sizes do not change the parts");
    FUZZ_CHECK(whole.data == bytewise.data, "the piece sizes do not change the data");
  }
  return 0;
}
