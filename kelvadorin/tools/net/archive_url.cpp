#include "kelvadorin/tools/net/archive_url.hpp"

#include <cctype>

#include "kelvadorin/tools/net/http_source.hpp"

namespace kdr {

bool is_archive_url(std::string_view path) {
  auto scheme = [&](std::string_view prefix) {
    if (path.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i)
      if (std::tolower(static_cast<unsigned char>(path[i])) != prefix[i]) return false;
    return true;
  };
  return scheme("http://") || scheme("https://");
}

IoResult<std::unique_ptr<ByteSource>> open_archive_url_source(const std::string& url, const HttpOptions& options) {
  auto source = HttpSource::open(url, options, kArchiveUrlHeadBytes);
  if (!source) return std::unexpected(source.error());
  return std::unique_ptr<ByteSource>(std::move(*source));
}

}  // namespace kdr
