#include "kelvadorin/tools/net/http_source.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

namespace kdr {

IoResult<std::unique_ptr<HttpSource>> HttpSource::open(std::string url, const HttpOptions& options,
                                                       uint64_t head_bytes) {
  std::unique_ptr<HttpSource> source(new HttpSource(std::move(url), options));
  Bytes head(static_cast<size_t>(std::max<uint64_t>(head_bytes, 1)));
  auto reply = source->client_.get_range(0, head, "");
  if (!reply) return std::unexpected(reply.error());
  const std::string& u = source->url();
  if (reply->status == 200)
    return std::unexpected(IoError::other(fmt::format("{}: the server does not support range requests", u)));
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
  return IoError::other(fmt::format("{} changed on the server while it was being read", url()));
}

bool HttpSource::will_read(uint64_t begin, uint64_t end) {
  std::lock_guard lock(mutex_);
  if (end > length_ || begin > end) return false;
  if (end <= head_.size()) return true;
  if (begin == end || end - begin > kKeptRegionBytes) return false;
  kept_begin_ = begin;
  kept_end_ = end;
  kept_.clear();
  kept_fetched_ = false;
  return true;
}

IoResult<void> HttpSource::fetch(uint64_t offset, std::span<std::byte> into) const {
  if (into.empty()) return {};
  auto reply = client_.get_range(offset, into, if_range_);
  if (!reply) return std::unexpected(reply.error());
  // If-Range turns a changed file into a 200 with the whole new body.
  if (reply->status != 206 || reply->total != length_) return std::unexpected(changed());
  if (!etag_.empty() ? reply->etag != etag_ : reply->last_modified != last_modified_)
    return std::unexpected(changed());
  return {};
}

IoResult<size_t> HttpSource::read_at(std::span<std::byte> out, uint64_t offset) const {
  if (offset >= length_ || out.empty()) return 0;
  const size_t n = static_cast<size_t>(std::min<uint64_t>(out.size(), length_ - offset));
  out = out.first(n);
  const uint64_t end = offset + n;
  std::lock_guard lock(mutex_);
  if (end <= head_.size()) {
    std::memcpy(out.data(), head_.data() + offset, n);
    return n;
  }
  if (offset >= kept_begin_ && end <= kept_end_) {
    if (!kept_fetched_) {
      Bytes region(static_cast<size_t>(kept_end_ - kept_begin_));
      if (auto f = fetch(kept_begin_, region); !f) return std::unexpected(f.error());
      kept_ = std::move(region);
      kept_fetched_ = true;
    }
    std::memcpy(out.data(), kept_.data() + (offset - kept_begin_), n);
    return n;
  }
  if (n >= kDirectReadBytes) {
    if (auto f = fetch(offset, out); !f) return std::unexpected(f.error());
    return n;
  }
  if (auto r = read_pages(out, offset); !r) return std::unexpected(r.error());
  return n;
}

IoResult<void> HttpSource::read_pages(std::span<std::byte> out, uint64_t offset) const {
  const uint64_t end = offset + out.size();
  const uint64_t first_page = offset / kPageBytes, last_page = (end - 1) / kPageBytes;
  // The head counts as pages already fetched (it is a whole number of them
  // unless it is the whole file).
  auto held = [&](uint64_t p) { return (p + 1) * kPageBytes <= head_.size() || pages_.contains(p); };
  std::optional<uint64_t> first_missing, last_missing;
  for (uint64_t p = first_page; p <= last_page; ++p)
    if (!held(p)) {
      if (!first_missing) first_missing = p;
      last_missing = p;
    }
  if (first_missing) {
    const uint64_t from = *first_missing * kPageBytes;
    uint64_t to = std::min(length_, (*last_missing + 1) * kPageBytes);
    // A miss right after a page already here is a walk through the file
    // (extraction, verification, a shard's copy): fetch ahead of it while one
    // request is being made anyway. A lone lookup fetches only its pages.
    if (*first_missing > 0 && held(*first_missing - 1))
      to = std::max(to, std::min(length_, from + kReadAheadBytes));
    Bytes fetched(static_cast<size_t>(to - from));
    if (auto f = fetch(from, fetched); !f) return std::unexpected(f.error());
    for (uint64_t at = from; at < to; at += kPageBytes) {
      const uint64_t page_end = std::min(to, at + kPageBytes);
      Page& page = pages_[at / kPageBytes];
      page.bytes.assign(fetched.begin() + static_cast<ptrdiff_t>(at - from),
                        fetched.begin() + static_cast<ptrdiff_t>(page_end - from));
      page.used = ++clock_;
    }
  }
  for (uint64_t p = first_page; p <= last_page; ++p) {
    const uint64_t page_begin = p * kPageBytes;
    ByteView bytes;
    if ((p + 1) * kPageBytes <= head_.size()) {
      bytes = ByteView(head_.data() + page_begin, kPageBytes);
    } else {
      Page& page = pages_.at(p);
      page.used = ++clock_;
      bytes = page.bytes;
    }
    const uint64_t from = std::max(offset, page_begin), to = std::min(end, page_begin + bytes.size());
    std::memcpy(out.data() + (from - offset), bytes.data() + (from - page_begin), static_cast<size_t>(to - from));
  }
  // The least recently used pages go once the cache is over its size; the
  // pages this read used are the most recent and stay.
  while (pages_.size() > kCachePages) {
    auto oldest = std::min_element(pages_.begin(), pages_.end(),
                                   [](const auto& a, const auto& b) { return a.second.used < b.second.used; });
    pages_.erase(oldest);
  }
  return {};
}

}  // namespace kdr
