/*
 * Judges whether a record list looks like a cell file or a portal file from its ids alone. An id
 * counts as a landblock id when its low 16 bits are at least 0x0100. It counts as a portal kind
 * when dat_file_type_from_code of its high byte is in kPortalKinds. weigh_role_evidence tallies
 * both tests over the records. contradicted_role then returns the other role and its flag only
 * when a strict majority of ids disagree with the role claimed.
 */
#include "kelvadorin/tools/input/record_role.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "kelvadorin/dat/file_type/dat_file_type.hpp"
#include "kelvadorin/dat/resource_namespace.hpp"

namespace kdr {

namespace {

// The portal record kinds; 0xFD to 0xFF name cell kinds, never a portal id's high byte.
constexpr std::array kPortalKinds = {
    DatFileType::Model,         DatFileType::Setup,       DatFileType::Animation,       DatFileType::Palette,
    DatFileType::SurfaceTexture, DatFileType::Texture,    DatFileType::Surface,         DatFileType::MotionTable,
    DatFileType::Audio,         DatFileType::Environment, DatFileType::Table,           DatFileType::PaletteSet,
    DatFileType::Clothing,      DatFileType::Kind11,      DatFileType::Region,          DatFileType::Kind14,
    DatFileType::Kind15,        DatFileType::SoundTable,  DatFileType::Kind22,          DatFileType::Kind25,
    DatFileType::Kind27,        DatFileType::ParticleEmitter, DatFileType::PhysicsScript,
    DatFileType::PhysicsScriptTable, DatFileType::Kind39, DatFileType::Font,            DatFileType::Kind78,
};

constexpr uint32_t kFirstCellNumber = 0x0100;

}  // namespace

// For example, 0x0A9B0105 has low half 0x0105 and is a landblock id, while 0x0E00000E has 0x000E
// and is not.
bool is_landblock_id(uint32_t file_id) { return (file_id & 0xFFFF) >= kFirstCellNumber; }

bool is_portal_kind_id(uint32_t file_id) {
  const DatFileType kind = dat_file_type_from_code(file_id >> 24);
  return std::find(kPortalKinds.begin(), kPortalKinds.end(), kind) != kPortalKinds.end();
}

RoleEvidence weigh_role_evidence(const std::vector<InputRecordInfo>& records) {
  RoleEvidence evidence;
  evidence.records = records.size();
  for (const auto& record : records) {
    const bool landblock = is_landblock_id(record.file_id), portal = is_portal_kind_id(record.file_id);
    evidence.landblock += landblock;
    evidence.portal_kind += portal;
    // An id can pass both tests. only_landblock counts just those that look like landblocks and
    // not like portal kinds.
    evidence.only_landblock += landblock && !portal;
  }
  return evidence;
}

std::optional<RoleContradiction> contradicted_role(std::string_view role, const RoleEvidence& evidence) {
  // Most ids, not some: a portal file may hold a stray id that reads as a
  // landblock's, and a cell file landblocks whose column is a kind's code.
  if (role == VUZ_CELL_NAMESPACE) {
    // A strict majority is needed. With 10 records, 5 portal-kind ids give 10 <= 10 and no
    // contradiction, while 6 give 12 > 10.
    if (evidence.portal_kind * 2 <= evidence.records) return std::nullopt;
    return RoleContradiction{VUZ_PORTAL_NAMESPACE, "--portal",
                             fmt::format("{} of {} ids name a portal record kind in their high byte",
                                         evidence.portal_kind, evidence.records)};
  }
  // Any role other than the cell namespace is judged by only_landblock, although the message
  // reports the wider landblock count.
  if (evidence.only_landblock * 2 <= evidence.records) return std::nullopt;
  return RoleContradiction{VUZ_CELL_NAMESPACE, "--cell",
                           fmt::format("{} of {} ids are landblock ids", evidence.landblock, evidence.records)};
}

}  // namespace kdr
