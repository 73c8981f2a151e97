// How archives given as http:// or https:// URLs are fetched, and what the
// fetching has cost so far in this process.
//
// Threading: options are values, given to each open; the totals may be read
// from any thread.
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

// Every request sent by this process and the body bytes received, retries included.
struct HttpTotals {
  uint64_t requests = 0;
  uint64_t bytes = 0;
};
HttpTotals http_totals();

}  // namespace kdr
