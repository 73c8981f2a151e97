/*
 * Decodes a landblock info record: objects, then buildings with their portals, then a restriction
 * table only when pack_mask asks for one. Every nested record goes through Record, so a short
 * buffer reports its chain of fields. Counts are read into locals and passed to the list and map
 * readers, not kept in the result. unpack turns any failure into a DatError.
 */
#include "kelvadorin/dat/landblock.hpp"
#include "kelvadorin/dat/internal/record.hpp"

namespace kdr {

// Uses the same decoding as graphics::Frame.
DecodeResult<landblock::Frame> landblock::Frame::read(ByteCursor& c) { return decode_frame<Frame>(c); }

DecodeResult<Stab> Stab::read(ByteCursor& c) {
  Stab s;
  Record r(c, "Stab");
  r.field("id", s.id).field("frame", s.frame);
  return r.done(s);
}

DecodeResult<PortalInternal> PortalInternal::read(ByteCursor& c) {
  PortalInternal p;
  uint16_t num_stabs = 0;
  Record r(c, "PortalInternal");
  r.field("flags", p.flags)
      .field("other_cell_id", p.other_cell_id)
      .field("other_portal_id", p.other_portal_id)
      .field("num_stabs", num_stabs);
  // If num_stabs failed, this list is a no-op because Record skips after an error. With 3 stabs,
  // the stabs take 6 bytes and the skip adds 2, so the portal spans 8+6+2 = 16 bytes.
  r.list("stab_list", num_stabs, p.stab_list);
  // Skipped, not read: a last portal may end without its padding.
  if (r.ok() && num_stabs % 2 != 0) r.cursor().skip(2);
  return r.done(std::move(p));
}

DecodeResult<BuildInfo> BuildInfo::read(ByteCursor& c) {
  BuildInfo b;
  uint32_t num_portals = 0;
  Record r(c, "BuildInfo");
  r.field("model_id", b.model_id)
      .field("frame", b.frame)
      .field("num_leaves", b.num_leaves)
      .field("num_portals", num_portals);
  // Each portal brings its own padding, so the list needs no alignment handling.
  r.list("portals", num_portals, b.portals);
  return r.done(std::move(b));
}

DecodeResult<RestrictionTable> RestrictionTable::read(ByteCursor& c) {
  RestrictionTable t;
  uint16_t count = 0;
  uint16_t bucket_size = 0;  // read and discarded
  Record r(c, "RestrictionTable");
  r.field("count", count).field("_bucket_size", bucket_size);
  // read_map inserts straight into t.tables; a key seen twice keeps its later value.
  r.field_with("tables", [&](ByteCursor& cur) { return read_map<uint32_t, uint32_t>(cur, count, t.tables); });
  return r.done(std::move(t));
}

namespace {

DecodeResult<LandblockInfo> decode_landblock_info(ByteCursor& c) {
  LandblockInfo info;
  uint32_t num_objects = 0;
  uint16_t num_buildings = 0;
  Record r(c, "LandblockInfo");
  r.field("id", info.id).field("num_cells", info.num_cells).field("num_objects", num_objects);
  r.list("objects", num_objects, info.objects);
  // num_buildings sits after the objects list in the stored layout, so it is read only once the
  // objects are done.
  r.field("num_buildings", num_buildings).field("pack_mask", info.pack_mask);
  r.list("buildings", num_buildings, info.buildings);
  // Reads only when bit 0x1 is set; otherwise restriction_tables stays nullopt.
  r.optional_field("restriction_tables", (info.pack_mask & LandblockInfo::HAS_RESTRICTION_TABLE) != 0,
                   info.restriction_tables);
  return r.done(std::move(info));
}

}  // namespace

Result<LandblockInfo> LandblockInfo::unpack(ByteView bytes) {
  ByteCursor c(bytes);
  auto info = decode_landblock_info(c);
  // The DecodeError, with its context entries, is wrapped into a DatError.
  if (!info) return std::unexpected(DatError(std::move(info).error()));
  return std::move(*info);
}

}  // namespace kdr
