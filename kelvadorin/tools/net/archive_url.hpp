// Archives named by an http:// or https:// URL: the served file read in
// place with range requests.
//
// Threading: calls share no state; the source returned serves any number of
// threads.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "kelvadorin/dat/utils.hpp"
#include "kelvadorin/tools/net/http_options.hpp"

namespace kdr {

class HttpSource;

// Whether `path` names an archive by URL rather than a local file.
bool is_archive_url(std::string_view path);

// `url` as it may be shown in a message, a trace line or a report: the user
// information ("user:password@") and every query value replaced by "***", so
// that credentials and signed-URL tokens are never echoed, and control
// characters (a CR or LF that would start a new line) written as \r, \n,
// \xNN. A local path is returned as it is.
std::string shown_url(std::string_view url);

// The served file as a source for KdrReader::from_source. The first request
// fetches its head (the whole file when it is small); the reader then says
// where the metadata and index lie, and an index of at most 8 MiB is fetched
// with the metadata in one request and kept (HttpSource::will_read), while a
// larger one is read in cached pages as lookups search it. Failures name the
// URL as shown_url shows it.
// `head_bytes` asks for that much at first instead (0: kArchiveUrlHeadBytes).
IoResult<std::unique_ptr<HttpSource>> open_archive_url_source(const std::string& url, const HttpOptions& options,
                                                              uint64_t head_bytes = 0);

// How much of the file the first request asks for.
inline constexpr uint64_t kArchiveUrlHeadBytes = 256 * 1024;

}  // namespace kdr
