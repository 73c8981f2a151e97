// What a patch archive says of itself, for the commands that show an
// archive: the base it applies to, the archive applying it makes, and which
// of its entries are deltas (pieces of that archive's payloads, decoded only
// with the base's entry) rather than payloads to read as they are.
//
// Threading: the functions share no state; a reader they are given may be
// shared with other threads, as its own contract allows.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kelvadorin/dat/archive/reader.hpp"
#include "kelvadorin/dat/file_type/archive_patch.hpp"
#include "kelvadorin/tools/error.hpp"
#include "kelvadorin/tools/inspect/patch_entries.hpp"

namespace kdr {

struct PatchDescription {
  PatchBase base;
  // The archive the patch makes, from its head; nullopt only for a patch of
  // version 1 whose body was made against the base and cannot be read
  // without it.
  std::optional<PatchBase> result = std::nullopt;
  // The result's payloads the patch carries: as the result stores them, and
  // as deltas.
  uint64_t whole = 0;
  uint64_t deltas = 0;
};

// nullopt for an archive without a patch entry; a patch entry under another
// type id, or one that does not read as a patch, fails naming `name`.
ToolResult<std::optional<PatchDescription>> describe_patch(const KdrReader& reader, std::string_view name);

// The base or result identity in words: "an archive of 1234 bytes (index
// XXH3-64 0123456789abcdef, manifest XXH3-64 fedcba9876543210)".
std::string patch_identity_text(const PatchBase& identity);

}  // namespace kdr
