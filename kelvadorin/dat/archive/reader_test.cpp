/*
 * Tests the KDR archive reader: opening from bytes or a path, lookups by namespace label and file
 * id, whole and streamed reads of raw and zstd entries, and the checks that reject damaged
 * headers, metadata and index records. Most tests build an archive in memory with the testing
 * helpers, open it with open_archive_bytes, look up a KdrEntry, then read it, sometimes after
 * editing the entry's offset, sizes or flags so that damage is simulated without rewriting the
 * file. Errors are compared through display(), so the exact message text is part of what these
 * tests pin. AllocationProbe bounds back the claims that oversized sizes are refused before their
 * memory is requested.
 */
#include "kelvadorin/dat/archive/reader.hpp"

#include <gtest/gtest.h>

#include <zstd.h>

#include <fstream>

#include "kelvadorin/testing/allocation_probe.hpp"
#include "kelvadorin/testing/archive_builder.hpp"
#include "kelvadorin/testing/byte_writer.hpp"
#include "kelvadorin/testing/damaged_archives.hpp"
#include "kelvadorin/testing/temp_dir.hpp"

namespace kdr {
namespace {

using testing::build_archive;
using testing::open_archive_bytes;
using testing::Resource;

// Collapses an open result to "opened" or its error text, so a success and each failure can be
// compared as one string.
std::string open_error(const Bytes& archive) {
  auto r = open_archive_bytes(archive);
  return r ? "opened" : r.error().display();
}

Bytes two_namespaces() { return testing::two_namespace_archive(); }

TEST(KdrReaderTest, OpenReportsEachCorruptionWithItsMessage) {
  // Table driven: each case carries its damaged bytes, the expected message and a `what` label
  // that is printed when the case fails.
  for (const auto& c : testing::archives_damaged_at_open()) EXPECT_EQ(open_error(c.archive), c.error) << c.what;
}

// The same damage as ReadChecksRangesAndDecodedSizes, written into the file
// and met through a lookup, as any reader of the file meets it.
TEST(KdrReaderTest, ReadReportsEachDamagedEntryWithItsMessage) {
  for (const auto& c : testing::archives_damaged_at_read()) {
    SCOPED_TRACE(c.what);
    auto reader = open_archive_bytes(c.archive);
    // The damage must not be caught at open; an ASSERT failure here ends the whole test, not only
    // this case.
    ASSERT_TRUE(reader) << reader.error().display();
    auto bytes = reader->get_file_in_namespace(c.label, c.file_id);
    ASSERT_FALSE(bytes);
    EXPECT_EQ(bytes.error().display(), c.error);
  }
}

TEST(KdrReaderTest, AcceptsEmptyArchiveWithoutMetadataAndTrailingBytes) {
  // A header-only archive written field by field, with no metadata section, which must still open.
  Bytes no_metadata = testing::ByteWriter().text(std::string_view("KDR\0", 4)).u32(2).u32(0).u64(24).u32(0).take();
  EXPECT_EQ(open_error(no_metadata), "opened");
  Bytes trailing = two_namespaces();
  // 100 zero bytes past the end of a valid archive must not stop a later lookup, so the reader
  // cannot require the file to end where its index ends.
  trailing.resize(trailing.size() + 100);
  auto r = open_archive_bytes(trailing);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r->get_file_in_namespace("vuz/cell", 0xA9B4FFFE), to_bytes("cell"));
}

TEST(KdrReaderTest, MissingFileIsAPathError) {
  auto r = KdrReader::open("/nonexistent/archive.kdr");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<DatError::PathError>());
  // Only the prefix naming the path is pinned; the text that follows it is left open.
  EXPECT_TRUE(r.error().display().starts_with("Failed to open file at /nonexistent/archive.kdr: "));
}

TEST(KdrReaderTest, LookupsNeverCrossNamespaces) {
  auto r = open_archive_bytes(two_namespaces());
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->find_entry_in_namespace("vuz/cell", 0x01000001).error().is<DatError::NotFound>());
  EXPECT_TRUE(r->find_entry_in_namespace("kelvadorin/core", 0x01000001).error().is<DatError::NotFound>());
  // An empty label is refused with its own message instead of NotFound.
  EXPECT_EQ(r->find_entry_in_namespace("", 1).error().display(), "Invalid namespace: namespace label cannot be empty");
  EXPECT_EQ(r->find_entry_in_namespace("vuz/portal", 0x02000001)->type_id, 2u);
  auto empty = open_archive_bytes(build_archive({}));
  // An archive built with no resources reports the id as eight hex digits, here 00000005.
  EXPECT_EQ(empty->find_entry_in_namespace("vuz/portal", 5).error().display(), "File ID 00000005 not found in provider");
}

TEST(KdrReaderTest, BinarySearchFindsEveryIdInRunsOfEveryLength) {
  // Run lengths 1, 2 and 3 hit the smallest search ranges; 1000 takes many halving steps.
  for (uint32_t run : {1u, 2u, 3u, 1000u}) {
    std::vector<Resource> res;
    // Ids 10, 20, 30, ... with a neighbour namespace on each side.
    res.push_back({"a/before", 15, 0, to_bytes("b")});
    res.push_back({"z/after", 15, 0, to_bytes("a")});
    for (uint32_t i = 1; i <= run; ++i) res.push_back({"m/run", i * 10, i, to_bytes(std::to_string(i))});
    auto r = open_archive_bytes(build_archive(res));
    ASSERT_TRUE(r);
    for (uint32_t i = 1; i <= run; ++i) {
      auto e = r->find_entry_in_namespace("m/run", i * 10);
      ASSERT_TRUE(e) << run << " " << i;
      EXPECT_EQ(e->type_id, i);
      // An id such as 15 or 25 falls between two stored ids and must not match either.
      EXPECT_TRUE(r->find_entry_in_namespace("m/run", i * 10 + 5).error().is<DatError::NotFound>()) << run << " " << i;
    }
    // Below the first id, between ids, one past the last (run 3 gives 31) and the largest 32-bit
    // value.
    for (uint32_t absent : {0u, 5u, 15u, run * 10 + 1, UINT32_MAX})
      if (absent % 10 != 0 || absent == 0) {
        EXPECT_TRUE(r->find_entry_in_namespace("m/run", absent).error().is<DatError::NotFound>()) << run << " " << absent;
      }
  }
}

TEST(KdrReaderTest, ReadChecksRangesAndDecodedSizes) {
  const Bytes good = two_namespaces();
  auto base = open_archive_bytes(good);
  ASSERT_TRUE(base);
  auto compressed = *base->find_entry_in_namespace("vuz/portal", 0x01000001);
  ASSERT_TRUE(compressed.is_zstd());

  // Each variant copies the real entry and changes one field, so read_entry_data meets the damage
  // without any edit to the file.
  KdrEntry out_of_range = compressed;
  // Two bytes before the end, so offset + comp_size passes the file length.
  out_of_range.offset = good.size() - 2;
  KdrEntry overflow = compressed;
  // Adding comp_size to UINT64_MAX would wrap, so it is reported as an overflow rather than as out
  // of range.
  overflow.offset = UINT64_MAX;
  KdrEntry garbage = compressed;
  Bytes zeroed = good;
  // Zeroes the first four stored bytes in a copy of the file; `garbage` is left unchanged and is
  // read from that copy.
  std::fill_n(zeroed.begin() + static_cast<ptrdiff_t>(compressed.offset), 4, std::byte{0});
  KdrEntry too_small = compressed;
  // The frame states 64 decoded bytes, so 63 is one short of it and 65 is one over.
  too_small.size = 63;
  KdrEntry too_large = compressed;
  too_large.size = 65;

  EXPECT_EQ(base->read_entry_data(out_of_range).error().display(),
            fmt::format("Corruption detected: Entry range out of bounds for 0x01000001: offset {} + comp_size {} > "
                        "file_len {}",
                        good.size() - 2, compressed.comp_size, good.size()));
  EXPECT_EQ(base->read_entry_data(overflow).error().display(),
            fmt::format("Corruption detected: Entry offset overflow for 0x01000001: offset {} + comp_size {}",
                        UINT64_MAX, compressed.comp_size));
  EXPECT_EQ(open_archive_bytes(zeroed)->read_entry_data(garbage).error().display(),
            "Failed to recover compressed file 01000001");
  // The frame states 64 bytes: a smaller capacity cannot hold it.
  EXPECT_EQ(base->read_entry_data(too_small).error().display(), "Failed to recover compressed file 01000001");
  // A capacity of 65 holds the frame, and the 64 bytes it gives are then checked against the
  // stated size.
  EXPECT_EQ(base->read_entry_data(too_large).error().display(),
            "Corruption detected: Decompressed size mismatch for 0x01000001: expected 65, got 64");
}

using testing::lying_frame;

// The decoded bytes of `entry` collected through stream_entry_data, or its error text.
std::string streamed(const KdrReader& reader, const KdrEntry& entry, size_t* largest_piece = nullptr) {
  std::string out;
  // Appends each piece in order; when largest_piece is given it keeps the largest piece size seen.
  auto r = reader.stream_entry_data(entry, [&](ByteView piece) -> Status {
    if (largest_piece) *largest_piece = std::max(*largest_piece, piece.size());
    out.append(as_chars(piece));
    return {};
  });
  // Uses the same "error: " form as read_whole, so a success and a failure from the two paths
  // compare as plain strings.
  return r ? out : "error: " + r.error().display();
}

std::string read_whole(const KdrReader& reader, const KdrEntry& entry) {
  auto r = reader.read_entry_data(entry);
  return r ? std::string(as_chars(*r)) : "error: " + r.error().display();
}

TEST(KdrReaderTest, StreamingReadGivesTheSameBytesAndErrorsAsAWholeRead) {
  const Bytes good = build_archive({{"vuz/portal", 0x01000001, 1, Bytes(64, std::byte{7})},
                                    {"vuz/portal", 0x02000001, 2, to_bytes("raw")},
                                    {"vuz/portal", 0x03000001, 3, {}},
                                    {"vuz/portal", 0x04000001, 4, lying_frame(100, "")}});
  auto reader = open_archive_bytes(good);
  ASSERT_TRUE(reader);
  auto compressed = *reader->find_entry_in_namespace("vuz/portal", 0x01000001);
  auto raw = *reader->find_entry_in_namespace("vuz/portal", 0x02000001);
  auto empty = *reader->find_entry_in_namespace("vuz/portal", 0x03000001);
  auto lying = *reader->find_entry_in_namespace("vuz/portal", 0x04000001);
  ASSERT_TRUE(compressed.is_zstd());
  ASSERT_FALSE(lying.is_zstd());
  // Takes the entry by value, applies the change to that copy and returns it, leaving the
  // looked-up entry untouched.
  auto with = [](KdrEntry e, auto change) {
    change(e);
    return e;
  };
  // Marks the unflagged frame as zstd with a chosen index size, so the frame's own claim and the
  // entry size disagree.
  auto lying_as_zstd = [&](uint32_t size) {
    return with(lying, [&](KdrEntry& e) {
      e.flags |= FLAG_ZSTD;
      e.size = size;
    });
  };
  struct Case {
    const char* what;
    KdrEntry entry;
  } cases[] = {
      {"compressed", compressed},
      {"raw", raw},
      {"empty", empty},
      {"out of range", with(compressed, [&](KdrEntry& e) { e.offset = good.size() - 2; })},
      {"offset overflow", with(raw, [](KdrEntry& e) { e.offset = UINT64_MAX; })},
      {"size below the frame's", with(compressed, [](KdrEntry& e) { e.size = 63; })},
      {"size above the frame's", with(compressed, [](KdrEntry& e) { e.size = 65; })},
      {"frame cut short", with(compressed, [](KdrEntry& e) { e.comp_size -= 2; })},
      {"flag set on raw bytes", with(raw, [](KdrEntry& e) { e.flags |= FLAG_ZSTD; })},
      {"flag set on an empty payload", with(empty, [](KdrEntry& e) { e.flags |= FLAG_ZSTD; })},
      // An empty last block ends the frame with none of the 100 bytes it states.
      {"frame states more than the entry size", lying_as_zstd(50)},
      {"frame states less than the entry size", lying_as_zstd(150)},
  };
  // Each case must give identical text on both paths: the same bytes on success and the same
  // message on failure.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(streamed(*reader, c.entry), read_whole(*reader, c.entry));
  }
  // Also pins the real content, so both paths failing the same way would not pass.
  EXPECT_EQ(streamed(*reader, compressed), std::string(64, '\7'));
}

TEST(KdrReaderTest, StreamingStopsAtTheFirstConsumerError) {
  // A 3 MiB payload, large enough to be delivered in several pieces if the consumer kept accepting
  // them.
  auto reader = open_archive_bytes(build_archive({{"vuz/portal", 1, 1, Bytes(3 << 20, std::byte{1})}}, false));
  ASSERT_TRUE(reader);
  int calls = 0;
  auto r = reader->stream_entry_data(*reader->find_entry_in_namespace("vuz/portal", 1), [&](ByteView) -> Status {
    ++calls;
    return std::unexpected(DatError::other("disk full"));
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "Other error: disk full");
  // One call shows reading stopped at the first failure and the consumer's error came back
  // unchanged.
  EXPECT_EQ(calls, 1);
}

TEST(KdrReaderTest, AnEntryThatClaimsGigabytesFailsWithoutAllocatingThem) {
  // Stored raw, then flagged compressed with the index size the frame claims.
  Bytes archive = build_archive({{"vuz/portal", 0x0E00000E, 1, lying_frame(0xFFFFFFFF, "tiny")}}, false);
  auto plain = open_archive_bytes(archive);
  ASSERT_TRUE(plain);
  KdrEntry entry = *plain->find_entry_in_namespace("vuz/portal", 0x0E00000E);
  entry.flags |= FLAG_ZSTD;
  entry.size = 0xFFFFFFFF;
  testing::AllocationProbe probe;
  EXPECT_EQ(read_whole(*plain, entry), "error: Failed to recover compressed file 0E00000E");
  EXPECT_EQ(streamed(*plain, entry), "error: Failed to recover compressed file 0E00000E");
  // Below 4 MiB shows neither path reserved the claimed 4 GiB.
  EXPECT_LT(probe.largest(), size_t{4} << 20);
}

TEST(KdrReaderTest, MetadataThatOnlyClaimsGigabytesIsRefusedWithoutReadingThem) {
  // A sparse file whose header puts almost 4 GiB of metadata before an empty
  // index; the count at its start (0) needs 4 bytes.
  testing::TempDir dir;
  const std::filesystem::path path = dir / "claims.kdr";
  // 0xFFFFFFF0 is 4294967280, the figure the message reports.
  const uint32_t claimed = 0xFFFFFFF0;
  KdrHeader header;
  header.index_offset = KDR_HEADER_SIZE + uint64_t{claimed};
  header.metadata_size = claimed;
  {
    std::ofstream out(path, std::ios::binary);
    const auto raw = encode_header(header);
    out.write(reinterpret_cast<const char*>(raw.data()), static_cast<std::streamsize>(raw.size()));
  }
  // Extends the file to index_offset, so the header's offsets lie inside the file and only the
  // metadata contents can show the claim is false.
  std::filesystem::resize_file(path, header.index_offset);
  testing::AllocationProbe probe;
  auto opened = KdrReader::open(path);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().display(),
            "Corruption detected: KDR metadata size mismatch: header says 4294967280, metadata contents require 4");
  // The open must fail from the 4-byte count without buffering the claimed metadata.
  EXPECT_LT(probe.largest(), size_t{1} << 20);
}

TEST(KdrReaderTest, MetadataLargerThanItsFirstReadIsReadWhole) {
  // 2000 namespaces: 80 KB of metadata, read in two pieces.
  std::vector<Resource> resources;
  // Zero-padded labels sort in numeric order, so "ns/1999" is the last namespace and its only id
  // is 1999.
  for (uint32_t i = 0; i < 2000; ++i) resources.push_back({fmt::format("ns/{:04}", i), i, 1, to_bytes("x")});
  auto reader = open_archive_bytes(build_archive(resources, false));
  ASSERT_TRUE(reader) << reader.error().display();
  ASSERT_EQ(reader->namespaces().size(), 2000u);
  EXPECT_EQ(reader->namespaces().back().namespace_label(), "ns/1999");
  EXPECT_EQ(reader->get_file_in_namespace("ns/1999", 1999), to_bytes("x"));
}

TEST(KdrReaderTest, RecordsForModelsAreCappedBeforeTheirPayloadIsRead) {
  Bytes archive = build_archive({{"vuz/portal", 0x0E00000E, 1, lying_frame(0xFFFFFFFF, "tiny")},
                                 {"vuz/portal", 0x0E000018, 1, to_bytes("table")}},
                                false);
  // The u64 at byte 12 of the header gives where the first index record starts.
  const size_t record = load_le<uint64_t>(archive.data() + 12);  // the first index record
  // Within a record, byte 56 holds the flags and bytes 48 to 51 the decoded size, as this test
  // writes them.
  archive[record + 56] |= std::byte{FLAG_ZSTD};
  // One byte over the cap: 268435457 is 256 MiB plus 1.
  store_le<uint32_t>(archive.data() + record + 48, MAX_MODEL_RECORD_BYTES + 1);
  auto reader = open_archive_bytes(archive);
  ASSERT_TRUE(reader);
  testing::AllocationProbe probe;
  auto capped = reader->get_record_for_model("vuz/portal", 0x0E00000E);
  ASSERT_FALSE(capped);
  EXPECT_EQ(capped.error().display(),
            "Other error: vuz/portal:0x0E00000E is 268435457 bytes, more than the 256 MiB a record decoded into a "
            "model may hold");
  // The cap is checked against the index size, so the claimed bytes are never decoded or
  // allocated.
  EXPECT_LT(probe.largest(), size_t{1} << 20);
  // The cap applies per record: the uncapped neighbour still reads.
  EXPECT_EQ(reader->get_record_for_model("vuz/portal", 0x0E000018), to_bytes("table"));
  EXPECT_EQ(reader->get_record_for_model("vuz/portal", 0x0E000019).error().display(),
            "File ID 0E000019 not found in provider");
}

TEST(KdrReaderTest, StreamsALargeEntryInBoundedPieces) {
  // Nine full chunks plus 123 bytes, so the last piece is shorter than a chunk.
  const size_t size = 9 * KdrReader::STREAM_CHUNK_BYTES + 123;
  auto reader = open_archive_bytes(build_archive({{"vuz/cell", 7, 1, Bytes(size, std::byte{0x5A})}}));
  ASSERT_TRUE(reader);
  KdrEntry entry = *reader->find_entry_in_namespace("vuz/cell", 7);
  ASSERT_TRUE(entry.is_zstd());
  size_t largest_piece = 0, total = 0;
  testing::AllocationProbe probe;
  auto r = reader->stream_entry_data(entry, [&](ByteView piece) -> Status {
    largest_piece = std::max(largest_piece, piece.size());
    total += piece.size();
    return {};
  });
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(total, size);
  EXPECT_LE(largest_piece, KdrReader::STREAM_CHUNK_BYTES);
  // Allows one chunk of output plus working buffers; the payload itself is never held whole.
  EXPECT_LE(probe.largest(), 2 * KdrReader::STREAM_CHUNK_BYTES);
}

TEST(KdrReaderTest, DecompressHonoursCapacityForFramesWithoutContentSize) {
  Bytes data(1000, std::byte{3});
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  // Without the content size in the header, decompression cannot size its output from the frame
  // and must stop at the given capacity.
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, 0);
  Bytes frame(ZSTD_compressBound(data.size()));
  // Shrinks the buffer from the worst-case bound to the frame's real length.
  frame.resize(ZSTD_compress2(cctx, frame.data(), frame.size(), data.data(), data.size()));
  ZSTD_freeCCtx(cctx);
  EXPECT_EQ(KdrReader::decompress_zstd(frame, 1000), data);
  // 999 is one byte short of the 1000 the frame holds, so decoding must fail.
  EXPECT_FALSE(KdrReader::decompress_zstd(frame, 999));
  EXPECT_FALSE(KdrReader::decompress_zstd(to_bytes("not a frame"), 100));
}

TEST(KdrReaderTest, IteratesEveryRecordInIndexOrderAcrossChunks) {
  std::vector<Resource> res;
  // 9000 entries alternate between two namespaces with ids falling from 9000 to 1, so the index
  // order comes from the builder's sort, not from insertion order.
  for (uint32_t i = 0; i < 9000; ++i) res.push_back({i % 2 ? "vuz/portal" : "vuz/cell", 9000 - i, 0, {}});
  auto r = open_archive_bytes(build_archive(res));
  ASSERT_TRUE(r);
  auto it = r->entries();
  uint32_t n = 0;
  std::string last_ns;
  uint32_t last_id = 0;
  while (true) {
    auto e = it.next();
    // next() fails with an error, yields an empty value at the end, or yields the next record.
    ASSERT_TRUE(e);
    if (!*e) break;
    std::string ns((*e)->namespace_label());
    if (ns == last_ns) {
      // Ids must strictly rise within a run of one namespace; the check is skipped where the label
      // changes.
      EXPECT_GT((*e)->file_id, last_id);
    }
    last_ns = ns;
    last_id = (*e)->file_id;
    ++n;
  }
  EXPECT_EQ(n, 9000u);
}

}  // namespace
}  // namespace kdr

namespace kdr {
namespace {

// The stored bytes are the file's bytes at the entry, compressed or not,
// behind the same range check as every other read.
TEST(KdrReaderStoredBytesTest, GivesThePayloadAsStoredOrTheRangeError) {
  const Bytes good = build_archive({{"vuz/portal", 0x01000001, 1, Bytes(4096, std::byte{7})},
                                    {"vuz/portal", 0x02000001, 2, to_bytes("raw")}});
  auto reader = open_archive_bytes(good);
  ASSERT_TRUE(reader);
  for (uint32_t id : {0x01000001u, 0x02000001u}) {
    const KdrEntry e = *reader->find_entry_in_namespace("vuz/portal", id);
    auto stored = reader->read_stored_bytes(e);
    ASSERT_TRUE(stored) << stored.error().display();
    // The stored bytes are the file slice from offset to offset + comp_size, compressed or not.
    EXPECT_EQ(*stored, Bytes(good.begin() + e.offset, good.begin() + e.offset + e.comp_size)) << hex_id(id);
  }
  KdrEntry past = *reader->find_entry_in_namespace("vuz/portal", 0x01000001);
  past.offset = good.size() - 2;
  auto refused = reader->read_stored_bytes(past);
  ASSERT_FALSE(refused);
  // An out-of-range entry gives read_stored_bytes the same message as read_entry_data.
  EXPECT_EQ(refused.error().display(), reader->read_entry_data(past).error().display());
}

}  // namespace
}  // namespace kdr
