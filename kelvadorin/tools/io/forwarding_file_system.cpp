/*
 * Passes each FileSystem operation unchanged to the file system it was built with. Every do_
 * override calls the target's public method of the same name, and the public virtual operations
 * are forwarded as they are. Because each call goes through the target's public layer, the target
 * runs its own retry on EINTR and any change it makes itself. A wrapper built on this class
 * therefore only has to override the operations it changes.
 */
#include "kelvadorin/tools/io/forwarding_file_system.hpp"

namespace kdr {

namespace fs = std::filesystem;

// Best effort in the target as well, with nothing to report back.
void ForwardingFileSystem::remove_abandoned_temporaries(const fs::path& target) {
  target_.remove_abandoned_temporaries(target);
}
void ForwardingFileSystem::remove_abandoned_temporaries(const Folder& folder,
                                                       const std::function<bool(std::string_view name)>& of_name) {
  target_.remove_abandoned_temporaries(folder, of_name);
}
bool ForwardingFileSystem::unnamed_files_work(const Folder& folder) { return target_.unnamed_files_work(folder); }

// Calls the target's public method, since its do_ one is protected there, so the target's retry on
// EINTR runs around its own single attempt.
IoResult<std::unique_ptr<InputFile>> ForwardingFileSystem::do_open_for_reading(const fs::path& path) {
  return target_.open_for_reading(path);
}
// The returned file is the target's own object, so its sync(), lock and descriptor are the
// target's. A wrapper that must change any of them has to wrap the file, as UnflushedFileSystem
// does.
IoResult<std::unique_ptr<OutputFile>> ForwardingFileSystem::do_create_temporary(const fs::path& target) {
  return target_.create_temporary(target);
}
IoResult<void> ForwardingFileSystem::do_rename(const fs::path& from, const fs::path& to) { return target_.rename(from, to); }
IoResult<void> ForwardingFileSystem::do_link(const fs::path& from, const fs::path& to) { return target_.link(from, to); }
IoResult<void> ForwardingFileSystem::do_remove(const fs::path& path) { return target_.remove(path); }
IoResult<void> ForwardingFileSystem::do_sync_directory(const fs::path& dir) { return target_.sync_directory(dir); }
IoResult<void> ForwardingFileSystem::do_create_folders(const fs::path& dir) { return target_.create_folders(dir); }
IoResult<std::shared_ptr<const Folder>> ForwardingFileSystem::do_open_folder(const fs::path& dir) {
  return target_.open_folder(dir);
}
// The Folder comes from the target, and later folder operations hand it back to the target, which
// works on its descriptor.
IoResult<std::shared_ptr<const Folder>> ForwardingFileSystem::do_open_folder(const Folder& parent, const std::string& name) {
  return target_.open_folder(parent, name);
}
IoResult<void> ForwardingFileSystem::do_create_folder(const Folder& parent, const std::string& name) {
  return target_.create_folder(parent, name);
}
IoResult<std::unique_ptr<OutputFile>> ForwardingFileSystem::do_create_temporary(const Folder& folder,
                                                                               const std::string& name) {
  return target_.create_temporary(folder, name);
}
IoResult<std::unique_ptr<OutputFile>> ForwardingFileSystem::do_create_unnamed(const Folder& folder) {
  return target_.create_unnamed(folder);
}
// The file is handed on as it is. The target works on file.descriptor(), so a file that a wrapper
// has wrapped must still return the target's descriptor.
IoResult<void> ForwardingFileSystem::do_link_unnamed(OutputFile& file, const Folder& folder, const std::string& name) {
  return target_.link_unnamed(file, folder, name);
}
IoResult<std::string> ForwardingFileSystem::do_link_unnamed_as_temporary(OutputFile& file, const Folder& folder,
                                                                        const std::string& name) {
  return target_.link_unnamed_as_temporary(file, folder, name);
}
IoResult<void> ForwardingFileSystem::do_rename(const Folder& folder, const std::string& from, const std::string& to) {
  return target_.rename(folder, from, to);
}
IoResult<void> ForwardingFileSystem::do_remove(const Folder& folder, const std::string& name) {
  return target_.remove(folder, name);
}
IoResult<FileIdentity> ForwardingFileSystem::do_identity(const Folder& folder, const std::string& name) {
  return target_.identity(folder, name);
}
IoResult<void> ForwardingFileSystem::do_sync_directory(const Folder& folder) { return target_.sync_directory(folder); }
IoResult<void> ForwardingFileSystem::do_sync_file_system(const Folder& folder) { return target_.sync_file_system(folder); }

}  // namespace kdr
