// One archive entry looked up or read by its key, and how a failure to do so
// reads: the same for every command that asks for one (cat, show, spells),
// for serve, and for the C interface and Python.
//
// Threading: stateless functions; they read through the reader only, so they
// are as thread-safe as the reader.
#pragma once

#include <cstdint>
#include <string_view>

#include "kelvadorin/dat/archive/reader.hpp"
#include "kelvadorin/dat/error.hpp"
#include "kelvadorin/tools/error.hpp"

namespace kdr {

// A failure to look up or read (label, file_id) of the archive shown as
// `archive` (its path, URL or served name), coded as the library's error:
//   "vuz/portal:0x0E00000E not found in world.kdr"        (NotFound)
//   the error's own text for a label the library refuses  (InvalidNamespace)
//   "world.kdr: vuz/portal:0x06000001: Failed to ..."     (any other: a payload
//                                                          that does not decode, a failed read)
ToolError entry_failure(const DatError& error, std::string_view label, uint32_t file_id, std::string_view archive);

// The index record of (label, file_id), or entry_failure.
ToolResult<KdrEntry> look_up_entry(const KdrReader& reader, std::string_view label, uint32_t file_id,
                                   std::string_view archive);

// The decoded bytes of (label, file_id) for a record about to be decoded into
// a model (one larger than MAX_MODEL_RECORD_BYTES is refused before it is
// read), or entry_failure.
ToolResult<Bytes> read_record(const KdrReader& reader, std::string_view label, uint32_t file_id,
                              std::string_view archive);

}  // namespace kdr
