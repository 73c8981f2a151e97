#include "kelvadorin/serve/routes.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "kelvadorin/dat/file_type/dat_file_type.hpp"
#include "kelvadorin/dat/file_type/surface_texture.hpp"
#include "kelvadorin/dat/internal/propagate.hpp"
#include "kelvadorin/dat/resource_namespace.hpp"
#include "kelvadorin/tools/dat_shard.hpp"
#include "kelvadorin/tools/id_text.hpp"
#include "kelvadorin/tools/image/png_encode.hpp"
#include "kelvadorin/tools/inspect/texture_lookup.hpp"
#include "kelvadorin/tools/inspect/archive_totals.hpp"
#include "kelvadorin/tools/inspect/entry_listing.hpp"
#include "kelvadorin/tools/inspect/entry_lookup.hpp"
#include "kelvadorin/tools/inspect/entry_page.hpp"
#include "kelvadorin/tools/inspect/entry_selection.hpp"
#include "kelvadorin/tools/inspect/record_show.hpp"
#include "kelvadorin/tools/inspect/namespace_check.hpp"
#include "kelvadorin/tools/inspect/report_json.hpp"
#include "kelvadorin/tools/net/http_grammar.hpp"
#include "kelvadorin/serve/conditional.hpp"
#include "kelvadorin/serve/entry_stream.hpp"
#include "kelvadorin/serve/viewer_files.hpp"
#include "kelvadorin/tools/text.hpp"

namespace kdr::serve {

namespace {

constexpr uint64_t kDefaultListLimit = 100;
constexpr uint64_t kMaxListLimit = 1000;
// What `show` gives of a record without a decoder: its size and its first bytes.
constexpr size_t kShownBytes = 4096;

std::string dump(const nlohmann::ordered_json& doc) { return dump_report(doc) + "\n"; }

ToolError not_found(std::string message) { return ToolError::coded(ErrorCode::NotFound, std::move(message)); }
ToolError invalid(std::string message) { return ToolError::coded(ErrorCode::InvalidArgument, std::move(message)); }

// An id in a path: hexadecimal, "0x" allowed, but never a sign, which
// would give one resource a second path.
std::expected<uint32_t, std::string> path_id(std::string_view text) {
  if (text.starts_with('+') || text.starts_with("0x+") || text.starts_with("0X+"))
    return std::unexpected(fmt::format("invalid hex u32 {}: invalid digit found in string", quoted(text)));
  return parse_file_id(text);
}

// A namespace label and an id from a path, checked.
struct Key {
  std::string_view label;
  uint32_t id = 0;
};
ToolResult<Key> parse_key(const ArchiveGeneration& archive, std::string_view text) {
  const size_t slash = text.rfind('/');
  if (slash == std::string_view::npos)
    return std::unexpected(not_found("expected NAMESPACE/ID after the archive's name"));
  Key key{text.substr(0, slash), 0};
  // The id first, as the command's parser reads it before any archive.
  auto id = path_id(text.substr(slash + 1));
  if (!id) return std::unexpected(invalid(id.error()));
  key.id = *id;
  KDR_TRY(require_namespace(archive.reader, key.label, archive.name));
  return key;
}

// The XXH3-64 the manifest lists for an entry's decoded bytes, nullopt when
// it lists none. A page of the manifest that cannot be read or checked now
// (the file changed under the same size and time, a failing disk) is the
// request's failure, never a reason to send the bytes unchecked.
ToolResult<std::optional<uint64_t>> manifest_hash(const ArchiveGeneration& archive, const KdrEntry& entry) {
  auto listed = archive.reader.listed_integrity_hash(entry);
  if (!listed) return std::unexpected(entry_failure(listed.error(), entry.namespace_label(), entry.file_id, archive.name));
  return *listed;
}

// The ETag of an entry's decoded bytes: its integrity hash when the manifest
// lists it, so equal resources share a tag across archives; otherwise where
// it lies in which file.
std::string entry_tag(const ArchiveGeneration& archive, const KdrEntry& entry) {
  // A failure here is the read's to report; the tag then names the file.
  if (auto hash = manifest_hash(archive, entry); hash && *hash) return fmt::format("x{:016x}", **hash);
  const FileIdentity& f = archive.identity;
  return fmt::format("e{:x}-{:x}-{:x}-{:x}-{:x}-{:x}", f.device, f.inode, f.modified_ns, entry.offset,
                     entry.comp_size, entry.flags);
}

std::string file_tag(const ArchiveGeneration& archive) {
  const FileIdentity& f = archive.identity;
  return fmt::format("f{:x}-{:x}-{:x}-{:x}", f.device, f.inode, f.size, f.modified_ns);
}

// The headers of every answer that carries an entity: with them, the answer
// is conditional and ranged on its way out (see honour_conditions).
void add_entity_headers(Response& r, std::string etag) {
  r.add_header("ETag", std::move(etag));
  r.add_header("Accept-Ranges", "bytes");
}

// The kept answer for a key that suits this client, if there is one. An
// entry stored raw has one answer for every client, kept with the decoded
// ones; a compressed entry has its decoded answer and its frame's.
std::shared_ptr<const SharedAnswer> kept_answer(const ArchiveGeneration& archive, std::string_view label, uint32_t id,
                                                bool takes_zstd) {
  if (takes_zstd)
    if (auto frame = archive.frames.find(label, id)) return frame;
  auto answer = archive.decoded.find(label, id);
  if (answer && takes_zstd && answer->varies_by_encoding()) return nullptr;
  return answer;
}

Response shared(std::shared_ptr<const SharedAnswer> answer) {
  Response r;
  r.body = std::move(answer);
  return r;
}

ToolResult<Response> resource(const Request& request, const std::shared_ptr<const ArchiveGeneration>& archive,
                              std::string_view key_text) {
  const bool takes_zstd = accepts_encoding(request.header("Accept-Encoding"), "zstd");
  // Most requests are for resources asked for before: their answers are
  // kept, found by the label and id as given (only a valid label was ever
  // kept), and sent as they are.
  if (const size_t slash = key_text.rfind('/'); slash != std::string_view::npos)
    if (auto id = path_id(key_text.substr(slash + 1)))
      if (auto answer = kept_answer(*archive, key_text.substr(0, slash), *id, takes_zstd))
        return shared(std::move(answer));
  KDR_ASSIGN_OR_RETURN(const Key key, parse_key(*archive, key_text));
  KDR_ASSIGN_OR_RETURN(const KdrEntry entry, look_up_entry(archive->reader, key.label, key.id, archive->name));
  // An entry too large to keep that the manifest vouches for is decoded as
  // it is sent, so that its hash is checked on the way: sending the stored
  // bytes from the file would pass on whatever the disk holds.
  KDR_ASSIGN_OR_RETURN(const std::optional<uint64_t> listed, manifest_hash(*archive, entry));
  const bool checked_as_sent = std::max(entry.size, entry.comp_size) > ResourceCache::kLargest && listed.has_value();
  const bool stored_form = (!entry.is_zstd() || takes_zstd) && !checked_as_sent;
  Response r;
  r.add_header("Content-Type", "application/octet-stream");
  r.add_header("Cache-Control", std::string(Routes::kResourceCaching));
  std::string tag = entry_tag(*archive, entry);
  if (entry.is_zstd()) {
    r.add_header("Vary", "Accept-Encoding");
    if (stored_form) {
      r.add_header("Content-Encoding", "zstd");
      tag += "-zstd";
    }
  }
  tag = entity_tag(tag);
  SharedText bytes;
  if (stored_form) {
    // Sent as stored, without decoding. One too large to keep goes from the
    // file to the socket as it is sent, once the reader has checked that its
    // range lies in the file.
    if (entry.comp_size > ResourceCache::kLargest) {
      if (auto inside = archive->reader.check_entry_range(entry); !inside)
        return std::unexpected(entry_failure(inside.error(), key.label, key.id, archive->name));
      add_entity_headers(r, std::move(tag));
      r.body = FileSlice{archive, entry.offset, entry.comp_size};
      return r;
    }
    KDR_ASSIGN_OR_RETURN(const Bytes stored, read_stored(archive->reader, entry, archive->name));
    bytes = std::make_shared<const std::string>(as_chars(stored));
  } else if (entry.size > ResourceCache::kLargest) {
    // Too large to keep: decoded as it is sent, a piece at a time, and
    // checked against the manifest's hash on the way when it has one.
    if (auto inside = archive->reader.check_entry_range(entry); !inside)
      return std::unexpected(entry_failure(inside.error(), key.label, key.id, archive->name));
    add_entity_headers(r, std::move(tag));
    // Its place among the streams is taken once the range asked for is
    // known (see Routes::handle): a small part needs none.
    r.body = StreamedEntry{archive, entry, 0, entry.size, listed, nullptr};
    return r;
  } else {
    KDR_ASSIGN_OR_RETURN(const Bytes data, read_entry(archive->reader, entry, archive->name));
    bytes = std::make_shared<const std::string>(as_chars(data));
  }
  add_entity_headers(r, tag);
  auto answer = std::make_shared<const SharedAnswer>(std::move(r.headers), std::move(tag), std::move(bytes),
                                                     entry.is_zstd());
  // An entry stored raw is its own decoded bytes, kept with the decoded
  // ones; a frame is kept apart from them.
  (entry.is_zstd() && stored_form ? archive->frames : archive->decoded).keep(key.label, key.id, answer);
  return shared(std::move(answer));
}

// "attachment; filename=..." saving a download as `name`: an ASCII name
// for every client, and the name itself, percent-encoded, for those that
// read it.
std::string attachment(std::string_view name) {
  std::string ascii, encoded;
  for (const char c : name) {
    const auto u = static_cast<unsigned char>(c);
    const bool plain = std::isalnum(u) || c == '.' || c == '-' || c == '_';
    ascii += plain || (u >= 0x20 && u < 0x7F && c != '"' && c != '\\' && c != '%') ? c : '_';
    encoded += plain ? std::string(1, c) : fmt::format("%{:02X}", u);
  }
  return fmt::format("attachment; filename=\"{}\"; filename*=UTF-8''{}", ascii, encoded);
}

Response archive_file(const std::shared_ptr<const ArchiveGeneration>& archive) {
  Response r;
  r.add_header("Content-Type", "application/octet-stream");
  r.add_header("Content-Disposition", attachment(archive->name + ".kdr"));
  r.add_header("Cache-Control", std::string(Routes::kRevalidate));
  add_entity_headers(r, entity_tag(file_tag(*archive)));
  r.body = FileSlice{archive, 0, archive->reader.file_length()};
  return r;
}

// Counted once, when the file was opened.
Response info(const ArchiveGeneration& archive) {
  // The file's name, not where it lies on the server.
  return json_response(dump(info_json(archive.path.filename().string(), archive.reader, archive.index.totals)));
}

// A decimal query parameter.
ToolResult<uint64_t> number_parameter(const Request& request, const char* name, uint64_t fallback) {
  auto text = request.query(name);
  if (!text) return fallback;
  auto value = parse_decimal<uint64_t>(*text);
  if (!value) return std::unexpected(invalid(fmt::format("{} must be a whole number, not {}", name, quoted(*text))));
  return *value;
}

ToolResult<Response> list(const Request& request, const ArchiveGeneration& archive) {
  EntryPageQuery query;
  auto text = [&](const char* name) {
    auto value = request.query(name);
    return value && !value->empty() ? value : std::nullopt;
  };
  if (auto label = text("namespace")) query.namespace_label = std::string(*label);
  if (auto kinds = text("kind")) {
    auto parsed = parse_record_kinds(*kinds);
    if (!parsed) return std::unexpected(invalid(parsed.error()));
    query.kinds = std::move(*parsed);
  }
  if (auto id = text("id")) {
    auto parsed = parse_id_filter(*id);
    if (!parsed) return std::unexpected(invalid(parsed.error()));
    query.id_digits = std::move(*parsed);
  }
  if (auto order = text("order")) {
    auto parsed = parse_list_order(*order);
    if (!parsed) return std::unexpected(invalid(parsed.error()));
    query.order = *parsed;
  }
  KDR_ASSIGN_OR_RETURN(query.offset, number_parameter(request, "offset", 0));
  KDR_ASSIGN_OR_RETURN(const uint64_t limit, number_parameter(request, "limit", kDefaultListLimit));
  query.limit = std::min(limit, kMaxListLimit);
  // The entries of each kind in each namespace were counted when the file
  // was opened: a page in index order needs no walk past its end.
  KDR_ASSIGN_OR_RETURN(const EntryPage page,
                       list_entry_page(archive.reader, query, archive.name,
                                       [&](std::optional<size_t> span, std::optional<uint32_t> type_id) {
                                         return archive.index.count(archive.reader, span, type_id);
                                       }));
  nlohmann::ordered_json entries = nlohmann::ordered_json::array();
  for (const ListedEntry& e : page.entries) entries.push_back(entry_json(e.entry, std::nullopt, e.patch_delta));
  Response r = json_response(dump(list_json(std::move(entries))));
  r.add_header("X-Total-Count", std::to_string(page.total));
  return r;
}

// The document of `kdr show`; the warnings the command prints beside it, a
// record likely damaged or stored under another key, are in "warnings".
ToolResult<Response> show(const ArchiveGeneration& archive, std::string_view key_text) {
  KDR_ASSIGN_OR_RETURN(const Key key, parse_key(archive, key_text));
  if (show_kind_for(key.label, key.id) == ShowKind::Raw) {
    // Its size and its first bytes, read alone: the viewer reads further
    // through the resource's ranges.
    KDR_ASSIGN_OR_RETURN(const KdrEntry entry, look_up_entry(archive.reader, key.label, key.id, archive.name));
    // A record shown whole is checked against the manifest as every whole
    // read is; the first bytes of a longer one cannot be.
    auto read = entry.size <= kShownBytes ? read_entry(archive.reader, entry, archive.name)
                                          : read_entry_prefix(archive.reader, entry, archive.name, kShownBytes);
    if (!read) return std::unexpected(std::move(read.error()));
    const Bytes first = std::move(*read);
    auto record = record_to_json(ShowKind::Raw, first);
    if (!record) return std::unexpected(ToolError::coded(ErrorCode::Other, record.error()));
    (*record)["size"] = entry.size;
    return json_response(dump(show_json(key.label, key.id, show_kind_name(ShowKind::Raw), std::move(*record))));
  }
  KDR_ASSIGN_OR_RETURN(ShownRecord shown, show_record(archive.reader, key.label, key.id, archive.name));
  if (!shown.warnings.empty()) shown.document["warnings"] = shown.warnings;
  return json_response(dump(shown.document));
}

// The kept picture for a key as given in a path, if there is one: found by
// the label and id as they are (only a valid label was ever kept).
std::shared_ptr<const SharedAnswer> kept_picture(const ArchiveGeneration& archive, std::string_view key_text) {
  const size_t slash = key_text.rfind('/');
  if (slash == std::string_view::npos) return nullptr;
  auto id = path_id(key_text.substr(slash + 1));
  return id ? archive.pictures.find(key_text.substr(0, slash), *id) : nullptr;
}

// A picture is drawn and encoded once per archive file and kept with the
// resources, so a picture asked for again builds nothing.
ToolResult<Response> picture(const ArchiveGeneration& archive, std::string_view key_text) {
  if (auto answer = kept_picture(archive, key_text)) return shared(std::move(answer));
  KDR_ASSIGN_OR_RETURN(const Key key, parse_key(archive, key_text));
  KDR_ASSIGN_OR_RETURN(const DrawnPicture drawn, draw_picture(archive.reader, key.label, key.id, archive.name,
                                                               std::nullopt, Routes::kMaxPicturePixels));
  // An image the decoder made that cannot be written is this server's fault.
  auto png = encode_png(drawn.image);
  if (!png) return std::unexpected(ToolError::coded(ErrorCode::Other, png.error().display()));
  Response r;
  r.add_header("Content-Type", "image/png");
  r.add_header("Cache-Control", std::string(Routes::kResourceCaching));
  // The picture is the drawn texture's: its tag, not the key's, whose record
  // may be a surface texture naming different textures in two archives.
  std::string tag = entity_tag(entry_tag(archive, drawn.entry) + "-png");
  add_entity_headers(r, tag);
  auto answer = std::make_shared<const SharedAnswer>(std::move(r.headers), std::move(tag),
                                                     std::make_shared<const std::string>(std::move(*png)), false);
  archive.pictures.keep(key.label, key.id, answer);
  return shared(std::move(answer));
}

// The boot shard of an archive, built in memory from the reader the server
// holds. Messages name the archive file it is cut from and, for a failure
// to write, the shard as it is asked for.
ToolResult<BuiltShard> build_shard(const ArchiveGeneration& archive, uint32_t spawn) {
  auto plan = plan_boot_shard(archive.reader, spawn, false, archive.path.string());
  if (!plan) return std::unexpected(std::move(plan.error()));
  MemorySink sink;
  const std::string shard = fmt::format("/a/{}/shard?spawn=0x{:04X}", archive.name, spawn);
  auto written = write_shard_plan(archive.reader, *plan, sink, shard, {.threads = 1});
  if (!written) return std::unexpected(std::move(written.error()));
  return BuiltShard{std::string(as_chars(sink.bytes())), shard_keys_document(*plan)};
}

Response archives_document(const ArchiveRegistry& registry) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const std::string& name : registry.names())
    if (auto archive = registry.find(name)) list.push_back(archive_summary_json(name, archive->reader));
  nlohmann::ordered_json doc = document_start(ARCHIVES_DOCUMENT);
  doc["archives"] = std::move(list);
  return json_response(dump(doc));
}

ToolResult<Response> viewer_file(std::string_view name) {
  auto file = find_viewer_file(name);
  if (!file) return std::unexpected(not_found(fmt::format("no viewer file {}", quoted(name))));
  Response r;
  r.add_header("Content-Type", std::string(content_type_for(name)));
  r.add_header("Cache-Control", "no-cache");
  add_entity_headers(r, std::string(file->etag));
  r.body = std::string(file->bytes);
  return r;
}

// The document an archive's path answers with, which its failures are
// worded as; the error document for the paths that answer no document.
DocumentFormat document_of(std::string_view rest) {
  if (rest == "info") return INFO_DOCUMENT;
  if (rest == "ls") return LIST_DOCUMENT;
  if (rest == "shard-keys") return SHARD_KEYS_DOCUMENT;
  if (rest.starts_with("show/")) return SHOW_DOCUMENT;
  return ERROR_DOCUMENT;
}

// The answer while an archive's file is changed where it is, instead of
// bytes that are no longer what its index says.
Response rewriting(std::string_view name, std::string_view rest) {
  Response r = error_response(
      503, fmt::format("the archive served as {} is being changed in place; it is answered again once it is whole "
                       "(replace an archive with mv, never by writing over it)",
                       quoted(name)),
      document_of(rest), name);
  r.add_header("Retry-After", "1");
  return r;
}

// An answer that decodes an entry too large to keep as it is sent: a small
// part is decoded now and sent from memory; more takes a place among the
// streams, or is asked to come back when every place is held by a client
// that keeps up.
Response place_stream(Response r) {
  auto& streamed = std::get<StreamedEntry>(r.body);
  const std::string name = streamed.owner->name;
  if (streamed.length <= MAX_PART_WITHOUT_PLACE) {
    auto part = decode_part(streamed);
    if (!part) return error_response(part.error(), ERROR_DOCUMENT, name);
    r.body = std::move(*part);
    return r;
  }
  streamed.place = take_stream_place();
  if (streamed.place) return r;
  Response busy = error_response(
      503, fmt::format("{} entries too large to keep are being sent already; ask again shortly", MAX_ENTRY_STREAMS),
      ERROR_DOCUMENT, name);
  busy.add_header("Retry-After", "1");
  return busy;
}

}  // namespace

std::optional<std::string> CrossOrigin::allowed(std::string_view origin) const {
  for (const std::string& o : origins) {
    if (o == "*") return std::string("*");
    if (o == origin) return o;
  }
  return std::nullopt;
}

void Routes::allow_cross_origin(const Request& request, Response& r) const {
  if (cross_origin_.origins.empty()) return;
  // The answer differs by Origin: a cache must keep them apart.
  r.add_header("Vary", "Origin");
  auto origin = request.header("Origin");
  if (!origin) return;
  auto allowed = cross_origin_.allowed(*origin);
  if (!allowed) return;
  r.add_header("Access-Control-Allow-Origin", *allowed);
  // What the reader reads of an answer beyond the few headers always shown.
  r.add_header("Access-Control-Expose-Headers",
               "Content-Range, Content-Length, Accept-Ranges, ETag, Last-Modified, Content-Disposition");
}

Response Routes::handle(const Request& request) const {
  // A browser asks before a cross-origin request with a Range header.
  if (request.method() == "OPTIONS" && !cross_origin_.origins.empty() && request.header("Origin") &&
      request.header("Access-Control-Request-Method")) {
    Response r;
    r.status = 204;
    allow_cross_origin(request, r);
    r.add_header("Access-Control-Allow-Methods", "GET, HEAD");
    r.add_header("Access-Control-Allow-Headers", "Range, If-None-Match, If-Range, If-Modified-Since");
    r.add_header("Access-Control-Max-Age", "86400");
    return r;
  }
  Response r = honour_conditions(request, route(request));
  if (std::holds_alternative<StreamedEntry>(r.body)) r = place_stream(std::move(r));
  allow_cross_origin(request, r);
  return r;
}

bool Routes::is_heavy(const Request& request) const {
  std::string_view path = request.path();
  if (!path.starts_with("/a/")) return false;
  path.remove_prefix(3);
  const size_t slash = path.find('/');
  if (slash == std::string_view::npos) return false;
  const std::string_view rest = path.substr(slash + 1);
  if (rest.starts_with("png/")) {
    // A kept picture, like an unknown archive's, is answered at once.
    const ArchiveRegistry::Found found = archives_.lookup(path.substr(0, slash));
    return found.archive && !found.rewriting && !kept_picture(*found.archive, rest.substr(4));
  }
  // A part of an entry too large to keep may be decoded in the request
  // (see place_stream): a range of one not kept never holds up the
  // connections of a server thread.
  if (request.header("Range") && rest.find('/') != std::string_view::npos && !rest.starts_with("show/")) {
    const ArchiveRegistry::Found found = archives_.lookup(path.substr(0, slash));
    if (!found.archive || found.rewriting) return false;
    const size_t last = rest.rfind('/');
    const auto id = path_id(rest.substr(last + 1));
    return id && !kept_answer(*found.archive, rest.substr(0, last), *id, false);
  }
  // info is answered from what was counted when the file was opened, and
  // a page of every entry in index order reads that page alone: neither
  // waits behind pictures. A page filtered by kind or id, or ordered by
  // size, may walk a whole namespace.
  if (rest == "ls") {
    auto given = [&](const char* name) {
      auto value = request.query(name);
      return value && !value->empty() && *value != "index";
    };
    return given("kind") || given("id") || given("order");
  }
  return rest == "shard" || rest == "shard-keys";
}

Response Routes::route(const Request& request) const {
  if (request.method() != "GET" && request.method() != "HEAD") {
    Response r = error_response(405, fmt::format("method {} is not allowed; use GET or HEAD", quoted(request.method())));
    r.add_header("Allow", "GET, HEAD");
    return r;
  }
  std::string_view path = request.path();
  auto answered = [](ToolResult<Response> r) { return r ? std::move(*r) : error_response(r.error()); };
  if (path == "/") return answered(viewer_file("index.html"));
  if (path.starts_with("/static/")) {
    // Looked up by the whole name in the compiled-in table, never on disk:
    // the reader's files and its dependencies sit in folders below /static/.
    path.remove_prefix(8);
    return answered(viewer_file(path));
  }
  if (path == "/a" || path == "/a/") return archives_document(archives_);
  if (path == "/kinds") return json_response(dump(kinds_json()));
  if (!path.starts_with("/a/")) return error_response(not_found(fmt::format("nothing is served at {}", quoted(path))));
  path.remove_prefix(3);
  const size_t slash = path.find('/');
  const std::string_view name = path.substr(0, slash);
  const std::string_view rest = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
  auto r = archive_route(request, name, rest);
  return r ? std::move(*r) : error_response(r.error(), document_of(rest), name);
}

ToolResult<Response> Routes::archive_route(const Request& request, std::string_view name, std::string_view rest) const {
  const ArchiveRegistry::Found found = archives_.lookup(name);
  if (!found.archive) return std::unexpected(not_found(fmt::format("no archive is served as {}", quoted(name))));
  if (found.rewriting) return rewriting(name, rest);
  auto answer = archive_answer(request, found.archive, rest);
  // A read that failed because the file changed under it is the same case.
  if (!answer && answer.error().code() != ErrorCode::NotFound && answer.error().code() != ErrorCode::InvalidArgument &&
      answer.error().code() != ErrorCode::InvalidNamespace && found.archive->changed_in_place())
    return rewriting(name, rest);
  return answer;
}

ToolResult<Response> Routes::archive_answer(const Request& request,
                                            const std::shared_ptr<const ArchiveGeneration>& archive,
                                            std::string_view rest) const {
  if (rest == "file") return archive_file(archive);
  if (rest == "info") return info(*archive);
  if (rest == "ls") return list(request, *archive);
  if (rest == "shard" || rest == "shard-keys") {
    std::expected<uint32_t, std::string> spawn = DEFAULT_SPAWN_LANDBLOCK;
    if (auto text = request.query("spawn")) spawn = parse_spawn_landblock(*text);
    if (!spawn) return std::unexpected(invalid(spawn.error()));
    auto shard = archive->shards.get(*spawn, [&](uint32_t s) { return build_shard(*archive, s); });
    if (!shard) return std::unexpected(std::move(shard.error()));
    if (rest == "shard-keys") return json_response((*shard)->keys_json);
    Response r;
    r.add_header("Content-Type", "application/octet-stream");
    r.add_header("Content-Disposition", attachment(archive->name + "-shard.kdr"));
    r.add_header("Cache-Control", std::string(kRevalidate));
    add_entity_headers(r, entity_tag(fmt::format("{}-s{:x}", file_tag(*archive), *spawn)));
    r.body = (*shard)->archive;
    return r;
  }
  if (rest.starts_with("show/")) return show(*archive, rest.substr(5));
  if (rest.starts_with("png/")) return picture(*archive, rest.substr(4));
  if (rest.empty() || rest.find('/') == std::string_view::npos)
    return std::unexpected(not_found(fmt::format("nothing is served at {} in {}", quoted(rest), archive->name)));
  return resource(request, archive, rest);
}

}  // namespace kdr::serve
