// The C interface's reading side: status texts, archives and entry iterators.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "kelvadorin/capi/internal.hpp"
#include "kelvadorin/dat/archive/reader.hpp"
#include "kelvadorin/dat/version.hpp"
#include "kelvadorin/tools/image/png_encode.hpp"
#include "kelvadorin/tools/inspect/texture_lookup.hpp"
#include "kelvadorin/tools/inspect/entry_lookup.hpp"
#include "kelvadorin/tools/inspect/namespace_check.hpp"
#include "kelvadorin/tools/input/archive_open.hpp"
#include "kelvadorin/tools/net/archive_url.hpp"
#include "kelvadorin/tools/net/http_source.hpp"

namespace kdr::capi {

// The one table from the tools' error codes to the C statuses.
int status_of(ErrorCode code) noexcept {
  // Every ToolError and DatError reaches a C status through this switch; ErrorCode::Other, and any
  // value not listed, falls through to the final return and becomes KDR_ERR_OTHER.
  switch (code) {
    case ErrorCode::NotFound: return KDR_ERR_NOT_FOUND;
    case ErrorCode::InvalidArgument: return KDR_ERR_INVALID_ARGUMENT;
    case ErrorCode::InvalidNamespace: return KDR_ERR_INVALID_NAMESPACE;
    // Corruption is reported as KDR_ERR_FORMAT, the same status a file that is no archive at all
    // gets.
    case ErrorCode::Corruption: return KDR_ERR_FORMAT;
    case ErrorCode::Io: return KDR_ERR_IO;
    // What a call does not handle, such as a texture that is not a picture.
    case ErrorCode::Unsupported: return KDR_ERR_UNSUPPORTED;
    case ErrorCode::TooLarge: return KDR_ERR_TOO_LARGE;
    case ErrorCode::Duplicate: return KDR_ERR_DUPLICATE;
    case ErrorCode::OutOfMemory: return KDR_ERR_NO_MEMORY;
    case ErrorCode::Cancelled: return KDR_ERR_CANCELLED;
    case ErrorCode::Other: break;
  }
  return KDR_ERR_OTHER;
}

// A DatError is first reduced to an ErrorCode by error_code_of, so both overloads share the one
// table.
int status_of(const DatError& error) noexcept { return status_of(error_code_of(error)); }
int status_of(const ToolError& error) noexcept { return status_of(error.code()); }

namespace {

// What an archive handle and its iterators share; immutable after open.
struct OpenArchive {
  KdrReader reader;
  std::string name;  // the path or URL it was opened by, as messages show it (shown_url)
  // Stays nullptr for a local file; kdr_archive_interrupt tests it to decide whether there is
  // anything to interrupt.
  const kdr::HttpSource* served = nullptr;  // the reader's source, for a URL
};

template <size_t N>
void copy_label(char (&out)[N], std::string_view label) noexcept {
  // The out arrays are the C structs' label fields, which must hold KDR_NAMESPACE_MAX bytes plus
  // the NUL.
  static_assert(N == KDR_NAMESPACE_MAX + 1);
  // A longer label is cut at 32 bytes rather than overrunning the array; the NUL then goes at
  // out[32].
  const size_t n = std::min(label.size(), size_t{KDR_NAMESPACE_MAX});
  std::memcpy(out, label.data(), n);
  out[n] = '\0';
}

void fill_entry(kdr_entry& out, const KdrEntry& e) noexcept {
  copy_label(out.namespace_label, e.namespace_label());
  // comp_size becomes stored_size, the payload's bytes as stored in the file.
  out.file_id = e.file_id;
  out.type_id = e.type_id;
  out.size = e.size;
  out.stored_size = e.comp_size;
  out.flags = e.flags;
}

// Builds the entry key that messages show, the label, a colon and 0x followed by hex_id of the id,
// in the namespace:0xFILEID form the header's examples use.
std::string key_text(std::string_view label, uint32_t file_id) { return fmt::format("{}:0x{}", label, hex_id(file_id)); }

// A malloc'd buffer filled piece by piece; growth follows the bytes really
// decoded, never only the size an entry claims.
class CallerBuffer {
 public:
  // Frees whatever was not handed over by release; after a release data_ is nullptr, so nothing is
  // freed twice.
  ~CallerBuffer() { std::free(data_); }
  bool append(ByteView piece, uint64_t expected) noexcept {
    const size_t needed = size_ + piece.size();
    if (needed > capacity_) {
      // Doubles the capacity with a 64 KiB floor, then caps it at the larger of the claimed size
      // and what is needed. Example: empty buffer, a 500-byte piece, expected 1000: max(0, 65536)
      // = 65536, min(65536, 1000) = 1000, so 1000 bytes are allocated. If bytes beyond the claim
      // then arrive, say 500 more, growth stops at exactly 1500.
      size_t grown = std::max<size_t>(capacity_ * 2, 64 * 1024);
      grown = std::min<uint64_t>(grown, std::max<uint64_t>(expected, needed));
      // Guarantees the piece fits even when expected is smaller than the bytes already decoded.
      grown = std::max(grown, needed);
      void* p = std::realloc(data_, grown);
      // On failure data_ is left as it was, still owned and freed by the destructor.
      if (!p) return false;
      data_ = static_cast<uint8_t*>(p);
      capacity_ = grown;
    }
    // An empty piece skips memcpy, since data_ may still be null at that point.
    if (!piece.empty()) std::memcpy(data_ + size_, piece.data(), piece.size());
    size_ = needed;
    return true;
  }
  // Hands the bytes over; never NULL on success, even when empty.
  uint8_t* release() noexcept {
    // A malloc(1) for a buffer that never received a byte; the caller frees it with kdr_bytes_free
    // like any other.
    if (!data_) data_ = static_cast<uint8_t*>(std::malloc(1));
    uint8_t* out = data_;
    data_ = nullptr;
    return out;
  }
  size_t size() const noexcept { return size_; }

 private:
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

}  // namespace
}  // namespace kdr::capi

using namespace kdr::capi;

// open is shared so that iterators keep the reader alive after kdr_archive_close deletes this
// handle; errors is mutable because the read functions take a const handle yet still record
// failures.
struct kdr_archive {
  std::shared_ptr<const OpenArchive> open;
  mutable ThreadMessages errors;

  // Records the message for the calling thread and hands the OS error number to with_os_code
  // together with the status.
  int fail(int status, std::string_view message, int os_code = 0) const noexcept {
    errors.set(message);
    return with_os_code(status, os_code);
  }
  // A failure of the tools, in their words, its status from the one table.
  int fail(const kdr::ToolError& error) const noexcept {
    // display() builds a string and may throw; the fallback keeps the same status and OS code and
    // records only kOutOfMemory.
    try {
      return fail(status_of(error), error.display(), error.os_code());
    } catch (...) {
      return fail(status_of(error), kOutOfMemory, error.os_code());
    }
  }
  template <class Body>
  int run(Body&& body) const noexcept {
    // Runs body through guarded, giving it a recorder that stores any message on this thread's
    // slot of errors.
    return guarded([this](std::string_view m) noexcept { errors.set(m); }, std::forward<Body>(body));
  }
};

// open is declared before it, so it is destroyed first and its reader is still alive while that
// happens.
struct kdr_entry_iter {
  std::shared_ptr<const OpenArchive> open;
  kdr::KdrReader::EntryIterator it;
  Message error;
};

extern "C" {

// The header's flag constants are checked at build time against the library's own values.
static_assert(KDR_FLAG_ZSTD == kdr::FLAG_ZSTD && KDR_FLAG_RESERVED == kdr::FLAG_RESERVED &&
              KDR_FLAG_MARKER_SHIFT == kdr::FLAG_MARKER_SHIFT && KDR_FLAG_MARKER_MAX == kdr::FLAG_MARKER_MAX);

kdr_flag_bits kdr_entry_flag_bits(void) noexcept {
  return {KDR_FLAG_ZSTD, KDR_FLAG_RESERVED, KDR_FLAG_MARKER_SHIFT, KDR_FLAG_MARKER_MAX};
}

const char* kdr_status_text(int status) noexcept {
  switch (status) {
    case KDR_OK: return "ok";
    case KDR_ERR_NOT_FOUND: return "not found";
    case KDR_ERR_INVALID_ARGUMENT: return "invalid argument";
    case KDR_ERR_INVALID_NAMESPACE: return "invalid namespace";
    case KDR_ERR_DUPLICATE: return "duplicate entry";
    case KDR_ERR_IO: return "input/output error";
    // Also a payload that fails its integrity check: not only a file that is no archive.
    case KDR_ERR_FORMAT: return "damaged data, or not a KDR archive";
    case KDR_ERR_STATE: return "writer already finished or abandoned";
    case KDR_ERR_NO_MEMORY: return "out of memory";
    case KDR_ERR_OTHER: return "other error";
    case KDR_ERR_CANCELLED: return "cancelled";
    case KDR_ERR_UNSUPPORTED: return "unsupported";
    case KDR_ERR_TOO_LARGE: return "too large";
    // Any number that is not a known status gets this text rather than NULL.
    default: return "unknown status";
  }
}

const char* kdr_version(void) noexcept {
  // A view of a string literal, so NUL-terminated.
  return kdr::library_version().data();
}

void kdr_string_free(char* message) noexcept { std::free(message); }
void kdr_bytes_free(uint8_t* data) noexcept { std::free(data); }

namespace {

// `null_path` and `null_out` are the messages for a NULL argument, named for the caller's function.
int open_archive_handle(const char* path, const kdr::HttpOptions& http, kdr_archive** out, char** error,
                        const char* null_path, const char* null_out) noexcept {
  // Cleared before the argument checks, so *out is NULL after every failure, including a NULL
  // path.
  if (out) *out = nullptr;
  const OutParameterError report(error);
  if (!path || !out) {
    report(!path ? null_path : null_out);
    // Argument errors carry EINVAL as their OS code.
    return with_os_code(KDR_ERR_INVALID_ARGUMENT, EINVAL);
  }
  return guarded(report, [&]() -> int {
    // Opened as the kdr command opens it, so the caller reads the same
    // diagnosis: what the file is when it cannot be an archive, the URL of a
    // failed request, the path before every other failure.
    auto opened = kdr::open_archive_served(path, {.http = http});
    if (!opened) {
      report(opened.error().display());
      return with_os_code(status_of(opened.error()), opened.error().os_code());
    }
    // The unique_ptr frees the handle if make_shared throws; ownership passes to the caller only
    // after everything has been built.
    auto handle = std::make_unique<kdr_archive>();
    handle->open = std::make_shared<const OpenArchive>(
        OpenArchive{std::move(opened->reader), kdr::shown_url(path), opened->served});
    *out = handle.release();
    return KDR_OK;
  });
}

}  // namespace

int kdr_archive_open(const char* path, kdr_archive** out, char** error) noexcept {
  return open_archive_handle(path, {}, out, error, "kdr_archive_open: path is NULL", "kdr_archive_open: out is NULL");
}

int kdr_archive_open_with_timeout(const char* path, uint32_t timeout_seconds, kdr_archive** out,
                                  char** error) noexcept {
  kdr::HttpOptions http;
  // 0 leaves HttpOptions' default timeout in place.
  if (timeout_seconds > 0) http.timeout_seconds = static_cast<long>(timeout_seconds);
  return open_archive_handle(path, http, out, error, "kdr_archive_open_with_timeout: path is NULL",
                             "kdr_archive_open_with_timeout: out is NULL");
}

void kdr_archive_close(kdr_archive* archive) noexcept { delete archive; }

void kdr_archive_interrupt(const kdr_archive* archive) noexcept {
  // Reads the shared OpenArchive through a const handle; a local archive has served == nullptr, so
  // nothing happens.
  if (archive && archive->open->served) archive->open->served->interrupt();
}

const char* kdr_archive_last_error(const kdr_archive* archive) noexcept {
  return archive ? archive->errors.get() : kNullHandle;
}

int kdr_archive_header(const kdr_archive* archive, kdr_header* out) noexcept {
  // With no handle there is nowhere to record a message, so only the status comes back.
  if (!archive) return KDR_ERR_INVALID_ARGUMENT;
  if (!out) return archive->fail(KDR_ERR_INVALID_ARGUMENT, "kdr_archive_header: out is NULL");
  const auto& h = archive->open->reader.header();
  *out = kdr_header{};
  out->version = h.version;
  out->entry_count = h.entry_count;
  out->index_offset = h.index_offset;
  out->metadata_size = h.metadata_size;
  // The length comes from the reader, not from a header field.
  out->file_length = archive->open->reader.file_length();
  return KDR_OK;
}

int kdr_archive_namespace_count(const kdr_archive* archive, size_t* count) noexcept {
  if (!archive) return KDR_ERR_INVALID_ARGUMENT;
  if (!count) return archive->fail(KDR_ERR_INVALID_ARGUMENT, "kdr_archive_namespace_count: count is NULL");
  *count = archive->open->reader.namespaces().size();
  return KDR_OK;
}

int kdr_archive_namespace_at(const kdr_archive* archive, size_t index, kdr_namespace* out) noexcept {
  if (!archive) return KDR_ERR_INVALID_ARGUMENT;
  if (!out) return archive->fail(KDR_ERR_INVALID_ARGUMENT, "kdr_archive_namespace_at: out is NULL");
  // Wrapped in run because building the range message with fmt::format can throw.
  return archive->run([&]() -> int {
    const auto& spans = archive->open->reader.namespaces();
    // Example: with 3 namespaces, indices 0 to 2 succeed and 3 fails with
    // KDR_ERR_INVALID_ARGUMENT.
    if (index >= spans.size())
      return archive->fail(KDR_ERR_INVALID_ARGUMENT,
                           fmt::format("namespace index {} is out of range: the archive has {}", index, spans.size()));
    *out = kdr_namespace{};
    copy_label(out->label, spans[index].namespace_label());
    out->start = spans[index].start_index;
    out->count = spans[index].entry_count;
    return KDR_OK;
  });
}

int kdr_archive_find(const kdr_archive* archive, const char* namespace_label, uint32_t file_id,
                     kdr_entry* out) noexcept {
  if (!archive) return KDR_ERR_INVALID_ARGUMENT;
  // When both are NULL the message names out.
  if (!namespace_label || !out)
    return archive->fail(KDR_ERR_INVALID_ARGUMENT,
                         !out ? "kdr_archive_find: out is NULL" : "kdr_archive_find: namespace_label is NULL");
  return archive->run([&]() -> int {
    // look_up_entry produces the label checks and the not-found error, worded with the archive's
    // name.
    auto entry = kdr::look_up_entry(archive->open->reader, namespace_label, file_id, archive->open->name);
    if (!entry) return archive->fail(entry.error());
    *out = kdr_entry{};
    fill_entry(*out, *entry);
    return KDR_OK;
  });
}

int kdr_archive_read(const kdr_archive* archive, const char* namespace_label, uint32_t file_id, uint8_t** data,
                     size_t* size) noexcept {
  if (!archive) return KDR_ERR_INVALID_ARGUMENT;
  if (!namespace_label || !data || !size)
    return archive->fail(KDR_ERR_INVALID_ARGUMENT, !namespace_label ? "kdr_archive_read: namespace_label is NULL"
                                                                    : "kdr_archive_read: data or size is NULL");
  return archive->run([&]() -> int {
    const auto& reader = archive->open->reader;
    auto entry = kdr::look_up_entry(reader, namespace_label, file_id, archive->open->name);
    if (!entry) return archive->fail(entry.error());
    // Each decoded piece is appended as it arrives; entry->size is only a hint for growth.
    CallerBuffer buffer;
    bool out_of_memory = false;
    // A failed append returns an error from the callback, which stops stream_entry.
    auto streamed = kdr::stream_entry(reader, *entry, archive->open->name, [&](kdr::ByteView piece) -> kdr::Status {
      if (buffer.append(piece, entry->size)) return {};
      out_of_memory = true;
      return std::unexpected(kdr::DatError::other(kOutOfMemory));
    });
    // Checked before streamed, because streamed then holds only the generic DatError::other; this
    // turns it into KDR_ERR_NO_MEMORY with ENOMEM, naming the archive, the key and the claimed
    // size.
    if (out_of_memory)
      return archive->fail(KDR_ERR_NO_MEMORY,
                           fmt::format("{}: {}: out of memory for {} bytes", archive->open->name,
                                       key_text(namespace_label, file_id), entry->size),
                           ENOMEM);
    if (!streamed) return archive->fail(streamed.error());
    const size_t n = buffer.size();
    uint8_t* bytes = buffer.release();
    // Reached only when the 1-byte allocation for an empty resource fails; *data and *size are
    // still untouched.
    if (!bytes) return archive->fail(KDR_ERR_NO_MEMORY, kOutOfMemory, ENOMEM);
    *data = bytes;
    *size = n;
    return KDR_OK;
  });
}

int kdr_entries_begin(const kdr_archive* archive, const char* namespace_label, kdr_entry_iter** out) noexcept {
  if (!archive) return KDR_ERR_INVALID_ARGUMENT;
  if (!out) return archive->fail(KDR_ERR_INVALID_ARGUMENT, "kdr_entries_begin: out is NULL");
  *out = nullptr;
  return archive->run([&]() -> int {
    const auto& reader = archive->open->reader;
    kdr::KdrNamespaceIndexEntry span{};
    // A NULL label walks every index record; otherwise only that namespace's span.
    if (namespace_label) {
      if (auto held = kdr::require_namespace(reader, namespace_label, archive->open->name); !held)
        return archive->fail(held.error());
      // require_namespace has already confirmed the label is present, so this loop sets span to
      // the span carrying that label.
      for (const auto& s : reader.namespaces())
        if (s.namespace_label() == namespace_label) span = s;
    }
    // The iterator copies the shared OpenArchive, which keeps the reader it walks alive.
    auto iter = std::make_unique<kdr_entry_iter>(
        kdr_entry_iter{archive->open, namespace_label ? reader.entries(span) : reader.entries(), {}});
    *out = iter.release();
    return KDR_OK;
  });
}

int kdr_entries_next(kdr_entry_iter* iter, kdr_entry* out, int* has_entry) noexcept {
  if (!iter) return KDR_ERR_INVALID_ARGUMENT;
  // Iterator failures go to the iterator's own single message, not to the archive's.
  auto record = [iter](std::string_view m) noexcept { iter->error.set(m); };
  if (!out || !has_entry) {
    record("kdr_entries_next: out or has_entry is NULL");
    return KDR_ERR_INVALID_ARGUMENT;
  }
  return guarded(record, [&]() -> int {
    // The position is read before next() advances it, so the message names the record that failed.
    const uint64_t position = iter->it.position();
    auto next = iter->it.next();
    if (!next) {
      record(fmt::format("{}: index record {}: {}", iter->open->name, position, next.error().display()));
      return with_os_code(status_of(next.error()), os_code_of(next.error()));
    }
    // Success with no value marks the end of the walk; *out is left untouched.
    if (!*next) {
      *has_entry = 0;
      return KDR_OK;
    }
    *out = kdr_entry{};
    fill_entry(*out, **next);
    *has_entry = 1;
    return KDR_OK;
  });
}

const char* kdr_entries_last_error(const kdr_entry_iter* iter) noexcept {
  return iter ? iter->error.c_str() : kNullHandle;
}

// Deleting the iterator drops its share of OpenArchive, and the reader is freed once no one else
// holds it.
void kdr_entries_free(kdr_entry_iter* iter) noexcept { delete iter; }

int kdr_archive_texture(const kdr_archive* archive, const char* namespace_label, uint32_t file_id, uint32_t* width,
                        uint32_t* height, uint8_t** rgba, size_t* size) noexcept {
  if (!archive) return KDR_ERR_INVALID_ARGUMENT;
  if (!namespace_label || !width || !height || !rgba || !size)
    return archive->fail(KDR_ERR_INVALID_ARGUMENT, !namespace_label
                                                       ? "kdr_archive_texture: namespace_label is NULL"
                                                       : "kdr_archive_texture: width, height, rgba or size is NULL");
  return archive->run([&]() -> int {
    // Builds the KDR_ERR_NO_MEMORY failure, with ENOMEM and the entry's key, for both allocations
    // below.
    auto out_of_memory = [&](std::string_view what) {
      return archive->fail(KDR_ERR_NO_MEMORY,
                           fmt::format("{}: {}: out of memory for {}", archive->open->name,
                                       key_text(namespace_label, file_id), what),
                           ENOMEM);
    };
    // Held in an optional so that only the draw_picture call sits inside the try and a bad_alloc
    // from it can be caught.
    std::optional<kdr::ToolResult<kdr::DrawnPicture>> drawn;
    // The decoded picture is the one large allocation: named like a failed read.
    try {
      drawn.emplace(kdr::draw_picture(archive->open->reader, namespace_label, file_id, archive->open->name));
    } catch (const std::bad_alloc&) {
      return out_of_memory("its picture");
    }
    auto& picture = *drawn;
    if (!picture) return archive->fail(picture.error());
    const kdr::RgbaImage& image = picture->image;
    const size_t n = image.rgba.size();
    // Copied into malloc'd memory so the caller releases it with kdr_bytes_free.
    auto* bytes = static_cast<uint8_t*>(std::malloc(n));
    if (!bytes) return out_of_memory(fmt::format("a picture of {} bytes", n));
    std::memcpy(bytes, image.rgba.data(), n);
    *width = image.width;
    *height = image.height;
    *rgba = bytes;
    *size = n;
    return KDR_OK;
  });
}

int kdr_png_write(const char* path, const uint8_t* rgba, uint32_t width, uint32_t height, char** error) noexcept {
  const OutParameterError report(error);
  // A width or height of 0 is refused as no pixels, ahead of any allocation.
  if (!path || !rgba || width == 0 || height == 0) {
    report(!path ? "kdr_png_write: path is NULL" : !rgba ? "kdr_png_write: rgba is NULL" : "kdr_png_write: no pixels");
    return KDR_ERR_INVALID_ARGUMENT;
  }
  return guarded(report, [&]() -> int {
    kdr::RgbaImage image{width, height, {}};
    // Four bytes per pixel, with the product taken in size_t: a 2 by 3 image copies 24 bytes from
    // rgba.
    image.rgba.assign(rgba, rgba + size_t{4} * width * height);
    auto written = kdr::write_png_file(image, path);
    if (!written) {
      // The message names the target path ahead of the tools' own text.
      report(fmt::format("cannot write {}: {}", path, written.error().display()));
      return with_os_code(status_of(written.error()), written.error().os_code());
    }
    return KDR_OK;
  });
}

}  // extern "C"
