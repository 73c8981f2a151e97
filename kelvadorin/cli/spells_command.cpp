// The spells command: export the spell table of an archive, a game container
// file or a loose record folder as a JSON document.
#include "kelvadorin/cli/command.hpp"
#include "kelvadorin/tools/io/atomic_output.hpp"
#include "kelvadorin/tools/spell_source.hpp"

namespace kdr::cli {

namespace {

struct SpellsArgs {
  std::string source;
  HttpOptions http;
  std::optional<std::string> namespace_label;
  std::optional<std::string> output;
  SpellExportOptions options;
  bool compact = false;
};

int run_spells(const SpellsArgs& args) {
  auto request = spell_request_from_options(args.options);
  // A bad option value is a usage error, like those the option parser reports.
  if (!request) {
    fail(request.error());
    return 2;
  }
  // "-" is standard output, as no -o at all.
  const bool to_file = args.output && !names_standard_output(*args.output);
  std::optional<std::filesystem::path> target;
  if (to_file) {
    const std::filesystem::path inputs[] = {args.source};
    auto checked = check_output_path(*args.output, inputs, stream_output("omit -o"));
    if (!checked) return fail(checked.error());
    target = *checked;
  }
  auto table = load_spell_table(args.source, args.namespace_label, {.http = args.http});
  if (!table) return fail(table.error());
  // A zeroed or misplaced record decodes as a table all the same, maybe an empty one.
  if (table->id != SpellTable::FILE_ID)
    print_err("kdr: warning: the spell table 0x{:08X} of {} holds the id 0x{:08X} in its own id field; it may be "
              "damaged or another record\n",
              SpellTable::FILE_ID, args.source, table->id);
  SpellExportFile file = export_spell_table(*table, *request);
  std::string text = dump_spell_export(file, args.compact) + "\n";
  if (!to_file) return write_out(text) ? 0 : 1;
  auto cannot_write = [&](const ToolError& e) { return fail(e.prefixed("cannot write " + *args.output)); };
  auto out = AtomicOutput::begin(*target);
  if (!out) return cannot_write(out.error());
  if (auto w = out->write_all(text); !w) return cannot_write(w.error());
  if (auto c = out->commit(); !c) return cannot_write(c.error());
  print_out("wrote {}: {} spells\n", *args.output, file.spells.size());
  return 0;
}

}  // namespace

Runner add_spells_command(CLI::App& app) {
  auto args = std::make_shared<SpellsArgs>();
  auto* sub = app.add_subcommand("spells", "Export the spell table (0x0E00000E) as JSON");
  sub->add_option("source", args->source,
                  "A .kdr archive (record read from vuz/portal unless --namespace says otherwise), a game container "
                  "file or a loose record folder holding 0E00000E")
      ->required();
  sub->add_option("--namespace", args->namespace_label,
                  "The namespace of the archive to read the table from (default vuz/portal)")
      ->type_name("LABEL");
  sub->add_option("-o,--output", args->output,
                  "File to write (replaced only when the export succeeds); '-' or no -o writes to standard output")
      ->type_name("FILE")
      ->check(non_empty_path_check());
  sub->add_option("--fields", args->options.fields,
                  "Keys to export, separated by commas (each spell's keys come sorted in the document, whatever "
                  "order they are given in); overrides --preset")
      ->type_name("LIST");
  sub->add_option("--preset", args->options.preset, "Field list when --fields is absent: base (all) or minimal")
      ->type_name("NAME");
  // One value per occurrence (`--school 1 --school 4`), so nothing after it is taken as a school.
  sub->add_option("--school", args->options.schools,
                  "Keep spells of this raw school number, decimal; repeat the option for more schools")
      ->type_name("N")
      ->allow_extra_args(false);
  sub->add_option("--category", args->options.categories,
                  "Keep spells of this category, decimal; repeat the option for more categories")
      ->type_name("N")
      ->allow_extra_args(false);
  sub->add_flag("--compact", args->compact, "One line instead of two-space indentation");
  add_http_options(*sub, args->http);
  return {[args] { return run_spells(*args); },
          [args] { return "exporting the spell table of " + args->source; }};
}

}  // namespace kdr::cli
