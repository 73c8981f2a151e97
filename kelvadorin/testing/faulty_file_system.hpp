// A file system that passes every operation to another one and makes exactly
// one of them, the k-th counted, misbehave: fail with EIO or ENOSPC, be
// interrupted (EINTR), or move only part of its bytes; or have SIGINT raised
// on its thread just before it goes through unharmed. Tests run a whole
// command over it for every k and check what each run leaves behind.
//
// Threading: operations may come from several threads, but which one is the
// k-th is only repeatable when they come from one.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "kelvadorin/tools/io/forwarding_file_system.hpp"

namespace kdr::testing {

enum class FaultKind { Eio, NoSpace, Interrupted, Short, Signal };
std::string_view fault_kind_name(FaultKind kind);

// The counted operations: open (for reading, a folder, a new temporary or
// unnamed file), create (folders), write, sync (file, folder or file system),
// rename, link, remove, read, look (which file a name in a folder is). Syncs
// are counted but not passed on: no test here survives a power loss, and they
// make each run slow. Looking for abandoned temporaries and probing for
// unnamed files are not counted.
class FaultyFileSystem final : public ForwardingFileSystem {
 public:
  FaultyFileSystem(uint64_t fail_at, FaultKind kind, FileSystem& inner = FileSystem::posix());

  // Operations counted so far.
  uint64_t operations() const;
  // Whether the k-th operation came and misbehaved, and which one it was.
  bool fired() const;
  std::string_view fired_operation() const;
  // Makes the k-th operation counted from now the one that misbehaves, for
  // a test that lets a long-lived user of the files (a server) set up first.
  void fail_from_now(uint64_t k = 1);

  struct State;

 protected:
  IoResult<std::unique_ptr<InputFile>> do_open_for_reading(const std::filesystem::path& path) override;
  IoResult<std::unique_ptr<OutputFile>> do_create_temporary(const std::filesystem::path& target) override;
  IoResult<void> do_rename(const std::filesystem::path& from, const std::filesystem::path& to) override;
  IoResult<void> do_link(const std::filesystem::path& from, const std::filesystem::path& to) override;
  IoResult<void> do_remove(const std::filesystem::path& path) override;
  IoResult<void> do_sync_directory(const std::filesystem::path& dir) override;
  IoResult<void> do_create_folders(const std::filesystem::path& dir) override;
  IoResult<std::shared_ptr<const Folder>> do_open_folder(const std::filesystem::path& dir) override;
  IoResult<std::shared_ptr<const Folder>> do_open_folder(const Folder& parent, const std::string& name) override;
  IoResult<void> do_create_folder(const Folder& parent, const std::string& name) override;
  IoResult<std::unique_ptr<OutputFile>> do_create_temporary(const Folder& folder, const std::string& name) override;
  IoResult<std::unique_ptr<OutputFile>> do_create_unnamed(const Folder& folder) override;
  IoResult<void> do_link_unnamed(OutputFile& file, const Folder& folder, const std::string& name) override;
  IoResult<std::string> do_link_unnamed_as_temporary(OutputFile& file, const Folder& folder,
                                                     const std::string& name) override;
  IoResult<void> do_rename(const Folder& folder, const std::string& from, const std::string& to) override;
  IoResult<void> do_remove(const Folder& folder, const std::string& name) override;
  IoResult<FileIdentity> do_identity(const Folder& folder, const std::string& name) override;
  IoResult<void> do_sync_directory(const Folder& folder) override;
  IoResult<void> do_sync_file_system(const Folder& folder) override;

 private:
  std::shared_ptr<State> state_;
  FileSystem& inner_;
};

}  // namespace kdr::testing
