// Archive writer and reader benchmarks over archives of 1 thousand, 100
// thousand and 1 million small record-like resources. Each archive is built
// once per process in a temporary folder and shared by every case; a summary
// of the targets closes the run. A missed target is reported, never fatal;
// a failing writer or reader operation makes the program exit non-zero.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <atomic>
#include <bit>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <new>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "kelvadorin/dat/archive/reader.hpp"
#include "kelvadorin/dat/archive/writer.hpp"
#include "kelvadorin/testing/rng.hpp"
#include "kelvadorin/testing/temp_dir.hpp"

// ---------------------------------------------------------------------------
// Heap accounting. Only allocations made while `g_heap_counting` is on move
// the counters, so the figure is the net heap growth of the code measured,
// counted in whole malloc chunks (usable size plus the chunk header).

namespace {
std::atomic<bool> g_heap_counting{false};
int64_t g_heap_live = 0;
int64_t g_heap_peak = 0;

void* counted_alloc(std::size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (!p) throw std::bad_alloc();
  if (g_heap_counting.load(std::memory_order_relaxed)) {
    g_heap_live += static_cast<int64_t>(malloc_usable_size(p) + sizeof(void*));
    g_heap_peak = std::max(g_heap_peak, g_heap_live);
  }
  return p;
}

void counted_free(void* p) noexcept {
  if (!p) return;
  if (g_heap_counting.load(std::memory_order_relaxed))
    g_heap_live -= static_cast<int64_t>(malloc_usable_size(p) + sizeof(void*));
  std::free(p);
}
}  // namespace

void* operator new(std::size_t n) { return counted_alloc(n); }
void* operator new[](std::size_t n) { return counted_alloc(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return counted_alloc(n);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return counted_alloc(n);
  } catch (...) {
    return nullptr;
  }
}
void operator delete(void* p) noexcept { counted_free(p); }
void operator delete[](void* p) noexcept { counted_free(p); }
void operator delete(void* p, std::size_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { counted_free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { counted_free(p); }

namespace {

using namespace kdr;
using Clock = std::chrono::steady_clock;

constexpr uint64_t kSizes[] = {1'000, 100'000, 1'000'000};
constexpr uint64_t kSeed = 0x6B64725F62656E63ULL;
constexpr size_t kKeyBatch = 4096;  // random keys per lookup case, cycled

// Any writer or reader failure; the benchmark goes on but the program fails.
bool g_failed = false;

void fail(benchmark::State* state, const std::string& what) {
  g_failed = true;
  std::fprintf(stderr, "archive_bench: %s\n", what.c_str());
  if (state) state->SkipWithError(what.c_str());
}

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

int64_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  int64_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

// ---------------------------------------------------------------------------
// Deterministic content.

using testing::Rng;

struct Key {
  std::string_view ns;
  uint32_t file_id;
};

// Most resources land in the cell namespace, a third in portal, a few in core.
std::string_view namespace_of(uint64_t roll) {
  if (roll < 70) return VUZ_CELL_NAMESPACE;
  if (roll < 99) return VUZ_PORTAL_NAMESPACE;
  return CORE_NAMESPACE;
}

// Resource i: multiplying by an odd constant is a bijection modulo 2^31, so
// ids are distinct, even, and arrive in scrambled order; odd ids never exist.
Key key_of(uint64_t i) {
  uint32_t scrambled = static_cast<uint32_t>((i * 0x9E3779B1ULL) & 0x7FFFFFFFULL);
  return {namespace_of(i % 100), scrambled << 1};
}

uint32_t type_of(uint64_t i) { return static_cast<uint32_t>(i % 7) + 1; }

template <class T>
void put(Bytes& out, T v) {
  std::byte raw[sizeof(T)];
  std::memcpy(raw, &v, sizeof(T));
  out.insert(out.end(), raw, raw + sizeof(T));
}

// A record-like payload: a small header, then runs of quantised positions,
// references to other records, small indices, names from a fixed vocabulary,
// opaque 64-bit hashes and repeats of earlier runs (shared sub-records).
// About one in twenty is opaque throughout, like already-compressed texture
// data, so the raw storage path is exercised too. Sizes are mostly 200..320
// bytes with a tail up to 2000 (mean about 330); zstd keeps about two thirds.
void make_payload(uint64_t i, Bytes& out) {
  static constexpr std::string_view kNames[] = {"Cylinder01", "Torso", "UpperArmLeft", "UpperArmRight", "Head",
                                                "Bone_Spine", "LowerLegLeft", "Box02", "Sphere", "Portal_Door"};
  Rng r{kSeed ^ (i * 0xD1B54A32D192ED03ULL)};
  size_t size = r.below(100) < 92 ? 200 + r.below(121) : 320 + r.below(1681);
  bool opaque = r.below(20) == 0;
  out.clear();
  out.reserve(size + 32);
  put(out, key_of(i).file_id);
  put(out, r.below(4));
  put(out, static_cast<uint32_t>(size));
  float base[3] = {static_cast<float>(r.below(4096)), static_cast<float>(r.below(4096)),
                   static_cast<float>(r.below(256))};
  uint32_t kind = 0x01000000u << r.below(3);
  while (out.size() < size) {
    uint32_t roll = opaque ? 14 : r.below(18);
    if (roll < 7) {
      for (float& b : base) {
        b += static_cast<float>(static_cast<int>(r.below(8)) - 4) / 4.0f;
        put(out, b);
      }
    } else if (roll < 10) {
      put(out, kind | r.below(1024));
    } else if (roll < 12) {
      for (int k = 0; k < 4; ++k) put(out, static_cast<uint16_t>(r.below(64)));
    } else if (roll < 14) {
      auto name = kNames[r.below(std::size(kNames))];
      auto* p = reinterpret_cast<const std::byte*>(name.data());
      out.insert(out.end(), p, p + name.size());
      out.push_back(std::byte{0});
    } else if (roll < 15 || out.size() < 32) {
      put(out, r.next());
    } else {
      size_t len = 12 + r.below(13);
      size_t from = r.below(static_cast<uint32_t>(out.size() - 24));
      Bytes run(out.begin() + static_cast<ptrdiff_t>(from), out.begin() + static_cast<ptrdiff_t>(from + len));
      out.insert(out.end(), run.begin(), run.end());
    }
  }
  out.resize(size);
}

// Random keys of resources that exist, or of ones that do not (odd ids).
std::vector<Key> random_keys(uint64_t n, bool present, uint64_t salt) {
  Rng r{kSeed ^ salt ^ n};
  std::vector<Key> keys;
  keys.reserve(kKeyBatch);
  for (size_t k = 0; k < kKeyBatch; ++k) {
    if (present) {
      keys.push_back(key_of(r.next() % n));
    } else {
      keys.push_back({namespace_of(r.below(100)), static_cast<uint32_t>(r.next()) | 1u});
    }
  }
  return keys;
}

// ---------------------------------------------------------------------------
// Byte sources and sinks that count what passes through them.

class CountingSource final : public ByteSource {
 public:
  explicit CountingSource(std::unique_ptr<ByteSource> inner) : inner_(std::move(inner)) {}
  IoResult<uint64_t> length() const override { return inner_->length(); }
  IoResult<size_t> read_at(std::span<std::byte> out, uint64_t offset) const override {
    ++reads;
    auto n = inner_->read_at(out, offset);
    if (n) bytes += *n;
    return n;
  }
  mutable uint64_t reads = 0;
  mutable uint64_t bytes = 0;

 private:
  std::unique_ptr<ByteSource> inner_;
};

// Keeps only the position: isolates the writer's own work from file I/O.
class DiscardSink final : public ByteSink {
 public:
  IoResult<size_t> write_some(ByteView data) override {
    pos_ += data.size();
    return data.size();
  }
  IoResult<uint64_t> position() override { return pos_; }
  IoResult<void> seek(uint64_t offset) override {
    pos_ = offset;
    return {};
  }

 private:
  uint64_t pos_ = 0;
};

// A reader over `path` whose reads are counted; the reader owns the source.
std::optional<KdrReader> open_counted(const std::filesystem::path& path, CountingSource** counter) {
  auto file = open_file_for_reading(path);
  if (!file) return std::nullopt;
  auto source = std::make_unique<CountingSource>(std::move(*file));
  *counter = source.get();
  auto reader = KdrReader::from_source(std::move(source));
  if (!reader) return std::nullopt;
  return std::move(*reader);
}

// ---------------------------------------------------------------------------
// The shared archives.

struct ArchiveInfo {
  std::filesystem::path path;
  uint64_t entries = 0;
  uint64_t input_bytes = 0;
  uint64_t file_bytes = 0;
  double write_seconds = 0;       // add + finish only, payload generation excluded
  int64_t heap_after_adds = 0;    // net heap the writer holds once every resource is added
  int64_t heap_peak = 0;          // highest net heap through add and finish
  int64_t resident_growth = 0;    // RSS after the adds minus before create
  uint64_t stored_bytes = 0;      // payload bytes as stored, from the index
  uint64_t zstd_entries = 0;      // entries stored compressed
};

class Archives {
 public:
  const ArchiveInfo* get(uint64_t n) {
    if (auto it = built_.find(n); it != built_.end()) return &it->second;
    if (dir_.path().empty() || broken_.contains(n)) return nullptr;
    auto info = build(n);
    if (!info) {
      broken_.insert(n);  // reported once; the cases that need it skip
      return nullptr;
    }
    return &built_.emplace(n, std::move(*info)).first->second;
  }
  const ArchiveInfo* find(uint64_t n) const {
    auto it = built_.find(n);
    return it == built_.end() ? nullptr : &it->second;
  }
  std::filesystem::path scratch(std::string_view name) const { return dir_ / name; }

 private:
  std::optional<ArchiveInfo> build(uint64_t n) {
    ArchiveInfo info;
    info.path = dir_ / fmt::format("archive_{}.kdr", n);
    info.entries = n;
    Bytes payload;
    double seconds = 0;

    int64_t rss_before = resident_bytes();
    g_heap_live = 0;
    g_heap_peak = 0;
    g_heap_counting = true;
    auto t0 = Clock::now();
    auto writer = KdrStreamWriter::create(info.path);
    seconds += seconds_since(t0);
    if (!writer) {
      g_heap_counting = false;
      fail(nullptr, "create " + info.path.string() + ": " + writer.error().display());
      return std::nullopt;
    }
    for (uint64_t i = 0; i < n; ++i) {
      make_payload(i, payload);
      info.input_bytes += payload.size();
      Key k = key_of(i);
      auto t = Clock::now();
      auto added = writer->add(k.ns, k.file_id, type_of(i), std::move(payload));
      seconds += seconds_since(t);
      payload = Bytes();
      if (!added) {
        g_heap_counting = false;
        fail(nullptr, fmt::format("add #{}: {}", i, added.error().display()));
        return std::nullopt;
      }
    }
    info.heap_after_adds = g_heap_live;
    info.resident_growth = resident_bytes() - rss_before;
    t0 = Clock::now();
    auto finished = std::move(*writer).finish();
    seconds += seconds_since(t0);
    info.heap_peak = g_heap_peak;
    g_heap_counting = false;
    if (!finished) {
      fail(nullptr, "finish: " + finished.error().display());
      return std::nullopt;
    }
    info.write_seconds = seconds;
    info.file_bytes = std::filesystem::file_size(info.path);
    if (!verify(info)) return std::nullopt;
    return info;
  }

  // A few read-backs against regenerated payloads: timing a broken archive is pointless.
  static bool verify(ArchiveInfo& info) {
    auto reader = KdrReader::open(info.path);
    if (!reader) {
      fail(nullptr, "open " + info.path.string() + ": " + reader.error().display());
      return false;
    }
    if (reader->header().entry_count != info.entries) {
      fail(nullptr, fmt::format("{} holds {} entries, expected {}", info.path.string(), reader->header().entry_count,
                                info.entries));
      return false;
    }
    Bytes expected;
    for (uint64_t i : {uint64_t{0}, info.entries / 3, info.entries / 2, info.entries - 1}) {
      make_payload(i, expected);
      Key k = key_of(i);
      auto got = reader->get_file_in_namespace(k.ns, k.file_id);
      if (!got || *got != expected) {
        fail(nullptr, fmt::format("resource #{} of {} does not read back", i, info.path.string()));
        return false;
      }
    }
    auto it = reader->entries();
    while (true) {
      auto e = it.next();
      if (!e) {
        fail(nullptr, "index walk: " + e.error().display());
        return false;
      }
      if (!*e) break;
      info.stored_bytes += (*e)->comp_size;
      info.zstd_entries += (*e)->is_zstd() ? 1 : 0;
    }
    return true;
  }

  kdr::testing::TempDir dir_;
  std::map<uint64_t, ArchiveInfo> built_;
  std::set<uint64_t> broken_;
};

Archives& archives() {
  static Archives a;
  return a;
}

// ---------------------------------------------------------------------------
// Figures for the closing summary, filled by the cases that measure them.

struct Figures {
  std::map<uint64_t, double> open_seconds;
  std::map<uint64_t, uint64_t> open_bytes_read;
  std::map<uint64_t, uint64_t> open_expected_bytes;
  std::map<uint64_t, double> found_seconds, absent_seconds;
  std::map<uint64_t, double> mapped_seconds;  // the same lookups over a memory-mapped index
  std::map<uint64_t, double> found_reads, absent_reads;
  std::map<uint64_t, uint64_t> max_reads, read_bound;
  std::map<uint64_t, double> get_bytes_per_second;
  struct Pass {
    double wall = 1e300;
    double cpu = 1e300;
    void keep_best(const Pass& p) {
      wall = std::min(wall, p.wall);
      cpu = std::min(cpu, p.cpu);
    }
  };
  struct Stopwatch {
    Clock::time_point wall0 = Clock::now();
    double cpu0 = thread_cpu_seconds();
    Pass lap() const { return {seconds_since(wall0), thread_cpu_seconds() - cpu0}; }
  };
  struct Writer {
    Pass zstd, zstd_cctx, writer, writer_discard;
    uint64_t bytes = 0;
    // Percent by thread CPU time, which other processes on the machine disturb least.
    static double overhead(const Pass& a, const Pass& base) { return (a.cpu / base.cpu - 1) * 100; }
    double mbps(const Pass& p) const { return static_cast<double>(bytes) / p.cpu / 1e6; }
  };
  std::map<uint64_t, Writer> writer;
};
Figures g_fig;

const ArchiveInfo* archive_or_skip(benchmark::State& state, uint64_t n) {
  const ArchiveInfo* info = archives().get(n);
  if (!info) fail(&state, fmt::format("archive of {} entries unavailable", n));
  return info;
}

// Largest namespace run: the number of probes a lookup may need is bounded by its log2 + 1.
uint64_t probe_bound(const KdrReader& reader) {
  uint64_t run = 1;
  for (const auto& s : reader.namespaces()) run = std::max<uint64_t>(run, s.entry_count);
  return static_cast<uint64_t>(std::bit_width(run));
}

// ---------------------------------------------------------------------------
// Cases.

// Builds the archive (first use) and reports what the writer held per entry.
void BM_WriterMemory(benchmark::State& state, uint64_t n) {
  const ArchiveInfo* info = archive_or_skip(state, n);
  for (auto _ : state) {
    if (info) state.SetIterationTime(info->write_seconds);
  }
  if (!info) return;
  auto per_entry = [&](int64_t v) { return static_cast<double>(v) / static_cast<double>(n); };
  state.SetBytesProcessed(static_cast<int64_t>(info->input_bytes));
  state.counters["entries"] = static_cast<double>(n);
  state.counters["avg_payload"] = static_cast<double>(info->input_bytes) / static_cast<double>(n);
  state.counters["file_MB"] = static_cast<double>(info->file_bytes) / 1e6;
  state.counters["stored_pct"] = 100.0 * static_cast<double>(info->stored_bytes) / static_cast<double>(info->input_bytes);
  state.counters["zstd_share"] = static_cast<double>(info->zstd_entries) / static_cast<double>(n);
  state.counters["bytes_per_entry"] = per_entry(info->heap_after_adds);
  state.counters["peak_bytes_per_entry"] = per_entry(info->heap_peak);
  state.counters["rss_bytes_per_entry"] = per_entry(info->resident_growth);
}

void BM_Open(benchmark::State& state, uint64_t n) {
  const ArchiveInfo* info = archive_or_skip(state, n);
  if (!info) return;
  CountingSource* counter = nullptr;
  auto counted = open_counted(info->path, &counter);
  if (!counted) return fail(&state, "open " + info->path.string());
  g_fig.open_bytes_read[n] = counter->bytes;
  g_fig.open_expected_bytes[n] = KDR_HEADER_SIZE + counted->header().metadata_size;

  double c0 = thread_cpu_seconds();
  for (auto _ : state) {
    auto reader = KdrReader::open(info->path);
    if (!reader) return fail(&state, "open: " + reader.error().display());
    benchmark::DoNotOptimize(reader->header().entry_count);
  }
  double per_open = (thread_cpu_seconds() - c0) / static_cast<double>(state.iterations());
  g_fig.open_seconds[n] = per_open;  // the last (measured) run overwrites the warm-ups
  state.counters["reads"] = static_cast<double>(counter->reads);
  state.counters["bytes_read"] = static_cast<double>(counter->bytes);
  if (n != 1'000 && g_fig.open_seconds.contains(1'000))
    state.counters["open_ratio_vs_1K"] = per_open / g_fig.open_seconds[1'000];
}

void BM_Lookup(benchmark::State& state, uint64_t n, bool present) {
  const ArchiveInfo* info = archive_or_skip(state, n);
  if (!info) return;
  CountingSource* counter = nullptr;
  auto reader = open_counted(info->path, &counter);
  if (!reader) return fail(&state, "open " + info->path.string());
  auto keys = random_keys(n, present, present ? 1 : 2);
  uint64_t bound = probe_bound(*reader);
  uint64_t max_reads = 0;
  uint64_t reads_before = counter->reads;
  size_t k = 0;
  double c0 = thread_cpu_seconds();
  for (auto _ : state) {
    const Key& key = keys[k++ % kKeyBatch];
    uint64_t before = counter->reads;
    auto e = reader->find_entry_in_namespace(key.ns, key.file_id);
    max_reads = std::max(max_reads, counter->reads - before);
    if (present ? !e.has_value() : (e.has_value() || !e.error().is<DatError::NotFound>()))
      return fail(&state, fmt::format("lookup {}:{:08X} gave the wrong answer", key.ns, key.file_id));
    benchmark::DoNotOptimize(e);
  }
  double per_lookup = (thread_cpu_seconds() - c0) / static_cast<double>(state.iterations());
  double reads = static_cast<double>(counter->reads - reads_before) / static_cast<double>(state.iterations());
  (present ? g_fig.found_seconds : g_fig.absent_seconds)[n] = per_lookup;
  (present ? g_fig.found_reads : g_fig.absent_reads)[n] = reads;
  g_fig.max_reads[n] = std::max(g_fig.max_reads[n], max_reads);
  g_fig.read_bound[n] = bound;
  state.counters["reads_per_lookup"] = reads;
  state.counters["max_reads"] = static_cast<double>(max_reads);
  state.counters["read_bound"] = static_cast<double>(bound);
}

// The alternative to the reader's index cache, measured rather than built:
// the index mapped into memory and searched in place, the same binary search
// over the namespace's run of fixed-size records. It answers the same keys as
// BM_Lookup, so the two figures compare the designs and nothing else.
void BM_LookupMapped(benchmark::State& state, uint64_t n) {
  const ArchiveInfo* info = archive_or_skip(state, n);
  if (!info) return;
  auto reader = KdrReader::open(info->path);
  if (!reader) return fail(&state, "open: " + reader.error().display());
  const KdrHeader& h = reader->header();
  const size_t length = static_cast<size_t>(h.entry_count) * KDR_ENTRY_SIZE;
  const int fd = ::open(info->path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(&state, "open for mapping: " + info->path.string());
  // mmap wants a page-aligned offset.
  const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  const uint64_t start = h.index_offset / page * page;
  void* map = ::mmap(nullptr, length + (h.index_offset - start), PROT_READ, MAP_SHARED, fd, static_cast<off_t>(start));
  ::close(fd);
  if (map == MAP_FAILED) return fail(&state, "mmap of the index failed");
  const auto* index = static_cast<const std::byte*>(map) + (h.index_offset - start);
  auto keys = random_keys(n, true, 1);
  size_t k = 0;
  double c0 = thread_cpu_seconds();
  for (auto _ : state) {
    const Key& key = keys[k++ % kKeyBatch];
    const KdrNamespaceIndexEntry* span = nullptr;
    for (const auto& s : reader->namespaces())
      if (s.namespace_label() == key.ns) span = &s;
    if (!span) return fail(&state, "namespace missing");
    // The same little-endian loads as the format's record decoding.
    auto id_at = [&](uint64_t i) { return load_le<uint32_t>(index + i * KDR_ENTRY_SIZE + 32); };
    const uint64_t end = uint64_t{span->start_index} + span->entry_count;
    uint64_t lo = span->start_index, hi = end;
    while (lo < hi) {
      const uint64_t mid = lo + (hi - lo) / 2;
      if (id_at(mid) < key.file_id) lo = mid + 1; else hi = mid;
    }
    if (lo == end || id_at(lo) != key.file_id)
      return fail(&state, fmt::format("mapped lookup {}:{:08X} missed", key.ns, key.file_id));
    KdrEntry e;
    e.offset = load_le<uint64_t>(index + lo * KDR_ENTRY_SIZE + 40);
    benchmark::DoNotOptimize(e);
  }
  g_fig.mapped_seconds[n] = (thread_cpu_seconds() - c0) / static_cast<double>(state.iterations());
  ::munmap(map, length + (h.index_offset - start));
}

void BM_GetFile(benchmark::State& state, uint64_t n) {
  const ArchiveInfo* info = archive_or_skip(state, n);
  if (!info) return;
  auto reader = KdrReader::open(info->path);
  if (!reader) return fail(&state, "open: " + reader.error().display());
  auto keys = random_keys(n, true, 3);
  int64_t bytes = 0;
  size_t k = 0;
  double c0 = thread_cpu_seconds();
  for (auto _ : state) {
    const Key& key = keys[k++ % kKeyBatch];
    auto data = reader->get_file_in_namespace(key.ns, key.file_id);
    if (!data) return fail(&state, "get: " + data.error().display());
    bytes += static_cast<int64_t>(data->size());
    benchmark::DoNotOptimize(data->data());
  }
  g_fig.get_bytes_per_second[n] = static_cast<double>(bytes) / (thread_cpu_seconds() - c0);
  state.SetBytesProcessed(bytes);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

// Each iteration times four passes over the same payloads, back to back so that
// load from other processes hits them alike: ZSTD_compress, a reused zstd
// context, the writer into a file, and the writer into a sink that discards.
// The iteration time reported is the file writer's (the CPU column covers all
// four passes and the untimed copies); per-pass minima of wall and thread CPU
// time feed the overheads.
void BM_WriterVsZstd(benchmark::State& state, uint64_t n) {
  std::vector<Bytes> payloads(n);
  uint64_t total = 0;
  size_t largest = 0;
  for (uint64_t i = 0; i < n; ++i) {
    make_payload(i, payloads[i]);
    total += payloads[i].size();
    largest = std::max(largest, payloads[i].size());
  }
  Bytes dst(ZSTD_compressBound(largest));
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  std::filesystem::path path = archives().scratch(fmt::format("writer_{}.kdr", n));
  Figures::Writer best;
  best.bytes = total;
  size_t sink = 0;

  auto run_writer = [&](std::unique_ptr<ByteSink> to) -> std::optional<Figures::Pass> {
    std::vector<Bytes> copies = payloads;  // add() consumes its buffer; copying stays untimed
    std::filesystem::remove(path);
    Figures::Stopwatch watch;
    auto w = to ? KdrStreamWriter::create(std::move(to)) : KdrStreamWriter::create(path);
    if (!w) return std::nullopt;
    for (uint64_t i = 0; i < n; ++i) {
      Key k = key_of(i);
      if (!w->add(k.ns, k.file_id, type_of(i), std::move(copies[i]))) return std::nullopt;
    }
    if (!std::move(*w).finish()) return std::nullopt;
    return watch.lap();
  };

  for (auto _ : state) {
    Figures::Stopwatch watch;
    for (const Bytes& p : payloads) sink += ZSTD_compress(dst.data(), dst.size(), p.data(), p.size(), 3);
    best.zstd.keep_best(watch.lap());
    watch = Figures::Stopwatch();
    for (const Bytes& p : payloads) sink += ZSTD_compressCCtx(cctx, dst.data(), dst.size(), p.data(), p.size(), 3);
    best.zstd_cctx.keep_best(watch.lap());

    // The pass right after the zstd ones runs measurably slower (caches), so
    // the two writer passes take turns at going first.
    std::optional<Figures::Pass> to_file, discarded;
    if (state.iterations() % 2 == 0) {
      to_file = run_writer(nullptr);
      discarded = run_writer(std::make_unique<DiscardSink>());
    } else {
      discarded = run_writer(std::make_unique<DiscardSink>());
      to_file = run_writer(nullptr);
    }
    if (!to_file || !discarded) {
      fail(&state, fmt::format("writer failed on {} entries", n));
      break;
    }
    state.SetIterationTime(to_file->wall);
    best.writer.keep_best(*to_file);
    best.writer_discard.keep_best(*discarded);
  }
  benchmark::DoNotOptimize(sink);
  ZSTD_freeCCtx(cctx);
  std::filesystem::remove(path);
  if (g_failed) return;
  g_fig.writer[n] = best;
  state.SetBytesProcessed(static_cast<int64_t>(total * state.iterations()));
  state.counters["zstd_MBps"] = static_cast<double>(total) / best.zstd.cpu / 1e6;
  state.counters["writer_MBps"] = static_cast<double>(total) / best.writer.cpu / 1e6;
  state.counters["overhead_pct"] = best.overhead(best.writer, best.zstd);
  state.counters["overhead_wall_pct"] = (best.writer.wall / best.zstd.wall - 1) * 100;
  state.counters["overhead_vs_cctx_pct"] = best.overhead(best.writer, best.zstd_cctx);
  state.counters["no_io_vs_cctx_pct"] = best.overhead(best.writer_discard, best.zstd_cctx);
}

void register_cases() {
  for (uint64_t n : kSizes)
    benchmark::RegisterBenchmark(fmt::format("writer_memory/{}", n).c_str(), BM_WriterMemory, n)
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
  for (uint64_t n : kSizes)
    benchmark::RegisterBenchmark(fmt::format("open/{}", n).c_str(), BM_Open, n)->Unit(benchmark::kMicrosecond);
  for (uint64_t n : kSizes) {
    benchmark::RegisterBenchmark(fmt::format("lookup_found/{}", n).c_str(), BM_Lookup, n, true)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(fmt::format("lookup_absent/{}", n).c_str(), BM_Lookup, n, false)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(fmt::format("lookup_mapped/{}", n).c_str(), BM_LookupMapped, n)
        ->Unit(benchmark::kMicrosecond);
  }
  for (uint64_t n : kSizes)
    benchmark::RegisterBenchmark(fmt::format("get_file/{}", n).c_str(), BM_GetFile, n)->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("writer_vs_zstd/1000", BM_WriterVsZstd, 1'000)
      ->Iterations(50)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("writer_vs_zstd/100000", BM_WriterVsZstd, 100'000)
      ->Iterations(4)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
}

// ---------------------------------------------------------------------------
// Summary.

void summary_line(const std::string& what, const std::string& measured, const std::string& target,
                  const char* result) {
  std::printf("%-44s %-36s %-30s %s\n", what.c_str(), measured.c_str(), target.c_str(), result);
}

void summary_row(const std::string& what, const std::string& measured, const std::string& target,
                 std::optional<bool> pass) {
  summary_line(what, measured, target, pass ? (*pass ? "PASS" : "MISS") : "info");
}

template <class M>
auto lookup(const M& m, uint64_t k) -> std::optional<typename M::mapped_type> {
  auto it = m.find(k);
  if (it == m.end()) return std::nullopt;
  return it->second;
}

void print_summary() {
  constexpr uint64_t kBig = 1'000'000;
  std::printf("\nArchive benchmark summary (informational; a MISS does not fail the run)\n");
  std::printf("Times are thread CPU time (the machine is shared); writer passes take the best of their runs.\n");
  summary_line("figure", "measured", "target", "result");
  summary_line(std::string(44, '-'), std::string(36, '-'), std::string(30, '-'), "------");

  auto small = lookup(g_fig.open_seconds, 1'000);
  auto big = lookup(g_fig.open_seconds, kBig);
  if (small && big) {
    double ratio = *big / *small;
    summary_row("open time 1M vs 1K", fmt::format("{:.2f}x ({:.1f} us vs {:.1f} us)", ratio, *big * 1e6, *small * 1e6),
                "<= 2x", ratio <= 2.0);
  }
  if (auto read = lookup(g_fig.open_bytes_read, kBig)) {
    uint64_t want = g_fig.open_expected_bytes[kBig];
    summary_row("bytes read by open (1M)", fmt::format("{} B", *read), fmt::format("header + metadata = {} B", want),
                *read == want);
  }
  for (uint64_t n : kSizes) {
    auto found = lookup(g_fig.found_seconds, n);
    auto absent = lookup(g_fig.absent_seconds, n);
    if (found || absent)
      summary_row(fmt::format("lookup found / absent ({})", n),
                  fmt::format("{:.2f} / {:.2f} us", found.value_or(0) * 1e6, absent.value_or(0) * 1e6), "-",
                  std::nullopt);
  }
  // The mean over the run's lookups, the first of which fills the index cache:
  // at or above the median a warm lookup takes.
  if (auto found = lookup(g_fig.found_seconds, kBig))
    summary_row("lookup of a present key (1M), warm", fmt::format("{:.2f} us mean", *found * 1e6), "<= 2 us",
                *found <= 2e-6);
  if (auto found = lookup(g_fig.found_seconds, kBig), mapped = lookup(g_fig.mapped_seconds, kBig); found && mapped)
    summary_row("index cache vs mapped index (1M), warm",
                fmt::format("{:.2f} vs {:.2f} us", *found * 1e6, *mapped * 1e6), "-", std::nullopt);
  if (auto max_reads = lookup(g_fig.max_reads, kBig)) {
    uint64_t bound = g_fig.read_bound[kBig];
    summary_row("index reads per lookup (1M)",
                fmt::format("found {:.1f}, absent {:.1f}, max {}", g_fig.found_reads[kBig], g_fig.absent_reads[kBig],
                            *max_reads),
                fmt::format("<= log2(run)+1 = {}", bound), *max_reads <= bound);
  }
  for (uint64_t n : kSizes)
    if (auto bps = lookup(g_fig.get_bytes_per_second, n))
      summary_row(fmt::format("get-file throughput ({})", n), fmt::format("{:.1f} MB/s", *bps / 1e6), "-",
                  std::nullopt);
  for (const auto& [n, w] : g_fig.writer) {
    double pct = w.overhead(w.writer, w.zstd);
    summary_row(fmt::format("writer overhead vs ZSTD_compress ({})", n),
                fmt::format("{:+.1f}% ({:.1f} vs {:.1f} MB/s)", pct, w.mbps(w.writer), w.mbps(w.zstd)), "<= 10%",
                pct <= 10.0);
    double strict = w.overhead(w.writer, w.zstd_cctx);
    summary_row(fmt::format("writer overhead vs reused zstd ctx ({})", n),
                fmt::format("{:+.1f}% ({:.1f} vs {:.1f} MB/s)", strict, w.mbps(w.writer), w.mbps(w.zstd_cctx)),
                "<= 10%", strict <= 10.0);
    summary_row("  same into a discarding sink (no file I/O)",
                fmt::format("{:+.1f}% ({:.1f} MB/s)", w.overhead(w.writer_discard, w.zstd_cctx),
                            w.mbps(w.writer_discard)),
                "-", std::nullopt);
    summary_row("  by wall time: vs ZSTD_compress / ctx",
                fmt::format("{:+.1f}% / {:+.1f}%", (w.writer.wall / w.zstd.wall - 1) * 100,
                            (w.writer.wall / w.zstd_cctx.wall - 1) * 100),
                "-", std::nullopt);
  }
  // One in-memory index record plus one key (32-byte namespace, 4-byte id),
  // with slack for the containers: "about" one of each.
  constexpr double kRecordAndKey = sizeof(KdrEntry) + ResourceNamespace::kSize + sizeof(uint32_t);
  for (uint64_t n : kSizes) {
    const ArchiveInfo* info = archives().find(n);
    if (!info) continue;
    double held = static_cast<double>(info->heap_after_adds) / static_cast<double>(n);
    double peak = static_cast<double>(info->heap_peak) / static_cast<double>(n);
    double payload = static_cast<double>(info->input_bytes) / static_cast<double>(n);
    summary_row(fmt::format("writer heap per entry ({})", n),
                fmt::format("{:.0f} B held, {:.0f} B peak", held, peak),
                fmt::format("<= 2 x (record+key) = {:.0f} B", 2 * kRecordAndKey), held <= 2 * kRecordAndKey);
    if (n == kBig)
      summary_row("writer never holds payloads (1M)",
                  fmt::format("peak {:.0f} B vs payload {:.0f} B", peak, payload), "peak < avg payload",
                  peak < payload);
  }
  if (const ArchiveInfo* info = archives().find(kBig))
    summary_row("1M archive on disk",
                fmt::format("{:.0f} MB of {:.0f} MB input, {:.0f}% zstd", info->file_bytes / 1e6,
                            info->input_bytes / 1e6, 100.0 * info->zstd_entries / info->entries),
                "-", std::nullopt);
}

}  // namespace

int main(int argc, char** argv) {
  register_cases();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  print_summary();
  std::fflush(stdout);
  return g_failed ? 1 : 0;
}
