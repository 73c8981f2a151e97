// Writes what the JavaScript reader's conformance tests compare with: the
// archives the C++ reader's own tests refuse, a picture archive with every
// way a texture is refused, archives with broken integrity manifests, a
// 1,000,000-entry archive, and expected.json, which records for each archive
// (these and the ones named on the command line) what the C++ toolkit reads
// from it: entries, a hash of each entry's bytes, each picture's size and
// pixel hash, integrity checks, and the text of every refusal.
//
// Usage: js_conformance_fixtures OUT_DIR [ARCHIVE.kdr ...]
// The archives named must be in OUT_DIR (expected.json names them by file name).
#include <fmt/format.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <xxhash.h>

#include "kelvadorin/dat/archive/reader.hpp"
#include "kelvadorin/dat/file_type/dat_file_type.hpp"
#include "kelvadorin/dat/file_type/integrity_manifest.hpp"
#include "kelvadorin/dat/file_type/surface_texture.hpp"
#include "kelvadorin/testing/archive_builder.hpp"
#include "kelvadorin/testing/byte_writer.hpp"
#include "kelvadorin/testing/damaged_archives.hpp"
#include "kelvadorin/testing/large_archive.hpp"
#include "kelvadorin/testing/rng.hpp"
#include "kelvadorin/testing/scale_archive.hpp"
#include "kelvadorin/testing/surface_builder.hpp"
#include "kelvadorin/testing/texture_builder.hpp"
#include "kelvadorin/tools/inspect/texture_lookup.hpp"
#include "kelvadorin/tools/inspect/entry_listing.hpp"
#include "kelvadorin/tools/inspect/entry_lookup.hpp"
#include "kelvadorin/tools/inspect/integrity.hpp"
#include "kelvadorin/tools/inspect/patch_entries.hpp"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using kdr::Bytes;
using kdr::testing::Resource;

constexpr uint32_t kLargeEntries = 1'000'000;
// Archives with more entries than this are described by a few slices of their index.
constexpr uint32_t kWholeListingMost = 50'000;

void write_file(const fs::path& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) {
    fmt::print(stderr, "js_conformance_fixtures: cannot write {}\n", path.string());
    std::exit(1);
  }
}

std::string hash_text(kdr::ByteView bytes) { return fmt::format("{:016x}", kdr::integrity_hash(bytes)); }

// The kind as kdr ls shows it: a patch's delta is "patch-delta".
json entry_fields(const kdr::KdrEntry& e, bool patch_delta) {
  return {{"namespace", std::string(e.namespace_label())}, {"fileId", e.file_id}, {"typeId", e.type_id},
          {"kind", kdr::entry_json(e, std::nullopt, patch_delta)["kind"]}, {"offset", e.offset}, {"size", e.size},
          {"compSize", e.comp_size}, {"flags", e.flags}};
}

// What reading an entry whole gives: its bytes' hash, or the toolkit's refusal.
json read_json(const kdr::KdrReader& reader, const kdr::KdrEntry& e, const std::string& name) {
  auto bytes = kdr::read_entry(reader, e, name);
  if (!bytes) return {{"error", bytes.error().display()}};
  return {{"hash", hash_text(*bytes)}};
}

// What a lookup by key then a read gives, for keys that may be absent or invalid.
json lookup_json(const kdr::KdrReader& reader, const std::string& label, uint32_t id, const std::string& name) {
  json out = {{"namespace", label}, {"fileId", id}};
  auto e = kdr::look_up_entry(reader, label, id, name);
  if (!e) {
    out["error"] = e.error().display();
    return out;
  }
  out.update(read_json(reader, *e, name));
  return out;
}

json picture_json(const kdr::KdrReader& reader, const std::string& label, uint32_t id, const std::string& name) {
  json out = {{"namespace", label}, {"fileId", id}};
  auto picture = kdr::draw_picture(reader, label, id, name);
  if (!picture) {
    out["error"] = picture.error().display();
    return out;
  }
  const auto& image = picture->image;
  out["width"] = image.width;
  out["height"] = image.height;
  out["pixels"] = hash_text(kdr::ByteView(reinterpret_cast<const std::byte*>(image.rgba.data()), image.rgba.size()));
  out["textureId"] = picture->texture_id;
  out["format"] = picture->format_raw;
  return out;
}

// What verifying an entry gives: whether the manifest lists it and the two
// hashes, or why it cannot be checked.
json verify_json(const kdr::KdrReader& reader, const kdr::KdrEntry& e, const std::string& name,
                 const kdr::IntegrityManifest* manifest) {
  json out = {{"namespace", std::string(e.namespace_label())}, {"fileId", e.file_id}};
  auto check = kdr::WholeEntryCheck::begin(reader, e, name);
  if (!check) {
    out["error"] = check.error().display();
    return out;
  }
  auto bytes = reader.read_entry_data(e);
  if (!bytes) {
    out["error"] = kdr::entry_failure(bytes.error(), e.namespace_label(), e.file_id, name).display();
    return out;
  }
  const kdr::IntegrityRecord* listed = check->checks() ? manifest->find(e.namespace_, e.file_id) : nullptr;
  const std::string actual = hash_text(*bytes);
  const std::string expected = listed ? fmt::format("{:016x}", listed->hash) : "";
  out["listed"] = listed != nullptr;
  out["ok"] = !listed || expected == actual;
  out["expected"] = listed ? json(expected) : json(nullptr);
  out["actual"] = actual;
  return out;
}

bool is_picture_key(const std::string& label, uint32_t id) {
  const auto kind = kdr::dat_file_type_of(kdr::dat_source_for_label(label), id);
  return kind == kdr::DatFileType::Texture || kind == kdr::DatFileType::SurfaceTexture;
}

// Everything the toolkit reads from one archive file.
json describe(const fs::path& path, const std::vector<std::pair<std::string, uint32_t>>& extra_keys = {}) {
  const std::string name = path.filename().string();
  json out = {{"file", name}};
  auto opened = kdr::KdrReader::open(path);
  if (!opened) {
    out["open"] = opened.error().display();
    return out;
  }
  const kdr::KdrReader& reader = *opened;
  out["open"] = "opened";
  const auto& h = reader.header();
  out["info"] = {{"length", reader.file_length()}, {"version", h.version}, {"entryCount", h.entry_count},
                 {"indexOffset", h.index_offset}, {"metadataSize", h.metadata_size},
                 {"namespaceCount", reader.namespaces().size()}};
  json spans = json::array();
  for (const auto& s : reader.namespaces())
    spans.push_back({{"label", std::string(s.namespace_label())}, {"startIndex", s.start_index}, {"entryCount", s.entry_count}});
  out["namespaces"] = spans;

  const bool whole = h.entry_count <= kWholeListingMost;
  const bool patch = kdr::is_patch_archive(reader);
  // Index positions listed: all of a small archive; of a large one its ends and middle.
  std::vector<std::pair<uint64_t, uint64_t>> slices;
  if (whole)
    slices.push_back({0, h.entry_count});
  else
    slices = {{0, 3}, {h.entry_count / 2 - 1, 2}, {h.entry_count - 2, 2}};
  json slice_json = json::array();
  json counts = json::object();
  json pictures = json::array();
  json verify = json::array();
  auto manifest = reader.integrity_manifest();
  const kdr::IntegrityManifest* listing = manifest && *manifest ? manifest->get() : nullptr;
  if (!manifest) out["manifestError"] = manifest.error().display();
  out["hasManifest"] = listing != nullptr;
  for (const auto& [first, count] : slices) {
    json entries = json::array();
    auto it = reader.entries();
    uint64_t position = 0;
    while (true) {
      auto next = it.next();
      if (!next || !*next) break;
      const kdr::KdrEntry& e = **next;
      // A patch's deltas are of no kind a filter names: their type id's kind
      // is still counted, so that its count of none is checked too.
      const bool delta = patch && kdr::is_patch_delta(e);
      if (whole) {
        const auto kind = kdr::dat_file_type_name(kdr::dat_file_type_from_code(e.type_id));
        if (kind) counts[std::string(*kind)] = counts.value(std::string(*kind), 0) + (delta ? 0 : 1);
      }
      if (position >= first && position < first + count) {
        json j = entry_fields(e, delta);
        j.update(read_json(reader, e, name));
        entries.push_back(j);
        const std::string label(e.namespace_label());
        if (whole && is_picture_key(label, e.file_id)) pictures.push_back(picture_json(reader, label, e.file_id, name));
        if (whole && (listing || !manifest)) verify.push_back(verify_json(reader, e, name, listing));
      }
      ++position;
      if (!whole && position >= first + count) break;
    }
    slice_json.push_back({{"offset", first}, {"limit", count}, {"entries", entries}});
  }
  out["slices"] = slice_json;
  if (whole) out["kinds"] = counts;
  out["pictures"] = pictures;
  out["verify"] = verify;

  json lookups = json::array();
  std::vector<std::pair<std::string, uint32_t>> keys = {
      {"", 1}, {"no/such-namespace", 1}, {std::string(33, 'x'), 1}, {"vuz/portal", 0xFFFFFFFF}, {"vuz/portal", 0}};
  keys.insert(keys.end(), extra_keys.begin(), extra_keys.end());
  for (const auto& [label, id] : keys) lookups.push_back(lookup_json(reader, label, id, name));
  out["lookups"] = lookups;
  json extra_pictures = json::array();
  for (const auto& [label, id] : extra_keys) extra_pictures.push_back(picture_json(reader, label, id, name));
  out["extraPictures"] = extra_pictures;
  return out;
}

// Every way a key can fail to be a picture, beside pictures of every format.
Bytes pictures_archive() {
  using namespace kdr::testing;
  std::vector<Resource> r;
  auto texture = [&](uint32_t id, const kdr::Texture& t) { r.push_back({"vuz/portal", id, 0x06, build_texture(t)}); };
  auto surface = [&](uint32_t id, std::vector<uint32_t> textures) {
    kdr::SurfaceTexture st;
    st.id = id;
    st.textures = std::move(textures);
    r.push_back({"vuz/portal", id, 0x05, build_surface_texture(st)});
  };
  texture(0x06000001, picture_texture(0x06000001, FORMAT_R5G6B5, gradient_picture(5, 3)));
  texture(0x06000002, make_texture(0x06000002, kdr::Texture::FORMAT_PALETTED_41, Bytes(4), 0x04000001));
  r.push_back({"vuz/portal", 0x06000003, 0x06, kdr::to_bytes("short")});
  texture(0x06000004, make_texture(0x06000004, 0x99, Bytes(16)));
  kdr::Texture no_width = make_texture(0x06000005, FORMAT_A8R8G8B8, Bytes(16));
  no_width.width = 0;
  no_width.height = 4;
  texture(0x06000005, no_width);
  kdr::Texture short_dxt = make_texture(0x06000006, FORMAT_DXT1, Bytes(8));
  short_dxt.width = short_dxt.height = 8;
  texture(0x06000006, short_dxt);
  kdr::Texture negative = make_texture(0x06000007, FORMAT_L8, {});
  negative.length = -1;
  texture(0x06000007, negative);
  texture(0x06000008, make_texture(0x06000008, kdr::Texture::FORMAT_PALETTED_101, Bytes(4), 0));
  kdr::Texture huge = make_texture(0x06000009, FORMAT_DXT5, Bytes(16));
  huge.width = huge.height = 0xFFFFFFFF;
  texture(0x06000009, huge);
  kdr::Texture cut = make_texture(0x0600000A, FORMAT_L8, Bytes(2));
  cut.length = 4;
  texture(0x0600000A, cut);
  // Partial blocks at the right and bottom edges.
  texture(0x0600000B, picture_texture(0x0600000B, FORMAT_DXT1, disc_picture(7, 5, {200, 40, 90, 255})));
  texture(0x0600000C, picture_texture(0x0600000C, FORMAT_DXT3, gradient_picture(9, 6)));
  texture(0x0600000D, picture_texture(0x0600000D, FORMAT_DXT5, ring_picture(6, 10, {20, 220, 120, 255})));
  for (const auto& t : showcase_textures(0x06F00001)) texture(t.texture.id, t.texture);
  surface(0x05000001, {0x06000001, 0x06000002});
  surface(0x05000002, {});
  surface(0x05000003, {0x06000099});
  kdr::SurfaceTexture declaring;
  declaring.id = 0x05000004;
  r.push_back({"vuz/portal", 0x05000004, 0x05, build_surface_texture_declaring(declaring, -1)});
  declaring.id = 0x05000005;
  declaring.textures = {0x06000001};
  r.push_back({"vuz/portal", 0x05000005, 0x05, build_surface_texture_declaring(declaring, 3)});
  r.push_back({"vuz/portal", 0x0A000001, 0x0A, kdr::to_bytes("RIFF")});
  r.push_back({"vuz/cell", 0xA9B4FFFF, 0xFF, kdr::to_bytes("land")});
  return build_archive(r);
}

// `resources` with the index record at `position` claiming `size` decoded
// bytes of a zstd frame: more than a record decoded into a model may hold.
Bytes claiming_size(const std::vector<Resource>& resources, size_t position, uint32_t size) {
  Bytes archive = kdr::testing::build_archive(resources, false);
  const size_t record = static_cast<size_t>(kdr::load_le<uint64_t>(archive.data() + 12) + kdr::KDR_ENTRY_SIZE * position);
  archive[record + 56] |= std::byte{kdr::FLAG_ZSTD};
  kdr::store_le<uint32_t>(archive.data() + record + 48, size);
  return archive;
}

// How a frame ends: with no checksum, the right one, or a wrong one.
enum class Checksum { None, Right, Wrong };

// One zstd frame of a raw block holding `data`, its window descriptor
// asking for 2^(10 + window_exponent) bytes, its content size stated or not.
Bytes frame(uint8_t window_exponent, std::optional<uint32_t> stated, std::string_view data,
            Checksum checksum = Checksum::None) {
  Bytes f;
  kdr::append_le<uint32_t>(f, 0xFD2FB528);
  // A four-byte content size or none; the checksum flag.
  f.push_back(std::byte{static_cast<uint8_t>((stated ? 0x80 : 0x00) | (checksum != Checksum::None ? 0x04 : 0x00))});
  f.push_back(std::byte{static_cast<uint8_t>(window_exponent << 3)});
  if (stated) kdr::append_le<uint32_t>(f, *stated);
  const uint32_t block_header = static_cast<uint32_t>(data.size() << 3) | 1;  // raw, last block
  for (int i = 0; i < 3; ++i) f.push_back(static_cast<std::byte>((block_header >> (8 * i)) & 0xFF));
  const kdr::ByteView d = kdr::as_bytes(data);
  f.insert(f.end(), d.begin(), d.end());
  if (checksum != Checksum::None) {
    const auto low = static_cast<uint32_t>(XXH64(data.data(), data.size(), 0));
    kdr::append_le<uint32_t>(f, checksum == Checksum::Right ? low : low ^ 1);
  }
  return f;
}

// Frames the zstd library decodes or refuses by what their headers ask:
// a window over 128 MiB only when it decodes them in a stream (no stated
// size, or more than it decodes at once), over 2 GiB always; a checksum that
// does not match. Each entry is stored as the frame, flagged compressed, its
// size that of the data.
Bytes frames_archive() {
  struct Case {
    uint8_t exponent;
    std::optional<uint32_t> stated;
    uint32_t size;
    Checksum checksum = Checksum::None;
  } cases[] = {{17, std::nullopt, 3}, {18, std::nullopt, 3}, {21, 3, 3}, {22, 3, 3}, {18, 100'000'000, 100'000'000},
               {10, 3, 3, Checksum::Right}, {10, 3, 3, Checksum::Wrong}, {10, std::nullopt, 3, Checksum::Wrong}};
  std::vector<Resource> resources;
  for (uint32_t i = 0; i < std::size(cases); ++i)
    resources.push_back(
        {"vuz/portal", 0x0E000001 + i, 0x0E, frame(cases[i].exponent, cases[i].stated, "abc", cases[i].checksum)});
  auto joined = [](Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const Bytes skippable = kdr::testing::bytes_of({0x50, 0x2A, 0x4D, 0x18, 2, 0, 0, 0, 7, 7});
  Bytes with_dictionary = frame(10, std::nullopt, "abc");
  with_dictionary[4] |= std::byte{0x01};  // a one-byte dictionary id, after the window descriptor
  with_dictionary.insert(with_dictionary.begin() + 6, std::byte{9});
  // Stored bytes and the size the entry claims, beyond the cases above.
  const std::pair<Bytes, uint32_t> more[] = {
      {joined(frame(17, std::nullopt, "abc"), frame(10, std::nullopt, "def")), 6},
      {joined(frame(10, 3, "abc"), frame(10, 3, "def")), 6},
      {joined(skippable, frame(10, std::nullopt, "abc")), 3},
      {joined(frame(10, std::nullopt, "abc"), skippable), 3},
      {with_dictionary, 3},
  };
  std::vector<uint32_t> sizes;
  for (const auto& c : cases) sizes.push_back(c.size);
  for (const auto& [stored, size] : more) {
    resources.push_back({"vuz/portal", 0x0E000001 + static_cast<uint32_t>(resources.size()), 0x0E, stored});
    sizes.push_back(size);
  }
  Bytes archive = kdr::testing::build_archive(resources, false);
  for (size_t i = 0; i < resources.size(); ++i) {
    const size_t record = static_cast<size_t>(kdr::load_le<uint64_t>(archive.data() + 12) + kdr::KDR_ENTRY_SIZE * i);
    archive[record + 56] |= std::byte{kdr::FLAG_ZSTD};
    kdr::store_le<uint32_t>(archive.data() + record + 48, sizes[i]);
  }
  return archive;
}

std::vector<Resource> manifest_resources() {
  return {{"vuz/portal", 0x01000001, 1, Bytes(300, std::byte{9})},
          {"vuz/portal", 0x0E000002, 0x0E, kdr::to_bytes("table")},
          {"vuz/cell", 0xA9B4FFFE, 0xFE, kdr::to_bytes("cell")}};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    fmt::print(stderr, "usage: js_conformance_fixtures OUT_DIR [ARCHIVE.kdr ...]\n");
    return 2;
  }
  const fs::path out = argv[1];
  fs::create_directories(out / "damaged");
  json archives = json::array();
  for (int i = 2; i < argc; ++i) archives.push_back(describe(out / fs::path(argv[i]).filename()));

  const fs::path pictures = out / "pictures.kdr";
  write_file(pictures, pictures_archive());
  archives.push_back(describe(pictures, {{"vuz/portal", 0x06000009}, {"vuz/cell", 0xA9B4FFFF}, {"vuz/portal", 0x0A000001}}));

  write_file(out / "frames.kdr", frames_archive());
  archives.push_back(describe(out / "frames.kdr"));

  using kdr::testing::build_archive_with_manifest;
  write_file(out / "manifest-good.kdr", build_archive_with_manifest(manifest_resources()));
  write_file(out / "manifest-tampered.kdr",
             build_archive_with_manifest(manifest_resources(), true, [](std::vector<kdr::IntegrityRecord>& records) {
               records[1].hash ^= 1;
             }));
  {
    std::vector<Resource> wrong = manifest_resources();
    wrong.push_back({std::string(kdr::CORE_NAMESPACE), kdr::IntegrityManifest::FILE_ID, 1, kdr::to_bytes("manifest?")});
    write_file(out / "manifest-wrong-type.kdr", kdr::testing::build_archive(wrong));
    wrong.back().type_id = kdr::IntegrityManifest::TYPE_ID;
    write_file(out / "manifest-garbage.kdr", kdr::testing::build_archive(wrong));
  }
  {
    // The manifest's key sorts first: kelvadorin/core before vuz/.
    std::vector<Resource> large = manifest_resources();
    large.push_back({std::string(kdr::CORE_NAMESPACE), kdr::IntegrityManifest::FILE_ID, kdr::IntegrityManifest::TYPE_ID,
                     kdr::testing::lying_frame(100, "")});
    write_file(out / "manifest-too-large.kdr", claiming_size(large, 0, kdr::MAX_MODEL_RECORD_BYTES + 1));
    write_file(out / "texture-too-large.kdr",
               claiming_size({{"vuz/portal", 0x06000001, 0x06, kdr::testing::lying_frame(100, "")}}, 0,
                             kdr::MAX_MODEL_RECORD_BYTES + 1));
  }
  {
    // The index-order form: good, a listed hash that is not the payload's,
    // a hash of the page flipped after writing, an index record changed
    // without its manifest.
    const auto indexed = kdr::testing::ManifestForm::Indexed;
    const Bytes good = build_archive_with_manifest(manifest_resources(), true, {}, indexed);
    write_file(out / "pages-good.kdr", good);
    write_file(out / "pages-tampered.kdr",
               build_archive_with_manifest(
                   manifest_resources(), true, [](std::vector<kdr::IntegrityRecord>& records) { records[1].hash ^= 1; },
                   indexed));
    auto reader = kdr::testing::open_archive_bytes(good);
    const kdr::KdrEntry m = *reader->find_entry_in_namespace(kdr::CORE_NAMESPACE, kdr::IndexedIntegrityManifest::FILE_ID);
    Bytes damaged = good;
    damaged[m.offset + 8 * (reader->header().entry_count - 1)] ^= std::byte{1};
    write_file(out / "pages-damaged.kdr", damaged);
    Bytes disagreeing = good;
    disagreeing[reader->header().index_offset + kdr::KDR_ENTRY_SIZE * (reader->header().entry_count - 1) + 36] ^= std::byte{1};
    write_file(out / "pages-disagree.kdr", disagreeing);
  }
  for (const char* name : {"manifest-good.kdr", "manifest-tampered.kdr", "manifest-wrong-type.kdr", "manifest-garbage.kdr",
                           "manifest-too-large.kdr", "texture-too-large.kdr", "pages-good.kdr", "pages-tampered.kdr",
                           "pages-damaged.kdr", "pages-disagree.kdr"})
    archives.push_back(describe(out / name));

  for (const auto& c : kdr::testing::archives_damaged_at_open()) {
    const fs::path path = out / "damaged" / fmt::format("open-{}.kdr", c.name);
    write_file(path, c.archive);
    json d = describe(path);
    d["file"] = fmt::format("damaged/{}", path.filename().string());
    archives.push_back(d);
  }
  for (const auto& c : kdr::testing::archives_damaged_at_read()) {
    const fs::path path = out / "damaged" / fmt::format("read-{}.kdr", c.name);
    write_file(path, c.archive);
    json d = describe(path, {{c.label, c.file_id}});
    d["file"] = fmt::format("damaged/{}", path.filename().string());
    archives.push_back(d);
  }

  const fs::path large = out / "large.kdr";
  kdr::testing::write_archive_with_many_entries(large, "vuz/portal", kLargeEntries);
  archives.push_back(describe(large, {{"vuz/portal", 123'456}, {"vuz/portal", kLargeEntries - 1}, {"vuz/portal", kLargeEntries}}));

  {
    // Entries above what a slice reads whole: one raw (noise), one compressed
    // (a repeating text), checked by the index-order manifest; and the same
    // with the compressed one's listed hash wrong.
    std::vector<Resource> big;
    kdr::Bytes noise(17u << 20);
    kdr::testing::Rng rng{17};
    for (auto& b : noise) b = std::byte(rng.next());
    std::string text;
    for (int i = 0; text.size() < (17u << 20); ++i) text += std::to_string(i) + " rivers of stone ";
    big.push_back({"vuz/portal", 0x0A000001, 0x0A, std::move(noise)});
    big.push_back({"vuz/portal", 0x0A000002, 0x0A, kdr::to_bytes(text)});
    const auto indexed = kdr::testing::ManifestForm::Indexed;
    write_file(out / "big-entries.kdr", build_archive_with_manifest(big, true, {}, indexed));
    write_file(out / "big-entries-tampered.kdr",
               build_archive_with_manifest(
                   big, true, [](std::vector<kdr::IntegrityRecord>& records) { records[1].hash ^= 1; }, indexed));
  }

  // Cell records at the real data's size with the index-order manifest: one
  // checked entry by URL within the request budget.
  const fs::path cells = out / "cells-million.kdr";
  // An entry of the large namespace, and one of a small namespace after it.
  kdr::testing::write_scale_archive(cells, kLargeEntries, true, kdr::testing::ManifestForm::Indexed, {.portal = 100});
  archives.push_back(describe(cells, {{std::string(kdr::testing::kScaleNamespace), kdr::testing::scale_record_id(654'321)},
                                      {std::string(kdr::testing::kScalePortalNamespace), 0x06000005}}));

  std::ofstream expected(out / "expected.json", std::ios::trunc);
  expected << json{{"archives", archives}}.dump(1) << "\n";
  if (!expected) {
    fmt::print(stderr, "js_conformance_fixtures: cannot write {}\n", (out / "expected.json").string());
    return 1;
  }
  return 0;
}
