#include "kelvadorin/tools/inspect/namespace_check.hpp"

#include <set>
#include <string>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace kdr {

ToolResult<void> require_namespace(const KdrReader& reader, std::string_view label, std::string_view archive_name) {
  const NamedArchive archive[] = {{reader, archive_name}};
  return require_namespace(archive, label);
}

ToolResult<void> require_namespace(std::span<const NamedArchive> archives, std::string_view label) {
  // A label no archive could hold is wrong whatever they hold, in the
  // library's own words.
  if (auto valid = ResourceNamespace::create(label); !valid)
    return std::unexpected(ToolError::from_dat(valid.error(), valid.error().display()));
  // Labels in byte order, each once, as an archive's own spans are.
  std::set<std::string, std::less<>> held;
  std::string names;
  for (const NamedArchive& archive : archives) {
    for (const auto& span : archive.reader.namespaces()) {
      if (span.namespace_label() == label) return {};
      held.emplace(span.namespace_label());
    }
    names += fmt::format("{}{}", names.empty() ? "" : " or ", archive.name);
  }
  return std::unexpected(ToolError::coded(
      ErrorCode::NotFound,
      fmt::format("namespace '{}' is not in {}; {} {}", label, names, archives.size() == 1 ? "it holds" : "they hold",
                  held.empty() ? "no namespace" : fmt::format("{}", fmt::join(held, ", ")))));
}

}  // namespace kdr
