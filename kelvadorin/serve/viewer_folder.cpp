#include "kelvadorin/serve/viewer_folder.hpp"

#include <fstream>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "kelvadorin/serve/viewer_files.hpp"
#include "kelvadorin/tools/io/atomic_output.hpp"

namespace kdr::serve {

namespace {

// What the page says of itself in its head, by which an earlier viewer is
// told from a folder of someone else's files.
constexpr std::string_view kGeneratorMark = R"(<meta name="generator" content="kdr viewer">)";

ToolError io_failure(const std::filesystem::path& dir, std::string_view what, const std::error_code& ec) {
  return ToolError::coded(ErrorCode::Io, fmt::format("{}: {}: {}", dir.string(), what, ec.message()), ec.value());
}

// Whether `dir` may take the viewer: missing, empty, or an earlier viewer's.
ToolResult<bool> check_folder(const std::filesystem::path& dir) {
  std::error_code ec;
  const auto status = std::filesystem::status(dir, ec);
  if (ec && status.type() != std::filesystem::file_type::not_found)
    return std::unexpected(io_failure(dir, "cannot look at it", ec));
  if (status.type() == std::filesystem::file_type::not_found) return false;
  if (status.type() != std::filesystem::file_type::directory)
    return std::unexpected(ToolError::coded(
        ErrorCode::InvalidArgument, fmt::format("{} is not a folder; name a new or empty folder", dir.string())));
  const bool empty = std::filesystem::is_empty(dir, ec);
  if (ec) return std::unexpected(io_failure(dir, "cannot list it", ec));
  if (empty) return false;
  // A short read is enough: the mark sits in the page's head.
  std::string head(4096, '\0');
  std::ifstream page(dir / "index.html", std::ios::binary);
  page.read(head.data(), static_cast<std::streamsize>(head.size()));
  head.resize(static_cast<size_t>(page.gcount()));
  if (head.find(kGeneratorMark) == std::string::npos)
    return std::unexpected(ToolError::coded(
        ErrorCode::InvalidArgument,
        fmt::format("{} is not empty and holds no viewer written by kdr viewer; name a new or empty folder",
                    dir.string())));
  return true;
}

}  // namespace

ToolResult<ViewerFolderSummary> write_viewer_folder(const std::filesystem::path& dir) {
  ViewerFolderSummary summary;
  auto earlier = check_folder(dir);
  if (!earlier) return std::unexpected(std::move(earlier.error()));
  summary.replaced = *earlier;
  const std::span<const ViewerFile> files = viewer_files();
  std::vector<AtomicOutput> outputs;
  outputs.reserve(files.size());
  for (const ViewerFile& f : files) {
    const std::filesystem::path target =
        f.name == "index.html" ? dir / "index.html" : dir / "static" / std::filesystem::path(std::string(f.name));
    if (auto made = FileSystem::posix().create_folders(target.parent_path()); !made)
      return std::unexpected(ToolError(std::move(made.error())));
    auto checked = check_output_path(target, {});
    if (!checked) return std::unexpected(std::move(checked.error()));
    auto output = AtomicOutput::begin(*checked);
    if (!output) return std::unexpected(std::move(output.error()));
    outputs.push_back(std::move(*output));
    if (auto written = outputs.back().write_all(f.bytes); !written) return std::unexpected(std::move(written.error()));
    ++summary.files;
    summary.bytes += f.bytes.size();
  }
  std::vector<AtomicOutput*> all;
  for (AtomicOutput& o : outputs) all.push_back(&o);
  if (auto committed = AtomicOutput::commit_together(all); !committed)
    return std::unexpected(std::move(committed.error()));
  return summary;
}

}  // namespace kdr::serve
