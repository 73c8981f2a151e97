/*
 * Renders index entries as plain text, one JSON array or JSON Lines, appending one entry per add
 * call to a caller's string. entry_json builds the object that both JSON forms use. EntryListing
 * keeps its format and a count of entries written, and that count decides whether the array is
 * opened or continued. finish must come after the last add to close the array.
 */
#include "kelvadorin/tools/inspect/entry_listing.hpp"

#include <fmt/format.h>

#include "kelvadorin/dat/file_type/dat_file_type.hpp"

namespace kdr {

namespace {

// Invalid UTF-8 in a label becomes U+FFFD on dump instead of throwing.
constexpr auto kReplace = nlohmann::ordered_json::error_handler_t::replace;

const char* storage_name(const KdrEntry& e) { return e.is_zstd() ? "zstd" : "raw"; }

// One element of the array: the object as a two-space indented array dump
// would show it.
void append_array_element(std::string& text, const nlohmann::ordered_json& row) {
  // The object's own two-space dump, with every line indented two more spaces, matches how it
  // appears at depth one of the whole array's dump.
  const std::string object = row.dump(2, ' ', false, kReplace);
  text += "  ";
  for (char c : object) {
    text += c;
    if (c == '\n') text += "  ";
  }
}

}  // namespace

nlohmann::ordered_json entry_json(const KdrEntry& e, std::optional<uint64_t> hash, bool patch_delta) {
  // A type code that has no name gives an empty optional, which becomes JSON null below.
  const auto kind = patch_delta ? std::optional<std::string_view>("patch-delta")
                                : dat_file_type_name(dat_file_type_from_code(e.type_id));
  nlohmann::ordered_json row = {{"namespace", e.namespace_label()},
                                {"file_id", fmt::format("0x{:08X}", e.file_id)},
                                {"type_id", fmt::format("0x{:08X}", e.type_id)},
                                {"kind", kind ? nlohmann::ordered_json(*kind) : nlohmann::ordered_json(nullptr)},
                                {"size", e.size},
                                {"stored_size", e.comp_size},
                                {"storage", storage_name(e)}};
  if (hash) row["xxh3_64"] = fmt::format("{:016x}", *hash);
  return row;
}

void EntryListing::add(const KdrEntry& e, std::optional<uint64_t> hash, std::string& out, bool patch_delta) {
  switch (format_) {
    case Format::JsonLines:
      out += entry_json(e, hash, patch_delta).dump(-1, ' ', false, kReplace);
      out += '\n';
      break;
    case Format::Json:
      // The first entry opens the array and each later one puts its comma before itself, so no
      // comma trails the last element.
      out += listed_ == 0 ? "[\n" : ",\n";
      append_array_element(out, entry_json(e, hash, patch_delta));
      break;
    case Format::Text:
      out += fmt::format("{:<16} 0x{:08X} 0x{:08X} {:>10} {:>10} {}", e.namespace_label(), e.file_id, e.type_id, e.size,
                         e.comp_size, storage_name(e));
      out += hash ? fmt::format(" {:016x}\n", *hash) : std::string("\n");
      break;
  }
  ++listed_;
}

void EntryListing::finish(std::string& out) const {
  // An empty listing prints "[]", as an empty array dumps. Otherwise this ends the last element,
  // which was written without a newline.
  if (format_ == Format::Json) out += listed_ == 0 ? "[]\n" : "\n]\n";
}

}  // namespace kdr
