#include "kelvadorin/tools/net/curl_library.hpp"

#include "kelvadorin/tools/base/shared_library.hpp"

// The name the library is loaded by, taken from the development package
// the build found; this one when the build could not tell.
#ifndef KDR_CURL_SONAME
#define KDR_CURL_SONAME "libcurl.so.4"
#endif

namespace kdr {

namespace {

std::expected<const CurlLibrary*, std::string> load() {
  auto library = SharedLibrary::open(KDR_CURL_SONAME, "HTTP client library");
  if (!library) return std::unexpected(std::move(library.error()));
  static CurlLibrary table;
#define KDR_CURL_BIND(name) \
  if (!library->bind(table.name, #name)) return std::unexpected(library->error());
  KDR_CURL_FUNCTIONS(KDR_CURL_BIND)
#undef KDR_CURL_BIND
  // Once per process, before any other call, and not thread-safe itself:
  // here, under the loader's once-only initialisation.
  if (const CURLcode rc = table.curl_global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK)
    return std::unexpected(std::string("cannot initialise the HTTP client library: ") + table.curl_easy_strerror(rc));
  return &table;
}

}  // namespace

const std::expected<const CurlLibrary*, std::string>& curl_library() {
  // A function's static is initialised once, by the first caller, while any
  // other waits for it.
  static const std::expected<const CurlLibrary*, std::string> loaded = load();
  return loaded;
}

}  // namespace kdr
