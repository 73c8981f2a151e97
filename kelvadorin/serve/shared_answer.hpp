// A whole answer that many requests share: a resource's bytes and the
// headers of its 200 answer, made once and kept with the resource, so a
// request for a kept resource builds nothing. The server may keep its own
// ready-to-send form of the answer beside it, made by the first request
// that sends it and dropped with the answer.
//
// Threading: immutable once made, except the prepared form, which any
// number of threads may make and read at once (the first one made is kept).
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace kdr::serve {

// Bytes shared with a cache, sent without a copy.
using SharedText = std::shared_ptr<const std::string>;

class SharedAnswer {
 public:
  // The server's own form of an answer; destroyed with the answer.
  class Prepared {
   public:
    virtual ~Prepared() = default;
  };

  // `headers`: every header of the 200 answer, `etag` among them.
  SharedAnswer(std::vector<std::pair<std::string, std::string>> headers, std::string etag, SharedText bytes,
               bool varies_by_encoding)
      : headers_(std::move(headers)),
        etag_(std::move(etag)),
        bytes_(std::move(bytes)),
        varies_by_encoding_(varies_by_encoding) {
    footprint_ = kAllowance + etag_.size() + (bytes_ ? bytes_->size() : 0);
    // Each header is held twice: here and in the server's prepared form.
    for (const auto& [name, value] : headers_) footprint_ += 2 * (kPerHeader + name.size() + value.size());
  }
  ~SharedAnswer() { delete prepared_.load(std::memory_order_acquire); }
  SharedAnswer(const SharedAnswer&) = delete;
  SharedAnswer& operator=(const SharedAnswer&) = delete;

  const std::vector<std::pair<std::string, std::string>>& headers() const { return headers_; }
  const std::string& etag() const { return etag_; }
  const SharedText& bytes() const { return bytes_; }
  // The memory keeping it costs, about: its bytes, its headers and the
  // objects around them. A budget counting bytes alone would let many tiny
  // resources take many times the budget.
  size_t footprint() const { return footprint_; }
  // Whether another answer goes to a client that takes another content
  // coding (the entry is stored compressed).
  bool varies_by_encoding() const { return varies_by_encoding_; }

  // The prepared form, or null before any was made.
  const Prepared* prepared() const { return prepared_.load(std::memory_order_acquire); }
  // Keeps `made` unless another thread's came first; returns the one kept.
  const Prepared* keep_prepared(std::unique_ptr<Prepared> made) const {
    Prepared* expected = nullptr;
    if (prepared_.compare_exchange_strong(expected, made.get(), std::memory_order_acq_rel)) return made.release();
    return expected;
  }

 private:
  static constexpr size_t kAllowance = 512;  // this object, its holders, the server's response
  static constexpr size_t kPerHeader = 96;   // a header's own objects, with allocation overhead
  std::vector<std::pair<std::string, std::string>> headers_;
  std::string etag_;
  SharedText bytes_;
  bool varies_by_encoding_;
  size_t footprint_ = 0;
  mutable std::atomic<Prepared*> prepared_ = nullptr;
};

}  // namespace kdr::serve
