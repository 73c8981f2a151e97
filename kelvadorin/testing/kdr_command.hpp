// Helpers for tests that drive the built kdr executable and the sample world
// generator. Header-only: the programs' paths are compile definitions of the
// test targets (KDR_BINARY, KDR_SAMPLE_WORLD), not of this library.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kelvadorin/testing/run_command.hpp"
#include "kelvadorin/testing/temp_dir.hpp"

namespace kdr::testing {

using ArchiveKey = std::pair<std::string, uint32_t>;

// A path as one single-quoted shell word (test paths hold no quotes).
inline std::string quoted(const std::filesystem::path& p) { return "'" + p.string() + "'"; }

#ifdef KDR_BINARY
inline CommandResult run_kdr(const std::string& args, const std::filesystem::path& scratch) {
  return run_command(std::string(KDR_BINARY) + " " + args, scratch);
}

// As run_kdr, but kdr is stopped after `seconds`, for runs that must not
// block: a run that did ends with status 124.
inline CommandResult run_kdr_within(int seconds, const std::string& args, const std::filesystem::path& scratch) {
  return run_command("timeout " + std::to_string(seconds) + " " + std::string(KDR_BINARY) + " " + args, scratch);
}

// Runs `( SETUP; kdr ARGS | READER )` in the shell, e.g. with SETUP
// "trap '' PIPE" or "ulimit -v 131072" and READER "head -c1" or "wc -c".
// `out` is what READER prints, `err` kdr's standard error and `status` kdr's
// own exit status (-1 when it is unknown).
inline CommandResult run_kdr_piped(const std::string& setup, const std::string& args, const std::string& reader,
                                   const std::filesystem::path& scratch) {
  const std::string marker = "kdr-status=";
  auto r = run_command("( " + setup + "; { " + std::string(KDR_BINARY) + " " + args + "; echo \"" + marker +
                           "$?\" >&2; } | " + reader + " )",
                       scratch);
  const size_t at = r.err.rfind(marker);
  r.status = at == std::string::npos ? -1 : std::atoi(r.err.c_str() + at + marker.size());
  if (at != std::string::npos) r.err.erase(at);
  return r;
}

// Every (namespace, file id) of an archive, as `kdr ls --json` lists them.
inline std::set<ArchiveKey> archive_keys(const std::filesystem::path& archive, const std::filesystem::path& scratch) {
  auto r = run_kdr("ls --json " + quoted(archive), scratch);
  EXPECT_EQ(r.status, 0) << r.err;
  std::set<ArchiveKey> keys;
  if (r.status != 0) return keys;
  for (const auto& row : nlohmann::json::parse(r.out))
    keys.insert({row["namespace"].get<std::string>(),
                 static_cast<uint32_t>(std::stoul(row["file_id"].get<std::string>(), nullptr, 16))});
  return keys;
}
#endif

#ifdef KDR_SAMPLE_WORLD
// Runs the sample world generator: `args` are its arguments after the program.
inline CommandResult run_sample_world(const std::string& args, const std::filesystem::path& scratch) {
  return run_command(std::string(KDR_SAMPLE_WORLD) + " " + args, scratch);
}
#endif

#if defined(KDR_BINARY) && defined(KDR_SAMPLE_WORLD)
// A suite of tests sharing one scratch folder with the sample world in
// `world/` converted once, to `world.kdr`. Suites run one after another, so
// they may share the one folder pointer.
class SampleWorldSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    auto world = run_sample_world(quoted(*dir_ / "world"), dir_->path());
    ASSERT_EQ(world.status, 0) << world.err;
    auto r = kdr("convert -q --portal " + quoted(*dir_ / "world/client_portal.dat") + " --cell " +
                 quoted(*dir_ / "world/client_cell_1.dat") + " -o " + archive());
    ASSERT_EQ(r.status, 0) << r.err;
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static CommandResult kdr(const std::string& args) { return run_kdr(args, dir_->path()); }
  static std::string archive() { return quoted(*dir_ / "world.kdr"); }
  static std::string path(std::string_view name) { return quoted(*dir_ / name); }

  static inline TempDir* dir_ = nullptr;
};
#endif

}  // namespace kdr::testing
