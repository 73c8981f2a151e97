// Reading an extracted folder without following symbolic links: every
// folder below it is opened from its parent's descriptor, every file from
// its folder's, and a symbolic link anywhere below is refused. What is read
// is known by device and inode, so an output can be checked against it.
//
// Threading: a walk and its files belong to one thread at a time.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kelvadorin/dat/coding.hpp"
#include "kelvadorin/tools/error.hpp"
#include "kelvadorin/tools/input/extraction_manifest.hpp"
#include "kelvadorin/tools/io/file_system.hpp"

namespace kdr {

// One regular file met by the walk.
struct WalkedFile {
  std::shared_ptr<const Folder> folder;
  std::string name;  // in `folder`
  Folder::Id id;
  uint64_t size = 0;
  std::filesystem::path shown() const { return folder->shown() / name; }
};

// A record file: DIR/<label>/<XXXXXXXX>.bin, the hexadecimal digits in either case.
struct WalkedRecord {
  std::string label;
  uint32_t file_id = 0;
  WalkedFile file;
};

struct FolderWalk {
  std::optional<WalkedFile> manifest;  // DIR/manifest.json
  // By label (bytes) and then file id.
  std::vector<WalkedRecord> records;
  // Files that are neither records, nor the manifest, nor the pictures kdr
  // extract --images writes beside them, nor temporaries; and folders too
  // deep to name a namespace. In walk order.
  std::vector<std::filesystem::path> skipped;
};

// Walks `root` (DIR, held open). A symbolic link below DIR, a record name on
// something other than a regular file, and two files naming one record
// (0E00000E.bin and 0e00000e.bin) fail naming them.
ToolResult<FolderWalk> walk_extracted_folder(FileSystem& files, const std::shared_ptr<const Folder>& root);

// The entries of DIR/manifest.json as the walk found it: a missing one, one
// of more than 64 MiB and one that does not parse fail naming it.
ToolResult<std::vector<ExtractManifestEntry>> read_walked_manifest(const std::filesystem::path& dir,
                                                                   const std::optional<WalkedFile>& file);

// Streams a walked file in pieces, checking that the name still leads to the
// same file of the same size without following a link.
ToolResult<void> read_walked_file(const WalkedFile& file, const std::function<ToolResult<void>(ByteView)>& piece);

// A walked file mapped read-only into memory: its bytes without a copy on
// the heap. Unmapped when released.
class MappedFile {
 public:
  MappedFile(const void* at, size_t size) : at_(at), size_(size) {}
  MappedFile(MappedFile&& other) noexcept : at_(std::exchange(other.at_, nullptr)), size_(other.size_) {}
  MappedFile& operator=(MappedFile&&) = delete;
  ~MappedFile();
  ByteView bytes() const { return {static_cast<const std::byte*>(at_), size_}; }

 private:
  const void* at_;
  size_t size_;
};

// Maps a walked file of at least one byte, checked as read_walked_file
// checks it. Address space running short is an error naming the file.
ToolResult<MappedFile> map_walked_file(const WalkedFile& file);

}  // namespace kdr
