// How a failed lookup of one archive entry reads, the same for every command
// that asks for one (cat, show, spells).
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
// entry; any other failure is the error's own text.
std::string entry_lookup_failure(const DatError& error, std::string_view label, uint32_t file_id,
                                 const std::filesystem::path& archive);

}  // namespace kdr
