// A shared library opened when it is first needed rather than when the
// program starts, so that runs which never use it do not pay for loading
// it and everything it depends on. Its functions are bound by name into
// typed pointers (declared from the library's own header), so every call
// through them is checked like a direct one. A library once opened stays
// loaded until the process ends.
//
// Threading: open() and bind() from one thread (the loader's, under its
// once-only initialisation); the pointers bound may then be used anywhere.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace kdr {

class SharedLibrary {
 public:
  // dlopen of `soname`, every symbol resolved now; fails with "cannot load
  // the <what>: <dlerror>", e.g. "cannot load the HTTP client library:
  // libcurl.so.4: cannot open shared object file: No such file or directory".
  static std::expected<SharedLibrary, std::string> open(const char* soname, std::string_view what);

  // Points `slot` at the function `name`; false, with error() saying which
  // function is missing, when the library has none of that name.
  template <class Function>
  bool bind(Function*& slot, const char* name) {
    void* address = symbol(name);
    // POSIX guarantees a data pointer from dlsym converts to a function pointer.
    slot = reinterpret_cast<Function*>(address);
    return address != nullptr;
  }

  // Why the last bind failed, in the words open() uses.
  const std::string& error() const { return error_; }

 private:
  SharedLibrary(void* handle, std::string what) : handle_(handle), what_(std::move(what)) {}
  void* symbol(const char* name);

  void* handle_;
  std::string what_;
  std::string error_;
};

}  // namespace kdr
