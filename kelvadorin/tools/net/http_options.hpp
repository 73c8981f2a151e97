// How archives given as http:// or https:// URLs are fetched, and what a
// served file's fetching has cost.
//
// Threading: options and traffic are values, given to each open and copied
// out of a source.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

namespace kdr {

struct HttpOptions {
  // A connection that cannot be made, or a transfer that moves no byte, for
  // this long fails the read; so does a request that takes longer than this
  // plus one second per 16 KiB it asks for (transfer_limit_ms).
  long timeout_seconds = 30;
  // Skip the TLS certificate check. Only ever set by an explicit request,
  // which the command line repeats as a warning on every run.
  bool insecure = false;
  // When set, told one line per request: its range and what came back.
  std::function<void(std::string_view)> trace;
};

// The requests one client (one served file) has sent and the body bytes
// they brought, retries included: each source counts its own, so that
// several in one process never report each other's.
struct HttpTraffic {
  uint64_t requests = 0;
  uint64_t bytes = 0;
};

}  // namespace kdr
