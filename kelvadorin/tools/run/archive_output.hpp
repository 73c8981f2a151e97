// An archive written in one pass that replaces its file only once it is
// complete. The writer writes into a locked temporary file beside the target
// (the one every command output uses, see AtomicOutput); finish() writes the
// index, syncs the temporary, renames it over the target and syncs the
// folder. Until then, and for good when the archive is given up, the file at
// the target is untouched: a reader open on it goes on reading the old bytes,
// and a crash leaves the old file or the complete new one.
//
// This is the way for a program to write an archive to a path. Use
// KdrStreamWriter::create(path) only to write in place, where losing the
// file's earlier contents at once does not matter.
//
// Threading: an ArchiveOutput belongs to one thread at a time, as its writer
// does; the writer's compression workers never take the interrupting signals.
#pragma once

#include <filesystem>
#include <optional>

#include "kelvadorin/dat/archive/writer.hpp"
#include "kelvadorin/tools/error.hpp"
#include "kelvadorin/tools/io/atomic_output.hpp"
#include "kelvadorin/tools/io/file_system.hpp"

namespace kdr {

class ArchiveOutput {
 public:
  // Checks `path` as the commands check an output and starts the archive in
  // a temporary beside it. Refused (a Validation error naming `path`): a
  // pipe, fifo or socket, which cannot take an archive, a folder or device
  // there, which is never replaced, an empty path, a missing or unwritable
  // folder. A symbolic link at `path` stays a
  // link; the file it finally points at is the one replaced. A temporary that
  // cannot be made is an Io error; a writer that cannot start, KdrWrite.
  static ToolResult<ArchiveOutput> create(const std::filesystem::path& path, WriterOptions options = {},
                                          FileSystem& fs = FileSystem::posix());

  ArchiveOutput(ArchiveOutput&&) noexcept = default;
  ArchiveOutput& operator=(ArchiveOutput&&) = delete;
  // Gives the archive up unless it was finished: the writer is released and
  // the temporary removed; the target stays as it was.
  ~ArchiveOutput() = default;

  // The writer, for add() and its compress switch. Not after finish().
  KdrStreamWriter& writer() { return *writer_; }
  // The file that finish() replaces (the end of `path`'s symbolic links).
  const std::filesystem::path& target() const { return output_.target(); }

  // Finishes the archive and puts it in place. Consumes the output, success
  // or not: on failure the temporary is removed and the target left as it
  // was. A failure of the writer is KdrWrite naming the target, one of
  // putting the file in place an Io error.
  ToolResult<void> finish() &&;

 private:
  ArchiveOutput(AtomicOutput output, KdrStreamWriter writer)
      : output_(std::move(output)), writer_(std::move(writer)) {}

  // Declared first, released last: the writer's sink is the output's file.
  AtomicOutput output_;
  std::optional<KdrStreamWriter> writer_;
};

}  // namespace kdr
