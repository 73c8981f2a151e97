#include "kelvadorin/testing/served_kdr.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

namespace kdr::testing {

namespace {

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Waits for `pid` up to `seconds`; its status, or nullopt.
std::optional<int> wait_for(pid_t pid, int seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (true) {
    int status = 0;
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (done < 0) return -1;
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace

std::unique_ptr<ServedKdr> ServedKdr::start(const std::string& kdr, const std::vector<std::string>& args,
                                            const std::filesystem::path& scratch, std::string& why,
                                            ErrorOutput errors) {
  std::unique_ptr<ServedKdr> served(new ServedKdr());
  static int started = 0;
  served->log_ = scratch / ("serve-" + std::to_string(++started) + ".log");
  std::vector<std::string> argv_text = {kdr, "serve"};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  argv_text.insert(argv_text.end(), {"--bind", "127.0.0.1:0"});
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  int log_fd = -1;
  if (errors == ErrorOutput::Pipe) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
      why = "cannot make a pipe";
      return nullptr;
    }
    ::fcntl(ends[0], F_SETFL, O_NONBLOCK);
    served->pipe_ = ends[0];
    log_fd = ends[1];
  } else {
    log_fd = ::open(served->log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  }
  if (log_fd < 0) {
    why = "cannot create " + served->log_.string();
    return nullptr;
  }
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    // A test that crashes never reaches its teardown: the server is told to
    // stop when the test process ends, so none outlives the run.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) ::_exit(127);
    ::dup2(log_fd, STDERR_FILENO);
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, STDIN_FILENO);
    ::dup2(null, STDOUT_FILENO);
    // A test runner may have blocked or ignored signals; the server starts clean.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) ::signal(sig, SIG_DFL);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(log_fd);
  if (pid < 0) {
    why = "fork failed";
    return nullptr;
  }
  served->pid_ = pid;
  // Sanitizer builds start slowly; the line comes once the archives are open.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  constexpr std::string_view marker = "listening on http://127.0.0.1:";
  while (std::chrono::steady_clock::now() < deadline) {
    const std::string log = served->log();
    if (const size_t at = log.find(marker); at != std::string::npos && log.find('\n', at) != std::string::npos) {
      served->port_ = std::atoi(log.c_str() + at + marker.size());
      return served;
    }
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      served->pid_ = -1;
      why = "kdr serve exited: " + served->log();
      return nullptr;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  why = "kdr serve printed no listening line: " + served->log();
  return nullptr;
}

ServedKdr::~ServedKdr() {
  // Stopped as a user stops it, so it ends as it would for the user: its
  // answers in flight finish and it exits by itself.
  if (pid_ > 0) stop(SIGTERM, 10);
  if (pipe_ >= 0) ::close(pipe_);
}

std::string ServedKdr::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::string ServedKdr::log() const {
  if (pipe_ < 0) return read_text(log_);
  char buffer[65536];
  ssize_t n = 0;
  while ((n = ::read(pipe_, buffer, sizeof(buffer))) > 0) piped_.append(buffer, static_cast<size_t>(n));
  return piped_;
}

int ServedKdr::stop(int sig, int seconds) {
  if (pid_ <= 0) return -1;
  ::kill(pid_, sig);
  auto status = wait_for(pid_, seconds);
  if (!status) {
    ::kill(pid_, SIGKILL);
    wait_for(pid_, 10);
    status = -1;
  }
  pid_ = -1;
  return *status;
}

namespace {

// A "Name:   1234 kB" line of /proc/PID/status, in KiB; -1 when absent.
long status_kib(pid_t pid, std::string_view name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(name) && line.size() > name.size() && line[name.size()] == ':')
      return std::atol(line.c_str() + name.size() + 1);
  return -1;
}

}  // namespace

long ServedKdr::resident_kib() const { return status_kib(pid_, "VmRSS"); }
long ServedKdr::peak_resident_kib() const { return status_kib(pid_, "VmHWM"); }

}  // namespace kdr::testing
