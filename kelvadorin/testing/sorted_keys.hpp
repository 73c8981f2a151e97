// The keys of a map in ascending order: builders and layouts walk hash maps
// by them, so that the same record always gives the same bytes.
#pragma once

#include <algorithm>
#include <vector>

namespace kdr::testing {

template <class Map>
std::vector<typename Map::key_type> sorted_keys(const Map& map) {
  std::vector<typename Map::key_type> keys;
  keys.reserve(map.size());
  for (const auto& [key, value] : map) keys.push_back(key);
  std::sort(keys.begin(), keys.end());
  return keys;
}

}  // namespace kdr::testing
