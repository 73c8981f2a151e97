// Byte-level decoding of the records in file_type/spell_table.hpp: their
// Codec specialisations for the record layer. Internal to the data library.
#pragma once

#include "kelvadorin/dat/file_type/spell_table.hpp"
#include "kelvadorin/dat/internal/record.hpp"

namespace kdr {

template <>
struct Codec<SpellBase> {
  static constexpr uint64_t kMinSize = 128;
  static DecodeResult<SpellBase> read(ByteCursor& c);
};

template <>
struct Codec<SpellGroupEntry> {
  static constexpr uint64_t kMinSize = 4;
  static DecodeResult<SpellGroupEntry> read(ByteCursor& c);
};

template <>
struct Codec<SpellGroup> {
  static constexpr uint64_t kMinSize = 4;
  static DecodeResult<SpellGroup> read(ByteCursor& c);
};

template <>
struct Codec<SpellTable> {
  static constexpr uint64_t kMinSize = 12;
  static DecodeResult<SpellTable> read(ByteCursor& c);
};

}  // namespace kdr
