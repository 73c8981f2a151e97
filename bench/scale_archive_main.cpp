// Writes the archives the scale benchmark measures: COUNT cell records of 64
// bytes, with the index-order integrity manifest, or with the first form
// ("--first-form", as archives written before it carry), or none.
// Usage: scale_archive OUT.kdr COUNT [--first-form | --no-integrity]
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "kelvadorin/testing/scale_archive.hpp"

int main(int argc, char** argv) {
  if (argc < 3 || argc > 4) {
    std::fprintf(stderr, "usage: %s OUT.kdr COUNT [--first-form | --no-integrity]\n", argv[0]);
    return 2;
  }
  const std::string_view flag = argc == 4 ? argv[3] : "";
  if (!flag.empty() && flag != "--first-form" && flag != "--no-integrity") {
    std::fprintf(stderr, "scale_archive: unknown option %s\n", argv[3]);
    return 2;
  }
  const unsigned long count = std::strtoul(argv[2], nullptr, 10);
  kdr::testing::write_scale_archive(argv[1], static_cast<uint32_t>(count), flag != "--no-integrity",
                                    flag == "--first-form" ? kdr::testing::ManifestForm::First
                                                           : kdr::testing::ManifestForm::Indexed);
  return 0;
}
