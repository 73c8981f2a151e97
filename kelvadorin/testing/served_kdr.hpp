// `kdr serve` run by a test: started on 127.0.0.1 at a free port, found
// by the line it prints once listening, and stopped by the test (or when the
// object goes away).
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kdr::testing {

class ServedKdr {
 public:
  // Where the server's standard error goes: a file in `scratch`, or a pipe
  // the test reads only when it calls log() (so a test can leave it full).
  enum class ErrorOutput { File, Pipe };
  // Runs `kdr serve ARGS --bind 127.0.0.1:0`. Null, with the reason in
  // `why`, when it exits or prints no "listening on" line.
  static std::unique_ptr<ServedKdr> start(const std::string& kdr, const std::vector<std::string>& args,
                                          const std::filesystem::path& scratch, std::string& why,
                                          ErrorOutput errors = ErrorOutput::File);
  ~ServedKdr();
  ServedKdr(const ServedKdr&) = delete;
  ServedKdr& operator=(const ServedKdr&) = delete;

  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  // "http://127.0.0.1:PORT" + path.
  std::string url(std::string_view path) const;
  // Everything it wrote to standard error so far (from a pipe: what it
  // holds now, and all read before).
  std::string log() const;
  // Sends `sig` and waits for the exit: the exit status, 128 + N when killed
  // by signal N, or -1 when it had not exited after `seconds` (it is then killed).
  int stop(int sig, int seconds = 30);
  // The server's resident memory in KiB, now and at its highest so far, from /proc.
  long resident_kib() const;
  long peak_resident_kib() const;

 private:
  ServedKdr() = default;
  pid_t pid_ = -1;
  int port_ = 0;
  std::filesystem::path log_;
  int pipe_ = -1;  // the read end, with ErrorOutput::Pipe
  mutable std::string piped_;
};

}  // namespace kdr::testing
