#include "kelvadorin/tools/io/unflushed_file_system.hpp"

namespace kdr {

namespace {

namespace fs = std::filesystem;

// Passes everything to the file it wraps but its flush.
class UnflushedOutputFile final : public OutputFile {
 public:
  explicit UnflushedOutputFile(std::unique_ptr<OutputFile> inner) : inner_(std::move(inner)) {}
  const fs::path& path() const override { return inner_->path(); }
  IoResult<size_t> write_some(ByteView data) override { return inner_->write_some(data); }
  IoResult<uint64_t> position() override { return inner_->position(); }
  IoResult<void> seek(uint64_t offset) override { return inner_->seek(offset); }
  IoResult<void> sync() override { return {}; }
  int descriptor() const override { return inner_->descriptor(); }

 private:
  std::unique_ptr<OutputFile> inner_;
};

IoResult<std::unique_ptr<OutputFile>> unflushed(IoResult<std::unique_ptr<OutputFile>> file) {
  if (!file) return std::unexpected(std::move(file.error()));
  return std::make_unique<UnflushedOutputFile>(std::move(*file));
}

}  // namespace

void UnflushedFileSystem::remove_abandoned_temporaries(const fs::path& target) {
  inner_.remove_abandoned_temporaries(target);
}
void UnflushedFileSystem::remove_abandoned_temporaries(const Folder& folder,
                                                       const std::function<bool(std::string_view name)>& of_name) {
  inner_.remove_abandoned_temporaries(folder, of_name);
}
bool UnflushedFileSystem::unnamed_files_work(const Folder& folder) { return inner_.unnamed_files_work(folder); }

IoResult<std::unique_ptr<InputFile>> UnflushedFileSystem::do_open_for_reading(const fs::path& path) {
  return inner_.open_for_reading(path);
}
IoResult<std::unique_ptr<OutputFile>> UnflushedFileSystem::do_create_temporary(const fs::path& target) {
  return unflushed(inner_.create_temporary(target));
}
IoResult<void> UnflushedFileSystem::do_rename(const fs::path& from, const fs::path& to) { return inner_.rename(from, to); }
IoResult<void> UnflushedFileSystem::do_link(const fs::path& from, const fs::path& to) { return inner_.link(from, to); }
IoResult<void> UnflushedFileSystem::do_remove(const fs::path& path) { return inner_.remove(path); }
IoResult<void> UnflushedFileSystem::do_sync_directory(const fs::path&) { return {}; }
IoResult<void> UnflushedFileSystem::do_create_folders(const fs::path& dir) { return inner_.create_folders(dir); }
IoResult<std::shared_ptr<const Folder>> UnflushedFileSystem::do_open_folder(const fs::path& dir) {
  return inner_.open_folder(dir);
}
IoResult<std::shared_ptr<const Folder>> UnflushedFileSystem::do_open_folder(const Folder& parent, const std::string& name) {
  return inner_.open_folder(parent, name);
}
IoResult<void> UnflushedFileSystem::do_create_folder(const Folder& parent, const std::string& name) {
  return inner_.create_folder(parent, name);
}
IoResult<std::unique_ptr<OutputFile>> UnflushedFileSystem::do_create_temporary(const Folder& folder,
                                                                               const std::string& name) {
  return unflushed(inner_.create_temporary(folder, name));
}
IoResult<std::unique_ptr<OutputFile>> UnflushedFileSystem::do_create_unnamed(const Folder& folder) {
  return unflushed(inner_.create_unnamed(folder));
}
IoResult<void> UnflushedFileSystem::do_link_unnamed(OutputFile& file, const Folder& folder, const std::string& name) {
  return inner_.link_unnamed(file, folder, name);
}
IoResult<std::string> UnflushedFileSystem::do_link_unnamed_as_temporary(OutputFile& file, const Folder& folder,
                                                                        const std::string& name) {
  return inner_.link_unnamed_as_temporary(file, folder, name);
}
IoResult<void> UnflushedFileSystem::do_rename(const Folder& folder, const std::string& from, const std::string& to) {
  return inner_.rename(folder, from, to);
}
IoResult<void> UnflushedFileSystem::do_remove(const Folder& folder, const std::string& name) {
  return inner_.remove(folder, name);
}
IoResult<FileIdentity> UnflushedFileSystem::do_identity(const Folder& folder, const std::string& name) {
  return inner_.identity(folder, name);
}
IoResult<void> UnflushedFileSystem::do_sync_directory(const Folder&) { return {}; }
IoResult<void> UnflushedFileSystem::do_sync_file_system(const Folder&) { return {}; }

}  // namespace kdr
