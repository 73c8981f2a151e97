// Many ranges of one served file fetched in few requests: ranges close
// together merged into one, and up to a few dozen ranges asked for in each
// request, which a static server answers as multipart/byteranges. A server
// that answers such a request with the whole file or with a single range is
// noticed at the start of its answer (the transfer is dropped there), and
// from then on each range goes in a request of its own.
//
// Threading: one call at a time per client (the caller holds its lock).
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "kelvadorin/dat/utils.hpp"
#include "kelvadorin/tools/net/http_client.hpp"

namespace kdr {


// What is asked of the server for `ranges` (ascending, disjoint, non-empty),
// sent `ranges_per_request` to a request: ranges whose gap costs less than
// the framing of another part are joined, and gaps of at most `max_gap`
// bytes, smallest first, only as far as joining them saves requests.
std::vector<ByteRange> merge_close_ranges(std::span<const ByteRange> ranges, uint64_t max_gap,
                                          size_t ranges_per_request);
// The bytes a part of a multipart answer costs besides its data (its
// boundary and headers), about: a gap no longer is always worth joining.
inline constexpr uint64_t kMultipartPartBytes = 100;

// The Range value asking for `runs`: "bytes=A-B,C-D".
std::string ranges_value(std::span<const ByteRange> runs);

// Told each wanted range's bytes in order, in pieces: the range's position
// among those asked for and the file offset of the piece.
using RangePieceSink = std::function<IoResult<void>(size_t range, uint64_t offset, ByteView bytes)>;

// How the ranges of one version of one file are fetched.
struct RangeFetch {
  HttpClient* client = nullptr;
  std::string if_range = {};  // sent with every request, when not empty
  uint64_t length = 0;   // of the file, as its first answer stated
  // Whether an answer is of the version first read (its validator).
  std::function<bool(const RangeReply&)> same_version = {};
  // The failure of an answer from another version.
  std::function<IoError()> changed = {};
  uint64_t merge_gap = 4096;
  size_t ranges_per_request = 32;
  // Set once a server has answered a multi-range request otherwise; kept
  // from call to call.
  bool one_range_per_request = false;
};

// Fetches `ranges` (ascending, disjoint, non-empty, inside the file) and
// tells `sink` their bytes, never the bytes of a merged gap. Every answer is
// checked against the version first read; failures name the URL.
IoResult<void> fetch_ranges(RangeFetch& fetch, std::span<const ByteRange> ranges, const RangePieceSink& sink);

}  // namespace kdr
