#include "kelvadorin/tools/inspect/entry_lookup.hpp"

#include <fmt/format.h>

namespace kdr {

ToolError entry_failure(const DatError& error, std::string_view label, uint32_t file_id, std::string_view archive) {
  // The library's own text names neither the namespace nor the archive.
  if (error.is<DatError::NotFound>())
    return ToolError::from_dat(error, fmt::format("{}:0x{} not found in {}", label, hex_id(file_id), archive));
  // A label the library refuses is wrong whatever the archive holds.
  if (error.is<DatError::InvalidNamespace>()) return ToolError::from_dat(error, error.display());
  return ToolError::from_dat(error, fmt::format("{}: {}:0x{}: {}", archive, label, hex_id(file_id), error.display()));
}

ToolResult<KdrEntry> look_up_entry(const KdrReader& reader, std::string_view label, uint32_t file_id,
                                   std::string_view archive) {
  auto entry = reader.find_entry_in_namespace(label, file_id);
  if (!entry) return std::unexpected(entry_failure(entry.error(), label, file_id, archive));
  return *entry;
}

ToolResult<Bytes> read_record(const KdrReader& reader, std::string_view label, uint32_t file_id,
                              std::string_view archive) {
  auto bytes = reader.get_record_for_model(label, file_id);
  if (!bytes) return std::unexpected(entry_failure(bytes.error(), label, file_id, archive));
  return std::move(*bytes);
}

}  // namespace kdr
