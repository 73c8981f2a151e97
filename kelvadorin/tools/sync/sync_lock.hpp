// One sync at a time per target: a run holds an exclusive lock on the
// target's partial file ("<target>.sync-partial", made empty when missing)
// while it works, so a second run onto the same target is refused instead
// of racing the first for the partial file and the rename. The lock goes
// with the process, so a killed run never leaves the target locked.
//
// Threading: a SyncLock belongs to one thread.
#pragma once

#include <filesystem>

#include "kelvadorin/tools/error.hpp"

namespace kdr {

class SyncLock {
 public:
  // Refused (InvalidArgument) while another run holds the lock: "another
  // kdr sync is updating <target>; wait for it to finish". A partial file
  // that is a link, has other names or is not a regular file is refused too
  // (it is not ours to lock); one that cannot be made (a read-only folder)
  // gives no lock and no refusal, as a run there writes nothing either.
  static ToolResult<SyncLock> acquire(const std::filesystem::path& target);

  SyncLock(SyncLock&& other) noexcept;
  SyncLock& operator=(SyncLock&&) = delete;
  // Unlocks; removes the partial file when it is still the empty one the
  // lock made.
  ~SyncLock();

 private:
  SyncLock(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}

  std::filesystem::path path_;
  int fd_ = -1;
};

}  // namespace kdr
