#include "kelvadorin/tools/inspect/entry_selection.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "kelvadorin/tools/id_text.hpp"

namespace kdr {

namespace {

// Names `kdr show --as` once had for what are now the kinds' own names; given
// one, the refusal says what it is called now.
constexpr std::pair<std::string_view, std::string_view> kFormerNames[] = {
    {"gfx-surfaces", "model"},
    {"spell-table", "table"},
};

}  // namespace

bool EntrySelection::selects(const KdrEntry& entry) const {
  if (namespace_label && entry.namespace_label() != *namespace_label) return false;
  if (type_id && entry.type_id != *type_id) return false;
  if (kind && entry.type_id != dat_file_type_code(*kind)) return false;
  return file_ids.empty() || std::find(file_ids.begin(), file_ids.end(), entry.file_id) != file_ids.end();
}

std::optional<std::string_view> renamed_record_kind(std::string_view former) {
  for (const auto& [name, now] : kFormerNames)
    if (name == former) return now;
  return std::nullopt;
}

std::string unknown_record_kind(std::string_view text) {
  const auto now = renamed_record_kind(text);
  return fmt::format("unknown record kind '{}'{}", text, now ? fmt::format(" (did you mean '{}'?)", *now) : "");
}

std::expected<DatFileType, std::string> parse_record_kind(std::string_view text) {
  if (auto kind = parse_dat_file_type(text)) return *kind;
  // A name never reads as hexadecimal, so a number is tried second.
  if (auto code = parse_hex_u32(text)) return dat_file_type_from_code(*code);
  return std::unexpected(fmt::format("{}; kinds: {}, or a type id in hexadecimal (0x02)", unknown_record_kind(text),
                                     dat_file_type_names()));
}

}  // namespace kdr
