/*
 * Decodes the spell table record into maps of spells and spell groups, and turns the record's
 * Windows-1252 text into UTF-8. SpellTable::unpack runs one Record chain over a ByteCursor and
 * fills both maps with read_map, using SpellBase::read for spell values and the Codec<SpellGroup>
 * specialisation for group values. Each SpellGroup holds SpellGroupEntry values. Every reader
 * takes its fields in the order of its Record chain, so that order is the byte order. A later
 * field may depend on an earlier one, as meta_data depends on meta_spell_type. Names and
 * descriptions go through read_spell_text, which swaps each byte's halves back and then calls
 * cp1252_to_utf8.
 */
#include "kelvadorin/dat/file_type/spell_table.hpp"
#include "kelvadorin/dat/internal/propagate.hpp"
#include "kelvadorin/dat/internal/record.hpp"

#include <array>

namespace kdr {

namespace {

// Code points of Windows-1252 bytes 0x80 to 0x9F; the rest equal their byte.
constexpr std::array<uint16_t, 32> kCp1252High = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,  // 0x80
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,  // 0x88
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  // 0x90
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,  // 0x98
};

// Writes one code point as one, two or three UTF-8 bytes. For example, 0xE9 becomes C3 A9
// (0xC0|0x03, then 0x80|0x29), and 0x2000 becomes E2 80 80.
void append_utf8(std::string& out, uint32_t cp) {
  // Narrows to the low 8 bits before the char conversion, so each pushed byte is exactly the
  // computed value.
  auto put = [&](uint32_t v) { out.push_back(static_cast<char>(static_cast<uint8_t>(v))); };
  if (cp < 0x80) {
    put(cp);
  } else if (cp < 0x800) {
    put(0xC0 | (cp >> 6));
    put(0x80 | (cp & 0x3F));
  } else {
    // Every Windows-1252 code point lies in the Basic Multilingual Plane.
    put(0xE0 | (cp >> 12));
    put(0x80 | ((cp >> 6) & 0x3F));
    put(0x80 | (cp & 0x3F));
  }
}

// A SpellText field: the stored bytes have their two 4-bit halves swapped,
// and padding up to a multiple of 4 from the length's first byte follows.
// Missing padding is a shortfall of the text itself, not of the next field.
DecodeResult<void> read_spell_text(ByteCursor& cursor, std::string& out) {
  // Padding is counted from the start of the length field, so the position is taken before
  // anything is read.
  const uint64_t start = cursor.position();
  uint16_t length = 0;
  Bytes stored;
  Record r(cursor, "SpellText");
  r.field("length", length)
      .bytes("bytes", length, stored)
      .field_with("padding", [&](ByteCursor& c) -> DecodeResult<void> {
        // Counts the bytes needed to reach the next multiple of 4 past start. With length 5 the
        // cursor sits at start+7, so pad is (4-3)%4 = 1 and the text takes 8 bytes. With length 2
        // it sits at start+4, and the outer %4 turns 4 into 0.
        const uint64_t pad = (4 - (c.position() - start) % 4) % 4;
        // Checked before skipping, so a short pad fails inside this 'padding' field and not in
        // whatever field follows.
        if (c.remaining() < pad) return std::unexpected(DecodeError::unexpected_end());
        c.skip(pad);
        return {};
      });
  KDR_TRY(r.status());
  // Swaps the two 4-bit halves back. Shifts on std::byte stay 8 bits wide, so 0x4A becomes 0xA4.
  for (std::byte& b : stored) b = (b << 4) | (b >> 4);
  out = cp1252_to_utf8(stored);
  return {};
}

DecodeResult<void> read_meta_data(ByteCursor& c, uint32_t meta_type, std::optional<SpellMetaData>& out) {
  // Cleared first, so a meta type with no meta data leaves no value from an earlier call.
  out.reset();
  // Types 1 and 12 share one layout. Any other type, including 0, reads no bytes here.
  if (meta_type == SpellBase::META_TYPE_DURATION || meta_type == SpellBase::META_TYPE_SHARED_DURATION) {
    SpellDurationData d;
    Record r(c, "SpellDurationData");
    r.field("duration", d.duration).field("degrade_modifier", d.degrade_modifier).field("degrade_limit", d.degrade_limit);
    // Yields the struct only if every field in the chain succeeded. Otherwise the macro returns
    // the error and out stays empty.
    KDR_ASSIGN_OR_RETURN(d, r.done(d));
    out = d;
  } else if (meta_type == SpellBase::META_TYPE_PORTAL) {
    SpellPortalData p;
    Record r(c, "SpellPortalData");
    r.field("portal_lifetime", p.portal_lifetime);
    KDR_ASSIGN_OR_RETURN(p, r.done(p));
    out = p;
  }
  return {};
}

}  // namespace

// Only bytes 0x80 to 0x9F go through the table, indexed by byte minus 0x80, so 0x85 reads entry 5.
// Every other byte, including 0xA0 to 0xFF, is its own code point.
uint32_t cp1252_code_point(uint8_t byte) {
  return byte >= 0x80 && byte < 0xA0 ? kCp1252High[byte - 0x80] : byte;
}

std::string cp1252_to_utf8(ByteView bytes) {
  std::string out;
  // Each input byte yields one to three output bytes, so the input size is only a lower bound.
  out.reserve(bytes.size());
  for (std::byte b : bytes) append_utf8(out, cp1252_code_point(std::to_integer<uint8_t>(b)));
  return out;
}

DecodeResult<SpellBase> SpellBase::read(ByteCursor& c) {
  SpellBase s;
  Record r(c, "SpellBase");
  // The lambdas write straight into s. The meta_data reader uses s.meta_spell_type, which is set
  // only because that field comes earlier in this chain.
  r.field_with("name", [&](ByteCursor& in) { return read_spell_text(in, s.name); })
      .field_with("description", [&](ByteCursor& in) { return read_spell_text(in, s.description); })
      .field("school", s.school)
      .field("icon_id", s.icon_id)
      .field("category", s.category)
      .field("bitfield", s.bitfield)
      .field("base_mana", s.base_mana)
      .field("base_range_constant", s.base_range_constant)
      .field("base_range_mod", s.base_range_mod)
      .field("power", s.power)
      .field("spell_economy_mod", s.spell_economy_mod)
      .field("formula_version", s.formula_version)
      .field("component_loss", s.component_loss)
      .field("meta_spell_type", s.meta_spell_type)
      .field("meta_spell_id", s.meta_spell_id)
      .field_with("meta_data", [&](ByteCursor& in) { return read_meta_data(in, s.meta_spell_type, s.meta_data); })
      .list("raw_components", 8, s.raw_components)
      .field("caster_effect", s.caster_effect)
      .field("target_effect", s.target_effect)
      .field("fizzle_effect", s.fizzle_effect)
      .field("recovery_interval", s.recovery_interval)
      .field("recovery_amount", s.recovery_amount)
      .field("display_order", s.display_order)
      .field("non_component_target_type", s.non_component_target_type)
      .field("mana_mod", s.mana_mod);
  return r.done(std::move(s));
}

DecodeResult<SpellGroupEntry> SpellGroupEntry::read(ByteCursor& c) {
  SpellGroupEntry e;
  uint32_t id_count = 0;
  Record r(c, "SpellGroupEntry");
  // id_count is read before the list it sizes. A count of zero gives an empty ids vector.
  r.field("id_count", id_count).list("ids", id_count, e.ids);
  return r.done(std::move(e));
}

// SpellGroup is a map, which has no read of its own; its codec lives here.
template <>
struct Codec<SpellGroup> {
  // Four bytes: the two u16 values that come before the entries.
  static constexpr uint64_t kMinSize = 4;
  static DecodeResult<SpellGroup> read(ByteCursor& c);
};

DecodeResult<SpellGroup> Codec<SpellGroup>::read(ByteCursor& c) {
  SpellGroup g;
  uint16_t entry_count = 0;
  uint16_t bucket_size = 0;
  Record r(c, "SpellGroup");
  // bucket_size is read only to move past it and is then dropped. entry_count sizes the map read
  // that follows.
  r.field("entry_count", entry_count)
      .field("bucket_size", bucket_size)
      .field_with("entries", [&](ByteCursor& in) { return read_map<uint32_t, SpellGroupEntry>(in, entry_count, g); });
  return r.done(std::move(g));
}

DecodeResult<SpellTable> SpellTable::unpack(ByteView data) {
  ByteCursor c(data);
  SpellTable t;
  uint16_t spell_count = 0;
  uint16_t spell_bucket_size = 0;
  uint16_t group_count = 0;
  uint16_t group_bucket_size = 0;
  Record r(c, "SpellTable");
  // Both bucket sizes are read only to move past them. Each count is filled before the map lambda
  // that captures it by reference runs.
  r.field("id", t.id)
      .field("spell_count", spell_count)
      .field("spell_bucket_size", spell_bucket_size)
      .field_with("spells", [&](ByteCursor& in) { return read_map<uint32_t, SpellBase>(in, spell_count, t.spells); })
      .field("group_count", group_count)
      .field("group_bucket_size", group_bucket_size)
      .field_with("groups", [&](ByteCursor& in) { return read_map<uint32_t, SpellGroup>(in, group_count, t.groups); });
  return r.done(std::move(t));
}

}  // namespace kdr
