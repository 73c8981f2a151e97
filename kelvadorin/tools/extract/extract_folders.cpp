#include "kelvadorin/tools/extract/extract_folders.hpp"

#include <cerrno>
#include <set>

#include <fmt/format.h>

#include "kelvadorin/dat/internal/propagate.hpp"
#include "kelvadorin/tools/extract/extract.hpp"

namespace kdr {

namespace {

namespace fs = std::filesystem;

// Folders held open for the flush at the end before they are flushed early.
constexpr size_t kFoldersHeld = 64;

bool is_os_error(const IoError& e, int code) { return e.kind == IoError::Kind::Os && e.os_code == code; }

// Why `name` in `parent` could not be opened as a folder: a symbolic link or
// another kind of file is refused by name, anything else is the system's error.
ToolError folder_failure(const Folder& parent, const std::string& name, const IoError& e) {
  const fs::path shown = parent.shown() / name;
  if (std::string_view why = not_a_folder(parent, name); !why.empty()) return extract_refusal(shown, why);
  return extract_failure("cannot open folder", shown, e);
}

}  // namespace

ToolError extract_failure(std::string_view what, const fs::path& path, IoError error) {
  error.message = fmt::format("{} {}: {}", what, path.string(), error.description());
  return ToolError(std::move(error));
}

ToolError extract_refusal(const fs::path& path, std::string_view why) {
  return ToolError::validation(fmt::format("refusing to extract into {}: {}", path.string(), why));
}

ToolResult<FolderPtr> open_extract_root(FileSystem& file_system, const fs::path& dir) {
  if (dir.empty()) return std::unexpected(ToolError::validation("the folder to extract into is an empty path"));
  auto root = file_system.open_folder(dir);
  if (!root && is_os_error(root.error(), ENOENT)) {
    if (auto made = file_system.create_folders(dir); !made)
      return std::unexpected(extract_failure("cannot create folder", dir, made.error()));
    root = file_system.open_folder(dir);
  }
  if (!root) return std::unexpected(extract_failure("cannot open folder", dir, root.error()));
  return std::move(*root);
}

ToolResult<void> HeldFolders::hold(const FolderPtr& folder) {
  if (held_.contains(folder->id())) return {};
  if (held_.size() >= kFoldersHeld) KDR_TRY(flush());
  held_.emplace(folder->id(), folder);
  return {};
}

ToolResult<void> HeldFolders::flush() {
  std::set<uint64_t> synced;
  for (const auto& [id, folder] : held_)
    if (synced.insert(id.device).second)
      if (auto r = fs_.sync_file_system(*folder); !r)
        return std::unexpected(extract_failure("cannot flush the files written to", folder->shown(), r.error()));
  for (const auto& [id, folder] : held_)
    if (auto r = fs_.sync_directory(*folder); !r)
      return std::unexpected(extract_failure("cannot sync folder", folder->shown(), r.error()));
  held_.clear();
  return {};
}

ToolResult<FolderPtr> open_label_folder(FileSystem& file_system, const FolderPtr& root, std::string_view label,
                                        HeldFolders& held) {
  // ".." would climb out of DIR however carefully each step is taken.
  if (!is_safe_relative_label(label))
    return std::unexpected(ToolError::validation(
        fmt::format("refusing to extract namespace '{}': it is not a safe relative folder name", label)));
  FolderPtr current = root;
  for (size_t start = 0;;) {
    const size_t slash = label.find('/', start);
    const std::string part(label.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    auto opened = file_system.open_folder(*current, part);
    if (!opened && is_os_error(opened.error(), ENOENT)) {
      if (auto made = file_system.create_folder(*current, part)) {
        KDR_TRY(held.hold(current));
      } else if (!is_os_error(made.error(), EEXIST)) {
        return std::unexpected(extract_failure("cannot create folder", current->shown() / part, made.error()));
      }
      opened = file_system.open_folder(*current, part);
    }
    if (!opened) return std::unexpected(folder_failure(*current, part, opened.error()));
    current = std::move(*opened);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return current;
}

Temporary::~Temporary() {
  if (!placed && !name.empty() && !file_system->remove(*folder, name)) (void)file_system->remove(*folder, name);
  pending.release();
}

void Temporary::take(FileSystem& files, const Folder& in, ListedTemporary& listed) {
  file_system = &files;
  folder = &in;
  name = listed.file->path().native();
  pending = std::move(listed.pending);
}

ToolResult<void> write_whole_file(FileSystem& file_system, const Folder& folder, const std::string& name,
                                  std::string_view bytes) {
  const fs::path shown = folder.shown() / name;
  auto created = create_listed_temporary(file_system, folder, name);
  if (!created) return std::unexpected(extract_failure("cannot create a temporary file for", shown, created.error()));
  Temporary temp;
  temp.take(file_system, folder, *created);
  if (auto w = created->file->write_all(as_bytes(bytes)); !w)
    return std::unexpected(extract_failure("cannot write", shown, w.error()));
  if (auto r = file_system.rename(folder, temp.name, name); !r)
    return std::unexpected(extract_failure("cannot rename a temporary file to", shown, r.error()));
  temp.placed = true;
  return {};
}

}  // namespace kdr
