// The file operations behind the commands' outputs, the conversion's inputs
// and extraction, behind one small interface so that tests can make any
// single operation fail (open, create, write, sync, rename, link, remove,
// read) and check what is left.
//
// Threading: FileSystem::posix() may be used from any thread; an OutputFile
// is used by one thread at a time; a Folder may be shared between threads.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kelvadorin/dat/retrying.hpp"
#include "kelvadorin/dat/utils.hpp"

namespace kdr {

// A file being written: a seekable sink that can be flushed to stable
// storage. close() is a no-op, so a writer that closes its sink never drops
// the lock the file holds; the descriptor closes when the file is released.
class OutputFile : public ByteSink {
 public:
  // Its path, or for a file made in a Folder its name there; empty while it
  // has no name.
  virtual const std::filesystem::path& path() const = 0;
  // Flushes the file's data to stable storage (fsync).
  virtual IoResult<void> sync() = 0;
  // The descriptor underneath, for the file system that made it.
  virtual int descriptor() const = 0;
};

// Which file a path names, or an open file is: a file replaced by rename is
// another inode (or at least another size or modification time), so any
// change shows here.
struct FileIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
  uint64_t size = 0;
  int64_t modified_ns = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;

  // The file `path` names now, links followed; fails as stat(2) does.
  static IoResult<FileIdentity> of_path(const std::filesystem::path& path);
};

// A file open for reading: its bytes, and which file it is, for a caller
// that must tell it from a file put in its place later or send its bytes
// itself.
class InputFile : public ByteSource {
 public:
  // As it was when the file was opened.
  virtual const FileIdentity& identity() const = 0;
  // The descriptor underneath, for the kernel to send the bytes from.
  virtual int descriptor() const = 0;
};

// A folder held open. Names inside it are looked up from the folder itself,
// so nothing renamed or linked above it can redirect them. It closes when
// the last handle to it goes.
class Folder {
 public:
  struct Id {
    uint64_t device = 0;
    uint64_t inode = 0;
    auto operator<=>(const Id&) const = default;
  };
  Folder(int fd, Id id, std::filesystem::path shown) : fd_(fd), id_(id), shown_(std::move(shown)) {}
  ~Folder();
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;

  int descriptor() const { return fd_; }
  Id id() const { return id_; }
  // The folder's path as the caller named it, for messages.
  const std::filesystem::path& shown() const { return shown_; }

 private:
  int fd_;
  Id id_;
  std::filesystem::path shown_;
};

// How a run holds a folder it writes or reads as a whole (an extraction's
// folder, the one convert --from-extract reads, the one a shard and its keys
// are committed into), for as long as the folder stays open: Shared to read,
// Exclusive to write. Shared and Exclusive fail at once with EWOULDBLOCK
// while another run holds it the other way; ExclusiveWaiting waits its turn.
enum class FolderLock { Shared, Exclusive, ExclusiveWaiting };
IoResult<void> lock_folder(const Folder& folder, FolderLock how);

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // Every operation below is tried again when a signal interrupts it.
  IoResult<std::unique_ptr<InputFile>> open_for_reading(const std::filesystem::path& path);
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

  // Inside folders held open. Names are single path components.
  //
  // Creates `dir` and its missing parents.
  IoResult<void> create_folders(const std::filesystem::path& dir);
  // Opens `dir`, which may be or pass through a symbolic link.
  IoResult<std::shared_ptr<const Folder>> open_folder(const std::filesystem::path& dir);
  // Opens the folder `name` in `parent`; a symbolic link there is not followed.
  IoResult<std::shared_ptr<const Folder>> open_folder(const Folder& parent, const std::string& name);
  IoResult<void> create_folder(const Folder& parent, const std::string& name);
  // As create_temporary(), for a file `name` in `folder`; the file's path()
  // is its name there.
  IoResult<std::unique_ptr<OutputFile>> create_temporary(const Folder& folder, const std::string& name);
  // A new file in `folder` that has no name yet (path() is empty).
  IoResult<std::unique_ptr<OutputFile>> create_unnamed(const Folder& folder);
  // Gives an unnamed file the name `name` in `folder`; fails when it is taken.
  IoResult<void> link_unnamed(OutputFile& file, const Folder& folder, const std::string& name);
  // Locks an unnamed file as create_temporary() would and gives it a fresh
  // temporary name for `name` in `folder`, which it returns.
  IoResult<std::string> link_unnamed_as_temporary(OutputFile& file, const Folder& folder, const std::string& name);
  IoResult<void> rename(const Folder& folder, const std::string& from, const std::string& to);
  IoResult<void> remove(const Folder& folder, const std::string& name);
  // Which file `name` in `folder` is; a symbolic link there is looked at
  // itself, not followed. Fails as fstatat(2) does (ENOENT: no such name).
  IoResult<FileIdentity> identity(const Folder& folder, const std::string& name);
  // Flushes the folder's entries to stable storage.
  IoResult<void> sync_directory(const Folder& folder);
  // Flushes everything written to the file system that holds `folder`.
  IoResult<void> sync_file_system(const Folder& folder);
  // Whether create_unnamed() and link_unnamed() work in `folder`.
  virtual bool unnamed_files_work(const Folder& folder) = 0;
  // Removes the temporary files in `folder`, for any name `of_name` accepts,
  // that no live process holds. Best effort.
  virtual void remove_abandoned_temporaries(const Folder& folder,
                                            const std::function<bool(std::string_view name)>& of_name) = 0;

  static FileSystem& posix();

 protected:
  // One attempt each; EINTR is returned as it comes.
  virtual IoResult<std::unique_ptr<InputFile>> do_open_for_reading(const std::filesystem::path& path) = 0;
  virtual IoResult<std::unique_ptr<OutputFile>> do_create_temporary(const std::filesystem::path& target) = 0;
  virtual IoResult<void> do_rename(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
  virtual IoResult<void> do_link(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
  virtual IoResult<void> do_remove(const std::filesystem::path& path) = 0;
  virtual IoResult<void> do_sync_directory(const std::filesystem::path& dir) = 0;
  virtual IoResult<void> do_create_folders(const std::filesystem::path& dir) = 0;
  virtual IoResult<std::shared_ptr<const Folder>> do_open_folder(const std::filesystem::path& dir) = 0;
  virtual IoResult<std::shared_ptr<const Folder>> do_open_folder(const Folder& parent, const std::string& name) = 0;
  virtual IoResult<void> do_create_folder(const Folder& parent, const std::string& name) = 0;
  virtual IoResult<std::unique_ptr<OutputFile>> do_create_temporary(const Folder& folder, const std::string& name) = 0;
  virtual IoResult<std::unique_ptr<OutputFile>> do_create_unnamed(const Folder& folder) = 0;
  virtual IoResult<void> do_link_unnamed(OutputFile& file, const Folder& folder, const std::string& name) = 0;
  virtual IoResult<std::string> do_link_unnamed_as_temporary(OutputFile& file, const Folder& folder,
                                                             const std::string& name) = 0;
  virtual IoResult<void> do_rename(const Folder& folder, const std::string& from, const std::string& to) = 0;
  virtual IoResult<void> do_remove(const Folder& folder, const std::string& name) = 0;
  virtual IoResult<FileIdentity> do_identity(const Folder& folder, const std::string& name) = 0;
  virtual IoResult<void> do_sync_directory(const Folder& folder) = 0;
  virtual IoResult<void> do_sync_file_system(const Folder& folder) = 0;
};

// The prefix of every temporary file of `target`: ".NAME.tmp-".
std::string temporary_name_prefix(const std::filesystem::path& target);
// A fresh temporary name for `target`: the prefix and six random characters.
std::string temporary_name(const std::filesystem::path& target);
// The name whose temporary `name` is, if it is one.
std::optional<std::string_view> temporary_of(std::string_view name);

// Why `name` in `parent` is no folder to open: "it is a symbolic link", "it
// is not a folder", or empty when it is one or cannot be looked at.
std::string_view not_a_folder(const Folder& parent, const std::string& name);

}  // namespace kdr
