/*
 * Checks the three EntryListing formats against fixed text. The main case is that the JSON listing
 * written entry by entry equals a one-shot dump of the same array.
 */
#include "kelvadorin/tools/inspect/entry_listing.hpp"

#include <cstring>

#include <gtest/gtest.h>

namespace kdr {
namespace {

// Size is 300, and the stored size is 120 only when the zstd flag is set. The label is copied as
// raw bytes, so bytes that are not UTF-8 reach the output.
KdrEntry entry(std::string_view label, uint32_t file_id, bool zstd, uint32_t type_id = 0x0E) {
  KdrEntry e;
  std::memcpy(e.namespace_.data(), label.data(), label.size());
  e.file_id = file_id;
  e.type_id = type_id;
  e.size = 300;
  e.comp_size = zstd ? 120 : 300;
  e.flags = zstd ? FLAG_ZSTD : 0;
  return e;
}

// Drives a listing as a caller would: one add per entry, then finish.
std::string listed(EntryListing::Format format, const std::vector<KdrEntry>& entries,
                   std::optional<uint64_t> hash = std::nullopt) {
  EntryListing listing(format);
  std::string out;
  for (const auto& e : entries) listing.add(e, hash, out);
  listing.finish(out);
  return out;
}

// The array is written entry by entry; it must read as the whole array's dump,
// a label's stray bytes included.
TEST(EntryListingTest, TheJsonListingIsTheDumpOfTheWholeArray) {
  // Covers an empty array, a single element, and several elements where one label carries a stray
  // byte.
  const std::vector<std::vector<KdrEntry>> listings = {
      {},
      {entry("vuz/portal", 0x0E000002, true)},
      {entry("vuz/portal", 1, false), entry("bad\xff", 2, true), entry("vuz/cell", 0xA9B4FFFF, false)},
  };
  for (const auto& entries : listings) {
    nlohmann::ordered_json whole = nlohmann::ordered_json::array();
    for (const auto& e : entries) whole.push_back(entry_json(e, 0xABCDEFull));
    // The whole array's dump has no trailing newline; finish adds one.
    EXPECT_EQ(listed(EntryListing::Format::Json, entries, 0xABCDEFull),
              whole.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n")
        << entries.size() << " entries";
  }
}

TEST(EntryListingTest, TextAndJsonLinesGiveOneLinePerEntry) {
  const std::vector<KdrEntry> entries = {entry("vuz/portal", 0x0E000002, true)};
  // The label is padded to 16 columns, and both sizes are right-aligned in 10.
  EXPECT_EQ(listed(EntryListing::Format::Text, entries),
            "vuz/portal       0x0E000002 0x0000000E        300        120 zstd\n");
  EXPECT_EQ(listed(EntryListing::Format::Text, entries, 0x1234),
            "vuz/portal       0x0E000002 0x0000000E        300        120 zstd 0000000000001234\n");
  EXPECT_EQ(listed(EntryListing::Format::JsonLines, entries, 0x1234),
            "{\"namespace\":\"vuz/portal\",\"file_id\":\"0x0E000002\",\"type_id\":\"0x0000000E\",\"kind\":\"table\","
            "\"size\":300,\"stored_size\":120,\"storage\":\"zstd\",\"xxh3_64\":\"0000000000001234\"}\n");
  // JsonLines writes nothing for no entries, unlike Json's "[]".
  EXPECT_EQ(listed(EntryListing::Format::JsonLines, {}), "");
}

// The kind by the name every option takes; null for a type id without one.
TEST(EntryListingTest, AnEntryNamesItsKindBesideItsTypeId) {
  struct Case {
    uint32_t type_id;
    nlohmann::ordered_json kind;
  } cases[] = {
      {0x02, "setup"}, {0xFE, "landblock-info"}, {0xFFFFFF01, "kinematics"}, {0x11, nullptr}, {0, nullptr},
  };
  // Each type id's kind must be the name it maps to, or null where it has none.
  for (const auto& c : cases)
    EXPECT_EQ(entry_json(entry("vuz/portal", 1, false, c.type_id), std::nullopt)["kind"], c.kind) << c.type_id;
}

}  // namespace
}  // namespace kdr
