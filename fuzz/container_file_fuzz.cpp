// A container file over arbitrary bytes: opening never crashes or hangs, a
// directory that opens lists ascending ids, and every record either reads at
// its listed size or fails with its own id.

#include "kelvadorin/testing/fuzz_check.hpp"
#include "kelvadorin/tools/input/container_file.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto bytes = reinterpret_cast<const std::byte*>(data);
  auto file = kdr::ContainerFile::open(std::make_unique<kdr::MemorySource>(kdr::Bytes(bytes, bytes + size)),
                                       "fuzz.dat");
  if (!file) {
    FUZZ_CHECK(file.error().is<kdr::ToolError::DatOpen>(), "a container that does not open fails with DatOpen");
    return 0;
  }
  const auto& records = (*file)->records();
  for (size_t i = 0; i < records.size(); ++i) {
    FUZZ_CHECK(i == 0 || records[i - 1].file_id < records[i].file_id, "the directory lists ascending ids");
    FUZZ_CHECK(records[i].size <= size, "a listed record fits in the file");
    auto r = (*file)->read(i);
    if (r) {
      FUZZ_CHECK(r->size() == records[i].size, "a record reads at its listed size");
    } else {
      const auto* failed = r.error().get_if<kdr::ToolError::DatRead>();
      FUZZ_CHECK(failed && failed->id == records[i].file_id, "a record that does not read fails with DatRead and its own id");
    }
  }
  return 0;
}
