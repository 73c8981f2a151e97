/*
 * Maps file ids to record kinds and kinds to the names users type, all from one table.
 * dat_file_type_of picks the kind by the id's low half for cell data and by its high byte for
 * portal data. The name lookups scan kNames linearly in both directions. kNamed and kNameList are
 * meant to list the same kinds in the same order as kNames, which the name-list test checks.
 */
#include "kelvadorin/dat/file_type/dat_file_type.hpp"

#include <array>
#include <iterator>
#include <utility>

#include "kelvadorin/dat/resource_namespace.hpp"

namespace kdr {

namespace {

// Each named kind appears once, in code order. This order is also the order of
// named_dat_file_types and kNameList. A code absent here, such as Kind11, has no name and cannot
// be parsed.
constexpr std::pair<DatFileType, std::string_view> kNames[] = {
    {DatFileType::Model, "model"},
    {DatFileType::Setup, "setup"},
    {DatFileType::Animation, "animation"},
    {DatFileType::Palette, "palette"},
    {DatFileType::SurfaceTexture, "surface-texture"},
    {DatFileType::Texture, "texture"},
    {DatFileType::Surface, "surface"},
    {DatFileType::MotionTable, "motion-table"},
    {DatFileType::Audio, "audio"},
    {DatFileType::Environment, "environment"},
    {DatFileType::Table, "table"},
    {DatFileType::PaletteSet, "palette-set"},
    {DatFileType::Clothing, "clothing"},
    {DatFileType::Region, "region"},
    {DatFileType::SoundTable, "sound-table"},
    {DatFileType::ParticleEmitter, "particle-emitter"},
    {DatFileType::PhysicsScript, "physics-script"},
    {DatFileType::PhysicsScriptTable, "physics-script-table"},
    {DatFileType::Font, "font"},
    {DatFileType::EnvCell, "env-cell"},
    {DatFileType::LandblockInfo, "landblock-info"},
    {DatFileType::Landblock, "landblock"},
    {DatFileType::MotionKinematics, "kinematics"},
    {DatFileType::IntegrityManifest, "integrity-manifest"},
    {DatFileType::ArchivePatch, "patch"},
    {DatFileType::IndexedIntegrityManifest, "integrity-pages"},
    {DatFileType::IndexPageMap, "index-pages"},
};

// This list is kept by hand in kNames' order. The name-list test rebuilds it from
// named_dat_file_types and compares the two, so a kind added to kNames needs its name added here
// in the same place.
constexpr std::string_view kNameList =
    "model, setup, animation, palette, surface-texture, texture, surface, motion-table, audio, environment, table, "
    "palette-set, clothing, region, sound-table, particle-emitter, physics-script, physics-script-table, font, "
    "env-cell, landblock-info, landblock, kinematics, integrity-manifest, patch, integrity-pages, index-pages";

// Built at compile time from kNames' kinds, so named_dat_file_types can return a span over static
// storage without a second hand-kept list of kinds.
constexpr auto kNamed = [] {
  std::array<DatFileType, std::size(kNames)> kinds{};
  for (size_t i = 0; i < kinds.size(); ++i) kinds[i] = kNames[i].first;
  return kinds;
}();

}  // namespace

DatSource dat_source_for_label(std::string_view label) {
  // Only an exact byte match counts: "VUZ/CELL", "vuz/cell/" and the empty label all give Portal.
  return label == VUZ_CELL_NAMESPACE ? DatSource::Cell : DatSource::Portal;
}

DatFileType dat_file_type_of(DatSource source, uint32_t file_id) {
  if (source == DatSource::Cell) {
    // The high half, the landblock, never matters here. For example, 0xA9B4FFFE has low half
    // 0xFFFE, so it is LandblockInfo, and 0xA9B40100 is EnvCell.
    const uint32_t low = file_id & 0xFFFF;
    return low == LANDBLOCK_RECORD_LOW ? DatFileType::Landblock
           : low == LANDBLOCK_INFO_LOW ? DatFileType::LandblockInfo
                                       : DatFileType::EnvCell;
  }
  // For example, 0x09000001 >> 24 is 0x09, which is MotionTable. An unnamed high byte such as 0x4D
  // comes back as that number cast to the enum.
  return dat_file_type_from_code(file_id >> 24);
}

std::optional<std::string_view> dat_file_type_name(DatFileType type) {
  for (const auto& [t, name] : kNames)
    if (t == type) return name;
  return std::nullopt;
}

std::optional<DatFileType> parse_dat_file_type(std::string_view name) {
  for (const auto& [t, n] : kNames)
    if (n == name) return t;
  return std::nullopt;
}

std::string_view dat_file_type_names() { return kNameList; }

std::span<const DatFileType> named_dat_file_types() { return kNamed; }

}  // namespace kdr
