// Setup record bytes through the decoder. A record that decodes must survive
// build -> decode -> build unchanged: the builder writes map keys in order, so
// the second build equals the first.
#include <cstddef>
#include <cstdint>

#include "kelvadorin/dat/file_type/setup_model.hpp"
#include "kelvadorin/testing/fuzz_check.hpp"
#include "kelvadorin/testing/setup_builder.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kdr::ByteCursor c(kdr::ByteView(reinterpret_cast<const std::byte*>(data), size));
  auto setup = kdr::SetupModel::unpack(c);
  if (!setup) {
    (void)setup.error().description();
    return 0;
  }
  FUZZ_CHECK(c.position() <= size, "decoding stops inside the input");
  kdr::Bytes first = kdr::testing::build_setup(*setup);
  kdr::ByteCursor again(first);
  auto redecoded = kdr::SetupModel::unpack(again);
  FUZZ_CHECK(redecoded, "a built setup decodes");
  FUZZ_CHECK(again.position() == first.size(), "decoding a built setup takes all of it");
  FUZZ_CHECK(kdr::testing::build_setup(*redecoded) == first, "a rebuilt setup gives the same bytes");
  return 0;
}
