// An extracted folder's manifest.json over arbitrary text: parsing never
// throws, crashes or hangs, and every entry it accepts is one the conversion
// can act on safely (a safe folder name, a marker that fits its 6 bits).
#include <string_view>

#include "kelvadorin/testing/fuzz_check.hpp"
#include "kelvadorin/tools/extract/extract.hpp"
#include "kelvadorin/tools/input/extraction_manifest.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto entries = kdr::parse_extract_manifest(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!entries) {
    FUZZ_CHECK(entries.error().is<kdr::ToolError::Validation>(), "a manifest that does not parse fails with Validation");
    return 0;
  }
  for (size_t i = 0; i < entries->size(); ++i) {
    const auto& e = (*entries)[i];
    FUZZ_CHECK(e.line == i, "entries are numbered in order");
    FUZZ_CHECK(e.marker <= 0x3F, "an accepted marker fits its 6 bits");
    FUZZ_CHECK(kdr::is_safe_relative_label(e.label), "an accepted label is a safe folder name");
  }
  return 0;
}
