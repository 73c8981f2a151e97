// Writes the archives of the table of mistakes (mistakes.json beside this
// file) into a folder, for the front ends whose tests are not C++: Python
// and the JavaScript reader.
//
// Usage: mistake_fixtures OUT_DIR
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "kelvadorin/testing/mistake_archives.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    fmt::print(stderr, "usage: mistake_fixtures OUT_DIR\n");
    return 2;
  }
  std::error_code ec;
  std::filesystem::create_directories(argv[1], ec);
  if (ec) {
    fmt::print(stderr, "mistake_fixtures: cannot create {}: {}\n", argv[1], ec.message());
    return 1;
  }
  return kdr::testing::write_mistake_archives(argv[1]) ? 0 : 1;
}
