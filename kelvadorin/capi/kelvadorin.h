/*
 * kelvadorin.h: the C interface of libkelvadorin, for reading and writing KDR
 * archives from C and from languages with a C foreign-function interface.
 *
 * Conventions
 *   - Every function that can fail returns an int status: KDR_OK (0) or one of
 *     the KDR_ERR_* kinds below. Nothing is thrown and nothing exits the
 *     process; running out of memory is KDR_ERR_NO_MEMORY.
 *   - Handles are opaque. Out-parameters are written only on success, except
 *     where a function says otherwise. A NULL handle or out-parameter gives
 *     KDR_ERR_INVALID_ARGUMENT (recorded on the handle when there is one).
 *   - Strings passed in are NUL-terminated UTF-8. Namespace labels are 1 to 32
 *     bytes (KDR_NAMESPACE_MAX) of valid UTF-8.
 *   - Memory handed to the caller is released with the matching function:
 *     kdr_bytes_free for resource bytes, kdr_string_free for error messages.
 *
 * Error messages
 *   Open and create report their message through an optional `char **error`
 *   out-parameter (the caller frees it). Every other failure records its
 *   message on the handle it was called on, read with *_last_error:
 *   - An archive handle keeps one message per calling thread, so several
 *     threads reading through one archive each see their own last failure and
 *     never one another's. kdr_archive_last_error returns the message of the
 *     calling thread's most recent failed call on that handle.
 *   - Writer and entry-iterator handles are used by one thread at a time and
 *     keep one message each.
 *   Messages name what they concern as the kdr command does: the archive, and
 *   the entry as namespace:0xFILEID, e.g.
 *     "world.kdr is 10 bytes, too short for a KDR archive"
 *     "world.kdr: vuz/portal:0x06000001: Failed to recover compressed file 06000001"
 *     "vuz/portal:0x0E00000E not found in world.kdr"
 *   A message is "" until the first failure; successful calls leave it as it
 *   was. The returned pointer stays valid until the same thread's next call on
 *   the same handle, or until the handle is released. For a NULL handle the
 *   *_last_error functions return a fixed text.
 *   After a call that fails with KDR_ERR_IO, errno holds the operating
 *   system's error number behind the failure (ENOENT for a missing file,
 *   EACCES, EISDIR for a folder, EIO, ...), or 0 when there was none (a
 *   fifo or device given as an archive, a failed HTTP request).
 *
 * Threading
 *   - kdr_archive: after kdr_archive_open returns, every kdr_archive_* read
 *     function may be called on the same handle from several threads at once.
 *     kdr_archive_close must not race with any other call on that handle.
 *   - kdr_entry_iter and kdr_writer: one thread at a time per handle; distinct
 *     handles are independent.
 */
#ifndef KELVADORIN_H
#define KELVADORIN_H

#include <stddef.h>
#include <stdint.h>

#if defined(KDR_CAPI_BUILDING)
#define KDR_API __attribute__((visibility("default")))
#else
#define KDR_API
#endif
/* Nothing crosses the interface as an exception; C++ callers may rely on it. */
#ifdef __cplusplus
#define KDR_NOEXCEPT noexcept
#else
#define KDR_NOEXCEPT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Status codes. */
enum {
  KDR_OK = 0,
  KDR_ERR_NOT_FOUND = 1,         /* no entry with that namespace and file id */
  KDR_ERR_INVALID_ARGUMENT = 2,  /* a NULL pointer where one is required, an index out of range */
  KDR_ERR_INVALID_NAMESPACE = 3, /* label empty, over 32 bytes, or not valid UTF-8 */
  KDR_ERR_DUPLICATE = 4,         /* the writer already holds that namespace and file id */
  KDR_ERR_IO = 5,                /* the operating system refused a read, write or open */
  KDR_ERR_FORMAT = 6,            /* not a KDR file, unsupported version, or corrupt data */
  KDR_ERR_STATE = 7,             /* the writer was already finished or abandoned */
  KDR_ERR_NO_MEMORY = 8,         /* an allocation failed */
  KDR_ERR_OTHER = 9,             /* anything else, e.g. a resource of 4 GiB or more */
  KDR_ERR_CANCELLED = 10,        /* the caller's progress callback asked the run to stop */
  KDR_ERR_UNSUPPORTED = 11,      /* well-formed, but not something the call handles: a record with no picture */
  KDR_ERR_TOO_LARGE = 12         /* more than the call's budget: a picture of more pixels than it draws */
};

#define KDR_NAMESPACE_MAX 32
/* Entry flags: bit 0 (KDR_FLAG_ZSTD) says the payload is stored as a zstd
 * frame, bit 1 (KDR_FLAG_RESERVED) is always clear, and bits 2 to 7 hold a
 * producer marker, (flags >> KDR_FLAG_MARKER_SHIFT), 0 to KDR_FLAG_MARKER_MAX.
 * The library is built with a check that these equal its own. */
#define KDR_FLAG_ZSTD 0x01u
#define KDR_FLAG_RESERVED 0x02u
#define KDR_FLAG_MARKER_SHIFT 2u
#define KDR_FLAG_MARKER_MAX 0x3Fu

/* The same values, for callers that reach the library without this header
 * (a foreign-function interface). */
typedef struct kdr_flag_bits {
  uint8_t zstd;
  uint8_t reserved;
  uint8_t marker_shift;
  uint8_t marker_max;
} kdr_flag_bits;

KDR_API kdr_flag_bits kdr_entry_flag_bits(void) KDR_NOEXCEPT;

/*
 * The library's version, "MAJOR.MINOR.PATCH", the one `kdr --version` prints:
 * that of the library actually loaded, which may differ from the header a
 * program was compiled against. A static string; never NULL.
 */
KDR_API const char *kdr_version(void) KDR_NOEXCEPT;

/* A short fixed description of a status code ("not found", ...); never NULL. */
KDR_API const char *kdr_status_text(int status) KDR_NOEXCEPT;

/* Record kinds, named as kdr names them (kdr ls --kind, kdr show --as, the
 * "kind" of kdr ls --json). kdr_kind_name: the name of a type id ("setup" for
 * 0x02, "kinematics" for 0xFFFFFF01), or NULL for a type id without one.
 * kdr_kind_names: every name in code order, comma separated. Both texts are
 * static and never freed. */
KDR_API const char *kdr_kind_name(uint32_t type_id) KDR_NOEXCEPT;
KDR_API const char *kdr_kind_names(void) KDR_NOEXCEPT;
/* Reads a record kind as kdr's options do: a name ("motion-table") or a type id
 * in hexadecimal with or without 0x ("0x09", "9", "0xFFFFFF01"). KDR_OK with
 * *type_id set; KDR_ERR_INVALID_ARGUMENT for a NULL pointer or a text that is
 * neither, *type_id then unchanged. */
KDR_API int kdr_parse_kind(const char *text, uint32_t *type_id) KDR_NOEXCEPT;

/* One index record. */
typedef struct kdr_entry {
  char namespace_label[KDR_NAMESPACE_MAX + 1]; /* NUL-terminated */
  uint32_t file_id;
  uint32_t type_id;
  uint32_t size;        /* bytes of the resource */
  uint32_t stored_size; /* bytes of the payload in the file (compressed or raw) */
  uint8_t flags;        /* KDR_FLAG_ZSTD; bits 2 to 7 are a producer marker */
} kdr_entry;

/* The archive's header fields, plus the file's length. */
typedef struct kdr_header {
  uint32_t version;
  uint32_t entry_count;
  uint64_t index_offset;
  uint32_t metadata_size;
  uint64_t file_length;
} kdr_header;

/* One namespace: its label and its span of the index. */
typedef struct kdr_namespace {
  char label[KDR_NAMESPACE_MAX + 1]; /* NUL-terminated */
  uint32_t start;                    /* index position of its first entry */
  uint32_t count;                    /* number of its entries */
} kdr_namespace;

typedef struct kdr_archive kdr_archive;
typedef struct kdr_entry_iter kdr_entry_iter;
typedef struct kdr_writer kdr_writer;

/* Releases a message received through an `error` out-parameter. NULL is ignored. */
KDR_API void kdr_string_free(char *message) KDR_NOEXCEPT;
/* Releases bytes received from kdr_archive_read. NULL is ignored. */
KDR_API void kdr_bytes_free(uint8_t *data) KDR_NOEXCEPT;

/* ---- Reading ---------------------------------------------------------- */

/*
 * Opens the archive at `path`, validating its header and namespace metadata.
 * `path` may be an http:// or https:// URL: the archive is then read where it
 * is served, with HTTP range requests (30 s timeout, see
 * kdr_archive_open_with_timeout; certificates checked against the system's
 * store); a failed request gives KDR_ERR_IO with a message naming the URL
 * without its user information or query values, e.g. "<url>: not found (HTTP
 * 404)".
 * On success stores a new handle in *out (release it with kdr_archive_close).
 * On failure sets *out to NULL and, when `error` is not NULL, stores in *error
 * a message naming the cause (free it with kdr_string_free; it is NULL when
 * even the message could not be allocated). On success *error is set to NULL.
 * The message is the one `kdr info` prints for the same file. Missing or
 * unreadable files, folders, fifos and devices give KDR_ERR_IO ("cannot open
 * world.kdr: no such file", "world.kdr is a directory, not a KDR archive
 * file"; errno says which); files that are not
 * KDR archives, too short or corrupt give KDR_ERR_FORMAT ("world.kdr is 10
 * bytes, too short for a KDR archive", "world.kdr looks like a game container
 * file, not a KDR archive; kdr convert reads it").
 */
KDR_API int kdr_archive_open(const char *path, kdr_archive **out, char **error) KDR_NOEXCEPT;

/*
 * kdr_archive_open with the timeout of a URL's requests: a request fails when
 * no byte comes for `timeout_seconds` (at least 1; 0 means the default, 30),
 * or when it takes longer than that plus one second per 16 KiB asked for, so
 * that a server sending a byte now and then cannot hold the caller for ever
 * ("<url>: the server is too slow: ..."). A local file opens as with
 * kdr_archive_open.
 */
KDR_API int kdr_archive_open_with_timeout(const char *path, uint32_t timeout_seconds, kdr_archive **out,
                                          char **error) KDR_NOEXCEPT;

/*
 * Releases the handle. Iterators made from it stay usable until they are
 * freed. NULL is ignored. Must not race with other calls on the handle.
 */
KDR_API void kdr_archive_close(kdr_archive *archive) KDR_NOEXCEPT;

/*
 * For an archive opened by URL: ends within a second every read of it
 * waiting on the server, and fails every later one, with KDR_ERR_IO and
 * "<url>: the archive is closed". For a caller about to close the handle
 * while other threads read (wait for them, then kdr_archive_close). Safe
 * from any thread at any time; does nothing for a local file or NULL.
 */
KDR_API void kdr_archive_interrupt(const kdr_archive *archive) KDR_NOEXCEPT;

/* The calling thread's last failure on this handle (see "Error messages"). */
KDR_API const char *kdr_archive_last_error(const kdr_archive *archive) KDR_NOEXCEPT;

/* Copies the header fields into *out. */
KDR_API int kdr_archive_header(const kdr_archive *archive, kdr_header *out) KDR_NOEXCEPT;

/* Stores the number of namespaces in *count. */
KDR_API int kdr_archive_namespace_count(const kdr_archive *archive, size_t *count) KDR_NOEXCEPT;

/*
 * Copies namespace `index` (0-based, in index order) into *out;
 * KDR_ERR_INVALID_ARGUMENT when index >= the count.
 */
KDR_API int kdr_archive_namespace_at(const kdr_archive *archive, size_t index,
                                     kdr_namespace *out) KDR_NOEXCEPT;

/*
 * Finds the entry of (`namespace_label`, `file_id`) and copies it into *out.
 * KDR_ERR_NOT_FOUND when the archive has no such entry (including when it has
 * no such namespace); KDR_ERR_INVALID_NAMESPACE when the label is not valid.
 */
KDR_API int kdr_archive_find(const kdr_archive *archive, const char *namespace_label, uint32_t file_id,
                             kdr_entry *out) KDR_NOEXCEPT;

/*
 * Reads the bytes of (`namespace_label`, `file_id`), decompressed. On success
 * *data holds a new buffer of *size bytes that the caller releases with
 * kdr_bytes_free; *data is not NULL even for an empty resource. On failure
 * *data and *size are left as they were. Errors as
 * kdr_archive_find, plus KDR_ERR_FORMAT for a payload that does not decode to
 * the entry's size or, when the archive has an integrity manifest listing the
 * entry, whose bytes do not match its hash (the message names the entry and
 * both hashes), and KDR_ERR_NO_MEMORY, naming the archive and the entry.
 */
KDR_API int kdr_archive_read(const kdr_archive *archive, const char *namespace_label, uint32_t file_id,
                             uint8_t **data, size_t *size) KDR_NOEXCEPT;

/*
 * Decodes the picture of (`namespace_label`, `file_id`): a texture record, or
 * the first texture of a surface texture record. On success *width and
 * *height hold its size and *rgba a new buffer of *size = width * height * 4
 * bytes, red, green, blue and alpha per pixel, rows top to bottom, that the
 * caller releases with kdr_bytes_free. On failure the out-parameters are left
 * as they were. Errors as kdr_archive_read (KDR_ERR_NOT_FOUND for a key the
 * archive lacks, whatever kind its id would be), plus KDR_ERR_OTHER for a
 * record that is not a picture (not a texture, a paletted or unknown pixel
 * format, less data than its size needs), its reason in
 * kdr_archive_last_error, naming the texture by the key it was read by.
 */
KDR_API int kdr_archive_texture(const kdr_archive *archive, const char *namespace_label, uint32_t file_id,
                                uint32_t *width, uint32_t *height, uint8_t **rgba, size_t *size) KDR_NOEXCEPT;

/*
 * Writes `width` * `height` pixels of RGBA (as kdr_archive_texture returns
 * them) to `path` as a PNG file, atomically: the file is the old one or the
 * complete new one. On failure stores a message in *error when `error` is not
 * NULL (free it with kdr_string_free); on success *error is set to NULL.
 * KDR_ERR_INVALID_ARGUMENT for NULL pointers or no pixels, KDR_ERR_IO when the
 * file cannot be written.
 */
KDR_API int kdr_png_write(const char *path, const uint8_t *rgba, uint32_t width, uint32_t height,
                          char **error) KDR_NOEXCEPT;

/* ---- Updating ------------------------------------------------------- */

/* What kdr_sync did: the figures `kdr sync` prints. */
typedef struct kdr_sync_result {
  uint64_t entries;            /* entries of the source */
  uint64_t reused_from_target; /* entries copied from the target's old file */
  uint64_t from_seeds;         /* entries copied from a seed */
  uint64_t downloaded;         /* entries that came from the source */
  uint64_t bytes_received;     /* from the network (or read from a local source) */
  uint64_t requests;           /* HTTP requests made */
  uint64_t fetched_bytes;      /* stored bytes fetched from the source */
  uint64_t resumed_bytes;      /* taken from an interrupted sync's partial file */
  int source_has_manifest;     /* 0: nothing local could be proven, all was fetched */
} kdr_sync_result;

/*
 * Makes the archive at `target` the archive `source` (a local path or an
 * http:// or https:// URL) byte for byte, as `kdr sync` does: payloads proven
 * equal by decoding and hashing them are copied from the target's old file
 * and from the `seed_count` archives of `seeds` (NULL when 0), the rest
 * fetched; the target is replaced only once complete and checked against the
 * source's integrity manifest, and keeps its old bytes on any failure. A
 * missing target is made. `timeout_seconds` as in kdr_archive_open_with_timeout.
 * On success fills *out (which may be NULL). On failure stores a message in
 * *error when `error` is not NULL (free it with kdr_string_free): a target
 * that is not a KDR archive, or the source's own file, is KDR_ERR_INVALID_ARGUMENT;
 * a source that changed on the server while it was read, KDR_ERR_IO.
 */
KDR_API int kdr_sync(const char *source, const char *target, const char *const *seeds, size_t seed_count,
                     uint32_t timeout_seconds, kdr_sync_result *out, char **error) KDR_NOEXCEPT;

/*
 * Told the bytes of the result written so far and in all, after each piece
 * of a sync; returning non-zero stops the run (as libcurl's transfer-info
 * callback does): kdr_sync_with_progress then returns KDR_ERR_CANCELLED, the
 * target keeps its old bytes and what was downloaded is kept beside it for
 * the next run. Called on the calling thread.
 */
typedef int (*kdr_sync_progress)(uint64_t done, uint64_t total, void *user_data);

/*
 * kdr_sync with a progress callback (`progress` may be NULL) given
 * `user_data`, which also says whether the target already was the source and
 * was left as it was (*unchanged, when `unchanged` is not NULL).
 */
KDR_API int kdr_sync_with_progress(const char *source, const char *target, const char *const *seeds,
                                   size_t seed_count, uint32_t timeout_seconds, kdr_sync_progress progress,
                                   void *user_data, kdr_sync_result *out, int *unchanged,
                                   char **error) KDR_NOEXCEPT;

/*
 * Starts a walk over the index records in index order: all of them when
 * `namespace_label` is NULL, else only that namespace's; a namespace the
 * archive lacks is KDR_ERR_NOT_FOUND, its message naming those it holds. Stores a new iterator in *out (NULL on failure); release it with
 * kdr_entries_free.
 * The iterator keeps what it needs of the archive, so it outlives
 * kdr_archive_close. Failures of this call are recorded on the archive.
 */
KDR_API int kdr_entries_begin(const kdr_archive *archive, const char *namespace_label,
                              kdr_entry_iter **out) KDR_NOEXCEPT;

/*
 * Advances the walk. On KDR_OK, *has_entry is 1 and *out holds the next entry,
 * or *has_entry is 0 after the last one (and *out is untouched). A failed read
 * (KDR_ERR_IO, KDR_ERR_FORMAT) is recorded on the iterator.
 */
KDR_API int kdr_entries_next(kdr_entry_iter *iter, kdr_entry *out, int *has_entry) KDR_NOEXCEPT;

/* The last failure on this iterator (see "Error messages"). */
KDR_API const char *kdr_entries_last_error(const kdr_entry_iter *iter) KDR_NOEXCEPT;

/* Releases the iterator. NULL is ignored. */
KDR_API void kdr_entries_free(kdr_entry_iter *iter) KDR_NOEXCEPT;

/* ---- Writing ---------------------------------------------------------- */

/*
 * Starts an archive that will be the file at `path` once finished. It is
 * written to a new temporary file beside `path` (".NAME.tmp-XXXXXX", locked
 * while the writer lives); kdr_writer_finish puts it in place, and until then
 * the file at `path` is not touched: an existing file keeps its bytes, and an
 * archive open on it (kdr_archive_open) goes on reading them until it is
 * closed, even after the new archive has replaced it. Abandoning removes only
 * the temporary file.
 * When `path` is a symbolic link, the link stays and the file it finally
 * points at is the one replaced. Refused with KDR_ERR_IO, before anything is
 * written: a folder, fifo, device or socket at `path` (never replaced), a
 * missing or unwritable folder, an empty path, a temporary file that cannot
 * be created.
 * On success stores a new handle in *out; release it with kdr_writer_free.
 * On failure sets *out to NULL and reports the message through `error` as
 * kdr_archive_open does.
 */
KDR_API int kdr_writer_create(const char *path, kdr_writer **out, char **error) KDR_NOEXCEPT;

/*
 * The most compression threads a writer uses: a larger count given to
 * kdr_writer_create_threaded is taken as this one.
 */
KDR_API unsigned kdr_max_threads(void) KDR_NOEXCEPT;

/*
 * kdr_writer_create with `threads` compression threads, the caller's among
 * them (0 is taken as 1, more than kdr_max_threads() as that). With more than one, payloads
 * are compressed and written after kdr_writer_add returns: a failure to
 * write one is returned by a later kdr_writer_add or by kdr_writer_finish,
 * and every call after it returns the same failure. The archive's bytes are
 * the same for every count.
 */
KDR_API int kdr_writer_create_threaded(const char *path, unsigned threads, kdr_writer **out,
                                       char **error) KDR_NOEXCEPT;

/*
 * Stores one resource: `size` bytes at `data` (which may be NULL only when
 * size is 0), zstd-compressed when that is strictly shorter. Invalid labels
 * (KDR_ERR_INVALID_NAMESPACE) and a namespace and file id already added
 * (KDR_ERR_DUPLICATE) are refused before anything is written; the writer
 * stays usable after them.
 */
KDR_API int kdr_writer_add(kdr_writer *writer, const char *namespace_label, uint32_t file_id, uint32_t type_id,
                           const void *data, size_t size) KDR_NOEXCEPT;

/*
 * Writes the index and the final header, flushes the temporary file to stable
 * storage, renames it over `path` and flushes the folder, so that after a
 * crash `path` holds the old file or the complete archive. The writer is
 * finished whatever the result: later add, finish and abandon calls fail with
 * KDR_ERR_STATE. When finishing fails (KDR_ERR_IO) the temporary file is
 * removed and the file at `path` is left as it was.
 */
KDR_API int kdr_writer_finish(kdr_writer *writer) KDR_NOEXCEPT;

/*
 * Gives the archive up: closes and removes the temporary file; the file at
 * `path` is left as it was. Later add, finish and abandon calls fail with
 * KDR_ERR_STATE. A temporary file that cannot be removed stays unlocked, and
 * the next writer of the same path removes it.
 */
KDR_API int kdr_writer_abandon(kdr_writer *writer) KDR_NOEXCEPT;

/* The last failure on this writer (see "Error messages"). */
KDR_API const char *kdr_writer_last_error(const kdr_writer *writer) KDR_NOEXCEPT;

/*
 * Releases the handle, abandoning the archive first (its temporary file
 * removed) when it was neither finished nor abandoned. NULL is ignored.
 */
KDR_API void kdr_writer_free(kdr_writer *writer) KDR_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* KELVADORIN_H */
