// read_gfx_obj_surfaces on arbitrary bytes: never crashes, and a list it
// returns fits in the input after the count.

#include "kelvadorin/dat/walk.hpp"
#include "kelvadorin/testing/fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kdr::ByteView bytes(reinterpret_cast<const std::byte*>(data), size);
  auto ids = kdr::read_gfx_obj_surfaces(bytes);
  FUZZ_CHECK(!ids || 9 + 4 * ids->size() <= size, "the surface list fits in the input after the count");
  return 0;
}
