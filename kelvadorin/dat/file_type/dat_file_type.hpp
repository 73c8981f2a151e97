// What the toolkit knows about record kinds: the kind of a file id in a
// portal or a cell input, the type id an entry stores for it, and the names
// users see and type (`kdr ls --kind`, `kdr show --as`, the JSON documents,
// the C and Python interfaces).
//
// Threading: stateless functions and constants; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace kdr {

// The record kind of an entry. In portal data each code equals the high byte
// of the file ids of that kind; the cell kinds' codes are the converter's own,
// and the core kinds' codes are the type ids of the assets the tools derive.
enum class DatFileType : uint32_t {
  Model = 0x01,
  Setup = 0x02,
  Animation = 0x03,
  Palette = 0x04,
  SurfaceTexture = 0x05,
  Texture = 0x06,
  Surface = 0x08,
  MotionTable = 0x09,
  Audio = 0x0A,
  Environment = 0x0D,
  Table = 0x0E,
  PaletteSet = 0x0F,
  Clothing = 0x10,
  Kind11 = 0x11,
  Region = 0x13,
  Kind14 = 0x14,
  Kind15 = 0x15,
  SoundTable = 0x20,
  Kind22 = 0x22,
  Kind25 = 0x25,
  Kind27 = 0x27,
  ParticleEmitter = 0x32,
  PhysicsScript = 0x33,
  PhysicsScriptTable = 0x34,
  Kind39 = 0x39,
  Font = 0x40,
  Kind78 = 0x78,
  EnvCell = 0xFD,
  LandblockInfo = 0xFE,
  Landblock = 0xFF,
  MotionKinematics = 0xFFFFFF01,
  IntegrityManifest = 0xFFFFFF02,
  ArchivePatch = 0xFFFFFF03,
  IndexedIntegrityManifest = 0xFFFFFF04,
  IndexPageMap = 0xFFFFFF05,
};

// Which kind of game data an input holds. The same file id means different
// things in each: cell ids carry a landblock in their high half.
enum class DatSource { Portal, Cell };

// Cell for "vuz/cell", portal for every other label.
DatSource dat_source_for_label(std::string_view label);

// Low halves of a landblock's two fixed cell records: 0xXXYYFFFF holds its
// terrain, 0xXXYYFFFE its LandblockInfo; every other cell id is an EnvCell.
inline constexpr uint32_t LANDBLOCK_RECORD_LOW = 0xFFFF;
inline constexpr uint32_t LANDBLOCK_INFO_LOW = 0xFFFE;

// The kind of `file_id` in an input of `source`: in cell data by the id's
// low half, in portal data by its high byte (a code without a named kind
// keeps its number).
DatFileType dat_file_type_of(DatSource source, uint32_t file_id);

// The kind for a numeric code; codes without a named kind keep their number.
constexpr DatFileType dat_file_type_from_code(uint32_t code) { return static_cast<DatFileType>(code); }
constexpr uint32_t dat_file_type_code(DatFileType type) { return static_cast<uint32_t>(type); }

// The kind's name in lower case with hyphens ("motion-table", "landblock-info",
// "kinematics"); nullopt for codes without a named kind.
std::optional<std::string_view> dat_file_type_name(DatFileType type);
// The kind a name stands for, the inverse of dat_file_type_name.
std::optional<DatFileType> parse_dat_file_type(std::string_view name);
// Every named kind's name in code order, comma separated, for messages and help.
std::string_view dat_file_type_names();
// Every named kind in code order: the one table that documents, listings and
// other languages take their names from.
std::span<const DatFileType> named_dat_file_types();

}  // namespace kdr
