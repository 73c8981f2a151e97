#include "kelvadorin/tools/net/http_options.hpp"

#include "kelvadorin/tools/net/http_client.hpp"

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
