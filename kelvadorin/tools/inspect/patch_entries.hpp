// Whether an archive is a patch and which of its entries are deltas: the
// rule every listing, show and read of a patch goes by, kept below the
// patch tools so that inspecting an archive never needs them.
//
// Threading: stateless functions; a reader they are given may be shared with
// other threads, as its own contract allows.
#pragma once

#include <cstdint>

#include "kelvadorin/dat/archive/reader.hpp"

namespace kdr {

// The producer marker the patch writer gives a delta (stored raw).
inline constexpr uint8_t kPatchDeltaMarker = 1;

// Whether `entry`, of an archive is_patch_archive() says is a patch, is a
// delta: a piece of the newer archive's payload, decoded only with the
// base's entry, never a record to read as it is.
bool is_patch_delta(const KdrEntry& entry);

// Whether the archive holds a patch entry (kelvadorin/core 0x50415443 with
// the patch type id); a read failure says no.
bool is_patch_archive(const KdrReader& reader);

}  // namespace kdr
