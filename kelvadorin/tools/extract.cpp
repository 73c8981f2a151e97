#include "kelvadorin/tools/extract.hpp"

#include "kelvadorin/tools/atomic_output.hpp"

namespace kdr {

bool is_safe_relative_label(std::string_view label) {
  if (label.empty() || label.front() == '/' || label.find('\\') != std::string_view::npos) return false;
  size_t start = 0;
  while (start <= label.size()) {
    size_t slash = label.find('/', start);
    std::string_view part = label.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return true;
}

ToolResult<ExtractSummary> extract_archive(const KdrReader& reader, const std::filesystem::path& dir,
                                           std::optional<std::string_view> namespace_label) {
  std::vector<const KdrNamespaceIndexEntry*> chosen;
  for (const auto& span : reader.namespaces()) {
    if (namespace_label && span.namespace_label() != *namespace_label) continue;
    if (!is_safe_relative_label(span.namespace_label()))
      return std::unexpected(ToolError::validation(fmt::format(
          "refusing to extract namespace '{}': it is not a safe relative folder name", span.namespace_label())));
    chosen.push_back(&span);
  }
  ExtractSummary summary;
  for (const auto* span : chosen) {
    std::filesystem::path folder = dir / std::string(span->namespace_label());
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return std::unexpected(ToolError(IoError::other(fmt::format("cannot create {}: {}", folder.string(), ec.message()))));
    auto it = reader.entries(*span);
    while (true) {
      auto next = it.next();
      if (!next) return std::unexpected(ToolError(ToolError::DatRead{0, next.error()}));
      if (!*next) break;
      auto data = reader.read_entry_data(**next);
      if (!data) return std::unexpected(ToolError(ToolError::DatRead{(*next)->file_id, data.error()}));
      KDR_ASSIGN_OR_RETURN(AtomicOutput out, AtomicOutput::begin(folder / (hex_id((*next)->file_id) + ".bin")));
      KDR_TRY(out.write_all(as_chars(*data)));
      KDR_TRY(out.commit());
      ++summary.files;
      summary.bytes += data->size();
    }
  }
  return summary;
}

}  // namespace kdr
