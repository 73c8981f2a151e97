#include "kelvadorin/testing/interrupt_snapshot.hpp"

#include <csignal>

#include "kelvadorin/testing/run_command.hpp"
#include "kelvadorin/tools/io/atomic_output.hpp"

namespace kdr::testing {

namespace {

std::filesystem::path g_folder;
std::optional<std::map<std::string, std::string>> g_seen;
struct sigaction g_previous{};

// Runs synchronously in the raising thread (raise(), or the end of a
// blocked section), never inside an allocation, so it may allocate.
extern "C" void on_test_interrupt(int) {
  remove_pending_outputs();
  std::map<std::string, std::string> seen;
  for (const auto& e : std::filesystem::directory_iterator(g_folder))
    seen[e.path().filename().string()] = read_file(e.path());
  g_seen = std::move(seen);
}

}  // namespace

InterruptSnapshot::InterruptSnapshot(std::filesystem::path folder) {
  g_folder = std::move(folder);
  g_seen.reset();
  struct sigaction action{};
  action.sa_handler = on_test_interrupt;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGINT, &action, &g_previous);
}

InterruptSnapshot::~InterruptSnapshot() { ::sigaction(SIGINT, &g_previous, nullptr); }

const std::optional<std::map<std::string, std::string>>& InterruptSnapshot::seen() const { return g_seen; }

}  // namespace kdr::testing
