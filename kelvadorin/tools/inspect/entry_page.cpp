/*
 * Builds one page of an archive's entries for a query. list_entry_page finds the namespace span,
 * then takes one of three paths: a direct read of just the page's slice when nothing filters and
 * the order is the index's, a walk in index order, or a walk by size that keeps offset + limit
 * entries in a heap. Both walks share one Matcher for the kind and id-digit filters and a patch's
 * delta flag. The parse_ functions turn typed text into query fields, uppercasing id digits so
 * they compare with id_digits' output.
 */
#include "kelvadorin/tools/inspect/entry_page.hpp"

#include <algorithm>
#include <array>
#include <cctype>

#include <fmt/format.h>

#include "kelvadorin/tools/inspect/entry_selection.hpp"
#include "kelvadorin/tools/inspect/namespace_check.hpp"
#include "kelvadorin/tools/inspect/patch_entries.hpp"
#include "kelvadorin/dat/internal/propagate.hpp"
#include "kelvadorin/tools/id_text.hpp"

namespace kdr {

namespace {

// `id` as eight uppercase hexadecimal digits.
std::array<char, 8> id_digits(uint32_t id) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::array<char, 8> out{};
  // Fills from the last digit back, taking the low nibble and shifting it away, so 0x06F00001
  // gives "06F00001" with its leading zero kept.
  for (int i = 7; i >= 0; --i, id >>= 4) out[static_cast<size_t>(i)] = kDigits[id & 0xF];
  return out;
}

struct Matcher {
  const EntryPageQuery& query;
  bool patch;

  // Whether the entry matches, and whether it is a patch's delta.
  std::optional<bool> match(const KdrEntry& e) const {
    const bool delta = patch && is_patch_delta(e);
    if (!query.kinds.empty()) {
      if (delta) return std::nullopt;
      if (std::ranges::none_of(query.kinds, [&](DatFileType k) { return dat_file_type_code(k) == e.type_id; }))
        return std::nullopt;
    }
    if (!query.id_digits.empty()) {
      const auto digits = id_digits(e.file_id);
      // A plain substring search: "6F0" is found at position 1 of "06F00001". The filter is
      // compared as given, so it must already be uppercase, as parse_id_filter leaves it.
      if (std::string_view(digits.data(), digits.size()).find(query.id_digits) == std::string_view::npos)
        return std::nullopt;
    }
    return delta;
  }
};

// The entries matching in index order: a page's worth, counting on to the end
// only when the count is not known.
ToolResult<EntryPage> page_in_index_order(KdrReader::EntryIterator it, const Matcher& matcher,
                                          const EntryPageQuery& query, std::optional<uint64_t> known_total) {
  EntryPage page;
  uint64_t matching = 0;
  // With no known total the loop runs to the iterator's end so every match is counted; with one,
  // it stops once the page is full, or at once when the offset is at or past the total.
  while (!known_total || (query.offset < *known_total && page.entries.size() < query.limit)) {
    auto next = it.next();
    if (!next) return std::unexpected(ToolError::from_dat(next.error(), next.error().display()));
    if (!*next) break;
    const auto delta = matcher.match(**next);
    if (!delta) continue;
    if (matching >= query.offset && page.entries.size() < query.limit) page.entries.push_back({**next, *delta});
    ++matching;
  }
  page.total = known_total.value_or(matching);
  return page;
}

// The entries matching ordered by size: the first offset + limit of that
// order are kept while walking (a heap whose top is the one to drop next),
// so memory follows the page asked for, not the index.
ToolResult<EntryPage> page_by_size(KdrReader::EntryIterator it, const Matcher& matcher, const EntryPageQuery& query) {
  struct Kept {
    ListedEntry listed;
    uint64_t position;
  };
  const bool descending = query.order == ListOrder::SizeDescending;
  // Whether `a` comes before `b` in the order asked for.
  auto before = [descending](const Kept& a, const Kept& b) {
    if (a.listed.entry.size != b.listed.entry.size)
      return descending ? a.listed.entry.size > b.listed.entry.size : a.listed.entry.size < b.listed.entry.size;
    return a.position < b.position;
  };
  // A limit of 0 keeps nothing; otherwise the sum is clamped so it cannot wrap past UINT64_MAX
  // (offset 2, limit 2 keeps 4).
  const uint64_t wanted = query.limit == 0 ? 0 : query.offset + std::min(query.limit, UINT64_MAX - query.offset);
  std::vector<Kept> kept;
  uint64_t matching = 0;
  for (;;) {
    auto next = it.next();
    if (!next) return std::unexpected(ToolError::from_dat(next.error(), next.error().display()));
    if (!*next) break;
    const auto delta = matcher.match(**next);
    if (!delta) continue;
    Kept candidate{{**next, *delta}, matching++};
    if (kept.size() < wanted) {
      kept.push_back(std::move(candidate));
      // The heap's front is the kept entry that comes last in the order asked for, the next to
      // drop.
      std::ranges::push_heap(kept, before);
    } else if (!kept.empty() && before(candidate, kept.front())) {
      std::ranges::pop_heap(kept, before);
      kept.back() = std::move(candidate);
      std::ranges::push_heap(kept, before);
    }
  }
  // Leaves the kept entries first to last. Descending over sizes 70, 50, 50, 30, 20, 10 with
  // offset 2 and limit 2 keeps 70, 50, 50, 30, and the page is the second 50 and the 30.
  std::ranges::sort_heap(kept, before);
  EntryPage page;
  page.total = matching;
  for (uint64_t i = query.offset; i < kept.size(); ++i) page.entries.push_back(std::move(kept[i].listed));
  return page;
}

}  // namespace

std::expected<std::string, std::string> parse_id_filter(std::string_view text) {
  std::string_view digits = text;
  if (digits.starts_with("0x") || digits.starts_with("0X")) digits.remove_prefix(2);
  // After an optional 0x or 0X, 1 to 8 hex digits; "0x" alone leaves nothing and is refused. Chars
  // go through unsigned char as isxdigit and toupper require.
  if (digits.empty() || digits.size() > 8 ||
      !std::ranges::all_of(digits, [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }))
    return std::unexpected(fmt::format("id filter must be 1 to 8 hexadecimal digits, not '{}'", text));
  std::string out(digits);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

std::expected<ListOrder, std::string> parse_list_order(std::string_view text) {
  if (text == "index") return ListOrder::Index;
  if (text == "size") return ListOrder::SizeAscending;
  if (text == "-size") return ListOrder::SizeDescending;
  return std::unexpected(fmt::format("order must be index, size or -size, not '{}'", text));
}

std::expected<std::vector<DatFileType>, std::string> parse_record_kinds(std::string_view text) {
  std::vector<DatFileType> kinds;
  for (;;) {
    const size_t comma = text.find(',');
    auto kind = parse_record_kind(text.substr(0, comma));
    if (!kind) return std::unexpected(std::move(kind.error()));
    // Repeats are dropped, first appearance kept: "texture,0x05,texture" gives two kinds. Empty
    // text or a stray comma yields an empty piece, which parse_record_kind refuses.
    if (std::ranges::find(kinds, *kind) == kinds.end()) kinds.push_back(*kind);
    if (comma == std::string_view::npos) return kinds;
    text.remove_prefix(comma + 1);
  }
}

ToolResult<EntryPage> list_entry_page(const KdrReader& reader, const EntryPageQuery& query,
                                      std::string_view archive_name, const KnownEntryCount& known) {
  const KdrNamespaceIndexEntry* span = nullptr;
  if (query.namespace_label) {
    KDR_TRY(require_namespace(reader, *query.namespace_label, archive_name));
    for (const auto& s : reader.namespaces())
      if (s.namespace_label() == *query.namespace_label) span = &s;
  }
  const Matcher matcher{query, is_patch_archive(reader)};
  const uint64_t first = span ? span->start_index : 0;
  const uint64_t end = span ? first + span->entry_count : reader.header().entry_count;
  // Every entry, in index order: the page begins at its own position, and
  // nothing before it is read.
  if (query.kinds.empty() && query.id_digits.empty() && query.order == ListOrder::Index) {
    // Offset and limit are clamped to the span: offset 9 over six entries begins at the end, reads
    // nothing, and still reports a total of six.
    const uint64_t begin = first + std::min(query.offset, end - first);
    EntryPageQuery from_start = query;
    from_start.offset = 0;
    auto page = page_in_index_order(reader.entries(begin, begin + std::min(query.limit, end - begin)), matcher,
                                    from_start, std::nullopt);
    // The total is the span's or header's count; `known` is never asked on this path.
    if (page) page->total = end - first;
    return page;
  }
  auto entries = span ? reader.entries(*span) : reader.entries();
  if (query.order != ListOrder::Index) return page_by_size(std::move(entries), matcher, query);
  // Counted by the caller, an index-order page needs no walk past its end.
  std::optional<uint64_t> total;
  // An id filter makes any count by type too large, so with one the walk counts matches itself.
  if (known && query.id_digits.empty()) {
    const auto at = span ? std::optional<size_t>(static_cast<size_t>(span - reader.namespaces().data())) : std::nullopt;
    if (query.kinds.empty()) {
      total = known(at, std::nullopt);
    } else {
      total = 0;
      for (const DatFileType kind : query.kinds) {
        const auto n = known(at, dat_file_type_code(kind));
        // Any kind the caller did not count leaves the total unknown, so the walk runs to the end.
        if (!n) {
          total.reset();
          break;
        }
        *total += *n;
      }
    }
  }
  return page_in_index_order(std::move(entries), matcher, query, total);
}

}  // namespace kdr
