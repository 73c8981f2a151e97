// release_table KDR SAMPLE_WORLD DIR: writes the release table (see
// release_table.hpp) under DIR for the tests of the C and Python
// interfaces, which apply every patch in it.
#include <fmt/format.h>

#include <filesystem>

#include "kelvadorin/testing/release_table.hpp"

int main(int argc, char** argv) {
  if (argc != 4) {
    fmt::print(stderr, "usage: release_table KDR SAMPLE_WORLD DIR\n");
    return 2;
  }
  // A table left by an earlier run is made afresh.
  std::error_code ec;
  std::filesystem::remove_all(argv[3], ec);
  auto table = kdr::testing::make_release_table(argv[3], argv[1], argv[2]);
  if (!table) {
    fmt::print(stderr, "release_table: {}\n", table.error().display());
    return 1;
  }
  fmt::print("{} cases in {}\n", table->size(), argv[3]);
  return 0;
}
