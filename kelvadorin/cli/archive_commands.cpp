// The archive inspection commands: info, ls, cat, verify, extract.
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "kelvadorin/cli/command.hpp"
#include "kelvadorin/tools/inspect/namespace_check.hpp"
#include "kelvadorin/tools/text.hpp"
#include "kelvadorin/tools/extract/extract.hpp"
#include "kelvadorin/tools/extract/extract_images.hpp"
#include "kelvadorin/tools/io/unflushed_file_system.hpp"
#include "kelvadorin/tools/inspect/entry_listing.hpp"
#include "kelvadorin/tools/inspect/entry_lookup.hpp"
#include "kelvadorin/tools/inspect/entry_selection.hpp"
#include "kelvadorin/tools/inspect/integrity.hpp"
#include "kelvadorin/tools/inspect/report_json.hpp"
#include "kelvadorin/tools/input/archive_open.hpp"
#include "kelvadorin/tools/io/atomic_output.hpp"
#include "kelvadorin/tools/net/archive_url.hpp"
#include "kelvadorin/tools/net/http_source.hpp"
#include "kelvadorin/tools/patch/patch_description.hpp"
#include "kelvadorin/tools/sync/patch_sync_source.hpp"

namespace kdr::cli {

namespace {

// Output is gathered into blocks of about this size before it is written.
constexpr size_t kOutputBlock = 1 << 16;

// Visits every index record in order while `fn` returns true; returns the
// reader's error text on failure.
template <class Fn>
std::optional<std::string> for_each_entry(const KdrReader& reader, Fn&& fn) {
  // Each step of the iterator either fails, with the reader's error as the result, or yields an
  // optional record. The end of the index and `fn` returning false both give nullopt, so a caller
  // that stops the walk on purpose must keep its own reason for stopping.
  auto it = reader.entries();
  while (true) {
    auto next = it.next();
    if (!next) return next.error().display();
    if (!*next || !fn(**next)) return std::nullopt;
  }
}

// Filled by the parser through the shared pointer made in add_info_command, and read by run_info
// once parsing is done.
struct InfoArgs {
  std::string path;
  HttpOptions http;
  bool json = false;
};

// With --json, a failure is a document too, so that a script reading
// standard output learns what went wrong; the message still goes to
// standard error.
int fail_report(bool json, DocumentFormat format, std::string_view archive, const ToolError& error) {
  // The document names the archive as the user wrote it, through shown_url, next to the error
  // text. The exit status still comes from the error's code by way of fail.
  if (json) print_out("{}\n", dump_report(error_document(format, {{"archive", archive}}, error.display())));
  return fail(error);
}

// The hashes are zero-padded to 16 hex digits, so 0xabc prints as "0000000000000abc".
nlohmann::ordered_json patch_identity_json(const PatchBase& identity) {
  return {{"length", identity.length},
          {"index_xxh3_64", fmt::format("{:016x}", identity.index_hash)},
          {"manifest_xxh3_64", fmt::format("{:016x}", identity.manifest_hash)}};
}

// What a patch says of itself: `result` is null while only its base can tell.
nlohmann::ordered_json patch_json(const PatchDescription& p) {
  return {{"base", patch_identity_json(p.base)},
          {"result", p.result ? patch_identity_json(*p.result) : nlohmann::ordered_json(nullptr)},
          {"whole", p.whole},
          {"deltas", p.deltas}};
}

// Open, totals and patch description run in that order, and each can fail. Every failure goes
// through fail_report, so --json still yields a document. describe_patch gives an empty optional
// for an archive that is not a patch, and the patch lines and the "patch" key are then left out.
int run_info(const InfoArgs& args) {
  auto opened = open_archive_served(args.path, {.http = args.http});
  if (!opened) return fail_report(args.json, INFO_DOCUMENT, shown_url(args.path), opened.error());
  const KdrReader& reader = opened->reader;
  const KdrHeader& h = reader.header();
  auto totals = archive_totals(reader);
  if (!totals) return fail_report(args.json, INFO_DOCUMENT, shown_url(args.path), totals.error());
  auto patch = describe_patch(reader, shown_url(args.path));
  if (!patch) return fail_report(args.json, INFO_DOCUMENT, shown_url(args.path), patch.error());
  if (args.json) {
    nlohmann::ordered_json doc = info_json(shown_url(args.path), reader, *totals);
    if (*patch) doc["patch"] = patch_json(**patch);
    if (opened->served) {
      // Traffic is read only after the totals and the patch description are done, so the counts
      // include their reads.
      const HttpTraffic http = opened->served->traffic();
      doc["http_requests"] = http.requests;
      doc["http_bytes"] = http.bytes;
    }
    print_out("{}\n", dump_report(doc));
    return 0;
  }
  print_out("archive        {}\n", shown_url(args.path));
  print_out("version        {}\n", h.version);
  print_out("file size      {}\n", reader.file_length());
  print_out("index offset   {}\n", h.index_offset);
  print_out("metadata size  {}\n", h.metadata_size);
  print_out("namespaces     {}\n", reader.namespaces().size());
  for (const auto& ns : reader.namespaces())
    print_out("  {:<32} start {:>9}  count {:>9}\n", ns.namespace_label(), ns.start_index, ns.entry_count);
  print_out("integrity      {}\n", totals->integrity_manifest ? "manifest present" : "no manifest");
  print_out("entries        {} ({} compressed)\n", totals->entries, totals->compressed);
  write_out(describe_totals(*totals));
  if (*patch) {
    const PatchDescription& p = **patch;
    print_out("patch          for {}\n", patch_identity_text(p.base));
    // A patch whose result is unknown is described in words instead of by identity.
    print_out("makes          {}\n", p.result ? patch_identity_text(*p.result)
                                               : "the archive its body describes against the base, readable only "
                                                 "with the base at hand (kdr sync PATCH BASE)");
    // Plurals follow the count: 1 gives "payload", while 0 or 2 give "payloads".
    print_out("carries        {} payload{} whole, {} delta{}\n", p.whole, p.whole == 1 ? "" : "s", p.deltas,
              p.deltas == 1 ? "" : "s");
  }
  if (opened->served) {
    const HttpTraffic http = opened->served->traffic();
    print_out("http requests  {} ({} bytes)\n", http.requests, http.bytes);
  }
  return 0;
}

// Only parsed text here. --type and --kind were checked by record_kind_check, and the parser
// refuses --json together with --jsonl.
struct LsArgs {
  std::string path;
  HttpOptions http;
  std::optional<std::string> namespace_label;
  std::optional<std::string> type_id;
  std::optional<std::string> kind;
  bool json = false;
  bool jsonl = false;
  bool hash = false;
};

// Streams the listing: each block goes out as soon as it is full, so memory
// does not grow with the index.
int run_ls(const LsArgs& args) {
  EntrySelection selection{.namespace_label = args.namespace_label};
  // Both checked while parsing.
  if (args.type_id) selection.type_id = dat_file_type_code(*parse_record_kind(*args.type_id));
  if (args.kind) selection.kind = *parse_record_kind(*args.kind);
  auto reader = open_archive(args.path, {.http = args.http});
  if (!reader) return fail(reader.error());
  // The namespace is checked before any entry is listed, so a failure here leaves standard output
  // empty.
  if (args.namespace_label)
    if (auto held = require_namespace(*reader, *args.namespace_label, shown_url(args.path)); !held)
      return fail(held.error());
  // --jsonl is tested first, but the parser never lets both flags through.
  EntryListing listing(args.jsonl  ? EntryListing::Format::JsonLines
                       : args.json ? EntryListing::Format::Json
                                   : EntryListing::Format::Text);
  // The buffer that listing.add appends to. It is written out and cleared whenever the flush rule
  // below fires.
  std::string text;
  std::optional<std::string> hash_error;
  // A patch's deltas are no records of their type id's kind.
  const bool patch = is_patch_archive(*reader);
  auto err = for_each_entry(*reader, [&](const KdrEntry& e) {
    // Only a patch archive has deltas, so for any other archive this is false.
    const bool delta = patch && is_patch_delta(e);
    // Returning true skips the record and keeps walking. A delta is dropped whenever --kind is
    // given, but --type alone still lets it through if the selection accepts it.
    if (!selection.selects(e) || (delta && selection.kind)) return true;
    std::optional<uint64_t> hash;
    if (args.hash) {
      // Hashed from the payload: a manifest's hash says what was written,
      // not what is stored now.
      auto h = entry_integrity_hash(*reader, e, nullptr);
      // Returning false stops the walk, and for_each_entry then reports nothing, so hash_error is
      // the only trace of this failure.
      if (!h) {
        hash_error = h.error().display();
        return false;
      }
      hash = *h;
    }
    // The delta flag goes to the listing, so it can show deltas apart from records.
    listing.add(e, hash, text, delta);
    // One object per line goes out line by line, for a reader that acts on each.
    if (text.size() < kOutputBlock && !args.jsonl) return true;
    // A failed write returns false and ends the walk.
    bool written = write_out(text);
    text.clear();
    return written;
  });
  // A failed write also ends the walk with nullopt, so it is checked first. It returns 1 with no
  // message here, because write_out keeps the errno for finish_output to report.
  if (output_failed()) return 1;
  // A hashing failure also ended the walk with no error from the iterator, so it must be tested
  // before `err`.
  if (hash_error) return fail(*hash_error);
  if (err) {
    write_out(text);  // what was listed before the index broke
    return fail(*err);
  }
  // Adds whatever the chosen format needs after the last entry, and the rest of the buffer goes
  // out with it in one write.
  listing.finish(text);
  return write_out(text) ? 0 : 1;
}

struct CatArgs {
  std::string path;
  HttpOptions http;
  std::string label;
  std::string id;
  std::optional<std::string> output;
  bool no_verify = false;
};

// Order matters here. The output file is begun before the archive is opened, so a bad output path
// fails before any reading starts.
int run_cat(const CatArgs& args) {
  auto id = parse_id_argument(args.id);
  // parse_id_argument has already printed the parser's message. The id was checked by
  // file_id_check while parsing.
  if (!id) return kUsageStatus;
  // Standard output is used when there is no -o, or when -o names standard output, such as "-".
  const bool to_stdout = !args.output || names_standard_output(*args.output);
  // A resource is binary; written to a terminal it only scrambles the screen.
  if (!args.output && stdout_is_terminal())
    return usage_error("refusing to write binary data to a terminal; redirect it, or give -o FILE (-o - writes it anyway)");
  std::optional<AtomicOutput> file;
  if (!to_stdout) {
    // The archive path is passed as the command's input, for check_output_path to judge the target
    // against.
    const std::filesystem::path inputs[] = {args.path};
    auto target = check_output_path(*args.output, inputs, stream_output("omit -o"));
    if (!target) return fail(target.error());
    auto begun = AtomicOutput::begin(*target);
    if (!begun) return fail(begun.error());
    file.emplace(std::move(*begun));
  }
  auto reader = open_archive(args.path, {.http = args.http});
  if (!reader) return fail(reader.error());
  auto entry = look_up_entry(*reader, args.label, *id, shown_url(args.path));
  if (!entry) return fail(entry.error());
  // Piece by piece, so an entry of any size needs a bounded buffer. Bytes
  // that do not match the manifest fail after the last piece: a file is then
  // not put in place, while standard output has had them all.
  std::optional<std::string> write_error;
  const ManifestCheck check = args.no_verify ? ManifestCheck::Unchecked : ManifestCheck::Checked;
  // The callback gets each piece in turn. A file write failure returns a generic error to
  // stream_entry and keeps the real message in write_error.
  auto streamed = stream_entry(*reader, *entry, shown_url(args.path), [&](ByteView piece) -> Status {
    if (file) {
      if (auto w = file->write_all(as_chars(piece)); !w) {
        write_error = w.error().display();
        return std::unexpected(DatError::other("output failed"));
      }
    } else if (!write_out(as_chars(piece))) {
      return std::unexpected(DatError::other("standard output failed"));
    }
    return {};
  }, check);
  // The most specific cause comes first. A standard output failure or a file write failure has
  // also made `streamed` fail with its generic text.
  if (output_failed()) return 1;
  if (write_error) return fail(*write_error);
  if (!streamed) return fail(streamed.error());
  // The file is committed only after every piece has been streamed and verified. Every earlier
  // return leaves it uncommitted.
  if (file)
    if (auto committed = file->commit(); !committed) return fail(committed.error());
  return 0;
}

// jobs starts at default_jobs() and can be overridden by -j, whose check limits it to
// 1..MAX_THREADS.
struct VerifyArgs {
  std::string path;
  HttpOptions http;
  bool json = false;
  bool quick = false;
  unsigned jobs = default_jobs();
  bool quiet = false;
};

int run_verify(const VerifyArgs& args) {
  auto reader = open_archive(args.path, {.http = args.http});
  if (!reader) return fail_report(args.json, VERIFY_DOCUMENT, shown_url(args.path), reader.error());
  ProgressDisplay progress("verifying", args.quiet);
  // Counts the failures that are shown or could be shown. In text mode a lost archive is not
  // counted, since it returns first.
  uint64_t seen = 0;
  nlohmann::ordered_json shown = nlohmann::ordered_json::array();
  VerifyReport report = verify_archive(
      *reader,
      [&](const VerifyFailure& f) {
        // A lost archive is said once, by the summary, and in the document.
        const bool lost = f.reasons.size() == 1 && f.reasons[0].problem == VerifyProblem::Transport;
        if (lost && !args.json) return;
        // Failures past VERIFY_FAILURES_SHOWN are still counted in the report but are not printed.
        if (++seen > VERIFY_FAILURES_SHOWN) return;
        // Clearing resets the meter, and the callback then ignores reports. After the first
        // printed failure, the progress line stays gone for the rest of the run.
        progress.clear();
        if (args.json)
          shown.push_back(verify_failure_json(f));
        else
          print_err("kdr: error: {}\n", f.text());
      },
      VerifyOptions{.quick = args.quick}, {.threads = args.jobs, .progress = progress.callback()});
  progress.clear();
  // Entries that failed plus manifest records that name no entry. For example, 3 failed entries
  // and 2 extra records give 5.
  const uint64_t failures = report.failed_entries + report.manifest_extra_records;
  // Warnings never change the exit status: a reader accepts what they name.
  for (const auto& warning : report.warnings) print_err("kdr: warning: {}\n", warning);
  // In JSON mode the document is printed even for a stopped check. The exit status is whatever
  // report.ok() says.
  if (args.json) {
    print_out("{}\n", dump_report(verify_json(shown_url(args.path), report, args.quick, std::move(shown))));
    if (report.stopped)
      print_err("kdr: error: {}: the check is incomplete: {}\n", shown_url(args.path),
                describe_stop(report, is_archive_url(args.path)));
    return report.ok() ? 0 : 1;
  }
  // In text mode a stopped check is reported instead of any failure summary.
  if (report.stopped) {
    progress.clear();
    return fail(fmt::format("{}: the check is incomplete: {}", shown_url(args.path),
                            describe_stop(report, is_archive_url(args.path))));
  }
  if (!report.ok()) {
    // Only the overflow beyond VERIFY_FAILURES_SHOWN is summed up here; the first ones were
    // printed as they came.
    if (failures > VERIFY_FAILURES_SHOWN)
      print_err("kdr: ... and {} more failing entries\n", failures - VERIFY_FAILURES_SHOWN);
    if (report.manifest_extra_records > 0)
      print_err("kdr: {} integrity manifest records name no entry\n", report.manifest_extra_records);
    print_err("kdr: {} of {} entries failed verification\n", report.failed_entries, report.entries);
    return 1;
  }
  // Quiet: the exit status says it all.
  if (args.quiet) return 0;
  // A quick check reads no payloads, so unlike the full check it reports no byte count.
  if (args.quick)
    print_out("{}: OK, {} in {} checked{} without reading payloads\n", shown_url(args.path),
              counted(report.entries, "entry", "entries"), counted(reader->namespaces().size(), "namespace", "namespaces"),
              report.has_manifest ? " against the integrity manifest" : "");
  else
    print_out("{}: OK, {} in {}, {} read back and verified{}\n", shown_url(args.path),
              counted(report.entries, "entry", "entries"), counted(reader->namespaces().size(), "namespace", "namespaces"),
              counted(report.bytes, "byte", "bytes"), report.has_manifest ? " against the integrity manifest" : "");
  if (!report.has_manifest) print_out("note: {}\n", VERIFY_NO_MANIFEST_NOTE);
  return 0;
}

// ids holds one entry per --id given, and each was checked by file_id_check.
struct ExtractArgs {
  std::string path;
  HttpOptions http;
  std::string dir;
  std::optional<std::string> namespace_label;
  std::vector<std::string> ids;
  std::optional<std::string> type_id;
  unsigned jobs = default_jobs();
  bool images = false;
  bool no_sync = false;
  bool quiet = false;
};

int run_extract(const ExtractArgs& args) {
  EntrySelection selection;
  selection.namespace_label = args.namespace_label;
  // The dereference relies on file_id_check having accepted each id.
  for (const auto& text : args.ids) selection.file_ids.push_back(*parse_id_argument(text));
  if (args.type_id) selection.type_id = dat_file_type_code(*parse_record_kind(*args.type_id));  // checked while parsing
  // The archive's own file, which the extraction must never replace.
  std::optional<Folder::Id> archive_file;
  // Only a regular file on disk fills archive_file. A URL, or a path that is not a regular file,
  // leaves it empty.
  if (struct stat st{}; ::stat(args.path.c_str(), &st) == 0 && S_ISREG(st.st_mode))
    archive_file = Folder::Id{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
  auto reader = open_archive(args.path, {.http = args.http});
  if (!reader) return fail(reader.error());
  if (args.namespace_label)
    if (auto held = require_namespace(*reader, *args.namespace_label, shown_url(args.path)); !held)
      return fail(held.error());
  ProgressDisplay progress("extracting", args.quiet);
  // run.file_system may point at this object, so it must live until extract_archive and
  // extract_texture_images have both returned.
  UnflushedFileSystem unflushed;
  RunOptions run{.threads = args.jobs, .progress = progress.callback()};
  // Without --no-sync, run keeps the RunOptions default for file_system.
  if (args.no_sync) run.file_system = &unflushed;
  auto summary = extract_archive(*reader, args.dir, selection, run, archive_file, shown_url(args.path));
  // The progress line is erased before the warnings and the summary are printed.
  progress.clear();
  if (!summary) return fail(summary.error());
  for (const auto& warning : summary->warnings) print_err("kdr: warning: {}\n", warning);
  if (!args.quiet) {
    print_out("extracted {} files, {} bytes, into {} (listed in {})\n", summary->files, summary->bytes, args.dir,
              EXTRACT_MANIFEST_NAME);
    // Counts files left by an earlier extraction into the same folder that this run did not write.
    if (summary->removed > 0)
      print_out("  removed {} {} of the earlier extraction there that this one did not write\n", summary->removed,
                summary->removed == 1 ? "file" : "files");
  }
  if (args.images) {
    // This runs only after the main extraction has succeeded. It uses the same file system as that
    // extraction, so --no-sync applies to the PNG files too.
    auto pictures = extract_texture_images(*reader, args.dir, selection, {.file_system = run.file_system},
                                           shown_url(args.path));
    if (!pictures) return fail(pictures.error());
    if (!args.quiet) print_out("textures as PNG: {}\n", describe(*pictures));
  }
  return 0;
}

// A record kind by name or type id, as every option taking one reads it.
const CLI::Validator& record_kind_check() {
  // Built once, on first use, and shared by every --type and --kind option in this file.
  static const CLI::Validator check = parse_check(parse_record_kind, "KIND");
  return check;
}

}  // namespace

// The arguments live in a shared pointer captured by both lambdas. The parser writes into it, and
// the lambdas read it after parsing, when the Runner is called.
Runner add_info_command(CLI::App& app) {
  auto args = std::make_shared<InfoArgs>();
  auto* sub = app.add_subcommand("info", "Show an archive's header, namespaces and totals");
  sub->add_option("archive", args->path, "The .kdr archive")->required();
  sub->add_flag("--json", args->json, "Print one JSON document");
  add_http_options(*sub, args->http);
  return {[args] { return run_info(*args); }, [args] { return "reading " + shown_url(args->path); }};
}

Runner add_ls_command(CLI::App& app) {
  auto args = std::make_shared<LsArgs>();
  // The option and flag definitions below are only recorded here; run_ls reads the values after
  // parsing.
  auto* sub = app.add_subcommand("ls", "List entries in index order: namespace, file id, type id, size, stored size");
  sub->add_option("archive", args->path, "The .kdr archive")->required();
  sub->add_option("--namespace", args->namespace_label, "Only entries of this namespace");
  sub->add_option("--type", args->type_id,
                  "Only entries of this type id: a record kind's name (setup) or a number in hexadecimal (0x02)")
      ->type_name("KIND")
      ->check(record_kind_check());
  sub->add_option("--kind", args->kind,
                  "Only entries of this record kind, as --type: " + std::string(dat_file_type_names()) +
                      ", or a type id in hexadecimal")
      ->type_name("KIND")
      ->check(record_kind_check());
  auto* json = sub->add_flag("--json", args->json, "Print one JSON array of entry objects");
  // excludes makes the parser refuse --json together with --jsonl.
  sub->add_flag("--jsonl", args->jsonl, "Print one JSON object per line, each written as soon as it is listed")
      ->excludes(json);
  sub->add_flag("--hash", args->hash,
                "Add the XXH3-64 of each entry's bytes, hashed from its payload");
  add_http_options(*sub, args->http);
  return {[args] { return run_ls(*args); }, [args] { return "listing " + shown_url(args->path); }};
}

Runner add_cat_command(CLI::App& app) {
  auto args = std::make_shared<CatArgs>();
  auto* sub = app.add_subcommand("cat", "Write one resource's bytes to standard output or a file");
  sub->add_option("archive", args->path, "The .kdr archive")->required();
  sub->add_option("namespace", args->label, "Namespace label, e.g. vuz/portal")->required();
  // file_id_check runs while parsing, so a bad id is a usage error before run_cat starts.
  sub->add_option("id", args->id, "File id in hexadecimal, with or without 0x")->required()->check(file_id_check());
  sub->add_option("-o,--output", args->output,
                  "Write the bytes to FILE (replaced only when complete); '-' writes to standard output even when "
                  "it is a terminal")
      ->type_name("FILE")
      ->check(non_empty_path_check());
  sub->add_flag("--no-verify", args->no_verify,
                "Write the bytes as stored even when they do not match the archive's integrity manifest, to look "
                "at a damaged entry");
  add_http_options(*sub, args->http);
  return {[args] { return run_cat(*args); },
          [args] { return fmt::format("reading {} {} from {}", args->label, args->id, shown_url(args->path)); }};
}

Runner add_verify_command(CLI::App& app) {
  auto args = std::make_shared<VerifyArgs>();
  auto* sub = app.add_subcommand(
      "verify", "Read back every entry and check every invariant of the format and the integrity manifest");
  sub->add_option("archive", args->path, "The .kdr archive")->required();
  sub->add_flag("--json", args->json, "Print one JSON document: counts, checks run, failing entries with reasons");
  sub->add_flag("--quick", args->quick,
                "Check the index, and against the integrity manifest when there is one (types, sizes, coverage), "
                "without reading payloads");
  // add_jobs_option limits the value to 1..MAX_THREADS and shows the default taken from
  // default_jobs.
  add_jobs_option(*sub, args->jobs, "Threads that decode and hash the payloads (the report is the same for every count)");
  sub->add_flag("-q,--quiet", args->quiet, "No progress display, and no report when the archive passes");
  add_http_options(*sub, args->http);
  return {[args] { return run_verify(*args); }, [args] { return "verifying " + shown_url(args->path); }};
}

Runner add_extract_command(CLI::App& app) {
  auto args = std::make_shared<ExtractArgs>();
  auto* sub = app.add_subcommand(
      "extract", "Write entries to DIR/<namespace>/<id>.bin and list them in DIR/manifest.json, from which "
                 "'kdr convert --from-extract DIR' writes the archive again");
  sub->add_option("archive", args->path, "The .kdr archive")->required();
  sub->add_option("dir", args->dir, "Folder to extract into")->required()->check(non_empty_path_check());
  sub->add_option("--namespace", args->namespace_label, "Only entries of this namespace");
  // allow_extra_args(false) makes each --id take exactly one value, so several ids need the option
  // repeated.
  sub->add_option("--id", args->ids, "Only the entry with this file id, in hexadecimal (repeatable)")
      ->check(file_id_check())
      ->allow_extra_args(false);
  sub->add_option("--type", args->type_id,
                  "Only entries of this type id: a record kind's name (table) or a number in hexadecimal (0x0E)")
      ->type_name("KIND")
      ->check(record_kind_check());
  add_jobs_option(*sub, args->jobs, "Threads that decode and write the files (the files are the same for every count)");
  sub->add_flag("--images", args->images,
                "Also write <id>.png beside each texture or surface texture that has a picture (not listed in the "
                "manifest)");
  // Sets only args.no_sync; run_extract then points the run's file system at an
  // UnflushedFileSystem.
  sub->add_flag("--no-sync", args->no_sync,
                "Leave writing the files to disk to the system, as tar does: faster, but a crash soon after may lose "
                "or empty files reported written (by default they are on disk when the command ends)");
  sub->add_flag("-q,--quiet", args->quiet, "No progress display and no summary");
  add_http_options(*sub, args->http);
  return {[args] { return run_extract(*args); },
          [args] { return fmt::format("extracting {} into {}", shown_url(args->path), args->dir); }};
}

}  // namespace kdr::cli
