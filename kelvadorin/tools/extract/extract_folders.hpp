// The folders and files of an extraction, shared by the extraction itself and
// by the pictures written beside it: DIR opened once, each label's folder
// reached from it one component at a time without following a symbolic link,
// whole files written through a locked temporary renamed over their name,
// and the folders that changed flushed once at the end.
//
// Threading: a HeldFolders and a Temporary belong to one thread; the
// functions share no state.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "kelvadorin/tools/error.hpp"
#include "kelvadorin/tools/io/atomic_output.hpp"
#include "kelvadorin/tools/io/file_system.hpp"

namespace kdr {

using FolderPtr = std::shared_ptr<const Folder>;

// "<what> <path>: <system's reason>", an I/O error keeping its errno.
ToolError extract_failure(std::string_view what, const std::filesystem::path& path, IoError error);
// "refusing to extract into <path>: <why>".
ToolError extract_refusal(const std::filesystem::path& path, std::string_view why);

// Opens DIR, creating it and its missing parents. DIR itself may be or pass
// through a symbolic link: that is the caller's choice, unlike what lies below.
ToolResult<FolderPtr> open_extract_root(FileSystem& file_system, const std::filesystem::path& dir);

// Folders kept open to be flushed once at the end: their new names, and the
// data of every file written to their file systems. Past a few dozen they are
// flushed early, so many labels never run out of descriptors.
class HeldFolders {
 public:
  explicit HeldFolders(FileSystem& file_system) : fs_(file_system) {}
  ToolResult<void> hold(const FolderPtr& folder);
  // Flushes the data of each file system held, then each folder; lets go of them.
  ToolResult<void> flush();

 private:
  FileSystem& fs_;
  std::map<Folder::Id, FolderPtr> held_;
};

// DIR/<label>, opened from `root` one component at a time and created where
// missing (the folder given a new one is held for the flush). A symbolic
// link or a non-folder where a component should be is refused, never
// followed, and so is a label that is not a safe relative folder name.
ToolResult<FolderPtr> open_label_folder(FileSystem& file_system, const FolderPtr& root, std::string_view label,
                                        HeldFolders& held);

// One file's listed temporary in a folder: removed (before it is unlisted)
// unless it was renamed into place.
struct Temporary {
  FileSystem* file_system = nullptr;
  const Folder* folder = nullptr;
  std::string name;
  PendingTemporary pending;
  bool placed = false;

  Temporary() = default;
  Temporary(const Temporary&) = delete;
  Temporary& operator=(const Temporary&) = delete;
  ~Temporary();
  // Takes over a temporary just made in `folder`.
  void take(FileSystem& files, const Folder& in, ListedTemporary& listed);
};

// Writes `bytes` as `name` in `folder`: into a listed temporary renamed over
// the name, so the file is its old self or the whole new one, and a symbolic
// link at the name is replaced, never followed. Not flushed: see HeldFolders.
ToolResult<void> write_whole_file(FileSystem& file_system, const Folder& folder, const std::string& name,
                                  std::string_view bytes);

}  // namespace kdr
