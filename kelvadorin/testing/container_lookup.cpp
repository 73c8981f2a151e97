/*
 * Finds one record of a container file by binary search on file_id, which relies on the entries
 * being sorted by id, then reads the record at the position found.
 */
#include "kelvadorin/testing/container_lookup.hpp"

#include <algorithm>

namespace kdr::testing {

ToolResult<Bytes> find_record(const ContainerFile& file, uint32_t id) {
  const std::vector<ContainerEntry>& entries = file.entries();
  auto it = std::lower_bound(entries.begin(), entries.end(), id,
                             [](const ContainerEntry& e, uint32_t v) { return e.file_id < v; });
  // A missing id is reported as a DatRead error that wraps NotFound for that id.
  if (it == entries.end() || it->file_id != id) {
    const DatError not_found = DatError::NotFound{id};
    return std::unexpected(ToolError(ToolError::DatRead{id, not_found}));
  }
  return file.read(static_cast<size_t>(it - entries.begin()));
}

}  // namespace kdr::testing
