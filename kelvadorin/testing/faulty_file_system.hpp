// A file system that passes every operation to another one and makes exactly
// one of them, the k-th counted, misbehave: fail with EIO or ENOSPC, be
// interrupted (EINTR), or move only part of its bytes. Tests run a whole
// command over it for every k and check what each run leaves behind.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "kelvadorin/tools/io/file_system.hpp"

namespace kdr::testing {

enum class FaultKind { Eio, NoSpace, Interrupted, Short };
std::string_view fault_kind_name(FaultKind kind);

// The counted operations: open (for reading or a new temporary), write,
// sync (file or folder), rename, link, remove, read. Syncs are counted but not
// passed on: no test here survives a power loss, and they make each run slow.
class FaultyFileSystem final : public FileSystem {
 public:
  FaultyFileSystem(uint64_t fail_at, FaultKind kind, FileSystem& inner = FileSystem::posix());

  void remove_abandoned_temporaries(const std::filesystem::path& target) override;

  // Operations counted so far.
  uint64_t operations() const;
  // Whether the k-th operation came and misbehaved, and which one it was.
  bool fired() const;
  std::string_view fired_operation() const;

  struct State;

 protected:
  IoResult<std::unique_ptr<ByteSource>> do_open_for_reading(const std::filesystem::path& path) override;
  IoResult<std::unique_ptr<OutputFile>> do_create_temporary(const std::filesystem::path& target) override;
  IoResult<void> do_rename(const std::filesystem::path& from, const std::filesystem::path& to) override;
  IoResult<void> do_link(const std::filesystem::path& from, const std::filesystem::path& to) override;
  IoResult<void> do_remove(const std::filesystem::path& path) override;
  IoResult<void> do_sync_directory(const std::filesystem::path& dir) override;

 private:
  std::shared_ptr<State> state_;
  FileSystem& inner_;
};

}  // namespace kdr::testing
