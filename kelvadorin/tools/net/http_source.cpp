#include "kelvadorin/tools/net/http_source.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include <fmt/format.h>

namespace kdr {

IoResult<std::unique_ptr<HttpSource>> HttpSource::open(std::string url, const HttpOptions& options,
                                                       uint64_t head_bytes) {
  std::unique_ptr<HttpSource> source(new HttpSource(std::move(url), options));
  Bytes head(static_cast<size_t>(std::max<uint64_t>(head_bytes, 1)));
  auto reply = source->client_.get_range(0, head, "");
  if (!reply) return std::unexpected(reply.error());
  const std::string& u = source->client_.shown();
  if (reply->status == 200) {
    // A page in place of the file: a login, an index or an error page served as 200.
    if (reply->content_type == "text/html")
      return std::unexpected(IoError::other(fmt::format(
          "{}: the server answered 200 with a {}text/html page instead of bytes 0-{}: is the URL right?", u,
          reply->content_length ? fmt::format("{}-byte ", *reply->content_length) : "", head.size() - 1)));
    return std::unexpected(IoError::other(fmt::format("{}: the server does not support range requests", u)));
  }
  if (reply->status == 416) {
    // Nothing at offset 0: an empty file, when the server says so.
    if (reply->total != 0)
      return std::unexpected(IoError::other(fmt::format("{}: the server refused the range bytes=0-", u)));
    source->length_ = 0;
  } else {
    if (!reply->total)
      return std::unexpected(IoError::other(fmt::format("{}: the server did not state the file's length", u)));
    source->length_ = *reply->total;
    head.resize(reply->received);
  }
  if (reply->first != 0 || head.size() > source->length_)
    return std::unexpected(IoError::other(fmt::format("{}: the server answered with another range", u)));
  source->etag_ = reply->etag;
  source->last_modified_ = reply->last_modified;
  // A weak ETag cannot guard a range (If-Range needs a strong one); the date then serves.
  source->if_range_ = !reply->etag.empty() && !reply->etag.starts_with("W/") ? reply->etag : reply->last_modified;
  source->head_ = std::move(head);
  return source;
}

IoError HttpSource::changed() const {
  return IoError::other(fmt::format("{} changed on the server while it was being read", client_.shown()));
}

bool HttpSource::same_version(const RangeReply& reply) const {
  return !etag_.empty() ? reply.etag == etag_ : reply.last_modified == last_modified_;
}

IoResult<void> HttpSource::read_ranges(std::span<const ByteRange> ranges, const RangePieceSink& sink) const {
  std::lock_guard lock(mutex_);
  RangeFetch fetch{.client = &client_,
                   .if_range = if_range_,
                   .length = length_,
                   .same_version = [this](const RangeReply& reply) { return same_version(reply); },
                   .changed = [this] { return changed(); },
                   .one_range_per_request = one_range_per_request_};
  auto result = fetch_ranges(fetch, ranges, sink);
  one_range_per_request_ = fetch.one_range_per_request;
  return result;
}

bool HttpSource::will_read(uint64_t begin, uint64_t end) {
  std::lock_guard lock(mutex_);
  if (end > length_ || begin > end) return false;
  if (end <= head_.size()) return true;
  if (begin == end || end - begin > kKeptRegionBytes) return false;
  kept_begin_ = begin;
  kept_end_ = end;
  kept_.clear();
  kept_fetched_.store(false, std::memory_order_relaxed);
  return true;
}

void HttpSource::will_read_together(std::span<const ByteRange> wanted) const {
  std::shared_ptr<const Prefetched> already;
  {
    std::lock_guard lock(prefetched_mutex_);
    already = prefetched_;
  }
  std::vector<ByteRange> ranges;
  uint64_t total = 0;
  for (const ByteRange& r : wanted) {
    if (r.length == 0 || r.first >= length_) continue;
    const ByteRange clamped{r.first, std::min(r.length, length_ - r.first)};
    if (clamped.end() <= head_.size()) continue;
    if (clamped.first >= kept_begin_ && clamped.end() <= kept_end_) continue;
    if (already && std::ranges::any_of(already->ranges, [&](const ByteRange& held) {
          return clamped.first >= held.first && clamped.end() <= held.end();
        }))
      continue;
    ranges.push_back(clamped);
    total += clamped.length;
  }
  if (ranges.empty() || total > kPrefetchBytes) return;
  std::ranges::sort(ranges, {}, &ByteRange::first);
  // Overlapping ranges joined, so that each byte is asked for once.
  std::vector<ByteRange> joined;
  for (const ByteRange& r : ranges) {
    if (!joined.empty() && r.first <= joined.back().end())
      joined.back().length = std::max(joined.back().end(), r.end()) - joined.back().first;
    else
      joined.push_back(r);
  }
  auto held = std::make_shared<Prefetched>();
  held->ranges = joined;
  for (const ByteRange& r : joined) held->bytes.emplace_back(static_cast<size_t>(r.length));
  auto got = read_ranges(joined, [&](size_t i, uint64_t offset, ByteView bytes) -> IoResult<void> {
    std::memcpy(held->bytes[i].data() + (offset - joined[i].first), bytes.data(), bytes.size());
    return {};
  });
  if (!got) return;
  std::lock_guard lock(prefetched_mutex_);
  prefetched_ = std::move(held);
}

bool HttpSource::read_prefetched(std::span<std::byte> out, uint64_t offset) const {
  std::shared_ptr<const Prefetched> held;
  {
    std::lock_guard lock(prefetched_mutex_);
    held = prefetched_;
  }
  if (!held) return false;
  for (size_t i = 0; i < held->ranges.size(); ++i) {
    const ByteRange& r = held->ranges[i];
    if (offset >= r.first && offset + out.size() <= r.end()) {
      std::memcpy(out.data(), held->bytes[i].data() + (offset - r.first), out.size());
      return true;
    }
  }
  return false;
}

IoResult<void> HttpSource::fetch(uint64_t offset, std::span<std::byte> into) const {
  if (into.empty()) return {};
  auto reply = client_.get_range(offset, into, if_range_);
  if (!reply) return std::unexpected(reply.error());
  // If-Range turns a changed file into a 200 with the whole new body.
  if (reply->status != 206) return std::unexpected(changed());
  if (!same_version(*reply)) return std::unexpected(changed());
  // The same version of the file cannot have another length.
  if (reply->total != length_) {
    if (if_range_.empty()) return std::unexpected(changed());
    return std::unexpected(IoError::other(fmt::format(
        "{}: the server's Content-Range gives the file {} bytes, where its first answer gave {} for the same version",
        client_.shown(), reply->total ? std::to_string(*reply->total) : "an unknown number of", length_)));
  }
  return {};
}

IoResult<size_t> HttpSource::read_at(std::span<std::byte> out, uint64_t offset) const {
  if (offset >= length_ || out.empty()) return 0;
  const size_t n = static_cast<size_t>(std::min<uint64_t>(out.size(), length_ - offset));
  out = out.first(n);
  const uint64_t end = offset + n;
  // The head is set once, by open().
  if (end <= head_.size()) {
    std::memcpy(out.data(), head_.data() + offset, n);
    return n;
  }
  if (offset >= kept_begin_ && end <= kept_end_) {
    // Every probe of an index search lands here: once the region is held,
    // no lock.
    if (!kept_fetched_.load(std::memory_order_acquire)) {
      std::lock_guard lock(mutex_);
      if (!kept_fetched_.load(std::memory_order_relaxed)) {
        Bytes region(static_cast<size_t>(kept_end_ - kept_begin_));
        if (auto f = fetch(kept_begin_, region); !f) return std::unexpected(f.error());
        kept_ = std::move(region);
        kept_fetched_.store(true, std::memory_order_release);
      }
    }
    std::memcpy(out.data(), kept_.data() + (offset - kept_begin_), n);
    return n;
  }
  if (read_prefetched(out, offset)) return n;
  if (n >= kDirectReadBytes) {
    std::lock_guard lock(mutex_);
    if (auto f = fetch(offset, out); !f) return std::unexpected(f.error());
    return n;
  }
  if (auto r = read_pages(out, offset); !r) return std::unexpected(r.error());
  return n;
}

IoResult<void> HttpSource::read_pages(std::span<std::byte> out, uint64_t offset) const {
  const uint64_t end = offset + out.size();
  const uint64_t first_page = offset / kPageBytes;
  const size_t count = static_cast<size_t>((end - 1) / kPageBytes - first_page + 1);
  // Where each page's bytes are, empty while it is missing; `held` keeps the
  // pages found in the cache alive should it drop them meanwhile.
  std::array<ByteView, kMostReadPages> bytes;
  std::array<Page, kMostReadPages> held;
  // The head counts as pages already fetched (it is a whole number of them
  // unless it is the whole file).
  auto in_head = [&](uint64_t p) { return (p + 1) * kPageBytes <= head_.size(); };
  auto look_up = [&](size_t i) {
    const uint64_t p = first_page + i;
    if (in_head(p)) {
      bytes[i] = ByteView(head_.data() + p * kPageBytes, kPageBytes);
    } else if ((held[i] = pages_.find(p))) {
      bytes[i] = *held[i];
    }
  };
  for (size_t i = 0; i < count; ++i) look_up(i);

  // Kept alive until the copies below are made, as the cache may drop a page
  // as soon as it is kept.
  Bytes fetched;
  if (std::any_of(bytes.begin(), bytes.begin() + count, [](ByteView b) { return b.empty(); })) {
    std::lock_guard lock(mutex_);
    // Another thread may have fetched some of them while this one waited.
    size_t first_missing = count, last_missing = 0;
    for (size_t i = 0; i < count; ++i) {
      if (bytes[i].empty()) look_up(i);
      if (bytes[i].empty()) {
        first_missing = std::min(first_missing, i);
        last_missing = i;
      }
    }
    if (first_missing < count) {
      const uint64_t first = first_page + first_missing;
      const uint64_t from = first * kPageBytes;
      uint64_t to = std::min(length_, (first_page + last_missing + 1) * kPageBytes);
      // A miss right after a page already here is a walk through the file
      // (extraction, verification, a shard's copy): fetch ahead of it while
      // one request is being made anyway (a page before the first missing one
      // in this read is held by it). A lone lookup fetches only its pages.
      const bool follows_on = first_missing > 0 || (first > 0 && (in_head(first - 1) || pages_.contains(first - 1)));
      if (follows_on) to = std::max(to, std::min(length_, from + kReadAheadBytes));
      fetched.resize(static_cast<size_t>(to - from));
      if (auto f = fetch(from, fetched); !f) return std::unexpected(f.error());
      // Kept as asked for: this read uses some, and a walk is about to use
      // the rest.
      for (uint64_t at = from; at < to; at += kPageBytes) {
        const auto page = std::span(fetched).subspan(static_cast<size_t>(at - from),
                                                      static_cast<size_t>(std::min(to, at + kPageBytes) - at));
        pages_.keep_asked(at / kPageBytes, std::make_shared<const Bytes>(page.begin(), page.end()));
        const uint64_t i = at / kPageBytes - first_page;
        if (i < count && bytes[i].empty()) bytes[i] = page;
      }
    }
  }
  for (size_t i = 0; i < count; ++i) {
    const uint64_t page_begin = (first_page + i) * kPageBytes;
    const uint64_t from = std::max(offset, page_begin), to = std::min(end, page_begin + bytes[i].size());
    std::memcpy(out.data() + (from - offset), bytes[i].data() + (from - page_begin), static_cast<size_t>(to - from));
  }
  return {};
}

}  // namespace kdr
