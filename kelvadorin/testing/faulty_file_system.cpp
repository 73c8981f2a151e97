#include "kelvadorin/testing/faulty_file_system.hpp"

#include <cerrno>

namespace kdr::testing {

struct FaultyFileSystem::State {
  uint64_t fail_at;
  FaultKind kind;
  uint64_t count = 0;
  std::string_view fired;

  // Counts one operation; the error it must fail with, if it is the chosen one.
  // Short faults only apply to reads and writes of two bytes or more.
  std::optional<IoError> failure(std::string_view op, size_t bytes = 0) {
    if (++count != fail_at) return std::nullopt;
    if (kind == FaultKind::Short) {
      if (bytes < 2) return std::nullopt;
      fired = op;
      return std::nullopt;
    }
    fired = op;
    switch (kind) {
      case FaultKind::Eio: return IoError::from_errno(EIO);
      case FaultKind::NoSpace: return IoError::from_errno(ENOSPC);
      case FaultKind::Interrupted: return IoError::from_errno(EINTR);
      case FaultKind::Short: break;
    }
    return std::nullopt;
  }
  // Whether the operation just counted is to move only half of its bytes.
  bool cut_short() const { return kind == FaultKind::Short && count == fail_at && !fired.empty(); }
};

namespace {

using State = FaultyFileSystem::State;

class FaultySource final : public ByteSource {
 public:
  FaultySource(std::unique_ptr<ByteSource> inner, std::shared_ptr<State> state)
      : inner_(std::move(inner)), state_(std::move(state)) {}
  IoResult<uint64_t> length() const override { return inner_->length(); }
  IoResult<size_t> read_at(std::span<std::byte> out, uint64_t offset) const override {
    if (auto e = state_->failure("read", out.size())) return std::unexpected(*e);
    if (state_->cut_short()) out = out.first(out.size() / 2);
    return inner_->read_at(out, offset);
  }

 private:
  std::unique_ptr<ByteSource> inner_;
  std::shared_ptr<State> state_;
};

class FaultyOutputFile final : public OutputFile {
 public:
  FaultyOutputFile(std::unique_ptr<OutputFile> inner, std::shared_ptr<State> state)
      : inner_(std::move(inner)), state_(std::move(state)) {}
  const std::filesystem::path& path() const override { return inner_->path(); }
  IoResult<size_t> write_some(ByteView data) override {
    if (auto e = state_->failure("write", data.size())) return std::unexpected(*e);
    if (state_->cut_short()) data = data.first(data.size() / 2);
    return inner_->write_some(data);
  }
  IoResult<uint64_t> position() override { return inner_->position(); }
  IoResult<void> seek(uint64_t offset) override { return inner_->seek(offset); }
  IoResult<void> sync() override {
    if (auto e = state_->failure("sync")) return std::unexpected(*e);
    return {};
  }

 private:
  std::unique_ptr<OutputFile> inner_;
  std::shared_ptr<State> state_;
};

}  // namespace

std::string_view fault_kind_name(FaultKind kind) {
  switch (kind) {
    case FaultKind::Eio: return "EIO";
    case FaultKind::NoSpace: return "ENOSPC";
    case FaultKind::Interrupted: return "EINTR";
    case FaultKind::Short: return "short transfer";
  }
  return "?";
}

FaultyFileSystem::FaultyFileSystem(uint64_t fail_at, FaultKind kind, FileSystem& inner)
    : state_(std::make_shared<State>(State{fail_at, kind, 0, {}})), inner_(inner) {}

IoResult<std::unique_ptr<ByteSource>> FaultyFileSystem::do_open_for_reading(const std::filesystem::path& path) {
  if (auto e = state_->failure("open")) return std::unexpected(*e);
  auto source = inner_.open_for_reading(path);
  if (!source) return std::unexpected(source.error());
  return std::make_unique<FaultySource>(std::move(*source), state_);
}

IoResult<std::unique_ptr<OutputFile>> FaultyFileSystem::do_create_temporary(const std::filesystem::path& target) {
  if (auto e = state_->failure("open")) return std::unexpected(*e);
  auto file = inner_.create_temporary(target);
  if (!file) return std::unexpected(file.error());
  return std::make_unique<FaultyOutputFile>(std::move(*file), state_);
}

void FaultyFileSystem::remove_abandoned_temporaries(const std::filesystem::path& target) {
  inner_.remove_abandoned_temporaries(target);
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

IoResult<void> FaultyFileSystem::do_sync_directory(const std::filesystem::path&) {
  if (auto e = state_->failure("sync")) return std::unexpected(*e);
  return {};
}

uint64_t FaultyFileSystem::operations() const { return state_->count; }
bool FaultyFileSystem::fired() const { return !state_->fired.empty(); }
std::string_view FaultyFileSystem::fired_operation() const { return state_->fired; }

}  // namespace kdr::testing
