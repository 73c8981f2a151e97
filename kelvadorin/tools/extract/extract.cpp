#include "kelvadorin/tools/extract/extract.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include <sys/resource.h>

#include <nlohmann/json.hpp>

#include "kelvadorin/dat/file_type/integrity_manifest.hpp"
#include "kelvadorin/tools/io/atomic_output.hpp"
#include "kelvadorin/tools/input/archive_open.hpp"
#include "kelvadorin/tools/input/extracted_folder_walk.hpp"
#include "kelvadorin/tools/inspect/integrity.hpp"
#include "kelvadorin/tools/io/file_system.hpp"
#include "kelvadorin/tools/extract/extract_folders.hpp"
#include "kelvadorin/tools/extract/extract_seam.hpp"
#include "kelvadorin/tools/run/task_workers.hpp"
#include "kelvadorin/dat/internal/propagate.hpp"
#include "kelvadorin/tools/inspect/entry_lookup.hpp"
#include "kelvadorin/tools/inspect/namespace_check.hpp"

namespace kdr {


namespace {

namespace fs = std::filesystem;

std::atomic<bool> named_only{false};  // see extract_seam.hpp

bool is_os_error(const IoError& e, int code) { return e.kind == IoError::Kind::Os && e.os_code == code; }
ToolError failure(std::string_view what, const fs::path& path, IoError e) {
  return extract_failure(what, path, std::move(e));
}

// "XXXXXXXX.bin": the name of an extracted file.
bool is_extracted_file_name(std::string_view name) {
  constexpr std::string_view kExtension = ".bin";
  if (name.size() != 8 + kExtension.size() || !name.ends_with(kExtension)) return false;
  return std::all_of(name.begin(), name.begin() + 8, [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
}

// The folder of one label below DIR.
struct LabelFolder {
  FolderPtr folder;
  std::string quoted_label;  // the label as a JSON string, for the manifest
  uint64_t ordinal = 0;
  // Files are written unnamed and linked in when done: one change to the
  // folder per file instead of two (create a temporary, rename it), and
  // nothing named to clean up when the run is killed.
  bool unnamed = false;
  const fs::path& shown() const { return folder->shown(); }  // DIR/<label>, for messages
};

// One entry's file on its way out. A worker or the caller's thread streams
// the entry into it, and the caller's thread puts it in place. The file is
// made by whoever fills it when it starts unnamed; a named temporary, listed
// for the interrupt handler, is made by the caller's thread beforehand.
struct FileJob {
  KdrEntry entry;
  const LabelFolder* folder = nullptr;
  std::string name;  // the final name in the folder
  Temporary temp;
  std::unique_ptr<OutputFile> file;
  // Filled by whoever streams the entry; read once `done` is seen.
  std::optional<ToolError> error;
  uint64_t written = 0;
  std::string manifest_row;
  std::atomic<bool> done{false};
};

// Files in flight at most per thread, and in all. A deep queue keeps the
// caller's thread filling files instead of waiting for the oldest one; each
// file in flight holds a descriptor. A named temporary is also listed for
// the interrupt handler, whose table is small, so fewer of those.
constexpr size_t kJobsPerThread = 32;
constexpr size_t kMostJobsInFlight = 64;
constexpr size_t kMostNamedInFlight = 12;

// Files in flight that the process's descriptor limit leaves room for: an
// eighth of it, so a low limit slows the extraction down instead of failing
// it at whichever file the threads happen to open last.
size_t jobs_the_descriptors_allow() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return kMostJobsInFlight;
  return static_cast<size_t>(std::clamp<rlim_t>(limit.rlim_cur / 8, 1, kMostJobsInFlight));
}
// Files are small: waking an idle worker for each costs about as much as
// filling it, so they are handed over a few at a time.
constexpr uint64_t kWakeEvery = 4;
constexpr uint64_t kWritebackBytes = 32ull << 20;

class Extraction {
 public:
  Extraction(FileSystem& files, fs::path dir, FolderPtr root, unsigned jobs, std::optional<Folder::Id> archive,
             std::string_view archive_name)
      : fs_(files), dir_(std::move(dir)), root_(std::move(root)), archive_(archive), archive_name_(archive_name),
        held_(files) {
    // The caller's thread is one of the jobs: it makes and places the files.
    if (jobs > 1) workers_.emplace(jobs - 1);
    if (workers_ && workers_->count() == 0) workers_.reset();
    window_ = workers_ ? std::min(jobs_the_descriptors_allow(), kJobsPerThread * (workers_->count() + 1)) : 1;
  }
  ~Extraction() { abandon_jobs(); }
  Extraction(const Extraction&) = delete;
  Extraction& operator=(const Extraction&) = delete;

  // Extracts the selected entries of one namespace, in index order; the
  // first failure in that order is the one returned, and no file after it is
  // put in place.
  ToolResult<void> extract_namespace(const KdrReader& reader, const KdrNamespaceIndexEntry& span,
                                     const EntrySelection& selection, ExtractSummary& summary,
                                     std::string& manifest) {
    const std::string_view label = span.namespace_label();
    KDR_ASSIGN_OR_RETURN(LabelFolder folder, open_folder(label));
    fs_.remove_abandoned_temporaries(*folder.folder, is_extracted_file_name);
    auto it = reader.entries(span);
    // A failure met while starting an entry: it comes after every job in
    // flight, whose own failures go first.
    std::optional<ToolError> later;
    auto place = [&]() -> ToolResult<void> {
      if (auto placed = place_front(summary, manifest); !placed) {
        abandon_jobs();
        return placed;
      }
      return {};
    };
    while (true) {
      auto next = it.next();
      if (!next) {
        later = ToolError::validation(
            fmt::format("cannot read the index of namespace {}: {}", label, next.error().display()));
        break;
      }
      if (!*next) break;
      const KdrEntry& entry = **next;
      if (!selection.selects(entry)) continue;
      if (auto started = start_job(folder, reader, entry); !started) {
        later = std::move(started.error());
        break;
      }
      while (jobs_.size() >= (folder.unnamed ? window_ : std::min(window_, kMostNamedInFlight))) KDR_TRY(place());
    }
    while (!jobs_.empty()) KDR_TRY(place());
    if (later) return std::unexpected(std::move(*later));
    return {};
  }

  // Refuses to replace `name` in `folder` when it is the archive being read:
  // its bytes would be gone once the name goes. Only asked before a name is
  // replaced; a new link never replaces anything.
  ToolResult<void> not_the_archive(const Folder& folder, const std::string& name) const {
    if (!archive_) return {};
    auto there = fs_.identity(folder, name);
    if (!there && is_os_error(there.error(), ENOENT)) return {};
    if (!there) return std::unexpected(failure("cannot look at", folder.shown() / name, there.error()));
    if (Folder::Id{there->device, there->inode} != *archive_) return {};
    return std::unexpected(extract_refusal(folder.shown() / name, "it is the archive being extracted"));
  }

  // Removes DIR/manifest.json before any file is written, so a folder whose
  // extraction fails or is cut short never pairs an old manifest with new
  // files.
  ToolResult<void> drop_old_manifest() {
    const std::string name(EXTRACT_MANIFEST_NAME);
    KDR_TRY(not_the_archive(*root_, name));
    auto removed = fs_.remove(*root_, name);
    if (!removed && is_os_error(removed.error(), ENOENT)) return {};
    if (!removed) return std::unexpected(failure("cannot remove the old", dir_ / name, removed.error()));
    if (auto r = fs_.sync_directory(*root_); !r) return std::unexpected(failure("cannot sync folder", dir_, r.error()));
    return {};
  }

  // Flushes the written files' data and then every folder that received a
  // new name: once per file system rather than once per file.
  ToolResult<void> flush() { return held_.flush(); }

  // Whether this extraction wrote file id `file_id` into `folder`.
  bool wrote(const Folder& folder, uint32_t file_id) const {
    auto ordinal = ordinals_.find(folder.id());
    return ordinal != ordinals_.end() && written_.contains((ordinal->second << 32) | file_id);
  }

  // Removes a file an earlier extraction wrote and this one did not; one
  // already gone is no matter. The folder is flushed at the end.
  ToolResult<void> remove_earlier(const WalkedFile& file) {
    KDR_TRY(not_the_archive(*file.folder, file.name));
    auto removed = fs_.remove(*file.folder, file.name);
    if (!removed && !is_os_error(removed.error(), ENOENT))
      return std::unexpected(failure("cannot remove the earlier extraction's file", file.shown(), removed.error()));
    return hold(file.folder);
  }

 private:
  // Opens DIR/<label> one component at a time, creating what is missing.
  ToolResult<LabelFolder> open_folder(std::string_view label) {
    KDR_ASSIGN_OR_RETURN(FolderPtr current, open_label_folder(fs_, root_, label, held_));
    KDR_TRY(hold(current));
    const uint64_t ordinal = ordinals_.try_emplace(current->id(), ordinals_.size()).first->second;
    const bool unnamed = !named_temporaries_only() && fs_.unnamed_files_work(*current);
    return LabelFolder{std::move(current), nlohmann::json(label).dump(), ordinal, unnamed};
  }

  // Keeps a folder open for the final flush.
  ToolResult<void> hold(const FolderPtr& folder) { return held_.hold(folder); }

  // Makes the temporary of one entry's file and has it filled, on a worker
  // when there are workers.
  ToolResult<void> start_job(const LabelFolder& folder, const KdrReader& reader, const KdrEntry& entry) {
    auto job = std::make_unique<FileJob>();
    job->entry = entry;
    job->folder = &folder;
    job->name = hex_id(entry.file_id) + ".bin";
    if (!written_.insert((folder.ordinal << 32) | entry.file_id).second)
      return std::unexpected(ToolError::validation(
          fmt::format("refusing to write {} a second time: two entries of the archive land on the same file",
                      (folder.shown() / job->name).string())));
    if (!folder.unnamed) {
      KDR_ASSIGN_OR_RETURN(job->file, create_temporary(*folder.folder, job->name, job->temp));
    }
    FileJob* raw = job.get();
    jobs_.push_back(std::move(job));
    if (workers_) {
      workers_->submit([this, raw, &reader] {
        if (!cancelled_.load(std::memory_order_relaxed)) fill(fs_, *raw, reader, nullptr, archive_name_);
        raw->done.store(true, std::memory_order_release);
      }, ++submitted_ % kWakeEvery == 0);
    } else {
      fill(fs_, *raw, reader, on_bytes_ ? &on_bytes_ : nullptr, archive_name_);
      raw->done.store(true, std::memory_order_release);
    }
    return {};
  }

  // Streams the entry into the job's file, making it first when unnamed.
  static void fill(FileSystem& file_system, FileJob& job, const KdrReader& reader,
                   const std::function<void(uint64_t)>* on_bytes, std::string_view archive_name) {
    if (job.folder->unnamed) {
      auto created = file_system.create_unnamed(*job.folder->folder);
      if (!created) {
        job.error = failure("cannot create", job.folder->shown() / job.name, created.error());
        return;
      }
      job.file = std::move(*created);
    }
    OutputFile& file = *job.file;
    std::optional<IoError> write_error;
    IntegrityHasher hasher;
    auto streamed = reader.stream_entry_data(job.entry, [&](ByteView piece) -> Status {
      if (auto w = file.write_all(piece); !w) {
        write_error = w.error();
        return std::unexpected(DatError(w.error()));
      }
      hasher.update(piece);
      job.written += piece.size();
      if (on_bytes) (*on_bytes)(piece.size());
      return {};
    });
    if (!streamed) {
      if (write_error)
        job.error = failure("cannot write", job.folder->shown() / job.name, *write_error);
      else
        job.error = entry_failure(streamed.error(), job.entry.namespace_label(), job.entry.file_id, archive_name);
      return;
    }
    // Bytes the archive's manifest does not vouch for are never placed.
    if (auto checked = check_entry_hash(reader, job.entry, hasher.digest(), archive_name); !checked) {
      job.error = std::move(checked.error());
      return;
    }
    job.manifest_row = extract_manifest_row(job.entry, job.folder->quoted_label, hasher.digest());
  }

  // Waits for the oldest job and puts its file in place.
  ToolResult<void> place_front(ExtractSummary& summary, std::string& manifest) {
    FileJob& job = *jobs_.front();
    if (workers_) workers_->wait_until([&] { return job.done.load(std::memory_order_acquire); });
    auto placed = [&]() -> ToolResult<void> {
      if (job.error) return std::unexpected(std::move(*job.error));
      if (job.folder->unnamed) return link_into_place(job);
      KDR_TRY(not_the_archive(*job.folder->folder, job.name));
      if (auto r = fs_.rename(*job.folder->folder, job.temp.name, job.name); !r)
        return std::unexpected(failure("cannot rename a temporary file to", job.folder->shown() / job.name, r.error()));
      job.temp.placed = true;
      return {};
    }();
    if (!placed) {
      cancelled_.store(true, std::memory_order_relaxed);
      jobs_.pop_front();
      return placed;
    }
    ++summary.files;
    summary.bytes += job.written;
    if (!manifest.empty()) manifest += ",\n";
    manifest += job.manifest_row;
    if (workers_ && on_bytes_) on_bytes_(job.written);
    jobs_.pop_front();
    start_writeback(summary.bytes);
    return {};
  }

  // Gives a finished unnamed file its name. When the name is taken, the file
  // is linked in under a temporary name and renamed over it, as a named
  // temporary would be, so what was there is replaced whole and never
  // followed. That temporary is listed for the interrupt handler and locked
  // against a cleaner before it has a name.
  ToolResult<void> link_into_place(FileJob& job) {
    const Folder& folder = *job.folder->folder;
    const fs::path shown = job.folder->shown() / job.name;
    auto linked = fs_.link_unnamed(*job.file, folder, job.name);
    if (linked) return {};
    if (!is_os_error(linked.error(), EEXIST)) return std::unexpected(failure("cannot create", shown, linked.error()));
    KDR_TRY(not_the_archive(folder, job.name));
    InterruptsBlocked blocked;
    auto named = fs_.link_unnamed_as_temporary(*job.file, folder, job.name);
    if (!named) return std::unexpected(failure("cannot create a temporary file for", shown, named.error()));
    job.temp.file_system = &fs_;
    job.temp.folder = &folder;
    job.temp.name = std::move(*named);
    job.temp.pending = PendingTemporary(job.folder->shown() / job.temp.name);
    if (auto r = fs_.rename(folder, job.temp.name, job.name); !r)
      return std::unexpected(failure("cannot rename a temporary file to", shown, r.error()));
    job.temp.placed = true;
    return {};
  }

  // Every kWritebackBytes placed, a thread of its own asks the system to
  // write what is dirty to the disk while the extraction goes on, so that
  // the flush at the end finds little left. Only a head start: its errors
  // are left for the final flush.
  void start_writeback(uint64_t written) {
    if (written - written_at_writeback_ < kWritebackBytes ||
        writeback_running_.load(std::memory_order_acquire))
      return;
    // Opened anew rather than duplicated: a flush reports a write error once
    // per open file, and the final flush must still see it.
    if (!writeback_folder_) {
      auto opened = fs_.open_folder(*root_, ".");
      if (!opened) return;
      writeback_folder_ = std::move(*opened);
    }
    if (!writeback_) writeback_.emplace(1);
    if (writeback_->count() == 0) return;
    written_at_writeback_ = written;
    writeback_running_.store(true, std::memory_order_release);
    writeback_->submit([this] {
      (void)fs_.sync_file_system(*writeback_folder_);
      writeback_running_.store(false, std::memory_order_release);
    });
  }

  // Drops the jobs not put in place, once no worker still fills them; their
  // temporaries go with them.
  void abandon_jobs() {
    cancelled_.store(true, std::memory_order_relaxed);
    if (workers_)
      workers_->wait_until([&] {
        return std::all_of(jobs_.begin(), jobs_.end(), [](const auto& j) { return j->done.load(std::memory_order_acquire); });
      });
    jobs_.clear();
    cancelled_.store(false, std::memory_order_relaxed);
  }

  // Creates the listed temporary of `name` in `folder` and has `temp` remove it.
  ToolResult<std::unique_ptr<OutputFile>> create_temporary(const Folder& folder, const std::string& name, Temporary& temp) {
    auto created = create_listed_temporary(fs_, folder, name);
    if (!created)
      return std::unexpected(failure("cannot create a temporary file for", folder.shown() / name, created.error()));
    temp.take(fs_, folder, *created);
    return std::move(created->file);
  }

 public:
  // Writes DIR/<name> the same way as an entry's file.
  ToolResult<void> write_root_file(const std::string& name, std::string_view text) {
    KDR_TRY(not_the_archive(*root_, name));
    KDR_TRY(write_whole_file(fs_, *root_, name, text));
    return hold(root_);
  }

  // Called with the size of every piece written, on the caller's thread.
  std::function<void(uint64_t)> on_bytes_;

 private:
  FileSystem& fs_;
  fs::path dir_;
  FolderPtr root_;
  std::optional<Folder::Id> archive_;
  std::string archive_name_;  // as messages name the archive
  HeldFolders held_;
  std::map<Folder::Id, uint64_t> ordinals_;
  std::unordered_set<uint64_t> written_;  // (folder ordinal, file id) of every file written
  // The destructor waits for every job before the workers stop.
  std::optional<TaskWorkers> workers_;
  std::deque<std::unique_ptr<FileJob>> jobs_;
  std::atomic<bool> cancelled_{false};
  size_t window_ = 1;
  uint64_t submitted_ = 0;
  FolderPtr writeback_folder_;
  uint64_t written_at_writeback_ = 0;
  std::atomic<bool> writeback_running_{false};
  // Destroyed first: waits for a writeback in progress.
  std::optional<TaskWorkers> writeback_;
};

// One extraction into a folder at a time: two at once would interleave two
// archives' files under one manifest. The lock lives as long as the folder's
// descriptor; kdr convert --from-extract takes it shared while it reads.
ToolResult<void> lock_for_extraction(const Folder& root) {
  auto locked = lock_folder(root, FolderLock::Exclusive);
  if (locked) return {};
  if (locked.error().os_code == EWOULDBLOCK)
    return std::unexpected(extract_refusal(root.shown(), "another kdr extract is writing into it, or kdr convert --from-extract "
                                                 "is reading it; run again once that has finished"));
  return std::unexpected(failure("cannot lock folder", root.shown(), locked.error()));
}

// What an earlier extraction left in DIR, seen before this one writes: the
// entries its manifest listed, and every record file there.
struct EarlierExtraction {
  std::set<std::pair<std::string, uint32_t>> listed;
  std::vector<WalkedRecord> records;
  std::optional<std::string> unseen;  // why DIR could not be looked at
};

// Looks at DIR as convert_extracted_folder reads it. A folder it cannot
// read, or would refuse (a symbolic link below DIR, two names for one
// record), is not looked at, and says why: this extraction writes its files
// all the same, as it always did.
EarlierExtraction look_at_earlier_extraction(FileSystem& files, const FolderPtr& root) {
  EarlierExtraction earlier;
  auto walk = walk_extracted_folder(files, root);
  if (!walk) {
    earlier.unseen = walk.error().display();
    return earlier;
  }
  // A manifest that is too large or does not parse vouches for nothing: its
  // files are left, and warned of, like any other.
  if (walk->manifest)
    if (auto entries = read_walked_manifest(root->shown(), walk->manifest))
      for (const auto& e : *entries) earlier.listed.emplace(e.label, e.file_id);
  earlier.records = std::move(walk->records);
  return earlier;
}

// "left 2 record files in DIR that ... (DIR/a/0E000001.bin, ...): kdr convert
// --from-extract DIR would add them to the archive", the first three named.
std::string leftover_warning(const fs::path& dir, const std::vector<fs::path>& paths) {
  constexpr size_t kNamed = 3;
  std::string names;
  for (size_t i = 0; i < paths.size() && i < kNamed; ++i) names += (i ? ", " : "") + paths[i].string();
  if (paths.size() > kNamed) names += fmt::format(" and {} more", paths.size() - kNamed);
  const bool one = paths.size() == 1;
  return fmt::format(
      "left {} record {} in {} that this extraction did not write and {} does not list ({}): kdr convert "
      "--from-extract {} would add {} to the archive",
      paths.size(), one ? "file" : "files", dir.string(), (dir / EXTRACT_MANIFEST_NAME).string(), names,
      dir.string(), one ? "it" : "them");
}

}  // namespace

void set_named_temporaries_only(bool on) { named_only.store(on, std::memory_order_relaxed); }
bool named_temporaries_only() { return named_only.load(std::memory_order_relaxed); }

ToolResult<ExtractSummary> extract_archive(const KdrReader& reader, const std::filesystem::path& dir,
                                           const EntrySelection& selection, const RunOptions& run,
                                           std::optional<Folder::Id> archive_file, std::string_view archive_name) {
  const ByteProgress& progress = run.progress;
  FileSystem& file_system = run.files();
  if (selection.namespace_label) KDR_TRY(require_namespace(reader, *selection.namespace_label, archive_name));
  std::vector<const KdrNamespaceIndexEntry*> chosen;
  for (const auto& span : reader.namespaces()) {
    if (selection.namespace_label && span.namespace_label() != *selection.namespace_label) continue;
    if (!is_safe_relative_label(span.namespace_label()))
      return std::unexpected(ToolError::validation(fmt::format(
          "refusing to extract namespace '{}': it is not a safe relative folder name", span.namespace_label())));
    chosen.push_back(&span);
  }
  // One pass over the index before anything is written: the bytes to come,
  // and every file id asked for is there.
  uint64_t total = 0;
  std::set<uint32_t> missing(selection.file_ids.begin(), selection.file_ids.end());
  if (progress || !missing.empty()) {
    for (const auto* span : chosen) {
      auto it = reader.entries(*span);
      while (true) {
        auto next = it.next();
        if (!next) return std::unexpected(ToolError::validation(next.error().display()));
        if (!*next) break;
        if (!selection.selects(**next)) continue;
        total += (*next)->size;
        missing.erase((*next)->file_id);
      }
    }
  }
  if (!missing.empty()) {
    std::string ids;
    for (uint32_t id : missing) ids += fmt::format("{}0x{}", ids.empty() ? "" : ", ", hex_id(id));
    return std::unexpected(ToolError::validation(fmt::format(
        "no entry {}has file id {}", selection.namespace_label ? "of " + *selection.namespace_label + " " : "", ids)));
  }
  KDR_ASSIGN_OR_RETURN(FolderPtr root, open_extract_root(file_system, dir));
  KDR_TRY(lock_for_extraction(*root));
  const EarlierExtraction earlier = look_at_earlier_extraction(file_system, root);
  Extraction extraction(file_system, dir, std::move(root), run.thread_count(), archive_file, archive_name);
  KDR_TRY(extraction.drop_old_manifest());
  uint64_t done = 0;
  if (progress) {
    progress(0, total);
    extraction.on_bytes_ = [&](uint64_t n) { progress(done += n, total); };
  }
  ExtractSummary summary;
  std::string manifest;
  for (const auto* span : chosen) KDR_TRY(extraction.extract_namespace(reader, *span, selection, summary, manifest));
  // What the earlier extraction wrote and this one did not belongs to the
  // other archive: converting the folder back would add it. Anything else
  // named like a record is someone's, and only warned of.
  std::vector<fs::path> left;
  for (const auto& record : earlier.records) {
    if (extraction.wrote(*record.file.folder, record.file_id)) continue;
    if (earlier.listed.contains({record.label, record.file_id})) {
      KDR_TRY(extraction.remove_earlier(record.file));
      ++summary.removed;
    } else {
      left.push_back(record.file.shown());
    }
  }
  if (!left.empty()) summary.warnings.push_back(leftover_warning(dir, left));
  if (earlier.unseen)
    summary.warnings.push_back(fmt::format("did not look for files of an earlier extraction in {}: {}", dir.string(),
                                           *earlier.unseen));
  KDR_TRY(extraction.write_root_file(std::string(EXTRACT_MANIFEST_NAME),
                                     extract_manifest_document(manifest)));
  KDR_TRY(extraction.flush());
  return summary;
}

ToolResult<ExtractSummary> extract_archive(const KdrReader& reader, const std::filesystem::path& dir,
                                           std::optional<std::string_view> namespace_label) {
  EntrySelection selection;
  if (namespace_label) selection.namespace_label = std::string(*namespace_label);
  return extract_archive(reader, dir, selection);
}

}  // namespace kdr
