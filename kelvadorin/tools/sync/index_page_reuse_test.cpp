/*
 * Checks reuse_index_pages against archives written by the scale helper. The source's bytes are
 * served from memory through FileReads, which counts every byte read, and the rebuilt index,
 * manifest and map are compared with what the source itself holds. The cases cover four things: a
 * rebuild after edits reads only a bounded number of parts; a local copy with little in common
 * still rebuilds; a single flipped bit in the map gives nullopt rather than an error; and an
 * archive without a map or an indexed manifest gives nullopt.
 */
#include "kelvadorin/tools/sync/index_page_reuse.hpp"

#include <gtest/gtest.h>

#include "kelvadorin/dat/file_type/index_page_map.hpp"
#include "kelvadorin/dat/file_type/indexed_integrity_manifest.hpp"
#include "kelvadorin/testing/run_command.hpp"
#include "kelvadorin/testing/scale_archive.hpp"
#include "kelvadorin/testing/temp_dir.hpp"

namespace kdr {
namespace {

using testing::ScaleEdits;

// The source read from its file, counting what is read.
struct FileReads {
  std::string bytes;
  uint64_t read = 0;

  SourceReads reads() {
    // The bounds test compares `offset` against the size before subtracting, so `offset +
    // out.size()` is never formed and cannot wrap. Only a read that succeeds is added to `read`.
    auto copy = [this](std::span<std::byte> out, uint64_t offset) -> ToolResult<void> {
      if (offset > bytes.size() || out.size() > bytes.size() - offset)
        return std::unexpected(ToolError::coded(ErrorCode::Io, "read past the end"));
      std::memcpy(out.data(), bytes.data() + offset, out.size());
      read += out.size();
      return {};
    };
    // Each range goes through `copy`, so every range is bounds-checked and counted. The first
    // failing range ends the call, and its error is returned in place of any bytes.
    return {.at = copy, .ranges = [copy](std::span<const ByteRange> ranges) -> ToolResult<std::vector<Bytes>> {
              std::vector<Bytes> out;
              for (const ByteRange& r : ranges) {
                out.emplace_back(static_cast<size_t>(r.length));
                if (auto got = copy(out.back(), r.first); !got) return std::unexpected(std::move(got.error()));
              }
              return out;
            }};
  }
};

class IndexPageReuseTest : public ::testing::Test {
 protected:
  // For example, 5000 / 256 = 19.53, so the last of the 20 pages holds 136 records.
  static constexpr uint32_t kCount = 5000;  // 20 pages of 256 records

  std::filesystem::path write(const std::string& name, const ScaleEdits& edits, uint32_t count = kCount) {
    const auto path = dir_ / name;
    testing::write_scale_archive(path, count, true, testing::ManifestForm::Indexed, edits);
    return path;
  }

  // Rebuilds `source`'s index from `local`'s, and checks every byte rebuilt
  // against the source's own.
  std::optional<ReusedIndex> rebuild(const std::filesystem::path& source, const std::filesystem::path& local,
                                     FileReads* counted = nullptr) {
    FileReads own;
    // A caller that passes `counted` can inspect the byte count afterwards; otherwise a local
    // FileReads serves the reads.
    FileReads& reads = counted ? *counted : own;
    reads.bytes = testing::read_file(source);
    auto source_reader = KdrReader::open(source);
    auto local_reader = KdrReader::open(local);
    EXPECT_TRUE(source_reader && local_reader);
    auto reused = reuse_index_pages(source_reader->header(), source_reader->namespaces(), reads.reads(), *local_reader);
    EXPECT_TRUE(reused) << reused.error().display();
    // Gives nullopt both when the call failed (the EXPECT above has already flagged it) and when
    // reuse was declined; callers tell these apart with ASSERT_TRUE.
    if (!reused || !*reused) return std::nullopt;
    const ReusedIndex& r = **reused;
    const KdrHeader& h = source_reader->header();
    // std::equal given three iterators reads only `r.index.size()` source bytes, so the size check
    // below is what proves the whole index was rebuilt.
    EXPECT_TRUE(std::equal(r.index.begin(), r.index.end(),
                           reinterpret_cast<const std::byte*>(reads.bytes.data()) + h.index_offset))
        << "the index differs";
    EXPECT_EQ(r.index.size(), uint64_t{h.entry_count} * KDR_ENTRY_SIZE);
    // Each rebuilt entry's bytes are compared with the source's stored bytes for that entry, and
    // the file id chooses whether the map or the manifest is expected.
    for (const KdrEntry& own_entry : {r.manifest_entry, r.map_entry}) {
      auto stored = source_reader->read_stored_bytes(own_entry);
      EXPECT_TRUE(stored && *stored == (own_entry.file_id == IndexPageMap::FILE_ID ? r.map : r.manifest))
          << own_entry.file_id;
    }
    return std::move(**reused);
  }

  testing::TempDir dir_;
};

TEST_F(IndexPageReuseTest, ReadsOnlyThePartsThatDifferAndRebuildsTheRestByteForByte) {
  const auto old = write("old.kdr", {});
  // `most_parts_read` is an upper bound on ReusedIndex::parts_read, not an exact count.
  struct Case {
    const char* name;
    ScaleEdits edits;
    uint64_t most_parts_read;
  } cases[] = {
      {"the same release", {}, 0},
      // Every edit is one part of 32 records; the core namespace's part
      // holds the map and the manifest, whose sizes moved with the count.
      {"records edited to other sizes", {.changed = 6}, 6 + 1},
      {"records added and removed, moving every later record", {.added = 3, .removed = 3}, 2 * 6 + 1},
      {"all of it at once", {.changed = 4, .added = 2, .removed = 2}, 2 * 8 + 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto fresh = write("new.kdr", c.edits);
    FileReads counted;
    auto r = rebuild(fresh, old, &counted);
    ASSERT_TRUE(r.has_value());
    EXPECT_LE(r->parts_read, c.most_parts_read);
    // Far less than the index alone.
    EXPECT_LT(counted.read, uint64_t{kCount} * KDR_ENTRY_SIZE / 4);
  }
}

// The local copy holds 700 records against the source's 5000, so more than half the parts must
// come from the source.
TEST_F(IndexPageReuseTest, ACopyWithNothingInCommonReadsEveryPartAndStillRebuilds) {
  auto r = rebuild(write("new.kdr", {}), write("other.kdr", {}, 700));
  ASSERT_TRUE(r.has_value());
  EXPECT_GT(r->parts_read, r->parts / 2);
}

TEST_F(IndexPageReuseTest, ASourceWhoseMapCannotBeTrustedIsReadWhole) {
  const auto old = write("old.kdr", {});
  const auto fresh = write("new.kdr", {.changed = 2});
  auto reader = KdrReader::open(fresh);
  ASSERT_TRUE(reader);
  const KdrEntry map = *reader->find_entry_in_namespace(CORE_NAMESPACE, IndexPageMap::FILE_ID);
  // Only `entry_count` is set, which is what places the page records and the footer inside the
  // map's payload for the offsets below; offset 0 is the payload's first byte.
  const IndexPageMap::Footer shape{.entry_count = reader->header().entry_count};
  struct Case {
    const char* name;
    uint64_t at;  // in the map's payload
  } cases[] = {
      {"a page record", shape.pages_offset() + 5},
      {"a part record of a page that differs", 0},
      {"the footer", shape.footer_offset() + 8},
  };
  const std::string bytes = testing::read_file(fresh);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each case, so each damaged file differs from the source by exactly one bit.
    std::string damaged = bytes;
    // The first page holds the core namespace, which always differs.
    damaged[map.offset + c.at] ^= 0x01;
    testing::write_file(dir_ / "damaged.kdr", damaged);
    auto source = KdrReader::open(dir_ / "damaged.kdr");
    auto local = KdrReader::open(old);
    ASSERT_TRUE(source && local);
    FileReads reads{.bytes = damaged};
    auto reused = reuse_index_pages(source->header(), source->namespaces(), reads.reads(), *local);
    ASSERT_TRUE(reused);
    // Damage must lead to a declined reuse, not to an error: the call succeeds and holds no value.
    EXPECT_FALSE(reused->has_value());
  }
}

TEST_F(IndexPageReuseTest, ArchivesWithoutAMapOrWithoutAManifestAreReadWhole) {
  const auto old = write("old.kdr", {});
  const auto first_form = dir_ / "first.kdr", none = dir_ / "none.kdr";
  testing::write_scale_archive(first_form, kCount, true, testing::ManifestForm::First);
  testing::write_scale_archive(none, kCount, false);
  // The third pair uses the archive without a manifest as the local side, so a missing manifest is
  // covered on both sides.
  for (const auto& [source, local] : {std::pair{first_form, old}, std::pair{none, old}, std::pair{old, none}}) {
    SCOPED_TRACE(source.filename().string() + " onto " + local.filename().string());
    auto s = KdrReader::open(source);
    auto l = KdrReader::open(local);
    ASSERT_TRUE(s && l);
    FileReads reads{.bytes = testing::read_file(source)};
    auto reused = reuse_index_pages(s->header(), s->namespaces(), reads.reads(), *l);
    ASSERT_TRUE(reused);
    EXPECT_FALSE(reused->has_value());
  }
}

}  // namespace
}  // namespace kdr
