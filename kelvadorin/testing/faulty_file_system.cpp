/*
 * Makes the k-th counted file-system operation misbehave by sending every counted call, on the
 * file system and on each file it opens, through one shared State. Each do_ method first asks
 * State::failure with a short operation name. On an injected error it returns that error without
 * calling the inner file system; otherwise it forwards the call. Opened files are wrapped so their
 * reads, writes and syncs count on the same counter. They hold the State by shared_ptr, so they
 * keep counting after the FaultyFileSystem is destroyed.
 */
#include "kelvadorin/testing/faulty_file_system.hpp"

#include <cerrno>
#include <csignal>
#include <mutex>

namespace kdr::testing {

// Every field except the const `kind` is guarded by `mutex`.
struct FaultyFileSystem::State {
  State(uint64_t at, FaultKind fault) : kind(fault), fail_at(at) {}

  const FaultKind kind;
  mutable std::mutex mutex;
  // One-based: `count` is incremented before the comparison, so fail_at 1 is the first operation
  // and fail_at 0 never fires.
  uint64_t fail_at;
  uint64_t count = 0;
  // Empty until a fault fires. Every name passed in is a string literal, so the view stays valid
  // after the call.
  std::string_view fired;

  // Counts one operation; the error it must fail with, if it is the chosen
  // one. Short faults only apply to reads and writes of two bytes or more,
  // and set `*cut` to have the operation move half of them.
  std::optional<IoError> failure(std::string_view op, size_t bytes = 0, bool* cut = nullptr) {
    std::unique_lock lock(mutex);
    if (++count != fail_at) return std::nullopt;
    if (kind == FaultKind::Signal) {
      fired = op;
      // The lock is released first because std::mutex is not recursive. A handler on this thread
      // that called fired() or operations() would otherwise deadlock.
      lock.unlock();
      std::raise(SIGINT);  // delivered here, or once the thread unblocks it
      return std::nullopt;
    }
    if (kind == FaultKind::Short) {
      // A short fault that lands on an operation without a byte count, or on a one-byte transfer,
      // does nothing. That use of k is spent, and fired() stays false.
      if (bytes < 2 || !cut) return std::nullopt;
      fired = op;
      *cut = true;
      return std::nullopt;
    }
    fired = op;
    // Short and Signal have already returned above; their cases only keep the switch complete.
    switch (kind) {
      case FaultKind::Eio: return IoError::from_errno(EIO);
      case FaultKind::NoSpace: return IoError::from_errno(ENOSPC);
      case FaultKind::Interrupted: return IoError::from_errno(EINTR);
      case FaultKind::Short:
      case FaultKind::Signal: break;
    }
    return std::nullopt;
  }
};

namespace {

using State = FaultyFileSystem::State;

// Only read_at is counted; length, identity and descriptor pass straight through.
class FaultySource final : public InputFile {
 public:
  FaultySource(std::unique_ptr<InputFile> inner, std::shared_ptr<State> state)
      : inner_(std::move(inner)), state_(std::move(state)) {}
  IoResult<uint64_t> length() const override { return inner_->length(); }
  IoResult<size_t> read_at(std::span<std::byte> out, uint64_t offset) const override {
    bool cut = false;
    if (auto e = state_->failure("read", out.size(), &cut)) return std::unexpected(*e);
    // The caller gets a short read, not an error. For example, a 5-byte request reaches the inner
    // file as 2 bytes.
    if (cut) out = out.first(out.size() / 2);
    return inner_->read_at(out, offset);
  }
  const FileIdentity& identity() const override { return inner_->identity(); }
  int descriptor() const override { return inner_->descriptor(); }

 private:
  std::unique_ptr<InputFile> inner_;
  std::shared_ptr<State> state_;
};

class FaultyOutputFile final : public OutputFile {
 public:
  FaultyOutputFile(std::unique_ptr<OutputFile> inner, std::shared_ptr<State> state)
      : inner_(std::move(inner)), state_(std::move(state)) {}
  const std::filesystem::path& path() const override { return inner_->path(); }
  IoResult<size_t> write_some(ByteView data) override {
    bool cut = false;
    if (auto e = state_->failure("write", data.size(), &cut)) return std::unexpected(*e);
    // A cut write passes on half the bytes, for example 3 of 7, and reports only what the inner
    // file wrote.
    if (cut) data = data.first(data.size() / 2);
    return inner_->write_some(data);
  }
  IoResult<uint64_t> position() override { return inner_->position(); }
  IoResult<void> seek(uint64_t offset) override { return inner_->seek(offset); }
  IoResult<void> sync() override {
    if (auto e = state_->failure("sync")) return std::unexpected(*e);
    // The inner file is never synced, yet success is reported.
    return {};
  }
  int descriptor() const override { return inner_->descriptor(); }

 private:
  std::unique_ptr<OutputFile> inner_;
  std::shared_ptr<State> state_;
};

// An open failure passes through unchanged; a success is wrapped to share this State's counter.
IoResult<std::unique_ptr<OutputFile>> wrapped(IoResult<std::unique_ptr<OutputFile>> file,
                                              const std::shared_ptr<State>& state) {
  if (!file) return std::unexpected(file.error());
  return std::make_unique<FaultyOutputFile>(std::move(*file), state);
}

}  // namespace

// "?" covers a value outside the enum.
std::string_view fault_kind_name(FaultKind kind) {
  switch (kind) {
    case FaultKind::Eio: return "EIO";
    case FaultKind::NoSpace: return "ENOSPC";
    case FaultKind::Interrupted: return "EINTR";
    case FaultKind::Short: return "short transfer";
    case FaultKind::Signal: return "SIGINT";
  }
  return "?";
}

// The inner file system is held by the forwarding base and also by inner_, which each do_ method
// calls directly after its check.
FaultyFileSystem::FaultyFileSystem(uint64_t fail_at, FaultKind kind, FileSystem& inner)
    : ForwardingFileSystem(inner), state_(std::make_shared<State>(fail_at, kind)), inner_(inner) {}

IoResult<std::unique_ptr<InputFile>> FaultyFileSystem::do_open_for_reading(const std::filesystem::path& path) {
  // The open is counted before the inner open, so an injected failure means nothing is opened.
  // Reads on the returned file are counted separately.
  if (auto e = state_->failure("open")) return std::unexpected(*e);
  auto source = inner_.open_for_reading(path);
  if (!source) return std::unexpected(source.error());
  return std::make_unique<FaultySource>(std::move(*source), state_);
}

IoResult<std::unique_ptr<OutputFile>> FaultyFileSystem::do_create_temporary(const std::filesystem::path& target) {
  if (auto e = state_->failure("open")) return std::unexpected(*e);
  return wrapped(inner_.create_temporary(target), state_);
}

IoResult<void> FaultyFileSystem::do_rename(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (auto e = state_->failure("rename")) return std::unexpected(*e);
  return inner_.rename(from, to);
}

IoResult<void> FaultyFileSystem::do_link(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (auto e = state_->failure("link")) return std::unexpected(*e);
  return inner_.link(from, to);
}

IoResult<void> FaultyFileSystem::do_remove(const std::filesystem::path& path) {
  if (auto e = state_->failure("remove")) return std::unexpected(*e);
  return inner_.remove(path);
}

// The sync is counted and then dropped; the path is not used.
IoResult<void> FaultyFileSystem::do_sync_directory(const std::filesystem::path&) {
  if (auto e = state_->failure("sync")) return std::unexpected(*e);
  return {};
}

IoResult<void> FaultyFileSystem::do_create_folders(const std::filesystem::path& dir) {
  if (auto e = state_->failure("create")) return std::unexpected(*e);
  return inner_.create_folders(dir);
}

IoResult<std::shared_ptr<const Folder>> FaultyFileSystem::do_open_folder(const std::filesystem::path& dir) {
  if (auto e = state_->failure("open")) return std::unexpected(*e);
  return inner_.open_folder(dir);
}

IoResult<std::shared_ptr<const Folder>> FaultyFileSystem::do_open_folder(const Folder& parent, const std::string& name) {
  if (auto e = state_->failure("open")) return std::unexpected(*e);
  return inner_.open_folder(parent, name);
}

IoResult<void> FaultyFileSystem::do_create_folder(const Folder& parent, const std::string& name) {
  if (auto e = state_->failure("create")) return std::unexpected(*e);
  return inner_.create_folder(parent, name);
}

IoResult<std::unique_ptr<OutputFile>> FaultyFileSystem::do_create_temporary(const Folder& folder,
                                                                            const std::string& name) {
  if (auto e = state_->failure("open")) return std::unexpected(*e);
  return wrapped(inner_.create_temporary(folder, name), state_);
}

IoResult<std::unique_ptr<OutputFile>> FaultyFileSystem::do_create_unnamed(const Folder& folder) {
  if (auto e = state_->failure("open")) return std::unexpected(*e);
  return wrapped(inner_.create_unnamed(folder), state_);
}

IoResult<void> FaultyFileSystem::do_link_unnamed(OutputFile& file, const Folder& folder, const std::string& name) {
  if (auto e = state_->failure("link")) return std::unexpected(*e);
  return inner_.link_unnamed(file, folder, name);
}

IoResult<std::string> FaultyFileSystem::do_link_unnamed_as_temporary(OutputFile& file, const Folder& folder,
                                                                     const std::string& name) {
  if (auto e = state_->failure("link")) return std::unexpected(*e);
  return inner_.link_unnamed_as_temporary(file, folder, name);
}

IoResult<void> FaultyFileSystem::do_rename(const Folder& folder, const std::string& from, const std::string& to) {
  if (auto e = state_->failure("rename")) return std::unexpected(*e);
  return inner_.rename(folder, from, to);
}

IoResult<void> FaultyFileSystem::do_remove(const Folder& folder, const std::string& name) {
  if (auto e = state_->failure("remove")) return std::unexpected(*e);
  return inner_.remove(folder, name);
}

IoResult<FileIdentity> FaultyFileSystem::do_identity(const Folder& folder, const std::string& name) {
  if (auto e = state_->failure("look")) return std::unexpected(*e);
  return inner_.identity(folder, name);
}

IoResult<void> FaultyFileSystem::do_sync_directory(const Folder&) {
  if (auto e = state_->failure("sync")) return std::unexpected(*e);
  return {};
}

IoResult<void> FaultyFileSystem::do_sync_file_system(const Folder&) {
  if (auto e = state_->failure("sync")) return std::unexpected(*e);
  return {};
}

// Each accessor takes the mutex, because operations may run on other threads.
uint64_t FaultyFileSystem::operations() const {
  std::lock_guard lock(state_->mutex);
  return state_->count;
}
bool FaultyFileSystem::fired() const {
  std::lock_guard lock(state_->mutex);
  return !state_->fired.empty();
}
// k = 1 makes the very next operation the faulty one. k = 0 names one already counted, so nothing
// fires. fired() is not reset.
void FaultyFileSystem::fail_from_now(uint64_t k) {
  std::lock_guard lock(state_->mutex);
  state_->fail_at = state_->count + k;
}
std::string_view FaultyFileSystem::fired_operation() const {
  std::lock_guard lock(state_->mutex);
  return state_->fired;
}

}  // namespace kdr::testing
