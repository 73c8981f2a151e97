#include "kelvadorin/serve/archive_registry.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <shared_mutex>

#include <fmt/format.h>

#include "kelvadorin/tools/inspect/integrity.hpp"
#include "kelvadorin/tools/input/archive_open.hpp"

namespace kdr::serve {

namespace {

FileIdentity identity_of(const struct stat& st) {
  return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino), static_cast<uint64_t>(st.st_size),
          static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

// The archive's reads go through the descriptor the generation holds, so the
// reader and the bodies sent from the file are always the same file.
class SharedFileSource final : public ByteSource {
 public:
  SharedFileSource(std::shared_ptr<const OpenFile> file, uint64_t length) : file_(std::move(file)), length_(length) {}
  IoResult<uint64_t> length() const override { return length_; }
  IoResult<size_t> read_at(std::span<std::byte> out, uint64_t offset) const override {
    const ssize_t n = ::pread(file_->descriptor(), out.data(), out.size(), static_cast<off_t>(offset));
    if (n < 0) return std::unexpected(IoError::from_errno(errno));
    return static_cast<size_t>(n);
  }

 private:
  std::shared_ptr<const OpenFile> file_;
  uint64_t length_;
};

ToolResult<std::shared_ptr<const ArchiveGeneration>> open_generation(const std::string& name,
                                                                     const std::filesystem::path& path,
                                                                     const std::shared_ptr<ServerCache>& cache) {
  // Non-blocking, so that a fifo given by mistake never holds the server.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0)
    return std::unexpected(ToolError::validation(
        DatError(DatError::PathError{path, IoError::from_errno(errno)}).display()));
  auto file = std::make_shared<const OpenFile>(fd);
  struct stat st{};
  if (::fstat(fd, &st) != 0)
    return std::unexpected(ToolError::validation(
        DatError(DatError::PathError{path, IoError::from_errno(errno)}).display()));
  auto reader = S_ISREG(st.st_mode)
                    ? KdrReader::from_source(std::make_unique<SharedFileSource>(file, static_cast<uint64_t>(st.st_size)))
                    : Result<KdrReader>(std::unexpected(DatError::other("not a regular file")));
  if (!reader) {
    // Opened again the way every command opens an archive, for its message
    // about what the file is instead.
    auto why = open_archive(path);
    return std::unexpected(why ? ToolError::validation(reader.error().display()) : std::move(why.error()));
  }
  auto manifest = read_integrity_manifest(*reader);
  if (!manifest) return std::unexpected(std::move(manifest.error()));
  return std::shared_ptr<const ArchiveGeneration>(new ArchiveGeneration{
      name, path, identity_of(st), std::move(file), std::move(*reader), std::move(*manifest),
      ShardCache<BuiltShard>(cache), ResourceCache(cache), ResourceCache(cache)});
}

}  // namespace

OpenFile::~OpenFile() {
  if (fd_ >= 0) ::close(fd_);
}

bool OpenFile::read_exact(char* out, size_t length, uint64_t offset) const {
  while (length > 0) {
    const ssize_t n = ::pread(fd_, out, length, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    out += n;
    length -= static_cast<size_t>(n);
    offset += static_cast<uint64_t>(n);
  }
  return true;
}

std::filesystem::path ArchiveGeneration::own_path() const {
  return fmt::format("/proc/self/fd/{}", file->descriptor());
}

std::string served_name(const std::filesystem::path& path) {
  std::string name = path.filename().string();
  if (name.size() > 4 && name.ends_with(".kdr")) name.resize(name.size() - 4);
  return name;
}

ToolResult<std::unique_ptr<ArchiveRegistry>> ArchiveRegistry::open(std::span<const std::filesystem::path> paths) {
  std::unique_ptr<ArchiveRegistry> registry(new ArchiveRegistry());
  for (const auto& path : paths) {
    auto slot = std::make_unique<Slot>();
    slot->name = served_name(path);
    slot->path = path;
    for (const auto& other : registry->slots_)
      if (other->name == slot->name)
        return std::unexpected(ToolError::validation(fmt::format(
            "{} and {} would both be served as '{}'; give archives distinct file names", other->path.string(),
            path.string(), slot->name)));
    auto generation = open_generation(slot->name, path, registry->cache_);
    if (!generation) {
      // Named, since a message of the reader's own may not say which archive it is.
      std::string message = generation.error().display();
      if (message.find(path.string()) == std::string::npos) message = fmt::format("{}: {}", path.string(), message);
      return std::unexpected(ToolError::validation(std::move(message)));
    }
    slot->current = std::move(*generation);
    registry->slots_.push_back(std::move(slot));
  }
  return registry;
}

std::shared_ptr<const ArchiveGeneration> ArchiveRegistry::find(std::string_view name) const {
  for (const auto& slot : slots_)
    if (slot->name == name) return refresh(*slot);
  return nullptr;
}

std::vector<std::string> ArchiveRegistry::names() const {
  std::vector<std::string> names;
  for (const auto& slot : slots_) names.push_back(slot->name);
  return names;
}

std::shared_ptr<const ArchiveGeneration> ArchiveRegistry::refresh(Slot& slot) const {
  std::shared_ptr<const ArchiveGeneration> current;
  {
    // Shared: every request reads it, and one paused here holds up no other.
    std::shared_lock lock(slot.current_lock);
    current = slot.current;
  }
  struct stat st{};
  // A path that is gone for a moment, or a file that cannot be read, leaves
  // the last good file in service.
  if (::stat(slot.path.c_str(), &st) != 0 || identity_of(st) == current->identity) return current;
  // The file is replaced: opened once, by whichever request sees it first.
  std::lock_guard reopening(slot.reopen_lock);
  {
    std::shared_lock lock(slot.current_lock);
    if (slot.current->identity == identity_of(st)) return slot.current;
  }
  if (slot.refused == identity_of(st)) return current;
  auto fresh = open_generation(slot.name, slot.path, cache_);
  if (!fresh) {
    slot.refused = identity_of(st);
    return current;
  }
  std::unique_lock lock(slot.current_lock);
  slot.current = *fresh;
  return *fresh;
}

}  // namespace kdr::serve
