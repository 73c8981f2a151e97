#include "kelvadorin/tools/net/multi_range_get.hpp"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "kelvadorin/tools/net/http_grammar.hpp"
#include "kelvadorin/tools/net/multipart_byteranges.hpp"

namespace kdr {

std::vector<ByteRange> merge_close_ranges(std::span<const ByteRange> ranges, uint64_t max_gap,
                                          size_t ranges_per_request) {
  if (ranges.empty()) return {};
  const size_t per = std::max<size_t>(ranges_per_request, 1);
  // Which gaps to close: every one cheaper than a part's framing, then the
  // smallest others up to max_gap until the runs fit in as few requests as
  // closing all of them would give.
  std::vector<size_t> closable;  // gap i lies before ranges[i + 1]
  size_t runs = ranges.size();
  std::vector<bool> close(ranges.size(), false);
  for (size_t i = 0; i + 1 < ranges.size(); ++i) {
    const uint64_t gap = ranges[i + 1].first - ranges[i].end();
    if (gap <= std::min(max_gap, kMultipartPartBytes)) {
      close[i] = true;
      --runs;
    } else if (gap <= max_gap) {
      closable.push_back(i);
    }
  }
  const size_t fewest_runs = runs - closable.size();
  const size_t requests = (fewest_runs + per - 1) / per;
  std::sort(closable.begin(), closable.end(), [&](size_t a, size_t b) {
    return ranges[a + 1].first - ranges[a].end() < ranges[b + 1].first - ranges[b].end();
  });
  for (size_t k = 0; k < closable.size() && runs > requests * per; ++k, --runs) close[closable[k]] = true;
  std::vector<ByteRange> out{ranges[0]};
  for (size_t i = 1; i < ranges.size(); ++i) {
    if (close[i - 1])
      out.back().length = ranges[i].end() - out.back().first;
    else
      out.push_back(ranges[i]);
  }
  return out;
}

std::string ranges_value(std::span<const ByteRange> runs) {
  std::string value = "bytes=";
  for (size_t i = 0; i < runs.size(); ++i)
    value += fmt::format("{}{}-{}", i ? "," : "", runs[i].first, runs[i].end() - 1);
  return value;
}

namespace {

// Hands bytes at file offsets to the wanted ranges they fall in. Bytes before
// the end of those already handed over are skipped, so a range asked for
// again (a retry, the fallback after a dropped answer) is never told twice.
class Router {
 public:
  Router(std::span<const ByteRange> wanted, const RangePieceSink& sink) : wanted_(wanted), sink_(sink) {}

  IoResult<void> put(uint64_t offset, ByteView bytes) {
    while (!bytes.empty()) {
      if (offset < done_) {
        const size_t skip = static_cast<size_t>(std::min<uint64_t>(bytes.size(), done_ - offset));
        offset += skip;
        bytes = bytes.subspan(skip);
        continue;
      }
      while (next_ < wanted_.size() && wanted_[next_].end() <= offset) ++next_;
      if (next_ == wanted_.size()) return {};
      const ByteRange& w = wanted_[next_];
      if (offset < w.first) {
        const size_t skip = static_cast<size_t>(std::min<uint64_t>(bytes.size(), w.first - offset));
        offset += skip;
        bytes = bytes.subspan(skip);
        continue;
      }
      const size_t n = static_cast<size_t>(std::min<uint64_t>(bytes.size(), w.end() - offset));
      if (auto r = sink_(next_, offset, bytes.first(n)); !r) return r;
      offset += n;
      done_ = offset;
      bytes = bytes.subspan(n);
    }
    return {};
  }
  // Where the bytes handed over end.
  uint64_t done() const { return done_; }

 private:
  std::span<const ByteRange> wanted_;
  const RangePieceSink& sink_;
  size_t next_ = 0;
  uint64_t done_ = 0;
};

IoError failure(const RangeFetch& fetch, std::string what) {
  return IoError::other(fmt::format("{}: {}", fetch.client->shown(), what));
}

// One run in a request of its own.
IoResult<void> fetch_one(RangeFetch& fetch, const ByteRange& run, Router& router) {
  std::optional<IoError> fault;
  uint64_t at = run.first;
  StreamedGet get;
  get.range = range_value(run.first, run.end() - 1);
  get.asked_bytes = run.length;
  get.start = [&](const RangeReply& r) {
    at = run.first;
    if (!fetch.same_version(r)) {
      fault = fetch.changed();
      return false;
    }
    if (r.content_type == "multipart/byteranges" || r.first != run.first || r.last != run.end() - 1) {
      fault = failure(fetch, fmt::format("the server answered {} with another range", get.range));
      return false;
    }
    if (r.total != fetch.length) {
      fault = fetch.changed();
      return false;
    }
    return true;
  };
  get.data = [&](ByteView bytes) {
    if (auto r = router.put(at, bytes); !r) {
      fault = r.error();
      return false;
    }
    at += bytes.size();
    return true;
  };
  auto reply = fetch.client->get_streamed(get, fetch.if_range);
  if (!reply) return std::unexpected(reply.error());
  if (fault) return std::unexpected(*fault);
  // If-Range turns a changed file into a 200 with the whole new body.
  if (reply->status != 206) return std::unexpected(fetch.changed());
  if (reply->received > run.length)
    return std::unexpected(failure(
        fetch, fmt::format("the server sent more than its Content-Range says: {} bytes for a range of {}",
                           reply->received, run.length)));
  if (reply->received != run.length)
    return std::unexpected(
        failure(fetch, fmt::format("the server's answer ended after {} of {} bytes", reply->received, run.length)));
  return {};
}

// Several runs in one request. Returns whether the server answered as
// multipart/byteranges; when it did not, what it sent is dropped unread.
IoResult<bool> fetch_several(RangeFetch& fetch, std::span<const ByteRange> runs, Router& router) {
  std::optional<IoError> fault;
  bool otherwise = false;
  std::optional<MultipartByterangesParser> parser;
  size_t part = 0;
  uint64_t at = 0;
  StreamedGet get;
  get.range = ranges_value(runs);
  for (const ByteRange& r : runs) get.asked_bytes += r.length;
  auto on_part = [&](const ContentRange& range) -> std::expected<void, std::string> {
    if (part >= runs.size() || range.first != runs[part].first || range.last != runs[part].end() - 1) {
      // Parts merged or reordered by the server: its way, not ours.
      otherwise = true;
      return std::unexpected("another range");
    }
    if (range.total != fetch.length) {
      fault = fetch.changed();
      return std::unexpected("another length");
    }
    ++part;
    at = range.first;
    return {};
  };
  auto on_data = [&](ByteView bytes) -> std::expected<void, std::string> {
    if (auto r = router.put(at, bytes); !r) {
      fault = r.error();
      return std::unexpected("sink");
    }
    at += bytes.size();
    return {};
  };
  std::string framing;  // what is wrong with the body
  uint64_t body_bytes = 0;
  std::optional<uint64_t> body_length;  // as the answer's Content-Length states it
  get.start = [&](const RangeReply& r) {
    body_bytes = 0;
    body_length = r.content_length;
    if (!fetch.same_version(r)) {
      fault = fetch.changed();
      return false;
    }
    const auto boundary = multipart_byteranges_boundary(r.content_type_value);
    if (!boundary) {
      otherwise = true;
      return false;
    }
    part = 0;
    parser.emplace(*boundary, on_part, on_data);
    return true;
  };
  get.data = [&](ByteView bytes) {
    body_bytes += bytes.size();
    if (auto r = parser->feed(bytes); !r) {
      framing = r.error();
      return false;
    }
    // The closing boundary ends the answer: whatever a server sends after it
    // (junk until it closes, or nothing while it keeps the connection open)
    // is not waited for. Only a body that ends right there, as its length
    // said, keeps the connection for the next request.
    return !parser->done() || (body_length && body_bytes >= *body_length);
  };
  auto reply = fetch.client->get_streamed(get, fetch.if_range);
  if (!reply) return std::unexpected(reply.error());
  if (fault) return std::unexpected(*fault);
  if (otherwise) return false;
  if (reply->status == 200) {
    // The whole file: a changed one (If-Range), or a server that ignores several ranges.
    if (!fetch.same_version(*reply)) return std::unexpected(fetch.changed());
    return false;
  }
  if (reply->status != 206) return std::unexpected(failure(fetch, fmt::format("the server refused {}", get.range)));
  if (!framing.empty()) return std::unexpected(failure(fetch, framing));
  if (!parser) return std::unexpected(failure(fetch, "the server's multipart answer is empty"));
  if (auto r = parser->finish(); !r) return std::unexpected(failure(fetch, r.error()));
  if (part != runs.size())
    return std::unexpected(
        failure(fetch, fmt::format("the server's multipart answer holds {} of the {} ranges asked for", part, runs.size())));
  return true;
}

}  // namespace

IoResult<void> fetch_ranges(RangeFetch& fetch, std::span<const ByteRange> ranges, const RangePieceSink& sink) {
  auto plan = [&](std::span<const ByteRange> left) {
    return merge_close_ranges(left, fetch.merge_gap, fetch.one_range_per_request ? 1 : fetch.ranges_per_request);
  };
  std::vector<ByteRange> runs = plan(ranges);
  Router router(ranges, sink);
  size_t i = 0;
  while (i < runs.size()) {
    // Runs already handed over whole (before a dropped answer) are not asked again.
    if (runs[i].end() <= router.done()) {
      ++i;
      continue;
    }
    if (fetch.one_range_per_request || runs.size() - i == 1) {
      ByteRange run = runs[i];
      if (router.done() > run.first) run = {router.done(), run.end() - router.done()};
      if (auto r = fetch_one(fetch, run, router); !r) return r;
      ++i;
      continue;
    }
    const size_t n = std::min(fetch.ranges_per_request, runs.size() - i);
    auto several = fetch_several(fetch, std::span(runs).subspan(i, n), router);
    if (!several) return std::unexpected(several.error());
    if (*several) {
      i += n;
      continue;
    }
    // What is left goes one range a request, planned afresh for that.
    fetch.one_range_per_request = true;
    size_t w = 0;
    while (w < ranges.size() && ranges[w].end() <= router.done()) ++w;
    runs = plan(ranges.subspan(w));
    i = 0;
  }
  return {};
}

}  // namespace kdr
