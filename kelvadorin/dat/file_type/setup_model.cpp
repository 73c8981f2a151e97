/*
 * Decodes a setup record from a byte cursor into SetupModel, reading every section strictly in
 * stream order. The order is the header and part ids, the optional per-part lists chosen by flag
 * bits, two keyed location maps, placements, collision shapes, four plain words, two spheres,
 * keyed lights and five trailing ids. The fixed-layout records LocationType, CylSphere and
 * LightInfo go through Record, whose field names appear in failure context. Hooks, placements and
 * the setup itself read directly and add no context of their own. Placement frames are counted by
 * the setup's part count rather than by a count in the stream, so PlacementType::read must be
 * given it.
 */
#include "kelvadorin/dat/file_type/setup_model.hpp"
#include "kelvadorin/dat/internal/propagate.hpp"
#include "kelvadorin/dat/internal/record.hpp"

#include <algorithm>
#include <array>
#include <span>

#include <fmt/format.h>

namespace kdr {

namespace {

// Payload bytes by hook type, padding excluded; -1 marks the variable type 5.
constexpr std::array<int, AnimationHook::MAX_HOOK_TYPE + 1> kHookPayload = {
    0,   // 0
    4,   // 1
    4,   // 2
    28,  // 3
    0,   // 4
    -1,  // 5
    4,   // 6
    16,  // 7
    12,  // 8
    16,  // 9
    12,  // 10
    16,  // 11
    8,   // 12
    40,  // 13
    4,   // 14
    4,   // 15
    4,   // 16
    0,   // 17
    4,   // 18
    8,   // 19
    12,  // 20
    16,  // 21
    12,  // 22
    8,   // 23
    12,  // 24
    4,   // 25
    40,  // 26
};

// `count` (key, V) pairs; each inserted as soon as it is read.
template <class V>
DecodeResult<void> read_keyed(ByteCursor& c, std::unordered_map<uint32_t, V>& out) {
  // The u32 count comes straight from the stream and is not checked against the remaining bytes
  // here, so an oversized count fails only when an entry runs out. With a repeated key the later
  // entry wins, as the repeated-light test checks.
  KDR_ASSIGN_OR_RETURN(uint32_t count, c.read<uint32_t>());
  return read_map<uint32_t, V>(c, count, out);
}

template <class T>
DecodeResult<void> read_counted_list(ByteCursor& c, std::vector<T>& out) {
  // The u32 count precedes the elements here, unlike the read_list calls that take their count
  // from num_parts.
  KDR_ASSIGN_OR_RETURN(uint32_t count, c.read<uint32_t>());
  return read_list(c, count, out);
}

// A stored 0 becomes nullopt and any other id is kept unchanged, e.g. 0x09000023 stays 0x09000023.
std::optional<uint32_t> nonzero(uint32_t v) { return v == 0 ? std::nullopt : std::optional<uint32_t>(v); }

}  // namespace

// The fields are read in the listed order, which is the wire order. The names given here are the
// ones a failure reports, e.g. "While parsing field 'part_id' in LocationType".
DecodeResult<LocationType> LocationType::read(ByteCursor& c) {
  LocationType v;
  Record r(c, "LocationType");
  r.field("part_id", v.part_id).field("frame", v.frame);
  return r.done(v);
}

// Twenty bytes: the Vector3 origin, then radius and height as floats.
DecodeResult<CylSphere> CylSphere::read(ByteCursor& c) {
  CylSphere v;
  Record r(c, "CylSphere");
  r.field("origin", v.origin).field("radius", v.radius).field("height", v.height);
  return r.done(v);
}

// The frame comes first, then four 32-bit words kept as read; 44 bytes in all.
DecodeResult<LightInfo> LightInfo::read(ByteCursor& c) {
  LightInfo v;
  Record r(c, "LightInfo");
  r.field("viewer_space_location", v.viewer_space_location)
      .field("color", v.color)
      .field("intensity", v.intensity)
      .field("falloff", v.falloff)
      .field("cone_angle", v.cone_angle);
  return r.done(v);
}

// The range check runs before indexing, so a type above MAX_HOOK_TYPE never reads past the table.
// Type 5's -1 entry also yields nullopt.
std::optional<uint32_t> AnimationHook::fixed_payload_size(uint32_t hook_type) {
  if (hook_type > MAX_HOOK_TYPE || kHookPayload[hook_type] < 0) return std::nullopt;
  return static_cast<uint32_t>(kHookPayload[hook_type]);
}

DecodeResult<AnimationHook> AnimationHook::read(ByteCursor& c) {
  AnimationHook h;
  // Both header words are read before the type is judged. An unsupported type therefore fails
  // positioned 8 bytes in, and a stream holding only the type word fails for running out instead.
  KDR_ASSIGN_OR_RETURN(h.hook_type, c.read<uint32_t>());
  KDR_ASSIGN_OR_RETURN(h.hook_word, c.read<uint32_t>());
  if (h.hook_type > MAX_HOOK_TYPE)
    return std::unexpected(DecodeError::invalid_value(
        fmt::format("Unsupported AnimationHook type: 0x{}", hex_id(h.hook_type)), c.position()));

  // The variable type's length is known only after its 16-bit value.
  std::array<std::byte, 3> head{};
  uint64_t body = 0;
  if (auto fixed = fixed_payload_size(h.hook_type)) {
    body = *fixed;
  } else {
    KDR_TRY(c.read_into(head));
    // head[0] is the leading byte and head[1..2] hold the little-endian i16. A negative value adds
    // two bytes, so body is 5; otherwise it is 3.
    body = load_le<int16_t>(head.data() + 1) < 0 ? 5 : 3;
  }
  // The hook, counted from its first header byte, ends on a multiple of 4.
  const uint64_t padding = (4 - (8 + body) % 4) % 4;

  // Variable body 3 gives (4 - 11 % 4) % 4 = 1 padding byte and a 4-byte payload; body 5 gives 3,
  // an 8-byte payload. Every fixed size in the table is a multiple of 4, so fixed types get no
  // padding.
  h.payload.resize(static_cast<size_t>(body + padding));
  std::span<std::byte> rest(h.payload);
  // The three head bytes were already consumed from the cursor, so they are copied in first and
  // only the remainder, padding included, is read next.
  if (h.hook_type == VARIABLE_HOOK_TYPE) {
    std::copy(head.begin(), head.end(), h.payload.begin());
    rest = rest.subspan(head.size());
  }
  // Must fill the rest exactly; a short stream fails here and no partly filled hook is returned.
  KDR_TRY(c.read_into(rest));
  return h;
}

DecodeResult<PlacementType> PlacementType::read(ByteCursor& c, uint32_t num_parts) {
  PlacementType p;
  // The frame count is num_parts of the enclosing setup and has no count of its own in the stream,
  // so zero parts means no frames.
  KDR_TRY(read_list(c, num_parts, p.frames));
  KDR_TRY(read_counted_list(c, p.hooks));
  return p;
}

DecodeResult<SetupModel> SetupModel::unpack(ByteCursor& c) {
  SetupModel s;
  KDR_ASSIGN_OR_RETURN(s.id, c.read<uint32_t>());
  KDR_ASSIGN_OR_RETURN(s.flags, c.read<uint32_t>());
  KDR_ASSIGN_OR_RETURN(const uint32_t num_parts, c.read<uint32_t>());
  KDR_TRY(read_list(c, num_parts, s.parts));
  // The two bits are tested independently and other flag bits are ignored. With zero parts neither
  // list is read, whatever the flags.
  if ((s.flags & HAS_PART_VALUES) && num_parts > 0) KDR_TRY(read_list(c, num_parts, s.part_values));
  if ((s.flags & HAS_PART_VECTORS) && num_parts > 0) KDR_TRY(read_list(c, num_parts, s.part_vectors));
  KDR_TRY(read_keyed(c, s.locations_a));
  KDR_TRY(read_keyed(c, s.locations_b));

  // The count is read as signed so a negative value can be rejected, positioned right after the
  // count.
  KDR_ASSIGN_OR_RETURN(const int32_t num_placements, c.read<int32_t>());
  if (num_placements < 0)
    return std::unexpected(DecodeError::invalid_value(
        fmt::format("SetupModel 0x{} declared negative placement count {}", hex_id(s.id), num_placements),
        c.position()));
  // Sized from the count only as far as the remaining bytes could hold entries.
  const uint64_t min_placement = 4 + 28 * static_cast<uint64_t>(num_parts) + 4;
  // Two parts make each placement at least 4 + 56 + 4 = 64 bytes, so INT32_MAX with 640 bytes left
  // reserves 10 slots. min_placement is never below 8, so the division is defined.
  s.placements.reserve(static_cast<size_t>(
      std::min<uint64_t>(static_cast<uint64_t>(num_placements), c.remaining() / min_placement)));
  for (int32_t i = 0; i < num_placements; ++i) {
    KDR_ASSIGN_OR_RETURN(const uint32_t key, c.read<uint32_t>());
    KDR_ASSIGN_OR_RETURN(PlacementType placement, PlacementType::read(c, num_parts));
    // insert_or_assign lets a repeated key replace the earlier placement instead of failing.
    s.placements.insert_or_assign(key, std::move(placement));
  }

  KDR_TRY(read_counted_list(c, s.cyl_spheres));
  KDR_TRY(read_counted_list(c, s.spheres));
  KDR_ASSIGN_OR_RETURN(s.value_a, c.read<uint32_t>());
  KDR_ASSIGN_OR_RETURN(s.value_b, c.read<uint32_t>());
  KDR_ASSIGN_OR_RETURN(s.value_c, c.read<uint32_t>());
  KDR_ASSIGN_OR_RETURN(s.value_d, c.read<uint32_t>());
  KDR_ASSIGN_OR_RETURN(s.sphere_a, decode<Sphere>(c));
  KDR_ASSIGN_OR_RETURN(s.sphere_b, decode<Sphere>(c));
  KDR_TRY(read_keyed(c, s.lights));

  // The array order is the stream order of the five ids.
  std::optional<uint32_t>* trailing[] = {&s.ref_id_1, &s.ref_id_2, &s.default_motion_table, &s.ref_id_4,
                                         &s.ref_id_5};
  for (std::optional<uint32_t>* id : trailing) {
    KDR_ASSIGN_OR_RETURN(const uint32_t raw, c.read<uint32_t>());
    *id = nonzero(raw);
  }
  return s;
}

}  // namespace kdr
