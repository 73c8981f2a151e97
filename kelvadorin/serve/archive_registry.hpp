// The archives a server was given, by name, each as it is on disk now: a
// file replaced by rename is opened again for the next request, while
// requests already holding the old one finish on it. A replacement is walked
// whole before it is served (see summarize_index): one that cannot be true
// is refused, said through the notice sink, and the last good file stays in
// service. A file rewritten in place (same file, other size or time) is
// reported as such until it opens whole again: its old reader would read
// the new bytes.
//
// Threading: find() may be called from any number of threads at once; a
// generation, once handed out, is only read (its caches have their own locks).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kelvadorin/dat/archive/reader.hpp"
#include "kelvadorin/dat/file_type/integrity_manifest.hpp"
#include "kelvadorin/tools/error.hpp"
#include "kelvadorin/tools/io/file_system.hpp"
#include "kelvadorin/serve/index_summary.hpp"
#include "kelvadorin/serve/resource_cache.hpp"
#include "kelvadorin/serve/server_cache.hpp"
#include "kelvadorin/serve/shard_cache.hpp"

namespace kdr::serve {

// The archive file a generation reads, for answers sent from its bytes: the
// reader's own source, so it reads the file that was opened even after the
// path names another, and stays open while the generation lives.
class OpenFile {
 public:
  explicit OpenFile(const InputFile& file) : file_(file) {}
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  int descriptor() const { return file_.descriptor(); }
  // Fills `out` from `offset`: false on a read error or a short file.
  bool read_exact(char* out, size_t length, uint64_t offset) const;

 private:
  const InputFile& file_;
};

// One archive file as opened: its reader, its manifest (checked whole when
// opened, then read a page of hashes at a time through the reader, so that a
// million-entry archive is not held in memory) and its boot shards all come
// from the same file, whatever happens to the path meanwhile.
struct ArchiveGeneration {
  std::string name;
  std::filesystem::path path;
  FileIdentity identity;
  std::unique_ptr<const OpenFile> file;
  KdrReader reader;
  // Its index walked once, when it was opened.
  IndexSummary index;
  // Kept in the server's one cache, and dropped from it with this file.
  mutable ShardCache<BuiltShard> shards;
  // Resources as they decode (an entry stored raw as it is), and the frames
  // of compressed ones, for clients that take them compressed.
  ResourceCache decoded;
  ResourceCache frames;
  // Pictures as PNG, by the key they were asked for.
  ResourceCache pictures;

  // Whether the file opened has since been changed where it is (its size or
  // time are not what they were): its bytes are no longer the ones indexed.
  bool changed_in_place() const;
};

// The name an archive is served under: its file name without ".kdr".
std::string served_name(const std::filesystem::path& path);

// What the server says of its archives beside the request log: a
// replacement refused. Called on a request's thread, one line at a time.
using NoticeSink = std::function<void(std::string_view line)>;

class ArchiveRegistry {
 public:
  // Opens every archive through `files`, as every command opens one (a path
  // is always a local file's here), and walks its index. Fails naming the
  // first that cannot be read or cannot be true, or two that would be served
  // under one name.
  static ToolResult<std::unique_ptr<ArchiveRegistry>> open(std::span<const std::filesystem::path> paths,
                                                           FileSystem& files = FileSystem::posix(),
                                                           NoticeSink notices = {});

  struct Found {
    // The generation to answer from; null for an unknown name.
    std::shared_ptr<const ArchiveGeneration> archive;
    // The file is being rewritten in place: nothing can be answered from it
    // until it opens whole again.
    bool rewriting = false;
  };
  // The archive served as `name` as the file is now. A replaced file is
  // opened again; when the new file cannot be opened or is refused, the last
  // good one is still served, and while another request opens it too.
  Found lookup(std::string_view name) const;
  // lookup's generation alone, for what reads only its index's metadata.
  std::shared_ptr<const ArchiveGeneration> find(std::string_view name) const { return lookup(name).archive; }
  // Every name, in the order given.
  std::vector<std::string> names() const;

 private:
  struct Slot {
    std::string name;
    std::filesystem::path path;
    std::shared_mutex current_lock;
    std::shared_ptr<const ArchiveGeneration> current;
    // `reopening` is set while a replaced file is opened, so it is opened
    // once; the others wait on `reopened` for a while. (A plain mutex and a
    // condition rather than a timed mutex, whose timed lock the thread
    // checker cannot follow.)
    std::mutex reopen_lock;
    std::condition_variable reopened;
    bool reopening = false;
    // A replacement that could not be opened, not tried again until the
    // path names another file; read and written only while reopening.
    std::optional<FileIdentity> refused;
  };
  ArchiveRegistry(FileSystem& files, NoticeSink notices) : files_(files), notices_(std::move(notices)) {}
  Found refresh(Slot& slot) const;
  FileSystem& files_;
  NoticeSink notices_;
  std::vector<std::unique_ptr<Slot>> slots_;
  // What the server keeps in memory for all its archives, in one budget.
  std::shared_ptr<ServerCache> cache_ = std::make_shared<ServerCache>();
};

}  // namespace kdr::serve
