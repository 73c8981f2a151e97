#include "kelvadorin/tools/io/file_system.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace kdr {

namespace {

std::filesystem::path folder_of(const std::filesystem::path& target) {
  std::filesystem::path dir = target.parent_path();
  return dir.empty() ? std::filesystem::path(".") : dir;
}

// The process umask, read once: reading it means setting it, which is not
// something to do while other threads create files.
mode_t process_umask() {
  static const mode_t mask = [] {
    mode_t m = ::umask(0);
    ::umask(m);
    return m;
  }();
  return mask;
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

class PosixOutputFile final : public OutputFile {
 public:
  PosixOutputFile(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  ~PosixOutputFile() override { ::close(fd_); }
  PosixOutputFile(const PosixOutputFile&) = delete;
  PosixOutputFile& operator=(const PosixOutputFile&) = delete;

  const std::filesystem::path& path() const override { return path_; }
  IoResult<size_t> write_some(ByteView data) override {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) return std::unexpected(IoError::from_errno(errno));
    return static_cast<size_t>(n);
  }
  IoResult<uint64_t> position() override {
    off_t at = ::lseek(fd_, 0, SEEK_CUR);
    if (at < 0) return std::unexpected(IoError::from_errno(errno));
    return static_cast<uint64_t>(at);
  }
  IoResult<void> seek(uint64_t offset) override {
    if (::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) return std::unexpected(IoError::from_errno(errno));
    return {};
  }
  IoResult<void> sync() override {
    if (::fsync(fd_) != 0) return std::unexpected(IoError::from_errno(errno));
    return {};
  }

 private:
  int fd_;
  std::filesystem::path path_;
};

class PosixFileSystem final : public FileSystem {
 public:
  void remove_abandoned_temporaries(const std::filesystem::path& target) override {
    const std::filesystem::path dir = folder_of(target);
    const std::string prefix = temporary_name_prefix(target);
    DIR* d = ::opendir(dir.c_str());
    if (!d) return;
    while (const dirent* entry = ::readdir(d)) {
      std::string_view name = entry->d_name;
      if (name.size() != prefix.size() + 6 || !name.starts_with(prefix)) continue;
      const std::filesystem::path path = dir / std::string(name);
      int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0) continue;
      struct stat held{}, named{};
      // Holding the lock proves no live run owns the file; the name is checked
      // again so a file that replaced it meanwhile is left alone.
      if (::fstat(fd, &held) == 0 && S_ISREG(held.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
          ::lstat(path.c_str(), &named) == 0 && same_file(held, named))
        ::unlink(path.c_str());
      ::close(fd);
    }
    ::closedir(d);
  }

 protected:
  IoResult<std::unique_ptr<ByteSource>> do_open_for_reading(const std::filesystem::path& path) override {
    return open_file_for_reading(path);
  }

  IoResult<std::unique_ptr<OutputFile>> do_create_temporary(const std::filesystem::path& target) override {
    const std::string pattern_text = (folder_of(target) / (temporary_name_prefix(target) + "XXXXXX")).native();
    // A cleaner may take a fresh file for abandoned in the moment before it is
    // locked; the lock is only trusted once the name is seen to still be ours.
    for (int attempt = 0;; ++attempt) {
      std::string name = pattern_text;
      int fd = ::mkostemp(name.data(), O_CLOEXEC);
      if (fd < 0) return std::unexpected(IoError::from_errno(errno));
      ::fchmod(fd, 0666 & ~process_umask());
      struct stat mine{}, named{};
      if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &mine) == 0 && ::lstat(name.c_str(), &named) == 0 &&
          same_file(mine, named))
        return std::make_unique<PosixOutputFile>(fd, std::filesystem::path(name));
      int err = errno;
      ::close(fd);
      if (attempt == 8) return std::unexpected(IoError::from_errno(err ? err : EAGAIN));
    }
  }

  IoResult<void> do_rename(const std::filesystem::path& from, const std::filesystem::path& to) override {
    if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(IoError::from_errno(errno));
    return {};
  }
  IoResult<void> do_link(const std::filesystem::path& from, const std::filesystem::path& to) override {
    if (::link(from.c_str(), to.c_str()) != 0) return std::unexpected(IoError::from_errno(errno));
    return {};
  }
  IoResult<void> do_remove(const std::filesystem::path& path) override {
    if (::unlink(path.c_str()) != 0) return std::unexpected(IoError::from_errno(errno));
    return {};
  }
  IoResult<void> do_sync_directory(const std::filesystem::path& dir) override {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(IoError::from_errno(errno));
    int rc = ::fsync(fd);
    int err = errno;
    ::close(fd);
    // Some file systems cannot sync a folder at all; that is no failure of ours.
    if (rc != 0 && err != EINVAL && err != ENOTSUP) return std::unexpected(IoError::from_errno(err));
    return {};
  }
};

bool interrupted(const IoError& e) { return e.kind == IoError::Kind::Os && e.os_code == EINTR; }

template <class F>
auto retrying(F&& operation) {
  while (true) {
    auto r = operation();
    if (r || !interrupted(r.error())) return r;
  }
}

}  // namespace

IoResult<std::unique_ptr<ByteSource>> FileSystem::open_for_reading(const std::filesystem::path& path) {
  return retrying([&] { return do_open_for_reading(path); });
}
IoResult<std::unique_ptr<OutputFile>> FileSystem::create_temporary(const std::filesystem::path& target) {
  return retrying([&] { return do_create_temporary(target); });
}
IoResult<void> FileSystem::rename(const std::filesystem::path& from, const std::filesystem::path& to) {
  return retrying([&] { return do_rename(from, to); });
}
IoResult<void> FileSystem::link(const std::filesystem::path& from, const std::filesystem::path& to) {
  return retrying([&] { return do_link(from, to); });
}
IoResult<void> FileSystem::remove(const std::filesystem::path& path) {
  return retrying([&] { return do_remove(path); });
}
IoResult<void> FileSystem::sync_directory(const std::filesystem::path& dir) {
  return retrying([&] { return do_sync_directory(dir); });
}

std::string temporary_name_prefix(const std::filesystem::path& target) {
  return "." + target.filename().native() + ".tmp-";
}

FileSystem& FileSystem::posix() {
  static PosixFileSystem fs;
  return fs;
}

}  // namespace kdr
