#include "kelvadorin/tools/input/record_input.hpp"

#include "kelvadorin/tools/input/container_file.hpp"
#include "kelvadorin/tools/input/archive_open.hpp"
#include "kelvadorin/dat/internal/propagate.hpp"

namespace kdr {

ToolResult<std::unique_ptr<RecordInput>> open_record_input(const std::filesystem::path& path, FileSystem& fs) {
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) return open_loose_folder(path, fs);
  if (!std::filesystem::exists(path, ec))
    return std::unexpected(ToolError(ToolError::DatOpen{path, "no such file or folder"}));
  // Said from the path, before opening: opening a fifo waits for a writer, and
  // a container is read by position, which a pipe cannot offer.
  if (const auto status = std::filesystem::status(path, ec); !ec)
    if (auto kind = special_file_kind(status.type()))
      return std::unexpected(ToolError::validation(
          fmt::format("{} is {}, not a game container file or record folder{}", path.string(), *kind,
                      status.type() == std::filesystem::file_type::fifo ? "; save it to a file first" : "")));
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
  // Told by its magic, whatever its name: converting an archive again is a slip worth naming.
  if (starts_like_archive(**source))
    return std::unexpected(ToolError::validation(
        fmt::format("{} is already a KDR archive, not a game container file or record folder", path.string())));
  return std::unexpected(ToolError(ToolError::DatOpen{path, "neither a loose record folder nor a container file"}));
}

}  // namespace kdr
