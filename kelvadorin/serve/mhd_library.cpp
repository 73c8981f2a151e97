#include "kelvadorin/serve/mhd_library.hpp"

#include <cstdlib>

#include "kelvadorin/tools/base/shared_library.hpp"

// The name the library is loaded by, taken from the development package
// the build found; this one when the build could not tell.
#ifndef KDR_MHD_SONAME
#define KDR_MHD_SONAME "libmicrohttpd.so.12"
#endif

namespace kdr::serve {

namespace {

std::expected<const MhdLibrary*, std::string> load() {
  auto library = SharedLibrary::open(KDR_MHD_SONAME, "HTTP server library");
  if (!library) return std::unexpected(std::move(library.error()));
  static MhdLibrary table;
#define KDR_MHD_BIND(name) \
  if (!library->bind(table.name, #name)) return std::unexpected(library->error());
  KDR_MHD_FUNCTIONS(KDR_MHD_BIND)
#undef KDR_MHD_BIND
  return &table;
}

}  // namespace

const std::expected<const MhdLibrary*, std::string>& mhd_library() {
  // A function's static is initialised once, by the first caller, while any
  // other waits for it.
  static const std::expected<const MhdLibrary*, std::string> loaded = load();
  return loaded;
}

const MhdLibrary& mhd() {
  const auto& loaded = mhd_library();
  // Reached without the library only by a server that never started: a
  // fault of this program, not of its input.
  if (!loaded) std::abort();
  return **loaded;
}

}  // namespace kdr::serve
