// A file system that does everything another one does except flush to stable
// storage: syncing a file, a folder or a whole file system succeeds at once.
// For a run whose output can simply be made again (kdr extract --no-sync):
// the files are the same, but a crash soon after may lose or empty files the
// run reported written, as with tar or cp.
//
// Threading: as the file system it wraps; it keeps no state of its own.
#pragma once

#include <memory>

#include "kelvadorin/tools/io/forwarding_file_system.hpp"

namespace kdr {

class UnflushedFileSystem final : public ForwardingFileSystem {
 public:
  explicit UnflushedFileSystem(FileSystem& inner = FileSystem::posix()) : ForwardingFileSystem(inner) {}

 protected:
  IoResult<std::unique_ptr<OutputFile>> do_create_temporary(const std::filesystem::path& target) override;
  IoResult<std::unique_ptr<OutputFile>> do_create_temporary(const Folder& folder, const std::string& name) override;
  IoResult<std::unique_ptr<OutputFile>> do_create_unnamed(const Folder& folder) override;
  IoResult<void> do_sync_directory(const std::filesystem::path& dir) override;
  IoResult<void> do_sync_directory(const Folder& folder) override;
  IoResult<void> do_sync_file_system(const Folder& folder) override;
};

}  // namespace kdr
