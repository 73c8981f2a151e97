/*
 * Registers the `show` subcommand, which decodes one record, picked by namespace label and file
 * id, and prints it as a JSON report, as a hex dump for the raw kind, or, with `--png`, writes a
 * texture's picture as a PNG. add_show_command binds every option into one shared ShowArgs that
 * both returned callbacks capture. run_show checks the id and the optional kind before opening the
 * archive, reads the record, prints its warnings and then takes exactly one of the three outputs.
 * The picture path decodes again through draw_picture, using the same label, id and kind.
 */
#include "kelvadorin/cli/command.hpp"
#include "kelvadorin/tools/image/png_encode.hpp"
#include "kelvadorin/tools/image/texture_decode.hpp"
#include "kelvadorin/tools/inspect/texture_lookup.hpp"
#include "kelvadorin/tools/input/archive_open.hpp"
#include "kelvadorin/tools/io/atomic_output.hpp"
#include "kelvadorin/tools/net/archive_url.hpp"
#include "kelvadorin/tools/inspect/record_json.hpp"
#include "kelvadorin/tools/inspect/record_show.hpp"
#include "kelvadorin/tools/inspect/report_json.hpp"

namespace kdr::cli {

namespace {

// Filled in by the option parser; kind and png stay empty unless `--as` or `--png` is given.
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
int write_picture(const KdrReader& reader, const ShowArgs& args, uint32_t id, std::optional<ShowKind> asked) {
  auto picture = draw_picture(reader, args.label, id, shown_url(args.path), asked);
  if (!picture) return fail(picture.error());
  // "-": the picture alone on standard output, as for every stream output.
  if (names_standard_output(*args.png)) {
    auto png = encode_png(picture->image);
    if (!png) return fail(png.error());
    return write_out(*png) ? 0 : 1;
  }
  const std::filesystem::path inputs[] = {args.path};
  if (auto written = write_png_file(picture->image, *args.png, inputs); !written)
    return fail(written.error());  // which names the file
  // The summary is printed only when the picture goes to a file, so `--png -` leaves nothing on
  // standard output but the PNG bytes. The format name falls back to "?" when the raw format has
  // no known name.
  print_out("wrote {}: texture 0x{:08X}, {}×{} {}\n", *args.png, picture->entry.file_id, picture->image.width,
            picture->image.height, texture_format_name(picture->format_raw).value_or("?"));
  return 0;
}

void print_warnings(const std::vector<std::string>& warnings) {
  for (const auto& warning : warnings) print_err("kdr: warning: {}\n", warning);
}

int run_show(const ShowArgs& args) {
  auto id = parse_id_argument(args.id);
  // Returns 1 without printing anything here; any message comes from parse_id_argument itself.
  if (!id) return 1;
  std::optional<ShowKind> asked;
  // The kind is checked before the archive is opened, so an unknown `--as` value ends as a usage
  // error without reading anything.
  if (args.kind) {
    auto kind = parse_show_kind(*args.kind);
    if (!kind) return usage_error(kind.error());
    asked = *kind;
  }
  auto reader = open_archive(args.path, {.http = args.http});
  if (!reader) return fail(reader.error());
  auto record = read_record_to_show(*reader, args.label, *id, shown_url(args.path), asked);
  if (!record) return fail(record.error());
  // Said before decoding: a failure that follows is then no surprise.
  print_warnings(record->warnings);
  // `--png` wins over both the hex dump and the JSON. The record was still read first, so its
  // warnings are printed and a missing record fails before any decoding.
  if (args.png) return write_picture(*reader, args, *id, asked);
  // Exits with 1 when standard output cannot be written.
  if (record->kind == ShowKind::Raw) return write_out(hex_dump(record->bytes)) ? 0 : 1;
  auto shown = show_document(*record, args.label, *id);
  if (!shown) return fail(shown.error());
  // The decoder's own warnings come after the record's warnings and before the report.
  print_warnings(shown->warnings);
  // A record's stray string bytes print as U+FFFD instead of failing the display.
  print_out("{}\n", dump_report(shown->document));
  return 0;
}

}  // namespace

Runner add_show_command(CLI::App& app) {
  // Shared so that the option bindings and both callbacks use one ShowArgs that outlives this
  // function.
  auto args = std::make_shared<ShowArgs>();
  auto* sub = app.add_subcommand("show", "Decode one resource and print it as JSON (or a hex dump)");
  sub->add_option("archive", args->path, "The .kdr archive")->required();
  sub->add_option("namespace", args->label, "Namespace label, e.g. vuz/portal")->required();
  // file_id_check rejects a bad id at parse time; run_show still parses the text itself to get the
  // number.
  sub->add_option("id", args->id, "File id in hexadecimal, with or without 0x")->required()->check(file_id_check());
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
  // The second callback describes the run with the id exactly as typed, not as parsed.
  return {[args] { return run_show(*args); },
          [args] { return fmt::format("decoding {} {} from {}", args->label, args->id, shown_url(args->path)); }};
}

}  // namespace kdr::cli
