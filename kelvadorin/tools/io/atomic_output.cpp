#include "kelvadorin/tools/io/atomic_output.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <vector>

namespace kdr {

namespace {

// The temporary files in progress, in fixed storage an async signal handler
// can read without allocating or locking.
constexpr size_t kPendingSlots = 16;
struct PendingSlot {
  std::atomic<bool> used{false};
  char path[4096] = {};
};
std::array<PendingSlot, kPendingSlots> g_pending;
std::mutex g_pending_claim;

int register_pending(const std::filesystem::path& path) {
  const std::string& s = path.native();
  std::lock_guard lock(g_pending_claim);
  for (size_t i = 0; i < g_pending.size(); ++i) {
    PendingSlot& slot = g_pending[i];
    if (slot.used.load(std::memory_order_acquire) || s.size() >= sizeof(slot.path)) continue;
    std::memcpy(slot.path, s.c_str(), s.size() + 1);
    slot.used.store(true, std::memory_order_release);
    return static_cast<int>(i);
  }
  return -1;
}

ToolError io_failure(std::string_view what, const std::filesystem::path& path, const IoError& e) {
  IoError named = e;
  named.message = fmt::format("{} {}: {}", what, path.string(), e.description());
  return ToolError(std::move(named));
}

// A path that cannot take the output (a folder there, its folder missing or
// not writable) is a file that cannot be written: an I/O failure, with the
// error number that says which, as the system would have given it.
ToolError refused(const std::filesystem::path& out, std::string_view why, int os_code) {
  return ToolError::coded(ErrorCode::Io, fmt::format("cannot write {}: {}", out.string(), why), os_code);
}

// An output is replaced by renaming a complete file over it, which a pipe
// cannot be; and an archive, whose header is rewritten at the end, never
// goes through one.
ToolError pipe_refusal(const std::filesystem::path& out, std::string_view what, const OutputUse& use) {
  if (use.kind == OutputKind::Archive)
    return ToolError::coded(ErrorCode::Io,
                            fmt::format("{} is {}, which cannot take an archive: its header is rewritten at the end; "
                                        "give a file name",
                                        out.string(), what),
                            ESPIPE);
  if (use.to_standard_output.empty())
    return ToolError::coded(ErrorCode::Io, fmt::format("{} is {}; give a file name", out.string(), what), ESPIPE);
  return ToolError::coded(
      ErrorCode::Io, fmt::format("{} is {}; {} to write to standard output", out.string(), what, use.to_standard_output),
      ESPIPE);
}

std::filesystem::path folder_of(const std::filesystem::path& target) {
  std::filesystem::path dir = target.parent_path();
  return dir.empty() ? std::filesystem::path(".") : dir;
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

std::string_view file_kind(mode_t mode) {
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISFIFO(mode)) return "a fifo";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a regular file";
}

// Whether `dir` or any folder above it is the folder `ancestor`.
bool inside(const std::filesystem::path& dir, const struct stat& ancestor) {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::canonical(dir, ec);
  if (ec) return false;
  while (true) {
    struct stat st{};
    if (::stat(p.c_str(), &st) == 0 && same_file(st, ancestor)) return true;
    if (!p.has_relative_path()) return false;
    p = p.parent_path();
  }
}

// A fresh name for a hard link that keeps an old target reachable until a
// commit is through; it looks like a temporary file, so a crash leaves
// nothing a later run would not clean up.
std::filesystem::path backup_name(const std::filesystem::path& target) {
  return folder_of(target) / temporary_name(target);
}

// A sink that writes through to an output's file and leaves closing to it.
class BorrowedSink final : public ByteSink {
 public:
  explicit BorrowedSink(OutputFile& file) : file_(file) {}
  IoResult<size_t> write_some(ByteView data) override { return file_.write_some(data); }
  IoResult<uint64_t> position() override { return file_.position(); }
  IoResult<void> seek(uint64_t offset) override { return file_.seek(offset); }

 private:
  OutputFile& file_;
};

}  // namespace

PendingTemporary::PendingTemporary(const std::filesystem::path& path) : slot_(register_pending(path)) {}

PendingTemporary::PendingTemporary(PendingTemporary&& other) noexcept : slot_(std::exchange(other.slot_, -1)) {}

PendingTemporary& PendingTemporary::operator=(PendingTemporary&& other) noexcept {
  if (this != &other) {
    release();
    slot_ = std::exchange(other.slot_, -1);
  }
  return *this;
}

void PendingTemporary::release() {
  if (slot_ >= 0) g_pending[static_cast<size_t>(slot_)].used.store(false, std::memory_order_release);
  slot_ = -1;
}

void remove_pending_outputs() {
  for (PendingSlot& slot : g_pending)
    if (slot.used.load(std::memory_order_acquire)) ::unlink(slot.path);
}

bool names_standard_output(std::string_view out) { return out == STANDARD_OUTPUT_NAME; }

std::optional<std::string> standard_output_refusal(std::string_view out, const OutputUse& use) {
  if (!names_standard_output(out) || use.kind != OutputKind::Archive) return std::nullopt;
  return "an archive cannot be written to standard output: its header is rewritten at the end; give a file name";
}

ToolResult<std::filesystem::path> check_output_path(const std::filesystem::path& out,
                                                    std::span<const std::filesystem::path> inputs,
                                                    const OutputUse& use) {
  if (out.empty()) return std::unexpected(ToolError::validation("the output path is empty"));
  // Looked at through every link, /dev/stdout and /dev/fd/N included, before
  // the links are followed by name: a pipe's link names no file there.
  if (struct stat st{}; ::stat(out.c_str(), &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)))
    return std::unexpected(pipe_refusal(out, S_ISFIFO(st.st_mode) ? "a pipe" : "a socket", use));
  std::filesystem::path target = out;
  for (int hops = 0;; ++hops) {
    struct stat st{};
    if (::lstat(target.c_str(), &st) != 0) {
      const int why = errno;
      if (why == ENOENT || why == ENOTDIR) break;
      return std::unexpected(refused(out, IoError::from_errno(why).description(), why));
    }
    if (!S_ISLNK(st.st_mode)) break;
    if (hops == 40) return std::unexpected(refused(out, "too many levels of symbolic links", ELOOP));
    std::error_code ec;
    std::filesystem::path link = std::filesystem::read_symlink(target, ec);
    if (ec) return std::unexpected(refused(out, ec.message(), ec.value()));
    target = link.is_absolute() ? link : folder_of(target) / link;
  }
  struct stat st{};
  const bool exists = ::stat(target.c_str(), &st) == 0;
  if (exists && !S_ISREG(st.st_mode))
    return std::unexpected(refused(out, fmt::format("it is {}, which is never replaced", file_kind(st.st_mode)),
                                   S_ISDIR(st.st_mode) ? EISDIR : EPERM));
  if (target.filename().empty() || target.filename() == "." || target.filename() == "..")
    return std::unexpected(refused(out, "it names a folder, not a file", EISDIR));
  const std::filesystem::path dir = folder_of(target);
  struct stat dir_st{};
  if (::stat(dir.c_str(), &dir_st) != 0) {
    const int why = errno;
    return std::unexpected(refused(out, why == ENOENT ? fmt::format("folder {} does not exist", dir.string())
                                                      : fmt::format("folder {}: {}", dir.string(),
                                                                    IoError::from_errno(why).description()),
                                   why));
  }
  if (!S_ISDIR(dir_st.st_mode))
    return std::unexpected(refused(out, fmt::format("{} is not a folder", dir.string()), ENOTDIR));
  if (::access(dir.c_str(), W_OK | X_OK) != 0)
    return std::unexpected(refused(out, fmt::format("folder {} is not writable", dir.string()), EACCES));
  for (const auto& input : inputs) {
    struct stat in{};
    if (::stat(input.c_str(), &in) != 0) continue;  // a missing input is its reader's to report
    if (exists && same_file(st, in))
      return std::unexpected(ToolError::validation(
          fmt::format("output {} is the same file as input {}", out.string(), input.string())));
    if (S_ISDIR(in.st_mode) && inside(dir, in))
      return std::unexpected(ToolError::validation(
          fmt::format("output {} lies inside input folder {}", out.string(), input.string())));
  }
  return target;
}

namespace {

// Runs `create` and lists the file it makes, by `where` / its path(), as one
// step an interrupt never splits.
template <class Create>
IoResult<ListedTemporary> create_listed(const std::filesystem::path& where, Create&& create) {
  InterruptsBlocked blocked;
  IoResult<std::unique_ptr<OutputFile>> file = create();
  if (!file) return std::unexpected(file.error());
  PendingTemporary pending(where / (*file)->path());
  return ListedTemporary{std::move(*file), std::move(pending)};
}

}  // namespace

IoResult<ListedTemporary> create_listed_temporary(FileSystem& fs, const std::filesystem::path& target) {
  return create_listed({}, [&] { return fs.create_temporary(target); });
}

IoResult<ListedTemporary> create_listed_temporary(FileSystem& fs, const Folder& folder, const std::string& name) {
  return create_listed(folder.shown(), [&] { return fs.create_temporary(folder, name); });
}

AtomicOutput::AtomicOutput(FileSystem& fs, std::filesystem::path target, ListedTemporary temporary)
    : fs_(&fs), target_(std::move(target)), file_(std::move(temporary.file)), pending_(std::move(temporary.pending)) {}

AtomicOutput::AtomicOutput(AtomicOutput&& other) noexcept
    : fs_(other.fs_),
      target_(std::move(other.target_)),
      file_(std::move(other.file_)),
      pending_(std::move(other.pending_)),
      done_(std::exchange(other.done_, true)) {}

AtomicOutput::~AtomicOutput() {
  if (!done_ && file_) {
    if (auto r = fs_->remove(file_->path()); !r) (void)fs_->remove(file_->path());
  }
}

ToolResult<AtomicOutput> AtomicOutput::begin(const std::filesystem::path& target, FileSystem& fs) {
  fs.remove_abandoned_temporaries(target);
  auto temporary = create_listed_temporary(fs, target);
  if (!temporary) return std::unexpected(io_failure("cannot create a temporary file for", target, temporary.error()));
  AtomicOutput output(fs, target, std::move(*temporary));
  // Replacing a file keeps who may read it: a private file stays private.
  const int fd = output.file_->descriptor();
  if (struct stat old{}; fd >= 0 && ::stat(target.c_str(), &old) == 0 && S_ISREG(old.st_mode) &&
                         ::fchmod(fd, old.st_mode & 07777) != 0)
    return std::unexpected(
        io_failure("cannot keep the permissions of", target, IoError::from_errno(errno)));
  return output;
}

std::unique_ptr<ByteSink> AtomicOutput::sink() { return std::make_unique<BorrowedSink>(*file_); }

ToolResult<void> AtomicOutput::write_all(std::string_view data) {
  if (auto w = file_->write_all(as_bytes(data)); !w) return std::unexpected(io_failure("cannot write", target_, w.error()));
  return {};
}

ToolResult<void> AtomicOutput::commit() {
  AtomicOutput* self[] = {this};
  return commit_together(self);
}

ToolResult<void> AtomicOutput::commit_together(std::span<AtomicOutput* const> outputs) {
  for (AtomicOutput* o : outputs)
    if (auto r = retrying([&] { return o->file_->sync(); }); !r)
      return std::unexpected(io_failure("cannot write", o->target_, r.error()));

  struct Placed {
    AtomicOutput* output;
    std::optional<std::filesystem::path> backup;  // the old target, while the commit may still be undone
    PendingTemporary backup_pending;               // the backup, listed for the interrupt handler
    bool had_old;
  };
  std::vector<Placed> placed;
  FileSystem& fs = *outputs.front()->fs_;
  auto undo = [&] {
    for (auto it = placed.rbegin(); it != placed.rend(); ++it) {
      if (it->backup) {
        if (fs.rename(*it->backup, it->output->target_)) it->backup.reset();
      } else if (!it->had_old) {
        (void)fs.remove(it->output->target_);
      }
    }
  };
  auto drop_backups = [&] {
    for (Placed& p : placed) {
      if (p.backup && !fs.remove(*p.backup)) (void)fs.remove(*p.backup);
      p.backup_pending.release();
    }
  };

  // From the first backup link to the last cleanup the commit is one step:
  // an interrupt waits until the outputs are all in place (or all put back)
  // and the backups are gone, and only then ends the run.
  InterruptsBlocked blocked;
  for (AtomicOutput* o : outputs) {
    struct stat st{};
    Placed p{o, std::nullopt, {}, ::stat(o->target_.c_str(), &st) == 0};
    // A hard link keeps the old file to put back; where links are not
    // possible the commit goes on without one. It is listed like a
    // temporary, so no interrupt leaves the old bytes behind under it.
    for (int attempt = 0; p.had_old && attempt < 16; ++attempt) {
      std::filesystem::path name = backup_name(o->target_);
      auto linked = fs.link(o->target_, name);
      if (linked) {
        p.backup_pending = PendingTemporary(name);
        p.backup = std::move(name);
        break;
      }
      if (linked.error().os_code != EEXIST) break;
    }
    if (auto r = fs.rename(o->file_->path(), o->target_); !r) {
      if (p.backup) (void)fs.remove(*p.backup);
      p.backup_pending.release();
      undo();
      drop_backups();
      return std::unexpected(io_failure("cannot replace", o->target_, r.error()));
    }
    o->done_ = true;
    placed.push_back(std::move(p));
  }

  std::set<std::filesystem::path> folders;
  for (AtomicOutput* o : outputs) folders.insert(folder_of(o->target_));
  for (const auto& dir : folders)
    if (auto r = fs.sync_directory(dir); !r) {
      undo();
      drop_backups();
      return std::unexpected(io_failure("cannot sync folder", dir, r.error()));
    }
  drop_backups();
  for (AtomicOutput* o : outputs) o->pending_.release();
  return {};
}

}  // namespace kdr
