#include "kelvadorin/tools/base/shared_library.hpp"

#include <dlfcn.h>

#include <fmt/format.h>

namespace kdr {

namespace {

std::string load_error(std::string_view what) {
  const char* reason = ::dlerror();
  return fmt::format("cannot load the {}: {}", what, reason ? reason : "unknown error");
}

}  // namespace

std::expected<SharedLibrary, std::string> SharedLibrary::open(const char* soname, std::string_view what) {
  // RTLD_NOW: a library missing one of its own dependencies or symbols fails
  // here, with a message, instead of at some later call. RTLD_LOCAL: its
  // symbols are for the pointers bound here only.
  void* handle = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (!handle) return std::unexpected(load_error(what));
  return SharedLibrary(handle, std::string(what));
}

void* SharedLibrary::symbol(const char* name) {
  ::dlerror();  // clear a stale message
  void* address = ::dlsym(handle_, name);
  if (!address) error_ = load_error(what_);
  return address;
}

}  // namespace kdr
