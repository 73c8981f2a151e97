/* Tests of the C interface, written in plain C11 (plus POSIX for temporary
 * folders, truncation and threads) as a C caller would use it. */
#define _POSIX_C_SOURCE 200809L

#include <dirent.h>
#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kelvadorin/capi/kelvadorin.h"

/* Counters shared by every CHECK macro. A failed check does not stop the run, so later tests still
   execute. main prints both counts and returns 1 if any check failed. */
static int checks = 0;
static int failures = 0;

/* Counts the check and prints the failing expression with its file and line. The do/while(0)
   wrapper makes the macro a single statement, so it can sit under an unbraced if, as the errno and
   finish checks below do, without capturing a following else. */
#define CHECK(cond)                                                     \
  do {                                                                  \
    ++checks;                                                           \
    if (!(cond)) {                                                      \
      ++failures;                                                       \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
    }                                                                   \
  } while (0)

/* A status check that prints both statuses' texts on a mismatch. */
#define CHECK_STATUS(got, want)                                                              \
  do {                                                                                       \
    int got_ = (got);                                                                        \
    ++checks;                                                                                \
    if (got_ != (want)) {                                                                    \
      ++failures;                                                                            \
      fprintf(stderr, "%s:%d: %s gave %d (%s), expected %d (%s)\n", __FILE__, __LINE__, #got, \
              got_, kdr_status_text(got_), (want), kdr_status_text(want));                   \
    }                                                                                        \
  } while (0)

/* A NULL text counts as a failure and prints as "(null)" instead of reaching strstr. The text is
   evaluated once into text_, so a call such as kdr_archive_last_error(a) runs only once per check. */
#define CHECK_CONTAINS(text, part)                                                       \
  do {                                                                                   \
    const char *text_ = (text);                                                          \
    ++checks;                                                                            \
    if (!text_ || !strstr(text_, (part))) {                                              \
      ++failures;                                                                        \
      fprintf(stderr, "%s:%d: \"%s\" does not contain \"%s\"\n", __FILE__, __LINE__,     \
              text_ ? text_ : "(null)", (part));                                         \
    }                                                                                    \
  } while (0)

/* An exact text, both printed on a mismatch. */
#define CHECK_TEXT(text, want)                                                               \
  do {                                                                                   \
    const char *text_ = (text);                                                          \
    ++checks;                                                                            \
    if (!text_ || strcmp(text_, (want)) != 0) {                                          \
      ++failures;                                                                        \
      fprintf(stderr, "%s:%d: \"%s\" is not \"%s\"\n", __FILE__, __LINE__,              \
              text_ ? text_ : "(null)", (want));                                         \
    }                                                                                    \
  } while (0)

/* mkdtemp fills this in main before any test runs. Every test builds its paths under it, and
   temporary_count and remove_folder scan it. Its 64 bytes hold the 25-character template with room
   to spare. */
static char folder[64];

/* snprintf truncates rather than overflows when the folder and name together exceed size. */
static void path_in_folder(char *out, size_t size, const char *name) {
  snprintf(out, size, "%s/%s", folder, name);
}

static int file_exists(const char *path) {
  struct stat st;
  return stat(path, &st) == 0;
}

/* Returns -1 when stat fails, so comparing against an expected size also fails for a missing file. */
static long file_size(const char *path) {
  struct stat st;
  return stat(path, &st) == 0 ? (long)st.st_size : -1;
}

/* The temporary files writers have left in the test folder. */
static int temporary_count(void) {
  int count = 0;
  /* Counts any entry whose name contains ".tmp-", and counts 0 if the folder cannot be opened. The
     folder is shared by all tests, so writer tests that expect 0 or 1 would also see a leftover
     from an earlier test. */
  DIR *d = opendir(folder);
  struct dirent *entry;
  while (d && (entry = readdir(d)) != NULL)
    if (strstr(entry->d_name, ".tmp-")) ++count;
  if (d) closedir(d);
  return count;
}

/* A failed open or a short write is recorded as a failed check. The caller carries on, and the
   file may be absent or partial. */
static void write_file(const char *path, const void *data, size_t size) {
  FILE *f = fopen(path, "wb");
  CHECK(f != NULL);
  if (!f) return;
  CHECK(fwrite(data, 1, size, f) == size);
  fclose(f);
}

/* The resources of the sample archive, added out of order on purpose. */
static unsigned char compressible[4096];
/* Shared by two resources. The 16-byte entry uses all of it; the 5-byte kelvadorin/core entry
   stores only its first five bytes. Reads are compared with these same bytes. */
static const unsigned char raw_bytes[16] = {0x13, 0x9A, 0x7F, 0x01, 0xC4, 0x55, 0xE8, 0x2B,
                                            0x90, 0x3D, 0x66, 0xF1, 0x08, 0xBE, 0x47, 0xD2};

/* One resource as the writer gets it: namespace label, file id, kind and payload. data is NULL
   only when size is 0. */
struct resource {
  const char *label;
  uint32_t file_id;
  uint32_t type_id;
  const unsigned char *data;
  size_t size;
};

/* Four resources in two namespaces. The last one is empty with NULL data, yet test_round_trip
   expects a read of it to return a non-NULL buffer. */
static const struct resource resources[] = {
    {"vuz/portal", 0x0E00000E, 0x0E, compressible, sizeof compressible},
    {"vuz/portal", 0x01000001, 0x01, raw_bytes, sizeof raw_bytes},
    {"kelvadorin/core", 0x4D4F544B, 0x4D, raw_bytes, 5},
    {"vuz/portal", 0x06000000, 0x06, NULL, 0},
};
/* The element count, 4. It serves both as a loop bound and as the expected entry count. */
#define RESOURCE_COUNT (sizeof resources / sizeof resources[0])

/* Index order: namespace bytes, then file id. */
static const size_t index_order[RESOURCE_COUNT] = {2, 1, 3, 0};

/* Adds the resources in array order rather than index order, then finishes. The reader tests
   therefore check that the archive's ordering comes from the writer. Passing &error checks that a
   successful create leaves the message pointer NULL. */
static void write_sample(const char *path) {
  kdr_writer *w = NULL;
  char *error = NULL;
  CHECK_STATUS(kdr_writer_create(path, &w, &error), KDR_OK);
  CHECK(w != NULL && error == NULL);
  for (size_t i = 0; i < RESOURCE_COUNT; ++i) {
    const struct resource *r = &resources[i];
    CHECK_STATUS(kdr_writer_add(w, r->label, r->file_id, r->type_id, r->data, r->size), KDR_OK);
  }
  CHECK_STATUS(kdr_writer_finish(w), KDR_OK);
  kdr_writer_free(w);
}

/* Reads a whole file into a new buffer (NULL on failure); its size in *size. */
static unsigned char *slurp(const char *path, size_t *size) {
  /* If fopen fails, the function returns NULL and leaves *size untouched. */
  FILE *f = fopen(path, "rb");
  if (!f) return NULL;
  long n = file_size(path);
  /* The size comes from stat, not from the open stream. The one spare byte means an empty file
     still gets a buffer from malloc(1) instead of malloc(0). */
  unsigned char *out = n >= 0 ? malloc((size_t)n + 1) : NULL;
  if (out && fread(out, 1, (size_t)n, f) != (size_t)n) {
    free(out);
    out = NULL;
  }
  fclose(f);
  *size = (size_t)n;
  return out;
}

/* Every thread count writes the same bytes: enough resources for several
 * batches of work, a duplicate refused along the way, and finished. */
static void test_threaded_writer(void) {
  /* first holds the bytes written with one thread. Every later thread count must produce an
     identical file, which shows the output does not depend on the thread count. */
  unsigned char *first = NULL;
  size_t first_size = 0;
  /* Above the library's limit is taken as the limit. */
  const unsigned counts[] = {1, 2, 4, 0, kdr_max_threads() + 1};
  /* The counts run 1, 2, 4, 0, then one above kdr_max_threads(). */
  for (size_t c = 0; c < sizeof counts / sizeof counts[0]; ++c) {
    char path[128], name[32];
    /* The name carries the count, e.g. "threads_4.kdr", so each count writes its own file and the
       files can be compared afterwards. */
    snprintf(name, sizeof name, "threads_%u.kdr", counts[c]);
    path_in_folder(path, sizeof path, name);
    kdr_writer *w = NULL;
    /* The message out-parameter is NULL here because it is optional. If creation fails, w stays
       NULL and this count is skipped. */
    CHECK_STATUS(kdr_writer_create_threaded(path, counts[c], &w, NULL), KDR_OK);
    if (!w) continue;
    unsigned char payload[1500];
    /* 1200 adds. Ids divisible by 3 go to vuz/cell (400 of them) and the other 800 go to
       vuz/portal; the kind is id % 9. */
    for (uint32_t id = 1; id <= 1200; ++id) {
      /* Bytes depend on both position and id, so entries differ from one another. Sizes are 200 +
         id % 1300: 201 for id 1 up to 1400 for id 1200, always inside the 1500-byte buffer. */
      for (size_t i = 0; i < sizeof payload; ++i) payload[i] = (unsigned char)((i * id) % 13 + (id & 7) * (i % 3));
      CHECK_STATUS(kdr_writer_add(w, id % 3 ? "vuz/portal" : "vuz/cell", id, id % 9, payload, 200 + id % 1300),
                   KDR_OK);
    }
    /* 1 % 3 is non-zero, so id 1 already sits in vuz/portal. This add must be refused, and finish
       must still succeed afterwards. */
    CHECK_STATUS(kdr_writer_add(w, "vuz/portal", 1, 0, payload, 1), KDR_ERR_DUPLICATE);
    CHECK_STATUS(kdr_writer_finish(w), KDR_OK);
    kdr_writer_free(w);
    size_t size = 0;
    unsigned char *bytes = slurp(path, &size);
    CHECK(bytes != NULL);
    if (!first) {
      first = bytes;
      first_size = size;
    } else {
      /* bytes is tested first because slurp returns NULL when it cannot read the file. */
      CHECK(bytes && size == first_size && memcmp(bytes, first, size) == 0);
      free(bytes);
    }
  }
  free(first);
}

/* Opens path and records failed checks unless the open succeeds with no message. Returns NULL when
   the open failed, and most callers return early on that. */
static kdr_archive *open_ok(const char *path) {
  kdr_archive *a = NULL;
  char *error = NULL;
  CHECK_STATUS(kdr_archive_open(path, &a, &error), KDR_OK);
  CHECK(a != NULL && error == NULL);
  return a;
}

static void test_round_trip(void) {
  char path[128];
  path_in_folder(path, sizeof path, "round_trip.kdr");
  write_sample(path);
  kdr_archive *a = open_ok(path);
  if (!a) return;

  kdr_header h;
  CHECK_STATUS(kdr_archive_header(a, &h), KDR_OK);
  /* The sample is expected to be written as format version 2. */
  CHECK(h.version == 2);
  CHECK(h.entry_count == RESOURCE_COUNT);
  CHECK(h.file_length == (uint64_t)file_size(path));
  /* The index sits at the end of the file, 60 bytes per record. Four records take 240 bytes, so
     index_offset must equal file_length minus 240. */
  CHECK(h.index_offset + 60u * RESOURCE_COUNT == h.file_length);
  /* Expected metadata is 4 bytes plus 40 per namespace. The sample has two namespaces, giving 84. */
  CHECK(h.metadata_size == 4 + 40 * 2);

  size_t count = 0;
  CHECK_STATUS(kdr_archive_namespace_count(a, &count), KDR_OK);
  CHECK(count == 2);
  kdr_namespace ns;
  /* Namespaces are ordered by label bytes, and 'k' sorts before 'v'. So kelvadorin/core is
     namespace 0 and owns index position 0, while vuz/portal owns the three positions from 1. */
  CHECK_STATUS(kdr_archive_namespace_at(a, 0, &ns), KDR_OK);
  CHECK(strcmp(ns.label, "kelvadorin/core") == 0 && ns.start == 0 && ns.count == 1);
  CHECK_STATUS(kdr_archive_namespace_at(a, 1, &ns), KDR_OK);
  CHECK(strcmp(ns.label, "vuz/portal") == 0 && ns.start == 1 && ns.count == 3);

  /* Each resource is found by its key and read back, so the stored kind, size and bytes can be
     compared with what was added. */
  for (size_t i = 0; i < RESOURCE_COUNT; ++i) {
    const struct resource *r = &resources[i];
    kdr_entry e;
    CHECK_STATUS(kdr_archive_find(a, r->label, r->file_id, &e), KDR_OK);
    CHECK(strcmp(e.namespace_label, r->label) == 0);
    CHECK(e.file_id == r->file_id && e.type_id == r->type_id && e.size == r->size);

    uint8_t *data = NULL;
    /* Preset to 1234 so the size check proves the read writes the size, including 0 for the empty
       entry. */
    size_t size = 1234;
    CHECK_STATUS(kdr_archive_read(a, r->label, r->file_id, &data, &size), KDR_OK);
    CHECK(data != NULL);  /* even for the empty resource */
    CHECK(size == r->size);
    /* memcmp is skipped at size 0, where the resource's own data pointer is NULL. */
    CHECK(size == 0 || (data && memcmp(data, r->data, size) == 0));
    /* Each buffer from kdr_archive_read is released with kdr_bytes_free. */
    kdr_bytes_free(data);
  }

  /* Compressed only when it saves space. */
  kdr_entry e;
  CHECK_STATUS(kdr_archive_find(a, "vuz/portal", 0x0E00000E, &e), KDR_OK);
  /* compressible is 4096 bytes cycling through 0 to 6 (filled in main), so it shrinks and is
     stored with the zstd flag. The 16 raw bytes are expected to stay unflagged. */
  CHECK((e.flags & KDR_FLAG_ZSTD) != 0 && e.stored_size < e.size);
  CHECK_STATUS(kdr_archive_find(a, "vuz/portal", 0x01000001, &e), KDR_OK);
  CHECK((e.flags & KDR_FLAG_ZSTD) == 0 && e.stored_size == e.size);
  {
    /* What a caller without the header is given is what the header says. */
    const kdr_flag_bits bits = kdr_entry_flag_bits();
    CHECK(bits.zstd == KDR_FLAG_ZSTD && bits.reserved == KDR_FLAG_RESERVED);
    CHECK(bits.marker_shift == KDR_FLAG_MARKER_SHIFT && bits.marker_max == KDR_FLAG_MARKER_MAX);
  }

  /* All entries, in index order. */
  kdr_entry_iter *it = NULL;
  /* A NULL label iterates over every entry in the archive. */
  CHECK_STATUS(kdr_entries_begin(a, NULL, &it), KDR_OK);
  size_t seen = 0;
  int has = 0;
  /* The loop also ends on any status other than OK. seen then falls short, which the count check
     catches. */
  while (kdr_entries_next(it, &e, &has) == KDR_OK && has) {
    /* Guards index_order against being read past its end if more entries come back than were
       written. */
    if (seen < RESOURCE_COUNT) {
      /* index_order {2,1,3,0} traces as: kelvadorin/core 0x4D4F544B first, then vuz/portal by file
         id: 0x01000001, 0x06000000, 0x0E00000E. */
      const struct resource *r = &resources[index_order[seen]];
      CHECK(strcmp(e.namespace_label, r->label) == 0 && e.file_id == r->file_id && e.type_id == r->type_id);
    }
    ++seen;
  }
  CHECK(seen == RESOURCE_COUNT);
  /* At the end it stays at the end. */
  CHECK_STATUS(kdr_entries_next(it, &e, &has), KDR_OK);
  CHECK(has == 0);
  kdr_entries_free(it);

  /* One namespace's span; a valid label the archive lacks is not found,
     named with what the archive holds. */
  it = NULL;
  /* The label is valid but absent. The call returns NOT_FOUND and leaves the iterator NULL, so
     nothing needs freeing. */
  CHECK_STATUS(kdr_entries_begin(a, "vuz/cell", &it), KDR_ERR_NOT_FOUND);
  CHECK(it == NULL);
  CHECK_CONTAINS(kdr_archive_last_error(a), "namespace 'vuz/cell' is not in ");
  /* The message lists the archive's namespaces in sorted order, separated by commas. */
  CHECK_CONTAINS(kdr_archive_last_error(a), "; it holds kelvadorin/core, vuz/portal");
  struct {
    const char *label;
    size_t expected;
  } spans[] = {{"vuz/portal", 3}, {"kelvadorin/core", 1}};
  /* Each span must yield only entries with its own label, and exactly as many as that namespace
     holds: 3 and 1. */
  for (size_t s = 0; s < sizeof spans / sizeof spans[0]; ++s) {
    it = NULL;
    CHECK_STATUS(kdr_entries_begin(a, spans[s].label, &it), KDR_OK);
    seen = 0;
    while (kdr_entries_next(it, &e, &has) == KDR_OK && has) {
      CHECK(strcmp(e.namespace_label, spans[s].label) == 0);
      ++seen;
    }
    CHECK(seen == spans[s].expected);
    kdr_entries_free(it);
  }
  kdr_archive_close(a);
}

static void test_empty_archive(void) {
  char path[128];
  path_in_folder(path, sizeof path, "empty.kdr");
  kdr_writer *w = NULL;
  /* A writer finished without any adds must still produce an archive that opens. */
  CHECK_STATUS(kdr_writer_create(path, &w, NULL), KDR_OK);
  CHECK_STATUS(kdr_writer_finish(w), KDR_OK);
  kdr_writer_free(w);
  /* The test expects a zero-entry archive to be exactly 28 bytes. The 10-byte file in
     test_open_errors is refused as too short. */
  CHECK(file_size(path) == 28);

  kdr_archive *a = open_ok(path);
  if (!a) return;
  /* Presets of 99 here, and 1 for has, prove the calls actually write 0. */
  size_t count = 99;
  CHECK_STATUS(kdr_archive_namespace_count(a, &count), KDR_OK);
  CHECK(count == 0);
  kdr_entry_iter *it = NULL;
  kdr_entry e;
  int has = 1;
  CHECK_STATUS(kdr_entries_begin(a, NULL, &it), KDR_OK);
  CHECK_STATUS(kdr_entries_next(it, &e, &has), KDR_OK);
  CHECK(has == 0);
  kdr_entries_free(it);
  /* A lookup in an empty archive reports NOT_FOUND rather than another status. */
  CHECK_STATUS(kdr_archive_find(a, "vuz/portal", 1, &e), KDR_ERR_NOT_FOUND);
  kdr_archive_close(a);
}

/* Each fault gets the message `kdr info` prints for it, and an I/O fault its
 * errno. */
static void test_open_errors(void) {
  /* Six cases. The test folder itself serves as the path that is a directory. */
  char missing[128], garbage[128], short_file[128], bad_version[128], container[128];
  path_in_folder(missing, sizeof missing, "missing.kdr");
  path_in_folder(garbage, sizeof garbage, "garbage.kdr");
  path_in_folder(short_file, sizeof short_file, "short.kdr");
  path_in_folder(bad_version, sizeof bad_version, "version9.kdr");
  path_in_folder(container, sizeof container, "client_portal.dat");

  char text[64];
  /* 64 bytes of 'x' are long enough to pass the size test, so the refusal comes from the magic
     bytes. */
  memset(text, 'x', sizeof text);
  write_file(garbage, text, sizeof text);
  /* Ten bytes, shorter than the 28 bytes of an empty archive, so the expected message is about
     size. */
  write_file(short_file, "0123456789", 10);
  /* Only the first five bytes are set. The expected message names version 9. */
  unsigned char header[28] = {'K', 'D', 'R', 0, 9};
  write_file(bad_version, header, sizeof header);
  /* A game container announces its file type at 0x140. */
  unsigned char container_bytes[0x200] = {0};
  /* The start of this file is all zero. Only the two letters at 0x140 make it recognised as a
     container. */
  container_bytes[0x140] = 'B';
  container_bytes[0x141] = 'T';
  write_file(container, container_bytes, sizeof container_bytes);

  /* Each expected text is built with the real path, because every message names the file it
     concerns. */
  char said[6][256];
  snprintf(said[0], sizeof said[0], "cannot open %s: no such file", missing);
  snprintf(said[1], sizeof said[1], "%s is a directory, not a KDR archive file", folder);
  snprintf(said[2], sizeof said[2], "%s: Invalid magic for format: KDR", garbage);
  snprintf(said[3], sizeof said[3], "%s is 10 bytes, too short for a KDR archive", short_file);
  snprintf(said[4], sizeof said[4], "%s: Unsupported version: 9", bad_version);
  snprintf(said[5], sizeof said[5], "%s looks like a game container file, not a KDR archive; kdr convert reads it",
           container);
  struct {
    const char *path;
    int status;
    int os_error; /* errno after a KDR_ERR_IO */
    const char *message;
  } cases[] = {
      {missing, KDR_ERR_IO, ENOENT, said[0]},         {folder, KDR_ERR_IO, EISDIR, said[1]},
      {garbage, KDR_ERR_FORMAT, 0, said[2]},          {short_file, KDR_ERR_FORMAT, 0, said[3]},
      {bad_version, KDR_ERR_FORMAT, 0, said[4]},      {container, KDR_ERR_FORMAT, 0, said[5]},
  };
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    /* A non-NULL value proves that a failing open writes NULL into a rather than leaving it alone. */
    kdr_archive *a = (kdr_archive *)&cases[i]; /* must be reset to NULL */
    char *error = NULL;
    /* errno is cleared so the later check sees only what the failing open set. */
    errno = 0;
    CHECK_STATUS(kdr_archive_open(cases[i].path, &a, &error), cases[i].status);
    /* Only I/O failures promise an errno; format failures are not checked there. */
    if (cases[i].status == KDR_ERR_IO) CHECK(errno == cases[i].os_error);
    CHECK(a == NULL);
    CHECK_TEXT(error, cases[i].message);
    /* Each message from an open is released with kdr_string_free. */
    kdr_string_free(error);
    /* The message out-parameter is optional. */
    CHECK_STATUS(kdr_archive_open(cases[i].path, &a, NULL), cases[i].status);
    /* a is NULL again after the failure, and closing NULL is accepted (test_null_arguments also
       checks this). */
    kdr_archive_close(a);
    /* A timeout changes nothing for a local file. */
    CHECK_STATUS(kdr_archive_open_with_timeout(cases[i].path, 5, &a, &error), cases[i].status);
    CHECK(a == NULL);
    CHECK_TEXT(error, cases[i].message);
    kdr_string_free(error);
  }
}

static void test_lookup_errors(void) {
  char path[128];
  path_in_folder(path, sizeof path, "lookups.kdr");
  write_sample(path);
  kdr_archive *a = open_ok(path);
  if (!a) return;
  /* A freshly opened handle reports an empty string, not NULL. */
  CHECK(strcmp(kdr_archive_last_error(a), "") == 0);

  /* Thirty-three 'n' bytes plus the terminator, one byte over the 32-byte limit named in the
     expected message. */
  char too_long[40];
  memset(too_long, 'n', 33);
  too_long[33] = '\0';
  struct {
    const char *label;
    uint32_t file_id;
    int status;
    const char *words;
  } cases[] = {
      {"vuz/portal", 0x0000002A, KDR_ERR_NOT_FOUND, "vuz/portal:0x0000002A"},
      {"vuz/cell", 0x0E00000E, KDR_ERR_NOT_FOUND, "namespace 'vuz/cell' is not in "},
      {"", 1, KDR_ERR_INVALID_NAMESPACE, "cannot be empty"},
      {too_long, 1, KDR_ERR_INVALID_NAMESPACE, "exceeds 32 bytes"},
      {"vuz/\xff", 1, KDR_ERR_INVALID_NAMESPACE, "UTF-8"},
  };
  /* Each bad key must fail identically through find and read, with the same words in the message.
     The expected file-id text uses 8 hex digits, e.g. 0x2A becomes "0x0000002A". */
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    kdr_entry e;
    uint8_t *data = NULL;
    size_t size = 0;
    CHECK_STATUS(kdr_archive_find(a, cases[i].label, cases[i].file_id, &e), cases[i].status);
    CHECK_CONTAINS(kdr_archive_last_error(a), cases[i].words);
    CHECK_STATUS(kdr_archive_read(a, cases[i].label, cases[i].file_id, &data, &size), cases[i].status);
    CHECK_CONTAINS(kdr_archive_last_error(a), cases[i].words);
    /* A failed read leaves the data pointer NULL. */
    CHECK(data == NULL);
    /* Only malformed labels are also tried on kdr_entries_begin; the absent-but-valid label was
       covered in test_round_trip. */
    if (cases[i].status == KDR_ERR_INVALID_NAMESPACE) {
      kdr_entry_iter *it = NULL;
      CHECK_STATUS(kdr_entries_begin(a, cases[i].label, &it), KDR_ERR_INVALID_NAMESPACE);
      CHECK(it == NULL);
      CHECK_CONTAINS(kdr_archive_last_error(a), cases[i].words);
    }
  }

  /* Worded as `kdr cat` words it, naming the archive. */
  char not_found[256];
  /* The full expected text ends with the archive's path. */
  snprintf(not_found, sizeof not_found, "vuz/portal:0x0000002A not found in %s", path);
  uint8_t *data = NULL;
  size_t size = 0;
  CHECK_STATUS(kdr_archive_read(a, "vuz/portal", 0x2A, &data, &size), KDR_ERR_NOT_FOUND);
  CHECK_TEXT(kdr_archive_last_error(a), not_found);

  kdr_namespace ns;
  /* The sample has two namespaces, indexes 0 and 1, so index 2 is one past the end. */
  CHECK_STATUS(kdr_archive_namespace_at(a, 2, &ns), KDR_ERR_INVALID_ARGUMENT);
  CHECK_CONTAINS(kdr_archive_last_error(a), "out of range");
  /* A success leaves the last failure's message in place. */
  CHECK_STATUS(kdr_archive_namespace_at(a, 0, &ns), KDR_OK);
  CHECK_CONTAINS(kdr_archive_last_error(a), "out of range");
  kdr_archive_close(a);
}

/* A payload whose zstd frame is damaged after writing. */
static void test_corrupt_payload(void) {
  char path[128];
  path_in_folder(path, sizeof path, "corrupt.kdr");
  kdr_writer *w = NULL;
  CHECK_STATUS(kdr_writer_create(path, &w, NULL), KDR_OK);
  /* A single entry of compressible bytes, so the entry is stored compressed and is the first
     payload in the file. */
  CHECK_STATUS(kdr_writer_add(w, "vuz/portal", 7, 1, compressible, sizeof compressible), KDR_OK);
  CHECK_STATUS(kdr_writer_finish(w), KDR_OK);
  kdr_writer_free(w);

  FILE *f = fopen(path, "r+b");
  CHECK(f != NULL);
  if (!f) return;
  /* The first payload starts right after the 24-byte header. */
  unsigned char junk[8];
  memset(junk, 0xFF, sizeof junk);
  /* Eight 0xFF bytes go at offset 24 + 4 = 28, inside the stored payload. The header and index
     stay intact. */
  fseek(f, 24 + 4, SEEK_SET);
  fwrite(junk, 1, sizeof junk, f);
  fclose(f);

  /* The open still succeeds because only payload bytes changed. The damage shows only when the
     entry is read. */
  kdr_archive *a = open_ok(path);
  if (!a) return;
  uint8_t *data = NULL;
  size_t size = 0;
  CHECK_STATUS(kdr_archive_read(a, "vuz/portal", 7, &data, &size), KDR_ERR_FORMAT);
  CHECK(data == NULL);
  /* The archive and the key, as `kdr cat` names them. */
  char named[192];
  snprintf(named, sizeof named, "%s: vuz/portal:0x00000007: ", path);
  /* strncmp requires the message to start with the path and key; CHECK_CONTAINS prints the text if
     it does not. */
  CHECK(strncmp(kdr_archive_last_error(a), named, strlen(named)) == 0);
  CHECK_CONTAINS(kdr_archive_last_error(a), named);
  kdr_archive_close(a);
}

/* The file shrinks under an open archive: reads fail as values, and an
 * iterator outlives the archive handle it came from. */
static void test_truncated_after_open(void) {
  char path[128];
  path_in_folder(path, sizeof path, "truncated.kdr");
  write_sample(path);
  kdr_archive *a = open_ok(path);
  if (!a) return;
  kdr_entry_iter *it = NULL;
  /* The iterator is taken before closing the handle. Closing does not invalidate it, and it keeps
     reading the file. */
  CHECK_STATUS(kdr_entries_begin(a, NULL, &it), KDR_OK);
  kdr_archive_close(a);
  /* Thirty bytes leave the start of the file and cut off every payload and the whole index. */
  CHECK(truncate(path, 30) == 0);

  kdr_entry e;
  int has = 0;
  /* The first next reads index record 0 from the shrunk file and reports FORMAT as a status. */
  CHECK_STATUS(kdr_entries_next(it, &e, &has), KDR_ERR_FORMAT);
  char named[192];
  snprintf(named, sizeof named, "%s: index record 0: ", path);
  /* kdr_entries_last_error holds the iterator's own message, which starts with the path and the
     record number. */
  CHECK(strncmp(kdr_entries_last_error(it), named, strlen(named)) == 0);
  CHECK_CONTAINS(kdr_entries_last_error(it), named);
  kdr_entries_free(it);

  char *error = NULL;
  /* A fresh open compares the stored offsets with the new size and refuses. */
  CHECK_STATUS(kdr_archive_open(path, &a, &error), KDR_ERR_FORMAT);
  CHECK_CONTAINS(error, "beyond file size");
  kdr_string_free(error);
}

static void test_writer_errors(void) {
  char path[128], nowhere[128];
  path_in_folder(path, sizeof path, "writer.kdr");
  /* None of these folders is ever created, so creation must fail. */
  path_in_folder(nowhere, sizeof nowhere, "no/such/folder/out.kdr");

  /* A non-NULL value proves that a failing create resets w to NULL. */
  kdr_writer *w = (kdr_writer *)path; /* must be reset to NULL */
  char *error = NULL;
  CHECK_STATUS(kdr_writer_create(nowhere, &w, &error), KDR_ERR_IO);
  /* The failed create leaves ENOENT in errno for the missing folders. */
  CHECK(errno == ENOENT);
  CHECK(w == NULL);
  CHECK_CONTAINS(error, nowhere);
  CHECK_CONTAINS(error, "does not exist");
  kdr_string_free(error);

  CHECK_STATUS(kdr_writer_create(path, &w, NULL), KDR_OK);
  CHECK(strcmp(kdr_writer_last_error(w), "") == 0);
  /* The later duplicate differs in kind and bytes, so reading the key afterwards shows which add
     was kept. */
  CHECK_STATUS(kdr_writer_add(w, "vuz/cell", 0xA9B4FFFF, 1, "abc", 3), KDR_OK);
  CHECK_STATUS(kdr_writer_add(w, "vuz/cell", 0xA9B4FFFF, 2, "xyz", 3), KDR_ERR_DUPLICATE);
  /* The writer writes the file id as 8 hex digits without a 0x prefix, unlike the reader's
     messages. */
  CHECK_CONTAINS(kdr_writer_last_error(w), "vuz/cell:A9B4FFFF");
  CHECK_STATUS(kdr_writer_add(w, "", 1, 1, "abc", 3), KDR_ERR_INVALID_NAMESPACE);
  CHECK_CONTAINS(kdr_writer_last_error(w), "cannot be empty");
  /* NULL data with a non-zero size is refused; NULL with size 0 is accepted further down. */
  CHECK_STATUS(kdr_writer_add(w, "vuz/cell", 2, 1, NULL, 3), KDR_ERR_INVALID_ARGUMENT);
  CHECK_CONTAINS(kdr_writer_last_error(w), "data is NULL");
#ifndef __SANITIZE_ADDRESS__ /* ASan reports a failed allocation instead of failing it */
  /* An allocation that fails inside the library comes back as a status. */
  CHECK_STATUS(kdr_writer_add(w, "vuz/cell", 5, 1, "abc", (size_t)1 << 62), KDR_ERR_NO_MEMORY);
  /* A size of 2 to the 62nd makes the library's allocation fail. The failure is reported as
     NO_MEMORY with this text. */
  CHECK_CONTAINS(kdr_writer_last_error(w), "out of memory");
#endif
  /* Refusals leave the writer usable. */
  CHECK_STATUS(kdr_writer_add(w, "vuz/cell", 3, 1, NULL, 0), KDR_OK);
  /* The file holds two entries: 0xA9B4FFFF from the first add and the empty id 3. None of the
     refused adds left anything behind. */
  CHECK_STATUS(kdr_writer_finish(w), KDR_OK);

  /* Once finished, add, finish and abandon each return STATE. */
  CHECK_STATUS(kdr_writer_add(w, "vuz/cell", 4, 1, "abc", 3), KDR_ERR_STATE);
  CHECK_CONTAINS(kdr_writer_last_error(w), "already finished");
  CHECK_STATUS(kdr_writer_finish(w), KDR_ERR_STATE);
  CHECK_STATUS(kdr_writer_abandon(w), KDR_ERR_STATE);
  CHECK(file_exists(path));
  /* Freeing a finished writer leaves its archive in place. */
  kdr_writer_free(w);

  kdr_archive *a = open_ok(path);
  if (a) {
    kdr_header h;
    CHECK_STATUS(kdr_archive_header(a, &h), KDR_OK);
    CHECK(h.entry_count == 2);
    uint8_t *data = NULL;
    size_t size = 0;
    CHECK_STATUS(kdr_archive_read(a, "vuz/cell", 0xA9B4FFFF, &data, &size), KDR_OK);
    /* The bytes "abc" show the first add of the key was kept, not the refused duplicate. */
    CHECK(size == 3 && data && memcmp(data, "abc", 3) == 0);  /* the first add won */
    kdr_bytes_free(data);
    kdr_archive_close(a);
  }

  /* Abandoning leaves the finished file as it was; the handle then refuses everything. */
  const long finished_size = file_size(path);
  CHECK_STATUS(kdr_writer_create(path, &w, NULL), KDR_OK);
  CHECK_STATUS(kdr_writer_add(w, "vuz/cell", 1, 1, "abc", 3), KDR_OK);
  CHECK_STATUS(kdr_writer_abandon(w), KDR_OK);
  CHECK(file_size(path) == finished_size);
  /* Abandoning removes the writer's temporary file. */
  CHECK(temporary_count() == 0);
  CHECK_STATUS(kdr_writer_add(w, "vuz/cell", 2, 1, "abc", 3), KDR_ERR_STATE);
  CHECK_CONTAINS(kdr_writer_last_error(w), "abandoned");
  CHECK_STATUS(kdr_writer_finish(w), KDR_ERR_STATE);
  CHECK_STATUS(kdr_writer_abandon(w), KDR_ERR_STATE);
  kdr_writer_free(w);

  /* Freeing an unfinished writer abandons it: a new archive never appears. */
  char fresh[128];
  path_in_folder(fresh, sizeof fresh, "fresh.kdr");
  CHECK_STATUS(kdr_writer_create(fresh, &w, NULL), KDR_OK);
  /* Creation already makes a temporary file in the folder, while the target path does not exist
     until the writer finishes. */
  CHECK(!file_exists(fresh) && temporary_count() == 1);
  kdr_writer_free(w);
  /* Freeing the unfinished writer removed its temporary file and never created the target. */
  CHECK(!file_exists(fresh) && temporary_count() == 0);
}

/* Compares the file at `path` with `bytes`. */
static int file_is(const char *path, const unsigned char *bytes, size_t size) {
  size_t now_size = 0;
  unsigned char *now = slurp(path, &now_size);
  /* A file that cannot be read never compares equal, and neither does a NULL buffer. */
  const int same = now && bytes && now_size == size && memcmp(now, bytes, size) == 0;
  free(now);
  return same;
}

/* A writer on the path of an existing archive, even one open for reading,
 * replaces it only when finished: abandoned, it leaves the old bytes; the
 * open archive reads the old bytes until it is closed. */
static void test_writer_keeps_the_old_file(void) {
  char path[128];
  path_in_folder(path, sizeof path, "replaced.kdr");
  write_sample(path);
  size_t old_size = 0;
  unsigned char *old = slurp(path, &old_size);
  /* Opened before any writer touches the path; this handle is read after each round. */
  kdr_archive *a = open_ok(path);
  /* Round 0 uses three threads and abandons; round 1 uses one thread and finishes. Both leave the
     old bytes at the path while they are open. */
  for (int finish = 0; finish <= 1; ++finish) {
    kdr_writer *w = NULL;
    CHECK_STATUS(kdr_writer_create_threaded(path, finish ? 1 : 3, &w, NULL), KDR_OK);
    CHECK_STATUS(kdr_writer_add(w, "vuz/portal", 0x0E00000E, 1, "new", 3), KDR_OK);
    /* While a writer is unfinished, the path still holds the old file byte for byte. */
    CHECK(file_is(path, old, old_size));
    if (finish) {
      CHECK_STATUS(kdr_writer_finish(w), KDR_OK);
    } else {
      CHECK_STATUS(kdr_writer_abandon(w), KDR_OK);
      CHECK(file_is(path, old, old_size));
    }
    kdr_writer_free(w);
    CHECK(temporary_count() == 0);
    /* The open archive still reads what it opened. */
    uint8_t *data = NULL;
    size_t size = 0;
    /* Even after finishing replaced the path, the earlier handle still returns the original
       4096-byte entry. */
    CHECK_STATUS(kdr_archive_read(a, "vuz/portal", 0x0E00000E, &data, &size), KDR_OK);
    CHECK(size == sizeof compressible && data && memcmp(data, compressible, size) == 0);
    kdr_bytes_free(data);
  }
  kdr_archive_close(a);
  /* A new open sees the replacement: the key now holds the three bytes "new". */
  a = open_ok(path);
  uint8_t *data = NULL;
  size_t size = 0;
  CHECK_STATUS(kdr_archive_read(a, "vuz/portal", 0x0E00000E, &data, &size), KDR_OK);
  CHECK(size == 3 && data && memcmp(data, "new", 3) == 0);
  kdr_bytes_free(data);
  kdr_archive_close(a);
  free(old);
}

/* What a command refuses as its output, the writer refuses before it writes
 * anything, and leaves in place; a symbolic link stays a link. */
static void test_writer_refuses_special_files(void) {
  char fifo[128], dir[128], device[128], link[128], target[128];
  path_in_folder(fifo, sizeof fifo, "fifo.kdr");
  path_in_folder(dir, sizeof dir, "folder.kdr");
  path_in_folder(device, sizeof device, "device.kdr");
  path_in_folder(link, sizeof link, "link.kdr");
  path_in_folder(target, sizeof target, "target.kdr");
  /* A failure while setting up a special file is only a failed check. Later checks then fail
     instead of the test stopping. */
  CHECK(mkfifo(fifo, 0600) == 0);
  CHECK(mkdir(dir, 0700) == 0);
  /* A link to /dev/null stands in for a device, so the test needs no device node of its own. */
  CHECK(symlink("/dev/null", device) == 0);
  const struct {
    const char *path;
    const char *why;
    int os_code;
  } refused[] = {{fifo, "is a pipe, which cannot take an archive", ESPIPE},
                 {dir, "it is a folder, which is never replaced", EISDIR},
                 {device, "it is a character device, which is never replaced", EPERM}};
  /* Each refusal must return the I/O status, set the listed errno, leave w NULL and give a message
     naming the path and the reason. */
  for (size_t i = 0; i < sizeof refused / sizeof refused[0]; ++i) {
    struct stat before, after;
    /* lstat examines the entry itself; for the device case that is the link, not /dev/null. */
    CHECK(lstat(refused[i].path, &before) == 0);
    kdr_writer *w = NULL;
    char *error = NULL;
    CHECK_STATUS(kdr_writer_create(refused[i].path, &w, &error), KDR_ERR_IO);
    CHECK(errno == refused[i].os_code);
    CHECK(w == NULL);
    CHECK_CONTAINS(error, refused[i].path);
    CHECK_CONTAINS(error, refused[i].why);
    kdr_string_free(error);
    /* An unchanged mode and inode prove the entry was neither replaced nor turned into something
       else. */
    CHECK(lstat(refused[i].path, &after) == 0 && after.st_mode == before.st_mode && after.st_ino == before.st_ino);
  }
  CHECK(temporary_count() == 0);

  /* Through a symbolic link: abandoned, link and file stay; finished, the
   * file it points at is replaced. */
  write_sample(target);
  /* The relative target resolves inside the test folder, next to the link. */
  CHECK(symlink("target.kdr", link) == 0);
  size_t old_size = 0;
  unsigned char *old = slurp(target, &old_size);
  /* Round 0 frees without finishing, which abandons the writer; round 1 finishes. */
  for (int finish = 0; finish <= 1; ++finish) {
    kdr_writer *w = NULL;
    CHECK_STATUS(kdr_writer_create(link, &w, NULL), KDR_OK);
    CHECK_STATUS(kdr_writer_add(w, "vuz/cell", 1, 1, "abc", 3), KDR_OK);
    if (finish) CHECK_STATUS(kdr_writer_finish(w), KDR_OK);
    kdr_writer_free(w);
    struct stat st;
    /* In both rounds the link stays a link; only a finished writer changes the file it points to. */
    CHECK(lstat(link, &st) == 0 && S_ISLNK(st.st_mode));
    CHECK(finish ? !file_is(target, old, old_size) : file_is(target, old, old_size));
  }
  /* Opening through the link reads the new archive, which holds vuz/cell:1. */
  kdr_archive *a = open_ok(link);
  kdr_entry e;
  CHECK_STATUS(kdr_archive_find(a, "vuz/cell", 1, &e), KDR_OK);
  kdr_archive_close(a);
  free(old);
  CHECK(temporary_count() == 0);
}

static void test_null_arguments(void) {
  char path[128];
  path_in_folder(path, sizeof path, "nulls.kdr");
  write_sample(path);
  kdr_archive *a = NULL;
  kdr_entry e;
  kdr_header h;
  kdr_namespace ns;
  size_t n = 0;
  uint8_t *data = NULL;
  kdr_entry_iter *it = NULL;
  kdr_writer *w = NULL;
  int has = 0;
  char *error = NULL;

  /* No handle: refused, with a fixed text from the last-error functions. */
  CHECK_STATUS(kdr_archive_header(NULL, &h), KDR_ERR_INVALID_ARGUMENT);
  CHECK_STATUS(kdr_archive_namespace_count(NULL, &n), KDR_ERR_INVALID_ARGUMENT);
  CHECK_STATUS(kdr_archive_namespace_at(NULL, 0, &ns), KDR_ERR_INVALID_ARGUMENT);
  CHECK_STATUS(kdr_archive_find(NULL, "vuz/portal", 1, &e), KDR_ERR_INVALID_ARGUMENT);
  CHECK_STATUS(kdr_archive_read(NULL, "vuz/portal", 1, &data, &n), KDR_ERR_INVALID_ARGUMENT);
  CHECK_STATUS(kdr_entries_begin(NULL, NULL, &it), KDR_ERR_INVALID_ARGUMENT);
  CHECK_STATUS(kdr_entries_next(NULL, &e, &has), KDR_ERR_INVALID_ARGUMENT);
  CHECK_STATUS(kdr_writer_add(NULL, "vuz/portal", 1, 1, "a", 1), KDR_ERR_INVALID_ARGUMENT);
  CHECK_STATUS(kdr_writer_finish(NULL), KDR_ERR_INVALID_ARGUMENT);
  CHECK_STATUS(kdr_writer_abandon(NULL), KDR_ERR_INVALID_ARGUMENT);
  /* With a NULL handle, the last-error functions return a fixed non-empty text instead of NULL. */
  CHECK(strlen(kdr_archive_last_error(NULL)) > 0);
  CHECK(strlen(kdr_entries_last_error(NULL)) > 0);
  CHECK(strlen(kdr_writer_last_error(NULL)) > 0);
  /* Each close and free function accepts NULL and does nothing. */
  kdr_archive_close(NULL);
  kdr_entries_free(NULL);
  kdr_writer_free(NULL);
  kdr_bytes_free(NULL);
  kdr_string_free(NULL);

  /* NULL paths and out-parameters: refused, with the message where one can go. */
  a = (kdr_archive *)path; /* must be reset to NULL */
  CHECK_STATUS(kdr_archive_open(NULL, &a, &error), KDR_ERR_INVALID_ARGUMENT);
  CHECK_CONTAINS(error, "path is NULL");
  kdr_string_free(error);
  /* A valid path with a NULL out-pointer and no message pointer is still refused. */
  CHECK_STATUS(kdr_archive_open(path, NULL, NULL), KDR_ERR_INVALID_ARGUMENT);
  CHECK_STATUS(kdr_archive_open_with_timeout(NULL, 1, &a, &error), KDR_ERR_INVALID_ARGUMENT);
  CHECK_CONTAINS(error, "kdr_archive_open_with_timeout: path is NULL");
  kdr_string_free(error);
  CHECK_STATUS(kdr_writer_create(NULL, &w, &error), KDR_ERR_INVALID_ARGUMENT);
  CHECK_CONTAINS(error, "path is NULL");
  kdr_string_free(error);
  CHECK_STATUS(kdr_writer_create(path, NULL, NULL), KDR_ERR_INVALID_ARGUMENT);
  CHECK_STATUS(kdr_writer_create_threaded(NULL, 2, &w, &error), KDR_ERR_INVALID_ARGUMENT);
  CHECK_CONTAINS(error, "kdr_writer_create_threaded: path is NULL");
  kdr_string_free(error);
  CHECK_STATUS(kdr_writer_create_threaded(path, 2, NULL, NULL), KDR_ERR_INVALID_ARGUMENT);
  /* None of the refused creates touched the sample at path. It is still larger than an empty
     28-byte archive. */
  CHECK(file_size(path) > 28);  /* left alone */

  /* The failed opens above reset a to NULL. */
  CHECK(a == NULL);
  a = open_ok(path);
  if (!a) return;
  CHECK_STATUS(kdr_archive_header(a, NULL), KDR_ERR_INVALID_ARGUMENT);
  CHECK_CONTAINS(kdr_archive_last_error(a), "out is NULL");
  CHECK_STATUS(kdr_archive_namespace_count(a, NULL), KDR_ERR_INVALID_ARGUMENT);
  CHECK_STATUS(kdr_archive_namespace_at(a, 0, NULL), KDR_ERR_INVALID_ARGUMENT);
  CHECK_STATUS(kdr_archive_find(a, NULL, 1, &e), KDR_ERR_INVALID_ARGUMENT);
  CHECK_CONTAINS(kdr_archive_last_error(a), "namespace_label is NULL");
  CHECK_STATUS(kdr_archive_find(a, "vuz/portal", 1, NULL), KDR_ERR_INVALID_ARGUMENT);
  CHECK_STATUS(kdr_archive_read(a, NULL, 1, &data, &n), KDR_ERR_INVALID_ARGUMENT);
  CHECK_STATUS(kdr_archive_read(a, "vuz/portal", 0x01000001, NULL, &n), KDR_ERR_INVALID_ARGUMENT);
  CHECK_STATUS(kdr_archive_read(a, "vuz/portal", 0x01000001, &data, NULL), KDR_ERR_INVALID_ARGUMENT);
  CHECK_STATUS(kdr_entries_begin(a, NULL, NULL), KDR_ERR_INVALID_ARGUMENT);
  CHECK_STATUS(kdr_entries_begin(a, NULL, &it), KDR_OK);
  /* Both out-pointers of kdr_entries_next are required. */
  CHECK_STATUS(kdr_entries_next(it, NULL, &has), KDR_ERR_INVALID_ARGUMENT);
  CHECK_CONTAINS(kdr_entries_last_error(it), "NULL");
  CHECK_STATUS(kdr_entries_next(it, &e, NULL), KDR_ERR_INVALID_ARGUMENT);
  kdr_entries_free(it);
  kdr_archive_close(a);

  CHECK_STATUS(kdr_writer_create(path, &w, NULL), KDR_OK);
  CHECK_STATUS(kdr_writer_add(w, NULL, 1, 1, "a", 1), KDR_ERR_INVALID_ARGUMENT);
  CHECK_CONTAINS(kdr_writer_last_error(w), "namespace_label is NULL");
  /* The writer is freed without finishing, which abandons it and leaves the sample at path
     untouched. */
  kdr_writer_free(w);
}

/* Several threads read through one handle; each must see its own failures'
 * messages, never another thread's. */
#define THREADS 4
/* Each thread runs this many rounds of a failed find, a successful read and a message check. */
#define ROUNDS 200

/* One thread's work. Each thread shares the handle and the barrier but has its own missing id, and
   counts its wrong outcomes. The main thread reads the count after pthread_join. */
struct reader_job {
  kdr_archive *archive;
  pthread_barrier_t *start;
  uint32_t missing_id;
  /* Written only by its own thread and read after the join, so no lock guards it. */
  int mismatches;
};

static void *reader_thread(void *arg) {
  struct reader_job *job = arg;
  char expected[64];
  /* For example, a missing_id of 0x1002 gives "vuz/portal:0x00001002". */
  snprintf(expected, sizeof expected, "vuz/portal:0x%08X", (unsigned)job->missing_id);
  /* Every worker waits here so the rounds of all threads overlap. */
  pthread_barrier_wait(job->start);
  for (int round = 0; round < ROUNDS; ++round) {
    kdr_entry e;
    if (kdr_archive_find(job->archive, "vuz/portal", job->missing_id, &e) != KDR_ERR_NOT_FOUND) ++job->mismatches;
    /* A success in between, while the other threads fail with their own ids. */
    uint8_t *data = NULL;
    size_t size = 0;
    if (kdr_archive_read(job->archive, "vuz/portal", 0x0E00000E, &data, &size) != KDR_OK ||
        size != sizeof compressible || memcmp(data, compressible, size) != 0)
      ++job->mismatches;
    kdr_bytes_free(data);
    /* The message must still be this thread's own failure, even after a success and after other
       threads' failures. This shows the last error is kept per thread and a success does not clear
       it. */
    if (!strstr(kdr_archive_last_error(job->archive), expected)) ++job->mismatches;
  }
  return NULL;
}

static void test_concurrent_readers(void) {
  char path[128];
  path_in_folder(path, sizeof path, "shared.kdr");
  write_sample(path);
  kdr_archive *a = open_ok(path);
  if (!a) return;
  pthread_t threads[THREADS];
  struct reader_job jobs[THREADS];
  pthread_barrier_t start;
  /* The barrier is sized to THREADS, so it releases only when all four workers wait. The main
     thread never waits on it. */
  pthread_barrier_init(&start, NULL, THREADS);
  for (int t = 0; t < THREADS; ++t) {
    /* Missing ids 0x1000 to 0x1003; none of them is in the sample. */
    jobs[t] = (struct reader_job){a, &start, 0x1000u + (uint32_t)t, 0};
    CHECK(pthread_create(&threads[t], NULL, reader_thread, &jobs[t]) == 0);
  }
  for (int t = 0; t < THREADS; ++t) {
    pthread_join(threads[t], NULL);
    CHECK(jobs[t].mismatches == 0);
  }
  pthread_barrier_destroy(&start);
  /* This thread failed on nothing: its message is still empty. */
  CHECK(strcmp(kdr_archive_last_error(a), "") == 0);
  /* The main thread made no failing call on this handle, so its message is empty. */
  kdr_archive_close(a);
}

/* The version `kdr --version` prints, the project's (given by the build). */
static void test_version(void) {
  /* KDR_EXPECTED_VERSION comes from the build. */
  CHECK_TEXT(kdr_version(), KDR_EXPECTED_VERSION);
  /* Each call returns the same pointer rather than a fresh copy. */
  CHECK(kdr_version() == kdr_version());
}

static void test_status_texts(void) {
  /* The loop assumes status codes run contiguously from KDR_OK to KDR_ERR_OTHER, and each must
     have a non-empty text. */
  for (int s = KDR_OK; s <= KDR_ERR_OTHER; ++s) CHECK(strlen(kdr_status_text(s)) > 0);
  CHECK(strcmp(kdr_status_text(KDR_ERR_NOT_FOUND), kdr_status_text(KDR_ERR_IO)) != 0);
  /* A value outside the statuses gets the fixed text "unknown status". */
  CHECK(strcmp(kdr_status_text(-5), "unknown status") == 0);
}

/* Kind names and the reading of a kind, as kdr's options take them. */
static void test_kinds(void) {
  /* Named kinds plus ids that have no name, including 0 and 0xFFFFFFFF. */
  static const struct {
    uint32_t type_id;
    const char *name; /* NULL: no name */
  } names[] = {{0x01, "model"},         {0x02, "setup"},          {0x0E, "table"},
               {0xFE, "landblock-info"}, {0xFFFFFF01, "kinematics"}, {0xFFFFFF02, "integrity-manifest"},
               {0x11, NULL},            {0, NULL},                {0xFFFFFFFF, NULL}};
  for (size_t i = 0; i < sizeof names / sizeof names[0]; ++i) {
    const char *name = kdr_kind_name(names[i].type_id);
    /* For an id with no name, kdr_kind_name returns NULL rather than an empty string. */
    CHECK(names[i].name ? name && strcmp(name, names[i].name) == 0 : name == NULL);
  }
  /* The names form one comma-separated list: model is followed by setup, and kinematics by
     integrity-manifest. */
  CHECK_CONTAINS(kdr_kind_names(), "model, setup, ");
  CHECK_CONTAINS(kdr_kind_names(), ", kinematics, integrity-manifest");

  static const struct {
    const char *text;
    int status;
    uint32_t type_id;
  } parsed[] = {{"setup", KDR_OK, 0x02},          {"0x02", KDR_OK, 0x02},
                {"2", KDR_OK, 0x02},              {"0xFFFFFF01", KDR_OK, 0xFFFFFF01},
                {"kinematics", KDR_OK, 0xFFFFFF01}, {"4d", KDR_OK, 0x4D},
                {"sprite", KDR_ERR_INVALID_ARGUMENT, 7}, {"gfx-surfaces", KDR_ERR_INVALID_ARGUMENT, 7},
                {"", KDR_ERR_INVALID_ARGUMENT, 7},       {"0x100000000", KDR_ERR_INVALID_ARGUMENT, 7}};
  for (size_t i = 0; i < sizeof parsed / sizeof parsed[0]; ++i) {
    /* Preset to 7, a value no successful case yields. A failed parse must leave it unchanged,
       which is why every failing row expects 7. */
    uint32_t type_id = 7;
    /* Names, hex with a 0x prefix and bare hex such as "4d" are accepted. Unknown names, the empty
       string and "0x100000000", which needs 33 bits, are refused. */
    CHECK_STATUS(kdr_parse_kind(parsed[i].text, &type_id), parsed[i].status);
    CHECK(type_id == parsed[i].type_id);
  }
  uint32_t unused = 0;
  CHECK_STATUS(kdr_parse_kind(NULL, &unused), KDR_ERR_INVALID_ARGUMENT);
  CHECK_STATUS(kdr_parse_kind("setup", NULL), KDR_ERR_INVALID_ARGUMENT);
}

/* A 2x1 L8 texture and a paletted one: the first decodes, the second is refused. */
static void test_texture(void) {
  static const unsigned char l8[] = {0x01, 0, 0, 0x06, 0, 0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0,
                                     50, 0, 0, 0, 2, 0, 0, 0, 0x10, 0xF0};
  static const unsigned char p8[] = {0x02, 0, 0, 0x06, 0, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0,
                                     41, 0, 0, 0, 1, 0, 0, 0, 7, 0x01, 0, 0, 0x04};
  /* Eight bytes: width 2 times height 1 times 4 bytes per RGBA pixel. */
  static const unsigned char expected[] = {0x10, 0x10, 0x10, 0xFF, 0xF0, 0xF0, 0xF0, 0xFF};
  char path[128], png[128];
  path_in_folder(path, sizeof path, "texture.kdr");
  path_in_folder(png, sizeof png, "texture.png");
  kdr_writer *w = NULL;
  CHECK_STATUS(kdr_writer_create(path, &w, NULL), KDR_OK);
  CHECK_STATUS(kdr_writer_add(w, "vuz/portal", 0x06000001, 0x06, l8, sizeof l8), KDR_OK);
  CHECK_STATUS(kdr_writer_add(w, "vuz/portal", 0x06000002, 0x06, p8, sizeof p8), KDR_OK);
  /* The same record under another key: its own id field names 0x06000002. */
  CHECK_STATUS(kdr_writer_add(w, "vuz/portal", 0x06000004, 0x06, p8, sizeof p8), KDR_OK);
  /* The archive holds the decodable record and the same refused record under two keys. */
  CHECK_STATUS(kdr_writer_finish(w), KDR_OK);
  kdr_writer_free(w);

  kdr_archive *a = open_ok(path);
  uint32_t width = 0, height = 0;
  uint8_t *rgba = NULL;
  size_t size = 0;
  /* On success the call fills width, height and an RGBA buffer of width × height × 4 bytes, which
     is freed with kdr_bytes_free. */
  CHECK_STATUS(kdr_archive_texture(a, "vuz/portal", 0x06000001, &width, &height, &rgba, &size), KDR_OK);
  CHECK(width == 2 && height == 1 && size == sizeof expected);
  CHECK(rgba && memcmp(rgba, expected, sizeof expected) == 0);
  char *error = NULL;
  /* Writes the RGBA pixels with their dimensions; error stays NULL on success. */
  CHECK_STATUS(kdr_png_write(png, rgba, width, height, &error), KDR_OK);
  /* The file must be longer than the 8-byte PNG signature alone. */
  CHECK(error == NULL && file_size(png) > 8);
  kdr_bytes_free(rgba);

  rgba = NULL;
  /* The paletted record is refused with UNSUPPORTED and the pixel pointer stays NULL. */
  CHECK_STATUS(kdr_archive_texture(a, "vuz/portal", 0x06000002, &width, &height, &rgba, &size), KDR_ERR_UNSUPPORTED);
  CHECK_CONTAINS(kdr_archive_last_error(a), "paletted");
  CHECK(rgba == NULL);
  /* A refusal names the key asked for, whatever id the record holds. */
  CHECK_STATUS(kdr_archive_texture(a, "vuz/portal", 0x06000004, &width, &height, &rgba, &size), KDR_ERR_UNSUPPORTED);
  CHECK_CONTAINS(kdr_archive_last_error(a), "texture 0x06000004: ");
  /* The id stored inside the record never appears in the message. */
  CHECK(strstr(kdr_archive_last_error(a), "0x06000002") == NULL);
  /* A key that is not there is missing, whatever kind its id would be. */
  const struct {
    const char *label;
    uint32_t file_id;
    const char *words;
  } missing[] = {{"vuz/portal", 0x06000003, "vuz/portal:0x06000003 not found in "},
                 {"vuz/portal", 0x99000001, "vuz/portal:0x99000001 not found in "},
                 {"vuz/cell", 0x06000001, "namespace 'vuz/cell' is not in "},
                 {"kelvadorin/core", 0x06000001, "namespace 'kelvadorin/core' is not in "}};
  /* Every case returns NOT_FOUND. The namespace cases get the namespace message: this archive
     holds only vuz/portal, so kelvadorin/core is missing as well. */
  for (size_t i = 0; i < sizeof missing / sizeof missing[0]; ++i) {
    CHECK_STATUS(kdr_archive_texture(a, missing[i].label, missing[i].file_id, &width, &height, &rgba, &size),
                 KDR_ERR_NOT_FOUND);
    CHECK_CONTAINS(kdr_archive_last_error(a), missing[i].words);
  }
  /* A NULL width pointer is refused like any other missing out-pointer. */
  CHECK_STATUS(kdr_archive_texture(a, "vuz/portal", 0x06000001, NULL, &height, &rgba, &size),
               KDR_ERR_INVALID_ARGUMENT);
  /* NULL pixels are refused, and a message is still allocated for the caller to free. */
  CHECK_STATUS(kdr_png_write(png, NULL, 1, 1, &error), KDR_ERR_INVALID_ARGUMENT);
  CHECK(error != NULL);
  kdr_string_free(error);
  kdr_archive_close(a);
}

static void put_u32(unsigned char *at, uint32_t v) {
  /* Least significant byte first; for example, 0x01234567 is stored as 67 45 23 01. */
  for (int i = 0; i < 4; ++i) at[i] = (unsigned char)(v >> (8 * i));
}

/* Every read of a whole entry is checked against the archive's integrity
 * manifest: here one that lists other hashes than the bytes have. */
static void test_integrity_manifest(void) {
  static const unsigned char l8[] = {0x01, 0, 0, 0x06, 0, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0,
                                     50, 0, 0, 0, 1, 0, 0, 0, 0x10};
  /* The two entries the manifest will list, with hashes that match neither. */
  const struct resource listed[] = {{"vuz/portal", 0x01000001, 0x01, raw_bytes, sizeof raw_bytes},
                                    {"vuz/portal", 0x06000001, 0x06, l8, sizeof l8}};
  /* A 16-byte head plus 52 bytes per listed entry, 120 bytes in all. */
  unsigned char manifest[16 + 2 * 52];
  /* Zeroing also pads each 32-byte label field after its text. */
  memset(manifest, 0, sizeof manifest);
  put_u32(manifest, 0x494E5447);
  put_u32(manifest + 4, 1);
  put_u32(manifest + 8, 1);
  put_u32(manifest + 12, 2);
  for (size_t i = 0; i < 2; ++i) {
    /* Record layout as written here: label bytes from 0 to 31, file id at 32, kind at 36, size at
       40, and the 64-bit hash as a low word at 44 and a high word at 48. */
    unsigned char *r = manifest + 16 + 52 * i;
    /* The label is copied without its terminator; the zeroed bytes after it end it. */
    memcpy(r, listed[i].label, strlen(listed[i].label));
    put_u32(r + 32, listed[i].file_id);
    put_u32(r + 36, listed[i].type_id);
    put_u32(r + 40, (uint32_t)listed[i].size);
    put_u32(r + 44, 0x89ABCDEF); /* hash 0x0123456789abcdef, which neither has */
    put_u32(r + 48, 0x01234567);
  }
  char path[128];
  path_in_folder(path, sizeof path, "manifest.kdr");
  kdr_writer *w = NULL;
  CHECK_STATUS(kdr_writer_create(path, &w, NULL), KDR_OK);
  for (size_t i = 0; i < 2; ++i)
    CHECK_STATUS(kdr_writer_add(w, listed[i].label, listed[i].file_id, listed[i].type_id, listed[i].data,
                                listed[i].size),
                 KDR_OK);
  /* This entry is not in the manifest, so reading it is not checked against any hash. */
  CHECK_STATUS(kdr_writer_add(w, "vuz/portal", 0x01000002, 0x01, raw_bytes, 4), KDR_OK); /* not listed */
  /* Stored under kelvadorin/core with the kind test_kinds names integrity-manifest. */
  CHECK_STATUS(kdr_writer_add(w, "kelvadorin/core", 0x494E5447, 0xFFFFFF02, manifest, sizeof manifest), KDR_OK);
  CHECK_STATUS(kdr_writer_finish(w), KDR_OK);
  kdr_writer_free(w);

  kdr_archive *a = open_ok(path);
  if (!a) return;
  uint8_t *data = NULL;
  size_t size = 0;
  char named[320];
  /* A whole-entry read of a listed entry fails with FORMAT and leaves data NULL. */
  CHECK_STATUS(kdr_archive_read(a, "vuz/portal", 0x01000001, &data, &size), KDR_ERR_FORMAT);
  CHECK(data == NULL);
  snprintf(named, sizeof named,
           "%s: vuz/portal:0x01000001: its bytes do not match the integrity manifest: they hash to ", path);
  CHECK_CONTAINS(kdr_archive_last_error(a), named);
  /* The listed hash is printed as 16 lowercase hex digits. */
  CHECK_CONTAINS(kdr_archive_last_error(a), ", the manifest lists 0123456789abcdef");
  uint32_t width = 0, height = 0;
  /* Texture decoding reads the whole entry, so the same check refuses it. */
  CHECK_STATUS(kdr_archive_texture(a, "vuz/portal", 0x06000001, &width, &height, &data, &size), KDR_ERR_FORMAT);
  CHECK_CONTAINS(kdr_archive_last_error(a), "vuz/portal:0x06000001: its bytes do not match the integrity manifest");
  /* An entry the manifest does not list is read as it is. */
  CHECK_STATUS(kdr_archive_read(a, "vuz/portal", 0x01000002, &data, &size), KDR_OK);
  /* The unlisted entry comes back as its 4 stored bytes. */
  CHECK(size == 4);
  kdr_bytes_free(data);
  kdr_archive_close(a);
}

/* Removes each entry one level down, then the folder. remove() deletes files, the fifo, links (not
   what they point to) and the empty folder.kdr directory. Failure of the last rmdir is only
   printed. */
static void remove_folder(void) {
  DIR *d = opendir(folder);
  struct dirent *entry;
  char path[384];
  while (d && (entry = readdir(d)) != NULL) {
    if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
    /* 384 bytes hold the 64-byte folder name, a slash and a name of up to 255 bytes. */
    snprintf(path, sizeof path, "%s/%s", folder, entry->d_name);
    remove(path);
  }
  if (d) closedir(d);
  if (rmdir(folder) != 0) fprintf(stderr, "could not remove %s\n", folder);
}

/* kdr_sync makes the target the source byte for byte, reports what it did,
 * and leaves a file that is not an archive alone. */
static void test_sync(void) {
  char source[128], target[128], text[128];
  path_in_folder(source, sizeof source, "sync_source.kdr");
  path_in_folder(target, sizeof target, "sync_target.kdr");
  path_in_folder(text, sizeof text, "sync_notes.txt");
  write_sample(source);
  kdr_sync_result result;
  char *error = NULL;
  /* NULL seeds with a count of 0. The target does not exist yet and is created by the sync. */
  CHECK_STATUS(kdr_sync(source, target, NULL, 0, 0, &result, &error), KDR_OK);
  CHECK(error == NULL);
  size_t a = 0, b = 0;
  unsigned char *want = slurp(source, &a), *got = slurp(target, &b);
  /* The target must equal the source byte for byte. */
  CHECK(want && got && a == b && memcmp(want, got, a) == 0);
  free(want);
  free(got);
  /* The sample has no integrity manifest: everything comes from the source. */
  CHECK(result.entries == RESOURCE_COUNT && result.downloaded == RESOURCE_COUNT);
  /* Nothing was reused, taken from seeds or fetched by request; every entry counted as downloaded. */
  CHECK(result.reused_from_target == 0 && result.from_seeds == 0 && result.requests == 0);
  CHECK(result.source_has_manifest == 0);

  /* Written without its terminator; sizeof minus 1 gives the text length. */
  static const char notes[] = "these are notes, not an archive";
  write_file(text, notes, sizeof notes - 1);
  /* The earlier synced target serves as a seed. */
  const char *seeds[] = {target};
  /* The target is not an archive, so the sync refuses with a message naming it and leaves its
     bytes unchanged. */
  CHECK_STATUS(kdr_sync(source, text, seeds, 1, 0, &result, &error), KDR_ERR_INVALID_ARGUMENT);
  CHECK_CONTAINS(error, "sync_notes.txt");
  kdr_string_free(error);
  CHECK(file_is(text, (const unsigned char *)notes, sizeof notes - 1));
  CHECK_STATUS(kdr_sync(NULL, target, NULL, 0, 0, NULL, NULL), KDR_ERR_INVALID_ARGUMENT);
  /* NULL seeds with a count of 1 are refused. */
  CHECK_STATUS(kdr_sync(source, target, NULL, 1, 0, NULL, NULL), KDR_ERR_INVALID_ARGUMENT);
}

/* Stores the latest done and total in user_data, a two-element array, and returns 1 so the sync
   stops at the first report. */
static int stop_at_once(uint64_t done, uint64_t total, void *user_data) {
  uint64_t *seen = (uint64_t *)user_data;
  seen[0] = done;
  seen[1] = total;
  return 1;
}

/* A progress callback that returns non-zero stops the sync; the target keeps its bytes. */
static void test_sync_stopped_by_progress(void) {
  char source[128], target[128];
  path_in_folder(source, sizeof source, "stop_source.kdr");
  path_in_folder(target, sizeof target, "stop_target.kdr");
  write_sample(source);
  /* sizeof includes the terminating zero byte, so the file holds it as well. */
  static const unsigned char old_bytes[] = "an older file the sync must not touch";
  write_file(target, old_bytes, sizeof old_bytes);
  uint64_t seen[2] = {0, 0};
  char *error = NULL;
  /* A sentinel of -1 shows whether a run writes the unchanged out-parameter. */
  int unchanged = -1;
  /* A file that is not an archive is refused before any progress... */
  CHECK_STATUS(kdr_sync_with_progress(source, target, NULL, 0, 0, stop_at_once, seen, NULL, &unchanged, &error),
               KDR_ERR_INVALID_ARGUMENT);
  /* The refusal's message is freed even though it is not examined. */
  kdr_string_free(error);
  /* Removing the non-archive lets the next run create the target from nothing. */
  remove(target);
  /* ...and a missing target is made only when nothing stops the run. */
  CHECK_STATUS(kdr_sync_with_progress(source, target, NULL, 0, 0, stop_at_once, seen, NULL, &unchanged, &error),
               KDR_ERR_CANCELLED);
  CHECK_CONTAINS(error, "is left as it was");
  kdr_string_free(error);
  /* The callback ran at least once partway through, with done above 0 and below total. */
  CHECK(seen[0] > 0 && seen[1] > seen[0]);
  /* A stopped run leaves the unchanged out-parameter as it was. */
  CHECK(unchanged == -1);
  /* The cancelled run never created the target. */
  FILE *f = fopen(target, "rb");
  CHECK(f == NULL);
  if (f) fclose(f);
  CHECK(strcmp(kdr_status_text(KDR_ERR_CANCELLED), "cancelled") == 0);
}

/* Every patch of the release table (KDR_RELEASE_TABLE names its folder)
 * applied to a copy of the archive it was made for gives the newer one. */
static void test_release_table(void) {
  /* Without the variable the test prints a note and returns, and no check is counted. */
  const char *dir = getenv("KDR_RELEASE_TABLE");
  if (!dir) {
    printf("KDR_RELEASE_TABLE is not set: the release table is not applied\n");
    return;
  }
  char listing[512];
  snprintf(listing, sizeof listing, "%s/cases.tsv", dir);
  size_t size = 0;
  char *cases = (char *)slurp(listing, &size);
  CHECK(cases != NULL && size > 0);
  if (!cases) return;
  /* Grows the buffer by one byte so the text can end in a terminator before strtok runs. realloc
     keeps the contents. */
  char *text = (char *)realloc(cases, size + 1);
  CHECK(text != NULL);
  if (!text) return;
  text[size] = '\0';
  char target[128];
  path_in_folder(target, sizeof target, "release_target.kdr");
  int applied = 0;
  /* strtok skips empty lines. Each line has tab-separated fields: case name, older archive, newer
     archive and patch, all relative to dir. */
  for (char *line = strtok(text, "\n"); line; line = strtok(NULL, "\n")) {
    char *fields[4] = {0};
    char *rest = line;
    /* At most four fields are taken, and a fifth column is cut off at its tab. A line with fewer
       fields leaves fields[3] NULL and is skipped as a failed check. */
    for (int f = 0; f < 4 && rest; ++f) {
      fields[f] = rest;
      rest = strchr(rest, '\t');
      if (rest) *rest++ = '\0';
    }
    CHECK(fields[3] != NULL);
    if (!fields[3]) continue;
    char old_path[512], new_path[512], patch_path[512];
    snprintf(old_path, sizeof old_path, "%s/%s", dir, fields[1]);
    snprintf(new_path, sizeof new_path, "%s/%s", dir, fields[2]);
    snprintf(patch_path, sizeof patch_path, "%s/%s", dir, fields[3]);
    size_t old_size = 0, new_size = 0, got_size = 0;
    unsigned char *old_bytes = slurp(old_path, &old_size);
    CHECK(old_bytes != NULL);
    if (!old_bytes) continue;
    /* The older archive is copied to the target, so syncing never touches the table's own files. */
    write_file(target, old_bytes, old_size);
    free(old_bytes);
    kdr_sync_result result;
    char *error = NULL;
    /* The patch file is the sync's source. */
    const int status = kdr_sync(patch_path, target, NULL, 0, 0, &result, &error);
    /* The case name and message are printed before the status check, so a failure names its row. */
    if (status != KDR_OK) fprintf(stderr, "release table, %s: %s\n", fields[0], error ? error : "(no message)");
    CHECK_STATUS(status, KDR_OK);
    kdr_string_free(error);
    unsigned char *want = slurp(new_path, &new_size), *got = slurp(target, &got_size);
    const int same = want && got && new_size == got_size && memcmp(want, got, new_size) == 0;
    if (!same) fprintf(stderr, "release table, %s: the target is not the newer archive\n", fields[0]);
    CHECK(same);
    free(want);
    free(got);
    /* Applied again: the target already is the result, left as it was, and said so. */
    int unchanged = 0;
    /* Run a second time with no callback and no message pointer, it must succeed and set unchanged
       to 1. */
    CHECK_STATUS(kdr_sync_with_progress(patch_path, target, NULL, 0, 0, NULL, NULL, &result, &unchanged, NULL),
                 KDR_OK);
    CHECK(unchanged == 1);
    ++applied;
  }
  /* Removes the one file this test wrote. */
  remove(target);
  /* At least one row must be applied, so an empty table fails the test. */
  CHECK(applied > 0);
  free(text);
}

int main(void) {
  /* Filled before any test runs, since the sample and several direct adds use it and reads are
     compared against it. */
  for (size_t i = 0; i < sizeof compressible; ++i) compressible[i] = (unsigned char)(i % 7);
  /* mkdtemp replaces the trailing XXXXXX in place, so the template is copied into the writable
     folder first. */
  snprintf(folder, sizeof folder, "%s", "/tmp/kdr_capi_test_XXXXXX");
  if (!mkdtemp(folder)) {
    perror("mkdtemp");
    return 1;
  }

  /* All tests share the folder, so a temporary file left by an earlier test would fail a later
     temporary_count check. */
  test_round_trip();
  test_empty_archive();
  test_open_errors();
  test_lookup_errors();
  test_corrupt_payload();
  test_truncated_after_open();
  test_writer_errors();
  test_writer_keeps_the_old_file();
  test_writer_refuses_special_files();
  test_threaded_writer();
  test_null_arguments();
  test_concurrent_readers();
  test_status_texts();
  test_kinds();
  test_version();
  test_texture();
  test_integrity_manifest();
  test_sync();
  test_sync_stopped_by_progress();
  test_release_table();

  /* The folder is removed whether or not checks failed. */
  remove_folder();
  printf("kelvadorin_c_test: %d checks, %d failed\n", checks, failures);
  /* The exit status is 0 only if no check failed. */
  return failures == 0 ? 0 : 1;
}
