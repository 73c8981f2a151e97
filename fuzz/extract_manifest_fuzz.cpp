// An extracted folder's manifest.json over arbitrary text: parsing never
// throws, crashes or hangs, and every entry it accepts is one the conversion
// can act on safely (a safe folder name, a marker that fits its 6 bits).
#include <cstdlib>
#include <string_view>

#include "kelvadorin/tools/extract/extract.hpp"
#include "kelvadorin/tools/input/extracted_folder.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto entries = kdr::parse_extract_manifest(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!entries) {
    if (!entries.error().is<kdr::ToolError::Validation>()) std::abort();
    return 0;
  }
  for (size_t i = 0; i < entries->size(); ++i) {
    const auto& e = (*entries)[i];
    if (e.line != i || e.marker > 0x3F || !kdr::is_safe_relative_label(e.label)) std::abort();
  }
  return 0;
}
