/*
 * Wraps each output file the target creates so that its sync() does nothing, and answers folder
 * and file system syncs with success without calling the target. Every other operation passes
 * through ForwardingFileSystem unchanged.
 */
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
  // Succeeds without touching the inner file: written data reaches it only through write_some, and
  // no fsync is made.
  IoResult<void> sync() override { return {}; }
  // Forwarded so that link_unnamed() and link_unnamed_as_temporary(), which hand this wrapper on
  // to the target, still find the target's descriptor.
  int descriptor() const override { return inner_->descriptor(); }

 private:
  std::unique_ptr<OutputFile> inner_;
};

// A failure passes through unchanged, and only a created file is wrapped. The wrapper owns it, so
// releasing the wrapper closes the file and drops its lock.
IoResult<std::unique_ptr<OutputFile>> unflushed(IoResult<std::unique_ptr<OutputFile>> file) {
  if (!file) return std::unexpected(std::move(file.error()));
  return std::make_unique<UnflushedOutputFile>(std::move(*file));
}

}  // namespace

IoResult<std::unique_ptr<OutputFile>> UnflushedFileSystem::do_create_temporary(const fs::path& path) {
  return unflushed(target().create_temporary(path));
}
IoResult<std::unique_ptr<OutputFile>> UnflushedFileSystem::do_create_temporary(const Folder& folder,
                                                                               const std::string& name) {
  return unflushed(target().create_temporary(folder, name));
}
IoResult<std::unique_ptr<OutputFile>> UnflushedFileSystem::do_create_unnamed(const Folder& folder) {
  return unflushed(target().create_unnamed(folder));
}
IoResult<void> UnflushedFileSystem::do_sync_directory(const fs::path&) { return {}; }
IoResult<void> UnflushedFileSystem::do_sync_directory(const Folder&) { return {}; }
IoResult<void> UnflushedFileSystem::do_sync_file_system(const Folder&) { return {}; }

}  // namespace kdr
