/*
 * Builds the two stock keep-rule sets and matches an entry against a manifest's rules in order. A
 * rule field left unset matches any value.
 */
#include "kelvadorin/dat/manifest.hpp"

#include "kelvadorin/dat/file_type/spell_table.hpp"
#include "kelvadorin/dat/file_type/table_ids.hpp"
#include "kelvadorin/dat/resource_namespace.hpp"

namespace kdr {

StripperManifest StripperManifest::logic_only() {
  using enum DatFileType;
  static constexpr DatFileType kKinds[] = {Model,  Setup,  Audio,  Environment, Table,     Region,
                                           ParticleEmitter,  PhysicsScript,  PhysicsScriptTable, SoundTable,
                                           LandblockInfo,    Landblock,      EnvCell,   PaletteSet,
                                           Kind11, Kind14, Kind15, Kind22, Kind25, Kind27, Kind39, Kind78};
  std::vector<ManifestRule> rules;
  // Each rule sets only the file type, so it keeps that kind in any namespace under any id.
  for (DatFileType kind : kKinds) rules.push_back({std::nullopt, std::nullopt, kind});
  return StripperManifest(std::move(rules));
}

StripperManifest StripperManifest::micro() {
  std::vector<ManifestRule> rules;
  // Each rule pins both the portal namespace and an id, leaving the type open.
  for (uint32_t id : {CharGen::FILE_ID, MICRO_TABLE_0E000007_ID, SkillTable::FILE_ID, SpellTable::FILE_ID,
                      XpTable::FILE_ID})
    rules.push_back({std::string(VUZ_PORTAL_NAMESPACE), id, std::nullopt});
  return StripperManifest(std::move(rules));
}

bool StripperManifest::should_keep_entry(std::string_view namespace_label, uint32_t file_id,
                                         DatFileType file_type) const {
  // The first rule whose set fields all match keeps the entry. A rule with nothing set keeps
  // everything, and an empty list keeps nothing.
  for (const auto& rule : rules) {
    if (rule.namespace_ && *rule.namespace_ != namespace_label) continue;
    if (rule.file_id && *rule.file_id != file_id) continue;
    if (rule.file_type && *rule.file_type != file_type) continue;
    return true;
  }
  return false;
}

}  // namespace kdr
