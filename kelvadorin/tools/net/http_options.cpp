/*
 * Holds one process-wide HttpOptions, made on first use, which callers read by reference and
 * replace by value.
 */
#include "kelvadorin/tools/net/http_options.hpp"

#include <utility>


namespace kdr {

namespace {
HttpOptions& defaults() {
  static HttpOptions options;
  return options;
}
}  // namespace

const HttpOptions& default_http_options() { return defaults(); }
void set_default_http_options(HttpOptions options) { defaults() = std::move(options); }

}  // namespace kdr
