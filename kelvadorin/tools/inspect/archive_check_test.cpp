/*
 * Tests verify_archive by building small archives in memory, patching bytes of their index records
 * or payloads, and checking the returned report and the failures passed to the sink. Index records
 * are found from the little-endian index offset at header byte 12, at 60 bytes each. The tests
 * write record fields at fixed offsets: namespace label at 0, file id 32, type id 36, payload
 * offset 40, size 48, stored size 52, flags 56, storage id 57 and reserved 58. Custom ByteSources
 * make reads fail, to show how a walk ends on IO errors. Runs with several thread counts show that
 * the report does not depend on them.
 */
#include "kelvadorin/tools/inspect/archive_check.hpp"

#include <cerrno>
#include <cstring>
#include <functional>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kelvadorin/testing/allocation_probe.hpp"
#include "kelvadorin/testing/archive_builder.hpp"

namespace kdr {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Verifies `archive`, collecting what the sink receives.
struct Verified {
  // Filled from verify_archive's return. It stays default-constructed when the archive could not
  // be opened.
  VerifyReport report;
  // One copy per sink call, in the order the calls were made.
  std::vector<VerifyFailure> failures;
  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (const auto& f : failures) out.push_back(f.text());
    return out;
  }
};

// A failed open is recorded as a test failure. The helper still returns, with no failures and a
// default report, so the caller's own expectations fail instead of dereferencing an empty reader.
Verified verify_bytes(Bytes archive) {
  auto reader = testing::open_archive_bytes(std::move(archive));
  EXPECT_TRUE(reader) << reader.error().display();
  Verified v;
  if (reader) v.report = verify_archive(*reader, [&](const VerifyFailure& f) { v.failures.push_back(f); });
  return v;
}

// For example, with the index at offset 240, record 2 starts at 240 + 120 = 360.
size_t index_record_at(const Bytes& archive, size_t i) { return load_le<uint64_t>(archive.data() + 12) + 60 * i; }

class VerifyArchiveTest : public ::testing::Test {
 protected:
  // Three raw entries: vuz/cell 1, vuz/portal 1, vuz/portal 2 (index records 0..2).
  Bytes archive_ = testing::build_archive(
      {{"vuz/portal", 1, 0, to_bytes("aaaa")}, {"vuz/portal", 2, 0, to_bytes("bbbb")}, {"vuz/cell", 1, 0, to_bytes("cccc")}},
      false);
  // Offset of index record `i` in archive_, for patching one field of it in place.
  size_t record(size_t i) const { return index_record_at(archive_, i); }
  // Verifies the current, possibly patched, archive_ and keeps only the failure texts.
  std::vector<std::string> failures() { return verify_bytes(archive_).texts(); }
};

// Three 4-byte payloads give 12 payload bytes and 3 entries.
TEST_F(VerifyArchiveTest, GoodArchivePasses) {
  auto v = verify_bytes(archive_);
  EXPECT_TRUE(v.report.ok());
  EXPECT_TRUE(v.failures.empty());
  EXPECT_EQ(v.report.entries, 3u);
  EXPECT_EQ(v.report.bytes, 12u);
}

// Each case changes a fresh copy of archive_ and expects the exact warning list, with the report
// still ok and the sink never called.
TEST_F(VerifyArchiveTest, WhatNoWriterLeavesIsAWarningNotAFailure) {
  struct Case {
    const char* what;
    std::function<void(Bytes&)> change;
    std::vector<std::string> warnings;
  } cases[] = {
      {"nothing", [](Bytes&) {}, {}},
      {"bytes after the index", [](Bytes& a) { a.resize(a.size() + 3, std::byte{0}); },
       {"3 bytes follow the index (it ends at offset 300 of 303); no writer leaves any"}},
      {"a storage id and a reserved field",
       [](Bytes& a) {
         // Byte 57 of record 0, the vuz/cell entry, becomes storage id 7.
         a[index_record_at(a, 0) + 57] = std::byte{7};
         // The two bytes at 58 of record 2, vuz/portal id 2, become reserved field 0x0102.
         store_le<uint16_t>(a.data() + index_record_at(a, 2) + 58, 0x0102);
       },
       {"2 index records have a non-zero storage id or reserved field, which every writer leaves zero: entry 0 "
        "(vuz/cell:0x00000001) (storage id 7, reserved 0x0000), entry 2 (vuz/portal:0x00000002) (storage id 0, "
        "reserved 0x0102)"}},
  };
  for (const auto& c : cases) {
    // A copy per case, so one case's change never leaks into the next.
    Bytes archive = archive_;
    c.change(archive);
    auto v = verify_bytes(archive);
    EXPECT_TRUE(v.report.ok()) << c.what;
    EXPECT_TRUE(v.failures.empty()) << c.what;
    EXPECT_EQ(v.report.warnings, c.warnings) << c.what;
  }
}

TEST_F(VerifyArchiveTest, ReportsUnsortedIndex) {
  // Record 2 is vuz/portal id 2. Giving it id 0 places it after id 1, which breaks the strict
  // ascending order.
  store_le<uint32_t>(archive_.data() + record(2) + 32, 0);  // portal ids 1, 0
  EXPECT_THAT(failures(), ::testing::Contains(HasSubstr("entry 2 (vuz/portal:0x00000000): index is not strictly sorted")));
}

TEST_F(VerifyArchiveTest, ReportsNamespaceOutsideItsSpan) {
  // The label now differs from the vuz/cell span that record 0 sits in.
  std::memcpy(archive_.data() + record(0), "vuz/celm", 8);
  EXPECT_THAT(failures(), ::testing::Contains(HasSubstr("entry 0 (vuz/celm:0x00000001): namespace differs")));
}

TEST_F(VerifyArchiveTest, ReportsOverlappingAndMisplacedPayloads) {
  // Entry 2's payload is moved to start 2 bytes into entry 1's 4-byte payload, so the two overlap.
  uint64_t first = load_le<uint64_t>(archive_.data() + record(1) + 40);
  store_le<uint64_t>(archive_.data() + record(2) + 40, first + 2);
  // Offset 10 lies before the data region, so entry 0's 4 bytes span 10..14 there.
  store_le<uint64_t>(archive_.data() + record(0) + 40, 10);
  auto f = failures();
  EXPECT_THAT(f, ::testing::Contains(HasSubstr("entry 0 (vuz/cell:0x00000001): payload 10..14 lies outside the data region")));
  EXPECT_THAT(f, ::testing::Contains("entry 2 (vuz/portal:0x00000002): payload overlaps the payload of entry 1"));
}

TEST_F(VerifyArchiveTest, AnEntryWithSeveralFaultsIsOneFailureWithEveryReason) {
  // Entry 2 runs into entry 1's payload and repeats its id: three reasons, one failing entry.
  uint64_t first = load_le<uint64_t>(archive_.data() + record(1) + 40);
  store_le<uint64_t>(archive_.data() + record(2) + 40, first + 2);
  // Id 1 also makes entry 2 equal to entry 1's key. That breaks the order, and a lookup of the key
  // finds entry 1's record, which adds the third reason.
  store_le<uint32_t>(archive_.data() + record(2) + 32, 1);
  auto v = verify_bytes(archive_);
  EXPECT_EQ(v.report.entries, 3u);
  EXPECT_EQ(v.report.failed_entries, 1u);
  ASSERT_EQ(v.failures.size(), 1u);
  EXPECT_EQ(v.failures[0].index, 2u);
  EXPECT_EQ(v.failures[0].entry, "entry 2 (vuz/portal:0x00000001)");
  EXPECT_EQ(v.failures[0].namespace_label, "vuz/portal");
  EXPECT_EQ(v.failures[0].file_id, 1u);
  // The reasons are expected in this exact order, all in one failure for entry 2.
  EXPECT_THAT(v.failures[0].reasons,
              ElementsAre(VerifyReason{VerifyProblem::IndexOrder, "index is not strictly sorted by namespace and file id"},
                          VerifyReason{VerifyProblem::PayloadOverlap, "payload overlaps the payload of entry 1"},
                          VerifyReason{VerifyProblem::Lookup, "lookup finds a different index record"}));
}

// Serves an archive but fails every read that reaches into its index.
class UnreadableIndex final : public ByteSource {
 public:
  // Wraps a MemorySource that holds the whole archive.
  explicit UnreadableIndex(Bytes bytes) : inner_(std::move(bytes)) {}
  IoResult<uint64_t> length() const override { return inner_.length(); }
  IoResult<size_t> read_at(std::span<std::byte> out, uint64_t offset) const override {
    // A read fails when its end passes the index offset read from header byte 12. Reads that end
    // before the index are still served.
    if (offset + out.size() > load_le<uint64_t>(inner_.bytes().data() + 12)) return std::unexpected(IoError::from_errno(EIO));
    return inner_.read_at(out, offset);
  }

 private:
  MemorySource inner_;
};

// Opening is expected to succeed. The walk then stops at index record 0, which counts as one entry
// and one failure.
TEST(VerifyUnreadableIndexTest, EndsTheWalkAsOneFailingEntry) {
  auto reader = KdrReader::from_source(std::make_unique<UnreadableIndex>(
      testing::build_archive({{"vuz/portal", 1, 0, to_bytes("aaaa")}, {"vuz/portal", 2, 0, to_bytes("bbbb")}})));
  ASSERT_TRUE(reader) << reader.error().display();
  std::vector<std::string> texts;
  VerifyReport report = verify_archive(*reader, [&](const VerifyFailure& f) { texts.push_back(f.text()); });
  EXPECT_EQ(report.entries, 1u);
  EXPECT_EQ(report.failed_entries, 1u);
  // The failure text names the index record rather than an entry key, because no record could be
  // read.
  EXPECT_THAT(texts, ElementsAre("index record 0: IO error: Input/output error (os error 5)"));
}

// Every one of the 5000 payload offsets is set to 10, inside the header, so each entry fails on
// its own.
TEST(VerifyManyFailuresTest, ThousandsOfCorruptRecordsAreCountedAsTheyAreFound) {
  constexpr uint32_t kEntries = 5000;
  std::vector<testing::Resource> resources;
  for (uint32_t id = 0; id < kEntries; ++id) resources.push_back({"vuz/cell", id, 0, to_bytes("land")});
  Bytes archive = testing::build_archive(resources, false);
  for (uint32_t i = 0; i < kEntries; ++i) store_le<uint64_t>(archive.data() + index_record_at(archive, i) + 40, 10);

  // The callback checks that failure indices arrive as 0, 1, 2, … with no gaps or repeats.
  uint64_t calls = 0, next_index = 0;
  bool in_order = true;
  auto reader = testing::open_archive_bytes(std::move(archive));
  ASSERT_TRUE(reader);
  VerifyReport report = verify_archive(*reader, [&](const VerifyFailure& f) {
    in_order = in_order && f.index == next_index++;
    ++calls;
  });
  // Each entry is counted, each fails, and the sink is called exactly once per entry.
  EXPECT_EQ(report.entries, kEntries);
  EXPECT_EQ(report.failed_entries, kEntries);
  EXPECT_EQ(calls, kEntries);
  EXPECT_TRUE(in_order);
}

// The payload is 8 stream chunks. It is checked both stored raw and zstd-compressed.
TEST(VerifyLargeEntryTest, PayloadsAreReadInBoundedPieces) {
  constexpr size_t kSize = 8 * KdrReader::STREAM_CHUNK_BYTES;
  for (bool compress : {false, true}) {
    Bytes data(kSize, std::byte{'z'});
    auto reader = testing::open_archive_bytes(testing::build_archive({{"vuz/portal", 7, 0, data}}, compress));
    ASSERT_TRUE(reader);
    // The probe records the largest allocation made while verify_archive runs.
    testing::AllocationProbe probe;
    VerifyReport report = verify_archive(*reader);
    EXPECT_TRUE(report.ok()) << compress;
    EXPECT_EQ(report.bytes, kSize) << compress;
    // No single allocation may exceed one stream chunk plus one byte, so a large payload is never
    // read whole.
    EXPECT_LE(probe.largest(), KdrReader::STREAM_CHUNK_BYTES + 1) << compress;
  }
}

// An archive with a manifest: raw and compressed entries in two namespaces.
class VerifyIntegrityTest : public ::testing::Test {
 protected:
  // The resources are given with type ids so that the manifest lists a type, size and hash for
  // each.
  const std::vector<testing::Resource> resources_ = {
      {"vuz/cell", 0xA9B4FFFF, 0xFF, to_bytes("land")},
      {"vuz/portal", 0x01000001, 0x01, to_bytes("raw bytes")},
      {"vuz/portal", 0x01000002, 0x01, Bytes(4096, std::byte{0})},
  };
  // The manifest becomes index record 0, ahead of the vuz namespaces, which is why kCell is 1.
  Bytes archive_ = testing::build_archive_with_manifest(resources_);

  // Index positions: the manifest (core), vuz/cell, then vuz/portal's two.
  static constexpr size_t kCell = 1, kRaw = 2, kZstd = 3;
  size_t record(size_t i) const { return index_record_at(archive_, i); }
  // Stored payload offset of index entry `i`.
  uint64_t offset_of(size_t i) const { return load_le<uint64_t>(archive_.data() + record(i) + 40); }
  // Flips bit 0x20 of the last stored byte, at the payload offset plus the stored size minus 1.
  void flip_payload_byte(size_t i) { archive_[offset_of(i) + load_le<uint32_t>(archive_.data() + record(i) + 52) - 1] ^= std::byte{0x20}; }
};

// Each case restores the good bytes, applies one corruption, and expects a failed report that saw
// the manifest and a failure text containing the given part.
TEST_F(VerifyIntegrityTest, CatchesEveryCorruptionWithItsReason) {
  struct Case {
    const char* what;
    std::function<void()> corrupt;
    std::string failure;  // part of one failure line
  } cases[] = {
      {"a flipped byte in a raw payload", [&] { flip_payload_byte(kRaw); },
       "entry 2 (vuz/portal:0x01000001): its bytes do not match the integrity manifest's hash"},
      {"a flipped byte in a zstd payload", [&] { flip_payload_byte(kZstd); }, "entry 3 (vuz/portal:0x01000002): "},
      {"a cleared zstd flag", [&] { archive_[record(kZstd) + 56] &= ~std::byte{FLAG_ZSTD}; },
       "but its size is 4096"},
      {"a set zstd flag", [&] { archive_[record(kRaw) + 56] |= std::byte{FLAG_ZSTD}; },
       "Failed to recover compressed file 01000001"},
      {"a changed size", [&] { store_le<uint32_t>(archive_.data() + record(kCell) + 48, 5); },
       "entry 1 (vuz/cell:0xA9B4FFFF): stored raw in 4 bytes but its size is 5; size 5 differs from the manifest's 4"},
      {"a changed type id", [&] { store_le<uint32_t>(archive_.data() + record(kCell) + 36, 0xFE); },
       "type id 0x000000FE differs from the manifest's 0x000000FF"},
      {"a changed offset", [&] { store_le<uint64_t>(archive_.data() + record(kRaw) + 40, offset_of(kCell)); },
       "payload overlaps the payload of entry 1"},
      {"an unsorted index", [&] { store_le<uint32_t>(archive_.data() + record(kZstd) + 32, 0x01000000); },
       "index is not strictly sorted by namespace and file id"},
      {"a duplicate key", [&] { store_le<uint32_t>(archive_.data() + record(kZstd) + 32, 0x01000001); },
       "entry 3 (vuz/portal:0x01000001): index is not strictly sorted"},
      {"a record in the wrong span", [&] { std::memcpy(archive_.data() + record(kCell), "vuz/celm", 8); },
       "namespace differs from its span's namespace vuz/cell"},
      {"flag bit 1", [&] { archive_[record(kCell) + 56] |= std::byte{0x02}; }, "flag bit 1 is set"},
      {"an entry missing from the manifest",
       [&] { archive_ = testing::build_archive_with_manifest(resources_, true, [](auto& r) { r.pop_back(); }); },
       "entry 3 (vuz/portal:0x01000002): the integrity manifest does not list it"},
      {"an extra manifest record",
       [&] {
         archive_ = testing::build_archive_with_manifest(resources_, true, [](auto& r) {
           // Adds a manifest record for a key that no index entry has, which is reported against
           // the manifest record, not against an entry.
           r.push_back({ResourceNamespace::create("vuz/portal")->bytes(), 0x0E00000E, 0x0E, 1, 1});
         });
       },
       "manifest record 3 (vuz/portal:0x0E00000E): no entry of the archive has this key"},
  };
  // The untouched archive must pass first, so each later failure comes from its own corruption.
  EXPECT_TRUE(verify_bytes(archive_).report.ok());
  // Kept so every case starts from the same bytes.
  const Bytes good = archive_;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    archive_ = good;
    c.corrupt();
    Verified v = verify_bytes(archive_);
    EXPECT_FALSE(v.report.ok());
    EXPECT_TRUE(v.report.has_manifest);
    EXPECT_THAT(v.texts(), ::testing::Contains(HasSubstr(c.failure)));
  }
}

TEST_F(VerifyIntegrityTest, WithoutAManifestRawCorruptionGoesUnseen) {
  archive_ = testing::build_archive(resources_);
  // Without a manifest, vuz/cell is index 0 and the raw vuz/portal payload is index 1.
  flip_payload_byte(kRaw - 1);  // no manifest entry before vuz/cell now
  Verified v = verify_bytes(archive_);
  EXPECT_FALSE(v.report.has_manifest);
  // The flipped byte is still a valid raw payload of the same size, so nothing in the index
  // disagrees.
  EXPECT_TRUE(v.report.ok()) << "only a manifest can tell";
}

TEST_F(VerifyIntegrityTest, QuickChecksTheManifestAgainstTheIndexWithoutReadingPayloads) {
  // This flip is only visible through a hash, and quick mode reads no payload.
  flip_payload_byte(kRaw);                                            // unseen without reading
  store_le<uint32_t>(archive_.data() + record(kCell) + 36, 0xFE);  // seen from the index
  auto reader = testing::open_archive_bytes(archive_);
  ASSERT_TRUE(reader);
  std::vector<std::string> texts;
  VerifyReport report =
      verify_archive(*reader, [&](const VerifyFailure& f) { texts.push_back(f.text()); }, VerifyOptions{.quick = true});
  // Zero bytes read shows that no payload was touched.
  EXPECT_EQ(report.bytes, 0u);
  EXPECT_EQ(texts, std::vector<std::string>{
                       "entry 1 (vuz/cell:0xA9B4FFFF): type id 0x000000FE differs from the manifest's 0x000000FF"});
  // The check list names the manifest checks that ran and omits the hash check.
  EXPECT_THAT(report.checks, ::testing::Contains("manifest types, sizes and coverage"));
  EXPECT_THAT(report.checks, ::testing::Not(::testing::Contains("manifest hashes")));
}

}  // namespace
}  // namespace kdr

namespace kdr {
namespace {

// Payloads are read back on several threads; what verify reports, and in
// which order, is what one thread reports.
TEST(VerifyJobsTest, EveryJobCountReportsTheSameFailuresInIndexOrder) {
  // 700 entries alternate between two namespaces, with sizes from 50 to 349 bytes.
  std::vector<testing::Resource> resources;
  for (uint32_t id = 0; id < 700; ++id) {
    Bytes data(50 + id % 300, std::byte{static_cast<unsigned char>(id)});
    if (id % 3 == 0) data[0] = std::byte{'x'};
    resources.push_back({id % 2 ? "vuz/portal" : "vuz/cell", id, 0, std::move(data)});
  }
  // The manifest takes index 0, so index i is resource i − 1.
  Bytes archive = testing::build_archive_with_manifest(resources);
  // Every 7th entry's last payload byte flipped: caught by its hash, or as a broken frame.
  for (size_t i = 1; i < resources.size(); i += 7) {
    // For i = 1, 8, …, 694 this flips exactly 100 entries' last stored byte.
    const size_t record = index_record_at(archive, i);
    archive[load_le<uint64_t>(archive.data() + record + 40) + load_le<uint32_t>(archive.data() + record + 52) - 1] ^=
        std::byte{0x40};
  }
  auto reader = testing::open_archive_bytes(std::move(archive));
  ASSERT_TRUE(reader);
  // Runs one verify with `jobs` threads and returns the failure texts in sink order, plus a
  // summary line.
  auto run = [&](unsigned jobs) {
    std::vector<std::string> texts;
    VerifyReport report =
        verify_archive(*reader, [&](const VerifyFailure& f) { texts.push_back(f.text()); }, {}, {.threads = jobs});
    texts.push_back(fmt::format("{} entries, {} failed, {} bytes", report.entries, report.failed_entries, report.bytes));
    return texts;
  };
  // The single-thread run is the reference that every other thread count must match line for line.
  const auto one = run(1);
  EXPECT_EQ(one.size(), 101u);  // 100 failing entries and the summary line
  // Above the limit is taken as the limit.
  for (unsigned jobs : {2u, 3u, 8u, RunOptions::MAX_THREADS + 1}) EXPECT_EQ(run(jobs), one) << jobs;
}

// The bytes of an archive that can no longer be had from some offset on, as
// when the server goes away or the disk fails part way through a check.
class LosingSource final : public ByteSource {
 public:
  // Reads that overlap the half-open range [lost_from, lost_to) fail. All other reads are served.
  LosingSource(Bytes bytes, uint64_t lost_from, uint64_t lost_to)
      : bytes_(std::move(bytes)), lost_from_(lost_from), lost_to_(lost_to) {}
  IoResult<uint64_t> length() const override { return bytes_.length(); }
  IoResult<size_t> read_at(std::span<std::byte> out, uint64_t offset) const override {
    // The test expects this error's text in describe_stop's output.
    if (offset < lost_to_ && offset + out.size() > lost_from_)
      return std::unexpected(IoError::other("http://host/a.kdr: the connection failed (reset by peer)"));
    return bytes_.read_at(out, offset);
  }

 private:
  MemorySource bytes_;
  uint64_t lost_from_, lost_to_;
};

// A check that loses the archive's bytes stops there and says so: the
// entries it could not reach are not reported as failing.
TEST(VerifyLostArchiveTest, ACheckThatLosesTheArchiveStopsAndSaysItIsIncomplete) {
  std::vector<testing::Resource> resources;
  for (uint32_t id = 1; id <= 40; ++id) resources.push_back({"vuz/portal", id, 0, Bytes(1000, std::byte(id))});
  for (bool manifest : {false, true}) {
    SCOPED_TRACE(manifest);
    const Bytes bytes = manifest ? testing::build_archive_with_manifest(resources, false)
                                 : testing::build_archive(resources, false);
    auto whole = testing::open_archive_bytes(bytes);
    ASSERT_TRUE(whole);
    // Loss begins at the payload of id 11, so ids 1 to 10 remain readable.
    const uint64_t lost_from = whole->find_entry_in_namespace("vuz/portal", 11)->offset;
    // Up to the end of the last payload written before the manifest's.
    const KdrEntry last = *whole->find_entry_in_namespace("vuz/portal", 40);
    // The range ends at the end of id 40's payload. A manifest payload written after it stays
    // readable.
    const uint64_t lost_to = last.offset + last.comp_size;
    // The manifest's entry comes first in the index.
    const uint64_t reached = manifest ? 11 : 10;
    for (unsigned jobs : {1u, 4u}) {
      SCOPED_TRACE(jobs);
      auto reader = KdrReader::from_source(std::make_unique<LosingSource>(bytes, lost_from, lost_to));
      ASSERT_TRUE(reader) << reader.error().display();
      std::vector<VerifyFailure> failures;
      const VerifyReport report =
          verify_archive(*reader, [&](const VerifyFailure& f) { failures.push_back(f); }, {}, {.threads = jobs});
      // The report must say the walk stopped, not just that it failed.
      ASSERT_TRUE(report.stopped);
      EXPECT_FALSE(report.ok());
      EXPECT_EQ(report.stopped->checked, reached);
      EXPECT_EQ(report.stopped->total, reader->header().entry_count);
      // Entries past the loss are neither counted as failing nor checked against the manifest.
      EXPECT_EQ(report.failed_entries, 0u);
      EXPECT_EQ(report.manifest_extra_records, 0u);
      // The only failure is the Transport one at the first unreachable entry.
      ASSERT_EQ(failures.size(), 1u);
      EXPECT_EQ(failures[0].index, reached);
      ASSERT_EQ(failures[0].reasons.size(), 1u);
      EXPECT_EQ(failures[0].reasons[0].problem, VerifyProblem::Transport);
      EXPECT_EQ(verify_problem_code(failures[0].reasons[0].problem), "transport");
      EXPECT_EQ(describe_stop(report, true),
                fmt::format("lost the server after {} of {} entries; nothing found wrong before that (IO error: "
                            "http://host/a.kdr: the connection failed (reset by peer))",
                            reached, reader->header().entry_count));
    }
  }
}

// Scripts act on the codes: each names one problem.
TEST(VerifyProblemTest, EveryProblemHasItsOwnCode) {
  // insert's `.second` is false on a duplicate code, which fails the expectation.
  std::set<std::string_view> codes;
  for (VerifyProblem problem : VERIFY_PROBLEMS) EXPECT_TRUE(codes.insert(verify_problem_code(problem)).second);
  // No problem may map to the fallback code "unknown".
  EXPECT_FALSE(codes.contains("unknown"));
}

}  // namespace
}  // namespace kdr
