// The HTTP client library (libcurl), loaded when the first URL is opened:
// a program that reads local archives only never loads it, nor the TLS and
// other libraries it brings. Its functions are called through the table,
// under their own names (lib.curl_easy_perform(...)), typed from curl.h.
//
// Threading: curl_library() may be called from any thread; the first call
// loads and initialises the library (curl_global_init) once for all.
#pragma once

#include <curl/curl.h>

#include <expected>
#include <string>

namespace kdr {

// Every function of the library the client calls, once.
#define KDR_CURL_FUNCTIONS(X)                                                                                      \
  X(curl_global_init)                                                                                             \
  X(curl_easy_init) X(curl_easy_cleanup) X(curl_easy_reset) X(curl_easy_setopt) X(curl_easy_getinfo)            \
  X(curl_easy_strerror) X(curl_multi_init) X(curl_multi_cleanup) X(curl_multi_add_handle)                        \
  X(curl_multi_remove_handle) X(curl_multi_perform) X(curl_multi_poll) X(curl_multi_info_read)                   \
  X(curl_slist_append) X(curl_slist_free_all) X(curl_url) X(curl_url_cleanup) X(curl_url_set) X(curl_url_strerror)

struct CurlLibrary {
#define KDR_CURL_POINTER(name) decltype(&::name) name = nullptr;
  KDR_CURL_FUNCTIONS(KDR_CURL_POINTER)
#undef KDR_CURL_POINTER
};

// The library, loaded and initialised; or why it cannot be ("cannot load the
// HTTP client library: libcurl.so.4: cannot open shared object file: ..."),
// the same answer on every call.
const std::expected<const CurlLibrary*, std::string>& curl_library();

}  // namespace kdr
