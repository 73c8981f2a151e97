// Brings a local archive up to date with a new one: every payload of the
// result is copied from a local archive (the target's old file, or a seed)
// when decoding and hashing it there proves it holds what the new archive's
// integrity manifest lists, and fetched from the source otherwise. The
// target is replaced through the atomic output once every entry of the
// result has been checked against the manifest, so any failure, an
// interrupt or a full disk leaves its old bytes. What a served source sent
// is kept beside the target while the run lasts (SyncPartial), so an
// interrupted run's downloads are not made again.
//
// Threading: one call works on the calling thread; calls on different
// targets may run at once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "kelvadorin/tools/error.hpp"
#include "kelvadorin/tools/net/multi_range_get.hpp"
#include "kelvadorin/tools/run/run_options.hpp"

namespace kdr {

struct SyncRequest {
  std::string source = {};  // the new archive: a path or an http:// or https:// URL
  std::filesystem::path target = {};
  std::vector<std::filesystem::path> seeds = {};  // more local archives to copy payloads from
  bool dry_run = false;                      // plan only: nothing is fetched or written
  // Told the bytes of the result written so far and in all (both without
  // what an interrupted run kept), after each piece; returning false stops
  // the run (Cancelled) with the target as it was and what was downloaded
  // kept for the next run. Called on the calling thread.
  std::function<bool(uint64_t done, uint64_t total)> keep_going = {};
};

struct SyncResult {
  uint64_t entries = 0;             // of the source
  uint64_t reused_from_target = 0;  // entries whose payload came from the target's old file
  uint64_t from_seeds = 0;
  uint64_t downloaded = 0;          // entries whose payload came from the source
  uint64_t bytes_received = 0;      // from the network, or read from a local source
  uint64_t requests = 0;            // HTTP requests, the opening ones included
  uint64_t fetch_bytes = 0;         // stored bytes fetched (or, dry, to fetch) from the source
  uint64_t resumed_bytes = 0;       // taken from an interrupted run's partial file instead
  uint64_t reused_bytes = 0;        // stored bytes copied from local archives (the target's old file, seeds)
  bool source_has_manifest = true;  // false: nothing local could be proven, all was fetched
  bool target_existed = false;
  // The target already held the result byte for byte and was left as it was.
  bool unchanged = false;
  // The pieces of the file fetched (or, dry, to fetch), adjacent ones joined.
  std::vector<ByteRange> fetched = {};
  uint64_t length = 0;  // of the result
  bool patch = false;   // the source was a patch archive: the result is the archive it leads to
};

// Refused, naming the path: a target that exists and is not a KDR archive
// (never overwritten), a target that is the source's file, an output path the
// commands refuse (check_output_path). A seed that is the target is the
// target. The source's failures name it; "<url> changed on the server while
// it was being read" when it changes during the run.
ToolResult<SyncResult> sync_archive(const SyncRequest& request, const RunOptions& run = {});

}  // namespace kdr
