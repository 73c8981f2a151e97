#include "kelvadorin/tools/net/archive_url.hpp"

#include <cctype>

#include "kelvadorin/tools/net/http_source.hpp"
#include "kelvadorin/tools/text.hpp"

namespace kdr {

bool is_archive_url(std::string_view path) {
  return starts_with_ignoring_case(path, "http://") || starts_with_ignoring_case(path, "https://");
}

IoResult<std::unique_ptr<ByteSource>> open_archive_url_source(const std::string& url, const HttpOptions& options) {
  auto source = HttpSource::open(url, options, kArchiveUrlHeadBytes);
  if (!source) return std::unexpected(source.error());
  return std::unique_ptr<ByteSource>(std::move(*source));
}

}  // namespace kdr
