// An extracted folder's manifest.json edited in place, for tests that show
// what a re-pack makes of a folder changed by hand.
#pragma once

#include <filesystem>
#include <functional>

#include <nlohmann/json.hpp>

#include "kelvadorin/testing/run_command.hpp"

namespace kdr::testing {

// manifest.json of the folder `x` with `edit` applied to each of its entries;
// an entry edited into null goes.
inline void edit_manifest(const std::filesystem::path& x, const std::function<void(nlohmann::json&)>& edit) {
  auto manifest = nlohmann::json::parse(read_file(x / "manifest.json"));
  nlohmann::json kept = nlohmann::json::array();
  for (auto& row : manifest["entries"]) {
    edit(row);
    if (!row.is_null()) kept.push_back(row);
  }
  manifest["entries"] = kept;
  write_file(x / "manifest.json", manifest.dump());
}

}  // namespace kdr::testing
