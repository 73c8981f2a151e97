// Which entries of an archive a command works on: the one filter behind
// `kdr ls` and `kdr extract`, so the two always pick the same entries.
//
// Threading: a selection is a value; selects() may run on any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvadorin/dat/archive/reader.hpp"
#include "kelvadorin/dat/file_type/dat_file_type.hpp"

namespace kdr {

// All entries unless narrowed by namespace, by file ids (any of them), by
// type id and by record kind (the type id the archive stores for it); an
// entry must pass every filter given.
struct EntrySelection {
  std::optional<std::string> namespace_label = std::nullopt;
  std::vector<uint32_t> file_ids = {};
  std::optional<uint32_t> type_id = std::nullopt;
  std::optional<DatFileType> kind = std::nullopt;
  bool selects(const KdrEntry& entry) const;
};

// The one reading of a record kind as users type it, behind every option and
// parameter that takes one: a kind's name ("setup", "motion-table") or a type
// id in hexadecimal with or without 0x ("0x02", "2", "0xFFFFFF01"; a code
// without a name is taken as it is). Otherwise "unknown record kind 'x'; kinds:
// ..." naming every kind, with the current name when `x` is a former one.
std::expected<DatFileType, std::string> parse_record_kind(std::string_view text);
// "unknown record kind 'x'", with " (did you mean 'model'?)" when `x` is a
// name `kdr show` once had; what follows the list of kinds is the caller's.
std::string unknown_record_kind(std::string_view text);

}  // namespace kdr
