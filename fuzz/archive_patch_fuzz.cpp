// ArchivePatch::from_bytes on arbitrary bytes: never crashes, and whatever it
// accepts writes out in a form that reads back to the same patch.

#include "kelvadorin/dat/file_type/archive_patch.hpp"
#include "kelvadorin/testing/fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto first = kdr::ArchivePatch::from_bytes(kdr::ByteView(reinterpret_cast<const std::byte*>(data), size));
  if (!first) return 0;
  const kdr::Bytes written = first->to_bytes();
  FUZZ_CHECK(!written.empty(), "an accepted patch writes out");
  auto second = kdr::ArchivePatch::from_bytes(written);
  FUZZ_CHECK(second, "a written patch reads back");
  FUZZ_CHECK(*second == *first, "it reads back as the same patch");
  return 0;
}
