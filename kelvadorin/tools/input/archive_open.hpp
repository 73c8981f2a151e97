// Opening a KDR archive for the commands, with a message that says what the
// file is when it cannot be an archive at all.
//
// Threading: calls share no state, so separate calls may run on separate
// threads; the objects a call is given belong to it while it runs.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string_view>

#include "kelvadorin/dat/archive/reader.hpp"
#include "kelvadorin/tools/error.hpp"
#include "kelvadorin/tools/io/file_system.hpp"

namespace kdr {

// Opens `path` through `fs` and validates it as KdrReader::from_source does.
// A file that cannot be an archive fails with a Validation error naming it:
//   "<path> is empty, not a KDR archive"
//   "<path> is 5 bytes, too short for a KDR archive"
//   "<path> looks like a game container file, not a KDR archive; kdr convert reads it"
//   "<path> is a pipe or fifo, not a KDR archive file; save it to a file first"
//   "<path> is a directory, not a KDR archive file" (or a socket, a character
//                                                    or block device)
// A file that is not a regular file is refused before it is opened, so a fifo
// never blocks the caller. Every other failure keeps the library's text, named
// for the archive: "Failed to open file at <path>: ..." (which names it
// already), "<path>: Corruption detected: ...".
//
// `path` may also be an http:// or https:// URL: the archive is then read
// where it is served, with range requests, and failures name the URL
// ("<url>: not found (HTTP 404)", ...).
ToolResult<KdrReader> open_archive(const std::filesystem::path& path, FileSystem& fs = FileSystem::posix());

// Why an archive could not be opened: open_archive's message, and the
// library's error behind it, for a caller that sorts failures by kind (the C
// interface's status codes, the operating system's error number) without
// reading the text. A file that is not a regular file is a PathError
// (EISDIR for a directory); one too short for a header an unexpected end.
struct ArchiveOpenFailure {
  std::string message;
  DatError cause;
};

// open_archive, failing with the cause kept.
std::expected<KdrReader, ArchiveOpenFailure> open_archive_diagnosed(const std::filesystem::path& path,
                                                                    FileSystem& fs = FileSystem::posix());

// The bytes open_archive reads, for a caller that validates them itself: the
// file through `fs`, or the served file of a URL.
ToolResult<std::unique_ptr<ByteSource>> open_archive_source(const std::filesystem::path& path,
                                                            FileSystem& fs = FileSystem::posix());

// What a file that is neither a regular file nor a symbolic link is, in the
// words of the messages above ("a pipe or fifo", "a directory", ...); nullopt
// for a regular file. Asked of a path's status, so a fifo is never opened.
std::optional<std::string_view> special_file_kind(std::filesystem::file_type type);

// Whether `source` begins with the archive magic: a KDR archive, maybe a
// damaged one, whatever its name. A read that fails says no.
bool starts_like_archive(const ByteSource& source);

// Fails unless the archive holds namespace `label`:
//   "namespace 'vuz/portl' is not in world.kdr; it holds vuz/cell, vuz/portal"
// ("it holds no namespace" for an empty archive), naming the archive as `archive_name`.
ToolResult<void> require_namespace(const KdrReader& reader, std::string_view label,
                                   std::string_view archive_name = "the archive");

// As above, for a command reading several archives: fails unless at least
// one holds `label`, naming them all and every namespace they hold:
//   "namespace 'vuz/portl' is not in old.kdr or new.kdr; they hold vuz/cell, vuz/portal"
struct NamedArchive {
  const KdrReader& reader;
  std::string_view name;
};
ToolResult<void> require_namespace(std::span<const NamedArchive> archives, std::string_view label);

}  // namespace kdr
