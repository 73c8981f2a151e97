#include "kelvadorin/tools/extract/extract_images.hpp"

#include <algorithm>
#include <cctype>
#include <string_view>

#include <fmt/format.h>

#include "kelvadorin/dat/internal/propagate.hpp"
#include "kelvadorin/tools/extract/extract_folders.hpp"
#include "kelvadorin/tools/image/png_encode.hpp"
#include "kelvadorin/tools/inspect/texture_lookup.hpp"

namespace kdr {

namespace {

// "XXXXXXXX.png": the name of a picture, whose temporaries a killed run may have left.
bool is_picture_name(std::string_view name) {
  return name.size() == 12 && name.ends_with(".png") &&
         std::all_of(name.begin(), name.begin() + 8, [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
}

}  // namespace

ToolResult<ExtractImagesSummary> extract_texture_images(const KdrReader& reader, const std::filesystem::path& dir,
                                                        const EntrySelection& selection, const RunOptions& run,
                                                        std::string_view archive, uint64_t max_pixels) {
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
    if (!*next) break;
    const KdrEntry& entry = **next;
    if (!picture_kind(entry.namespace_label(), entry.file_id) || !selection.selects(entry)) continue;
    // Drawn as every front end draws a picture, bytes checked against the
    // manifest; only a refusal is counted, any other failure stops the run.
    auto drawn = try_draw_picture(reader, entry.namespace_label(), entry.file_id, archive, std::nullopt, max_pixels);
    if (!drawn) {
      if (!drawn.error().refusal) return std::unexpected(std::move(drawn.error().error));
      ++summary.refused[std::move(*drawn.error().refusal)];
      continue;
    }
    if (!folder || entry.namespace_label() != label) {
      label = entry.namespace_label();
      KDR_ASSIGN_OR_RETURN(folder, open_label_folder(files, root, label, held));
      files.remove_abandoned_temporaries(*folder, is_picture_name);
    }
    KDR_ASSIGN_OR_RETURN(const std::string png, encode_png(drawn->image));
    KDR_TRY(write_whole_file(files, *folder, hex_id(entry.file_id) + ".png", png));
    KDR_TRY(held.hold(folder));
    ++summary.written;
  }
  KDR_TRY(held.flush());
  return summary;
}

std::string describe(const ExtractImagesSummary& summary) {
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
