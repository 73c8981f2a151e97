/*
 * Holds an exclusive, non-blocking flock on a target's partial file, so that a second run onto the
 * same target is refused while the first holds it. acquire opens or creates the file without
 * following links, then checks that it is a regular file with one name, and only then locks it.
 * The descriptor kept in the object carries the lock until it is closed. The destructor removes
 * the file only if it is still empty and its name still leads to the locked file, then closes.
 */
#include "kelvadorin/tools/sync/sync_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "kelvadorin/tools/sync/sync_partial.hpp"

namespace kdr {

ToolResult<SyncLock> SyncLock::acquire(const std::filesystem::path& target) {
  std::filesystem::path path = SyncPartial::path_for(target);
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) {
    if (errno == ELOOP)
      return std::unexpected(ToolError::coded(
          ErrorCode::InvalidArgument,
          fmt::format("{} is a symbolic link; kdr sync keeps its partial file there and follows no link",
                      path.string())));
    // Any other open failure, such as a folder that cannot be written, yields a SyncLock with fd
    // -1: it locks nothing, and its destructor does nothing.
    return SyncLock(std::move(path), -1);
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) {
    ::close(fd);
    return std::unexpected(ToolError::coded(
        ErrorCode::InvalidArgument,
        fmt::format("{} is not a partial file of kdr sync (not a regular file, or one with other names); move it "
                    "away to sync {}",
                    path.string(), target.string())));
  }
  int rc;
  // LOCK_NB makes a lock held elsewhere fail at once with EWOULDBLOCK instead of waiting; an
  // interrupted call is simply retried.
  do rc = ::flock(fd, LOCK_EX | LOCK_NB);
  while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    // errno is saved first because close may overwrite it.
    const int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK)
      return std::unexpected(ToolError::coded(
          ErrorCode::InvalidArgument,
          fmt::format("another kdr sync is updating {}; wait for it to finish", target.string())));
    return std::unexpected(ToolError::coded(
        ErrorCode::Io, fmt::format("cannot lock {}: {}", path.string(), std::strerror(err)), err));
  }
  return SyncLock(std::move(path), fd);
}

// Setting the moved-from descriptor to -1 keeps that object's destructor from unlinking the file
// or closing the descriptor.
SyncLock::SyncLock(SyncLock&& other) noexcept
    : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)) {}

SyncLock::~SyncLock() {
  if (fd_ < 0) return;
  // Still the empty file the lock made, under its name: nothing to keep.
  struct stat held {}, named {};
  // Matching device and inode means a file put under that name after the lock was taken is never
  // unlinked.
  if (::fstat(fd_, &held) == 0 && held.st_size == 0 && ::lstat(path_.c_str(), &named) == 0 &&
      named.st_dev == held.st_dev && named.st_ino == held.st_ino)
    ::unlink(path_.c_str());
  ::close(fd_);
}

}  // namespace kdr
