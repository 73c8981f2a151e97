// A file system that passes every operation to another one: the base of a
// wrapper that changes a few operations (a test double that fails one, a
// file system that skips flushes) and overrides only those, so that an
// operation added to FileSystem reaches the wrapped one without each
// wrapper having to learn of it.
//
// Threading: as the file system it wraps; it keeps no state of its own.
#pragma once

#include "kelvadorin/tools/io/file_system.hpp"

namespace kdr {

class ForwardingFileSystem : public FileSystem {
 public:
  explicit ForwardingFileSystem(FileSystem& target) : target_(target) {}

  // The file system every operation not overridden goes to.
  FileSystem& target() const { return target_; }

  void remove_abandoned_temporaries(const std::filesystem::path& target) override;
  void remove_abandoned_temporaries(const Folder& folder,
                                    const std::function<bool(std::string_view name)>& of_name) override;
  bool unnamed_files_work(const Folder& folder) override;

 protected:
  IoResult<std::unique_ptr<InputFile>> do_open_for_reading(const std::filesystem::path& path) override;
  IoResult<std::unique_ptr<OutputFile>> do_create_temporary(const std::filesystem::path& target) override;
  IoResult<void> do_rename(const std::filesystem::path& from, const std::filesystem::path& to) override;
  IoResult<void> do_link(const std::filesystem::path& from, const std::filesystem::path& to) override;
  IoResult<void> do_remove(const std::filesystem::path& path) override;
  IoResult<void> do_sync_directory(const std::filesystem::path& dir) override;
  IoResult<void> do_create_folders(const std::filesystem::path& dir) override;
  IoResult<std::shared_ptr<const Folder>> do_open_folder(const std::filesystem::path& dir) override;
  IoResult<std::shared_ptr<const Folder>> do_open_folder(const Folder& parent, const std::string& name) override;
  IoResult<void> do_create_folder(const Folder& parent, const std::string& name) override;
  IoResult<std::unique_ptr<OutputFile>> do_create_temporary(const Folder& folder, const std::string& name) override;
  IoResult<std::unique_ptr<OutputFile>> do_create_unnamed(const Folder& folder) override;
  IoResult<void> do_link_unnamed(OutputFile& file, const Folder& folder, const std::string& name) override;
  IoResult<std::string> do_link_unnamed_as_temporary(OutputFile& file, const Folder& folder,
                                                     const std::string& name) override;
  IoResult<void> do_rename(const Folder& folder, const std::string& from, const std::string& to) override;
  IoResult<void> do_remove(const Folder& folder, const std::string& name) override;
  IoResult<FileIdentity> do_identity(const Folder& folder, const std::string& name) override;
  IoResult<void> do_sync_directory(const Folder& folder) override;
  IoResult<void> do_sync_file_system(const Folder& folder) override;

 private:
  FileSystem& target_;
};

}  // namespace kdr
