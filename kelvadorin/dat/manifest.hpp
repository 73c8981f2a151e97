// Keep rules of the reduced archives: an ordered list of rules, the first
// match keeps an entry, no match drops it.
//
// Threading: a manifest is a plain value and matching only reads it, so any
// number of threads may share one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvadorin/dat/file_type/dat_file_type.hpp"

namespace kdr {

struct ManifestRule {
  std::optional<std::string> namespace_;  // exact, case-sensitive
  std::optional<uint32_t> file_id;
  std::optional<DatFileType> file_type;
};

// The data table kept by the micro profile that has no named table type.
inline constexpr uint32_t MICRO_TABLE_0E000007_ID = 0x0E000007;

class StripperManifest {
 public:
  StripperManifest() = default;
  explicit StripperManifest(std::vector<ManifestRule> rules) : rules(std::move(rules)) {}

  // Keeps whole record kinds: models, setups, audio, tables, the world, ...
  static StripperManifest logic_only();
  // Keeps five data tables of the portal namespace and nothing else.
  static StripperManifest micro();

  bool should_keep_entry(std::string_view namespace_label, uint32_t file_id, DatFileType file_type) const;

  std::vector<ManifestRule> rules;
};

}  // namespace kdr
