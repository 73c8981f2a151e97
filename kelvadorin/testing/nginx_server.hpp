// A real static file server for the tests of reading archives by URL: nginx
// on 127.0.0.1 at a free port, with a configuration written for the test,
// stopped when the object goes away. Its access log tells how many requests
// a command made and for which ranges.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kdr::testing {

// How nginx runs: the tests' single logged process by default; a benchmark
// peer asks for more workers and connections and no log.
struct NginxTuning {
  int workers = 1;
  int connections = 64;
  bool access_log = true;
  bool sendfile = false;
  // Each worker kept on its own processor (worker_cpu_affinity auto).
  bool pin_workers = false;
  // Files typed by their extension as an installed nginx types them (a
  // browser runs a module script only when it is typed JavaScript).
  bool mime_types = false;
  // nginx's max_ranges: 1 makes it answer a request for several ranges with
  // the whole file, as some servers do; negative leaves nginx's default.
  int max_ranges = -1;
  // Bytes per second each answer is sent at (nginx's limit_rate); 0: as fast as it goes.
  uint64_t limit_rate = 0;
};

class NginxServer {
 public:
  // Serves the files of `root`; nginx's own files go to `scratch`. Null,
  // with the reason in `why`, when nginx cannot be started.
  static std::unique_ptr<NginxServer> start(const std::filesystem::path& root, const std::filesystem::path& scratch,
                                            std::string& why, const NginxTuning& tuning = {});
  // Runs the directives `http` gives for `ports` free ports on 127.0.0.1
  // (inside nginx's http block, beside the log and temporary folders set
  // here): a configuration of the caller's, such as a proxy's.
  static std::unique_ptr<NginxServer> start_http(const std::function<std::string(const std::vector<int>& ports)>& http,
                                                 size_t ports, const std::filesystem::path& scratch, std::string& why,
                                                 const NginxTuning& tuning = {});
  ~NginxServer();
  NginxServer(const NginxServer&) = delete;
  NginxServer& operator=(const NginxServer&) = delete;

  // The process started (with more workers: their master).
  int pid() const { return pid_; }
  // "http://127.0.0.1:PORT/<name>", at the first port or the `which`-th.
  std::string url(std::string_view name, size_t which = 0) const;
  // The requests answered since the last call, one "METHOD URI STATUS RANGE"
  // line each, from the access log.
  std::vector<std::string> take_requests();
  // The body bytes sent so far for every request but the markers
  // take_requests() sends (call it first, so that every answer is logged).
  uint64_t body_bytes_sent() const;

 private:
  NginxServer() = default;
  int pid_ = -1;
  std::vector<int> ports_;
  std::filesystem::path log_;
  std::filesystem::path bytes_log_;
  size_t log_read_ = 0;
  int barriers_ = 0;
};

// The nginx block of the README's "Serving behind a cache" section, made to
// run here: kdr serve at `kdr_port`, the caching proxy at ports[0] and the
// static host at ports[1] of 127.0.0.1, the cache in `cache` and the static
// host's root `root`. Empty, with the reason in `why`, when the README no
// longer holds the block or one of the values replaced, or holds it twice.
std::string readme_proxy_config(const std::filesystem::path& readme, int kdr_port, const std::vector<int>& ports,
                                const std::filesystem::path& cache, const std::filesystem::path& root,
                                std::string& why);

// A port on 127.0.0.1 that is bound but not listening, so a connection to it
// is refused for as long as the object lives.
class RefusingPort {
 public:
  RefusingPort();
  ~RefusingPort();
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace kdr::testing
