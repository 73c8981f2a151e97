// The file operations behind the commands' outputs and the conversion's
// inputs, behind one small interface so that tests can make any single
// operation fail (open, write, sync, rename, read) and check what is left.
//
// Threading: FileSystem::posix() is stateless and may be used from any
// thread; an OutputFile is used by one thread at a time.
#pragma once

#include <filesystem>
#include <memory>

#include "kelvadorin/dat/utils.hpp"

namespace kdr {

// A file being written: a seekable sink that can be flushed to stable
// storage. close() is a no-op, so a writer that closes its sink never drops
// the lock the file holds; the descriptor closes when the file is released.
class OutputFile : public ByteSink {
 public:
  virtual const std::filesystem::path& path() const = 0;
  // Flushes the file's data to stable storage (fsync).
  virtual IoResult<void> sync() = 0;
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // Every operation below is tried again when a signal interrupts it.
  IoResult<std::unique_ptr<ByteSource>> open_for_reading(const std::filesystem::path& path);
  // Creates a new empty file `.NAME.tmp-XXXXXX` beside `target` (permission
  // bits 0666 before the umask) and holds an exclusive lock on it until the
  // returned file is released, so no other run takes it for abandoned.
  IoResult<std::unique_ptr<OutputFile>> create_temporary(const std::filesystem::path& target);
  IoResult<void> rename(const std::filesystem::path& from, const std::filesystem::path& to);
  // A new hard link `to` of `from`; fails when `to` exists.
  IoResult<void> link(const std::filesystem::path& from, const std::filesystem::path& to);
  IoResult<void> remove(const std::filesystem::path& path);
  // Flushes a folder's entries (a rename into it) to stable storage.
  IoResult<void> sync_directory(const std::filesystem::path& dir);
  // Removes the temporary files of `target` that no live process holds: what
  // a run killed outright or a power loss left behind. Best effort.
  virtual void remove_abandoned_temporaries(const std::filesystem::path& target) = 0;

  static FileSystem& posix();

 protected:
  // One attempt each; EINTR is returned as it comes.
  virtual IoResult<std::unique_ptr<ByteSource>> do_open_for_reading(const std::filesystem::path& path) = 0;
  virtual IoResult<std::unique_ptr<OutputFile>> do_create_temporary(const std::filesystem::path& target) = 0;
  virtual IoResult<void> do_rename(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
  virtual IoResult<void> do_link(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
  virtual IoResult<void> do_remove(const std::filesystem::path& path) = 0;
  virtual IoResult<void> do_sync_directory(const std::filesystem::path& dir) = 0;
};

// The prefix of every temporary file of `target`: ".NAME.tmp-".
std::string temporary_name_prefix(const std::filesystem::path& target);

}  // namespace kdr
