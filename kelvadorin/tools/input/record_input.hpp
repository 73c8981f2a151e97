// An input of a conversion: the records of one loose folder or game data
// file, listed in ascending file id and read one at a time on demand.
//
// Threading: an open input belongs to one thread at a time unless its class
// says otherwise.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "kelvadorin/dat/coding.hpp"
#include "kelvadorin/tools/error.hpp"
#include "kelvadorin/tools/io/file_system.hpp"

namespace kdr {

struct InputRecordInfo {
  uint32_t file_id = 0;
  uint64_t size = 0;
};

struct UnusableEntry {
  std::filesystem::path path;
  std::string why;  // "a folder", "a link that leads nowhere"
};

class RecordInput {
 public:
  virtual ~RecordInput() = default;
  virtual const std::filesystem::path& path() const = 0;
  // Ascending file id; records sharing an id keep a stable order.
  virtual const std::vector<InputRecordInfo>& records() const = 0;
  // The bytes of records()[index].
  virtual ToolResult<Bytes> read(size_t index) const = 0;
  // Where records()[index] is read from, for messages: the input itself, or
  // the record's own file in a folder.
  virtual std::filesystem::path record_path(size_t index) const {
    (void)index;
    return path();
  }
  // Files of a folder that are not records (their names are not ids), in name order.
  virtual const std::vector<std::filesystem::path>& skipped_files() const {
    static const std::vector<std::filesystem::path> none;
    return none;
  }
  // Entries of a folder named like records that hold none (a folder, a link
  // that leads nowhere), in name order.
  virtual const std::vector<UnusableEntry>& unusable_entries() const {
    static const std::vector<UnusableEntry> none;
    return none;
  }
};

// Opens a loose record folder: every regular file directly inside whose name
// without its extension is exactly eight hexadecimal digits is one record;
// other entries with such a name are listed as unusable.
// Two files naming one id (0E00000E.bin and a backup 0E00000E.old) are a
// Validation error naming both: which one was meant is the user's call. A
// record file of 4 GiB or more, which no archive entry can hold, is a
// Validation error naming it, before any record is read.
// Record files are read through `fs`.
ToolResult<std::unique_ptr<RecordInput>> open_loose_folder(const std::filesystem::path& dir,
                                                           FileSystem& fs = FileSystem::posix());

// Opens whatever `path` is: a loose folder, or a game data file.
ToolResult<std::unique_ptr<RecordInput>> open_record_input(const std::filesystem::path& path,
                                                           FileSystem& fs = FileSystem::posix());

// The file id named by a loose record file, or nullopt for other names.
std::optional<uint32_t> record_file_id(const std::filesystem::path& file);

}  // namespace kdr
