// The scaled sample world for benchmarks, made by the sample_world program
// that is built next to them.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

#include "kelvadorin/testing/run_command.hpp"

namespace kdr::bench {

inline std::filesystem::path own_folder() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::current_path() : exe.parent_path();
}

struct SampleWorld {
  std::filesystem::path root;  // holds client_portal.dat, client_cell_1.dat and, when loose, portal/ and cell/
  double seconds = 0;          // to generate it

  std::filesystem::path portal_container() const { return root / "client_portal.dat"; }
  std::filesystem::path cell_container() const { return root / "client_cell_1.dat"; }
  std::filesystem::path portal_folder() const { return root / "portal"; }
  std::filesystem::path cell_folder() const { return root / "cell"; }
};

// Generates the world at `scale` into `dir`/world; prints why and gives
// nothing when the generator is missing or fails.
inline std::optional<SampleWorld> generate_sample_world(const std::filesystem::path& dir, uint32_t scale,
                                                        bool loose, const char* program) {
  const auto generator = own_folder() / "sample_world";
  if (!std::filesystem::exists(generator)) {
    fmt::print(stderr, "{}: {} not found (build the sample_world target)\n", program, generator.string());
    return std::nullopt;
  }
  SampleWorld world{dir / "world"};
  const auto t0 = std::chrono::steady_clock::now();
  auto r = kdr::testing::run_command(fmt::format("'{}' '{}' --scale {}{}", generator.string(), world.root.string(),
                                                 scale, loose ? " --loose" : ""),
                                     dir);
  if (r.status != 0) {
    fmt::print(stderr, "{}: sample_world failed: {}\n", program, r.err);
    return std::nullopt;
  }
  world.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return world;
}

}  // namespace kdr::bench
