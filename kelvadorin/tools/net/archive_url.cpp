/*
 * Recognises archive URLs by their scheme, rewrites a URL for display with its user information
 * and query values hidden, and opens an HttpSource for one with a default head size.
 */
#include "kelvadorin/tools/net/archive_url.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "kelvadorin/tools/net/http_source.hpp"
#include "kelvadorin/tools/text.hpp"

namespace kdr {

bool is_archive_url(std::string_view path) {
  return starts_with_ignoring_case(path, "http://") || starts_with_ignoring_case(path, "https://");
}

std::string shown_url(std::string_view url) {
  // A local path passes unchanged; past here the URL starts with a scheme, so the find of "://"
  // below cannot fail.
  if (!is_archive_url(url)) return std::string(url);
  std::string out;
  out.reserve(url.size());
  auto put = [&](std::string_view part) {
    for (const char ch : part) {
      const auto c = static_cast<unsigned char>(ch);
      if (c == '\r')
        out += "\\r";
      else if (c == '\n')
        out += "\\n";
      else if (c < 0x20 || c == 0x7F)
        out += fmt::format("\\x{:02X}", c);
      else
        out += ch;
    }
  };
  const size_t scheme_end = url.find("://") + 3;
  put(url.substr(0, scheme_end));
  std::string_view rest = url.substr(scheme_end);
  // The authority ends at the path, the query or the fragment; its user
  // information, when there is any, before its last '@'.
  const size_t authority_end = std::min(rest.find_first_of("/?#"), rest.size());
  const size_t at = rest.substr(0, authority_end).rfind('@');
  if (at != std::string_view::npos) {
    out += "***";
    rest.remove_prefix(at);
  }
  const size_t query = rest.find('?');
  const size_t fragment = rest.find('#');
  // A '?' after '#' belongs to the fragment, which is shown as it is.
  if (query == std::string_view::npos || (fragment != std::string_view::npos && fragment < query)) {
    put(rest);
    return out;
  }
  put(rest.substr(0, query + 1));
  std::string_view params = rest.substr(query + 1, fragment == std::string_view::npos ? std::string_view::npos
                                                                                        : fragment - query - 1);
  // Each parameter keeps its name; a parameter without '=' may be a token itself.
  for (size_t pos = 0;;) {
    const size_t amp = params.find('&', pos);
    const std::string_view param = params.substr(pos, amp == std::string_view::npos ? amp : amp - pos);
    const size_t eq = param.find('=');
    if (eq != std::string_view::npos) put(param.substr(0, eq + 1));
    if (!param.empty()) out += "***";
    if (amp == std::string_view::npos) break;
    out += '&';
    pos = amp + 1;
  }
  // The fragment is kept, with its control characters escaped.
  if (fragment != std::string_view::npos) put(rest.substr(fragment));
  return out;
}

IoResult<std::unique_ptr<HttpSource>> open_archive_url_source(const std::string& url, const HttpOptions& options,
                                                              uint64_t head_bytes) {
  // A head_bytes of 0 asks for kArchiveUrlHeadBytes.
  return HttpSource::open(url, options, head_bytes == 0 ? kArchiveUrlHeadBytes : head_bytes);
}

}  // namespace kdr
