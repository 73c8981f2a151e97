// Landblock info bytes through the decoder. A record that decodes must survive
// build -> decode -> build unchanged (the builder sorts the table's keys).
#include <cstddef>
#include <cstdint>

#include "kelvadorin/dat/landblock.hpp"
#include "kelvadorin/testing/fuzz_check.hpp"
#include "kelvadorin/testing/landblock_builder.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto info = kdr::LandblockInfo::unpack(kdr::ByteView(reinterpret_cast<const std::byte*>(data), size));
  if (!info) {
    FUZZ_CHECK(info.error().is<kdr::DatError::BinRead>(), "a landblock info that does not decode fails with BinRead");
    (void)info.error().display();
    return 0;
  }
  kdr::Bytes first = kdr::testing::build_landblock_info(*info);
  auto redecoded = kdr::LandblockInfo::unpack(first);
  FUZZ_CHECK(redecoded, "a built landblock info decodes");
  FUZZ_CHECK(kdr::testing::build_landblock_info(*redecoded) == first, "a rebuilt landblock info gives the same bytes");
  return 0;
}
