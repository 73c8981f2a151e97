// Writes the archives the scale benchmark measures: COUNT cell records of 64
// bytes, with the index-order integrity manifest, or with the first form
// ("--first-form", as archives written before it carry), or none; with
// --changed/--added/--removed N, the release after it, N records of each
// edited, added or removed.
// Usage: scale_archive OUT.kdr COUNT [--first-form | --no-integrity] [--changed N] [--added N] [--removed N]
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "kelvadorin/testing/scale_archive.hpp"

int main(int argc, char** argv) {
  auto usage = [&] {
    std::fprintf(stderr,
                 "usage: %s OUT.kdr COUNT [--first-form | --no-integrity] [--changed N] [--added N] [--removed N]\n",
                 argv[0]);
    return 2;
  };
  if (argc < 3) return usage();
  bool manifest = true;
  auto form = kdr::testing::ManifestForm::Indexed;
  kdr::testing::ScaleEdits edits;
  for (int i = 3; i < argc; ++i) {
    const std::string_view flag = argv[i];
    uint32_t* count = flag == "--changed" ? &edits.changed
                      : flag == "--added" ? &edits.added
                      : flag == "--removed" ? &edits.removed
                                            : nullptr;
    if (count && i + 1 < argc) {
      *count = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 10));
    } else if (flag == "--first-form") {
      form = kdr::testing::ManifestForm::First;
    } else if (flag == "--no-integrity") {
      manifest = false;
    } else {
      std::fprintf(stderr, "scale_archive: unknown option %s\n", argv[i]);
      return usage();
    }
  }
  const unsigned long count = std::strtoul(argv[2], nullptr, 10);
  kdr::testing::write_scale_archive(argv[1], static_cast<uint32_t>(count), manifest, form, edits);
  return 0;
}
