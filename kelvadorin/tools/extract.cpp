#include "kelvadorin/tools/extract.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "kelvadorin/tools/atomic_output.hpp"
#include "kelvadorin/tools/archive_open.hpp"
#include "kelvadorin/tools/file_system.hpp"
#include "kelvadorin/dat/internal/propagate.hpp"

namespace kdr {

bool is_safe_relative_label(std::string_view label) {
  if (label.empty() || label.front() == '/' || label.find('\\') != std::string_view::npos) return false;
  size_t start = 0;
  while (start <= label.size()) {
    size_t slash = label.find('/', start);
    std::string_view part = label.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return true;
}

bool ExtractSelection::selects(const KdrEntry& entry) const {
  if (namespace_label && entry.namespace_label() != *namespace_label) return false;
  if (type_id && entry.type_id != *type_id) return false;
  return file_ids.empty() || std::find(file_ids.begin(), file_ids.end(), entry.file_id) != file_ids.end();
}

namespace {

namespace fs = std::filesystem;

// Every folder below DIR is opened through its parent without following a
// symbolic link, so no link planted inside DIR can lead outside it.
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// Folders are held open for the flush at the end; past this many they are
// flushed early, so an archive of many namespaces never runs out of descriptors.
constexpr size_t kFoldersHeld = 64;
constexpr int kNameAttempts = 16;

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

struct FolderId {
  dev_t dev = 0;
  ino_t ino = 0;
  auto operator<=>(const FolderId&) const = default;
};

FolderId id_of(const struct stat& st) { return {st.st_dev, st.st_ino}; }

ToolError failure(std::string_view what, const fs::path& path, IoError e) {
  e.message = fmt::format("{} {}: {}", what, path.string(), e.description());
  return ToolError(std::move(e));
}

ToolError os_failure(std::string_view what, const fs::path& path, int err) {
  return failure(what, path, IoError::from_errno(err));
}

ToolError refused(const fs::path& path, std::string_view why) {
  return ToolError::validation(fmt::format("refusing to extract into {}: {}", path.string(), why));
}

// Why `name` in `parent` could not be opened as a folder: a symbolic link or
// another kind of file is refused by name, anything else is the system's error.
ToolError folder_failure(int parent, const std::string& name, const fs::path& shown, int err) {
  struct stat st{};
  if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(st.st_mode)) return refused(shown, "it is a symbolic link");
    if (!S_ISDIR(st.st_mode)) return refused(shown, "it is not a folder");
  }
  return os_failure("cannot open folder", shown, err);
}

IoResult<void> write_all(int fd, ByteView data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_errno(errno));
    }
    if (n == 0) return std::unexpected(IoError::write_zero());
    data = data.subspan(static_cast<size_t>(n));
  }
  return {};
}

std::string random_suffix() {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937 random(std::random_device{}());
  std::string s;
  for (int i = 0; i < 6; ++i) s += kAlphabet[random() % (sizeof(kAlphabet) - 1)];
  return s;
}

// ".XXXXXXXX.bin.tmp-" and six characters: the temporary of an extracted file.
bool is_extraction_temporary(std::string_view name) {
  constexpr std::string_view kMiddle = ".bin.tmp-";
  if (name.size() != 1 + 8 + kMiddle.size() + 6 || name[0] != '.') return false;
  for (char c : name.substr(1, 8))
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return name.substr(9, kMiddle.size()) == kMiddle;
}

// Removes the temporaries a killed extraction left in `folder`: those no live
// run holds locked, checked again by name so a file that replaced one
// meanwhile is left alone. Best effort.
void remove_abandoned_temporaries(int folder) {
  int listing = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing < 0) return;
  DIR* d = ::fdopendir(listing);
  if (!d) {
    ::close(listing);
    return;
  }
  while (const dirent* entry = ::readdir(d)) {
    if (!is_extraction_temporary(entry->d_name)) continue;
    Fd file(::openat(folder, entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat held{}, named{};
    if (file && ::fstat(file.get(), &held) == 0 && S_ISREG(held.st_mode) && ::flock(file.get(), LOCK_EX | LOCK_NB) == 0 &&
        ::fstatat(folder, entry->d_name, &named, AT_SYMLINK_NOFOLLOW) == 0 && id_of(held) == id_of(named))
      ::unlinkat(folder, entry->d_name, 0);
  }
  ::closedir(d);
}

// Creates a new locked temporary for `final_name` in `folder` and sets `name`
// to it. A cleaner may take a fresh file for abandoned in the moment before
// it is locked; the lock is only trusted once the name is seen to still be ours.
IoResult<Fd> create_temporary(int folder, const std::string& final_name, std::string& name) {
  const std::string prefix = temporary_name_prefix(final_name);
  for (int attempt = 1;; ++attempt) {
    std::string candidate = prefix + random_suffix();
    Fd file(::openat(folder, candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!file) {
      if (errno == EEXIST && attempt < kNameAttempts) continue;
      return std::unexpected(IoError::from_errno(errno));
    }
    struct stat mine{}, named{};
    if (::flock(file.get(), LOCK_EX | LOCK_NB) == 0 && ::fstat(file.get(), &mine) == 0 &&
        ::fstatat(folder, candidate.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && id_of(mine) == id_of(named)) {
      name = std::move(candidate);
      return file;
    }
    if (attempt == kNameAttempts) return std::unexpected(IoError::from_errno(EAGAIN));
  }
}

// One file's temporary: listed for the interrupt handler while it exists,
// and removed (before it is unlisted) unless it was renamed into place.
struct Temporary {
  int folder = -1;
  std::string name;
  PendingTemporary pending;
  bool placed = false;

  Temporary() = default;
  Temporary(const Temporary&) = delete;
  Temporary& operator=(const Temporary&) = delete;
  ~Temporary() {
    if (!placed && !name.empty()) ::unlinkat(folder, name.c_str(), 0);
    pending.release();
  }
};

// One entry's line of the manifest; see EXTRACT_MANIFEST_NAME.
std::string manifest_line(const KdrEntry& e, bool first) {
  nlohmann::ordered_json row = {{"namespace", e.namespace_label()},
                                {"file_id", fmt::format("0x{:08X}", e.file_id)},
                                {"type_id", fmt::format("0x{:08X}", e.type_id)},
                                {"size", e.size},
                                {"storage", e.is_zstd() ? "zstd" : "raw"},
                                {"offset", e.offset}};
  if (const unsigned marker = (e.flags >> 2) & 0x3F; marker != 0) row["marker"] = marker;
  row["file"] = fmt::format("{}/{}.bin", e.namespace_label(), hex_id(e.file_id));
  return (first ? "" : ",\n") + row.dump();
}

struct Folder {
  Fd fd;
  fs::path shown;  // DIR/<label>, for messages
  uint64_t ordinal = 0;
};

class Extraction {
 public:
  Extraction(fs::path dir, Fd root) : dir_(std::move(dir)), root_(std::move(root)) {}

  ToolResult<void> extract_namespace(const KdrReader& reader, const KdrNamespaceIndexEntry& span,
                                     const ExtractSelection& selection, ExtractSummary& summary,
                                     std::string& manifest) {
    const std::string_view label = span.namespace_label();
    KDR_ASSIGN_OR_RETURN(Folder folder, open_folder(label));
    remove_abandoned_temporaries(folder.fd.get());
    auto it = reader.entries(span);
    while (true) {
      auto next = it.next();
      if (!next)
        return std::unexpected(ToolError::validation(
            fmt::format("cannot read the index of namespace {}: {}", label, next.error().display())));
      if (!*next) break;
      const KdrEntry& entry = **next;
      if (!selection.selects(entry)) continue;
      KDR_ASSIGN_OR_RETURN(uint64_t bytes, write_entry(folder, reader, entry));
      ++summary.files;
      summary.bytes += bytes;
      manifest += manifest_line(entry, manifest.empty());
    }
    return {};
  }

  // Flushes the written files' data and then every folder that received a
  // new name: once per file system rather than once per file.
  ToolResult<void> flush() {
    std::set<dev_t> synced;
    for (const auto& [id, held] : held_)
      if (synced.insert(id.dev).second && ::syncfs(held.fd.get()) != 0)
        return std::unexpected(os_failure("cannot flush the files written to", held.shown, errno));
    for (const auto& [id, held] : held_)
      if (::fsync(held.fd.get()) != 0) return std::unexpected(os_failure("cannot sync folder", held.shown, errno));
    held_.clear();
    return {};
  }

 private:
  struct Held {
    Fd fd;
    fs::path shown;
  };

  // Opens DIR/<label> one component at a time, creating what is missing.
  ToolResult<Folder> open_folder(std::string_view label) {
    int parent = root_.get();
    Fd current;
    fs::path shown = dir_;
    for (size_t start = 0;;) {
      const size_t slash = label.find('/', start);
      const std::string part(label.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
      const fs::path parent_shown = shown;
      shown /= part;
      int fd = ::openat(parent, part.c_str(), kFolderFlags);
      if (fd < 0 && errno == ENOENT) {
        if (::mkdirat(parent, part.c_str(), 0777) == 0) {
          KDR_TRY(hold(parent, parent_shown));
        } else if (errno != EEXIST) {
          return std::unexpected(os_failure("cannot create folder", shown, errno));
        }
        fd = ::openat(parent, part.c_str(), kFolderFlags);
      }
      if (fd < 0) return std::unexpected(folder_failure(parent, part, shown, errno));
      current = Fd(fd);
      parent = current.get();
      if (slash == std::string_view::npos) break;
      start = slash + 1;
    }
    struct stat st{};
    if (::fstat(current.get(), &st) != 0) return std::unexpected(os_failure("cannot open folder", shown, errno));
    KDR_TRY(hold(current.get(), shown));
    const uint64_t ordinal = ordinals_.try_emplace(id_of(st), ordinals_.size()).first->second;
    return Folder{std::move(current), std::move(shown), ordinal};
  }

  // Keeps a folder open for the final flush.
  ToolResult<void> hold(int fd, const fs::path& shown) {
    struct stat st{};
    if (::fstat(fd, &st) != 0) return std::unexpected(os_failure("cannot open folder", shown, errno));
    if (held_.contains(id_of(st))) return {};
    if (held_.size() >= kFoldersHeld) KDR_TRY(flush());
    Fd copy(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (!copy) return std::unexpected(os_failure("cannot open folder", shown, errno));
    held_.emplace(id_of(st), Held{std::move(copy), shown});
    return {};
  }

  // Streams one entry into a temporary beside its file, then renames it over
  // the file's name. Returns the bytes written.
  ToolResult<uint64_t> write_entry(const Folder& folder, const KdrReader& reader, const KdrEntry& entry) {
    const std::string name = hex_id(entry.file_id) + ".bin";
    const fs::path shown = folder.shown / name;
    if (!written_.insert((folder.ordinal << 32) | entry.file_id).second)
      return std::unexpected(ToolError::validation(fmt::format(
          "refusing to write {} a second time: two entries of the archive land on the same file", shown.string())));
    return write_file(folder.fd.get(), folder.shown, name, [&](int fd) -> ToolResult<uint64_t> {
      uint64_t written = 0;
      std::optional<IoError> write_error;
      auto streamed = reader.stream_entry_data(entry, [&](ByteView piece) -> Status {
        if (auto w = write_all(fd, piece); !w) {
          write_error = w.error();
          return std::unexpected(DatError(w.error()));
        }
        written += piece.size();
        if (on_bytes_) on_bytes_(piece.size());
        return {};
      });
      if (!streamed) {
        if (write_error) return std::unexpected(failure("cannot write", shown, *write_error));
        return std::unexpected(ToolError(ToolError::DatRead{entry.file_id, streamed.error()}));
      }
      return written;
    });
  }

 public:
  // Writes DIR/<name> the same way as an entry's file.
  ToolResult<void> write_root_file(const std::string& name, std::string_view text) {
    auto written = write_file(root_.get(), dir_, name, [&](int fd) -> ToolResult<uint64_t> {
      if (auto w = write_all(fd, as_bytes(text)); !w) return std::unexpected(failure("cannot write", dir_ / name, w.error()));
      return text.size();
    });
    if (!written) return std::unexpected(written.error());
    return hold(root_.get(), dir_);
  }

  // Called with the size of every piece written.
  std::function<void(uint64_t)> on_bytes_;

 private:
  // Fills a new temporary in `folder` through `fill` and renames it over
  // `name`, replacing whatever has the name without following a link.
  template <class Fill>
  ToolResult<uint64_t> write_file(int folder, const fs::path& folder_shown, const std::string& name, Fill&& fill) {
    const fs::path shown = folder_shown / name;
    Temporary temp;
    temp.folder = folder;
    Fd file;
    {
      InterruptsBlocked blocked;
      auto created = create_temporary(folder, name, temp.name);
      if (!created) return std::unexpected(failure("cannot create a temporary file for", shown, created.error()));
      file = std::move(*created);
      temp.pending = PendingTemporary(folder_shown / temp.name);
    }
    KDR_ASSIGN_OR_RETURN(uint64_t written, fill(file.get()));
    if (::renameat(folder, temp.name.c_str(), folder, name.c_str()) != 0)
      return std::unexpected(os_failure("cannot rename a temporary file to", shown, errno));
    temp.placed = true;
    return written;
  }

  fs::path dir_;
  Fd root_;
  std::map<FolderId, Held> held_;
  std::map<FolderId, uint64_t> ordinals_;
  std::unordered_set<uint64_t> written_;  // (folder ordinal, file id) of every file written
};

// Opens DIR, creating it and its missing parents. DIR itself may be or pass
// through a symbolic link: that is the caller's choice, unlike what lies below.
ToolResult<Fd> open_root(const fs::path& dir) {
  if (dir.empty()) return std::unexpected(ToolError::validation("the folder to extract into is an empty path"));
  Fd root(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root && errno == ENOENT) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return std::unexpected(os_failure("cannot create folder", dir, ec.value()));
    root = Fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  }
  if (!root) return std::unexpected(os_failure("cannot open folder", dir, errno));
  return root;
}

}  // namespace

ToolResult<ExtractSummary> extract_archive(const KdrReader& reader, const std::filesystem::path& dir,
                                           const ExtractSelection& selection, const ByteProgress& progress) {
  if (selection.namespace_label) KDR_TRY(require_namespace(reader, *selection.namespace_label));
  std::vector<const KdrNamespaceIndexEntry*> chosen;
  for (const auto& span : reader.namespaces()) {
    if (selection.namespace_label && span.namespace_label() != *selection.namespace_label) continue;
    if (!is_safe_relative_label(span.namespace_label()))
      return std::unexpected(ToolError::validation(fmt::format(
          "refusing to extract namespace '{}': it is not a safe relative folder name", span.namespace_label())));
    chosen.push_back(&span);
  }
  // One pass over the index before anything is written: the bytes to come,
  // and every file id asked for is there.
  uint64_t total = 0;
  std::set<uint32_t> missing(selection.file_ids.begin(), selection.file_ids.end());
  if (progress || !missing.empty()) {
    for (const auto* span : chosen) {
      auto it = reader.entries(*span);
      while (true) {
        auto next = it.next();
        if (!next) return std::unexpected(ToolError::validation(next.error().display()));
        if (!*next) break;
        if (!selection.selects(**next)) continue;
        total += (*next)->size;
        missing.erase((*next)->file_id);
      }
    }
  }
  if (!missing.empty()) {
    std::string ids;
    for (uint32_t id : missing) ids += fmt::format("{}0x{}", ids.empty() ? "" : ", ", hex_id(id));
    return std::unexpected(ToolError::validation(fmt::format(
        "no entry {}has file id {}", selection.namespace_label ? "of " + *selection.namespace_label + " " : "", ids)));
  }
  KDR_ASSIGN_OR_RETURN(Fd root, open_root(dir));
  Extraction extraction(dir, std::move(root));
  uint64_t done = 0;
  if (progress) {
    progress(0, total);
    extraction.on_bytes_ = [&](uint64_t n) { progress(done += n, total); };
  }
  ExtractSummary summary;
  std::string manifest;
  for (const auto* span : chosen) KDR_TRY(extraction.extract_namespace(reader, *span, selection, summary, manifest));
  KDR_TRY(extraction.write_root_file(std::string(EXTRACT_MANIFEST_NAME),
                                     "{\"format\":\"kdr-extract\",\"version\":1,\"entries\":[\n" + manifest +
                                         (manifest.empty() ? "]}\n" : "\n]}\n")));
  KDR_TRY(extraction.flush());
  return summary;
}

ToolResult<ExtractSummary> extract_archive(const KdrReader& reader, const std::filesystem::path& dir,
                                           std::optional<std::string_view> namespace_label) {
  ExtractSelection selection;
  if (namespace_label) selection.namespace_label = std::string(*namespace_label);
  return extract_archive(reader, dir, selection);
}

}  // namespace kdr
