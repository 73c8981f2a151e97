// A stand-in for the command line's interrupt handler: while one lives,
// SIGINT runs what that handler runs before it exits (removing the pending
// temporary files) and then, instead of exiting, notes what a folder holds.
// With FaultKind::Signal a test interrupts a run before any file operation
// and checks what an interrupted run would have left.
//
// Threading: one at a time per process; the signal must reach the thread
// that raised it (raise()), as FaultyFileSystem does.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace kdr::testing {

class InterruptSnapshot {
 public:
  explicit InterruptSnapshot(std::filesystem::path folder);
  ~InterruptSnapshot();
  InterruptSnapshot(const InterruptSnapshot&) = delete;
  InterruptSnapshot& operator=(const InterruptSnapshot&) = delete;

  // The folder's files by name with their contents, as the last interrupt
  // left them; nullopt when none came.
  const std::optional<std::map<std::string, std::string>>& seen() const;
};

}  // namespace kdr::testing
