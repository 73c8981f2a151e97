/*
 * Decodes motion table records through the Record helper. Record names each field it reads, so a
 * failure carries 'While parsing field' entries from the innermost field outward. unpack reads the
 * two header words and then four counted maps in fixed order, with each count read before its map.
 * MotionEntry reads a 4-byte header, its animation list and the vectors its presence bits select.
 * read_links nests a second counted map inside each link entry. In every map a repeated key
 * replaces the earlier entry.
 */
#include "kelvadorin/dat/file_type/motion_table.hpp"
#include "kelvadorin/dat/internal/propagate.hpp"
#include "kelvadorin/dat/internal/record.hpp"

namespace kdr {

namespace {

// Each link entry is a key and an inner (key, MotionEntry) map with its own count.
DecodeResult<void> read_links(ByteCursor& c, uint64_t count, std::unordered_map<uint32_t, MotionEntryMap>& out) {
  // Nothing is reserved from count, so a count larger than the input can hold fails at the first
  // key that runs out.
  for (uint64_t i = 0; i < count; ++i) {
    KDR_ASSIGN_OR_RETURN(const uint32_t key, c.read<uint32_t>());
    KDR_ASSIGN_OR_RETURN(const uint32_t inner_count, c.read<uint32_t>());
    MotionEntryMap inner;
    KDR_TRY((read_map<uint32_t, MotionEntry>(c, inner_count, inner)));
    // A repeated outer key replaces the whole inner map rather than merging into it.
    out.insert_or_assign(key, std::move(inner));
  }
  return {};
}

}  // namespace

DecodeResult<AnimationRef> AnimationRef::read(ByteCursor& c) {
  AnimationRef v;
  Record r(c, "AnimationRef");
  // Four 4-byte fields, 16 bytes in all, which matches MIN_ENCODED_SIZE.
  r.field("animation_id", v.animation_id)
      .field("low_frame", v.low_frame)
      .field("high_frame", v.high_frame)
      .field("framerate", v.framerate);
  return r.done(v);
}

DecodeResult<MotionEntry> MotionEntry::read(ByteCursor& c) {
  MotionEntry e;
  uint8_t num_animations = 0;
  uint8_t padding = 0;
  Record r(c, "MotionEntry");
  // The animation count is a single byte, so one entry holds at most 255 animations.
  // presence_flags is read before the optional fields that test it.
  r.field("num_animations", num_animations)
      .field("flags", e.flags)
      .field("presence_flags", e.presence_flags)
      // Three header bytes from a 4-aligned start: one byte to the next multiple of 4.
      .field("padding", padding)
      .list("animations", num_animations, e.animations)
      .optional_field("velocity", (e.presence_flags & MotionEntry::HAS_VELOCITY) != 0, e.velocity)
      .optional_field("omega", (e.presence_flags & MotionEntry::HAS_OMEGA) != 0, e.omega);
  return r.done(std::move(e));
}

DecodeResult<MotionTable> MotionTable::unpack(ByteView data) {
  ByteCursor c(data);
  MotionTable t;
  uint32_t num_style_defaults = 0;
  uint32_t num_cycles = 0;
  uint32_t num_modifiers = 0;
  uint32_t num_links = 0;
  Record r(c, "MotionTable");
  // The lambdas capture the counts by reference, so they see the values that the preceding field
  // calls stored. A cut count reports its num_ field, while a cut inside the map reports the map's
  // own field.
  r.field("id", t.id)
      .field("default_style", t.default_style)
      .field("num_style_defaults", num_style_defaults)
      .field_with("style_defaults",
                  [&](ByteCursor& in) { return read_map<uint32_t, uint32_t>(in, num_style_defaults, t.style_defaults); })
      .field("num_cycles", num_cycles)
      .field_with("cycles", [&](ByteCursor& in) { return read_map<uint32_t, MotionEntry>(in, num_cycles, t.cycles); })
      .field("num_modifiers", num_modifiers)
      .field_with("modifiers",
                  [&](ByteCursor& in) { return read_map<uint32_t, MotionEntry>(in, num_modifiers, t.modifiers); })
      .field("num_links", num_links)
      .field_with("links", [&](ByteCursor& in) { return read_links(in, num_links, t.links); });
  return r.done(std::move(t));
}

}  // namespace kdr
