#include "kelvadorin/serve/entry_stream.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>

#include <fmt/format.h>

#include "kelvadorin/dat/file_type/integrity_manifest.hpp"
#include "kelvadorin/serve/archive_registry.hpp"
#include "kelvadorin/tools/id_text.hpp"
#include "kelvadorin/tools/inspect/entry_lookup.hpp"
#include "kelvadorin/tools/inspect/integrity.hpp"

namespace kdr::serve {

std::shared_ptr<const void> take_stream_place() {
  static std::atomic<unsigned> taken = 0;
  if (taken.fetch_add(1, std::memory_order_acq_rel) >= MAX_ENTRY_STREAMS) {
    taken.fetch_sub(1, std::memory_order_acq_rel);
    return nullptr;
  }
  return std::shared_ptr<const void>(&taken, [](const void*) { taken.fetch_sub(1, std::memory_order_acq_rel); });
}

EntryStream::~EntryStream() {
  {
    std::lock_guard guard(lock_);
    stopped_ = true;
  }
  changed_.notify_all();
  if (decoder_.joinable()) decoder_.join();
}

std::optional<size_t> EntryStream::read(std::span<char> out) {
  std::unique_lock guard(lock_);
  if (!decoder_.joinable() && end_ == End::Running) decoder_ = std::thread([this] { decode(); });
  changed_.wait(guard, [&] { return taken_ < offered_.size() || end_ != End::Running; });
  if (taken_ < offered_.size()) {
    const size_t n = std::min(out.size(), offered_.size() - taken_);
    std::memcpy(out.data(), offered_.data() + taken_, n);
    taken_ += n;
    if (taken_ == offered_.size()) changed_.notify_all();
    return n;
  }
  if (end_ == End::Done) return 0;
  return std::nullopt;
}

bool EntryStream::offer(ByteView piece) {
  if (piece.empty()) return true;
  std::unique_lock guard(lock_);
  offered_ = piece;
  taken_ = 0;
  changed_.notify_all();
  changed_.wait(guard, [&] { return taken_ == offered_.size() || stopped_; });
  offered_ = {};
  taken_ = 0;
  return !stopped_;
}

void EntryStream::finish(End end) {
  {
    std::lock_guard guard(lock_);
    end_ = end;
  }
  changed_.notify_all();
}

void EntryStream::decode() {
  const uint64_t first = body_.first, last = body_.first + body_.length;
  // A stream to the entry's end holds its last byte back until the reader
  // has checked the whole frame (and the hash, when the whole entry is
  // sent): a client never has every byte of an entry that is not sound.
  const bool to_end = last == body_.entry.size;
  std::optional<IntegrityHasher> hasher;
  if (body_.whole_hash && first == 0 && to_end) hasher.emplace();
  uint64_t at = 0;
  bool stopped = false, range_sent = false;
  const Status streamed = body_.owner->reader.stream_entry_data(body_.entry, [&](ByteView piece) -> Status {
    // Every decoded byte passes here once, in order: hashed when the whole
    // entry is sent, for the manifest's check at the end.
    if (hasher) hasher->update(piece);
    const uint64_t begin = std::max(at, first), end = std::min(at + piece.size(), last);
    ByteView wanted = begin < end ? piece.subspan(begin - at, end - begin) : ByteView();
    at += piece.size();
    if (to_end && at == last && !wanted.empty()) {
      held_ = wanted.back();
      wanted = wanted.first(wanted.size() - 1);
    }
    if (!offer(wanted)) stopped = true;
    // Past a part that ends before the entry does, nothing more is decoded.
    else if (at >= last && !to_end) range_sent = true;
    if (stopped || range_sent) return std::unexpected(DatError::other("the stream is stopped"));
    return {};
  });
  if (stopped) return;
  const ArchiveGeneration& archive = *body_.owner;
  const KdrEntry& e = body_.entry;
  if (!streamed && !range_sent) {
    *body_.cut_because = entry_failure(streamed.error(), e.namespace_label(), e.file_id, archive.name).display();
    return finish(End::Failed);
  }
  if (hasher && hasher->digest() != *body_.whole_hash) {
    // In the words every whole read uses, so the operator learns the archive is damaged.
    auto checked = check_entry_hash(archive.reader, e, hasher->digest(), archive.name);
    *body_.cut_because = checked ? fmt::format("{}: {}: its bytes do not match the integrity manifest", archive.name,
                                               entry_key_text(e))
                                 : checked.error().display();
    return finish(End::Failed);
  }
  if (to_end && !offer(ByteView(&held_, 1))) return;
  finish(End::Done);
}

}  // namespace kdr::serve
