// The writer's producer-marker path, kept out of its public interface: only
// code that tags entries with a marker in flag bits 2 to 7 includes this
// (beside archive/writer.hpp).
#pragma once

#include <cstdint>
#include <string_view>

#include "kelvadorin/dat/coding.hpp"
#include "kelvadorin/dat/error.hpp"

namespace kdr {

class KdrStreamWriter;

struct KdrWriterAccess {
  // KdrStreamWriter::add with `marker` (0..63) stored in bits 2 to 7 of the
  // entry's flags; a larger marker is refused before anything is written.
  static Status write_entry(KdrStreamWriter& writer, std::string_view namespace_label, uint32_t file_id,
                            uint32_t type_id, Bytes data, uint8_t marker);
};

}  // namespace kdr
