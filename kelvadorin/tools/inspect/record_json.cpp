/*
 * Maps show kinds to record kinds and names, picks the kind an entry's key implies, and turns a
 * record's bytes into ordered JSON or a hex dump. kDecoders is the one table linking each
 * decodable ShowKind to its DatFileType; show_kind_type, parse_show_kind and the name list all
 * read it, and Raw stands outside it. record_to_json unpacks the bytes with the chosen kind's
 * decoder and hands the result to a per-type builder, and render turns a failed unpack into an
 * error string. The builders share helpers: ids and words print as fixed-width hex, floats print
 * at their shortest, non-finite numbers print as null, and hash maps print in key order.
 */
#include "kelvadorin/tools/inspect/record_json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <map>
#include <system_error>

#include "kelvadorin/dat/file_type/dat_file_type.hpp"
#include "kelvadorin/dat/file_type/animation.hpp"
#include "kelvadorin/dat/file_type/motion_kinematics.hpp"
#include "kelvadorin/dat/file_type/motion_table.hpp"
#include "kelvadorin/dat/file_type/setup_model.hpp"
#include "kelvadorin/dat/file_type/spell_table.hpp"
#include "kelvadorin/dat/file_type/surface.hpp"
#include "kelvadorin/dat/file_type/surface_texture.hpp"
#include "kelvadorin/dat/file_type/texture.hpp"
#include "kelvadorin/tools/image/texture_decode.hpp"
#include "kelvadorin/tools/inspect/entry_selection.hpp"
#include "kelvadorin/dat/landblock.hpp"
#include "kelvadorin/dat/resource_namespace.hpp"
#include "kelvadorin/dat/walk.hpp"

namespace kdr {

namespace {

using Json = nlohmann::ordered_json;

// Each decoder with the record kind it decodes, in code order.
constexpr std::pair<ShowKind, DatFileType> kDecoders[] = {
    {ShowKind::GfxSurfaces, DatFileType::Model},
    {ShowKind::Setup, DatFileType::Setup},
    {ShowKind::Animation, DatFileType::Animation},
    {ShowKind::SurfaceTexture, DatFileType::SurfaceTexture},
    {ShowKind::Texture, DatFileType::Texture},
    {ShowKind::Surface, DatFileType::Surface},
    {ShowKind::MotionTable, DatFileType::MotionTable},
    {ShowKind::SpellTable, DatFileType::Table},
    {ShowKind::LandblockInfo, DatFileType::LandblockInfo},
    {ShowKind::Kinematics, DatFileType::MotionKinematics},
};

constexpr std::string_view kRawName = "raw";

// Built once at static initialisation: each decoder's type name followed by ", ", ending in "raw".
// parse_show_kind depends on that exact trailing ", raw" to cut the raw name off.
const std::string kNameList = [] {
  std::string list;
  for (const auto& [decoder, type] : kDecoders) list += std::string(*dat_file_type_name(type)) + ", ";
  return list + std::string(kRawName);
}();

// Eight uppercase hex digits, so 42 prints as "0x0000002A".
Json id(uint32_t v) { return fmt::format("0x{:08X}", v); }
// A 32-bit field kept bit for bit (a colour, a word of unknown meaning):
// its bits matter, not its value as a number.
Json word(uint32_t v) { return id(v); }
// The shortest text that reads back to the same float: 1.6f prints 1.6, not
// the 1.600000023841858 of its double. The double nearest that text prints
// as the text itself.
Json num(float f) {
  // JSON has no NaN or infinity, so these print as null.
  if (!std::isfinite(f)) return Json(nullptr);
  char text[32];
  // Called without a format, to_chars writes the shortest text that reads back to the same float.
  // On failure the float is widened as it is.
  auto [end, ec] = std::to_chars(text, text + sizeof text, f);
  if (ec != std::errc{}) return Json(static_cast<double>(f));
  // Reading the text back as a double gives the double nearest it, which the JSON writer then
  // prints as that same short text.
  return Json(std::strtod(std::string(text, end).c_str(), nullptr));
}
Json num(double d) { return std::isfinite(d) ? Json(d) : Json(nullptr); }
// An absent id prints as null rather than being left out, so the field is always present.
Json opt_id(const std::optional<uint32_t>& v) { return v ? id(*v) : Json(nullptr); }
// A texture's pixel format by name; a code the toolkit does not know as its number.
Json texture_format_json(const Texture& t) {
  auto name = texture_format_name(t.format_raw);
  // An unnamed code prints as uppercase hex without padding: 21 becomes "0x15".
  return name ? Json(*name) : Json(fmt::format("0x{:X}", t.format_raw));
}
Json vec(const Vector3& v) { return Json{{"x", num(v.x)}, {"y", num(v.y)}, {"z", num(v.z)}}; }
Json quat(const Quaternion& q) { return Json{{"w", num(q.w)}, {"x", num(q.x)}, {"y", num(q.y)}, {"z", num(q.z)}}; }
// Fits any frame type with an origin and an orientation, so part, placement and position frames
// share it.
template <class F>
Json frame(const F& f) {
  return Json{{"origin", vec(f.origin)}, {"orientation", quat(f.orientation)}};
}
Json sphere(const Sphere& s) { return Json{{"center", vec(s.center)}, {"radius", num(s.radius)}}; }
Json ids(const std::vector<uint32_t>& v) {
  Json out = Json::array();
  for (uint32_t x : v) out.push_back(id(x));
  return out;
}
// Two uppercase hex digits per byte with no separator; empty bytes give an empty string.
Json hex_bytes(const Bytes& b) {
  std::string s;
  for (std::byte x : b) s += fmt::format("{:02X}", std::to_integer<unsigned>(x));
  return s;
}
// Hash maps print in key order so the same record always prints the same.
template <class Map, class Fn>
Json keyed(const Map& m, Fn&& value) {
  // Pointers avoid copying the values. Keys must convert to uint32_t, and each key prints in the
  // same eight-digit form as id.
  std::map<uint32_t, const typename Map::mapped_type*> sorted;
  for (const auto& [k, v] : m) sorted.emplace(k, &v);
  Json out = Json::object();
  for (const auto& [k, v] : sorted) out[fmt::format("0x{:08X}", k)] = value(*v);
  return out;
}

Json setup_json(const SetupModel& s) {
  Json parts_vec = Json::array();
  for (const auto& v : s.part_vectors) parts_vec.push_back(vec(v));
  Json cyl = Json::array();
  for (const auto& c : s.cyl_spheres) cyl.push_back({{"origin", vec(c.origin)}, {"radius", num(c.radius)}, {"height", num(c.height)}});
  Json spheres = Json::array();
  for (const auto& sp : s.spheres) spheres.push_back(sphere(sp));
  // Shared by both location maps so the two print alike.
  auto location = [](const LocationType& l) { return Json{{"part_id", l.part_id}, {"frame", frame(l.frame)}}; };
  return Json{
      {"id", id(s.id)},
      {"flags", id(s.flags)},
      {"parts", ids(s.parts)},
      {"part_values", s.part_values},
      {"part_vectors", parts_vec},
      {"locations_a", keyed(s.locations_a, location)},
      {"locations_b", keyed(s.locations_b, location)},
      {"placements", keyed(s.placements,
                           [](const PlacementType& p) {
                             // Each placement prints its frames and its hooks, whose payloads go
                             // out as hex.
                             Json frames = Json::array(), hooks = Json::array();
                             for (const auto& f : p.frames) frames.push_back(frame(f));
                             for (const auto& h : p.hooks)
                               hooks.push_back({{"hook_type", h.hook_type}, {"hook_word", word(h.hook_word)}, {"payload", hex_bytes(h.payload)}});
                             return Json{{"frames", frames}, {"hooks", hooks}};
                           })},
      {"cyl_spheres", cyl},
      {"spheres", spheres},
      {"value_a", word(s.value_a)},
      {"value_b", word(s.value_b)},
      {"value_c", word(s.value_c)},
      {"value_d", word(s.value_d)},
      {"sphere_a", sphere(s.sphere_a)},
      {"sphere_b", sphere(s.sphere_b)},
      {"lights", keyed(s.lights,
                       [](const LightInfo& l) {
                         // Every light field except its frame is a bit-for-bit word.
                         return Json{{"viewer_space_location", frame(l.viewer_space_location)}, {"color", word(l.color)},
                                     {"intensity", word(l.intensity)}, {"falloff", word(l.falloff)},
                                     {"cone_angle", word(l.cone_angle)}};
                       })},
      {"ref_id_1", opt_id(s.ref_id_1)},
      {"ref_id_2", opt_id(s.ref_id_2)},
      {"default_motion_table", opt_id(s.default_motion_table)},
      {"ref_id_4", opt_id(s.ref_id_4)},
      {"ref_id_5", opt_id(s.ref_id_5)},
  };
}

Json landblock_json(const LandblockInfo& l) {
  Json objects = Json::array(), buildings = Json::array();
  for (const auto& s : l.objects) objects.push_back({{"id", id(s.id)}, {"frame", frame(s.frame)}});
  for (const auto& b : l.buildings) {
    Json portals = Json::array();
    for (const auto& p : b.portals)
      portals.push_back({{"flags", p.flags}, {"other_cell_id", p.other_cell_id}, {"other_portal_id", p.other_portal_id},
                         {"stab_list", p.stab_list}});
    buildings.push_back(
        {{"model_id", id(b.model_id)}, {"frame", frame(b.frame)}, {"num_leaves", b.num_leaves}, {"portals", portals}});
  }
  // A landblock without restriction tables prints null, which stays distinct from an empty table
  // map.
  Json restriction = nullptr;
  if (l.restriction_tables) restriction = keyed(l.restriction_tables->tables, [](uint32_t v) { return Json(v); });
  return Json{{"id", id(l.id)},           {"num_cells", l.num_cells},   {"objects", objects},
              {"pack_mask", l.pack_mask}, {"buildings", buildings},     {"restriction_tables", restriction}};
}

Json kinematics_json(const MotionKinematics& k) {
  return Json{
      {"magic", id(k.magic)},
      {"version", k.version},
      {"setup_defaults", keyed(k.setup_defaults, [](uint32_t t) { return id(t); })},
      {"tables", keyed(k.tables,
                       [](const MotionKinematicsTable& t) {
                         return Json{{"motion_table_id", id(t.motion_table_id)},
                                     {"default_style", id(t.default_style)},
                                     {"cycles", keyed(t.cycles, [](const MotionCommandKinematics& c) {
                                        // A missing velocity or omega prints as null, not as a
                                        // zero vector.
                                        return Json{{"velocity", c.velocity ? vec(*c.velocity) : Json(nullptr)},
                                                    {"omega", c.omega ? vec(*c.omega) : Json(nullptr)}};
                                      })}};
                       })},
  };
}

// Shared by cycles, modifiers and each inner map of links, so every motion entry prints in one
// shape.
Json motion_entry_json(const MotionEntry& e) {
  Json animations = Json::array();
  for (const auto& a : e.animations)
    animations.push_back({{"animation_id", id(a.animation_id)},
                          {"low_frame", a.low_frame},
                          {"high_frame", a.high_frame},
                          {"framerate", num(a.framerate)}});
  return Json{{"animations", animations},
              {"velocity", e.velocity ? vec(*e.velocity) : Json(nullptr)},
              {"omega", e.omega ? vec(*e.omega) : Json(nullptr)},
              {"flags", e.flags},
              {"presence_flags", e.presence_flags}};
}

Json motion_table_json(const MotionTable& t) {
  return Json{
      {"id", id(t.id)},
      {"default_style", id(t.default_style)},
      {"style_defaults", keyed(t.style_defaults, [](uint32_t motion) { return id(motion); })},
      {"cycles", keyed(t.cycles, motion_entry_json)},
      {"modifiers", keyed(t.modifiers, motion_entry_json)},
      {"links", keyed(t.links, [](const MotionEntryMap& m) { return keyed(m, motion_entry_json); })},
  };
}

Json animation_json(const Animation& a) {
  Json pos = Json::array(), parts = Json::array();
  for (const auto& f : a.pos_frames) pos.push_back(frame(f));
  for (const auto& pf : a.part_frames) {
    Json frames = Json::array(), hooks = Json::array();
    for (const auto& f : pf.frames) frames.push_back(frame(f));
    // Hooks print as in setup placements: type, word as hex, payload as hex bytes.
    for (const auto& h : pf.hooks)
      hooks.push_back({{"hook_type", h.hook_type}, {"hook_word", word(h.hook_word)}, {"payload", hex_bytes(h.payload)}});
    parts.push_back({{"frames", frames}, {"hooks", hooks}});
  }
  return Json{{"id", id(a.id)},
              {"flags", word(a.flags)},
              {"num_parts", a.num_parts},
              {"num_frames", a.num_frames},
              {"pos_frames", pos},
              {"part_frames", parts}};
}

Json spell_json(const SpellBase& s) {
  Json meta = nullptr;
  if (s.meta_data) {
    // Only the duration and portal variants print fields; any other alternative, or no meta data,
    // prints null.
    if (const auto* d = std::get_if<SpellDurationData>(&*s.meta_data))
      meta = Json{{"duration", num(d->duration)},
                  {"degrade_modifier", num(d->degrade_modifier)},
                  {"degrade_limit", num(d->degrade_limit)}};
    else if (const auto* p = std::get_if<SpellPortalData>(&*s.meta_data))
      meta = Json{{"portal_lifetime", num(p->portal_lifetime)}};
  }
  return Json{{"name", s.name},
              {"description", s.description},
              {"school", s.school},
              {"icon_id", id(s.icon_id)},
              {"category", s.category},
              {"bitfield", word(s.bitfield)},
              {"base_mana", s.base_mana},
              {"base_range_constant", num(s.base_range_constant)},
              {"base_range_mod", num(s.base_range_mod)},
              {"power", s.power},
              {"spell_economy_mod", num(s.spell_economy_mod)},
              {"formula_version", s.formula_version},
              {"component_loss", num(s.component_loss)},
              {"meta_spell_type", s.meta_spell_type},
              {"meta_spell_id", s.meta_spell_id},
              {"meta_data", meta},
              {"raw_components", s.raw_components},
              {"caster_effect", s.caster_effect},
              {"target_effect", s.target_effect},
              {"fizzle_effect", s.fizzle_effect},
              {"recovery_interval", num(s.recovery_interval)},
              {"recovery_amount", num(s.recovery_amount)},
              {"display_order", s.display_order},
              {"non_component_target_type", s.non_component_target_type},
              {"mana_mod", s.mana_mod}};
}

Json spell_table_json(const SpellTable& t) {
  return Json{{"id", id(t.id)},
              {"spells", keyed(t.spells, spell_json)},
              {"groups", keyed(t.groups, [](const SpellGroup& g) {
                 // Groups nest two keyed maps, ending in lists of ids.
                 return keyed(g, [](const SpellGroupEntry& e) { return ids(e.ids); });
               })}};
}

template <class T, class F>
std::expected<Json, std::string> render(const DecodeResult<T>& r, F fn) {
  // A decode failure becomes its description, with no kind or key attached.
  if (!r) return std::unexpected(r.error().description());
  return fn(*r);
}
template <class T, class F>
std::expected<Json, std::string> render(const Result<T>& r, F fn) {
  if (!r) {
    // A binary read failure is unwrapped to its cause, so the message matches the DecodeResult
    // form; any other error uses its display text.
    if (auto* bin = r.error().template get_if<DatError::BinRead>()) return std::unexpected(bin->cause.description());
    return std::unexpected(r.error().display());
  }
  return fn(*r);
}

}  // namespace

std::optional<DatFileType> show_kind_type(ShowKind kind) {
  // A linear scan of the decoder table; Raw and any other kind not listed give nullopt.
  for (const auto& [decoder, type] : kDecoders)
    if (decoder == kind) return type;
  return std::nullopt;
}

std::string_view show_kind_name(ShowKind kind) {
  const auto type = show_kind_type(kind);
  // Every kind in the decoder table is named by its record type's name; anything else is "raw".
  return type ? *dat_file_type_name(*type) : kRawName;
}

std::expected<ShowKind, std::string> parse_show_kind(std::string_view text) {
  // "raw" is checked first because it is not a record kind that parse_record_kind knows.
  if (text == kRawName) return ShowKind::Raw;
  // The name list without its trailing ", raw": for a list "X, raw" of 6 characters, substr(0, 6 -
  // 3 - 2) leaves "X".
  const std::string_view decoded = std::string_view(kNameList).substr(0, kNameList.size() - kRawName.size() - 2);
  auto type = parse_record_kind(text);
  // Text that names no record kind gets the record-kind parser's own message, followed by the
  // decodable kinds.
  if (!type)
    return std::unexpected(fmt::format("{}; kinds with a decoder: {} (by name or type id); raw prints any record's bytes",
                                       unknown_record_kind(text), decoded));
  for (const auto& [decoder, t] : kDecoders)
    if (t == *type) return decoder;
  const auto name = dat_file_type_name(*type);
  // A known kind without a decoder is named, or shown by its two-digit code when it has no name.
  return std::unexpected(fmt::format(
      "no decoder for record kind {}; kinds with a decoder: {}; raw prints any record's bytes",
      name ? fmt::format("'{}'", *name) : fmt::format("0x{:02X}", dat_file_type_code(*type)), decoded));
}

std::string_view show_kind_names() { return kNameList; }

ShowKind show_kind_for(std::string_view namespace_label, uint32_t file_id) {
  // In the core namespace only the kinematics record has a decoder; everything else there is raw.
  if (namespace_label == CORE_NAMESPACE)
    return file_id == MotionKinematics::FILE_ID ? ShowKind::Kinematics : ShowKind::Raw;
  const DatSource source = dat_source_for_label(namespace_label);
  // Checked before the type lookup because table types fall to Raw in the switch; only the portal
  // source's spell table id decodes.
  if (source == DatSource::Portal && file_id == SpellTable::FILE_ID) return ShowKind::SpellTable;
  switch (dat_file_type_of(source, file_id)) {
    case DatFileType::LandblockInfo: return ShowKind::LandblockInfo;
    case DatFileType::Model: return ShowKind::GfxSurfaces;
    case DatFileType::Setup: return ShowKind::Setup;
    case DatFileType::Animation: return ShowKind::Animation;
    case DatFileType::MotionTable: return ShowKind::MotionTable;
    case DatFileType::SurfaceTexture: return ShowKind::SurfaceTexture;
    case DatFileType::Texture: return ShowKind::Texture;
    case DatFileType::Surface: return ShowKind::Surface;
    default: return ShowKind::Raw;
  }
}

std::optional<std::string> show_kind_mismatch(std::string_view namespace_label, uint32_t file_id, ShowKind asked) {
  const ShowKind natural = show_kind_for(namespace_label, file_id);
  // Nothing to warn about when raw is asked or the asked kind is the natural one; otherwise a
  // warning is returned and decoding goes ahead.
  if (asked == ShowKind::Raw || asked == natural) return std::nullopt;
  const DatSource source = dat_source_for_label(namespace_label);
  // The one table with a decoder goes by the kind's name: another table is
  // named for what it is not.
  if (asked == ShowKind::SpellTable && natural == ShowKind::Raw && namespace_label != CORE_NAMESPACE &&
      dat_file_type_of(source, file_id) == DatFileType::Table)
    return fmt::format("{}:0x{} is a table other than the spell table (0x{}); decoding it as the spell table anyway",
                       namespace_label, hex_id(file_id), hex_id(SpellTable::FILE_ID));
  std::string kind;
  // The natural kind's name is used when it has a decoder, a fixed phrase for the core namespace,
  // and otherwise the record type's name or its code.
  if (natural != ShowKind::Raw) {
    kind = show_kind_name(natural);
  } else if (namespace_label == CORE_NAMESPACE) {
    kind = "none show decodes";
  } else {
    const DatFileType type = dat_file_type_of(source, file_id);
    const auto name = dat_file_type_name(type);
    kind = name ? std::string(*name) : fmt::format("0x{:02X}", dat_file_type_code(type));
  }
  return fmt::format("{}:0x{} is of kind {}; decoding it as {} anyway", namespace_label, hex_id(file_id), kind,
                     show_kind_name(asked));
}

std::string hex_dump(ByteView bytes) {
  std::string out;
  // Each line shows an eight-digit offset, 16 bytes with an extra space after the eighth, and
  // their printable ASCII.
  for (size_t at = 0; at < bytes.size(); at += 16) {
    const size_t n = std::min<size_t>(16, bytes.size() - at);
    out += fmt::format("{:08x} ", at);
    std::string text;
    for (size_t i = 0; i < 16; ++i) {
      if (i == 8) out += ' ';
      // Missing bytes on the last line are padded with three spaces each, so the text column stays
      // aligned.
      if (i >= n) {
        out += "   ";
        continue;
      }
      const unsigned b = std::to_integer<unsigned>(bytes[at + i]);
      out += fmt::format(" {:02x}", b);
      // Only 0x20 through 0x7E print as themselves; every other byte prints as '.'.
      text += b >= 0x20 && b < 0x7F ? static_cast<char>(b) : '.';
    }
    out += fmt::format("  |{}|\n", text);
  }
  // A closing line holds the total size: 20 bytes give lines at 00000000 and 00000010 and then
  // 00000014. Empty input gives only "00000000".
  out += fmt::format("{:08x}\n", bytes.size());
  return out;
}

std::expected<nlohmann::ordered_json, std::string> record_to_json(ShowKind kind, ByteView bytes,
                                                                  std::optional<uint32_t> file_id) {
  // The kind chooses the decoder whatever the bytes are, so a mismatched kind fails in the decoder
  // or prints misread fields.
  switch (kind) {
    case ShowKind::Setup: {
      // Setup and kinematics read through a cursor; the other decoders take the bytes whole.
      ByteCursor c(bytes);
      return render<SetupModel>(SetupModel::unpack(c), setup_json);
    }
    case ShowKind::LandblockInfo:
      return render<LandblockInfo>(LandblockInfo::unpack(bytes), landblock_json);
    case ShowKind::Surface:
      return render<Surface>(Surface::unpack(bytes), [](const Surface& s) {
        Json refs = nullptr;
        if (s.texture_refs)
          refs = Json{{"orig_texture_id", id(s.texture_refs->orig_texture_id)},
                      {"orig_palette_id", id(s.texture_refs->orig_palette_id)}};
        return Json{{"surface_type", id(s.surface_type)}, {"texture_refs", refs},
                    {"color_value", s.color_value ? word(*s.color_value) : Json(nullptr)},
                    {"translucency", word(s.translucency)}, {"luminosity", word(s.luminosity)},
                    {"diffuse", word(s.diffuse)}};
      });
    case ShowKind::SurfaceTexture:
      return render<SurfaceTexture>(SurfaceTexture::unpack(bytes), [](const SurfaceTexture& t) {
        return Json{{"id", id(t.id)}, {"unknown_int", word(t.unknown_int)}, {"unknown_byte", t.unknown_byte},
                    {"textures", ids(t.textures)}};
      });
    case ShowKind::Texture:
      return render<Texture>(Texture::unpack(bytes), [file_id](const Texture& t) {
        // file_id is used only here, by the decodability check; a refusal sets picture to false
        // and carries its message.
        const auto decodable = check_texture_decodable(t, file_id);
        const auto refusal = decodable ? std::nullopt : std::optional<std::string>(decodable.error().message);
        return Json{{"id", id(t.id)},         {"_unknown", word(t._unknown)}, {"width", t.width},
                    {"height", t.height},     {"format_raw", t.format_raw}, {"length", t.length},
                    {"source_data", Json{{"length", t.source_data.size()}}},
                    {"default_palette_id", opt_id(t.default_palette_id)}, {"format", texture_format_json(t)},
                    {"picture", !refusal}, {"picture_refusal", refusal ? Json(*refusal) : Json(nullptr)}};
      });
    case ShowKind::GfxSurfaces: {
      // Only the graphics object's surface list is read; the rest of the record is not decoded.
      auto surfaces = read_gfx_obj_surfaces(bytes);
      if (!surfaces) return std::unexpected(std::string("graphics object too short for its surface list"));
      return Json{{"surfaces", ids(*surfaces)}};
    }
    case ShowKind::Kinematics: {
      ByteCursor c(bytes);
      return render<MotionKinematics>(MotionKinematics::read(c), kinematics_json);
    }
    case ShowKind::MotionTable:
      return render<MotionTable>(MotionTable::unpack(bytes), motion_table_json);
    case ShowKind::Animation:
      return render<Animation>(Animation::unpack(bytes), animation_json);
    case ShowKind::SpellTable:
      return render<SpellTable>(SpellTable::unpack(bytes), spell_table_json);
    case ShowKind::Raw: {
      std::string hex;
      // Uppercase hex with no separators, printed next to the byte count.
      for (std::byte b : bytes) hex += fmt::format("{:02X}", std::to_integer<unsigned>(b));
      return Json{{"size", bytes.size()}, {"hex", hex}};
    }
  }
  // Reached only for a value outside every enumerator handled above.
  return std::unexpected(std::string("unknown record kind"));
}

}  // namespace kdr
