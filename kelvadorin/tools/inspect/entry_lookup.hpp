// How a failed lookup of one archive entry reads, the same for every command
// that asks for one (cat, show, spells) and for the C interface.
//
// Threading: stateless functions; safe from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "kelvadorin/dat/error.hpp"

namespace kdr {

// "vuz/portal:0x0E00000E not found in world.kdr" when the archive has no such
// entry; an invalid label is the error's own text; any other failure (a
// payload that does not decode, a failed read) is named for the archive and
// the key: "world.kdr: vuz/portal:0x06000001: Failed to recover ...".
std::string entry_lookup_failure(const DatError& error, std::string_view label, uint32_t file_id,
                                 const std::filesystem::path& archive);

}  // namespace kdr
