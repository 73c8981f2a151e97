// The options of the commands that read archives given by URL.
#include <memory>

#include "kelvadorin/cli/command.hpp"

namespace kdr::cli {

// Binds the HTTP options to fields of `options`; the completion callback keeps a reference to
// `options`, so it must outlive the parsing of `command`.
void add_http_options(CLI::App& command, HttpOptions& options) {
  command.add_option("--timeout", options.timeout_seconds,
                     "For an http(s):// archive: fail when the server gives no byte for this many seconds, or "
                     "a request takes longer than that plus 1 second per 16 KiB")
      ->check(CLI::Range(1L, 86400L))
      ->capture_default_str();
  command.add_flag("--insecure", options.insecure,
                   "For an https:// archive: do not check the server's TLS certificate (warned about on every run)");
  // The flag's target sits on the heap and is shared with the callback, since a local bool would
  // be gone by the time the command line is parsed.
  auto verbose = std::make_shared<bool>(false);
  command.add_flag("-v,--verbose", *verbose, "For an http(s):// archive: print each request's range");
  // Runs once parsing is complete, so the trace and the warning see the final values of both
  // flags.
  command.parse_complete_callback([&options, verbose] {
    if (*verbose) options.trace = [](std::string_view line) { print_err("kdr: {}\n", line); };
    if (options.insecure)
      print_err("kdr: warning: --insecure: TLS certificates of https:// servers are not checked on this run\n");
  });
}

}  // namespace kdr::cli
