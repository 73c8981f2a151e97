#include "kelvadorin/serve/routes.hpp"

#include <charconv>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "kelvadorin/dat/resource_namespace.hpp"
#include "kelvadorin/tools/dat_shard.hpp"
#include "kelvadorin/tools/id_text.hpp"
#include "kelvadorin/tools/image/png_encode.hpp"
#include "kelvadorin/tools/image/texture_lookup.hpp"
#include "kelvadorin/tools/inspect/archive_totals.hpp"
#include "kelvadorin/tools/inspect/entry_listing.hpp"
#include "kelvadorin/tools/inspect/entry_selection.hpp"
#include "kelvadorin/tools/inspect/record_json.hpp"
#include "kelvadorin/tools/inspect/report_json.hpp"
#include "kelvadorin/serve/http_headers.hpp"
#include "kelvadorin/serve/viewer_files.hpp"

namespace kdr::serve {

namespace {

constexpr uint64_t kDefaultListLimit = 100;
constexpr uint64_t kMaxListLimit = 1000;

std::string dump(const nlohmann::ordered_json& doc) {
  return doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

std::string_view label_of(const KdrNamespaceIndexEntry& span) { return span.namespace_label(); }

const KdrNamespaceIndexEntry* find_span(const KdrReader& reader, std::string_view label) {
  for (const auto& span : reader.namespaces())
    if (label_of(span) == label) return &span;
  return nullptr;
}

// A namespace label and an id from a path, checked; or the error to answer.
struct Key {
  std::string_view label;
  uint32_t id = 0;
};
std::expected<Key, Response> parse_key(const ArchiveGeneration& archive, std::string_view text) {
  const size_t slash = text.rfind('/');
  if (slash == std::string_view::npos)
    return std::unexpected(error_response(404, "expected NAMESPACE/ID after the archive's name"));
  Key key{text.substr(0, slash), 0};
  if (auto valid = ResourceNamespace::create(key.label); !valid)
    return std::unexpected(error_response(400, fmt::format("invalid namespace label {}: {}", quoted(key.label),
                                                           valid.error().display())));
  auto id = parse_hex_u32(text.substr(slash + 1));
  if (!id) return std::unexpected(error_response(400, id.error()));
  key.id = *id;
  if (!find_span(archive.reader, key.label))
    return std::unexpected(
        error_response(404, fmt::format("namespace {} is not in {}", quoted(key.label), archive.name)));
  return key;
}

// An entry lookup that failed: 404 when the archive lacks it, 500 when the
// archive could not be read.
Response lookup_failure(const DatError& error, const ArchiveGeneration& archive, const Key& key) {
  if (error.is<DatError::NotFound>())
    return error_response(404, fmt::format("{}:0x{:08X} not found in {}", key.label, key.id, archive.name));
  return error_response(500, error.display());
}

std::string quoted_tag(std::string_view text) { return fmt::format("\"{}\"", text); }

// The ETag of an entry's decoded bytes: its integrity hash when the manifest
// lists it, so equal resources share a tag across archives; otherwise where
// it lies in which file.
std::string entry_tag(const ArchiveGeneration& archive, const KdrEntry& entry) {
  if (archive.manifest)
    if (const IntegrityRecord* record = archive.manifest->find(entry.namespace_, entry.file_id);
        record && record->type_id == entry.type_id && record->size == entry.size)
      return fmt::format("x{:016x}", record->hash);
  const FileIdentity& f = archive.identity;
  return fmt::format("e{:x}-{:x}-{:x}-{:x}-{:x}-{:x}", f.device, f.inode, f.modified_ns, entry.offset,
                     entry.comp_size, entry.flags);
}

std::string file_tag(const ArchiveGeneration& archive) {
  const FileIdentity& f = archive.identity;
  return fmt::format("f{:x}-{:x}-{:x}-{:x}", f.device, f.inode, f.size, f.modified_ns);
}

// The headers of every answer that carries an entity.
void add_entity_headers(Response& r, const std::string& etag) {
  r.add_header("ETag", etag);
  r.add_header("Accept-Ranges", "bytes");
}

// Answers with `whole` (text or a stretch of a file) as a conditional and
// range request asks: 304 when If-None-Match holds `etag`, 206 for one
// satisfiable range (unless If-Range names another tag), 416 for one past
// the end. `r` carries the entity's headers already.
Response conditional(const Request& request, Response r, const std::string& etag,
                     std::variant<std::string, FileSlice, SharedText> whole) {
  if (auto inm = request.header("If-None-Match"); inm && none_match_hits(*inm, etag)) {
    r.status = 304;
    r.body = std::string();
    return r;
  }
  std::visit([&](auto& body) { r.body = std::move(body); }, whole);
  const uint64_t length = r.body_length();
  auto range_header = request.header("Range");
  if (auto if_range = request.header("If-Range"); if_range && *if_range != etag) range_header.reset();
  const RangeRequest range = parse_range(range_header, length);
  switch (range.kind) {
    case RangeRequest::Kind::Whole:
      return r;
    case RangeRequest::Kind::Unsatisfiable: {
      Response refused = error_response(416, fmt::format("the range is past the end of the {} bytes", length));
      refused.add_header("Content-Range", fmt::format("bytes */{}", length));
      return refused;
    }
    case RangeRequest::Kind::Part:
      break;
  }
  r.status = 206;
  r.add_header("Content-Range", fmt::format("bytes {}-{}/{}", range.first, range.last, length));
  const uint64_t part = range.last - range.first + 1;
  if (auto* text = std::get_if<std::string>(&r.body)) {
    r.body = text->substr(range.first, part);
  } else if (auto* shared = std::get_if<SharedText>(&r.body)) {
    r.body = (*shared)->substr(range.first, part);
  } else {
    FileSlice& slice = std::get<FileSlice>(r.body);
    slice.offset += range.first;
    slice.length = part;
  }
  return r;
}

Response entity(const Request& request, Response r, const std::string& etag,
                std::variant<std::string, FileSlice, SharedText> whole) {
  add_entity_headers(r, etag);
  return conditional(request, std::move(r), etag, std::move(whole));
}

// A kept resource's answer: shared whole unless the request is conditional
// or asks for a range.
Response answer_with(const Request& request, std::shared_ptr<const SharedAnswer> answer) {
  Response r;
  if (!request.header("If-None-Match") && !request.header("Range")) {
    r.body = std::move(answer);
    return r;
  }
  r.headers = answer->headers();
  return conditional(request, std::move(r), answer->etag(), answer->bytes());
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

Response resource(const Request& request, const std::shared_ptr<const ArchiveGeneration>& archive,
                  std::string_view key_text) {
  const bool takes_zstd = accepts_encoding(request.header("Accept-Encoding"), "zstd");
  // Most requests are for resources asked for before: their answers are
  // kept, found by the label and id as given (only a valid label was ever
  // kept), and sent as they are.
  if (const size_t slash = key_text.rfind('/'); slash != std::string_view::npos)
    if (auto id = parse_hex_u32(key_text.substr(slash + 1)))
      if (auto answer = kept_answer(*archive, key_text.substr(0, slash), *id, takes_zstd))
        return answer_with(request, std::move(answer));
  auto key = parse_key(*archive, key_text);
  if (!key) return std::move(key.error());
  auto entry = archive->reader.find_entry_in_namespace(key->label, key->id);
  if (!entry) return lookup_failure(entry.error(), *archive, *key);
  const bool stored_form = !entry->is_zstd() || takes_zstd;
  Response r;
  r.add_header("Content-Type", "application/octet-stream");
  r.add_header("Cache-Control", std::string(Routes::kResourceCaching));
  std::string tag = entry_tag(*archive, *entry);
  if (entry->is_zstd()) {
    r.add_header("Vary", "Accept-Encoding");
    if (stored_form) {
      r.add_header("Content-Encoding", "zstd");
      tag += "-zstd";
    }
  }
  tag = quoted_tag(tag);
  SharedText bytes;
  if (stored_form) {
    // Sent as stored, without decoding.
    uint64_t end = 0;
    if (__builtin_add_overflow(entry->offset, uint64_t{entry->comp_size}, &end) || end > archive->reader.file_length())
      return error_response(500, fmt::format("{}:0x{:08X} lies past the end of {}", key->label, key->id, archive->name));
    if (entry->comp_size > ResourceCache::kLargest)
      return entity(request, std::move(r), tag, FileSlice{archive, entry->offset, entry->comp_size});
    auto stored = std::make_shared<std::string>(entry->comp_size, '\0');
    if (!archive->file->read_exact(stored->data(), stored->size(), entry->offset))
      return error_response(500, "the archive file could not be read");
    bytes = std::move(stored);
  } else {
    auto data = archive->reader.read_entry_data(*entry);
    if (!data) return error_response(500, data.error().display());
    bytes = std::make_shared<const std::string>(as_chars(*data));
  }
  add_entity_headers(r, tag);
  auto answer = std::make_shared<const SharedAnswer>(std::move(r.headers), std::move(tag), std::move(bytes),
                                                     entry->is_zstd());
  // An entry stored raw is its own decoded bytes, kept with the decoded
  // ones; a frame is kept apart from them.
  (entry->is_zstd() && stored_form ? archive->frames : archive->decoded).keep(key->label, key->id, answer);
  return answer_with(request, std::move(answer));
}

Response archive_file(const Request& request, const std::shared_ptr<const ArchiveGeneration>& archive) {
  Response r;
  r.add_header("Content-Type", "application/octet-stream");
  r.add_header("Cache-Control", std::string(Routes::kRevalidate));
  return entity(request, std::move(r), quoted_tag(file_tag(*archive)),
                FileSlice{archive, 0, archive->reader.file_length()});
}

Response info(const ArchiveGeneration& archive) {
  auto totals = archive_totals(archive.reader);
  if (!totals) return error_response(500, totals.error().display());
  return json_response(dump_report(info_json(archive.path.string(), archive.reader, *totals)) + "\n");
}

// A decimal query parameter, or the error to answer.
std::expected<uint64_t, Response> number_parameter(const Request& request, const char* name, uint64_t fallback) {
  auto text = request.query(name);
  if (!text) return fallback;
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
  if (text->empty() || ec != std::errc() || end != text->data() + text->size())
    return std::unexpected(error_response(400, fmt::format("{} must be a whole number, not {}", name, quoted(*text))));
  return value;
}

Response list(const Request& request, const ArchiveGeneration& archive) {
  EntrySelection selection;
  const KdrNamespaceIndexEntry* span = nullptr;
  if (auto label = request.query("namespace"); label && !label->empty()) {
    span = find_span(archive.reader, *label);
    if (!span) return error_response(404, fmt::format("namespace {} is not in {}", quoted(*label), archive.name));
    selection.namespace_label = std::string(*label);
  }
  if (auto kind = request.query("kind"); kind && !kind->empty()) {
    auto parsed = parse_record_kind(*kind);
    if (!parsed) return error_response(400, parsed.error());
    selection.kind = *parsed;
  }
  auto offset = number_parameter(request, "offset", 0);
  if (!offset) return std::move(offset.error());
  auto limit = number_parameter(request, "limit", kDefaultListLimit);
  if (!limit) return std::move(limit.error());
  const uint64_t shown = std::min(*limit, kMaxListLimit);
  EntryListing listing(EntryListing::Format::Json);
  std::string text;
  uint64_t matching = 0;
  auto it = span ? archive.reader.entries(*span) : archive.reader.entries();
  while (true) {
    auto next = it.next();
    if (!next) return error_response(500, next.error().display());
    if (!*next) break;
    if (!selection.selects(**next)) continue;
    if (matching >= *offset && matching - *offset < shown) listing.add(**next, std::nullopt, text);
    ++matching;
  }
  listing.finish(text);
  Response r = json_response(std::move(text));
  r.add_header("X-Total-Count", std::to_string(matching));
  return r;
}

Response show(const ArchiveGeneration& archive, std::string_view key_text) {
  auto key = parse_key(archive, key_text);
  if (!key) return std::move(key.error());
  auto data = archive.reader.get_record_for_model(key->label, key->id);
  if (!data) return lookup_failure(data.error(), archive, *key);
  const ShowKind kind = show_kind_for(key->label, key->id);
  auto json = record_to_json(kind, *data);
  if (!json)
    return error_response(500, fmt::format("cannot decode {}:0x{:08X} as {}: {}", key->label, key->id,
                                           show_kind_name(kind), json.error()));
  return json_response(dump(show_json(key->label, key->id, show_kind_name(kind), std::move(*json))));
}

Response picture(const ArchiveGeneration& archive, std::string_view key_text) {
  auto key = parse_key(archive, key_text);
  if (!key) return std::move(key.error());
  auto entry = archive.reader.find_entry_in_namespace(key->label, key->id);
  if (!entry) return lookup_failure(entry.error(), archive, *key);
  const ShowKind kind = show_kind_for(key->label, key->id);
  if (kind != ShowKind::Texture && kind != ShowKind::SurfaceTexture)
    return error_response(404, fmt::format("{}:0x{:08X} is not a texture; it is shown as {}", key->label, key->id,
                                           show_kind_name(kind)));
  auto image = read_texture_image(archive.reader, key->label, key->id);
  if (!image) return error_response(404, image.error().display());
  auto png = encode_png(*image);
  if (!png) return error_response(500, png.error().display());
  Response r;
  r.add_header("Content-Type", "image/png");
  r.add_header("Cache-Control", std::string(Routes::kResourceCaching));
  r.add_header("ETag", quoted_tag(entry_tag(archive, *entry) + "-png"));
  r.body = std::move(*png);
  return r;
}

// The keep set of a shard as JSON: each key with whether the archive holds it.
std::string keys_document(const ShardPlan& plan) {
  nlohmann::ordered_json keys = nlohmann::ordered_json::array();
  for (const ShardKey& k : plan.keys) {
    nlohmann::ordered_json key;
    key["namespace"] = k.label;
    key["file_id"] = fmt::format("0x{:08X}", k.file_id);
    key["present"] = k.present;
    keys.push_back(std::move(key));
  }
  nlohmann::ordered_json doc;
  doc["spawn"] = fmt::format("0x{:04X}", plan.spawn);
  doc["keys"] = std::move(keys);
  return dump(doc);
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
  return BuiltShard{std::string(as_chars(sink.bytes())), keys_document(*plan)};
}

Response archives_document(const ArchiveRegistry& registry) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const std::string& name : registry.names()) {
    auto archive = registry.find(name);
    if (!archive) continue;
    nlohmann::ordered_json namespaces = nlohmann::ordered_json::array();
    for (const auto& span : archive->reader.namespaces()) {
      nlohmann::ordered_json ns;
      ns["label"] = label_of(span);
      ns["entries"] = span.entry_count;
      namespaces.push_back(std::move(ns));
    }
    nlohmann::ordered_json item;
    item["name"] = name;
    item["entries"] = archive->reader.header().entry_count;
    item["namespaces"] = std::move(namespaces);
    list.push_back(std::move(item));
  }
  nlohmann::ordered_json doc;
  doc["archives"] = std::move(list);
  return json_response(dump(doc));
}

// Every named record kind with its type id, whether show decodes it and
// whether png draws it: the viewer's one source of kind names.
Response kinds_document() {
  nlohmann::ordered_json kinds = nlohmann::ordered_json::array();
  for (const DatFileType type : named_dat_file_types()) {
    auto decoder = parse_show_kind(*dat_file_type_name(type));
    nlohmann::ordered_json kind;
    kind["name"] = *dat_file_type_name(type);
    kind["type_id"] = fmt::format("0x{:08X}", dat_file_type_code(type));
    kind["decoded"] = decoder.has_value();
    kind["picture"] = decoder && (*decoder == ShowKind::Texture || *decoder == ShowKind::SurfaceTexture);
    kinds.push_back(std::move(kind));
  }
  nlohmann::ordered_json doc;
  doc["kinds"] = std::move(kinds);
  return json_response(dump(doc));
}

Response viewer_file(std::string_view name) {
  auto file = find_viewer_file(name);
  if (!file) return error_response(404, fmt::format("no viewer file {}", quoted(name)));
  Response r;
  r.add_header("Content-Type", std::string(content_type_for(name)));
  r.add_header("Cache-Control", "no-cache");
  r.body = std::string(file->bytes);
  return r;
}

}  // namespace

Response Routes::handle(const Request& request) const {
  if (request.method() != "GET" && request.method() != "HEAD") {
    Response r = error_response(405, fmt::format("method {} is not allowed; use GET or HEAD", quoted(request.method())));
    r.add_header("Allow", "GET, HEAD");
    return r;
  }
  std::string_view path = request.path();
  if (path == "/") return viewer_file("index.html");
  if (path.starts_with("/static/")) {
    path.remove_prefix(8);
    if (path.find('/') != std::string_view::npos) return error_response(404, "no such viewer file");
    return viewer_file(path);
  }
  if (path == "/a" || path == "/a/") return archives_document(archives_);
  if (path == "/kinds") return kinds_document();
  if (!path.starts_with("/a/")) return error_response(404, fmt::format("nothing is served at {}", quoted(path)));
  path.remove_prefix(3);
  const size_t slash = path.find('/');
  const std::string_view name = path.substr(0, slash);
  const std::string_view rest = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
  return archive_route(request, name, rest);
}

Response Routes::archive_route(const Request& request, std::string_view name, std::string_view rest) const {
  auto archive = archives_.find(name);
  if (!archive) return error_response(404, fmt::format("no archive is served as {}", quoted(name)));
  if (rest == "file") return archive_file(request, archive);
  if (rest == "info") return info(*archive);
  if (rest == "ls") return list(request, *archive);
  if (rest == "shard" || rest == "shard-keys") {
    std::expected<uint32_t, std::string> spawn = DEFAULT_SPAWN_LANDBLOCK;
    if (auto text = request.query("spawn")) spawn = parse_spawn_landblock(*text);
    if (!spawn) return error_response(400, spawn.error());
    auto shard = archive->shards.get(*spawn, [&](uint32_t s) { return build_shard(*archive, s); });
    if (!shard) return error_response(500, shard.error().display());
    if (rest == "shard-keys") return json_response((*shard)->keys_json);
    Response r;
    r.add_header("Content-Type", "application/octet-stream");
    r.add_header("Cache-Control", std::string(kRevalidate));
    return entity(request, std::move(r), quoted_tag(fmt::format("{}-s{:x}", file_tag(*archive), *spawn)),
                  (*shard)->archive);
  }
  if (rest.starts_with("show/")) return show(*archive, rest.substr(5));
  if (rest.starts_with("png/")) return picture(*archive, rest.substr(4));
  if (rest.empty() || rest.find('/') == std::string_view::npos)
    return error_response(404, fmt::format("nothing is served at {} in {}", quoted(rest), archive->name));
  return resource(request, archive, rest);
}

}  // namespace kdr::serve
