#include "kelvadorin/tools/sync/open_sync_source.hpp"

#include <fmt/format.h>

#include "kelvadorin/dat/internal/propagate.hpp"
#include "kelvadorin/tools/input/archive_open.hpp"
#include "kelvadorin/tools/net/archive_url.hpp"
#include "kelvadorin/tools/net/http_source.hpp"
#include "kelvadorin/tools/sync/patch_sync_source.hpp"
#include "kelvadorin/tools/sync/archive_sync_source.hpp"

namespace kdr {

ToolResult<std::unique_ptr<SyncSource>> open_sync_source(const std::string& source, const RunOptions& run) {
  std::shared_ptr<const KdrReader> reader;
  const ByteSource* bytes = nullptr;
  const HttpSource* http = nullptr;
  if (is_archive_url(source)) {
    // Only the header at first: the reader then asks for the metadata and
    // index in one request, and nothing more is read than is used.
    KDR_ASSIGN_OR_RETURN(
        OpenedArchive opened,
        open_archive_served(source, {.files = run.files(), .http = run.http, .url_head_bytes = KDR_HEADER_SIZE}));
    http = opened.served;
    bytes = http;
    reader = std::make_shared<const KdrReader>(std::move(opened.reader));
  } else {
    KDR_ASSIGN_OR_RETURN(OpenedArchiveFile opened, open_archive_file(source, run.files()));
    bytes = opened.file;
    reader = std::make_shared<const KdrReader>(std::move(opened.reader));
  }
  // A patch brings its base up to the archive it was made for.
  if (is_patch_archive(*reader)) {
    auto patch = open_patch_source(std::move(reader), http);
    // A damaged patch is named: its own messages name only the entry.
    if (!patch)
      return std::unexpected(patch.error().prefixed(shown_url(source)));
    return patch;
  }
  return archive_sync_source(std::move(reader), *bytes, http, shown_url(source));
}

}  // namespace kdr
