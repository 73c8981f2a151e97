// kdr_sync: the sync operation for C callers.

#include "kelvadorin/capi/internal.hpp"
#include "kelvadorin/tools/sync/sync_archive.hpp"

using namespace kdr::capi;

extern "C" {

// Checks every pointer argument before any work, then builds a sync request and runs it. On
// success it copies the counts into out and the unchanged flag into unchanged. Both outputs are
// optional, and neither is written when the call fails.
int kdr_sync_with_progress(const char* source, const char* target, const char* const* seeds, size_t seed_count,
                           uint32_t timeout_seconds, kdr_sync_progress progress, void* user_data,
                           kdr_sync_result* out, int* unchanged, char** error) noexcept {
  const OutParameterError report(error);
  if (!source || !target || (seed_count > 0 && !seeds)) {
    report(!source ? "kdr_sync: source is NULL" : !target ? "kdr_sync: target is NULL" : "kdr_sync: seeds is NULL");
    return KDR_ERR_INVALID_ARGUMENT;
  }
  // Each seed must be non-NULL. A single NULL seed refuses the whole call before any request is
  // built.
  for (size_t i = 0; i < seed_count; ++i)
    if (!seeds[i]) {
      report("kdr_sync: a seed is NULL");
      return KDR_ERR_INVALID_ARGUMENT;
    }
  return guarded(report, [&]() -> int {
    kdr::SyncRequest request{.source = source, .target = target};
    for (size_t i = 0; i < seed_count; ++i) request.seeds.emplace_back(seeds[i]);
    // A nonzero return from the caller's callback tells the sync to stop. user_data is passed back
    // unchanged on every call.
    if (progress)
      request.keep_going = [&](uint64_t done, uint64_t total) { return progress(done, total, user_data) == 0; };
    kdr::RunOptions run;
    // A timeout of zero leaves the HTTP timeout as RunOptions sets it.
    if (timeout_seconds > 0) run.http.timeout_seconds = static_cast<long>(timeout_seconds);
    auto result = kdr::sync_archive(request, run);
    if (!result) {
      report(result.error().display());
      // The OS error code, if any, is carried along with the status.
      return with_os_code(status_of(result.error()), result.error().os_code());
    }
    if (out) {
      *out = kdr_sync_result{};
      out->entries = result->entries;
      out->reused_from_target = result->reused_from_target;
      out->from_seeds = result->from_seeds;
      out->downloaded = result->downloaded;
      out->bytes_received = result->bytes_received;
      out->requests = result->requests;
      out->fetched_bytes = result->fetch_bytes;
      out->resumed_bytes = result->resumed_bytes;
      out->source_has_manifest = result->source_has_manifest ? 1 : 0;
    }
    if (unchanged) *unchanged = result->unchanged ? 1 : 0;
    return KDR_OK;
  });
}

// Same as kdr_sync_with_progress, with no progress callback and no unchanged flag.
int kdr_sync(const char* source, const char* target, const char* const* seeds, size_t seed_count,
             uint32_t timeout_seconds, kdr_sync_result* out, char** error) noexcept {
  return kdr_sync_with_progress(source, target, seeds, seed_count, timeout_seconds, nullptr, nullptr, out, nullptr,
                                error);
}

}  // extern "C"
