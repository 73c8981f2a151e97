/*
 * Tests diff_archives on small archives built from resource lists. It checks the differences
 * reported, each rendered as a short text, and the counts, including how many payloads had to be
 * hashed with and without integrity manifests. Other tests patch index records to show that an
 * unreadable payload and an out-of-order index are errors rather than differences. A last test
 * checks that progress adds up to both archives' data regions.
 */
#include "kelvadorin/tools/inspect/archive_diff.hpp"

#include <gtest/gtest.h>

#include "kelvadorin/dat/file_type/integrity_manifest.hpp"
#include "kelvadorin/testing/archive_builder.hpp"

namespace kdr {
namespace {

using testing::Resource;

// Four resources in three namespaces. The kelvadorin/core asset sorts first in the index.
std::vector<Resource> base() {
  return {{"vuz/portal", 0x01000001, 0x01, Bytes(300, std::byte{1})},
          {"vuz/portal", 0x0E00000E, 0x0E, to_bytes("spell table")},
          {"vuz/cell", 0xA9B4FFFF, 0xFF, to_bytes("land")},
          {"kelvadorin/core", 0x4D4F544B, 0xFFFFFF01, to_bytes("asset")}};
}

// The archive of `resources`, with a manifest of them when asked.
Bytes archive_of(const std::vector<Resource>& resources, bool manifest, bool compress = true) {
  return manifest ? testing::build_archive_with_manifest(resources, compress) : testing::build_archive(resources, compress);
}

// For example, a type change to kelvadorin/core 0x4D4F544B renders as "~kelvadorin/core:4D4F544B
// type".
std::string text(const DiffEntry& d) {
  const char* kind = d.kind == DiffKind::Added ? "+" : d.kind == DiffKind::Removed ? "-" : "~";
  return fmt::format("{}{}:{:08X}{}{}", kind, d.namespace_label, d.file_id, d.bytes_changed ? " bytes" : "",
                     d.type_changed ? " type" : "");
}

struct Outcome {
  std::vector<std::string> differences;
  DiffReport report;
};

// Open or diff errors are recorded as test failures, and the returned Outcome then stays empty.
Outcome diff(const Bytes& a, const Bytes& b, const DiffOptions& options = {}) {
  auto ra = testing::open_archive_bytes(a);
  auto rb = testing::open_archive_bytes(b);
  EXPECT_TRUE(ra && rb);
  Outcome out;
  auto report = diff_archives(*ra, *rb, options, [&](const DiffEntry& d) { out.differences.push_back(text(d)); });
  EXPECT_TRUE(report) << report.error().display();
  if (report) out.report = *report;
  return out;
}

TEST(ArchiveDiffTest, FindsEachKindOfChangeInKeyOrder) {
  std::vector<Resource> changed = base();
  changed[0].data[7] = std::byte{9};                                // same size, other bytes
  changed[1].data = to_bytes("spell table, longer");                 // other size
  changed[3].type_id = 0xFFFFFF09;                                   // other type id
  changed.erase(changed.begin() + 2);                                // vuz/cell removed
  changed.push_back({"vuz/portal", 0x0E000018, 0x0E, to_bytes("xp")});  // added
  for (bool manifests : {false, true}) {
    SCOPED_TRACE(manifests ? "with manifests" : "without manifests");
    auto out = diff(archive_of(base(), manifests), archive_of(changed, manifests));
    EXPECT_EQ(out.differences, (std::vector<std::string>{"~kelvadorin/core:4D4F544B type", "-vuz/cell:A9B4FFFF",
                                                         "~vuz/portal:01000001 bytes", "~vuz/portal:0E00000E bytes",
                                                         "+vuz/portal:0E000018"}));
    EXPECT_EQ(out.report.total.added, 1u);
    EXPECT_EQ(out.report.total.removed, 1u);
    EXPECT_EQ(out.report.total.changed, 3u);
    EXPECT_EQ(out.report.total.unchanged, 0u);
    // Only the same-size pairs, vuz/portal 01000001 and kelvadorin/core 4D4F544B, are hashed: 2
    // pairs × 2 sides = 4, or 0 when both manifests answer.
    EXPECT_EQ(out.report.per_namespace["vuz/portal"].changed, 2u);
    // Equal sizes are settled by hashes: from the manifests when both have one.
    EXPECT_EQ(out.report.payloads_hashed, manifests ? 0u : 4u);
  }
}

// All 4 pairs are equal in size, so each is hashed: 8 when neither side has a manifest, 4 when one
// does, 0 when both do.
TEST(ArchiveDiffTest, SameContentsStoredDifferentlyAreIdentical) {
  struct Case {
    const char* what;
    Bytes a, b;
    uint64_t hashed;
  } cases[] = {
      {"raw and compressed", archive_of(base(), false, false), archive_of(base(), false, true), 8},
      {"with and without a manifest", archive_of(base(), true), archive_of(base(), false), 4},
      {"both with manifests", archive_of(base(), true, false), archive_of(base(), true, true), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto out = diff(c.a, c.b);
    EXPECT_TRUE(out.report.identical());
    EXPECT_EQ(out.differences, std::vector<std::string>{});
    EXPECT_EQ(out.report.total.unchanged, 4u);
    EXPECT_EQ(out.report.payloads_hashed, c.hashed);
  }
}

TEST(ArchiveDiffTest, ANamespaceLimitsTheComparison) {
  std::vector<Resource> changed = base();
  changed[2].data = to_bytes("LAND");
  // Only the two vuz/portal pairs are compared, so the vuz/cell change goes unseen.
  auto out = diff(archive_of(base(), false), archive_of(changed, false), {.namespace_label = "vuz/portal"});
  EXPECT_TRUE(out.report.identical());
  EXPECT_EQ(out.report.total.unchanged, 2u);
  out = diff(archive_of(base(), false), archive_of(changed, false), {.namespace_label = "vuz/cell"});
  EXPECT_EQ(out.differences, std::vector<std::string>{"~vuz/cell:A9B4FFFF bytes"});
}

TEST(ArchiveDiffTest, AnUnreadablePayloadIsAnError) {
  Bytes broken = archive_of(base(), false, false);
  // Without a manifest, record 0 is kelvadorin/core and record 1 is vuz/cell.
  const size_t record = load_le<uint64_t>(broken.data() + 12) + 60;  // vuz/cell's record, after the core one
  // An offset equal to the file size puts the payload past the end of the archive.
  store_le<uint64_t>(broken.data() + record + 40, broken.size());  // payload past the end
  auto a = testing::open_archive_bytes(archive_of(base(), false, false));
  auto b = testing::open_archive_bytes(broken);
  auto report = diff_archives(*a, *b, {}, {});
  ASSERT_FALSE(report);
  // The sizes match, so the payload must be read for its hash, and that read fails.
  EXPECT_NE(report.error().display().find("Entry range out of bounds for 0xA9B4FFFF"), std::string::npos)
      << report.error().display();
}

// Index record `index` of `archive`.
std::byte* index_record(Bytes& archive, size_t index) {
  // The index offset is read from header byte 12, and records are 60 bytes each.
  return archive.data() + load_le<uint64_t>(archive.data() + 12) + 60 * index;
}

// An index out of order is one verify rejects; the merge would call one key
// both added and removed.
TEST(ArchiveDiffTest, AnIndexOutOfOrderIsAnErrorNotADifference) {
  Bytes swapped = archive_of(base(), false);
  // Without a manifest, records 2 and 3 are vuz/portal 0x01000001 and 0x0E00000E.
  std::byte* first = index_record(swapped, 2);  // vuz/portal's two records, after core and cell
  // Swapping the two 60-byte records leaves 0x01000001 after 0x0E00000E.
  std::swap_ranges(first, first + 60, first + 60);
  auto a = testing::open_archive_bytes(archive_of(base(), false));
  auto b = testing::open_archive_bytes(swapped);
  ASSERT_TRUE(a && b);
  auto report = diff_archives(*a, *b, {}, {});
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error().display(),
            "the new archive's index is out of order: vuz/portal 0x01000001 follows 0x0E00000E; "
            "kdr verify rejects this archive");
}

// Manifests vouch for what was written: a payload corrupted since goes
// unseen until the payloads are read.
TEST(ArchiveDiffTest, ReadingThePayloadsSeesWhatTheManifestsCannot) {
  Bytes corrupted = archive_of(base(), true, false);
  // The manifest's record and the kelvadorin/core asset come first, so index 2 is vuz/cell.
  const std::byte* record = index_record(corrupted, 2);  // vuz/cell's, after the two core records
  ASSERT_EQ(load_le<uint32_t>(record + 32), 0xA9B4FFFFu);
  // The size stays the same and only a payload byte differs, so the manifests' hashes still agree.
  corrupted[load_le<uint64_t>(record + 40)] ^= std::byte{0x20};
  auto by_manifests = diff(archive_of(base(), true, false), corrupted);
  EXPECT_TRUE(by_manifests.report.identical());
  EXPECT_TRUE(by_manifests.report.old_has_manifest && by_manifests.report.new_has_manifest);
  // With payloads read, both manifests are ignored and all 4 entries per side are hashed, giving
  // 8.
  auto read = diff(archive_of(base(), true, false), corrupted, {.read_payloads = true});
  EXPECT_EQ(read.differences, std::vector<std::string>{"~vuz/cell:A9B4FFFF bytes"});
  EXPECT_FALSE(read.report.old_has_manifest || read.report.new_has_manifest);
  EXPECT_EQ(read.report.payloads_hashed, 8u);
}

}  // namespace
}  // namespace kdr

namespace kdr {
namespace {

TEST(ArchiveDiffProgressTest, CountsTheStoredBytesOfBothArchivesUpToTheirDataRegions) {
  auto changed = base();
  changed[1].data = to_bytes("another spell table");
  changed.push_back({"vuz/portal", 0x0A000001, 0x0A, to_bytes("sound")});
  auto a = testing::open_archive_bytes(archive_of(base(), false));
  auto b = testing::open_archive_bytes(archive_of(changed, false));
  ASSERT_TRUE(a && b);
  std::vector<std::pair<uint64_t, uint64_t>> reports;
  auto r = diff_archives(*a, *b, {}, {}, [&](uint64_t done, uint64_t total) { reports.emplace_back(done, total); });
  ASSERT_TRUE(r) << r.error().display();
  ASSERT_FALSE(reports.empty());
  // Each archive's data region is its index offset minus the metadata and header sizes.
  const uint64_t regions = (a->header().index_offset - a->header().metadata_size - KDR_HEADER_SIZE) +
                           (b->header().index_offset - b->header().metadata_size - KDR_HEADER_SIZE);
  // The last report gives the stored bytes of every entry compared, which here equals both data
  // regions, for both values.
  EXPECT_EQ(reports.back(), std::make_pair(regions, regions));
  // Each report's done count is at least the previous one.
  for (size_t i = 1; i < reports.size(); ++i) EXPECT_LE(reports[i - 1].first, reports[i].first);
}

}  // namespace
}  // namespace kdr
