// The library's version and the versions of the byte formats it reads and
// writes. The build reads KELVADORIN_VERSION_STRING from this file, so the
// package version, `kdr --version` and these constants never disagree.
//
// Threading: constants and a pure function; safe from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#define KELVADORIN_VERSION_MAJOR 0
#define KELVADORIN_VERSION_MINOR 2
#define KELVADORIN_VERSION_PATCH 0
#define KELVADORIN_VERSION_STRING "0.2.0"

namespace kdr {

// A byte format the library knows, with the versions it accepts and the one
// it writes.
struct FormatVersion {
  std::string_view name;
  uint32_t oldest_read;
  uint32_t newest_read;
  uint32_t written;
};

// The version of the library actually linked, which may differ from the
// header a program was compiled against.
std::string_view library_version();

// The archive container, the integrity manifest and the motion kinematics
// asset, in that order.
std::span<const FormatVersion> format_versions();

}  // namespace kdr
