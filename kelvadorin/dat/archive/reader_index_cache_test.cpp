// Lookups answered from index pages kept in memory: what each one reads, the
// fallback to positioned reads, and threads racing to fill the cache. Also
// run under ThreadSanitizer (make test-tsan).
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <utility>
#include <thread>

#include "kelvadorin/dat/archive/reader.hpp"
#include "kelvadorin/dat/file_type/indexed_integrity_manifest.hpp"
#include "kelvadorin/testing/archive_builder.hpp"

namespace kdr {
namespace {

// A memory source that counts its reads, notes the longest, can refuse
// reads longer than one index record, and says what it was told it will
// read; it claims to hold that range when told to.
class WatchedSource final : public ByteSource {
 public:
  struct Log {
    std::atomic<uint64_t> reads{0};
    std::atomic<uint64_t> longest{0};
    std::atomic<bool> refuse_long_reads{false};
    uint64_t limit = UINT64_MAX;
    bool holds = false;
    std::optional<std::pair<uint64_t, uint64_t>> hint;
  };
  WatchedSource(Bytes bytes, Log& log) : inner_(std::move(bytes)), log_(log) {}
  IoResult<uint64_t> length() const override { return inner_.length(); }
  IoResult<size_t> read_at(std::span<std::byte> out, uint64_t offset) const override {
    ++log_.reads;
    if (out.size() > log_.longest) log_.longest = out.size();
    if (log_.refuse_long_reads && out.size() > KDR_ENTRY_SIZE) return std::unexpected(IoError::from_errno(EIO));
    return inner_.read_at(out, offset);
  }
  uint64_t speculative_read_limit() const override { return log_.limit; }
  bool will_read(uint64_t begin, uint64_t end) override {
    log_.hint = {begin, end};
    return log_.holds;
  }

 private:
  MemorySource inner_;
  Log& log_;
};

std::vector<testing::Resource> resources(uint32_t per_namespace) {
  std::vector<testing::Resource> out;
  for (uint32_t i = 0; i < per_namespace; ++i)
    for (const char* ns : {"vuz/cell", "vuz/portal"}) out.push_back({ns, i * 3 + 1, i, to_bytes(std::to_string(i))});
  return out;
}

// A lookup reads the index pages its probes land in, each once, never a
// namespace whole.
TEST(KdrReaderIndexCacheTest, OpenReadsNoIndexAndALookupReadsOnlyThePagesItProbes) {
  WatchedSource::Log log;
  auto reader = KdrReader::from_source(std::make_unique<WatchedSource>(testing::build_archive(resources(5000)), log));
  ASSERT_TRUE(reader);
  EXPECT_EQ(log.reads, 2u);  // header and metadata, whatever the entry count
  const uint64_t page_bytes = KDR_ENTRY_SIZE * KdrReader::INDEX_PAGE_RECORDS;
  // One lookup in 5000 records: a page per halving until one page holds the rest.
  ASSERT_TRUE(reader->find_entry_in_namespace("vuz/cell", 2500 * 3 + 1));
  EXPECT_LE(log.reads, 2u + 6u);
  EXPECT_EQ(log.longest, page_bytes);
  // Every cell page at most once, however many lookups.
  const uint64_t cell_pages = (5000 + KdrReader::INDEX_PAGE_RECORDS - 1) / KdrReader::INDEX_PAGE_RECORDS;
  for (int round = 0; round < 2; ++round)
    for (uint32_t i = 0; i < 5000; i += 97) ASSERT_TRUE(reader->find_entry_in_namespace("vuz/cell", i * 3 + 1));
  const uint64_t after_cells = log.reads;
  EXPECT_LE(after_cells, 2u + cell_pages + 1);  // the last cell page may hold portal records too
  EXPECT_FALSE(reader->find_entry_in_namespace("vuz/cell", 2));
  EXPECT_FALSE(reader->find_entry_in_namespace("vuz/nothing", 1));
  EXPECT_EQ(log.reads, after_cells);
  auto e = reader->find_entry_in_namespace("vuz/portal", 4999 * 3 + 1);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->type_id, 4999u);
  EXPECT_LE(log.reads, after_cells + 6u);
}

// The pages every reader keeps count against one budget for the process,
// and go back to it with their reader.
TEST(KdrReaderIndexCacheTest, ReadersShareOneBudgetForThePagesTheyKeep) {
  const Bytes archive = testing::build_archive(resources(3000));
  const uint64_t before = KdrReader::index_pages_held_in_process();
  {
    WatchedSource::Log a_log, b_log;
    auto opened = KdrReader::from_source(std::make_unique<WatchedSource>(archive, a_log));
    auto b = KdrReader::from_source(std::make_unique<WatchedSource>(archive, b_log));
    ASSERT_TRUE(opened && b);
    std::optional<KdrReader> a(std::move(*opened));
    for (uint32_t i = 0; i < 3000; i += 50) ASSERT_TRUE(a->find_entry_in_namespace("vuz/cell", i * 3 + 1));
    const uint64_t one = KdrReader::index_pages_held_in_process() - before;
    EXPECT_GT(one, 0u);
    for (uint32_t i = 0; i < 3000; i += 50) ASSERT_TRUE(b->find_entry_in_namespace("vuz/cell", i * 3 + 1));
    EXPECT_EQ(KdrReader::index_pages_held_in_process() - before, 2 * one);
    a.reset();
    EXPECT_EQ(KdrReader::index_pages_held_in_process() - before, one);
  }
  EXPECT_EQ(KdrReader::index_pages_held_in_process(), before);
}

// Whether the index comes from memory or from one read per probe, every
// lookup gives the same answer.
TEST(KdrReaderIndexCacheTest, AFailedCacheReadFallsBackToPositionedReads) {
  const Bytes archive = testing::build_archive(resources(700));
  WatchedSource::Log cached_log, probed_log;
  probed_log.refuse_long_reads = false;
  auto cached = KdrReader::from_source(std::make_unique<WatchedSource>(archive, cached_log));
  auto probed = KdrReader::from_source(std::make_unique<WatchedSource>(archive, probed_log));
  ASSERT_TRUE(cached && probed);
  probed_log.refuse_long_reads = true;  // after open: the cache cannot be filled
  for (const char* ns : {"vuz/cell", "vuz/portal", "vuz/none"}) {
    for (uint32_t id = 0; id < 2200; ++id) {
      auto a = cached->find_entry_in_namespace(ns, id);
      auto b = probed->find_entry_in_namespace(ns, id);
      ASSERT_EQ(a.has_value(), b.has_value()) << ns << " " << id;
      if (a) {
        EXPECT_EQ(*a, *b);
        auto data = probed->read_entry_data(*b);
        ASSERT_TRUE(data);
        EXPECT_EQ(*data, to_bytes(std::to_string(b->type_id)));
      } else {
        EXPECT_EQ(a.error().display(), b.error().display());
      }
    }
  }
  EXPECT_GT(probed_log.reads, 1000u);  // one positioned read per probe
}

// Once the header is decoded the source hears what comes next: the metadata,
// and the index when it is worth reading whole. A source that then holds the
// whole index is probed in place, so the index is never held twice; one that
// holds less, or nothing, has the pages lookups probe copied.
TEST(KdrReaderIndexCacheTest, ASourceHoldingTheWholeIndexIsProbedInPlace) {
  const Bytes archive = testing::build_archive(resources(5000));
  const uint64_t run_bytes = KDR_ENTRY_SIZE * 5000;
  struct Case {
    const char* name;
    bool holds;
    uint64_t limit;
    bool index_hinted;
    bool copied;
  } cases[] = {
      {"holds what it is told", true, UINT64_MAX, true, false},
      {"holds nothing", false, UINT64_MAX, true, true},
      // The limit admits one namespace's run but not the whole index.
      {"index over the limit", true, run_bytes + 1, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WatchedSource::Log log;
    log.holds = c.holds;
    log.limit = c.limit;
    auto reader = KdrReader::from_source(std::make_unique<WatchedSource>(archive, log));
    ASSERT_TRUE(reader);
    const KdrHeader& h = reader->header();
    const uint64_t index_end = h.index_offset + KDR_ENTRY_SIZE * uint64_t{h.entry_count};
    ASSERT_TRUE(log.hint);
    // The metadata, and before it the room the index-order manifest's directory and footer take;
    const uint64_t directory_room =
        IndexedIntegrityManifest::size_for(h.entry_count) - IndexedIntegrityManifest::HASH_SIZE * h.entry_count;
    EXPECT_EQ(log.hint->first, h.index_offset - h.metadata_size - directory_room);
    // Then the index, or when it is too large its first page, where the core namespace lies.
    EXPECT_EQ(log.hint->second,
              c.index_hinted ? index_end : h.index_offset + KDR_ENTRY_SIZE * KdrReader::INDEX_PAGE_RECORDS);
    log.longest = 0;
    for (uint32_t i = 0; i < 5000; i += 7) {
      auto cell = reader->find_entry_in_namespace("vuz/cell", i * 3 + 1);
      auto portal = reader->find_entry_in_namespace("vuz/portal", i * 3 + 1);
      ASSERT_TRUE(cell && portal) << i;
      EXPECT_EQ(cell->type_id, i);
      EXPECT_EQ(portal->type_id, i);
      EXPECT_FALSE(reader->find_entry_in_namespace("vuz/cell", i * 3 + 2));
    }
    EXPECT_EQ(log.longest, c.copied ? KDR_ENTRY_SIZE * KdrReader::INDEX_PAGE_RECORDS : KDR_ENTRY_SIZE);
  }
}

TEST(KdrReaderIndexCacheTest, ThreadsRacingToFillTheCacheAllFindTheirEntries) {
  const Bytes archive = testing::build_archive(resources(3000));
  for (int round = 0; round < 4; ++round) {
    auto reader = testing::open_archive_bytes(archive);
    ASSERT_TRUE(reader);
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t)
      threads.emplace_back([&, t] {
        const char* ns = t % 2 ? "vuz/portal" : "vuz/cell";
        for (uint32_t i = static_cast<uint32_t>(t); i < 3000; i += 5) {
          auto e = reader->find_entry_in_namespace(ns, i * 3 + 1);
          if (!e || e->type_id != i) ++failures;
          if (reader->find_entry_in_namespace(ns, i * 3 + 2)) ++failures;
        }
      });
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures, 0);
  }
}

}  // namespace
}  // namespace kdr
