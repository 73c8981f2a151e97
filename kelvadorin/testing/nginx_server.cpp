/*
 * Runs a private nginx for tests and reads what it logged. start_http picks free loopback ports,
 * writes a config under scratch/nginx, forks nginx in the foreground and polls until every port
 * accepts connections, trying up to five times. The returned NginxServer owns the process id and
 * ends the process in its destructor. body_bytes_sent and take_requests read the two access logs
 * the config names; take_requests first sends a marker request so the log has caught up.
 * readme_proxy_config turns the README's cache example into runnable config text, and RefusingPort
 * holds a port that nobody answers on.
 */
#include "kelvadorin/testing/nginx_server.hpp"

#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "kelvadorin/testing/run_command.hpp"

namespace kdr::testing {

namespace {

// A port free right now: bound to 0 and released. nginx is then started on
// it, and another is tried should something take it in between.
int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zero means no port was found, and callers skip it.
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
    port = ntohs(addr.sin_port);
  ::close(fd);
  return port;
}

bool accepts_connections(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  // Each check opens a fresh connection and closes it at once; success means something is
  // listening.
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

std::filesystem::path nginx_binary() {
  // Returns the first of two fixed install paths, or an empty path when neither exists.
  for (const char* p : {"/usr/sbin/nginx", "/usr/bin/nginx"})
    if (std::filesystem::exists(p)) return p;
  return {};
}

// Workers started by a master running as root would run as an unprivileged
// user that cannot read a private scratch folder: they run as the caller.
std::string worker_user(const NginxTuning& tuning) {
  // With one worker, master_process is off and no workers are forked. A caller not running as root
  // cannot switch user. In both cases no user line is written.
  if (tuning.workers <= 1 || ::geteuid() != 0) return "";
  const passwd* user = ::getpwuid(::geteuid());
  return user ? fmt::format("user {};\n", user->pw_name) : "";
}

}  // namespace

std::unique_ptr<NginxServer> NginxServer::start(const std::filesystem::path& root,
                                                const std::filesystem::path& scratch, std::string& why,
                                                const NginxTuning& tuning) {
  // Made absolute so the config's root does not depend on the working directory.
  const std::filesystem::path absolute_root = std::filesystem::absolute(root);
  return start_http(
      [&](const std::vector<int>& ports) {
        return fmt::format("  server {{ listen 127.0.0.1:{}; root {}; }}\n", ports[0], absolute_root.string());
      },
      1, scratch, why, tuning);
}

std::unique_ptr<NginxServer> NginxServer::start_http(
    const std::function<std::string(const std::vector<int>& ports)>& http, size_t port_count,
    const std::filesystem::path& scratch, std::string& why, const NginxTuning& tuning) {
  const std::filesystem::path binary = nginx_binary();
  if (binary.empty()) {
    why = "nginx is not installed (scripts/install-deps.sh installs it)";
    return nullptr;
  }
  // Everything nginx writes goes under this one absolute folder: config, pid, logs and temp files.
  const std::filesystem::path prefix = std::filesystem::absolute(scratch / "nginx");
  std::filesystem::create_directories(prefix / "tmp");
  // Each of the five attempts uses fresh ports, since a port that was free when probed can be
  // taken before nginx binds it.
  for (int attempt = 0; attempt < 5; ++attempt) {
    std::vector<int> ports;
    // Each free when asked, and no two the same: the system may hand out a
    // port it has just taken back.
    for (int tries = 0; ports.size() < std::max<size_t>(port_count, 1) && tries < 100; ++tries)
      if (const int p = free_port(); p > 0 && std::find(ports.begin(), ports.end(), p) == ports.end()) ports.push_back(p);
    // Even with port_count 0, one port is taken, because the first port names the config, pid and
    // logs and receives the barrier requests.
    if (ports.size() < std::max<size_t>(port_count, 1)) continue;
    const int port = ports[0];
    // Logs and config are named by the first port, so attempts do not overwrite one another's
    // files. The ranges-format log serves take_requests and the sent-format log serves
    // body_bytes_sent; with access_log off, both readers find nothing. max_ranges is set only when
    // 0 or more, limit_rate only when above 0, and mime types only when the system file exists.
    const std::filesystem::path log = prefix / fmt::format("access-{}.log", port);
    const std::filesystem::path bytes_log = prefix / fmt::format("bytes-{}.log", port);
    // In the foreground (one process unless more workers are asked for), so
    // the caller owns it and stops it by its id.
    const std::string config = fmt::format(
        "{7}daemon off;\nmaster_process {3};\nworker_processes {4};\n{8}pid {0}/nginx-{1}.pid;\nerror_log {0}/error.log;\n"
        "events {{ worker_connections {5}; }}\n"
        "http {{\n"
        "  log_format ranges '$request_method $uri $status $http_range';\n"
        "  log_format sent '$uri $body_bytes_sent';\n"
        "  access_log {2};\n{10}  sendfile {6};\n{11}"
        "  client_body_temp_path {0}/tmp; proxy_temp_path {0}/tmp; fastcgi_temp_path {0}/tmp;\n"
        "  uwsgi_temp_path {0}/tmp; scgi_temp_path {0}/tmp;\n"
        "{12}  default_type application/octet-stream;\n"
        "  keepalive_requests 100000;\n"
        "{9}"
        "}}\n",
        prefix.string(), port, tuning.access_log ? log.string() + " ranges" : std::string("off"),
        tuning.workers > 1 ? "on" : "off", tuning.workers, tuning.connections, tuning.sendfile ? "on" : "off",
        worker_user(tuning), tuning.pin_workers ? "worker_cpu_affinity auto;\n" : "", http(ports),
        tuning.access_log ? fmt::format("  access_log {} sent;\n", bytes_log.string()) : std::string(),
        (tuning.max_ranges >= 0 ? fmt::format("  max_ranges {};\n", tuning.max_ranges) : std::string()) +
            (tuning.limit_rate > 0 ? fmt::format("  limit_rate {};\n", tuning.limit_rate) : std::string()),
        tuning.mime_types && std::filesystem::exists("/etc/nginx/mime.types") ? "  include /etc/nginx/mime.types;\n" : "");
    const std::filesystem::path conf = prefix / fmt::format("nginx-{}.conf", port);
    write_file(conf, config);
    const pid_t pid = ::fork();
    if (pid < 0) {
      why = "fork failed";
      return nullptr;
    }
    if (pid == 0) {
      // The child runs nginx with the prefix, config and error log. If exec fails, _exit(127) ends
      // the child without running the parent's exit handlers.
      const std::string p = prefix.string(), c = conf.string(), e = (prefix / "error.log").string();
      ::execl(binary.c_str(), "nginx", "-p", p.c_str(), "-c", c.c_str(), "-e", e.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Polls up to 500 times, 10 ms apart, about 5 seconds. An nginx that exits is reaped and the
    // next attempt starts; one that never answers is killed and reaped.
    for (int i = 0; i < 500; ++i) {
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) break;  // it gave up: try other ports
      if (std::all_of(ports.begin(), ports.end(), accepts_connections)) {
        std::unique_ptr<NginxServer> server(new NginxServer());
        server->pid_ = pid;
        server->ports_ = ports;
        server->log_ = log;
        server->bytes_log_ = bytes_log;
        return server;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  // Reached only after all five attempts have failed; the error log's text is included.
  why = "nginx did not start; see " + (prefix / "error.log").string() + ": " + read_file(prefix / "error.log");
  return nullptr;
}

NginxServer::~NginxServer() {
  // Sends SIGTERM and then waits, so the process is reaped and its ports are free before the next
  // test.
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
}

std::string NginxServer::url(std::string_view name, size_t which) const {
  // `which` indexes the ports through at, so an index past them throws std::out_of_range.
  return fmt::format("http://127.0.0.1:{}/{}", ports_.at(which), name);
}

uint64_t NginxServer::body_bytes_sent() const {
  // Sums the last space-separated field of each line in the bytes log, skipping barrier requests:
  // lines "/a 100" and "/b 20" give 120. The whole log is read on each call, so the total counts
  // from the start, not from the last take_requests.
  uint64_t total = 0;
  const std::string text = std::filesystem::exists(bytes_log_) ? read_file(bytes_log_) : std::string();
  size_t at = 0;
  while (at < text.size()) {
    const size_t end = std::min(text.find('\n', at), text.size());
    const std::string_view line = std::string_view(text).substr(at, end - at);
    const size_t space = line.rfind(' ');
    if (space != std::string_view::npos && !line.starts_with("/kdr-test-barrier-"))
      total += std::strtoull(std::string(line.substr(space + 1)).c_str(), nullptr, 10);
    at = end + 1;
  }
  return total;
}

std::vector<std::string> NginxServer::take_requests() {
  // nginx writes a request's log line once it has sent the answer, so a
  // client can be done before its last line is there. One more request, to
  // a marker, is answered only after every earlier one in this single
  // process; once the marker's line is in the log, so are theirs.
  const std::string marker = fmt::format("/kdr-test-barrier-{}", ++barriers_);
  // A failed socket or connect skips the barrier, and the loop below then just waits out its
  // polls.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(ports_[0]));
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    const std::string request = "GET " + marker + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    (void)!::write(fd, request.data(), request.size());
    char buf[4096];
    // Reads until nginx closes the connection, so the marker's answer has been sent.
    while (::read(fd, buf, sizeof buf) > 0) {
    }
  }
  if (fd >= 0) ::close(fd);
  std::string text;
  // Polls up to 1000 times, 5 ms apart. If the marker never appears, whatever the log holds is
  // used.
  for (int i = 0; i < 1000; ++i) {
    text = std::filesystem::exists(log_) ? read_file(log_) : std::string();
    if (text.find(marker + " ") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::vector<std::string> lines;
  // Only text past log_read_ is returned, so each request comes back from exactly one call;
  // barrier lines are dropped.
  std::istringstream in(text.substr(std::min(log_read_, text.size())));
  for (std::string line; std::getline(in, line);)
    if (!line.empty() && line.find("/kdr-test-barrier-") == std::string::npos) lines.push_back(line);
  log_read_ = text.size();
  return lines;
}

std::string readme_proxy_config(const std::filesystem::path& readme, int kdr_port, const std::vector<int>& ports,
                                const std::filesystem::path& cache, const std::filesystem::path& root,
                                std::string& why) {
  const std::string text = std::filesystem::exists(readme) ? read_file(readme) : std::string();
  // Finds the section heading, then the first nginx fence after it, then that block's closing
  // fence. Any missing step, or fewer than two ports, fails.
  const size_t section = text.find("\n## Serving behind a cache\n");
  const size_t start = section == std::string::npos ? section : text.find("```nginx\n", section);
  const size_t end = start == std::string::npos ? start : text.find("\n```\n", start);
  if (end == std::string::npos || ports.size() < 2) {
    why = "no nginx block in the \"Serving behind a cache\" section of " + readme.string();
    return {};
  }
  // start + 9 skips the 9 characters of the opening fence line, and end + 1 keeps the block's last
  // newline.
  std::string config = text.substr(start + 9, end + 1 - (start + 9));
  const std::pair<std::string, std::string> replaced[] = {
      {"server 127.0.0.1:8080;", fmt::format("server 127.0.0.1:{};", kdr_port)},
      {"listen 8000;", fmt::format("listen 127.0.0.1:{};", ports[0])},
      {"listen 8001;", fmt::format("listen 127.0.0.1:{};", ports[1])},
      {"/var/cache/nginx/kdr", std::filesystem::absolute(cache).string()},
      {"root /srv/kdr;", "root " + std::filesystem::absolute(root).string() + ";"},
  };
  for (const auto& [from, to] : replaced) {
    const size_t at = config.find(from);
    if (at == std::string::npos || config.find(from, at + 1) != std::string::npos) {
      why = fmt::format("the README's nginx block holds {} {}", at == std::string::npos ? "no" : "more than one", from);
      return {};
    }
    config.replace(at, from.size(), to);
  }
  return config;
}

RefusingPort::RefusingPort() {
  // Bound to port 0 on loopback but never listening, so the port stays reserved while connections
  // to it are refused.
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
    port_ = ntohs(addr.sin_port);
}

RefusingPort::~RefusingPort() {
  // Closing the socket releases the port.
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace kdr::testing
