/*
 * Provides the POSIX file system behind FileSystem. Inputs are opened with an identity built from
 * device, inode, size and modification time. Outputs are written to a temporary that gets a random
 * name in the target's folder and is locked with flock, or to an unnamed O_TMPFILE file that is
 * linked in by descriptor or through /proc. Each public FileSystem method hands its do_
 * counterpart to retrying. A temporary is named "." + target filename + ".tmp-" + six random
 * characters; temporary_of reads the target back from such a name, so remove_abandoned can unlink
 * the temporaries that no live run holds locked.
 */
#include "kelvadorin/tools/io/file_system.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <random>

#include <fmt/format.h>

#include "kelvadorin/dat/posix_sink.hpp"

namespace kdr {

namespace {

namespace fs = std::filesystem;

// Number of fresh names tried after EEXIST before the error is returned; also bounds the number of
// tries in do_link_unnamed_as_temporary.
constexpr int kNameAttempts = 16;

// A bare name such as "world.kdr" has an empty parent, so "." is used and the lookup is relative
// to the current folder; "out/world.kdr" gives "out".
fs::path folder_of(const fs::path& target) {
  fs::path dir = target.parent_path();
  return dir.empty() ? fs::path(".") : dir;
}

// Device and inode together identify a file; they confirm that a name still refers to the
// descriptor that was locked.
bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Must be called straight after the failing system call, before close or anything else can
// overwrite errno.
IoError last_error() { return IoError::from_errno(errno); }

IoResult<void> check(int rc) {
  if (rc != 0) return std::unexpected(last_error());
  return {};
}

// path_ is the temporary's name, or empty for an unnamed file from do_create_unnamed.
class PosixOutputFile final : public OutputFile {
 public:
  PosixOutputFile(int fd, fs::path path) : sink_(fd), path_(std::move(path)) {}

  const fs::path& path() const override { return path_; }
  IoResult<size_t> write_some(ByteView data) override { return sink_.write_some(data); }
  IoResult<uint64_t> position() override { return sink_.position(); }
  IoResult<void> seek(uint64_t offset) override { return sink_.seek(offset); }
  IoResult<void> sync() override { return sink_.sync(); }
  int descriptor() const override { return sink_.descriptor(); }

 private:
  PosixSink sink_;
  fs::path path_;
};

// The modification time is folded into nanoseconds, so tv_sec 2 with tv_nsec 5 gives
// 2'000'000'005, and an in-place rewrite that changes size or time changes the identity.
FileIdentity identity_of(const struct stat& st) {
  return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino), static_cast<uint64_t>(st.st_size),
          static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

class PosixInputFile final : public InputFile {
 public:
  PosixInputFile(int fd, const FileIdentity& identity) : source_(fd), identity_(identity) {}
  IoResult<uint64_t> length() const override { return source_.length(); }
  IoResult<size_t> read_at(std::span<std::byte> out, uint64_t offset) const override {
    return source_.read_at(out, offset);
  }
  const FileIdentity& identity() const override { return identity_; }
  int descriptor() const override { return source_.descriptor(); }

 private:
  PosixSource source_;
  FileIdentity identity_;
};

// Names below are looked up from `dir` (a folder's descriptor, or AT_FDCWD)
// and start with `where` (empty for a folder, the target's folder otherwise).
struct Place {
  int dir;
  fs::path where;
  // With where empty the leaf stands alone, relative to dir; for example, Place{AT_FDCWD, "out"}
  // turns a leaf into "out/leaf".
  fs::path name(std::string_view leaf) const { return where.empty() ? fs::path(leaf) : where / leaf; }
};

// The one way a temporary file is made: under a fresh name, without
// following a link, then locked. A cleaner may take a fresh file for
// abandoned in the moment before it is locked, and unlinks it before it lets
// go of it; once the lock is ours no cleaner can. So a file that still has a
// link when locked still has its name, which its descriptor tells without
// looking the name up again.
IoResult<std::unique_ptr<OutputFile>> create_locked_temporary(const Place& place, const fs::path& target) {
  for (int attempt = 1;; ++attempt) {
    const fs::path name = place.name(temporary_name(target));
    // O_EXCL turns a taken name into EEXIST instead of reusing another file, and O_NOFOLLOW
    // refuses a symbolic link planted at that name.
    int fd = ::openat(place.dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
      if (errno == EEXIST && attempt < kNameAttempts) continue;
      return std::unexpected(last_error());
    }
    struct stat mine{};
    // A link count of 0 means a cleaner unlinked the file between the open and the lock, so the
    // name is gone; the descriptor is dropped and another name is tried.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &mine) == 0 && mine.st_nlink > 0)
      return std::make_unique<PosixOutputFile>(fd, name);
    // errno is saved before close can change it; when the link count was the cause, errno may hold
    // 0, and EAGAIN is reported instead.
    int err = errno;
    ::close(fd);
    if (attempt == kNameAttempts) return std::unexpected(IoError::from_errno(err ? err : EAGAIN));
  }
}

// Removes the temporaries in `place` of the names `of_name` accepts that no
// live run holds locked, checked again by name so a file that replaced one
// meanwhile is left alone.
void remove_abandoned(const Place& place, const std::function<bool(std::string_view)>& of_name) {
  // Lists place.where relative to AT_FDCWD, or "." relative to the folder's descriptor.
  int listing = ::openat(place.dir, place.where.empty() ? "." : place.where.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing < 0) return;
  // On success fdopendir owns listing and closedir closes it; on failure listing must be closed
  // here.
  DIR* d = ::fdopendir(listing);
  if (!d) {
    ::close(listing);
    return;
  }
  while (const dirent* entry = ::readdir(d)) {
    // Only names in the temporary form whose target of_name accepts are considered;
    // ".world.kdr.tmp-" plus six characters yields "world.kdr".
    auto of = temporary_of(entry->d_name);
    if (!of || !of_name(*of)) continue;
    const fs::path name = place.name(entry->d_name);
    // O_NONBLOCK keeps the open from hanging on a FIFO placed at that name; the S_ISREG check then
    // skips it.
    int fd = ::openat(place.dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat held{}, named{};
    // The non-blocking lock succeeds only when no live run holds the file. The name is then looked
    // up again and unlinked only if it still names the locked file.
    if (::fstat(fd, &held) == 0 && S_ISREG(held.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
        ::fstatat(place.dir, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && same_file(held, named))
      ::unlinkat(place.dir, name.c_str(), 0);
    ::close(fd);
  }
  ::closedir(d);
}

// The status of a descriptor just opened; on a failure the descriptor is
// closed, so the caller only ever owns a file it knows.
IoResult<struct stat> status_of_opened(int fd) {
  // Takes the raw result of open, so a failed open (-1) reports its own errno.
  if (fd < 0) return std::unexpected(last_error());
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    IoError e = last_error();
    ::close(fd);
    return std::unexpected(e);
  }
  return st;
}

// The Folder takes the descriptor and closes it in ~Folder; its id is the opened folder's device
// and inode.
IoResult<std::shared_ptr<const Folder>> folder_from(int fd, const fs::path& shown) {
  auto st = status_of_opened(fd);
  if (!st) return std::unexpected(std::move(st.error()));
  return std::make_shared<const Folder>(fd, Folder::Id{st->st_dev, st->st_ino}, shown);
}

class PosixFileSystem final : public FileSystem {
 public:
  void remove_abandoned_temporaries(const fs::path& target) override {
    const fs::path file = target.filename();
    // Only temporaries of this one target name are candidates; those of other targets in the same
    // folder are kept.
    remove_abandoned({AT_FDCWD, folder_of(target)}, [&](std::string_view name) { return name == file.native(); });
  }
  void remove_abandoned_temporaries(const Folder& folder,
                                    const std::function<bool(std::string_view)>& of_name) override {
    remove_abandoned({folder.descriptor(), {}}, of_name);
  }

  // Unnamed files need the file system's support, and /proc to link them
  // without the privilege linking by descriptor asks for.
  bool unnamed_files_work(const Folder& folder) override {
    // The O_TMPFILE open fails where the kernel or the file system lacks support.
    int probe = ::openat(folder.descriptor(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    if (probe < 0) return false;
    // Checks that /proc exposes the descriptor, which link_by_fd's fallback links through.
    const bool linkable = ::access(fmt::format("/proc/self/fd/{}", probe).c_str(), F_OK) == 0;
    ::close(probe);
    return linkable;
  }

 protected:
  IoResult<std::unique_ptr<InputFile>> do_open_for_reading(const fs::path& path) override {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    auto st = status_of_opened(fd);
    if (!st) return std::unexpected(std::move(st.error()));
    return std::make_unique<PosixInputFile>(fd, identity_of(*st));
  }
  IoResult<std::unique_ptr<OutputFile>> do_create_temporary(const fs::path& target) override {
    // The temporary goes in the target's folder, so renaming it onto the target stays within one
    // file system.
    return create_locked_temporary({AT_FDCWD, folder_of(target)}, target);
  }
  IoResult<void> do_rename(const fs::path& from, const fs::path& to) override {
    // rename replaces an existing target atomically, so a reader sees either the old file or the
    // new one.
    return check(::rename(from.c_str(), to.c_str()));
  }
  IoResult<void> do_link(const fs::path& from, const fs::path& to) override {
    // Unlike rename, link fails with EEXIST when `to` exists.
    return check(::link(from.c_str(), to.c_str()));
  }
  IoResult<void> do_remove(const fs::path& path) override { return check(::unlink(path.c_str())); }
  IoResult<void> do_sync_directory(const fs::path& dir) override {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(last_error());
    int rc = ::fsync(fd);
    // errno is taken before close can change it.
    int err = errno;
    ::close(fd);
    // Some file systems cannot sync a folder at all; that is no failure of ours.
    if (rc != 0 && err != EINVAL && err != ENOTSUP) return std::unexpected(IoError::from_errno(err));
    return {};
  }

  IoResult<void> do_create_folders(const fs::path& dir) override {
    std::error_code ec;
    fs::create_directories(dir, ec);
    // The error_code's value is reported as an errno.
    if (ec) return std::unexpected(IoError::from_errno(ec.value()));
    return {};
  }
  IoResult<std::shared_ptr<const Folder>> do_open_folder(const fs::path& dir) override {
    return folder_from(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC), dir);
  }
  IoResult<std::shared_ptr<const Folder>> do_open_folder(const Folder& parent, const std::string& name) override {
    // O_NOFOLLOW makes a symbolic link in place of a subfolder fail rather than be entered; the
    // path-based open above follows links.
    return folder_from(::openat(parent.descriptor(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC),
                       parent.shown() / name);
  }
  IoResult<void> do_create_folder(const Folder& parent, const std::string& name) override {
    return check(::mkdirat(parent.descriptor(), name.c_str(), 0777));
  }
  IoResult<std::unique_ptr<OutputFile>> do_create_temporary(const Folder& folder, const std::string& name) override {
    // The temporary is named after the leaf `name` and made directly inside the open folder.
    return create_locked_temporary({folder.descriptor(), {}}, name);
  }
  IoResult<std::unique_ptr<OutputFile>> do_create_unnamed(const Folder& folder) override {
    // Without O_EXCL, the file can later be linked in; if it is closed with no link, it
    // disappears.
    int fd = ::openat(folder.descriptor(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    if (fd < 0) return std::unexpected(last_error());
    // Empty path, since the file has no name yet.
    return std::make_unique<PosixOutputFile>(fd, fs::path());
  }
  IoResult<void> do_link_unnamed(OutputFile& file, const Folder& folder, const std::string& name) override {
    return link_by_fd(file.descriptor(), folder.descriptor(), name);
  }
  // The unnamed file is locked before it has a name, so no cleaner can ever
  // take it for abandoned.
  IoResult<std::string> do_link_unnamed_as_temporary(OutputFile& file, const Folder& folder,
                                                     const std::string& name) override {
    // LOCK_NB makes a lock held elsewhere an error rather than a wait.
    if (::flock(file.descriptor(), LOCK_EX | LOCK_NB) != 0) return std::unexpected(last_error());
    for (int attempt = 1;; ++attempt) {
      // A fresh random name is tried on each attempt; EEXIST moves on to the next attempt until
      // kNameAttempts, and any other error returns at once.
      std::string candidate = temporary_name(name);
      auto linked = link_by_fd(file.descriptor(), folder.descriptor(), candidate);
      // The chosen leaf is returned so the caller can later rename or remove it by name.
      if (linked) return candidate;
      if (linked.error().os_code != EEXIST || attempt == kNameAttempts) return std::unexpected(linked.error());
    }
  }
  IoResult<void> do_rename(const Folder& folder, const std::string& from, const std::string& to) override {
    return check(::renameat(folder.descriptor(), from.c_str(), folder.descriptor(), to.c_str()));
  }
  IoResult<void> do_remove(const Folder& folder, const std::string& name) override {
    return check(::unlinkat(folder.descriptor(), name.c_str(), 0));
  }
  IoResult<FileIdentity> do_identity(const Folder& folder, const std::string& name) override {
    struct stat st{};
    if (::fstatat(folder.descriptor(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::unexpected(last_error());
    return identity_of(st);
  }
  // Unlike the path-based sync, EINVAL and ENOTSUP are reported here as failures.
  IoResult<void> do_sync_directory(const Folder& folder) override { return check(::fsync(folder.descriptor())); }
  // syncfs flushes the whole file system that holds the folder, not only this folder.
  IoResult<void> do_sync_file_system(const Folder& folder) override { return check(::syncfs(folder.descriptor())); }

 private:
  // Linking by descriptor needs a privilege most processes lack (ENOENT
  // without it); the file's /proc link always works but costs a path walk,
  // so it is what every later link uses once the first has failed.
  IoResult<void> link_by_fd(int fd, int folder, const std::string& name) {
    if (link_by_descriptor_.load(std::memory_order_relaxed)) {
      // AT_EMPTY_PATH with "" links the file the descriptor itself refers to.
      if (::linkat(fd, "", folder, name.c_str(), AT_EMPTY_PATH) == 0) return {};
      if (errno != ENOENT) return std::unexpected(last_error());
      // After one ENOENT, every later link on this object goes through /proc. Relaxed order
      // suffices, since a stale true only costs one more failing linkat.
      link_by_descriptor_.store(false, std::memory_order_relaxed);
    }
    const std::string from = fmt::format("/proc/self/fd/{}", fd);
    // AT_SYMLINK_FOLLOW makes linkat follow the /proc link to the open file instead of linking the
    // link itself.
    return check(::linkat(AT_FDCWD, from.c_str(), folder, name.c_str(), AT_SYMLINK_FOLLOW));
  }

  // Shared by every thread that uses FileSystem::posix().
  std::atomic<bool> link_by_descriptor_{true};
};

}  // namespace

Folder::~Folder() { ::close(fd_); }

IoResult<void> lock_folder(const Folder& folder, FolderLock how) {
  // Shared and Exclusive return an error at once when the lock is held; any other value waits for
  // an exclusive lock.
  const int operation = how == FolderLock::Shared      ? LOCK_SH | LOCK_NB
                        : how == FolderLock::Exclusive ? LOCK_EX | LOCK_NB
                                                       : LOCK_EX;
  int rc;
  // Only EINTR, which a waiting lock gets when a signal arrives, repeats the call.
  do rc = ::flock(folder.descriptor(), operation);
  while (rc != 0 && errno == EINTR);
  return check(rc);
}

IoResult<FileIdentity> FileIdentity::of_path(const fs::path& path) {
  struct stat st{};
  // stat follows symbolic links, so the identity is that of the file a link points to.
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(last_error());
  return identity_of(st);
}

IoResult<std::unique_ptr<InputFile>> FileSystem::open_for_reading(const fs::path& path) {
  return retrying([&] { return do_open_for_reading(path); });
}
IoResult<std::unique_ptr<OutputFile>> FileSystem::create_temporary(const fs::path& target) {
  return retrying([&] { return do_create_temporary(target); });
}
IoResult<void> FileSystem::rename(const fs::path& from, const fs::path& to) {
  return retrying([&] { return do_rename(from, to); });
}
IoResult<void> FileSystem::link(const fs::path& from, const fs::path& to) {
  return retrying([&] { return do_link(from, to); });
}
IoResult<void> FileSystem::remove(const fs::path& path) {
  return retrying([&] { return do_remove(path); });
}
IoResult<void> FileSystem::sync_directory(const fs::path& dir) {
  return retrying([&] { return do_sync_directory(dir); });
}
IoResult<void> FileSystem::create_folders(const fs::path& dir) {
  return retrying([&] { return do_create_folders(dir); });
}
IoResult<std::shared_ptr<const Folder>> FileSystem::open_folder(const fs::path& dir) {
  return retrying([&] { return do_open_folder(dir); });
}
IoResult<std::shared_ptr<const Folder>> FileSystem::open_folder(const Folder& parent, const std::string& name) {
  return retrying([&] { return do_open_folder(parent, name); });
}
IoResult<void> FileSystem::create_folder(const Folder& parent, const std::string& name) {
  return retrying([&] { return do_create_folder(parent, name); });
}
IoResult<std::unique_ptr<OutputFile>> FileSystem::create_temporary(const Folder& folder, const std::string& name) {
  return retrying([&] { return do_create_temporary(folder, name); });
}
IoResult<std::unique_ptr<OutputFile>> FileSystem::create_unnamed(const Folder& folder) {
  return retrying([&] { return do_create_unnamed(folder); });
}
IoResult<void> FileSystem::link_unnamed(OutputFile& file, const Folder& folder, const std::string& name) {
  return retrying([&] { return do_link_unnamed(file, folder, name); });
}
IoResult<std::string> FileSystem::link_unnamed_as_temporary(OutputFile& file, const Folder& folder,
                                                            const std::string& name) {
  return retrying([&] { return do_link_unnamed_as_temporary(file, folder, name); });
}
IoResult<void> FileSystem::rename(const Folder& folder, const std::string& from, const std::string& to) {
  return retrying([&] { return do_rename(folder, from, to); });
}
IoResult<void> FileSystem::remove(const Folder& folder, const std::string& name) {
  return retrying([&] { return do_remove(folder, name); });
}
IoResult<FileIdentity> FileSystem::identity(const Folder& folder, const std::string& name) {
  return retrying([&] { return do_identity(folder, name); });
}
IoResult<void> FileSystem::sync_directory(const Folder& folder) {
  return retrying([&] { return do_sync_directory(folder); });
}
IoResult<void> FileSystem::sync_file_system(const Folder& folder) {
  return retrying([&] { return do_sync_file_system(folder); });
}

// "out/world.kdr" gives ".world.kdr.tmp-"; only the filename is used, and the leading dot hides
// the temporary from plain listings.
std::string temporary_name_prefix(const fs::path& target) { return "." + target.filename().native() + ".tmp-"; }

std::string temporary_name(const fs::path& target) {
  // 62 characters; sizeof counts the terminating NUL, hence the -1 below.
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  // Each thread seeds its own generator once, so threads never share its state.
  thread_local std::mt19937 random(std::random_device{}());
  std::string name = temporary_name_prefix(target);
  for (int i = 0; i < 6; ++i) name += kAlphabet[random() % (sizeof(kAlphabet) - 1)];
  return name;
}

std::optional<std::string_view> temporary_of(std::string_view name) {
  constexpr std::string_view kMiddle = ".tmp-";
  constexpr size_t kRandom = 6;
  // The shortest temporary is 12 characters (dot, ".tmp-" and six random ones); anything shorter,
  // or not starting with a dot, is not one.
  if (name.size() < 1 + kMiddle.size() + kRandom || name.front() != '.') return std::nullopt;
  // For ".a.tmp-" plus six characters (13 long), middle is 13-6-5 = 2, substr(2,5) is ".tmp-", and
  // the target is substr(1,1) = "a".
  const size_t middle = name.size() - kRandom - kMiddle.size();
  if (name.substr(middle, kMiddle.size()) != kMiddle) return std::nullopt;
  return name.substr(1, middle - 1);
}

// Returns empty when the name is a real folder or cannot be stat'ed at all (for example, when
// absent); otherwise it returns the reason as text.
std::string_view not_a_folder(const Folder& parent, const std::string& name) {
  struct stat st{};
  if (::fstatat(parent.descriptor(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return {};
  if (S_ISLNK(st.st_mode)) return "it is a symbolic link";
  if (!S_ISDIR(st.st_mode)) return "it is not a folder";
  return {};
}

FileSystem& FileSystem::posix() {
  // A function-local static gives one instance, built on first use with thread-safe
  // initialization.
  static PosixFileSystem fs;
  return fs;
}

}  // namespace kdr
