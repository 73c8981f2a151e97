/*
 * Tests the index-order manifest against a hand-built index. It checks where hashes, directory and
 * footer lie, and that reading back gives the same records as the first form. It also checks each
 * fault's refusal message, the footer's page-size bounds and dispatch by key. Most cases use pages
 * of 2, so six entries make three pages.
 */
#include "kelvadorin/dat/file_type/indexed_integrity_manifest.hpp"

#include <gtest/gtest.h>

namespace kdr {
namespace {

using Indexed = IndexedIntegrityManifest;

IntegrityRecord record(std::string_view ns, uint32_t id, uint32_t type, uint32_t size, uint64_t hash) {
  return {ResourceNamespace::create(ns)->bytes(), id, type, size, hash};
}

// Five records and the manifest itself, in pages of two: three pages.
std::vector<IntegrityRecord> five_records() {
  return {record("vuz/portal", 0x06000002, 0x06, 10, 0x1111), record("vuz/cell", 0x0101FFFF, 0xFF, 3, 0x2222),
          record("vuz/portal", 0x06000001, 0x06, 12, 0x3333), record("kelvadorin/core", 0x00000001, 0xFFFFFF01, 7, 0x4444),
          record("vuz/cell", 0x0101FFFE, 0xFE, 4, 0x5555)};
}

// The index the manifest describes: its records in key order, the manifest's own among them.
std::vector<KdrEntry> index_of(std::vector<IntegrityRecord> records, uint32_t page_records) {
  // The manifest's own entry is added with the size build gives it, as build does, so the footer's
  // count and size checks agree.
  records.push_back(record("kelvadorin/core", Indexed::FILE_ID, Indexed::TYPE_ID,
                           static_cast<uint32_t>(Indexed::size_for(records.size() + 1, page_records)), 0));
  std::sort(records.begin(), records.end(), [](const IntegrityRecord& a, const IntegrityRecord& b) {
    return integrity_key_less(a.namespace_, a.file_id, b.namespace_, b.file_id);
  });
  std::vector<KdrEntry> out;
  for (const IntegrityRecord& r : records) {
    KdrEntry e{};
    e.namespace_ = r.namespace_;
    e.file_id = r.file_id;
    e.type_id = r.type_id;
    e.size = r.size;
    e.comp_size = r.size;
    // Offset and compressed size are not among the vouched fields, so any values serve.
    e.offset = 24 + 100 * out.size();
    out.push_back(e);
  }
  return out;
}

TEST(IndexedIntegrityManifestTest, HashesLieInIndexOrderAndReadBackAsRecords) {
  const Bytes b = Indexed::build(five_records(), 2);
  const auto index = index_of(five_records(), 2);
  // 48 hash bytes, three 20-byte directory records and the 32-byte footer make 140.
  ASSERT_EQ(b.size(), 8u * 6 + 20 * 3 + 32);
  ASSERT_EQ(b.size(), Indexed::size_for(6, 2));
  // Index order: core 0x00000001, core manifest, cell ..FE, cell ..FF, portal ..01, portal ..02.
  const uint64_t in_order[] = {0x4444, 0, 0x5555, 0x2222, 0x3333, 0x1111};
  for (size_t i = 0; i < 6; ++i) EXPECT_EQ(load_le<uint64_t>(b.data() + 8 * i), in_order[i]) << i;
  // The directory starts after the six hashes, at 48, so page 1's record is at 68.
  EXPECT_EQ(load_le<uint32_t>(b.data() + 48), 0x00000001u);  // page 0's first file id
  EXPECT_EQ(load_le<uint32_t>(b.data() + 68), 0x0101FFFEu);  // page 1's
  const ByteView footer = ByteView(b).last(32);
  EXPECT_EQ(load_le<uint32_t>(footer.data()), Indexed::MAGIC);
  EXPECT_EQ(load_le<uint32_t>(footer.data() + 4), 2u);
  // Footer offset 12 holds the entry count and offset 16 the records per page.
  EXPECT_EQ(load_le<uint32_t>(footer.data() + 12), 6u);
  EXPECT_EQ(load_le<uint32_t>(footer.data() + 16), 2u);

  auto records = Indexed::to_records(b, index);
  ASSERT_TRUE(records) << records.error().description();
  // from_unsorted sorts the same records and, like to_records' output, holds no manifest entry.
  EXPECT_EQ(*records, IntegrityManifest::from_unsorted(five_records()));
  // The default page size gives the same records.
  auto one_page = Indexed::to_records(Indexed::build(five_records()), index_of(five_records(), Indexed::PAGE_RECORDS));
  ASSERT_TRUE(one_page);
  EXPECT_EQ(*one_page, *records);
}

TEST(IndexedIntegrityManifestTest, EachFaultIsRefusedNamingWhatDisagrees) {
  const Bytes good = Indexed::build(five_records(), 2);
  const auto index = index_of(five_records(), 2);
  // Toggles the lowest bit of one byte in a copy of the good bytes.
  auto flipped = [&](size_t at) {
    Bytes b = good;
    b[at] ^= std::byte{0x01};
    return b;
  };
  // Index record 4 falls in page 2, which spans records 4 and 5.
  auto other_index = index;
  other_index[4].type_id = 0x07;  // a record the manifest did not vouch for
  auto shorter_index = index;
  shorter_index.pop_back();
  // Dropping the first 8 bytes leaves the footer intact but only 132 of the 140 bytes it needs.
  const Bytes cut(good.begin() + 8, good.end());
  // Byte 24 is index record 3's hash, in page 1. Byte 73 lies in page 1's directory record, but
  // the directory hash catches it first. The byte 32 from the end is the magic's low byte, so its
  // flip reads 0x494E5433.
  struct Case {
    const char* what;
    Bytes bytes;
    std::vector<KdrEntry> index;
    std::string message;
  } cases[] = {
      {"a flipped hash", flipped(8 * 3), index, "damaged at page 1 (index records 2 to 3): its hashes do not hash"},
      {"a flipped directory byte", flipped(48 + 25), index, "its directory does not hash as its footer says"},
      {"a flipped footer hash", flipped(good.size() - 1), index, "its directory does not hash as its footer says"},
      {"another index", good, other_index, "does not match the index at page 2 (index records 4 to 5)"},
      {"a count other than the index's", good, shorter_index, "it lists 6 entries, the index holds 5"},
      {"bytes cut short", cut, index, "it is 132 bytes, where 6 entries in pages of 2 need 140"},
      {"a wrong magic", flipped(good.size() - 32), index, "magic 0x494E5433 is not 0x494E5432"},
      {"nothing", Bytes{}, index, "shorter than its footer"},
  };
  for (const Case& c : cases) {
    auto got = Indexed::to_records(c.bytes, c.index);
    ASSERT_FALSE(got) << c.what;
    // Only containment is checked, so prefixes such as the footer's own do not matter.
    EXPECT_NE(got.error().description().find(c.message), std::string::npos) << c.what << ": " << got.error().description();
  }
}

TEST(IndexedIntegrityManifestTest, FooterRefusesPageSizesThatWouldMisplaceEveryHash) {
  Bytes b = Indexed::build(five_records(), 2);
  for (uint32_t records : {0u, Indexed::MAX_PAGE_RECORDS + 1}) {
    // The records-per-page field lies 16 bytes from the end.
    store_le<uint32_t>(b.data() + b.size() - 16, records);
    // The page-size check precedes the size check, so each value is refused for itself.
    auto footer = Indexed::footer_from_bytes(ByteView(b).last(32), b.size(), 6);
    ASSERT_FALSE(footer);
    EXPECT_NE(footer.error().description().find("records per page is outside"), std::string::npos);
  }
}

TEST(IndexedIntegrityManifestTest, DecodeTakesEitherFormByItsKey) {
  const auto index = index_of(five_records(), Indexed::PAGE_RECORDS);
  const IntegrityManifest expected = IntegrityManifest::from_unsorted(five_records());
  auto indexed = decode_integrity_manifest(Indexed::FILE_ID, Indexed::build(five_records()), index);
  // The first form needs no index, so an empty span is passed.
  auto first = decode_integrity_manifest(IntegrityManifest::FILE_ID, expected.to_bytes(), {});
  ASSERT_TRUE(indexed);
  ASSERT_TRUE(first);
  EXPECT_EQ(*indexed, expected);
  EXPECT_EQ(*first, expected);
  EXPECT_TRUE(is_any_integrity_manifest_key(ResourceNamespace::create("kelvadorin/core")->bytes(), Indexed::FILE_ID));
  EXPECT_FALSE(is_any_integrity_manifest_key(ResourceNamespace::create("vuz/portal")->bytes(), Indexed::FILE_ID));
}

}  // namespace
}  // namespace kdr
