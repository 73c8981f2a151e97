/*
 * Tests ContainerFile by building containers with the testing writer, then either reading them
 * back or damaging chosen bytes and checking the exact message of the first failure. Helpers
 * compute where header fields, node children, entry counts and entries sit, so a case can
 * overwrite one field with put32 and predict the offsets the error names. Open failures must be
 * DatOpen errors and read failures DatRead errors. Block ownership is checked only when read()
 * follows a chain, so several damaged files open fine and fail on a later read. Other tests cover
 * format detection, conversion to an archive, rereads, concurrent reads and the total bytes read
 * from a crowded file.
 */
#include "kelvadorin/tools/input/container_file.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <thread>

#include "kelvadorin/dat/archive/reader.hpp"
#include "kelvadorin/testing/container_lookup.hpp"
#include "kelvadorin/testing/container_writer.hpp"
#include "kelvadorin/testing/run_command.hpp"
#include "kelvadorin/testing/temp_dir.hpp"
#include "kelvadorin/tools/dat2kdr.hpp"

namespace kdr {
namespace {

using testing::ContainerLayout;
using testing::ContainerRecord;

// Bytes that differ at every position, so a misplaced block shows.
Bytes pattern(size_t n, uint32_t seed) {
  Bytes out(n);
  // Each byte mixes the position, the seed and the position's high bits: i=0 with seed 1 gives 7,
  // and i=1 gives 131 + 7 = 138. A block read from the wrong place therefore yields different
  // bytes.
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<std::byte>((i * 131 + seed * 7 + (i >> 8)) & 0xFF);
  return out;
}

// Ids run base, base+3, base+6, ... and sizes cycle through size to size+6. For example,
// numbered(5, 0x02000000, 8) gives ids ending 00, 03, 06, 09 and 0C, with 8 to 12 bytes.
std::vector<ContainerRecord> numbered(size_t count, uint32_t base, size_t size) {
  std::vector<ContainerRecord> out;
  for (size_t i = 0; i < count; ++i)
    out.push_back({base + static_cast<uint32_t>(i) * 3, pattern(size + i % 7, static_cast<uint32_t>(i))});
  return out;
}

ToolResult<std::unique_ptr<ContainerFile>> open_bytes(Bytes bytes) {
  // "mem.dat" only names the container in messages, which is why the expected errors below say
  // "container mem.dat" and "game data file mem.dat".
  return ContainerFile::open(std::make_unique<MemorySource>(std::move(bytes)), "mem.dat");
}

void write_bytes(const std::filesystem::path& path, const Bytes& bytes) {
  // Binary mode, so the bytes are written unchanged.
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Header and node fields are 32-bit little-endian values. These helpers read or overwrite one in
// place, so `at` + 4 must stay within the buffer.
uint32_t get32(const Bytes& b, uint64_t at) { return load_le<uint32_t>(b.data() + at); }
void put32(Bytes& b, uint64_t at, uint32_t v) { store_le<uint32_t>(b.data() + at, v); }

// Offsets inside a node stored in a single block at `node`.
uint64_t child_at(uint32_t node, size_t i) { return node + 4 + 4 * i; }
// The first 4 bytes of a block hold the next-block offset, so node data starts at node + 4: 62
// child offsets, then the entry count at node + 252, then 24-byte entries from node + 256. These
// positions hold only when the whole node lies in one block, which needs a block size of at least
// 1716 + 4 = 1720.
uint64_t count_at(uint32_t node) { return node + 4 + 4 * CONTAINER_NODE_CHILDREN; }
// Within an entry, the tests use the file id at +4, the first block offset at +8 and the size at
// +12.
uint64_t entry_at(uint32_t node, size_t i) { return count_at(node) + 4 + CONTAINER_ENTRY_SIZE * i; }

// Each layout is written and read back. records() must list ascending ids with the written sizes,
// read(i) and find_record must return the written bytes, and an absent id must fail with the
// provider's not-found message.
TEST(ContainerFileTest, RoundTripsThroughTheWriter) {
  struct Case {
    const char* name;
    ContainerLayout layout;
    std::vector<ContainerRecord> records;
  } cases[] = {
      {"one leaf", {}, {{0x02000001, pattern(10, 1)}, {0x01000005, pattern(3000, 2)}, {0x0E00000E, pattern(1, 3)}}},
      {"empty directory", {}, {}},
      {"inner nodes at full fill", {.block_size = 256}, numbered(200, 0x01000000, 40)},
      {"three levels with a small fill", {.block_size = 64, .node_entries = 2, .backward_chains = true},
       numbered(40, 0x02000010, 5)},
      {"record sizes around one block",
       {.block_size = 64},
       {{1, {}}, {2, pattern(60, 2)}, {3, pattern(61, 3)}, {4, pattern(59, 4)}, {5, pattern(120, 5)}}},
      {"many blocks forwards", {.block_size = 64}, {{0x0300DEAD, pattern(100000, 9)}, {0x0300DEAE, {}}}},
      {"many blocks backwards",
       {.block_size = 8, .backward_chains = true},
       {{0x0300DEAD, pattern(5000, 9)}, {0x0300DEAE, pattern(4, 1)}}},
  };
  // With 64-byte blocks each block carries 60 data bytes, so sizes 59, 60, 61 and 120 fall either
  // side of one and two blocks. 100000 bytes take 1667 blocks, and with 8-byte blocks 5000 bytes
  // take 1250 blocks of 4 data bytes each.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto file = open_bytes(testing::build_container(c.records, c.layout));
    ASSERT_TRUE(file) << file.error().display();
    // The expectations are sorted by id to match records(), since the directory walk lists
    // ascending file ids whatever order the writer was given.
    std::sort(c.records.begin(), c.records.end(),
              [](const ContainerRecord& a, const ContainerRecord& b) { return a.first < b.first; });
    const auto& infos = (*file)->records();
    ASSERT_EQ(infos.size(), c.records.size());
    for (size_t i = 0; i < infos.size(); ++i) {
      EXPECT_EQ(infos[i].file_id, c.records[i].first);
      EXPECT_EQ(infos[i].size, c.records[i].second.size());
      auto bytes = (*file)->read(i);
      ASSERT_TRUE(bytes) << bytes.error().display();
      EXPECT_EQ(*bytes, c.records[i].second) << hex_id(infos[i].file_id);
      auto found = testing::find_record(**file, c.records[i].first);
      ASSERT_TRUE(found);
      EXPECT_EQ(*found, c.records[i].second);
    }
    // 0xFFFFFFF0 is above every id used by the cases, so it is missing even from the empty
    // directory.
    auto missing = testing::find_record(**file, 0xFFFFFFF0);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().display(), "cannot read record 0xFFFFFFF0: File ID FFFFFFF0 not found in provider");
  }
}

TEST(ContainerFileTest, FollowsAChainThatLeavesItsRunAndComesBack) {
  const uint32_t bs = 64;
  const Bytes data = pattern(1000, 5);  // 17 blocks, laid out one after another
  // Block 1 is the chain's second block, 9 lies in the middle and 16 is the last. The last block's
  // next offset is 0, so its moved copy also ends the chain.
  for (uint32_t moved : {1u, 2u, 9u, 16u}) {
    SCOPED_TRACE(moved);
    Bytes bytes = testing::build_container({{0x0A000001, data}}, {.block_size = bs});
    uint32_t first = 0x180;  // the first multiple of 64 past the header
    // The block before `from` belongs to the same record, since the writer laid the chain out as
    // one run from `first`.
    uint32_t from = first + moved * bs;
    auto to = static_cast<uint32_t>(bytes.size());
    // Move one block to the end of the file and leave garbage where it was.
    bytes.insert(bytes.end(), bytes.begin() + from, bytes.begin() + from + bs);
    // The previous block now leads to the copy at the end of the file. The copy keeps its own next
    // offset, so the chain then returns to block moved + 1 in the original run.
    put32(bytes, from - bs, to);
    // Any read of the old place would return wrong bytes or a stray next offset, so the record
    // comes out right only if the chain skips it.
    std::fill(bytes.begin() + from, bytes.begin() + from + bs, std::byte{0xEE});
    // The header's file size at +8 is raised to the new length so the header matches the grown
    // file.
    put32(bytes, CONTAINER_HEADER_OFFSET + 8, static_cast<uint32_t>(bytes.size()));
    auto file = open_bytes(std::move(bytes));
    ASSERT_TRUE(file) << file.error().display();
    // The entry still names the first block of the original run, because only a next offset
    // changed.
    ASSERT_EQ((*file)->entries()[0].offset, first);
    auto read = (*file)->read(0);
    ASSERT_TRUE(read) << read.error().display();
    EXPECT_EQ(*read, data);
  }
}

TEST(ContainerFileTest, WriterIsDeterministicAndBuildsInnerNodesPastOneNode) {
  auto records = numbered(62, 0x01000000, 3);
  // Building twice from the same records must give identical bytes.
  Bytes a = testing::build_container(records);
  EXPECT_EQ(a, testing::build_container(records));
  // The root offset is the header word at +32.
  uint32_t root = get32(a, CONTAINER_HEADER_OFFSET + 32);
  EXPECT_NE(get32(a, child_at(root, 0)), 0u) << "62 records need more than one node";
  // 61 is CONTAINER_NODE_MAX_ENTRIES, so 61 records fit one leaf, whose child 0 stays 0. 62
  // records force an inner root with a nonzero first child.
  Bytes leaf = testing::build_container(numbered(61, 0x01000000, 3));
  EXPECT_EQ(get32(leaf, child_at(get32(leaf, CONTAINER_HEADER_OFFSET + 32), 0)), 0u);
}

TEST(ContainerFileTest, OpenRecordInputKnowsContainersByTheirHeader) {
  testing::TempDir dir;
  Bytes container = testing::build_container({{0x02000001, pattern(70, 1)}});
  // The .txt name shows that detection reads the header's file type and ignores the extension.
  write_bytes(dir / "portal.txt", container);
  Bytes not_container = container;
  // A file-type word other than 0x5442 makes other.dat fail detection even though the rest of it
  // is intact.
  put32(not_container, CONTAINER_HEADER_OFFSET, 0x5443);
  write_bytes(dir / "other.dat", not_container);
  // These 322 bytes end before the 356-byte header end, so the file counts as too short to be a
  // container.
  write_bytes(dir / "short.dat", Bytes(CONTAINER_HEADER_OFFSET + 2));

  EXPECT_TRUE(looks_like_container(dir / "portal.txt"));
  EXPECT_FALSE(looks_like_container(dir / "other.dat"));
  EXPECT_FALSE(looks_like_container(dir / "short.dat"));
  // A directory and an absent path both give false, not an error.
  EXPECT_FALSE(looks_like_container(dir.path()));
  EXPECT_FALSE(looks_like_container(dir / "absent.dat"));

  // open_record_input picks the container reader from the header and keeps the path exactly as
  // given.
  auto input = open_record_input(dir / "portal.txt");
  ASSERT_TRUE(input) << input.error().display();
  EXPECT_EQ((*input)->path(), dir / "portal.txt");
  ASSERT_EQ((*input)->records().size(), 1u);
  EXPECT_EQ(*(*input)->read(0), pattern(70, 1));

  // A file that is neither a folder nor a container is refused with a message naming both kinds.
  auto other = open_record_input(dir / "other.dat");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().display(), "cannot open game data file " + (dir / "other.dat").string() +
                                         ": neither a loose record folder nor a container file");
}

TEST(ContainerFileTest, ConvertsToTheSameArchiveAsALooseFolder) {
  testing::TempDir dir;
  // Ids are given out of order and include an empty record and sizes either side of one 60-byte
  // block. Both the directory order and the chain reading therefore shape the archive.
  std::vector<ContainerRecord> records = {
      {0x0001FFFF, pattern(192, 1)}, {0x0001FFFE, pattern(5000, 2)}, {0x00010100, pattern(0, 3)},
      {0x0002FFFE, pattern(60, 4)},  {0x00010101, pattern(61, 5)}};
  // With 64-byte blocks and two entries per node, the directory gets inner nodes.
  testing::write_container(dir / "client_cell_1.dat", records, {.block_size = 64, .node_entries = 2});
  std::filesystem::create_directories(dir / "client_cell_1");
  // The loose folder holds each record as hex_id(id).bin, under a folder with the container's base
  // name.
  for (const auto& [id, data] : records)
    write_bytes(dir / "client_cell_1" / (hex_id(id) + ".bin"), data);

  auto convert = [&](const std::filesystem::path& input, const std::filesystem::path& out) {
    ConvertOptions options;
    options.inputs = {{input, std::nullopt}};
    auto summary = convert_to_archive(options, out);
    EXPECT_TRUE(summary) << summary.error().display();
  };
  convert(dir / "client_cell_1.dat", dir / "from_container.kdr");
  convert(dir / "client_cell_1", dir / "from_folder.kdr");
  std::string from_container = testing::read_file(dir / "from_container.kdr");
  EXPECT_FALSE(from_container.empty());
  // The two archives must match byte for byte, so the container must yield the same records, order
  // and bytes as the folder.
  EXPECT_EQ(from_container, testing::read_file(dir / "from_folder.kdr"));

  auto reader = KdrReader::open(dir / "from_container.kdr");
  ASSERT_TRUE(reader);
  // The record is looked up in the "vuz/cell" namespace, and its stored type id is checked.
  auto entry = reader->find_entry_in_namespace("vuz/cell", 0x0001FFFE);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->type_id, 0xFEu);
}

// What opening and then reading every record reports first, or "ok".
std::string first_failure(Bytes bytes) {
  // Opening may fail only with DatOpen and reading only with DatRead. Any other error kind returns
  // "wrong kind", so the comparison fails.
  auto file = open_bytes(std::move(bytes));
  if (!file) return file.error().is<ToolError::DatOpen>() ? file.error().display() : "wrong kind";
  // Records are read in index order, which is ascending id. That order decides which record claims
  // a shared block first and so which one reports the conflict.
  for (size_t i = 0; i < (*file)->records().size(); ++i)
    if (auto r = (*file)->read(i); !r) return r.error().is<ToolError::DatRead>() ? r.error().display() : "wrong kind";
  return "ok";
}

// Prefix of every failure reported while opening; read failures begin "cannot read record"
// instead.
const std::string kOpen = "cannot open game data file mem.dat: ";

// A record of three blocks, a one-block record and an empty one, in one leaf.
// With 2048-byte blocks every node is one block, so its fields sit at fixed places.
struct Base {
  // A 2048-byte block carries 2044 data bytes, so the 5000-byte record needs three blocks, since
  // two hold only 4088.
  Bytes bytes = testing::build_container(
      {{0x01000001, pattern(5000, 1)}, {0x01000002, pattern(10, 2)}, {0x01000003, {}}}, {.block_size = 2048});
  uint32_t root = get32(bytes, CONTAINER_HEADER_OFFSET + 32);
  // The first block offset of entry 0 sits 8 bytes into the entry.
  uint32_t big = get32(bytes, entry_at(root, 0) + 8);  // first block of 0x01000001
  // size - 2048 is the last offset where a whole block fits, and it is the upper bound the errors
  // quote.
  uint32_t size = static_cast<uint32_t>(bytes.size());
};

TEST(ContainerFileTest, RejectsCorruptContainersWithTheOffsetInvolved) {
  struct Case {
    const char* name;
    // Damages the container and returns the failure it must give.
    std::function<std::string(Base&)> damage;
  } cases[] = {
      {"intact", [](Base&) { return std::string("ok"); }},
      {"bad file type",
       [](Base& b) {
         // The file-type word sits at the header offset itself, 0x140, which the message quotes in
         // decimal as 320.
         put32(b.bytes, CONTAINER_HEADER_OFFSET, 0x5441);
         return kOpen + "file type 0x00005441 at offset 320 is not the container type 0x00005442";
       }},
      {"file shorter than the header",
       [](Base& b) {
         // 355 bytes is one short of CONTAINER_HEADER_END: offset 320 plus 36 bytes of header
         // fields.
         b.bytes.resize(CONTAINER_HEADER_END - 1);
         return kOpen + "file of 355 bytes is too short for a container header";
       }},
      {"block size below 8",
       [](Base& b) {
         // The block size is the header word at +4. A value of 7 is one below
         // CONTAINER_MIN_BLOCK_SIZE, the size that still leaves 4 data bytes after the next
         // offset.
         put32(b.bytes, CONTAINER_HEADER_OFFSET + 4, 7);
         return kOpen + "block size 7 is below 8";
       }},
      {"header file size larger than the file",
       [](Base& b) {
         // The header's file size at +8 may not exceed the real length, and one byte over fails at
         // open.
         put32(b.bytes, CONTAINER_HEADER_OFFSET + 8, b.size + 1);
         return kOpen + fmt::format("header file size {} exceeds the file's {} bytes", b.size + 1, b.size);
       }},
      {"truncated file",
       [](Base& b) {
         // Dropping the last byte leaves the recorded size one over the real length, giving the
         // same check as the previous case from the other side.
         b.bytes.resize(b.size - 1);
         return kOpen + fmt::format("header file size {} exceeds the file's {} bytes", b.size, b.size - 1);
       }},
      {"root offset past the last whole block",
       [](Base& b) {
         // size - 2047 is one byte past the last whole-block start, so a 2048-byte block there
         // would run one byte off the end.
         put32(b.bytes, CONTAINER_HEADER_OFFSET + 32, b.size - 2047);
         return kOpen + fmt::format("root directory node offset {} is outside the file (blocks lie from 356 to {})",
                                    b.size - 2047, b.size - 2048);
       }},
      {"root offset inside the header",
       [](Base& b) {
         // 355 is one below the header end, which is the first offset where a block may start.
         put32(b.bytes, CONTAINER_HEADER_OFFSET + 32, 355);
         return kOpen + fmt::format("root directory node offset 355 is outside the file (blocks lie from 356 to {})",
                                    b.size - 2048);
       }},
      {"record offset outside the file",
       [](Base& b) {
         // A record's first block offset is checked during the directory walk, so this fails while
         // opening even though the record is never read.
         put32(b.bytes, entry_at(b.root, 1) + 8, 0xFFFFFF00);
         return kOpen + fmt::format(
                            "directory node at offset {}: record 0x01000002 starts at offset 4294967040, outside "
                            "the file (blocks lie from 356 to {})",
                            b.root, b.size - 2048);
       }},
      {"next block outside the file",
       [](Base& b) {
         // Next offsets are followed only when a record is read. Open therefore succeeds, and
         // read(0) reports the bad offset together with the chain's first block.
         put32(b.bytes, b.big, b.size);
         return fmt::format(
             "cannot read record 0x01000001: Corruption detected: container mem.dat: record at offset {}: block "
             "offset {} is outside the file (blocks lie from 356 to {})",
             b.big, b.size, b.size - 2048);
       }},
      {"chain loop",
       [](Base& b) {
         // get32 at b.big reads the first block's next offset, which is the second block. Pointing
         // that block back at b.big closes a two-block loop.
         put32(b.bytes, get32(b.bytes, b.big), b.big);  // the second block leads back to the first
         return fmt::format(
             "cannot read record 0x01000001: Corruption detected: container mem.dat: record at offset {}: chain "
             "loops back to block offset {}",
             b.big, b.big);
       }},
      {"short chain",
       [](Base& b) {
         // Ending the chain after two blocks gives 2 × 2044 = 4088 of the 5000 listed bytes. The
         // message names the second block, b.big + 2048, where the chain stopped.
         put32(b.bytes, get32(b.bytes, b.big), 0);
         return fmt::format(
             "cannot read record 0x01000001: Corruption detected: container mem.dat: record at offset {}: chain "
             "ends after 4088 of 5000 bytes at block offset {}",
             b.big, b.big + 2048);
       }},
      {"record larger than the file holds",
       [](Base& b) {
         // Entry 2 is the empty record. A size equal to the whole file cannot fit in blocks that
         // carry only block size - 4 bytes each, so open refuses it.
         put32(b.bytes, entry_at(b.root, 2) + 12, b.size);
         return kOpen + fmt::format(
                            "directory node at offset {}: record 0x01000003 of {} bytes is larger than the file holds",
                            b.root, b.size);
       }},
      {"entry count of 62",
       [](Base& b) {
         // 62 entries is one over CONTAINER_NODE_MAX_ENTRIES.
         put32(b.bytes, count_at(b.root), 62);
         return kOpen + fmt::format("directory node at offset {}: entry count 62 exceeds 61", b.root);
       }},
      {"ids out of order",
       [](Base& b) {
         // Giving entry 2 the id of entry 1 shows that equal ids are refused: each id must be
         // strictly greater than the one before it.
         put32(b.bytes, entry_at(b.root, 2) + 4, 0x01000002);
         return kOpen + fmt::format("directory node at offset {}: file id 0x01000002 does not follow 0x01000002",
                                    b.root);
       }},
      {"leaf with a stray child",
       [](Base& b) {
         // Child 0 is 0, so the node is a leaf, and any nonzero child slot in a leaf is refused.
         put32(b.bytes, child_at(b.root, 5), b.big);
         return kOpen + fmt::format("directory node at offset {}: child 5 is {} where the node has 0 children",
                                    b.root, b.big);
       }},
      {"node chain running short",
       [](Base& b) {
         put32(b.bytes, CONTAINER_HEADER_OFFSET + 4, 1024);  // a node now needs two blocks of the same file
         // root + 1024 now starts a block in the unused tail of the old root block, and its next
         // offset reads 0. The node chain therefore ends after one block's 1020 data bytes of the
         // 1716 a node needs.
         put32(b.bytes, CONTAINER_HEADER_OFFSET + 32, b.root + 1024);
         return kOpen + fmt::format(
                            "directory node at offset {}: chain ends after 1020 of 1716 bytes at block offset {}",
                            b.root + 1024, b.root + 1024);
       }},
  };
  // Each case damages a fresh Base, so no damage carries over into the next case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Base base;
    std::string expect = c.damage(base);
    EXPECT_EQ(first_failure(std::move(base.bytes)), expect);
  }
}

TEST(ContainerFileTest, RejectsBlocksClaimedByTwoOwners) {
  // Base lays out 0x01000001 at 2048, 4096 and 6144, 0x01000002 at 8192, the
  // empty 0x01000003 at 10240 and the root at 12288; slots of 2048 bytes start at 356.
  struct Case {
    const char* name;
    std::function<std::string(Base&)> damage;
  } cases[] = {
      {"two entries on one chain",
       [](Base& b) {
         // 0x01000001 is read first and claims the chain from b.big, so entry 1 starting on that
         // chain is refused when read, not at open.
         put32(b.bytes, entry_at(b.root, 1) + 8, b.big);
         return fmt::format("cannot read record 0x01000002: Corruption detected: container mem.dat: record at offset "
                            "{0}: block offset {0} of record 0x01000002 already belongs to record 0x01000001",
                            b.big);
       }},
      {"chain joining another midway",
       [](Base& b) {
         // `own` is the single block of 0x01000002. Raising its size to 3000 makes its chain need
         // a second block.
         uint32_t own = get32(b.bytes, entry_at(b.root, 1) + 8);
         put32(b.bytes, entry_at(b.root, 1) + 12, 3000);
         // That second block is aimed at b.big + 2048, the second block of 0x01000001, which was
         // already claimed when that record was read.
         put32(b.bytes, own, b.big + 2048);
         return fmt::format("cannot read record 0x01000002: Corruption detected: container mem.dat: record at offset "
                            "{}: block offset {} of record 0x01000002 already belongs to record 0x01000001",
                            own, b.big + 2048);
       }},
      {"chain running into the directory",
       [](Base& b) {
         // Directory blocks are claimed at open. The second block of 0x01000001 now leads to the
         // root, so the first read is refused.
         put32(b.bytes, b.big + 2048, b.root);
         return fmt::format("cannot read record 0x01000001: Corruption detected: container mem.dat: record at offset "
                            "{0}: block offset {1} of record 0x01000001 already belongs to directory node at offset {1}",
                            b.big, b.root);
       }},
      {"record starting on the directory",
       [](Base& b) {
         // A record whose first block is the root node's block is refused at that first block.
         put32(b.bytes, entry_at(b.root, 1) + 8, b.root);
         return fmt::format("cannot read record 0x01000002: Corruption detected: container mem.dat: record at offset "
                            "{0}: block offset {0} of record 0x01000002 already belongs to directory node at offset {0}",
                            b.root);
       }},
      {"block starting inside another in the same slot",
       [](Base& b) {
         // 2148 starts 100 bytes into the block at 2048, and both lie in the first 2048-byte slot.
         // The claim is refused as an overlap rather than as a shared block.
         put32(b.bytes, entry_at(b.root, 1) + 8, b.big + 100);
         return fmt::format("cannot read record 0x01000002: Corruption detected: container mem.dat: record at offset "
                            "{0}: block offset {0} of record 0x01000002 overlaps block offset {1} of record 0x01000001",
                            b.big + 100, b.big);
       }},
      {"block overlapping the end of one in the slot before",
       [](Base& b) {
         put32(b.bytes, entry_at(b.root, 2) + 8, 8192 + 1000);  // slot 4, over 0x01000002's block in slot 3
         put32(b.bytes, entry_at(b.root, 2) + 12, 10);
         // 9192 to 11240 overlaps 8192 to 10240, the block of 0x01000002, and the overlap is found
         // even though the two blocks start in neighbouring slots.
         return "cannot read record 0x01000003: Corruption detected: container mem.dat: record at offset 9192: block "
                "offset 9192 of record 0x01000003 overlaps block offset 8192 of record 0x01000002";
       }},
      {"block overlapping the start of one in the slot after",
       [](Base& b) {
         put32(b.bytes, entry_at(b.root, 2) + 8, b.root - 1800);  // slot 4, reaching into the root's slot 5
         put32(b.bytes, entry_at(b.root, 2) + 12, 10);
         // root - 1800 is 10488, so its block runs to 12536 and covers the start of the root at
         // 12288.
         return fmt::format("cannot read record 0x01000003: Corruption detected: container mem.dat: record at offset "
                            "{0}: block offset {0} of record 0x01000003 overlaps block offset {1} of directory node "
                            "at offset {1}",
                            b.root - 1800, b.root);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Base base;
    // These asserts pin the layout that the hard-coded offsets and slot comments above depend on.
    ASSERT_EQ(base.big, 2048u);
    ASSERT_EQ(base.root, 12288u);
    std::string expect = c.damage(base);
    EXPECT_EQ(first_failure(std::move(base.bytes)), expect);
  }
}

TEST(ContainerFileTest, RereadsRecordsWithoutClaimingThemTwice) {
  // Forward chains are read in growing windows, backward ones a block at a time.
  for (bool backward : {false, true}) {
    SCOPED_TRACE(backward ? "backward chains" : "forward chains");
    // Records of 3000 to 3006 bytes take about 50 blocks each at 64 bytes, so every read follows a
    // long chain.
    auto records = numbered(12, 0x06000000, 3000);
    auto file = open_bytes(testing::build_container(records, {.block_size = 64, .backward_chains = backward}));
    ASSERT_TRUE(file) << file.error().display();
    const size_t n = records.size();
    // Pass 1 rereads in reverse order. A record meeting blocks it already holds is no conflict, so
    // the second reads must succeed with the same bytes.
    for (size_t pass = 0; pass < 2; ++pass)
      for (size_t k = 0; k < n; ++k) {
        size_t i = pass == 0 ? k : n - 1 - k;
        auto bytes = (*file)->read(i);
        ASSERT_TRUE(bytes) << bytes.error().display();
        EXPECT_EQ(*bytes, records[i].second);
      }
  }
}

TEST(ContainerFileTest, ReadsTheSameRecordsFromSeveralThreadsAtOnce) {
  // Forty records of 2000 to 2006 bytes over 64-byte blocks give many claims to contend for.
  auto records = numbered(40, 0x06000000, 2000);
  auto file = open_bytes(testing::build_container(records, {.block_size = 64}));
  ASSERT_TRUE(file) << file.error().display();
  // Each thread writes only its own slot, so the vector needs no lock.
  std::vector<std::string> failures(4);
  {
    // The jthreads join when this block ends, before the failures are checked.
    std::vector<std::jthread> threads;
    for (size_t t = 0; t < failures.size(); ++t)
      threads.emplace_back([&, t] {
        for (size_t k = 0; k < records.size(); ++k) {
          // 7 and 40 share no factor, so k * 7 covers all 40 indices once per thread. For example,
          // thread 1 reads 3, then 10, then 17.
          size_t i = (k * 7 + t * 3) % records.size();  // every thread in its own order
          auto bytes = (*file)->read(i);
          if (!bytes) failures[t] = bytes.error().display();
          else if (*bytes != records[i].second) failures[t] = "wrong bytes for " + hex_id(records[i].first);
          // A thread stops at its first failure, so its recorded message is the first one it met.
          if (!failures[t].empty()) return;
        }
      });
  }
  for (const auto& f : failures) EXPECT_EQ(f, "");
}

TEST(ContainerFileTest, AFailedClaimLeavesTheHolderReadable) {
  Base b;
  // Entry 1 is aimed at the first block of 0x01000001. Opening still succeeds, because record
  // blocks are claimed only on read.
  put32(b.bytes, entry_at(b.root, 1) + 8, b.big);
  auto file = open_bytes(std::move(b.bytes));
  ASSERT_TRUE(file) << file.error().display();
  const std::string refused = fmt::format(
      "cannot read record 0x01000002: Corruption detected: container mem.dat: record at offset {0}: block offset {0} "
      "of record 0x01000002 already belongs to record 0x01000001",
      b.big);
  // The record read first holds the chain; refusing the other neither moves it nor changes on a second try.
  for (int round = 0; round < 2; ++round) {
    // Reading the holder again each round shows that the refused claim left its blocks with it.
    auto holder = (*file)->read(0);
    ASSERT_TRUE(holder) << holder.error().display();
    EXPECT_EQ(*holder, pattern(5000, 1));
    auto other = (*file)->read(1);
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().display(), refused);
  }
}

// Counts the bytes read through it.
class CountingSource final : public ByteSource {
 public:
  // total_ refers to the caller's counter, which must outlive this source. Only successful reads
  // add to it, and only the byte count they return.
  CountingSource(Bytes bytes, uint64_t& total) : inner_(std::move(bytes)), total_(total) {}
  // length() is passed through uncounted.
  IoResult<uint64_t> length() const override { return inner_.length(); }
  IoResult<size_t> read_at(std::span<std::byte> out, uint64_t offset) const override {
    auto r = inner_.read_at(out, offset);
    if (r) total_ += *r;
    return r;
  }

 private:
  MemorySource inner_;
  uint64_t& total_;
};

// Calls `visit` with the position of every directory entry under `node`, in a
// container whose nodes each fit in one block.
void for_each_entry(const Bytes& b, uint32_t node, const std::function<void(uint64_t)>& visit) {
  uint32_t count = get32(b, count_at(node));
  // Children are taken as present when child 0 is nonzero, the same leaf rule the reader enforces.
  bool inner = get32(b, child_at(node, 0)) != 0;
  // Visits child i before entry i, and the last child after the last entry. With count 2 the order
  // is child 0, entry 0, child 1, entry 1, child 2, which is the ascending-id order.
  for (size_t i = 0; i <= count; ++i) {
    if (inner) for_each_entry(b, get32(b, child_at(node, i)), visit);
    if (i < count) visit(entry_at(node, i));
  }
}

// One record of 40 blocks and 200 empty ones, then every entry is aimed
// somewhere hostile; reading them all naively would take in 16 MB of a 500 KB file.
enum class Crowding { OneChain, SelfLoops };
constexpr uint32_t kCrowdHolder = 0x01000000;
// 40 × 2044 = 81760 bytes, so the holder's chain fills exactly 40 blocks of 2048.
constexpr uint32_t kCrowdSize = 40 * 2044;

struct Crowd {
  Bytes bytes;
  uint32_t chain = 0;       // the first block of kCrowdHolder
  uint32_t first_empty = 0;  // the block of 0x03000000, the lowest of the empty records
};

Crowd crowd(Crowding how) {
  std::vector<ContainerRecord> records = {{kCrowdHolder, pattern(kCrowdSize, 1)}};
  // The empty records' ids start at 0x03000000, above the holder's, so the holder comes first in
  // records() and is read first.
  for (uint32_t i = 0; i < 200; ++i) records.push_back({0x03000000 + i, {}});
  // Block size 2048 keeps every node in one block, as for_each_entry requires.
  Crowd c{testing::build_container(records, {.block_size = 2048})};
  Bytes& b = c.bytes;
  // The first pass records the holder's chain and the first empty record's block before the second
  // pass rewrites offsets.
  for_each_entry(b, get32(b, CONTAINER_HEADER_OFFSET + 32), [&](uint64_t entry) {
    uint32_t id = get32(b, entry + 4), block = get32(b, entry + 8);
    if (id == kCrowdHolder) c.chain = block;
    if (id == 0x03000000) c.first_empty = block;
  });
  for_each_entry(b, get32(b, CONTAINER_HEADER_OFFSET + 32), [&](uint64_t entry) {
    // OneChain points every entry at the holder's chain. SelfLoops keeps the offsets and makes
    // each empty record's block name itself as its next block.
    if (how == Crowding::OneChain) put32(b, entry + 8, c.chain);
    else if (get32(b, entry + 4) != kCrowdHolder) put32(b, get32(b, entry + 8), get32(b, entry + 8));
    // Every entry then lists the holder's 81760 bytes, so each would need 40 blocks.
    put32(b, entry + 12, kCrowdSize);
  });
  return c;
}

TEST(ContainerFileTest, ManyEntriesOnFewBlocksReadNoMoreThanTheFile) {
  struct Case {
    const char* name;
    Crowding how;
    std::function<std::string(const Crowd&)> first;
  } cases[] = {
      {"every entry on one chain", Crowding::OneChain,
       [](const Crowd& c) {
         return fmt::format("cannot read record 0x03000000: Corruption detected: container mem.dat: record at offset "
                            "{0}: block offset {0} of record 0x03000000 already belongs to record 0x01000000",
                            c.chain);
       }},
      {"every entry looping on its own block", Crowding::SelfLoops,
       [](const Crowd& c) {
         return fmt::format("cannot read record 0x03000000: Corruption detected: container mem.dat: record at offset "
                            "{0}: chain loops back to block offset {0}",
                            c.first_empty);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Crowd hostile = crowd(c.how);
    const uint64_t size = hostile.bytes.size();
    // `read` is declared before `file`, so the counter outlives the source that adds to it.
    uint64_t read = 0;
    auto file = ContainerFile::open(std::make_unique<CountingSource>(std::move(hostile.bytes), read), "mem.dat");
    ASSERT_TRUE(file) << file.error().display();
    // 201 entries: the holder plus 200 empty ones.
    ASSERT_EQ((*file)->records().size(), 201u);
    std::vector<std::string> failures;
    for (size_t i = 0; i < 201; ++i)
      if (auto r = (*file)->read(i); !r) failures.push_back(r.error().display());
    // Only the holder's read succeeds. With OneChain each other record is refused at its first
    // block, and with SelfLoops each is refused once its block loops back to itself.
    EXPECT_EQ(failures.size(), 200u);
    EXPECT_EQ(failures.empty() ? "" : failures[0], c.first(hostile));
    // Opening plus all 201 reads may not take in more bytes than the file has, because claims keep
    // any block from being read for two owners.
    EXPECT_LE(read, size);
  }
}

TEST(ContainerFileTest, ConversionStopsAtTheFirstSharedChain) {
  testing::TempDir dir;
  Crowd hostile = crowd(Crowding::OneChain);
  write_bytes(dir / "client_portal.dat", hostile.bytes);
  ConvertOptions options;
  options.inputs = {{dir / "client_portal.dat", std::nullopt}};
  // Conversion fails with the refusal for 0x03000000, the first record after the holder, and the
  // message carries the full container path.
  auto summary = convert_to_archive(options, dir / "out.kdr");
  ASSERT_FALSE(summary);
  EXPECT_EQ(summary.error().display(),
            fmt::format("cannot read record 0x03000000: Corruption detected: container {1}: record at offset {0}: "
                        "block offset {0} of record 0x03000000 already belongs to record 0x01000000",
                        hostile.chain, (dir / "client_portal.dat").string()));
  // No archive is left behind after the failure.
  EXPECT_FALSE(std::filesystem::exists(dir / "out.kdr"));
}

// Five records under a root with two children of two entries each, every node one block.
struct Inner {
  // With two entries per node, the five ids fall as 00 and 03 in child 0, 06 in the root, and 09
  // and 0C in child 1.
  Bytes bytes = testing::build_container(numbered(5, 0x02000000, 8), {.block_size = 2048, .node_entries = 2});
  uint32_t root = get32(bytes, CONTAINER_HEADER_OFFSET + 32);
};

TEST(ContainerFileTest, RejectsBrokenInnerNodes) {
  struct Case {
    const char* name;
    std::function<std::string(Inner&)> damage;
  } cases[] = {
      {"intact",
       [](Inner& t) {
         // The intact case confirms the root has one entry and therefore two children.
         EXPECT_EQ(get32(t.bytes, count_at(t.root)), 1u);
         return std::string("ok");
       }},
      {"missing child",
       [](Inner& t) {
         // The root is inner with one entry, so child 1 must exist, and an offset of 0 is rejected
         // as outside the file.
         put32(t.bytes, child_at(t.root, 1), 0);
         return kOpen + fmt::format(
                            "directory node at offset {}: child 1 offset 0 is outside the file (blocks lie from 356 "
                            "to {})",
                            t.root, t.bytes.size() - 2048);
       }},
      {"child past the entry count",
       [](Inner& t) {
         // A root with one entry uses only children 0 and 1, so a nonzero child 2 is refused.
         put32(t.bytes, child_at(t.root, 2), get32(t.bytes, child_at(t.root, 0)));
         return kOpen + fmt::format("directory node at offset {}: child 2 is {} where the node has 2 children", t.root,
                                    get32(t.bytes, child_at(t.root, 0)));
       }},
      {"node reached twice",
       [](Inner& t) {
         uint32_t first = get32(t.bytes, child_at(t.root, 0));
         // Both child slots now name the first child, and the walk refuses the second visit.
         put32(t.bytes, child_at(t.root, 1), first);
         return kOpen + fmt::format("directory node at offset {} is reached twice", first);
       }},
      {"node that is its own child",
       [](Inner& t) {
         // Making the root its own child trips the same revisit check, so the walk cannot loop.
         put32(t.bytes, child_at(t.root, 1), t.root);
         return kOpen + fmt::format("directory node at offset {} is reached twice", t.root);
       }},
      {"node block overlapping another node's block",
       [](Inner& t) {
         // A node takes 1720 bytes of its 2048-byte block; move the second child
         // into the slack after the first, where the walk still finds it whole.
         uint32_t first = get32(t.bytes, child_at(t.root, 0)), second = get32(t.bytes, child_at(t.root, 1));
         // moved is first + 1720, inside the first child's 2048-byte block. The two node blocks
         // overlap, although neither node's data overlaps the other's.
         uint32_t moved = first + CONTAINER_NODE_SIZE + 4;
         EXPECT_EQ(second, first + 2048);
         // Copies the zero next offset and the 1716 node bytes to the new place.
         std::copy_n(t.bytes.begin() + second, CONTAINER_NODE_SIZE + 4, t.bytes.begin() + moved);
         put32(t.bytes, child_at(t.root, 1), moved);
         return kOpen + fmt::format(
                            "block offset {0} of directory node at offset {0} overlaps block offset {1} of directory "
                            "node at offset {1}",
                            moved, first);
       }},
      {"separator out of order",
       [](Inner& t) {
         // The root's separator is raised above child 1's ids. Order is checked along the whole
         // in-order walk, so the fault shows at child 1's first id, 0x02000009, and the message
         // names child 1's node.
         put32(t.bytes, entry_at(t.root, 0) + 4, 0x02000100);
         return kOpen + fmt::format("directory node at offset {}: file id 0x02000009 does not follow 0x02000100",
                                    get32(t.bytes, child_at(t.root, 1)));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Inner t;
    std::string expect = c.damage(t);
    EXPECT_EQ(first_failure(std::move(t.bytes)), expect);
  }
}

// A container whose directory is `levels` nodes deep: inner nodes of no
// entries and one child each, above a leaf holding one record.
Bytes deep_directory(size_t levels) {
  const uint32_t bs = 2048;
  Bytes bytes = testing::build_container({{0x01000001, pattern(4, 1)}}, {.block_size = bs});
  uint32_t child = get32(bytes, CONTAINER_HEADER_OFFSET + 32);
  // Each level appends a zero-filled block whose child 0 is the node below. Its next offset and
  // entry count stay 0, which makes it an inner node with no entries and one child.
  for (size_t i = 1; i < levels; ++i) {
    auto at = static_cast<uint32_t>(bytes.size());
    bytes.resize(bytes.size() + bs);
    put32(bytes, child_at(at, 0), child);
    child = at;
  }
  // The header's file size and root are updated to cover the appended blocks and to start the walk
  // at the top node.
  put32(bytes, CONTAINER_HEADER_OFFSET + 8, static_cast<uint32_t>(bytes.size()));
  put32(bytes, CONTAINER_HEADER_OFFSET + 32, child);
  return bytes;
}

TEST(ContainerFileTest, BoundsTheDirectoryDepth) {
  // 32 nodes deep is exactly CONTAINER_MAX_DEPTH and opens.
  EXPECT_EQ(first_failure(deep_directory(CONTAINER_MAX_DEPTH)), "ok");
  // The original leaf sits at 4096, after the record's block at 2048, and with one more level
  // above it the leaf falls past the limit.
  Bytes too_deep = deep_directory(CONTAINER_MAX_DEPTH + 1);
  // The walk gives up at the leaf, the 33rd node down.
  EXPECT_EQ(first_failure(too_deep),
            kOpen + fmt::format("directory is deeper than 32 levels at node offset {}", 2048 * 2));
}

}  // namespace
}  // namespace kdr
