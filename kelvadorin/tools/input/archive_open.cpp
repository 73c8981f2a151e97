#include "kelvadorin/tools/input/archive_open.hpp"

#include <array>
#include <cerrno>
#include <optional>
#include <set>
#include <string_view>
#include <system_error>

#include <fmt/ranges.h>

#include "kelvadorin/tools/input/container_file.hpp"
#include "kelvadorin/tools/net/archive_url.hpp"
#include "kelvadorin/tools/net/http_source.hpp"

namespace kdr {

std::optional<std::string_view> special_file_kind(std::filesystem::file_type type) {
  using std::filesystem::file_type;
  switch (type) {
    case file_type::fifo: return "a pipe or fifo";
    case file_type::directory: return "a directory";
    case file_type::socket: return "a socket";
    case file_type::character: return "a character device";
    case file_type::block: return "a block device";
    default: return std::nullopt;
  }
}

bool starts_like_archive(const ByteSource& source) {
  std::array<std::byte, KDR_MAGIC.size()> magic{};
  return FileExtPolyfill::read_exact_at_compat(source, magic, 0).has_value() && magic == KDR_MAGIC;
}

namespace {

// The archive's name in messages: a URL without its credentials.
std::string shown_name(const std::filesystem::path& path) { return shown_url(path.native()); }

// Why a file cannot be opened, as a person would say it for the common
// causes; the system's own words otherwise.
std::string open_failure_reason(const IoError& io) {
  if (io.kind == IoError::Kind::Os) {
    switch (io.os_code) {
      case ENOENT: return "no such file";
      case EACCES: return "permission denied";
      case ENOTDIR: return "a folder on its path is a file";
      default: break;
    }
  }
  return io.description();
}

// A failure the library reported, named for the archive, with the library
// error's code.
ToolError library_failure(const std::filesystem::path& path, const DatError& cause) {
  if (const auto* open = cause.get_if<DatError::PathError>())
    return ToolError::from_dat(
        cause, fmt::format("cannot open {}: {}", shown_name(open->path), open_failure_reason(open->source)));
  return ToolError::from_dat(cause, fmt::format("{}: {}", shown_name(path), cause.display()));
}

ToolError not_an_archive(const std::filesystem::path& path, std::string_view what, const DatError& cause) {
  return ToolError::from_dat(cause, fmt::format("{} {}", shown_name(path), what));
}

// The bytes of the archive; a URL's failure names the URL already. For a
// local file, `*file` is set to it; for a URL, `*served`.
ToolResult<std::unique_ptr<ByteSource>> source_of(const std::filesystem::path& path, const ArchiveOpenOptions& options,
                                                  bool url, const InputFile** file, const HttpSource** served) {
  if (url) {
    auto source = open_archive_url_source(path.native(), options.http, options.url_head_bytes);
    if (!source) {
      std::string message = source.error().description();
      return std::unexpected(ToolError::from_dat(DatError::PathError{path, std::move(source.error())}, std::move(message)));
    }
    if (served) *served = source->get();
    return std::unique_ptr<ByteSource>(std::move(*source));
  }
  auto source = options.files.open_for_reading(path);
  if (!source) return std::unexpected(library_failure(path, DatError::PathError{path, std::move(source.error())}));
  if (file) *file = source->get();
  return std::unique_ptr<ByteSource>(std::move(*source));
}

// An opened archive, and what its reader reads: the local file or the served one.
struct Opened {
  KdrReader reader;
  const InputFile* file = nullptr;
  const HttpSource* served = nullptr;
};

// The one way an archive is opened: what the path is, then its bytes, then
// the reader, each failure worded for the user and coded.
ToolResult<Opened> open_checked(const std::filesystem::path& path, const ArchiveOpenOptions& options,
                                           bool url) {
  // Decided from the path before opening: opening a fifo for reading waits for a writer.
  std::error_code ec;
  const auto status = url ? std::filesystem::file_status() : std::filesystem::status(path, ec);
  const auto kind = ec || url ? std::nullopt : special_file_kind(status.type());
  // An archive is read by position, which a pipe cannot offer.
  if (kind) {
    const bool fifo = status.type() == std::filesystem::file_type::fifo;
    IoError why = status.type() == std::filesystem::file_type::directory
                      ? IoError::from_errno(EISDIR)
                      : IoError::other(fmt::format("{} cannot be read by position", *kind));
    return std::unexpected(not_an_archive(
        path, fmt::format("is {}, not a KDR archive file{}", *kind, fifo ? "; save it to a file first" : ""),
        DatError::PathError{path, std::move(why)}));
  }

  const InputFile* file = nullptr;
  const HttpSource* served = nullptr;
  auto source = source_of(path, options, url, &file, &served);
  if (!source) return std::unexpected(std::move(source.error()));
  auto length = FileExtPolyfill::len_compat(**source);
  if (!length) return std::unexpected(library_failure(path, DatError::Io{length.error()}));
  if (*length == 0) return std::unexpected(not_an_archive(path, "is empty, not a KDR archive", IoError::unexpected_eof()));
  if (*length < KDR_HEADER_SIZE)
    return std::unexpected(not_an_archive(
        path, fmt::format("is {} byte{}, too short for a KDR archive", *length, *length == 1 ? "" : "s"),
        IoError::unexpected_eof()));

  // A container's first bytes are never the archive magic; only then is the
  // file worth a second look: a local file opened again, a URL's head (held
  // already, so no request) before the reader takes the source.
  const bool served_container =
      url && !starts_like_archive(**source) && looks_like_container(**source).value_or(false);
  auto reader = KdrReader::from_source(std::move(*source));
  if (reader) return Opened{std::move(*reader), file, served};
  if (reader.error().is<DatError::InvalidMagic>()) {
    bool container = served_container;
    if (!url) {
      auto again = options.files.open_for_reading(path);
      container = again && looks_like_container(**again).value_or(false);
    }
    if (container)
      return std::unexpected(not_an_archive(
          path, "looks like a game container file, not a KDR archive; kdr convert reads it", reader.error()));
  }
  // A served file's own failure (a request that failed) names the URL
  // already, in the HTTP client's words.
  if (const auto* io = reader.error().get_if<DatError::Io>(); url && io && io->io.kind == IoError::Kind::Other)
    return std::unexpected(ToolError::from_dat(reader.error(), io->io.description()));
  return std::unexpected(library_failure(path, reader.error()));
}

}  // namespace

ToolResult<std::unique_ptr<ByteSource>> open_archive_source(const std::filesystem::path& path,
                                                            const ArchiveOpenOptions& options) {
  return source_of(path, options, is_archive_url(path.native()), nullptr, nullptr);
}

ToolResult<KdrReader> open_archive(const std::filesystem::path& path, const ArchiveOpenOptions& options) {
  auto opened = open_checked(path, options, is_archive_url(path.native()));
  if (!opened) return std::unexpected(std::move(opened.error()));
  return std::move(opened->reader);
}

ToolResult<OpenedArchive> open_archive_served(const std::filesystem::path& path, const ArchiveOpenOptions& options) {
  auto opened = open_checked(path, options, is_archive_url(path.native()));
  if (!opened) return std::unexpected(std::move(opened.error()));
  return OpenedArchive{std::move(opened->reader), opened->served};
}

ToolResult<OpenedArchiveFile> open_archive_file(const std::filesystem::path& path, FileSystem& files) {
  auto opened = open_checked(path, {.files = files}, false);
  if (!opened) return std::unexpected(std::move(opened.error()));
  return OpenedArchiveFile{std::move(opened->reader), opened->file};
}

}  // namespace kdr
