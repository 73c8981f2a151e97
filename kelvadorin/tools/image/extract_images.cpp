/*
 * Writes each selected texture and surface-texture entry of an archive as a PNG named by its file
 * id, in one folder per namespace label under the extraction root. Entries that yield no picture
 * are counted by reason. extract_texture_images walks the index once. picture_of_entry resolves a
 * surface to its first listed texture in the same namespace, and picture_of_texture_entry decodes
 * it, turning decode refusals into reason strings while read errors end the run. Folders written
 * to are handed to HeldFolders and flushed after the loop, and describe turns the summary into one
 * line.
 */
#include "kelvadorin/tools/image/extract_images.hpp"

#include <algorithm>
#include <cctype>
#include <string_view>
#include <variant>

#include <fmt/format.h>

#include "kelvadorin/dat/file_type/dat_file_type.hpp"
#include "kelvadorin/dat/file_type/surface_texture.hpp"
#include "kelvadorin/dat/internal/propagate.hpp"
#include "kelvadorin/tools/extract/extract_folders.hpp"
#include "kelvadorin/tools/image/png_encode.hpp"
#include "kelvadorin/tools/image/texture_lookup.hpp"

namespace kdr {

namespace {

// The reason shared by oversized records, surface listings that fail to unpack, and decode errors
// that are not a TextureDecodeError.
constexpr std::string_view kUndecodable = "undecodable record";

// "XXXXXXXX.png": the name of a picture, whose temporaries a killed run may have left.
bool is_picture_name(std::string_view name) {
  // Eight hex digits plus ".png" make the 12 characters checked; digits of either case match.
  return name.size() == 12 && name.ends_with(".png") &&
         std::all_of(name.begin(), name.begin() + 8, [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
}

// Larger than any record the tools decode: not a texture to picture.
bool too_large(const KdrEntry& entry) { return entry.size > MAX_MODEL_RECORD_BYTES; }

// A picture, or the reason a texture without one is counted under.
using PictureOrReason = std::variant<DrawnPicture, std::string>;
PictureOrReason refused(std::string_view why) { return std::string(why); }

// The picture of a texture entry, or why it has none.
ToolResult<PictureOrReason> picture_of_texture_entry(const KdrReader& reader, const KdrEntry& entry) {
  // Checked before reading, so an oversized record is never read.
  if (too_large(entry)) return refused(kUndecodable);
  auto bytes = reader.read_entry_data(entry);
  if (!bytes) return std::unexpected(ToolError::DatRead{entry.file_id, std::move(bytes.error())});
  auto picture = picture_of_texture(*bytes);
  if (picture) return PictureOrReason(std::move(*picture));
  // A TextureDecodeError carries a refusal kind whose short name becomes the count key. Any other
  // error kind falls back to kUndecodable.
  const auto* refusal = std::get_if<TextureDecodeError>(&picture.error());
  return refused(refusal ? texture_refusal_name(refusal->reason) : kUndecodable);
}

// The picture of a texture, or of a surface texture as draw_picture draws
// it: its first texture, looked up in its own namespace.
ToolResult<PictureOrReason> picture_of_entry(const KdrReader& reader, const KdrEntry& entry, bool surface) {
  if (!surface) return picture_of_texture_entry(reader, entry);
  if (too_large(entry)) return refused(kUndecodable);
  auto bytes = reader.read_entry_data(entry);
  if (!bytes) return std::unexpected(ToolError::DatRead{entry.file_id, std::move(bytes.error())});
  auto listed = SurfaceTexture::unpack(*bytes);
  if (!listed) return refused(kUndecodable);
  if (listed->textures.empty()) return refused("surface listing no texture");
  // Only the first listed texture is drawn, looked up under the surface's own label rather than
  // across all namespaces.
  auto first = reader.find_entry_in_namespace(entry.namespace_label(), listed->textures.front());
  // A missing texture is a counted refusal. Any other lookup failure ends the run and is reported
  // under the texture's id, not the surface's.
  if (!first && first.error().is<DatError::NotFound>())
    return refused("surface whose texture is not in the archive");
  if (!first) return std::unexpected(ToolError::DatRead{listed->textures.front(), std::move(first.error())});
  return picture_of_texture_entry(reader, *first);
}

}  // namespace

ToolResult<ExtractImagesSummary> extract_texture_images(const KdrReader& reader, const std::filesystem::path& dir,
                                                        const EntrySelection& selection, const RunOptions& run) {
  FileSystem& files = run.files();
  KDR_ASSIGN_OR_RETURN(const FolderPtr root, open_extract_root(files, dir));
  HeldFolders held(files);
  // The folder of the label the last picture went to: entries come grouped by label.
  std::string label;
  FolderPtr folder;
  ExtractImagesSummary summary;
  auto entries = reader.entries();
  while (true) {
    auto next = entries.next();
    if (!next) return std::unexpected(ToolError::from_dat(
        next.error(), fmt::format("cannot read the archive's index: {}", next.error().display())));
    // The iterator yields an error, an empty value at the end, or an entry. An index read error
    // ends the whole run without a flush.
    if (!*next) break;
    const KdrEntry& entry = **next;
    const bool texture = entry.type_id == dat_file_type_code(DatFileType::Texture);
    const bool surface = entry.type_id == dat_file_type_code(DatFileType::SurfaceTexture);
    // Other types and unselected entries are skipped without being read.
    if ((!texture && !surface) || !selection.selects(entry)) continue;
    KDR_ASSIGN_OR_RETURN(auto picture, picture_of_entry(reader, entry, surface));
    if (auto* why = std::get_if<std::string>(&picture)) {
      // The key is the reason text, so refusals with the same wording are summed; two short
      // textures add 2 under "data too short".
      ++summary.refused[std::move(*why)];
      continue;
    }
    const DrawnPicture& drawn = std::get<DrawnPicture>(picture);
    // Entries arrive grouped by label, so the folder is reopened only when the label changes.
    // Opening it first clears temporaries with picture names that a killed run left, before any
    // new picture goes there.
    if (!folder || entry.namespace_label() != label) {
      label = entry.namespace_label();
      KDR_ASSIGN_OR_RETURN(folder, open_label_folder(files, root, label, held));
      files.remove_abandoned_temporaries(*folder, is_picture_name);
    }
    KDR_ASSIGN_OR_RETURN(const std::string png, encode_png(drawn.image));
    KDR_TRY(write_whole_file(files, *folder, hex_id(entry.file_id) + ".png", png));
    // Each folder written to is handed to held, and held.flush() runs only after the loop, so any
    // error return inside it skips the flush.
    KDR_TRY(held.hold(folder));
    ++summary.written;
  }
  KDR_TRY(held.flush());
  return summary;
}

std::string describe(const ExtractImagesSummary& summary) {
  // Plural endings follow the counts. For example, 1 written and refusals of 2 and 1 give "1
  // picture written; no picture for 3 textures (2 data too short, 1 paletted)", with reasons in
  // the map's order.
  std::string text = fmt::format("{} picture{} written", summary.written, summary.written == 1 ? "" : "s");
  uint64_t refused = 0;
  std::string reasons;
  for (const auto& [reason, count] : summary.refused) {
    refused += count;
    reasons += fmt::format("{}{} {}", reasons.empty() ? "" : ", ", count, reason);
  }
  if (refused > 0)
    text += fmt::format("; no picture for {} texture{} ({})", refused, refused == 1 ? "" : "s", reasons);
  return text;
}

}  // namespace kdr
