#include "kelvadorin/cli/command.hpp"
#include "kelvadorin/dat/file_type/motion_kinematics.hpp"
#include "kelvadorin/tools/image/png_encode.hpp"
#include "kelvadorin/tools/image/texture_decode.hpp"
#include "kelvadorin/tools/image/texture_lookup.hpp"
#include "kelvadorin/tools/input/archive_open.hpp"
#include "kelvadorin/tools/io/atomic_output.hpp"
#include "kelvadorin/tools/inspect/entry_lookup.hpp"
#include "kelvadorin/tools/inspect/record_json.hpp"
#include "kelvadorin/tools/inspect/report_json.hpp"

namespace kdr::cli {

namespace {

struct ShowArgs {
  std::string path;
  HttpOptions http;
  std::string label;
  std::string id;
  std::optional<std::string> kind;
  std::optional<std::string> png;
};

// `--png FILE`: the picture of a texture, or of a surface texture's first
// texture, instead of the JSON.
int write_picture(const KdrReader& reader, const ShowArgs& args, uint32_t id, ShowKind kind) {
  if (kind != ShowKind::Texture && kind != ShowKind::SurfaceTexture)
    return fail(fmt::format("--png needs a texture or surface texture; {}:0x{:08X} is shown as {}", args.label, id,
                            show_kind_name(kind)));
  auto texture = texture_for_picture(reader, args.label, id,
                                     kind == ShowKind::Texture ? DatFileType::Texture : DatFileType::SurfaceTexture);
  if (!texture) return fail(texture.error().display());
  auto image = decode_texture(*texture);
  if (!image) return fail(image.error().message);
  // "-": the picture alone on standard output, as for every stream output.
  if (names_standard_output(*args.png)) {
    auto png = encode_png(*image);
    if (!png) return fail(png.error().display());
    return write_out(*png) ? 0 : 1;
  }
  const std::filesystem::path inputs[] = {args.path};
  if (auto written = write_png_file(*image, *args.png, inputs); !written)
    return fail(fmt::format("cannot write {}: {}", *args.png, written.error().display()));
  print_out("wrote {}: texture 0x{:08X}, {}×{} {}\n", *args.png, texture->id, image->width, image->height,
            texture_format_name(texture->format_raw).value_or("?"));
  return 0;
}

// A record that names another id than its key, or a kinematics asset without
// its magic, decodes all the same; said, since it is likely damaged or stored
// under the wrong key.
std::optional<std::string> self_description_doubt(std::string_view label, uint32_t id, ShowKind kind,
                                                  const nlohmann::ordered_json& json) {
  const std::string key = fmt::format("0x{:08X}", id);
  if (kind == ShowKind::Kinematics) {
    const std::string magic = fmt::format("0x{:08X}", MotionKinematics::MAGIC);
    if (json.contains("magic") && json["magic"] != magic)
      return fmt::format("{}:{} has the magic {}, not the kinematics asset's {}; it may be damaged", label, key,
                         json["magic"].get<std::string>(), magic);
    return std::nullopt;
  }
  if (json.contains("id") && json["id"].is_string() && json["id"] != key)
    return fmt::format("{}:{} holds the id {} in its own id field; it may be damaged or stored under the wrong key",
                       label, key, json["id"].get<std::string>());
  return std::nullopt;
}

int run_show(const ShowArgs& args) {
  auto id = parse_id_argument(args.id);
  if (!id) return 1;
  ShowKind kind = show_kind_for(args.label, *id);
  if (args.kind) {
    auto asked = parse_show_kind(*args.kind);
    if (!asked) return usage_error(asked.error());
    kind = *asked;
  }
  auto reader = open_archive(args.path, {.http = args.http});
  if (!reader) return fail(reader.error().display());
  auto data = reader->get_record_for_model(args.label, *id);
  if (!data) return fail(entry_lookup_failure(data.error(), args.label, *id, args.path));
  // Said before decoding: a failure that follows is then no surprise.
  if (auto mismatch = show_kind_mismatch(args.label, *id, kind)) print_err("kdr: warning: {}\n", *mismatch);
  if (args.png) return write_picture(*reader, args, *id, kind);
  if (kind == ShowKind::Raw) return write_out(hex_dump(*data)) ? 0 : 1;
  auto json = record_to_json(kind, *data);
  if (!json)
    return fail(fmt::format("cannot decode {}:0x{:08X} as {}: {}", args.label, *id, show_kind_name(kind), json.error()));
  if (auto doubt = self_description_doubt(args.label, *id, kind, *json)) print_err("kdr: warning: {}\n", *doubt);
  // A record's stray string bytes print as U+FFFD instead of failing the display.
  print_out("{}\n", dump_report(show_json(args.label, *id, show_kind_name(kind), std::move(*json))));
  return 0;
}

}  // namespace

Runner add_show_command(CLI::App& app) {
  auto args = std::make_shared<ShowArgs>();
  auto* sub = app.add_subcommand("show", "Decode one resource and print it as JSON (or a hex dump)");
  sub->add_option("archive", args->path, "The .kdr archive")->required();
  sub->add_option("namespace", args->label, "Namespace label, e.g. vuz/portal")->required();
  sub->add_option("id", args->id, "File id in hexadecimal, with or without 0x")->required()->check(hex_id_check());
  sub->add_option("--as", args->kind,
                  "Record kind to decode as, by name or type id: " + std::string(show_kind_names()) +
                      " (default: chosen from the id; raw, a hex dump, for kinds without a decoder)")
      ->type_name("KIND");
  sub->add_option("--png", args->png,
                  "Write the picture of a texture (a surface texture: its first texture) to FILE as PNG instead; '-' "
                  "writes it to standard output")
      ->type_name("FILE")
      ->check(non_empty_path_check());
  add_http_options(*sub, args->http);
  return {[args] { return run_show(*args); },
          [args] { return fmt::format("decoding {} {} from {}", args->label, args->id, args->path); }};
}

}  // namespace kdr::cli
