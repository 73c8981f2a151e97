/*
 * Reports the linked library's version string and a fixed table of the byte formats it knows. In
 * that table, each format reads only the version it writes.
 */
#include "kelvadorin/dat/version.hpp"

#include <array>

#include "kelvadorin/dat/archive/format.hpp"
#include "kelvadorin/dat/file_type/integrity_manifest.hpp"
#include "kelvadorin/dat/file_type/motion_kinematics.hpp"

namespace kdr {

std::string_view library_version() { return KELVADORIN_VERSION_STRING; }

std::span<const FormatVersion> format_versions() {
  // Static storage keeps the returned span valid for the whole program.
  static constexpr std::array<FormatVersion, 3> kFormats = {{
      {"archive", KDR_VERSION, KDR_VERSION, KDR_VERSION},
      {"integrity manifest", IntegrityManifest::VERSION, IntegrityManifest::VERSION, IntegrityManifest::VERSION},
      {"motion kinematics asset", MotionKinematics::VERSION, MotionKinematics::VERSION, MotionKinematics::VERSION},
  }};
  return kFormats;
}

}  // namespace kdr
