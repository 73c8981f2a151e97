#include "kelvadorin/cli/command.hpp"

#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <thread>

#include "kelvadorin/dat/error.hpp"
#include "kelvadorin/tools/id_text.hpp"
#include "kelvadorin/tools/run/run_options.hpp"

namespace kdr::cli {

namespace {

// errno of the first failed write to standard output.
std::optional<int> stdout_failure;

int errno_or_eio() { return errno != 0 ? errno : EIO; }

// Whether a progress line stands unfinished on standard error, for the
// interrupt handler: lock-free, so reading it there is async-signal-safe.
std::atomic<bool> progress_line_up{false};
static_assert(std::atomic<bool>::is_always_lock_free);

}  // namespace

bool write_out(std::string_view bytes) {
  if (stdout_failure) return false;
  if (bytes.empty()) return true;
  errno = 0;
  if (std::fwrite(bytes.data(), 1, bytes.size(), stdout) != bytes.size()) {
    stdout_failure = errno_or_eio();
    return false;
  }
  return true;
}

bool output_failed() { return stdout_failure.has_value(); }

int finish_output(int status, int failure_status) {
  errno = 0;
  if (!stdout_failure && std::fflush(stdout) != 0) stdout_failure = errno_or_eio();
  if (!stdout_failure) return status;
  fail("cannot write to standard output: " + IoError::from_errno(*stdout_failure).description());
  return failure_status;
}

void write_err(std::string_view text) { (void)std::fwrite(text.data(), 1, text.size(), stderr); }

int exit_status_of(ErrorCode code) {
  switch (code) {
    case ErrorCode::NotFound:
    case ErrorCode::InvalidArgument:
    case ErrorCode::InvalidNamespace:
    case ErrorCode::Corruption:
    case ErrorCode::Io:
    case ErrorCode::Unsupported:
    case ErrorCode::TooLarge:
    case ErrorCode::Duplicate:
    case ErrorCode::OutOfMemory:
    case ErrorCode::Cancelled:
    case ErrorCode::Other:
      break;
  }
  return 1;
}

int fail(std::string_view message) {
  write_err("kdr: error: ");
  write_err(message);
  write_err("\n");
  return exit_status_of(ErrorCode::Other);
}

int fail(const ToolError& error) {
  fail(error.display());
  return exit_status_of(error.code());
}

int usage_error(std::string_view message) {
  fail(message);
  return kUsageStatus;
}

const CLI::Validator& hex_id_check() {
  static const CLI::Validator check = parse_check(parse_hex_u32, "HEX-ID");
  return check;
}

const CLI::Validator& file_id_check() {
  static const CLI::Validator check = parse_check(parse_file_id, "HEX-ID");
  return check;
}

const CLI::Validator& non_empty_path_check() {
  static const CLI::Validator check(
      [](std::string& text) -> std::string { return text.empty() ? "the path is empty" : std::string(); }, "PATH");
  return check;
}

unsigned default_jobs() {
  // The processors this process may run on (taskset, a container's cpuset),
  // not every one the machine has: more threads than those only take turns.
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0)
    return std::clamp(static_cast<unsigned>(CPU_COUNT(&allowed)), 1u, RunOptions::MAX_THREADS);
  return std::clamp(std::thread::hardware_concurrency(), 1u, RunOptions::MAX_THREADS);
}

void add_jobs_option(CLI::App& command, unsigned& jobs, const std::string& description) {
  command.add_option("-j,--jobs", jobs, description)->check(CLI::Range(1u, RunOptions::MAX_THREADS))->capture_default_str();
}

int run_guarded(const Runner& command) {
  try {
    return command.run();
  } catch (const std::bad_alloc&) {
    // The failed allocation's memory is back by now; naming the activity
    // needs a little of it, so there is a plainer fallback.
    try {
      fail("out of memory while " + command.activity());
    } catch (const std::bad_alloc&) {
      fail("out of memory");
    }
  } catch (const std::exception& e) {
    fail(e.what());
  }
  return command.failure_status;
}

std::optional<uint32_t> parse_id_argument(std::string_view text) {
  auto id = parse_hex_u32(text);
  if (!id) {
    fail(id.error());
    return std::nullopt;
  }
  return *id;
}

bool stderr_is_terminal() { return ::isatty(STDERR_FILENO) == 1; }
bool stdout_is_terminal() { return ::isatty(STDOUT_FILENO) == 1; }

ProgressDisplay::ProgressDisplay(std::string activity, bool quiet) {
  if (quiet || !stderr_is_terminal()) return;
  meter_.emplace(std::move(activity), [](std::string_view line) {
    write_err("\r\x1b[2K");
    write_err(line);
    progress_line_up = true;
  });
}

ByteProgress ProgressDisplay::callback() {
  if (!meter_) return {};
  // Outlives clear(): a cleared display ignores further reports.
  return [this](uint64_t done, uint64_t total) {
    if (meter_) meter_->update(done, total);
  };
}

void ProgressDisplay::clear() {
  if (meter_ && meter_->drawn()) {
    progress_line_up = false;
    write_err("\r\x1b[2K");
  }
  meter_.reset();
}

namespace {

// The file an interrupted run keeps its work in, NUL-terminated; published
// by the release store of its length, read by the handler.
char interrupt_file[4096];
std::atomic<size_t> interrupt_file_length{0};

// `n` in decimal at the end of `out`, which it returns the start of.
char* decimal(uint64_t n, char* end) {
  do {
    *--end = static_cast<char>('0' + n % 10);
    n /= 10;
  } while (n != 0);
  return end;
}

void write_all_to_stderr(const char* data, size_t n) noexcept {
  while (n > 0) {
    const ssize_t w = ::write(STDERR_FILENO, data, n);
    if (w <= 0) return;
    data += w;
    n -= static_cast<size_t>(w);
  }
}

}  // namespace

void set_interrupt_note(const std::filesystem::path& kept_in) {
  const std::string& path = kept_in.native();
  if (path.size() >= sizeof interrupt_file) return;
  interrupt_file_length.store(0, std::memory_order_relaxed);
  std::memcpy(interrupt_file, path.c_str(), path.size() + 1);
  interrupt_file_length.store(path.size(), std::memory_order_release);
}

void write_interrupt_note() noexcept {
  const size_t n = interrupt_file_length.load(std::memory_order_acquire);
  struct stat st {};
  if (n == 0 || ::stat(interrupt_file, &st) != 0 || st.st_size <= 0) return;
  char digits[24];
  char* first = decimal(static_cast<uint64_t>(st.st_size), digits + sizeof digits);
  write_all_to_stderr("kdr: kept ", 10);
  write_all_to_stderr(first, static_cast<size_t>(digits + sizeof digits - first));
  write_all_to_stderr(" bytes in ", 10);
  write_all_to_stderr(interrupt_file, n);
  write_all_to_stderr("; run the same command to continue\n", 35);
}

void end_progress_line_on_interrupt() noexcept {
  // The line stays, ended, as a record of how far the run got; the shell's
  // prompt then starts on a line of its own.
  if (progress_line_up.exchange(false)) (void)::write(STDERR_FILENO, "\n", 1);
}

}  // namespace kdr::cli
