// One page of an archive's entries, filtered and ordered: what `kdr serve`'s
// listing and the viewer ask for, so that no front end walks an index to
// filter ids or sort by size itself. Memory is the page and, for an order by
// size, the offset + limit entries kept while walking, whatever the index's
// size.
//
// Threading: stateless functions reading through the reader only.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvadorin/dat/archive/reader.hpp"
#include "kelvadorin/dat/file_type/dat_file_type.hpp"
#include "kelvadorin/tools/error.hpp"

namespace kdr {

enum class ListOrder {
  Index,           // as the index holds them
  SizeAscending,   // by decoded size, smallest first, ties in index order
  SizeDescending,  // by decoded size, largest first, ties in index order
};

struct EntryPageQuery {
  std::optional<std::string> namespace_label = std::nullopt;
  // Entries of any of these kinds (by the type id stored); every kind when
  // empty. A patch's deltas are of no kind, so any kind leaves them out.
  std::vector<DatFileType> kinds = {};
  // Uppercase hexadecimal digits the id's eight must contain; any id when empty.
  std::string id_digits = {};
  ListOrder order = ListOrder::Index;
  uint64_t offset = 0;
  uint64_t limit = 100;
};

// The readings of the listing's parameters as users type them; each error is
// the sentence to show (the caller makes it an InvalidArgument).
//   "06f0", "0x0A" -> "06F0", "0A"; else "id filter must be 1 to 8
//   hexadecimal digits, not 'xyz'"
std::expected<std::string, std::string> parse_id_filter(std::string_view text);
//   "index", "size", "-size"; else "order must be index, size or -size, not 'x'"
std::expected<ListOrder, std::string> parse_list_order(std::string_view text);
//   "texture,surface-texture": each as parse_record_kind reads one
std::expected<std::vector<DatFileType>, std::string> parse_record_kinds(std::string_view text);

struct ListedEntry {
  KdrEntry entry;
  bool patch_delta = false;
};

struct EntryPage {
  std::vector<ListedEntry> entries;
  uint64_t total = 0;  // entries matching the query, of every page
};

// How many entries of namespace span `span` (any when nullopt) have type id
// `type_id` (any when nullopt), when the caller counted them already
// (nullopt when it did not): a listing in index order then stops at the end
// of its page instead of walking on to count.
using KnownEntryCount =
    std::function<std::optional<uint64_t>(std::optional<size_t> span, std::optional<uint32_t> type_id)>;

// The page `query` asks for. A namespace the archive does not hold fails as
// require_namespace() says, naming the archive as `archive_name`; an index
// record that cannot be read fails in the reader's words.
ToolResult<EntryPage> list_entry_page(const KdrReader& reader, const EntryPageQuery& query,
                                      std::string_view archive_name, const KnownEntryCount& known = {});

}  // namespace kdr
