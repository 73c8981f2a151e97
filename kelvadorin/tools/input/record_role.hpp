// Whether an input's records look like portal or like cell records, told
// from their ids alone: a conversion checks the role it was given or guessed
// from the input's name against them.
//
// Threading: stateless functions; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvadorin/tools/input/record_input.hpp"

namespace kdr {

// A cell id carries its landblock in the high half and, in the low half,
// 0xFFFF (terrain), 0xFFFE (landblock info) or a cell number from 0x0100.
bool is_landblock_id(uint32_t file_id);
// A portal id's high byte is the code of a portal record kind.
bool is_portal_kind_id(uint32_t file_id);

// How many ids have each form. The landblock form is loose (a portal id's low
// half is mostly above 0x0100 too), so only ids with no portal kind count
// against a portal role.
struct RoleEvidence {
  uint64_t records = 0;
  uint64_t landblock = 0;       // ids of the landblock form
  uint64_t portal_kind = 0;     // ids whose high byte is a portal kind
  uint64_t only_landblock = 0;  // of the landblock form, with no portal kind
};
RoleEvidence weigh_role_evidence(const std::vector<InputRecordInfo>& records);

// How `role` ("vuz/portal" or "vuz/cell") squares with the records: nothing
// when it fits, else the role most of the ids say instead, with the counts:
// "152 of 152 ids are landblock ids". A cell role is contradicted when most
// ids have a portal kind, a portal role when most have the landblock form
// and no portal kind.
struct RoleContradiction {
  std::string_view role;  // what the records look like
  std::string option;     // "--cell" or "--portal"
  std::string counts;     // "152 of 152 ids are landblock ids"
};
std::optional<RoleContradiction> contradicted_role(std::string_view role, const RoleEvidence& evidence);

}  // namespace kdr
