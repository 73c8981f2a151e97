#include "kelvadorin/tools/image/extract_images.hpp"

#include <fmt/format.h>

#include "kelvadorin/dat/file_type/dat_file_type.hpp"
#include "kelvadorin/dat/internal/propagate.hpp"
#include "kelvadorin/tools/image/png_encode.hpp"
#include "kelvadorin/tools/io/atomic_output.hpp"

namespace kdr {

namespace {

constexpr std::string_view kUndecodable = "undecodable record";

// Straight to AtomicOutput, without check_output_path, which would follow a
// link at the name out of the folder.
ToolResult<void> write_picture(const RgbaImage& image, const std::filesystem::path& path) {
  KDR_ASSIGN_OR_RETURN(const std::string bytes, encode_png(image));
  KDR_ASSIGN_OR_RETURN(AtomicOutput output, AtomicOutput::begin(path));
  KDR_TRY(output.write_all(bytes));
  return output.commit();
}

}  // namespace

ToolResult<ExtractImagesSummary> extract_texture_images(const KdrReader& reader, const std::filesystem::path& dir,
                                                        const EntrySelection& selection) {
  ExtractImagesSummary summary;
  auto entries = reader.entries();
  while (true) {
    auto next = entries.next();
    if (!next) return std::unexpected(ToolError::validation(
        fmt::format("cannot read the archive's index: {}", next.error().display())));
    if (!*next) break;
    const KdrEntry& entry = **next;
    if (entry.type_id != dat_file_type_code(DatFileType::Texture) || !selection.selects(entry)) continue;
    // Larger than any record the tools decode: not a texture to picture.
    if (entry.size > MAX_MODEL_RECORD_BYTES) {
      ++summary.refused[std::string(kUndecodable)];
      continue;
    }
    auto bytes = reader.read_entry_data(entry);
    if (!bytes) return std::unexpected(ToolError::DatRead{entry.file_id, std::move(bytes.error())});
    auto texture = Texture::unpack(*bytes);
    if (!texture) {
      ++summary.refused[std::string(kUndecodable)];
      continue;
    }
    auto image = decode_texture(*texture);
    if (!image) {
      ++summary.refused[std::string(texture_refusal_name(image.error().reason))];
      continue;
    }
    const auto path = dir / std::string(entry.namespace_label()) / (hex_id(entry.file_id) + ".png");
    if (auto written = write_picture(*image, path); !written)
      return std::unexpected(ToolError::validation(
          fmt::format("cannot write {}: {}", path.string(), written.error().display())));
    ++summary.written;
  }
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
