// The HTTP server library (libmicrohttpd), loaded when `kdr serve` starts a
// server: no other command loads it, nor the TLS libraries it brings. Its
// functions are called through the table, under their own names
// (mhd().MHD_queue_response(...)), typed from microhttpd.h.
//
// Threading: mhd_library() may be called from any thread, the first call
// loading the library once for all; mhd() from any thread once it has.
#pragma once

#include <microhttpd.h>

#include <expected>
#include <string>

namespace kdr::serve {

// Every function of the library the server calls, once.
#define KDR_MHD_FUNCTIONS(X)                                                                                       \
  X(MHD_start_daemon) X(MHD_stop_daemon) X(MHD_add_connection) X(MHD_get_connection_info)                         \
  X(MHD_get_connection_values_n) X(MHD_lookup_connection_value_n) X(MHD_suspend_connection)                        \
  X(MHD_resume_connection) X(MHD_queue_response) X(MHD_create_response_from_callback)                              \
  X(MHD_create_response_from_buffer_with_free_callback_cls) X(MHD_set_response_options)                            \
  X(MHD_add_response_header) X(MHD_destroy_response)

struct MhdLibrary {
#define KDR_MHD_POINTER(name) decltype(&::name) name = nullptr;
  KDR_MHD_FUNCTIONS(KDR_MHD_POINTER)
#undef KDR_MHD_POINTER
};

// The library, loaded; or why it cannot be ("cannot load the HTTP server
// library: libmicrohttpd.so.12: cannot open shared object file: ..."), the
// same answer on every call.
const std::expected<const MhdLibrary*, std::string>& mhd_library();

// The library loaded by an earlier successful mhd_library(): a server that
// has started, and everything its callbacks do, only ever calls this.
const MhdLibrary& mhd();

}  // namespace kdr::serve
