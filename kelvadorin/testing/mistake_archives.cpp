/*
 * Builds the five archive files of the mistakes table in memory and writes them into one folder.
 * The good and tampered archives come from the same resource list and differ only in one manifest
 * hash. The damaged archive is taken from the damaged-at-read cases. The disordered one is a built
 * archive with its index patched, and the truncated one is the first half of the good bytes.
 */
#include "kelvadorin/testing/mistake_archives.hpp"

#include <cstdio>
#include <fstream>
#include <vector>

#include <fmt/format.h>

#include "kelvadorin/dat/coding.hpp"
#include "kelvadorin/dat/file_type/integrity_manifest.hpp"
#include "kelvadorin/testing/archive_builder.hpp"
#include "kelvadorin/testing/damaged_archives.hpp"
#include "kelvadorin/testing/surface_builder.hpp"
#include "kelvadorin/testing/texture_builder.hpp"

namespace kdr::testing {

namespace {

namespace fs = std::filesystem;

bool write(const fs::path& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  out.close();
  // The stream is checked after close, so a failure while flushing also counts.
  if (out) return true;
  fmt::print(stderr, "cannot write {}\n", path.string());
  return false;
}

Resource surface(uint32_t id, uint32_t texture) {
  SurfaceTexture st;
  st.id = id;
  st.textures = {texture};
  return {"vuz/portal", id, 0x05, build_surface_texture(st)};
}

std::vector<Resource> mistake_resources() {
  const Texture picture = picture_texture(0x06000001, FORMAT_R5G6B5, gradient_picture(4, 4));
  return {{"vuz/portal", 0x06000001, 0x06, build_texture(picture)},
          {"vuz/portal", 0x06000002, 0x06, to_bytes("short")},
          surface(0x05000001, 0x06000002),
          surface(0x05000002, 0x06000001),
          {"vuz/portal", 0x0E000002, 0x0E, to_bytes("table")},
          {"vuz/cell", 0xA9B4FFFE, 0xFE, to_bytes("cell")}};
}

}  // namespace

bool write_mistake_archives(const fs::path& dir) {
  const Bytes good = build_archive_with_manifest(mistake_resources(), true, {}, ManifestForm::Indexed);
  const Bytes tampered = build_archive_with_manifest(
      mistake_resources(), true,
      [](std::vector<IntegrityRecord>& records) {
        // Flipping the hash's low bit leaves the texture's bytes intact, so only the manifest
        // check can fail.
        for (IntegrityRecord& r : records)
          if (r.file_id == 0x06000001) r.hash ^= 1;
      },
      ManifestForm::Indexed);
  Bytes damaged;
  // If no case is named not-a-frame, damaged stays empty and an empty file is written.
  for (const DamagedAtRead& c : archives_damaged_at_read())
    if (c.name == "not-a-frame") damaged = c.archive;
  // Index records are 60 bytes, the file id 32 bytes in: swapping two file
  // ids leaves every payload where it was and the index out of order.
  Bytes disordered = build_archive({{"vuz/portal", 0x0E000001, 0x0E, to_bytes("first")},
                                    {"vuz/portal", 0x0E000002, 0x0E, to_bytes("second")}},
                                   false);
  // The index offset is read from the header's 64-bit field at byte 12. Record 1's file id then
  // sits at index + 92.
  const uint64_t index = load_le<uint64_t>(disordered.data() + 12);
  store_le<uint32_t>(disordered.data() + index + 32, 0x0E000002);
  store_le<uint32_t>(disordered.data() + index + 60 + 32, 0x0E000001);
  const Bytes truncated(good.begin(), good.begin() + static_cast<ptrdiff_t>(good.size() / 2));
  // The && chain stops at the first failed write, so no later file is attempted.
  return write(dir / "mistakes.kdr", good) && write(dir / "tampered.kdr", tampered) &&
         write(dir / "damaged.kdr", damaged) && write(dir / "disordered.kdr", disordered) &&
         write(dir / "truncated.kdr", truncated);
}

}  // namespace kdr::testing
