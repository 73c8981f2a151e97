#include "kelvadorin/tools/input/record_input.hpp"

#include "kelvadorin/tools/input/container_file.hpp"
#include "kelvadorin/dat/internal/propagate.hpp"

namespace kdr {

ToolResult<std::unique_ptr<RecordInput>> open_record_input(const std::filesystem::path& path, FileSystem& fs) {
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) return open_loose_folder(path, fs);
  if (!std::filesystem::exists(path, ec))
    return std::unexpected(ToolError(ToolError::DatOpen{path, "no such file or folder"}));
  // A file that cannot be opened says why (permission denied) before its
  // header is looked at, or it would pass for a file of the wrong kind.
  auto source = fs.open_for_reading(path);
  if (!source) return std::unexpected(ToolError(ToolError::DatOpen{path, source.error().description()}));
  // Containers are known by their header; their names vary between installs.
  auto container = looks_like_container(**source);
  if (!container) return std::unexpected(ToolError(ToolError::DatOpen{path, container.error().description()}));
  if (*container) {
    KDR_ASSIGN_OR_RETURN(auto file, ContainerFile::open(std::move(*source), path));
    return std::unique_ptr<RecordInput>(std::move(file));
  }
  return std::unexpected(ToolError(ToolError::DatOpen{path, "neither a loose record folder nor a container file"}));
}

}  // namespace kdr
