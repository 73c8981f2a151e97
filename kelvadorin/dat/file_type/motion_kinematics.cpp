/*
 * Encodes and decodes the motion kinematics asset and answers lookups on it. write builds the
 * whole byte form in a ByteWriter and then passes it to the sink in a single write_all call.
 * Within that form every map is emitted in ascending key order, so hash order never reaches the
 * bytes. read walks the same layout from the cursor's position and fills fresh maps; a repeated
 * key replaces the earlier entry. The cycle records are the only part whose length varies: a flag
 * byte says which of the two vectors follow.
 */
#include "kelvadorin/dat/file_type/motion_kinematics.hpp"

#include <algorithm>
#include <vector>

#include "kelvadorin/dat/geometry.hpp"
#include "kelvadorin/dat/internal/record.hpp"
#include "kelvadorin/dat/internal/propagate.hpp"

namespace kdr {

namespace {

// Flag bits of a cycle record. A record with neither bit set is just its 4-byte key and the flag
// byte, 5 bytes in all.
constexpr uint8_t kHasVelocity = 0x1;
constexpr uint8_t kHasOmega = 0x2;

// Copies the keys of an unordered map into a vector and sorts them, so write emits entries in one
// order whatever the map's iteration order. The keys must convert to uint32_t.
template <class Map>
std::vector<uint32_t> sorted_keys(const Map& map) {
  std::vector<uint32_t> keys;
  keys.reserve(map.size());
  for (const auto& entry : map) keys.push_back(entry.first);
  std::sort(keys.begin(), keys.end());
  return keys;
}

// Each present vector adds 12 bytes after the key and flag byte, velocity before omega, so a
// record is 5, 17 or 29 bytes. The flags come from the optionals themselves, so they can never
// disagree with the vectors that follow.
void put_cycle(ByteWriter& w, uint32_t key, const MotionCommandKinematics& k) {
  const uint8_t flags = (k.velocity ? kHasVelocity : 0) | (k.omega ? kHasOmega : 0);
  w.u32(key).u8(flags);
  if (k.velocity) w.vec3(*k.velocity);
  if (k.omega) w.vec3(*k.omega);
}

// Cycle records: key, flags, then the vectors the flags announce. Bits 2-7
// of the flags are ignored.
DecodeResult<void> read_cycles(ByteCursor& c, uint32_t count, MotionKinematicsTable& table) {
  // A failed read returns at once; read then discards the partly filled table along with the rest
  // of the asset.
  for (uint32_t i = 0; i < count; ++i) {
    KDR_ASSIGN_OR_RETURN(uint32_t key, c.read<uint32_t>());
    KDR_ASSIGN_OR_RETURN(uint8_t flags, c.read<uint8_t>());
    MotionCommandKinematics k;
    if (flags & kHasVelocity) {
      KDR_ASSIGN_OR_RETURN(k.velocity, decode<Vector3>(c));
    }
    if (flags & kHasOmega) {
      KDR_ASSIGN_OR_RETURN(k.omega, decode<Vector3>(c));
    }
    // A repeated key replaces the earlier cycle, so the table can end up with fewer cycles than
    // count.
    table.cycles.insert_or_assign(key, k);
  }
  return {};
}

}  // namespace

// nullopt only when the setup id is absent; any stored value, zero included, is returned as is.
std::optional<uint32_t> MotionKinematics::default_motion_table_for_setup(uint32_t setup_id) const {
  auto it = setup_defaults.find(setup_id);
  if (it == setup_defaults.end()) return std::nullopt;
  return it->second;
}

std::optional<uint32_t> MotionKinematics::default_style_for_motion_table(uint32_t motion_table_id) const {
  auto it = tables.find(motion_table_id);
  if (it == tables.end()) return std::nullopt;
  return it->second.default_style;
}

// style and motion are folded by cycle_key, so different pairs with equal keys find the same
// cycle. The pointer refers into the asset's own map entry, not to a copy.
const MotionCommandKinematics* MotionKinematics::cycle_kinematics(uint32_t motion_table_id, uint32_t style,
                                                                  uint32_t motion) const {
  auto table = tables.find(motion_table_id);
  if (table == tables.end()) return nullptr;
  auto cycle = table->second.cycles.find(cycle_key(style, motion));
  if (cycle == table->second.cycles.end()) return nullptr;
  return &cycle->second;
}

IoResult<void> MotionKinematics::write(ByteSink& sink) const {
  ByteWriter w;
  // Magic and version are written as stored, not as the class constants, so a value kept by read
  // is written back unchanged.
  w.u32(magic).u32(version).u32(static_cast<uint32_t>(setup_defaults.size()));
  for (uint32_t setup : sorted_keys(setup_defaults)) w.u32(setup).u32(setup_defaults.at(setup));
  w.u32(static_cast<uint32_t>(tables.size()));
  // Tables are ordered by their map key, but each record carries table.motion_table_id, which read
  // uses as the key; the two can differ.
  for (uint32_t id : sorted_keys(tables)) {
    const MotionKinematicsTable& table = tables.at(id);
    w.u32(table.motion_table_id).u32(table.default_style).u32(static_cast<uint32_t>(table.cycles.size()));
    for (uint32_t key : sorted_keys(table.cycles)) put_cycle(w, key, table.cycles.at(key));
  }
  // The sink sees one write of the full buffer, and its result is returned unchanged.
  return sink.write_all(w.view());
}

// The asset's own fields are plain reads without context entries; only a cut
// Vector3 reports its component. Counts drive loops that stop at the first
// missing byte, and nothing is reserved from them.
DecodeResult<MotionKinematics> MotionKinematics::read(ByteCursor& c) {
  MotionKinematics out;
  KDR_ASSIGN_OR_RETURN(out.magic, c.read<uint32_t>());
  KDR_ASSIGN_OR_RETURN(out.version, c.read<uint32_t>());
  KDR_ASSIGN_OR_RETURN(uint32_t setup_count, c.read<uint32_t>());
  // read_map adds setup_count pairs; a repeated setup id keeps the later motion table id.
  KDR_TRY((read_map<uint32_t, uint32_t>(c, setup_count, out.setup_defaults)));
  KDR_ASSIGN_OR_RETURN(uint32_t table_count, c.read<uint32_t>());
  for (uint32_t i = 0; i < table_count; ++i) {
    MotionKinematicsTable table;
    KDR_ASSIGN_OR_RETURN(table.motion_table_id, c.read<uint32_t>());
    KDR_ASSIGN_OR_RETURN(table.default_style, c.read<uint32_t>());
    KDR_ASSIGN_OR_RETURN(uint32_t cycle_count, c.read<uint32_t>());
    KDR_TRY(read_cycles(c, cycle_count, table));
    // The id is copied out first so the key argument does not refer into the table that is being
    // moved into the map.
    uint32_t id = table.motion_table_id;
    out.tables.insert_or_assign(id, std::move(table));
  }
  return out;
}

}  // namespace kdr
