#include "kelvadorin/serve/archive_registry.hpp"

#include <shared_mutex>

#include <fmt/format.h>

#include "kelvadorin/tools/inspect/integrity.hpp"
#include "kelvadorin/tools/input/archive_open.hpp"

namespace kdr::serve {

namespace {

// One generation: the archive opened as every command opens one, its reads
// and the bodies sent from the file going through the one file it opened.
ToolResult<std::shared_ptr<const ArchiveGeneration>> open_generation(const std::string& name,
                                                                     const std::filesystem::path& path,
                                                                     FileSystem& files,
                                                                     const std::shared_ptr<ServerCache>& cache) {
  auto opened = open_archive_file(path, files);
  if (!opened) return std::unexpected(std::move(opened.error()));
  auto manifest = read_integrity_manifest(opened->reader);
  if (!manifest) return std::unexpected(std::move(manifest.error()));
  const InputFile& file = *opened->file;
  return std::shared_ptr<const ArchiveGeneration>(new ArchiveGeneration{
      name, path, file.identity(), std::make_unique<const OpenFile>(file), std::move(opened->reader),
      std::move(*manifest), ShardCache<BuiltShard>(cache), ResourceCache(cache), ResourceCache(cache)});
}

}  // namespace

bool OpenFile::read_exact(char* out, size_t length, uint64_t offset) const {
  return FileExtPolyfill::read_exact_at_compat(file_, std::as_writable_bytes(std::span(out, length)), offset)
      .has_value();
}

std::string served_name(const std::filesystem::path& path) {
  std::string name = path.filename().string();
  if (name.size() > 4 && name.ends_with(".kdr")) name.resize(name.size() - 4);
  return name;
}

ToolResult<std::unique_ptr<ArchiveRegistry>> ArchiveRegistry::open(std::span<const std::filesystem::path> paths,
                                                                    FileSystem& files) {
  std::unique_ptr<ArchiveRegistry> registry(new ArchiveRegistry(files));
  for (const auto& path : paths) {
    auto slot = std::make_unique<Slot>();
    slot->name = served_name(path);
    slot->path = path;
    for (const auto& other : registry->slots_)
      if (other->name == slot->name)
        return std::unexpected(ToolError::validation(fmt::format(
            "{} and {} would both be served as '{}'; give archives distinct file names", other->path.string(),
            path.string(), slot->name)));
    auto generation = open_generation(slot->name, path, files, registry->cache_);
    if (!generation) {
      // Named, since a message of the manifest's own may not say which archive it is.
      const ToolError& error = generation.error();
      std::string message = error.display();
      if (message.find(path.string()) == std::string::npos) message = fmt::format("{}: {}", path.string(), message);
      return std::unexpected(ToolError::coded(error.code(), std::move(message), error.os_code()));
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
  // A path that is gone for a moment, or a file that cannot be read, leaves
  // the last good file in service.
  const auto now = FileIdentity::of_path(slot.path);
  if (!now || *now == current->identity) return current;
  // The file is replaced: opened once, by whichever request sees it first.
  std::lock_guard reopening(slot.reopen_lock);
  {
    std::shared_lock lock(slot.current_lock);
    if (slot.current->identity == *now) return slot.current;
  }
  if (slot.refused == *now) return current;
  auto fresh = open_generation(slot.name, slot.path, files_, cache_);
  if (!fresh) {
    slot.refused = *now;
    return current;
  }
  std::unique_lock lock(slot.current_lock);
  slot.current = *fresh;
  return *fresh;
}

}  // namespace kdr::serve
