// One archive entry looked up or read by its key, and how a failure to do so
// reads: the same for every command that asks for one (cat, show, spells),
// for serve, and for the C interface and Python. Every read of a whole entry
// here is checked against the archive's integrity manifest (see
// WholeEntryCheck in integrity.hpp): bytes that do not match it are
// Corruption, named with both hashes.
//
// Threading: stateless functions; they read through the reader only, so they
// are as thread-safe as the reader.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "kelvadorin/dat/archive/reader.hpp"
#include "kelvadorin/dat/error.hpp"
#include "kelvadorin/tools/error.hpp"

namespace kdr {

// A failure to look up or read (label, file_id) of the archive shown as
// `archive` (its path, URL or served name), coded as the library's error:
//   "vuz/portal:0x0E00000E not found in world.kdr"        (NotFound)
//   (look_up_entry, for a namespace the archive lacks: require_namespace's words)
//   the error's own text for a label the library refuses  (InvalidNamespace)
//   "world.kdr: vuz/portal:0x06000001: out of memory while reading it" (OutOfMemory)
//   "world.kdr: vuz/portal:0x06000001: Failed to ..."     (any other: a payload
//                                                          that does not decode, a failed read)
ToolError entry_failure(const DatError& error, std::string_view label, uint32_t file_id, std::string_view archive);

// The index record of (label, file_id), or entry_failure.
ToolResult<KdrEntry> look_up_entry(const KdrReader& reader, std::string_view label, uint32_t file_id,
                                   std::string_view archive);

// The decoded bytes of (label, file_id) for a record about to be decoded into
// a model (one larger than MAX_MODEL_RECORD_BYTES is refused before it is
// read), or entry_failure; checked against the manifest.
ToolResult<Bytes> read_record(const KdrReader& reader, std::string_view label, uint32_t file_id,
                              std::string_view archive);

// Whether a whole read is checked against the integrity manifest: always,
// except where a person asks for the stored bytes as they are, to look at a
// damaged entry.
enum class ManifestCheck { Checked, Unchecked };

// The decoded bytes of `entry` to `consume` in pieces, as the reader streams
// them (memory stays bounded whatever the entry's size); the check comes
// after the last piece, so a caller writing them somewhere must discard what
// it wrote on failure. A failure of `consume` stops the read and is returned
// as entry_failure of its error.
ToolResult<void> stream_entry(const KdrReader& reader, const KdrEntry& entry, std::string_view archive,
                              const std::function<Status(ByteView)>& consume,
                              ManifestCheck check = ManifestCheck::Checked);

// The first `limit` decoded bytes of `entry` (all of them when it is
// shorter), unchecked against the manifest, which covers whole entries only:
// for a glance at a header before deciding to read the rest. Failures as
// entry_failure.
ToolResult<Bytes> read_entry_prefix(const KdrReader& reader, const KdrEntry& entry, std::string_view archive,
                                    size_t limit);

// The decoded bytes of `entry`, whole and checked, or entry_failure.
ToolResult<Bytes> read_entry(const KdrReader& reader, const KdrEntry& entry, std::string_view archive);

// The payload of `entry` as stored (still compressed when it is), for an
// answer that sends it on as it is; when the manifest lists the entry its
// payload is decoded on the way and checked, else only its range is.
ToolResult<Bytes> read_stored(const KdrReader& reader, const KdrEntry& entry, std::string_view archive);

}  // namespace kdr
