// What the server answers for each path: the resources by key, the archive
// file, boot shards, the JSON documents of the inspection commands, pictures
// of textures and the viewer's files. Paths are parsed into names, labels and
// ids, never joined to a path on disk: only the archives the server was given
// can be read.
//
// Threading: handle() may run on any number of threads at once.
#pragma once

#include <vector>

#include <string_view>

#include <string>

#include <optional>

#include "kelvadorin/serve/archive_registry.hpp"
#include "kelvadorin/serve/response.hpp"

namespace kdr::serve {

// Which other origins' pages may read what the server answers: each an
// origin as a browser sends it ("https://viewer.example"), or "*" for any.
// Empty: none, and no CORS header is sent.
struct CrossOrigin {
  std::vector<std::string> origins;
  // The origin to allow for a request from `origin`, nullopt when none is.
  std::optional<std::string> allowed(std::string_view origin) const;
};

class Routes {
 public:
  explicit Routes(const ArchiveRegistry& archives, CrossOrigin cross_origin = {})
      : archives_(archives), cross_origin_(std::move(cross_origin)) {}

  // The answer to `request`, conditional and ranged as it asks when the
  // answer carries an entity tag.
  Response handle(const Request& request) const;
  // Whether answering `request` may take long (pictures not kept yet,
  // shards, documents that walk a whole index): the server answers those
  // apart from the threads every other client waits on.
  bool is_heavy(const Request& request) const;

  // How long a client or cache may keep a resource before asking again
  // (with its entity tag); the archive file and shards are asked for again
  // each time, since a replaced archive changes them under the same name.
  static constexpr std::string_view kResourceCaching = "public, max-age=3600";
  static constexpr std::string_view kRevalidate = "public, no-cache";
  // The largest picture drawn; a texture whose header states more is
  // answered 413 before anything of it is decoded.
  static constexpr uint64_t kMaxPictureSide = 8192;
  static constexpr uint64_t kMaxPicturePixels = kMaxPictureSide * kMaxPictureSide;

 private:
  // The answer before conditions and ranges are honoured.
  Response route(const Request& request) const;
  ToolResult<Response> archive_route(const Request& request, std::string_view name, std::string_view rest) const;
  ToolResult<Response> archive_answer(const Request& request, const std::shared_ptr<const ArchiveGeneration>& archive,
                                      std::string_view rest) const;

  // The headers that let an allowed origin's page read `r`.
  void allow_cross_origin(const Request& request, Response& r) const;

  const ArchiveRegistry& archives_;
  CrossOrigin cross_origin_;
};

}  // namespace kdr::serve
