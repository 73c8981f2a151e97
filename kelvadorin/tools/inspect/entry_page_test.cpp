/*
 * Checks list_entry_page and the parsers against a six-entry archive in two namespaces. One table
 * of queries covers each filter, both size orders and pages within them; other tests check when a
 * caller's count becomes the total, the exact refusal texts of the parameter parsers, and the
 * error for a namespace the archive lacks.
 */
#include "kelvadorin/tools/inspect/entry_page.hpp"

#include <gtest/gtest.h>

#include "kelvadorin/testing/archive_builder.hpp"

namespace kdr {
namespace {

// Type ids stored in the built archive, the codes of Setup, Texture and SurfaceTexture that the
// queries' kinds select.
constexpr uint32_t kSetup = 0x02, kTexture = 0x06, kSurfaceTexture = 0x05;

// Ids and sizes chosen so that filters, orders and ties each pick a
// different page; index order is namespace, then id.
KdrReader world() {
  auto sized = [](size_t n) { return Bytes(n, std::byte{'x'}); };
  // Sizes 30, 50, 20, 50, 10, 70: the two 50s tie so the size orders show ties kept in index
  // order, and ids 0x0000000A and 0x0A000001 put "0A" at both ends of the eight digits.
  auto reader = testing::open_archive_bytes(testing::build_archive({
      {"vuz/cell", 0x0000000A, kSetup, sized(30)},
      {"vuz/portal", 0x02000001, kSetup, sized(50)},
      {"vuz/portal", 0x05000001, kSurfaceTexture, sized(20)},
      {"vuz/portal", 0x06000001, kTexture, sized(50)},
      {"vuz/portal", 0x06F00001, kTexture, sized(10)},
      {"vuz/portal", 0x0A000001, 0x0A, sized(70)},
  }));
  EXPECT_TRUE(reader) << reader.error().display();
  return std::move(*reader);
}

std::vector<uint32_t> ids(const EntryPage& page) {
  std::vector<uint32_t> out;
  for (const ListedEntry& e : page.entries) out.push_back(e.entry.file_id);
  return out;
}

TEST(EntryPageTest, FiltersOrdersAndPagesAsAsked) {
  const KdrReader reader = world();
  struct Case {
    const char* name;
    EntryPageQuery query;
    std::vector<uint32_t> ids;
    // The total counts the matches of every page, so "a page" still expects 6 and "past the end"
    // an empty page with 6.
    uint64_t total;
  } cases[] = {
      {"everything", {}, {0x0A, 0x02000001, 0x05000001, 0x06000001, 0x06F00001, 0x0A000001}, 6},
      {"a page", {.offset = 1, .limit = 2}, {0x02000001, 0x05000001}, 6},
      {"past the end", {.offset = 9}, {}, 6},
      {"one namespace", {.namespace_label = "vuz/cell"}, {0x0A}, 1},
      {"several kinds", {.kinds = {DatFileType::Texture, DatFileType::SurfaceTexture}},
       {0x05000001, 0x06000001, 0x06F00001}, 3},
      {"an id's digits anywhere", {.id_digits = "0A"}, {0x0A, 0x0A000001}, 2},
      {"digits in the middle", {.id_digits = "6F0"}, {0x06F00001}, 1},
      {"all eight digits", {.id_digits = "06000001"}, {0x06000001}, 1},
      {"no id has them", {.id_digits = "FFFF"}, {}, 0},
      {"by size, ties in index order", {.order = ListOrder::SizeAscending},
       {0x06F00001, 0x05000001, 0x0A, 0x02000001, 0x06000001, 0x0A000001}, 6},
      {"largest first, ties in index order", {.order = ListOrder::SizeDescending},
       {0x0A000001, 0x02000001, 0x06000001, 0x0A, 0x05000001, 0x06F00001}, 6},
      {"a page of the order", {.order = ListOrder::SizeDescending, .offset = 2, .limit = 2}, {0x06000001, 0x0A}, 6},
      {"a page of the order past the end", {.order = ListOrder::SizeAscending, .offset = 6, .limit = 2}, {}, 6},
      {"every filter and an order",
       {.namespace_label = "vuz/portal", .kinds = {DatFileType::Texture}, .id_digits = "0001",
        .order = ListOrder::SizeAscending},
       {0x06F00001, 0x06000001}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto page = list_entry_page(reader, c.query, "world.kdr");
    ASSERT_TRUE(page) << page.error().display();
    EXPECT_EQ(ids(*page), c.ids);
    EXPECT_EQ(page->total, c.total);
  }
}

// A count the caller kept spares the walk past the page: the total is the
// count given, and the walk stops once the page is full. A page of every
// entry needs no count: the index says how many there are.
TEST(EntryPageTest, ACountKeptByTheCallerIsTakenForTheTotal) {
  const KdrReader reader = world();
  std::vector<std::optional<uint32_t>> asked;
  // Records each type id asked about and answers 2 for Setup, 3 otherwise, so a total of 3 would
  // show the count taken where it should not be.
  const KnownEntryCount known = [&](std::optional<size_t>, std::optional<uint32_t> type_id) -> std::optional<uint64_t> {
    asked.push_back(type_id);
    return type_id == kSetup ? 2 : 3;
  };
  // A Setup-only page of one: the walk stops at 0x0A, the first Setup, and the total is the given
  // 2.
  auto page = list_entry_page(reader, {.kinds = {DatFileType::Setup}, .limit = 1}, "world.kdr", known);
  ASSERT_TRUE(page);
  EXPECT_EQ(ids(*page), std::vector<uint32_t>{0x0A});
  EXPECT_EQ(page->total, 2u);
  EXPECT_EQ(asked, std::vector<std::optional<uint32_t>>{kSetup});
  // No filter takes the direct read, whose total is the index's 6; the count is not asked again.
  page = list_entry_page(reader, {.offset = 4, .limit = 1}, "world.kdr", known);
  ASSERT_TRUE(page);
  EXPECT_EQ(ids(*page), std::vector<uint32_t>{0x06F00001});
  EXPECT_EQ(page->total, 6u);
  EXPECT_EQ(asked.size(), 1u);
  // With an id filter the count kept says nothing of the matches.
  page = list_entry_page(reader, {.id_digits = "0A"}, "world.kdr", known);
  ASSERT_TRUE(page);
  // 2 is the walked count; the callable would have answered 3.
  EXPECT_EQ(page->total, 2u);
}

TEST(EntryPageTest, TheParametersAsTypedAndTheirRefusals) {
  EXPECT_EQ(parse_id_filter("06f0"), "06F0");
  EXPECT_EQ(parse_id_filter("0x0a"), "0A");
  EXPECT_EQ(parse_id_filter("0X06000001"), "06000001");
  // Empty text, a bare prefix, non-hex letters, nine digits, a sign and an inner space are each
  // refused, quoting the text as typed.
  for (const char* bad : {"", "0x", "xyz", "123456789", "-1", "06 F"})
    EXPECT_EQ(parse_id_filter(bad).error(),
              std::string("id filter must be 1 to 8 hexadecimal digits, not '") + bad + "'");
  EXPECT_EQ(parse_list_order("index"), ListOrder::Index);
  EXPECT_EQ(parse_list_order("size"), ListOrder::SizeAscending);
  EXPECT_EQ(parse_list_order("-size"), ListOrder::SizeDescending);
  EXPECT_EQ(parse_list_order("Size").error(), "order must be index, size or -size, not 'Size'");
  EXPECT_EQ(parse_record_kinds("texture,0x05,texture"),
            (std::vector<DatFileType>{DatFileType::Texture, DatFileType::SurfaceTexture}));
  // One bad piece fails the whole list.
  EXPECT_TRUE(parse_record_kinds("texture,nonsense").error().starts_with("unknown record kind 'nonsense'"));
}

TEST(EntryPageTest, AMissingNamespaceIsTheOneAnswer) {
  // One letter off, so nothing is listed; the message names every namespace the archive holds.
  auto page = list_entry_page(world(), {.namespace_label = "vuz/portl"}, "world.kdr");
  ASSERT_FALSE(page);
  EXPECT_EQ(page.error().code(), ErrorCode::NotFound);
  EXPECT_EQ(page.error().display(), "namespace 'vuz/portl' is not in world.kdr; it holds vuz/cell, vuz/portal");
}

}  // namespace
}  // namespace kdr
