/*
 * Tests verify_archive by building small archives, patching fields of their index records in
 * place, and checking what reaches the failure sink. The tests treat the header's u64 at byte 12
 * as the index offset and each index record as 60 bytes. Within a record, they treat the namespace
 * as the first 8 bytes, the file id as sitting at 32 and the payload offset at 40. Further tests
 * cover an index that cannot be read, thousands of failing records, and the memory used while
 * reading large payloads.
 */
#include "kelvadorin/tools/archive_check.hpp"

#include <cerrno>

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
  VerifyReport report;
  std::vector<VerifyFailure> failures;
  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (const auto& f : failures) out.push_back(f.text());
    return out;
  }
};

// If the archive fails to open, the test fails, and an empty report with no failures comes back.
Verified verify_bytes(Bytes archive) {
  auto reader = testing::open_archive_bytes(std::move(archive));
  EXPECT_TRUE(reader) << reader.error().display();
  Verified v;
  if (reader) v.report = verify_archive(*reader, [&](const VerifyFailure& f) { v.failures.push_back(f); });
  return v;
}

// Gives the byte position of index record `i`: the index offset from the header plus 60 bytes per
// record.
size_t index_record_at(const Bytes& archive, size_t i) { return load_le<uint64_t>(archive.data() + 12) + 60 * i; }

class VerifyArchiveTest : public ::testing::Test {
 protected:
  // Three raw entries: vuz/cell 1, vuz/portal 1, vuz/portal 2 (index records 0..2).
  Bytes archive_ = testing::build_archive(
      {{"vuz/portal", 1, 0, to_bytes("aaaa")}, {"vuz/portal", 2, 0, to_bytes("bbbb")}, {"vuz/cell", 1, 0, to_bytes("cccc")}},
      false);
  size_t record(size_t i) const { return index_record_at(archive_, i); }
  std::vector<std::string> failures() { return verify_bytes(archive_).texts(); }
};

// Three 4-byte payloads add up to 12 bytes read back.
TEST_F(VerifyArchiveTest, GoodArchivePasses) {
  auto v = verify_bytes(archive_);
  EXPECT_TRUE(v.report.ok());
  EXPECT_TRUE(v.failures.empty());
  EXPECT_EQ(v.report.entries, 3u);
  EXPECT_EQ(v.report.bytes, 12u);
}

TEST_F(VerifyArchiveTest, ReportsUnsortedIndex) {
  // Record 2 is portal 2; setting its id to 0 puts it after portal 1 out of order.
  store_le<uint32_t>(archive_.data() + record(2) + 32, 0);  // portal ids 1, 0
  EXPECT_THAT(failures(), ::testing::Contains(HasSubstr("entry 2 (vuz/portal:0x00000000): index is not strictly sorted")));
}

TEST_F(VerifyArchiveTest, ReportsNamespaceOutsideItsSpan) {
  // The name "vuz/celm" still sorts before "vuz/portal", so only the span check fails.
  std::memcpy(archive_.data() + record(0), "vuz/celm", 8);
  EXPECT_THAT(failures(), ::testing::Contains(HasSubstr("entry 0 (vuz/celm:0x00000001): namespace differs")));
}

TEST_F(VerifyArchiveTest, ReportsOverlappingAndMisplacedPayloads) {
  // Record 2 is made to start 2 bytes into record 1's 4-byte payload. Record 0 is moved to offset
  // 10, which lies before the data region.
  uint64_t first = load_le<uint64_t>(archive_.data() + record(1) + 40);
  store_le<uint64_t>(archive_.data() + record(2) + 40, first + 2);
  store_le<uint64_t>(archive_.data() + record(0) + 40, 10);
  auto f = failures();
  EXPECT_THAT(f, ::testing::Contains(HasSubstr("entry 0 (vuz/cell:0x00000001): payload 10..14 lies outside the data region")));
  EXPECT_THAT(f, ::testing::Contains("entry 2 (vuz/portal:0x00000002): payload overlaps the payload of entry 1"));
}

TEST_F(VerifyArchiveTest, AnEntryWithSeveralFaultsIsOneFailureWithEveryReason) {
  // Entry 2 runs into entry 1's payload and repeats its id: three reasons, one failing entry.
  uint64_t first = load_le<uint64_t>(archive_.data() + record(1) + 40);
  store_le<uint64_t>(archive_.data() + record(2) + 40, first + 2);
  // Repeating id 1 also breaks the sort order, and it makes the lookup find record 1. The reasons
  // are expected in the order the checks run.
  store_le<uint32_t>(archive_.data() + record(2) + 32, 1);
  auto v = verify_bytes(archive_);
  EXPECT_EQ(v.report.entries, 3u);
  EXPECT_EQ(v.report.failed_entries, 1u);
  ASSERT_EQ(v.failures.size(), 1u);
  EXPECT_EQ(v.failures[0].index, 2u);
  EXPECT_EQ(v.failures[0].entry, "entry 2 (vuz/portal:0x00000001)");
  EXPECT_THAT(v.failures[0].reasons,
              ElementsAre("index is not strictly sorted by namespace and file id",
                          "payload overlaps the payload of entry 1", "lookup finds a different index record"));
}

// Serves an archive but fails every read that reaches into its index.
class UnreadableIndex final : public ByteSource {
 public:
  explicit UnreadableIndex(Bytes bytes) : inner_(std::move(bytes)) {}
  IoResult<uint64_t> length() const override { return inner_.length(); }
  IoResult<size_t> read_at(std::span<std::byte> out, uint64_t offset) const override {
    // Any read that ends past the index offset fails with EIO. Reads of the data before the index
    // still succeed, so opening the archive succeeds in this test.
    if (offset + out.size() > load_le<uint64_t>(inner_.bytes().data() + 12)) return std::unexpected(IoError::from_errno(EIO));
    return inner_.read_at(out, offset);
  }

 private:
  MemorySource inner_;
};

TEST(VerifyUnreadableIndexTest, EndsTheWalkAsOneFailingEntry) {
  auto reader = KdrReader::from_source(std::make_unique<UnreadableIndex>(
      testing::build_archive({{"vuz/portal", 1, 0, to_bytes("aaaa")}, {"vuz/portal", 2, 0, to_bytes("bbbb")}})));
  ASSERT_TRUE(reader) << reader.error().display();
  std::vector<std::string> texts;
  VerifyReport report = verify_archive(*reader, [&](const VerifyFailure& f) { texts.push_back(f.text()); });
  // The failed read of record 0 counts as the single entry, and the walk stops there.
  EXPECT_EQ(report.entries, 1u);
  EXPECT_EQ(report.failed_entries, 1u);
  EXPECT_THAT(texts, ElementsAre("index record 0: IO error: Input/output error (os error 5)"));
}

TEST(VerifyManyFailuresTest, ThousandsOfCorruptRecordsAreCountedAsTheyAreFound) {
  constexpr uint32_t kEntries = 5000;
  std::vector<testing::Resource> resources;
  for (uint32_t id = 0; id < kEntries; ++id) resources.push_back({"vuz/cell", id, 0, to_bytes("land")});
  Bytes archive = testing::build_archive(resources, false);
  // Every payload is moved to offset 10, outside the data region. These records therefore fail,
  // and find_overlaps skips them.
  for (uint32_t i = 0; i < kEntries; ++i) store_le<uint64_t>(archive.data() + index_record_at(archive, i) + 40, 10);

  uint64_t calls = 0, next_index = 0;
  bool in_order = true;
  auto reader = testing::open_archive_bytes(std::move(archive));
  ASSERT_TRUE(reader);
  VerifyReport report = verify_archive(*reader, [&](const VerifyFailure& f) {
    // Each failure must arrive with the next index in turn, one sink call per entry.
    in_order = in_order && f.index == next_index++;
    ++calls;
  });
  EXPECT_EQ(report.entries, kEntries);
  EXPECT_EQ(report.failed_entries, kEntries);
  EXPECT_EQ(calls, kEntries);
  EXPECT_TRUE(in_order);
}

TEST(VerifyLargeEntryTest, PayloadsAreReadInBoundedPieces) {
  // The payload is eight stream chunks long, and it is tested both stored raw and compressed.
  constexpr size_t kSize = 8 * KdrReader::STREAM_CHUNK_BYTES;
  for (bool compress : {false, true}) {
    Bytes data(kSize, std::byte{'z'});
    auto reader = testing::open_archive_bytes(testing::build_archive({{"vuz/portal", 7, 0, data}}, compress));
    ASSERT_TRUE(reader);
    testing::AllocationProbe probe;
    VerifyReport report = verify_archive(*reader);
    EXPECT_TRUE(report.ok()) << compress;
    EXPECT_EQ(report.bytes, kSize) << compress;
    // Since the largest allocation stays within about one chunk, the verifier counts pieces
    // without ever buffering a whole payload.
    EXPECT_LE(probe.largest(), KdrReader::STREAM_CHUNK_BYTES + 1) << compress;
  }
}

}  // namespace
}  // namespace kdr
