#include "kelvadorin/tools/inspect/entry_lookup.hpp"

#include <fmt/format.h>

namespace kdr {

std::string entry_lookup_failure(const DatError& error, std::string_view label, uint32_t file_id,
                                 const std::filesystem::path& archive) {
  // The library's own text names neither the namespace nor the archive.
  if (error.is<DatError::NotFound>())
    return fmt::format("{}:0x{} not found in {}", label, hex_id(file_id), archive.string());
  // A label the library refuses is wrong whatever the archive holds.
  if (error.is<DatError::InvalidNamespace>()) return error.display();
  return fmt::format("{}: {}:0x{}: {}", archive.string(), label, hex_id(file_id), error.display());
}

}  // namespace kdr
