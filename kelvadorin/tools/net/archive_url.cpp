#include "kelvadorin/tools/net/archive_url.hpp"

#include <cctype>

#include "kelvadorin/dat/archive/format.hpp"
#include "kelvadorin/dat/coding.hpp"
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
  HttpSource& http = **source;
  const ByteView head = http.head();
  // The header's fields as the format lays them out; the reader validates
  // them again, this only decides what to fetch.
  if (head.size() >= KDR_HEADER_SIZE && std::equal(KDR_MAGIC.begin(), KDR_MAGIC.end(), head.begin())) {
    const uint32_t entry_count = load_le<uint32_t>(head.data() + 8);
    const uint64_t index_offset = load_le<uint64_t>(head.data() + 12);
    const uint32_t metadata_size = load_le<uint32_t>(head.data() + 20);
    const uint64_t index_bytes = KDR_ENTRY_SIZE * uint64_t{entry_count};
    if (metadata_size <= index_offset && index_offset <= UINT64_MAX - index_bytes) {
      const uint64_t metadata_offset = index_offset - metadata_size;
      const uint64_t index_end = index_offset + index_bytes;
      if (index_end - metadata_offset <= HttpSource::kKeptRegionBytes)
        http.keep_whole(metadata_offset, index_end);
      else
        http.keep_whole(metadata_offset, index_offset);
    }
  }
  return std::unique_ptr<ByteSource>(std::move(*source));
}

}  // namespace kdr
