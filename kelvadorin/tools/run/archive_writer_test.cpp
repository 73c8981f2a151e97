// The workers of a writer a command starts never take an interrupting
// signal, and the command's own thread keeps its mask.
#include "kelvadorin/tools/run/archive_writer.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "kelvadorin/testing/fault_sink.hpp"

namespace kdr {
namespace {

// The blocked-signal mask of one thread of this process, as the kernel shows it.
uint64_t blocked_mask(const std::filesystem::path& task) {
  std::ifstream status(task / "status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("SigBlk:")) return std::stoull(line.substr(7), nullptr, 16);
  ADD_FAILURE() << "no SigBlk line in " << task;
  return 0;
}

bool blocks(uint64_t mask, int sig) { return (mask >> (sig - 1)) & 1; }

std::set<std::filesystem::path> threads_now() {
  std::set<std::filesystem::path> tasks;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) tasks.insert(task.path());
  return tasks;
}

TEST(StartArchiveWriterTest, WorkersBlockTheInterruptingSignalsAndTheCallerKeepsItsMask) {
  sigset_t before;
  ASSERT_EQ(pthread_sigmask(SIG_SETMASK, nullptr, &before), 0);
  const auto existing = threads_now();
  Bytes out;
  auto writer = start_archive_writer(std::make_unique<testing::ScriptedSink>(out), WriterOptions{.threads = 4});
  ASSERT_TRUE(writer);
  ASSERT_EQ(writer->options().threads, 4u);

  sigset_t after;
  ASSERT_EQ(pthread_sigmask(SIG_SETMASK, nullptr, &after), 0);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) EXPECT_EQ(sigismember(&after, sig), sigismember(&before, sig));

  // Every thread that was not there before is one of the three workers.
  int workers = 0;
  for (const auto& task : threads_now()) {
    if (existing.contains(task)) continue;
    ++workers;
    const uint64_t mask = blocked_mask(task);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) EXPECT_TRUE(blocks(mask, sig)) << task << " " << sig;
  }
  EXPECT_EQ(workers, 3);
  EXPECT_TRUE(std::move(*writer).finish());
}

}  // namespace
}  // namespace kdr
