// KDR beside the archive formats a user would otherwise reach for, in one
// process on the same records: zip (libzip, deflate), a SQLite archive table
// (name, size, data; stored zstd-3 compressed only when smaller, as KDR does)
// and tar compressed with zstd level 3 (libarchive). Two record sets: the
// scaled sample world, and many small records under 1 KB.
//
// For each format: pack MB/s, archive size, open time, random lookup of one
// entry (its bytes, decoded) p50 and p99 over the same 10,000 keys, and full
// sequential read MB/s; then KDR / peer ratios and PASS/MISS for the targets.
// Timed passes take the best of --rounds. tar has no index: a lookup scans
// from the start, so it is timed on a few keys only. A MISS is reported,
// never fatal; a failing library call makes the program exit non-zero.
//
// Usage: peers_bench [--scale N] [--small N] [--rounds R]
#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>
#include <sqlite3.h>
#include <zip.h>
#include <zstd.h>

#include <fcntl.h>
#include <unistd.h>

#include <ctime>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "bench/sample_world_fixture.hpp"
#include "kelvadorin/dat/archive/reader.hpp"
#include "kelvadorin/dat/archive/writer.hpp"
#include "kelvadorin/testing/temp_dir.hpp"
#include "kelvadorin/tools/input/record_input.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using kdr::Bytes;

// Each dataset draws this many keys, with repeats allowed, and every peer is timed on the same key
// list.
constexpr size_t kLookupKeys = 10'000;
constexpr size_t kScanKeys = 12;  // tar lookups: each one decompresses half the archive on average
// Only the first keys, up to this many, are read once untimed before timing starts. For tar, n is
// at most 12, so all of its timed keys are warmed too.
constexpr size_t kWarmKeys = 200;

// Wall-clock seconds, used for open and lookup times. Pack and full-read times use thread CPU time
// instead.
double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }
// Every format runs on this one thread: its CPU time is what the machine's
// other load disturbs least.
double thread_cpu_seconds() {
  // Adds whole seconds to nanoseconds scaled to seconds. For example, 2 s and 500,000,000 ns give
  // 2.5.
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}
// Decimal megabytes, so 2,500,000 bytes gives 2.5.
double mb(uint64_t bytes) { return static_cast<double>(bytes) / 1e6; }

bool g_failed = false;
// Prints the message, records the failure so main exits with 1, and returns false. A bool function
// can then write `return fail(...)`. sample_world pairs it with nullopt through the comma
// operator.
bool fail(const std::string& what) {
  fmt::print(stderr, "peers_bench: {}\n", what);
  g_failed = true;
  return false;
}

// name() is the key that zip, SQLite and tar store under: the namespace, a slash, then the id as
// eight uppercase hex digits. For example, "vuz/cell" with 0x01000003 gives "vuz/cell/01000003".
struct Record {
  std::string ns;
  uint32_t id = 0;
  Bytes data;
  std::string name() const { return fmt::format("{}/{:08X}", ns, id); }
};

// bytes is the sum of every record's data size. measure checks each full read against it.
struct Dataset {
  std::string title;
  std::vector<Record> records;
  uint64_t bytes = 0;
};

// The interface every format implements. get() returns the entry's decoded
// bytes; read_all() every entry's, in the format's own order.
class Peer {
 public:
  // measure calls the members in this order: pack once per round, open per round with every open
  // but the last closed, get on the keys, close, then open, read_all and close per round.
  virtual ~Peer() = default;
  virtual std::string name() const = 0;
  virtual bool pack(const Dataset& set, const std::filesystem::path& path) = 0;
  virtual bool open(const std::filesystem::path& path) = 0;
  virtual std::optional<Bytes> get(const Record& key) = 0;
  virtual bool read_all(uint64_t& bytes) = 0;
  virtual void close() = 0;
  // When this is false, measure times only kScanKeys lookups instead of every key.
  virtual bool indexed() const { return true; }
};

// ---------------------------------------------------------------------------

class KdrPeer final : public Peer {
 public:
  std::string name() const override { return "kdr"; }
  bool pack(const Dataset& set, const std::filesystem::path& path) override {
    // Compressed, on a single thread, so that its pack time compares with the other
    // single-threaded packers.
    auto w = kdr::KdrStreamWriter::create(path, {.compress = true, .threads = 1});
    if (!w) return fail(w.error().display());
    for (const auto& r : set.records)
      if (auto a = w->add(r.ns, r.id, 0, r.data); !a) return fail(a.error().display());
    // finish() consumes the writer, hence the move. Its result tells whether the archive was
    // completed.
    if (auto d = std::move(*w).finish(); !d) return fail(d.error().display());
    return true;
  }
  bool open(const std::filesystem::path& path) override {
    auto r = kdr::KdrReader::open(path);
    if (!r) return fail(r.error().display());
    // Replaces any reader left from an earlier open.
    reader_.emplace(std::move(*r));
    return true;
  }
  std::optional<Bytes> get(const Record& key) override {
    auto data = reader_->get_file_in_namespace(key.ns, key.id);
    // Any error becomes nullopt without calling fail(). measure reports the missing result as a
    // wrong lookup.
    if (!data) return std::nullopt;
    return std::move(*data);
  }
  bool read_all(uint64_t& bytes) override {
    // next() gives an error, an empty optional at the end, or the next entry. Entries are read in
    // the archive's own order.
    auto it = reader_->entries();
    while (true) {
      auto e = it.next();
      if (!e) return fail(e.error().display());
      if (!*e) return true;
      auto data = reader_->read_entry_data(**e);
      if (!data) return fail(data.error().display());
      bytes += data->size();
    }
  }
  void close() override { reader_.reset(); }

 private:
  std::optional<kdr::KdrReader> reader_;
};

class ZipPeer final : public Peer {
 public:
  std::string name() const override { return "zip (libzip, deflate)"; }
  bool pack(const Dataset& set, const std::filesystem::path& path) override {
    int err = 0;
    // ZIP_TRUNCATE starts an empty archive even when the file already exists.
    zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    if (!za) return fail(fmt::format("zip_open: error {}", err));
    for (const auto& r : set.records) {
      // With freep 0, libzip does not free the record's buffer. The buffer must stay alive until
      // zip_close, which is where libzip reads it, and the Dataset outlives this call.
      zip_source_t* src = zip_source_buffer(za, r.data.data(), r.data.size(), 0);
      if (!src || zip_file_add(za, r.name().c_str(), src, ZIP_FL_ENC_UTF_8) < 0) {
        // A source that was never added is still ours to free. zip_discard then drops the
        // unwritten archive.
        if (src) zip_source_free(src);
        std::string why = zip_strerror(za);
        zip_discard(za);
        return fail("zip_file_add: " + why);
      }
    }
    // zip_close is where the entries are deflated and the file is written. When it fails the
    // handle stays open, so it is discarded here.
    if (zip_close(za) != 0) {
      std::string why = zip_strerror(za);
      zip_discard(za);
      return fail("zip_close: " + why);
    }
    return true;
  }
  bool open(const std::filesystem::path& path) override {
    int err = 0;
    za_ = zip_open(path.c_str(), ZIP_RDONLY, &err);
    return za_ ? true : fail(fmt::format("zip_open: error {}", err));
  }
  std::optional<Bytes> get(const Record& key) override {
    // zip_name_locate returns -1 when no entry has that name.
    zip_int64_t index = zip_name_locate(za_, key.name().c_str(), ZIP_FL_ENC_GUESS);
    if (index < 0) return std::nullopt;
    return read_index(static_cast<zip_uint64_t>(index));
  }
  bool read_all(uint64_t& bytes) override {
    // Reads in central-directory order by index, without any name lookups.
    const zip_int64_t n = zip_get_num_entries(za_, 0);
    for (zip_int64_t i = 0; i < n; ++i) {
      auto data = read_index(static_cast<zip_uint64_t>(i));
      if (!data) return fail("zip read failed");
      bytes += data->size();
    }
    return true;
  }
  void close() override {
    // The archive is read-only, so discarding writes nothing.
    if (za_) zip_discard(za_);
    za_ = nullptr;
  }

 private:
  // zip_stat_index gives the uncompressed size, so one zip_fread fills the buffer. An empty entry
  // skips the read. A short read gives nullopt.
  std::optional<Bytes> read_index(zip_uint64_t index) {
    zip_stat_t st;
    if (zip_stat_index(za_, index, 0, &st) != 0) return std::nullopt;
    Bytes out(static_cast<size_t>(st.size));
    zip_file_t* f = zip_fopen_index(za_, index, 0);
    if (!f) return std::nullopt;
    zip_int64_t got = out.empty() ? 0 : zip_fread(f, out.data(), out.size());
    zip_fclose(f);
    if (got != static_cast<zip_int64_t>(out.size())) return std::nullopt;
    return out;
  }
  zip_t* za_ = nullptr;
};

// A table shaped like SQLite's own archive format: the name is the key, `sz`
// the original size, and `data` is compressed only when that is smaller.
class SqlitePeer final : public Peer {
 public:
  std::string name() const override { return "sqlite (archive table, zstd-3)"; }
  bool pack(const Dataset& set, const std::filesystem::path& path) override {
    // sqlite3_open would reopen an existing file, where CREATE TABLE would then fail, so a
    // leftover file from an earlier round is removed first.
    std::filesystem::remove(path);
    sqlite3* db = nullptr;
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) return fail("sqlite3_open");
    // Closes the database on every return after a successful open, passing the result through.
    auto done = [&](bool ok) {
      sqlite3_close(db);
      return ok;
    };
    auto exec = [&](const char* sql) {
      char* msg = nullptr;
      // The error names the failing SQL. msg may be null, which is why "?" is printed instead.
      if (sqlite3_exec(db, sql, nullptr, nullptr, &msg) == SQLITE_OK) return true;
      fail(fmt::format("sqlite: {}: {}", sql, msg ? msg : "?"));
      sqlite3_free(msg);
      return false;
    };
    // Journaling and syncing are off and all inserts share one transaction. The name primary key
    // gives the index that get() searches.
    if (!exec("PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF;") ||
        !exec("CREATE TABLE sqlar(name TEXT PRIMARY KEY, mode INT, mtime INT, sz INT, data BLOB)") ||
        !exec("BEGIN"))
      return done(false);
    sqlite3_stmt* insert = nullptr;
    // mode 420 and mtime 0 are fixed for every row. Only name, sz and data vary.
    if (sqlite3_prepare_v2(db, "INSERT INTO sqlar VALUES(?1, 420, 0, ?2, ?3)", -1, &insert, nullptr) != SQLITE_OK)
      return done(fail("sqlite prepare"));
    ZSTD_CCtx* cctx = ZSTD_createCCtx();
    std::vector<std::byte> frame;
    bool ok = true;
    for (const auto& r : set.records) {
      frame.resize(ZSTD_compressBound(r.data.size()));
      size_t n = ZSTD_compressCCtx(cctx, frame.data(), frame.size(), r.data.data(), r.data.size(), 3);
      // Stores the frame only when strictly smaller. A 100-byte record compressing to 110 bytes,
      // or to exactly 100, is stored raw. row() relies on stored size equal to sz meaning raw.
      const bool smaller = !ZSTD_isError(n) && n < r.data.size();
      const std::string name = r.name();
      // SQLITE_STATIC means SQLite does not copy the data. name and frame must stay unchanged
      // until the step below, which runs in the same iteration.
      sqlite3_bind_text(insert, 1, name.c_str(), static_cast<int>(name.size()), SQLITE_STATIC);
      sqlite3_bind_int64(insert, 2, static_cast<sqlite3_int64>(r.data.size()));
      sqlite3_bind_blob(insert, 3, smaller ? frame.data() : r.data.data(),
                        static_cast<int>(smaller ? n : r.data.size()), SQLITE_STATIC);
      if (sqlite3_step(insert) != SQLITE_DONE) {
        ok = fail(fmt::format("sqlite insert: {}", sqlite3_errmsg(db)));
        break;
      }
      // The reset lets the one prepared statement serve the next row. The next iteration rebinds
      // all three parameters.
      sqlite3_reset(insert);
    }
    ZSTD_freeCCtx(cctx);
    sqlite3_finalize(insert);
    // COMMIT runs only when every insert succeeded. Otherwise the database is closed without
    // committing.
    return done(ok && exec("COMMIT"));
  }
  bool open(const std::filesystem::path& path) override {
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) return fail("sqlite open");
    // Prepared once per open and reused by every get(). This keeps statement compilation out of
    // the lookup times.
    if (sqlite3_prepare_v2(db_, "SELECT sz, data FROM sqlar WHERE name = ?1", -1, &lookup_, nullptr) != SQLITE_OK)
      return fail(fmt::format("sqlite prepare: {}", sqlite3_errmsg(db_)));
    return true;
  }
  std::optional<Bytes> get(const Record& key) override {
    const std::string name = key.name();
    sqlite3_bind_text(lookup_, 1, name.c_str(), static_cast<int>(name.size()), SQLITE_STATIC);
    std::optional<Bytes> out;
    // Zero rows, meaning the key is absent, leave out empty.
    if (sqlite3_step(lookup_) == SQLITE_ROW) out = row(lookup_);
    // The reset ends the statement so the next get() can bind again.
    sqlite3_reset(lookup_);
    return out;
  }
  bool read_all(uint64_t& bytes) override {
    sqlite3_stmt* all = nullptr;
    // A statement of its own, so the lookup statement is untouched. Rows come in table order.
    if (sqlite3_prepare_v2(db_, "SELECT sz, data FROM sqlar", -1, &all, nullptr) != SQLITE_OK) return fail("prepare");
    bool ok = true;
    while (sqlite3_step(all) == SQLITE_ROW) {
      auto data = row(all);
      if (!data) {
        ok = fail("sqlite row does not decode");
        break;
      }
      bytes += data->size();
    }
    sqlite3_finalize(all);
    return ok;
  }
  void close() override {
    // Both calls do nothing on null, so close() after a failed open does no harm.
    sqlite3_finalize(lookup_);
    sqlite3_close(db_);
    lookup_ = nullptr;
    db_ = nullptr;
  }

 private:
  // sz gives the original size. A stored blob of that same size was kept raw and is copied.
  // Otherwise it is decompressed and must give exactly sz bytes. For example, sz 500 with 180
  // stored decodes to 500, and sz 0 with 0 stored returns empty without a memcpy.
  static std::optional<Bytes> row(sqlite3_stmt* s) {
    const auto size = static_cast<size_t>(sqlite3_column_int64(s, 0));
    const void* blob = sqlite3_column_blob(s, 1);
    const auto stored = static_cast<size_t>(sqlite3_column_bytes(s, 1));
    Bytes out(size);
    if (stored == size) {
      if (size) std::memcpy(out.data(), blob, size);
      return out;
    }
    size_t n = ZSTD_decompress(out.data(), out.size(), blob, stored);
    if (ZSTD_isError(n) || n != size) return std::nullopt;
    return out;
  }
  sqlite3* db_ = nullptr;
  sqlite3_stmt* lookup_ = nullptr;
};

class TarZstdPeer final : public Peer {
 public:
  std::string name() const override { return "tar+zstd-3 (libarchive)"; }
  bool indexed() const override { return false; }
  bool pack(const Dataset& set, const std::filesystem::path& path) override {
    archive* a = archive_write_new();
    // zstd level 3 filter and pax-restricted tar. Any failed step frees the writer before
    // reporting.
    if (archive_write_add_filter_zstd(a) != ARCHIVE_OK ||
        archive_write_set_filter_option(a, "zstd", "compression-level", "3") != ARCHIVE_OK ||
        archive_write_set_format_pax_restricted(a) != ARCHIVE_OK ||
        archive_write_open_filename(a, path.c_str()) != ARCHIVE_OK) {
      std::string why = archive_error_string(a) ? archive_error_string(a) : "?";
      archive_write_free(a);
      return fail("libarchive write setup: " + why);
    }
    // One entry object is cleared and reused per record. The size must be set before the header is
    // written, since the header carries it. archive_write_data must then accept every byte.
    archive_entry* entry = archive_entry_new();
    bool ok = true;
    for (const auto& r : set.records) {
      archive_entry_clear(entry);
      archive_entry_set_pathname(entry, r.name().c_str());
      archive_entry_set_size(entry, static_cast<la_int64_t>(r.data.size()));
      archive_entry_set_filetype(entry, AE_IFREG);
      archive_entry_set_perm(entry, 0644);
      if (archive_write_header(a, entry) != ARCHIVE_OK ||
          archive_write_data(a, r.data.data(), r.data.size()) != static_cast<la_ssize_t>(r.data.size())) {
        ok = fail(fmt::format("libarchive write: {}", archive_error_string(a) ? archive_error_string(a) : "?"));
        break;
      }
    }
    archive_entry_free(entry);
    // Closing flushes the last compressed data. A failure here marks the pack as failed even when
    // every write succeeded.
    if (archive_write_close(a) != ARCHIVE_OK) ok = fail("libarchive close");
    archive_write_free(a);
    return ok;
  }
  bool open(const std::filesystem::path& path) override {
    // Keeps the path for later scans and opens one stream now. That makes open time the cost of
    // starting a stream, and read_all can use the stream.
    path_ = path;
    reader_ = start();
    return reader_ != nullptr;
  }
  // No index: read headers from the start until the name comes by.
  std::optional<Bytes> get(const Record& key) override {
    // Each lookup opens a new stream and decompresses headers and data from the start until the
    // name matches. An absent key scans the whole archive and returns nullopt.
    archive* a = start();
    if (!a) return std::nullopt;
    const std::string want = key.name();
    std::optional<Bytes> out;
    archive_entry* entry = nullptr;
    while (archive_read_next_header(a, &entry) == ARCHIVE_OK) {
      if (want != archive_entry_pathname(entry)) continue;
      out = data_of(a, entry);
      break;
    }
    archive_read_free(a);
    return out;
  }
  bool read_all(uint64_t& bytes) override {
    // Takes over the stream from open() when there is one. The exchange leaves reader_ null so
    // close() does not free it a second time.
    archive* a = reader_ ? std::exchange(reader_, nullptr) : start();
    if (!a) return false;
    archive_entry* entry = nullptr;
    bool ok = true;
    while (archive_read_next_header(a, &entry) == ARCHIVE_OK) {
      auto data = data_of(a, entry);
      if (!data) {
        ok = fail("libarchive read");
        break;
      }
      bytes += data->size();
    }
    archive_read_free(a);
    return ok;
  }
  void close() override {
    if (reader_) archive_read_free(reader_);
    reader_ = nullptr;
  }

 private:
  archive* start() {
    archive* a = archive_read_new();
    archive_read_support_filter_zstd(a);
    archive_read_support_format_tar(a);
    // 64 KiB read blocks. On failure the error is reported and null is returned, which open() and
    // get() treat as failure.
    if (archive_read_open_filename(a, path_.c_str(), 1 << 16) != ARCHIVE_OK) {
      fail(fmt::format("libarchive open: {}", archive_error_string(a) ? archive_error_string(a) : "?"));
      archive_read_free(a);
      return nullptr;
    }
    return a;
  }
  static std::optional<Bytes> data_of(archive* a, archive_entry* entry) {
    // One read of the entry's full size. An empty entry skips it. A short read gives nullopt.
    Bytes out(static_cast<size_t>(archive_entry_size(entry)));
    if (!out.empty() && archive_read_data(a, out.data(), out.size()) != static_cast<la_ssize_t>(out.size()))
      return std::nullopt;
    return out;
  }
  std::filesystem::path path_;
  archive* reader_ = nullptr;
};

// ---------------------------------------------------------------------------

struct Figures {
  // Every time starts at 1e300 so that the first round's min replaces it. ok becomes true only
  // once pack, open, lookups and full reads have all passed.
  double pack_seconds = 1e300;
  uint64_t size = 0;
  double open_seconds = 1e300;
  double p50 = 0, p99 = 0;
  size_t keys = 0;
  double read_seconds = 1e300;
  bool ok = false;
};

// Loads every record of both containers into memory, under the container's namespace. Any read
// error is reported and gives nullopt.
std::optional<Dataset> sample_world(const std::filesystem::path& dir, uint32_t scale) {
  auto world = kdr::bench::generate_sample_world(dir, scale, /*loose=*/false, "peers_bench");
  if (!world) return std::nullopt;
  Dataset set;
  set.title = fmt::format("sample world, scale {}", scale);
  for (auto [path, ns] : {std::pair{world->portal_container(), kdr::VUZ_PORTAL_NAMESPACE},
                          std::pair{world->cell_container(), kdr::VUZ_CELL_NAMESPACE}}) {
    auto input = kdr::open_record_input(path);
    if (!input) return fail(input.error().display()), std::nullopt;
    for (size_t i = 0; i < (*input)->records().size(); ++i) {
      auto data = (*input)->read(i);
      if (!data) return fail(data.error().display()), std::nullopt;
      set.bytes += data->size();
      set.records.push_back({std::string(ns), (*input)->records()[i].file_id, std::move(*data)});
    }
  }
  return set;
}

// Record-like small payloads: a few fields of words and numbers, 40 to 1000 bytes.
Dataset small_records(size_t count) {
  static const char* words[] = {"portal", "cell", "stab", "surface", "frame", "light", "sound", "setup", "part",
                                "sphere", "vertex", "polygon", "texture", "palette", "motion", "spell"};
  std::mt19937 rng(42);
  Dataset set;
  set.title = fmt::format("{} small records under 1 KB", count);
  for (size_t i = 0; i < count; ++i) {
    // Sizes run from 40 to 999, since rng() % 960 is at most 959.
    const size_t size = 40 + rng() % 960;
    std::string text;
    while (text.size() < size) {
      text += words[rng() % 16];
      text += rng() % 3 ? ' ' : ':';
      if (rng() % 4 == 0) text += std::to_string(rng() % 100000);
    }
    // Trims the last word so the record is exactly size bytes.
    text.resize(size);
    // Every fourth record goes in "vuz/cell" and the rest in "vuz/portal". Ids step by 3 from
    // 0x01000000, so i = 5 gives 0x0100000F, and every id is distinct.
    Record r{i % 4 == 0 ? "vuz/cell" : "vuz/portal", static_cast<uint32_t>(0x01000000 + i * 3), kdr::to_bytes(text)};
    set.bytes += r.data.size();
    set.records.push_back(std::move(r));
  }
  return set;
}

// Runs pack, open, lookups and full reads, keeping the best round of each timed stage. An early
// return leaves ok false.
Figures measure(Peer& peer, const Dataset& set, const std::vector<size_t>& keys, const std::filesystem::path& path,
                int rounds) {
  Figures f;
  for (int round = 0; round < rounds; ++round) {
    // The file is removed so every pack round starts from nothing. The size recorded below is the
    // last round's.
    std::filesystem::remove(path);
    const double c0 = thread_cpu_seconds();
    if (!peer.pack(set, path)) return f;
    f.pack_seconds = std::min(f.pack_seconds, thread_cpu_seconds() - c0);
  }
  f.size = std::filesystem::file_size(path);
  for (int round = 0; round < rounds; ++round) {
    auto t0 = Clock::now();
    if (!peer.open(path)) return f;
    f.open_seconds = std::min(f.open_seconds, seconds_since(t0));
    // The last open stays open for the lookups.
    if (round + 1 < rounds) peer.close();
  }
  // Lookups, warm: the first keys once untimed, then every key timed alone.
  const size_t n = peer.indexed() ? keys.size() : std::min(keys.size(), kScanKeys);
  for (size_t i = 0; i < std::min(n, kWarmKeys); ++i) (void)peer.get(set.records[keys[i]]);
  std::vector<double> times;
  times.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    const Record& r = set.records[keys[i]];
    auto t0 = Clock::now();
    auto data = peer.get(r);
    times.push_back(seconds_since(t0));
    // A missing result or differing bytes fails the peer.
    if (!data || *data != r.data) {
      fail(fmt::format("{}: lookup of {} gave the wrong bytes", peer.name(), r.name()));
      return f;
    }
  }
  std::sort(times.begin(), times.end());
  // p99 index is min(size - 1, size * 99 / 100). 10,000 keys use index 9,900. Tar's 12 keys use 12
  // * 99 / 100 = 11, the slowest.
  f.p50 = times[times.size() / 2];
  f.p99 = times[std::min(times.size() - 1, times.size() * 99 / 100)];
  f.keys = n;
  peer.close();
  for (int round = 0; round < rounds; ++round) {
    if (!peer.open(path)) return f;
    uint64_t bytes = 0;
    const double c0 = thread_cpu_seconds();
    if (!peer.read_all(bytes)) return f;
    f.read_seconds = std::min(f.read_seconds, thread_cpu_seconds() - c0);
    peer.close();
    // Each full read must return exactly the packed byte total.
    if (bytes != set.bytes) {
      fail(fmt::format("{}: full read gave {} bytes, packed {}", peer.name(), bytes, set.bytes));
      return f;
    }
  }
  f.ok = true;
  return f;
}

// What a lookup cannot go below, over the same keys (p50 each): decoding the
// stored payload from memory, allocation of the output included; and that
// with the one positioned read of the payload in front, as a reader that does
// not map the file needs. The index search is what a lookup adds to the latter.
struct Floor {
  double decode = 0;
  double read_and_decode = 0;
};
// Reads the KDR archive that measure packed for the first peer. The entry is found before the
// clock starts, so the index search is excluded. The time from t0 to t1 is the pread, and from t1
// to t2 the allocation and decode or copy.
std::optional<Floor> lookup_floor(const Dataset& set, const std::vector<size_t>& keys,
                                  const std::filesystem::path& path) {
  auto reader = kdr::KdrReader::open(path);
  if (!reader) return std::nullopt;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  ZSTD_DCtx* dctx = ZSTD_createDCtx();
  std::vector<double> decode, both;
  decode.reserve(keys.size());
  both.reserve(keys.size());
  for (size_t key : keys) {
    const Record& r = set.records[key];
    auto entry = reader->find_entry_in_namespace(r.ns, r.id);
    // Any failure, including wrong bytes, breaks out. The size check below then turns it into
    // nullopt.
    if (!entry) break;
    const auto t0 = Clock::now();
    Bytes stored(entry->comp_size);
    if (::pread(fd, stored.data(), stored.size(), static_cast<off_t>(entry->offset)) !=
        static_cast<ssize_t>(stored.size()))
      break;
    const auto t1 = Clock::now();
    Bytes out(entry->size);
    if (entry->is_zstd()) {
      const size_t n = ZSTD_decompressDCtx(dctx, out.data(), out.size(), stored.data(), stored.size());
      if (ZSTD_isError(n) || n != out.size()) break;
    } else if (!out.empty()) {
      std::memcpy(out.data(), stored.data(), out.size());
    }
    const auto t2 = Clock::now();
    decode.push_back(std::chrono::duration<double>(t2 - t1).count());
    both.push_back(std::chrono::duration<double>(t2 - t0).count());
    if (out != r.data) break;
  }
  ZSTD_freeDCtx(dctx);
  ::close(fd);
  if (decode.size() != keys.size()) return std::nullopt;
  // Sorts its argument in place and returns the middle element.
  auto p50 = [](std::vector<double>& v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  return Floor{p50(decode), p50(both)};
}

// Packing's floor for a format that compresses every record alone, as random
// access needs: zstd-3 of each record from memory, nothing written. Thread
// CPU seconds, best of `rounds`.
double per_record_zstd_seconds(const Dataset& set, int rounds) {
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  std::vector<std::byte> frame;
  double best = 1e300;
  for (int round = 0; round < rounds; ++round) {
    const double c0 = thread_cpu_seconds();
    // Each record is compressed alone with one reused context. Output is sized to
    // ZSTD_compressBound, so a frame always fits.
    for (const auto& r : set.records) {
      frame.resize(ZSTD_compressBound(r.data.size()));
      (void)ZSTD_compressCCtx(cctx, frame.data(), frame.size(), r.data.data(), r.data.size(), 3);
    }
    best = std::min(best, thread_cpu_seconds() - c0);
  }
  ZSTD_freeCCtx(cctx);
  return best;
}

// Prints one target row, with PASS or MISS.
void target(const std::string& what, const std::string& measured, bool pass) {
  fmt::print("  {:<58} {:<34} {}\n", what, measured, pass ? "PASS" : "MISS");
}

void run(const Dataset& set, const std::filesystem::path& dir, int rounds) {
  fmt::print("\n== {}: {} records, {:.1f} MB\n", set.title, set.records.size(), mb(set.bytes));
  // Seeded with 99, so the key list is the same for every peer of a dataset and on every run.
  std::mt19937 rng(99);
  std::vector<size_t> keys(kLookupKeys);
  for (auto& k : keys) k = rng() % set.records.size();

  std::vector<std::unique_ptr<Peer>> peers;
  peers.push_back(std::make_unique<KdrPeer>());
  peers.push_back(std::make_unique<ZipPeer>());
  peers.push_back(std::make_unique<SqlitePeer>());
  peers.push_back(std::make_unique<TarZstdPeer>());
  std::vector<Figures> figures;
  fmt::print("{:<32} {:>10} {:>10} {:>10} {:>12} {:>12} {:>10}\n", "format", "pack MB/s", "size MB", "open us",
             "lookup p50", "p99 us", "read MB/s");
  for (size_t i = 0; i < peers.size(); ++i) {
    // Each peer gets its own file, peer0 to peer3, in push order. lookup_floor depends on KdrPeer
    // being peer0.
    figures.push_back(measure(*peers[i], set, keys, dir / fmt::format("peer{}", i), rounds));
    const Figures& f = figures.back();
    if (!f.ok) {
      fmt::print("{:<32} failed\n", peers[i]->name());
      continue;
    }
    fmt::print("{:<32} {:>10.1f} {:>10.2f} {:>10.1f} {:>9.2f} us {:>12.2f} {:>10.1f}{}\n", peers[i]->name(),
               mb(set.bytes) / f.pack_seconds, mb(f.size), f.open_seconds * 1e6, f.p50 * 1e6, f.p99 * 1e6,
               mb(set.bytes) / f.read_seconds,
               peers[i]->indexed() ? "" : fmt::format("  (lookups scan: {} keys)", f.keys));
  }
  const Figures& k = figures[0];
  // Ratios need KDR's own figures, so without them the section ends here.
  if (!k.ok) return;
  fmt::print("kdr / peer (above 1: kdr better; size: peer size / kdr size)\n");
  fmt::print("{:<32} {:>10} {:>10} {:>10} {:>12} {:>12} {:>10}\n", "", "pack", "size", "open", "lookup p50", "p99",
             "read");
  for (size_t i = 1; i < peers.size(); ++i) {
    const Figures& p = figures[i];
    if (!p.ok) continue;
    // Each ratio is peer over KDR, and for size peer size over KDR size. For example, a zip p50 of
    // 20 us against 2 us for KDR prints 10.0x.
    fmt::print("{:<32} {:>9.2f}x {:>9.2f}x {:>9.2f}x {:>11.1f}x {:>11.1f}x {:>9.2f}x\n", peers[i]->name(),
               p.pack_seconds / k.pack_seconds, static_cast<double>(p.size) / static_cast<double>(k.size),
               p.open_seconds / k.open_seconds, p.p50 / k.p50, p.p99 / k.p99, p.read_seconds / k.read_seconds);
  }
  // These indices follow the push order above.
  const Figures &zip = figures[1], &sql = figures[2], &tar = figures[3];
  if (auto floor = lookup_floor(set, keys, dir / "peer0")) {
    fmt::print("kdr lookup p50 {:.2f} us: reading and decoding the payload alone take {:.2f} us, decoding alone "
               "{:.2f} us\n",
               k.p50 * 1e6, floor->read_and_decode * 1e6, floor->decode * 1e6);
    // With a floor of 1.5 us the threshold is 15 us. A peer whose whole lookup is faster than that
    // gets the note.
    for (const Figures* p : {&zip, &sql})
      if (p->ok && p->p50 < 10 * floor->read_and_decode)
        fmt::print("  {}: its whole lookup ({:.2f} us) is under 10 x that read and decode: 10x is out of reach for a "
                   "reader that reads each payload from the file\n",
                   p == &zip ? "libzip" : "SQLite", p->p50 * 1e6);
  } else {
    fail("the lookup floor could not be measured");
  }
  const double bare = per_record_zstd_seconds(set, rounds);
  fmt::print("kdr pack {:.1f} MB/s; zstd-3 of each record alone, nothing written: {:.1f} MB/s\n",
             mb(set.bytes) / k.pack_seconds, mb(set.bytes) / bare);
  fmt::print("targets ({}):\n", set.title);
  if (zip.ok)
    target("random lookup >= 10x faster than libzip (p50)", fmt::format("{:.1f}x", zip.p50 / k.p50),
           zip.p50 >= 10 * k.p50);
  if (sql.ok)
    target("random lookup >= 10x faster than SQLite (p50)", fmt::format("{:.1f}x", sql.p50 / k.p50),
           sql.p50 >= 10 * k.p50);
  // Both pack times are thread CPU seconds, best of the rounds.
  if (tar.ok)
    target("pack faster than tar+zstd-3, one thread each",
           fmt::format("{:.1f} vs {:.1f} MB/s", mb(set.bytes) / k.pack_seconds, mb(set.bytes) / tar.pack_seconds),
           k.pack_seconds < tar.pack_seconds);
  if (zip.ok)
    target("archive no larger than zip's", fmt::format("{:.2f} vs {:.2f} MB", mb(k.size), mb(zip.size)),
           k.size <= zip.size);
}

}  // namespace

int main(int argc, char** argv) {
  uint32_t scale = 40;
  size_t small = 100'000;
  int rounds = 3;
  // Values below 1 are raised to 1. An unknown option, or one without a value, prints usage and
  // exits with 2.
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--scale" && i + 1 < argc)
      scale = static_cast<uint32_t>(std::max(1l, std::atol(argv[++i])));
    else if (arg == "--small" && i + 1 < argc)
      small = static_cast<size_t>(std::max(1l, std::atol(argv[++i])));
    else if (arg == "--rounds" && i + 1 < argc)
      rounds = std::max(1, std::atoi(argv[++i]));
    else {
      fmt::print(stderr, "usage: peers_bench [--scale N] [--small N] [--rounds R]\n");
      return 2;
    }
  }
  fmt::print("peers benchmark: one thread each, best of {} rounds. Pack and read are thread CPU time; open and\n"
             "lookups wall clock, lookups warm (after {} untimed), {} keys.\n", rounds, kWarmKeys, kLookupKeys);
  kdr::testing::TempDir dir;
  // When the sample world cannot be made, its section is skipped and only the small records run.
  if (auto world = sample_world(dir.path(), scale)) run(*world, dir.path(), rounds);
  run(small_records(small), dir.path(), rounds);
  // Exits 1 when any fail() was called. A MISS alone keeps the exit code 0.
  return g_failed ? 1 : 0;
}
