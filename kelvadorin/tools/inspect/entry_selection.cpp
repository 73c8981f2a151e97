#include "kelvadorin/tools/inspect/entry_selection.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace kdr {

bool EntrySelection::selects(const KdrEntry& entry) const {
  if (namespace_label && entry.namespace_label() != *namespace_label) return false;
  if (type_id && entry.type_id != *type_id) return false;
  if (kind && entry.type_id != dat_file_type_code(*kind)) return false;
  return file_ids.empty() || std::find(file_ids.begin(), file_ids.end(), entry.file_id) != file_ids.end();
}

std::expected<DatFileType, std::string> parse_record_kind(std::string_view name) {
  if (auto kind = parse_dat_file_type(name)) return *kind;
  return std::unexpected(fmt::format("unknown record kind '{}'; kinds: {}", name, dat_file_type_names()));
}

}  // namespace kdr
