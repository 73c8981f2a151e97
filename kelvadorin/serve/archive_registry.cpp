#include "kelvadorin/serve/archive_registry.hpp"

#include <sys/stat.h>

#include <shared_mutex>

#include <fmt/format.h>

#include "kelvadorin/tools/inspect/integrity.hpp"
#include "kelvadorin/tools/input/archive_open.hpp"
#include "kelvadorin/tools/net/archive_url.hpp"

namespace kdr::serve {

namespace {

// How long a request waits for a replaced file that another one is opening.
constexpr auto kReopenWait = std::chrono::milliseconds(500);

// One generation: the archive opened as every command opens one, its reads
// and the bodies sent from the file going through the one file it opened.
ToolResult<std::shared_ptr<const ArchiveGeneration>> open_generation(const std::string& name,
                                                                     const std::filesystem::path& path,
                                                                     FileSystem& files,
                                                                     const std::shared_ptr<ServerCache>& cache,
                                                                     bool name_the_file) {
  auto opened = open_archive_file(path, files);
  // Opening names the file itself; the manifest's and the index's checks
  // do not, and are named here when the caller's message will not be.
  if (!opened) return std::unexpected(std::move(opened.error()));
  auto named = [&](const ToolError& e) {
    if (!name_the_file) return e;
    return e.prefixed(path.string());
  };
  if (auto checked = check_integrity_manifest(opened->reader); !checked) return std::unexpected(named(checked.error()));
  auto index = summarize_index(opened->reader);
  if (!index) return std::unexpected(named(index.error()));
  const InputFile& file = *opened->file;
  return std::shared_ptr<const ArchiveGeneration>(new ArchiveGeneration{
      name, path, file.identity(), std::make_unique<const OpenFile>(file), std::move(opened->reader),
      std::move(*index), ShardCache<BuiltShard>(cache), ResourceCache(cache),
      ResourceCache(cache), ResourceCache(cache)});
}

}  // namespace

bool OpenFile::read_exact(char* out, size_t length, uint64_t offset) const {
  return FileExtPolyfill::read_exact_at_compat(file_, std::as_writable_bytes(std::span(out, length)), offset)
      .has_value();
}

bool ArchiveGeneration::changed_in_place() const {
  struct stat now {};
  if (::fstat(file->descriptor(), &now) != 0) return false;
  const int64_t modified_ns = int64_t{now.st_mtim.tv_sec} * 1'000'000'000 + now.st_mtim.tv_nsec;
  return static_cast<uint64_t>(now.st_size) != identity.size || modified_ns != identity.modified_ns;
}

std::string served_name(const std::filesystem::path& path) {
  std::string name = path.filename().string();
  if (name.size() > 4 && name.ends_with(".kdr")) name.resize(name.size() - 4);
  return name;
}

ToolResult<std::unique_ptr<ArchiveRegistry>> ArchiveRegistry::open(std::span<const std::filesystem::path> paths,
                                                                    FileSystem& files, NoticeSink notices) {
  std::unique_ptr<ArchiveRegistry> registry(new ArchiveRegistry(files, std::move(notices)));
  for (const auto& path : paths) {
    // A server answers from files it can watch and read at any offset at
    // once; an archive elsewhere is made local first.
    if (is_archive_url(path.string()))
      return std::unexpected(ToolError::coded(
          ErrorCode::InvalidArgument,
          fmt::format("{}: kdr serve serves local files only; fetch the archive first (kdr sync {} FILE.kdr)",
                      shown_url(path.string()), shown_url(path.string()))));
    auto slot = std::make_unique<Slot>();
    slot->name = served_name(path);
    slot->path = path;
    for (const auto& other : registry->slots_)
      if (other->name == slot->name)
        return std::unexpected(ToolError::validation(fmt::format(
            "{} and {} would both be served as '{}'; give archives distinct file names", other->path.string(),
            path.string(), slot->name)));
    auto generation = open_generation(slot->name, path, files, registry->cache_, true);
    if (!generation) return std::unexpected(std::move(generation.error()));
    slot->current = std::move(*generation);
    registry->slots_.push_back(std::move(slot));
  }
  return registry;
}

ArchiveRegistry::Found ArchiveRegistry::lookup(std::string_view name) const {
  for (const auto& slot : slots_)
    if (slot->name == name) return refresh(*slot);
  return {};
}

std::vector<std::string> ArchiveRegistry::names() const {
  std::vector<std::string> names;
  for (const auto& slot : slots_) names.push_back(slot->name);
  return names;
}

ArchiveRegistry::Found ArchiveRegistry::refresh(Slot& slot) const {
  std::shared_ptr<const ArchiveGeneration> current;
  {
    // Shared: every request reads it, and one paused here holds up no other.
    std::shared_lock lock(slot.current_lock);
    current = slot.current;
  }
  // A path that is gone for a moment, or a file that cannot be read, leaves
  // the last good file in service.
  const auto now = FileIdentity::of_path(slot.path);
  if (!now || *now == current->identity) return {current};
  // The same file with other contents: what the old reader reads is no
  // longer what it indexed. A file replaced by rename is another file, and
  // the old one is still whole.
  const bool in_place = now->device == current->identity.device && now->inode == current->identity.inode;
  // Opened once, by whichever request sees it first; the others wait for
  // it, but not for long: while a huge index is walked, they answer as they
  // would without the new file.
  {
    std::unique_lock gate(slot.reopen_lock);
    if (!slot.reopened.wait_for(gate, kReopenWait, [&] { return !slot.reopening; })) return {current, in_place};
    slot.reopening = true;
  }
  struct Reopened {
    Slot& slot;
    ~Reopened() {
      {
        std::lock_guard gate(slot.reopen_lock);
        slot.reopening = false;
      }
      slot.reopened.notify_all();
    }
  } reopened{slot};
  {
    std::shared_lock lock(slot.current_lock);
    if (slot.current->identity == *now) return {slot.current};
  }
  if (slot.refused == *now) return {current, in_place};
  auto fresh = open_generation(slot.name, slot.path, files_, cache_, false);
  if (!fresh) {
    slot.refused = *now;
    if (notices_)
      notices_(fmt::format("{} {}: {}; {}\n", in_place ? "cannot yet serve" : "refused the replacement of",
                           slot.path.string(), fresh.error().display(),
                           in_place ? "it is being changed in place, so it is answered 503 until it opens whole"
                                    : "still serving the file opened before"));
    return {current, in_place};
  }
  std::unique_lock lock(slot.current_lock);
  slot.current = *fresh;
  return {*fresh};
}

}  // namespace kdr::serve
