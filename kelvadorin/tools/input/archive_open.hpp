// Opening a KDR archive, a local file or a URL, for every front end: one
// coded error with a message that says what the file is when it cannot be an
// archive at all.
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
#include "kelvadorin/tools/net/http_options.hpp"

namespace kdr {

class HttpSource;

// How an archive is opened: where a local file is read from, and how a URL
// is fetched.
struct ArchiveOpenOptions {
  FileSystem& files = FileSystem::posix();
  HttpOptions http = {};
  // How much of a served file the first request asks for: 0 for the usual
  // head (kArchiveUrlHeadBytes, the whole file when it is small); a caller
  // that reads the index and little else asks for the header alone, and the
  // reader then fetches the metadata and index in one request.
  uint64_t url_head_bytes = 0;
};

// Opens `path` through `options.files` and validates it as
// KdrReader::from_source does. A file that cannot be an archive fails naming it:
//   "<path> is empty, not a KDR archive"                               (Corruption)
//   "<path> is 5 bytes, too short for a KDR archive"                   (Corruption)
//   "<path> looks like a game container file, not a KDR archive; kdr convert reads it" (Corruption)
//   "<path> is a pipe or fifo, not a KDR archive file; save it to a file first" (Io)
//   "<path> is a directory, not a KDR archive file"                    (Io, EISDIR)
//   (or a socket, a character or block device: Io)
// A file that is not a regular file is refused before it is opened, so a fifo
// never blocks the caller. A file that cannot be opened reads "cannot open
// <path>: no such file" ("permission denied", or the system's words; Io with
// errno, ENOENT for a missing file). Every other failure keeps the library's
// text, named for the archive, and the code of the library's error: "<path>:
// Corruption detected: ..." (Corruption).
//
// `path` may also be an http:// or https:// URL: the archive is then read
// where it is served, with range requests made as `options.http` says, and
// failures name the URL without its credentials or query values (shown_url:
// "<url>: not found (HTTP 404)", ...; Io). A container file served by URL is
// named as such, as a local one is.
ToolResult<KdrReader> open_archive(const std::filesystem::path& path, const ArchiveOpenOptions& options = {});

// An archive opened from a local file, and the file it reads, which the
// reader owns: `file` stays valid, and reads the very file opened whatever
// happens to the path, for as long as `reader` lives.
struct OpenedArchiveFile {
  KdrReader reader;
  const InputFile* file = nullptr;
};

// open_archive, handing back the served file too when `path` is a URL (null
// for a local file), which the reader owns: for a caller that reports what
// reading it has cost (HttpSource::traffic).
struct OpenedArchive {
  KdrReader reader;
  const HttpSource* served = nullptr;
};
ToolResult<OpenedArchive> open_archive_served(const std::filesystem::path& path,
                                              const ArchiveOpenOptions& options = {});

// open_archive for a local file only, handing back the file too, for a
// caller that tells files apart by identity or sends their bytes itself.
// `path` is always a file's path, never a URL; failures are open_archive's.
ToolResult<OpenedArchiveFile> open_archive_file(const std::filesystem::path& path,
                                                FileSystem& files = FileSystem::posix());

// The bytes open_archive reads, for a caller that validates them itself: the
// file through `options.files`, or the served file of a URL. Failures are
// open_archive's for a file that cannot be opened.
ToolResult<std::unique_ptr<ByteSource>> open_archive_source(const std::filesystem::path& path,
                                                            const ArchiveOpenOptions& options = {});

// What a file that is neither a regular file nor a symbolic link is, in the
// words of the messages above ("a pipe or fifo", "a directory", ...); nullopt
// for a regular file. Asked of a path's status, so a fifo is never opened.
std::optional<std::string_view> special_file_kind(std::filesystem::file_type type);

// Whether `source` begins with the archive magic: a KDR archive, maybe a
// damaged one, whatever its name. A read that fails says no.
bool starts_like_archive(const ByteSource& source);


}  // namespace kdr
