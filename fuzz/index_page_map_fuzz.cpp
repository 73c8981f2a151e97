// Reads arbitrary bytes as an index page map, as a sync finds one in a
// served archive: the footer at the end, checked against the entry count it
// claims and the bytes' length; then, when the footer's seal holds, every
// page record, and each page's part records against the page that covers
// them. Nothing may be read outside the bytes, whatever the footer claims.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "kelvadorin/dat/file_type/index_page_map.hpp"
#include "kelvadorin/testing/fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using kdr::IndexPageMap;
  const kdr::ByteView bytes(reinterpret_cast<const std::byte*>(data), size);
  if (size < IndexPageMap::FOOTER_SIZE) return 0;
  const kdr::ByteView footer_bytes = bytes.last(IndexPageMap::FOOTER_SIZE);
  const uint32_t claimed = kdr::load_le<uint32_t>(footer_bytes.data() + 8);
  auto footer = IndexPageMap::footer_from_bytes(footer_bytes, size, claimed);
  if (!footer) return 0;
  FUZZ_CHECK(footer->size() == size, "an accepted footer describes exactly the bytes it ends");
  FUZZ_CHECK(footer->part_records > 0 && footer->page_records % footer->part_records == 0,
             "an accepted footer's pages are whole parts");
  const kdr::ByteView pages = bytes.subspan(footer->pages_offset(), footer->footer_offset() - footer->pages_offset());
  if (!IndexPageMap::pages_match(*footer, pages)) return 0;
  for (uint64_t p = 0; p < footer->page_count(); ++p) {
    auto page = IndexPageMap::Record::from_bytes(pages.subspan(IndexPageMap::RECORD_SIZE * p, IndexPageMap::RECORD_SIZE));
    FUZZ_CHECK(page.has_value(), "every page record of a sealed map decodes");
    std::vector<IndexPageMap::Record> parts;
    for (uint64_t q = p * footer->parts_per_page(); q < std::min(footer->part_count(), (p + 1) * footer->parts_per_page());
         ++q) {
      auto part = IndexPageMap::Record::from_bytes(bytes.subspan(IndexPageMap::RECORD_SIZE * q, IndexPageMap::RECORD_SIZE));
      FUZZ_CHECK(part.has_value(), "every part record decodes");
      parts.push_back(*part);
    }
    // Whether they agree is the input's business; computing it must be safe.
    (void)(IndexPageMap::page_record(parts) == *page);
  }
  return 0;
}
