#include "kelvadorin/tools/extract/extract.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "kelvadorin/tools/io/atomic_output.hpp"
#include "kelvadorin/tools/io/archive_open.hpp"
#include "kelvadorin/tools/io/file_system.hpp"
#include "kelvadorin/tools/extract/extract_seam.hpp"
#include "kelvadorin/tools/run/task_workers.hpp"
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

std::atomic<bool> named_only{false};  // see extract_seam.hpp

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
// it is locked; the lock is only trusted once the file is seen to still have
// its name.
IoResult<Fd> create_temporary(int folder, const std::string& final_name, std::string& name) {
  const std::string prefix = temporary_name_prefix(final_name);
  for (int attempt = 1;; ++attempt) {
    std::string candidate = prefix + random_suffix();
    Fd file(::openat(folder, candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!file) {
      if (errno == EEXIST && attempt < kNameAttempts) continue;
      return std::unexpected(IoError::from_errno(errno));
    }
    // A cleaner only ever unlinks, so a file still linked once locked is
    // still ours under `candidate`.
    struct stat mine{};
    if (::flock(file.get(), LOCK_EX | LOCK_NB) == 0 && ::fstat(file.get(), &mine) == 0 && mine.st_nlink > 0) {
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

// One entry's line of the manifest, without the separator; see
// EXTRACT_MANIFEST_NAME. `quoted_label` is the entry's namespace label as a
// JSON string. Formatted by hand: it is written for every file, and building
// a JSON document per row took a quarter as much time as decoding the file.
std::string manifest_row(const KdrEntry& e, std::string_view quoted_label) {
  std::string row = fmt::format(R"({{"namespace":{},"file_id":"0x{:08X}","type_id":"0x{:08X}","size":{},"storage":"{}","offset":{})",
                                quoted_label, e.file_id, e.type_id, e.size, e.is_zstd() ? "zstd" : "raw", e.offset);
  if (const unsigned marker = e.marker(); marker != 0) fmt::format_to(std::back_inserter(row), R"(,"marker":{})", marker);
  quoted_label.remove_suffix(1);
  fmt::format_to(std::back_inserter(row), R"(,"file":{}/{}.bin"}})", quoted_label, hex_id(e.file_id));
  return row;
}

struct Folder {
  Fd fd;
  fs::path shown;  // DIR/<label>, for messages
  std::string quoted_label;  // the label as a JSON string, for the manifest
  uint64_t ordinal = 0;
  // Files are written unnamed and linked in when done; see unnamed_files_work.
  bool unnamed = false;
};

// Whether files in `folder` can be written as unnamed files and linked in
// under their name when done: one change to the folder per file instead of
// two (create a temporary, rename it), and nothing named to clean up when
// the run is killed. Needs the file system's support and /proc to link them.
bool unnamed_files_work(int folder) {
  if (named_temporaries_only()) return false;
  Fd probe(::openat(folder, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666));
  if (!probe) return false;
  return ::access(fmt::format("/proc/self/fd/{}", probe.get()).c_str(), F_OK) == 0;
}

// One entry's file on its way out. A worker or the caller's thread streams
// the entry into it, and the caller's thread puts it in place. The file is
// made by whoever fills it when it starts unnamed; a named temporary, listed
// for the interrupt handler, is made by the caller's thread beforehand.
struct FileJob {
  KdrEntry entry;
  const Folder* folder = nullptr;
  std::string name;  // the final name in the folder
  Temporary temp;
  Fd file;
  // Filled by whoever streams the entry; read once `done` is seen.
  std::optional<ToolError> error;
  uint64_t written = 0;
  std::string manifest_row;
  std::atomic<bool> done{false};
};

// Temporaries in flight at most per worker, and in all: each is listed for
// the interrupt handler, whose table is small.
constexpr size_t kJobsPerWorker = 4;
constexpr size_t kMostJobsInFlight = 12;
// Files are small: waking an idle worker for each costs about as much as
// filling it, so they are handed over a few at a time.
constexpr uint64_t kWakeEvery = 4;
constexpr uint64_t kWritebackBytes = 32ull << 20;

class Extraction {
 public:
  Extraction(fs::path dir, Fd root, unsigned jobs) : dir_(std::move(dir)), root_(std::move(root)) {
    // The caller's thread is one of the jobs: it makes and places the files.
    if (jobs > 1) workers_.emplace(jobs - 1);
    if (workers_ && workers_->count() == 0) workers_.reset();
    window_ = workers_ ? std::min(kMostJobsInFlight, kJobsPerWorker * (workers_->count() + 1)) : 1;
  }
  ~Extraction() { abandon_jobs(); }
  Extraction(const Extraction&) = delete;
  Extraction& operator=(const Extraction&) = delete;

  // Extracts the selected entries of one namespace, in index order; the
  // first failure in that order is the one returned, and no file after it is
  // put in place.
  ToolResult<void> extract_namespace(const KdrReader& reader, const KdrNamespaceIndexEntry& span,
                                     const ExtractSelection& selection, ExtractSummary& summary,
                                     std::string& manifest) {
    const std::string_view label = span.namespace_label();
    KDR_ASSIGN_OR_RETURN(Folder folder, open_folder(label));
    remove_abandoned_temporaries(folder.fd.get());
    auto it = reader.entries(span);
    // A failure met while starting an entry: it comes after every job in
    // flight, whose own failures go first.
    std::optional<ToolError> later;
    auto place = [&]() -> ToolResult<void> {
      if (auto placed = place_front(summary, manifest); !placed) {
        abandon_jobs();
        return placed;
      }
      return {};
    };
    while (true) {
      auto next = it.next();
      if (!next) {
        later = ToolError::validation(
            fmt::format("cannot read the index of namespace {}: {}", label, next.error().display()));
        break;
      }
      if (!*next) break;
      const KdrEntry& entry = **next;
      if (!selection.selects(entry)) continue;
      if (auto started = start_job(folder, reader, entry); !started) {
        later = std::move(started.error());
        break;
      }
      while (jobs_.size() >= window_) KDR_TRY(place());
    }
    while (!jobs_.empty()) KDR_TRY(place());
    if (later) return std::unexpected(std::move(*later));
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
    const bool unnamed = unnamed_files_work(current.get());
    return Folder{std::move(current), std::move(shown), nlohmann::json(label).dump(), ordinal, unnamed};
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

  // Makes the temporary of one entry's file and has it filled, on a worker
  // when there are workers.
  ToolResult<void> start_job(const Folder& folder, const KdrReader& reader, const KdrEntry& entry) {
    auto job = std::make_unique<FileJob>();
    job->entry = entry;
    job->folder = &folder;
    job->name = hex_id(entry.file_id) + ".bin";
    if (!written_.insert((folder.ordinal << 32) | entry.file_id).second)
      return std::unexpected(ToolError::validation(
          fmt::format("refusing to write {} a second time: two entries of the archive land on the same file",
                      (folder.shown / job->name).string())));
    if (!folder.unnamed) {
      KDR_ASSIGN_OR_RETURN(job->file, create_listed_temporary(folder.fd.get(), folder.shown, job->name, job->temp));
    }
    FileJob* raw = job.get();
    jobs_.push_back(std::move(job));
    if (workers_) {
      workers_->submit([this, raw, &reader] {
        if (!cancelled_.load(std::memory_order_relaxed)) fill(*raw, reader, nullptr);
        raw->done.store(true, std::memory_order_release);
      }, ++submitted_ % kWakeEvery == 0);
    } else {
      fill(*raw, reader, on_bytes_ ? &on_bytes_ : nullptr);
      raw->done.store(true, std::memory_order_release);
    }
    return {};
  }

  // Streams the entry into the job's file, making it first when unnamed.
  static void fill(FileJob& job, const KdrReader& reader, const std::function<void(uint64_t)>* on_bytes) {
    if (job.folder->unnamed) {
      job.file = Fd(::openat(job.folder->fd.get(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666));
      if (!job.file) {
        job.error = os_failure("cannot create", job.folder->shown / job.name, errno);
        return;
      }
    }
    const int fd = job.file.get();
    std::optional<IoError> write_error;
    auto streamed = reader.stream_entry_data(job.entry, [&](ByteView piece) -> Status {
      if (auto w = write_all(fd, piece); !w) {
        write_error = w.error();
        return std::unexpected(DatError(w.error()));
      }
      job.written += piece.size();
      if (on_bytes) (*on_bytes)(piece.size());
      return {};
    });
    if (!streamed) {
      if (write_error)
        job.error = failure("cannot write", job.folder->shown / job.name, *write_error);
      else
        job.error = ToolError(ToolError::DatRead{job.entry.file_id, streamed.error()});
      return;
    }
    job.manifest_row = manifest_row(job.entry, job.folder->quoted_label);
  }

  // Waits for the oldest job and puts its file in place.
  ToolResult<void> place_front(ExtractSummary& summary, std::string& manifest) {
    FileJob& job = *jobs_.front();
    if (workers_) workers_->wait_until([&] { return job.done.load(std::memory_order_acquire); });
    auto placed = [&]() -> ToolResult<void> {
      if (job.error) return std::unexpected(std::move(*job.error));
      if (job.folder->unnamed) return link_into_place(job);
      const int folder = job.folder->fd.get();
      if (::renameat(folder, job.temp.name.c_str(), folder, job.name.c_str()) != 0)
        return std::unexpected(os_failure("cannot rename a temporary file to", job.folder->shown / job.name, errno));
      job.temp.placed = true;
      return {};
    }();
    if (!placed) {
      cancelled_.store(true, std::memory_order_relaxed);
      jobs_.pop_front();
      return placed;
    }
    ++summary.files;
    summary.bytes += job.written;
    if (!manifest.empty()) manifest += ",\n";
    manifest += job.manifest_row;
    if (workers_ && on_bytes_) on_bytes_(job.written);
    jobs_.pop_front();
    start_writeback(summary.bytes);
    return {};
  }

  // Gives a finished unnamed file its name. When the name is taken, the file
  // is linked in under a temporary name and renamed over it, as a named
  // temporary would be, so what was there is replaced whole and never
  // followed. That temporary is listed for the interrupt handler and locked
  // against a cleaner before it has a name.
  ToolResult<void> link_into_place(FileJob& job) {
    const int folder = job.folder->fd.get();
    int err = link_unnamed(job.file.get(), folder, job.name);
    if (err == 0) return {};
    if (err != EEXIST) return std::unexpected(os_failure("cannot create", job.folder->shown / job.name, err));
    const std::string prefix = temporary_name_prefix(job.name);
    InterruptsBlocked blocked;
    if (::flock(job.file.get(), LOCK_EX | LOCK_NB) != 0)
      return std::unexpected(os_failure("cannot create a temporary file for", job.folder->shown / job.name, errno));
    for (int attempt = 1;; ++attempt) {
      std::string candidate = prefix + random_suffix();
      err = link_unnamed(job.file.get(), folder, candidate);
      if (err == 0) {
        job.temp.folder = folder;
        job.temp.name = std::move(candidate);
        job.temp.pending = PendingTemporary(job.folder->shown / job.temp.name);
        break;
      }
      if (err != EEXIST || attempt == kNameAttempts)
        return std::unexpected(os_failure("cannot create a temporary file for", job.folder->shown / job.name, err));
    }
    if (::renameat(folder, job.temp.name.c_str(), folder, job.name.c_str()) != 0)
      return std::unexpected(os_failure("cannot rename a temporary file to", job.folder->shown / job.name, errno));
    job.temp.placed = true;
    return {};
  }

  // Links the unnamed file `fd` into `folder` as `name`; 0 or the errno.
  // Linking by descriptor needs a privilege most processes lack (ENOENT
  // without it); the file's /proc link always works but costs a path walk,
  // so it is what the rest of the run uses once the first has failed.
  int link_unnamed(int fd, int folder, const std::string& name) {
    if (link_by_descriptor_) {
      if (::linkat(fd, "", folder, name.c_str(), AT_EMPTY_PATH) == 0) return 0;
      if (errno != ENOENT) return errno;
      link_by_descriptor_ = false;
    }
    const std::string from = fmt::format("/proc/self/fd/{}", fd);
    return ::linkat(AT_FDCWD, from.c_str(), folder, name.c_str(), AT_SYMLINK_FOLLOW) == 0 ? 0 : errno;
  }

  // Every kWritebackBytes placed, a thread of its own asks the system to
  // write what is dirty to the disk while the extraction goes on, so that
  // the flush at the end finds little left. Only a head start: its errors
  // are left for the final flush.
  void start_writeback(uint64_t written) {
    if (written - written_at_writeback_ < kWritebackBytes ||
        writeback_running_.load(std::memory_order_acquire))
      return;
    // Opened anew rather than duplicated: a flush reports a write error once
    // per open file, and the final flush must still see it.
    if (!writeback_fd_) writeback_fd_ = Fd(::openat(root_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!writeback_fd_) return;
    if (!writeback_) writeback_.emplace(1);
    if (writeback_->count() == 0) return;
    written_at_writeback_ = written;
    writeback_running_.store(true, std::memory_order_release);
    writeback_->submit([this] {
      ::syncfs(writeback_fd_.get());
      writeback_running_.store(false, std::memory_order_release);
    });
  }

  // Drops the jobs not put in place, once no worker still fills them; their
  // temporaries go with them.
  void abandon_jobs() {
    cancelled_.store(true, std::memory_order_relaxed);
    if (workers_)
      workers_->wait_until([&] {
        return std::all_of(jobs_.begin(), jobs_.end(), [](const auto& j) { return j->done.load(std::memory_order_acquire); });
      });
    jobs_.clear();
    cancelled_.store(false, std::memory_order_relaxed);
  }

  // Creates a temporary for `name` in `folder`, listed for the interrupt
  // handler as one step the handler never splits.
  static ToolResult<Fd> create_listed_temporary(int folder, const fs::path& folder_shown, const std::string& name,
                                                Temporary& temp) {
    temp.folder = folder;
    InterruptsBlocked blocked;
    auto created = create_temporary(folder, name, temp.name);
    if (!created) return std::unexpected(failure("cannot create a temporary file for", folder_shown / name, created.error()));
    temp.pending = PendingTemporary(folder_shown / temp.name);
    return std::move(*created);
  }

 public:
  // Writes DIR/<name> the same way as an entry's file.
  ToolResult<void> write_root_file(const std::string& name, std::string_view text) {
    const fs::path shown = dir_ / name;
    Temporary temp;
    KDR_ASSIGN_OR_RETURN(Fd file, create_listed_temporary(root_.get(), dir_, name, temp));
    if (auto w = write_all(file.get(), as_bytes(text)); !w) return std::unexpected(failure("cannot write", shown, w.error()));
    if (::renameat(root_.get(), temp.name.c_str(), root_.get(), name.c_str()) != 0)
      return std::unexpected(os_failure("cannot rename a temporary file to", shown, errno));
    temp.placed = true;
    return hold(root_.get(), dir_);
  }

  // Called with the size of every piece written, on the caller's thread.
  std::function<void(uint64_t)> on_bytes_;

 private:
  fs::path dir_;
  Fd root_;
  std::map<FolderId, Held> held_;
  std::map<FolderId, uint64_t> ordinals_;
  std::unordered_set<uint64_t> written_;  // (folder ordinal, file id) of every file written
  // The destructor waits for every job before the workers stop.
  std::optional<TaskWorkers> workers_;
  std::deque<std::unique_ptr<FileJob>> jobs_;
  std::atomic<bool> cancelled_{false};
  size_t window_ = 1;
  uint64_t submitted_ = 0;
  bool link_by_descriptor_ = true;
  Fd writeback_fd_;
  uint64_t written_at_writeback_ = 0;
  std::atomic<bool> writeback_running_{false};
  // Destroyed first: waits for a writeback in progress.
  std::optional<TaskWorkers> writeback_;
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

void set_named_temporaries_only(bool on) { named_only.store(on, std::memory_order_relaxed); }
bool named_temporaries_only() { return named_only.load(std::memory_order_relaxed); }

ToolResult<ExtractSummary> extract_archive(const KdrReader& reader, const std::filesystem::path& dir,
                                           const ExtractSelection& selection, const ByteProgress& progress,
                                           const ExtractOptions& options) {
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
  Extraction extraction(dir, std::move(root), std::clamp(options.jobs, 1u, ExtractOptions::MAX_JOBS));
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
