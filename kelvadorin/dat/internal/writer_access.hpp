// The writer's producer-marker path, kept out of its public interface: only
// code that tags entries with a marker in flag bits 2 to 7 includes this
// (beside archive/writer.hpp).
#pragma once

#include <cstdint>
#include <string_view>

#include <span>

#include "kelvadorin/dat/archive/format.hpp"
#include "kelvadorin/dat/coding.hpp"
#include "kelvadorin/dat/error.hpp"
#include "kelvadorin/dat/resource_namespace.hpp"

namespace kdr {

class KdrStreamWriter;

struct KdrWriterAccess {
  // KdrStreamWriter::add with `marker` (0..63) stored in bits 2 to 7 of the
  // entry's flags; a larger marker is refused before anything is written.
  static Status write_entry(KdrStreamWriter& writer, std::string_view namespace_label, uint32_t file_id,
                            uint32_t type_id, Bytes data, uint8_t marker);
  // write_entry for bytes that stay the caller's, valid until the call
  // returns (a file mapped into memory): nothing is copied and the frame
  // goes to the file in pieces, so memory holds neither the payload nor its
  // frame. The bytes stored are the ones write_entry would store. Payloads
  // added before go to the file first; this one is compressed on the
  // caller's thread.
  static Status write_entry_view(KdrStreamWriter& writer, std::string_view namespace_label, uint32_t file_id,
                                 uint32_t type_id, ByteView data, uint8_t marker);
  // Stores a payload exactly as another archive stored it: `payload` is a
  // zstd frame of `size` bytes when `zstd` is set, else the `size` bytes
  // themselves. The caller vouches for the frame (see
  // KdrReader::read_stored_entry); the writer neither decodes nor
  // recompresses it. Refused as add() refuses, before anything is written.
  static Status write_stored(KdrStreamWriter& writer, std::string_view namespace_label, uint32_t file_id,
                             uint32_t type_id, bool zstd, Bytes payload, uint32_t size);
  // Waits until every payload added so far is in the file, then gives their
  // index entries (in adding order; valid until the next call on the
  // writer) and the offset the next payload will be written at: what a
  // structure describing the finished index is computed from.
  static Result<std::span<const KdrEntry>> settle(KdrStreamWriter& writer, uint64_t& next_offset);
  // The checks of an add, before anything is written; on success the key is
  // taken and `ns` holds the namespace.
  static Status admit(KdrStreamWriter& writer, std::string_view namespace_label, uint32_t file_id, uint64_t size,
                      uint8_t marker, ResourceNamespace::Array& ns);
};

}  // namespace kdr
