// A ByteSource over a file served by HTTP(S), read with range requests.
//
// Every reply is checked against the first one's validator (its ETag, else
// its Last-Modified date, and the length), and every later request carries
// that validator as If-Range: bytes of two versions of the file are never
// mixed; a read after the file changed fails with
// "<url> changed on the server while it was being read".
//
// Few requests: the first one fetches a head of the file and learns its
// length; the region a reader says it will read (the archive's metadata and
// index, ByteSource::will_read) is fetched whole in one request on first use
// and kept, and the reader probes it there rather than copying it; everything
// else goes through a cache of 64 KiB pages within a budget of bytes
// (ByteBudgetCache), and a miss just after a page already held reads ahead,
// so a walk through neighbouring payloads costs about one request per 2 MiB
// while a lone lookup fetches only the pages it needs.
//
// Threading: any number of threads may read at once; requests are made one
// at a time under the source's lock, over one reused connection, while reads
// of bytes already held (the head, the kept region, cached pages) go on
// meanwhile.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kelvadorin/dat/utils.hpp"
#include "kelvadorin/tools/net/http_client.hpp"
#include "kelvadorin/tools/net/multi_range_get.hpp"
#include "kelvadorin/tools/base/byte_budget_cache.hpp"

namespace kdr {

class HttpSource final : public ByteSource {
 public:
  static constexpr uint64_t kPageBytes = 64 * 1024;
  static constexpr uint64_t kCacheBytes = 32ull << 20;     // what the pages kept may cost
  static constexpr uint64_t kReadAheadBytes = 2 << 20;     // after a read that follows on
  static constexpr uint64_t kDirectReadBytes = 4 << 20;    // larger reads bypass the cache
  static constexpr uint64_t kKeptRegionBytes = 8ull << 20;  // the most will_read keeps

  // Sends the first request, for bytes 0 to `head_bytes` - 1 (fewer when the
  // file is shorter), and keeps them. Fails with the URL in the message (as
  // shown_url shows it): "<url>: not found (HTTP 404)", "<url>: the server
  // does not support range requests", "<url>: the server answered 200 with a
  // 2000-byte text/html page instead of bytes 0-262143: is the URL right?",
  // ...
  static IoResult<std::unique_ptr<HttpSource>> open(std::string url, const HttpOptions& options,
                                                    uint64_t head_bytes);

  IoResult<uint64_t> length() const override { return length_; }
  IoResult<size_t> read_at(std::span<std::byte> out, uint64_t offset) const override;
  // A whole-index read larger than a kept region is left to paged lookups.
  uint64_t speculative_read_limit() const override { return kKeptRegionBytes; }
  // Bytes [begin, end) are fetched in one request the first time a read
  // falls inside them, and kept; true when they are then all held (kept, or
  // in the head). A region over kKeptRegionBytes is not kept; a later call
  // replaces the region.
  bool will_read(uint64_t begin, uint64_t end) override;
  // The ranges not held already, up to kPrefetchBytes in all, fetched in one
  // request (fetch_ranges) and kept until the next such hint; a failed
  // fetch keeps nothing and is left to the reads to report.
  void will_read_together(std::span<const ByteRange> ranges) const override;
  static constexpr uint64_t kPrefetchBytes = 1 << 20;

  const std::string& url() const { return client_.url(); }
  // What identifies the version read: the If-Range every later request
  // carries (a strong ETag, else the Last-Modified date); empty when the
  // server gave neither.
  const std::string& validator() const { return if_range_; }
  // What this source's requests have cost so far, its opening included;
  // safe to ask while another thread reads.
  HttpTraffic traffic() const { return client_.traffic(); }
  // Ends the read waiting on the server within a second, and fails every
  // later one ("the archive is closed"); safe while another thread reads.
  void interrupt() const { client_.interrupt(); }

  // Reads `ranges` (ascending, disjoint, non-empty, inside the file) in as
  // few requests as the server allows (fetch_ranges), over this source's
  // connection and checked against its validator, and tells `sink` their
  // bytes in order. Nothing is cached: for a caller that reads each byte once.
  IoResult<void> read_ranges(std::span<const ByteRange> ranges, const RangePieceSink& sink) const;

 private:
  HttpSource(std::string url, const HttpOptions& options) : client_(std::move(url), options) {}
  // One request for [offset, offset + into.size()), checked against the validator.
  IoResult<void> fetch(uint64_t offset, std::span<std::byte> into) const;
  // A read below kDirectReadBytes through the page cache.
  IoResult<void> read_pages(std::span<std::byte> out, uint64_t offset) const;
  static constexpr size_t kMostReadPages = kDirectReadBytes / kPageBytes + 1;  // pages such a read spans
  IoError changed() const;
  // Whether a reply carries the validator of the first one.
  bool same_version(const RangeReply& reply) const;

  mutable std::mutex mutex_;
  mutable HttpClient client_;
  uint64_t length_ = 0;
  std::string if_range_;  // the validator every later request carries
  std::string etag_;
  std::string last_modified_;
  Bytes head_;
  mutable bool one_range_per_request_ = false;  // learned by read_ranges

  uint64_t kept_begin_ = 0, kept_end_ = 0;
  mutable Bytes kept_;  // set once, under the lock, before kept_fetched_
  mutable std::atomic<bool> kept_fetched_ = false;

  // What the last will_read_together fetched: exact ranges, ascending.
  struct Prefetched {
    std::vector<ByteRange> ranges;
    std::vector<Bytes> bytes;
  };
  mutable std::mutex prefetched_mutex_;
  mutable std::shared_ptr<const Prefetched> prefetched_;
  // Copies [offset, offset + out.size()) from the prefetched ranges when one holds it all.
  bool read_prefetched(std::span<std::byte> out, uint64_t offset) const;

  // Pages by number, each costing its size. A reader holds the pages it
  // copies from, so the cache may drop them meanwhile.
  using Page = std::shared_ptr<const Bytes>;
  struct PageCost {
    size_t operator()(const Page& page) const { return page->size(); }
  };
  mutable ByteBudgetCache<uint64_t, Page, PageCost> pages_{kCacheBytes};
};

}  // namespace kdr
