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

bool StreamPlace::given_up() const {
  std::lock_guard guard(lock_);
  return given_up_because_.has_value();
}

void StreamPlace::attach(EntryStream* stream) {
  std::lock_guard guard(lock_);
  stream_ = stream;
  if (given_up_because_) stream->stop_because(*given_up_because_);
}

void StreamPlace::detach() {
  std::lock_guard guard(lock_);
  stream_ = nullptr;
}

void StreamPlace::give_up(std::string why) {
  std::lock_guard guard(lock_);
  given_up_because_ = std::move(why);
  if (stream_) stream_->stop_because(*given_up_because_);
}

std::shared_ptr<StreamPlace> StreamPlaces::take(StreamPlace::Clock::time_point now) {
  std::lock_guard guard(lock_);
  if (held_.size() >= policy_.places) {
    // The slowest reader past its grace, if it reads slower than it must.
    StreamPlace* slowest = nullptr;
    double slowest_rate = static_cast<double>(policy_.minimum_bytes_per_second);
    for (StreamPlace* place : held_) {
      const auto age = std::chrono::duration<double>(now - place->began_);
      if (age < policy_.grace || age.count() <= 0) continue;
      const double rate = static_cast<double>(place->taken()) / age.count();
      if (rate < slowest_rate) {
        slowest = place;
        slowest_rate = rate;
      }
    }
    if (!slowest) return nullptr;
    std::erase(held_, slowest);
    slowest->give_up(fmt::format("stopped to make room for another client: its client took {} KiB/s, under the "
                                 "{} KiB/s a stream must keep while every place is taken",
                                 static_cast<uint64_t>(slowest_rate) / 1024, policy_.minimum_bytes_per_second / 1024));
  }
  auto* place = new StreamPlace(now);
  held_.push_back(place);
  return std::shared_ptr<StreamPlace>(place, [this](StreamPlace* p) {
    release(p);
    delete p;
  });
}

void StreamPlaces::release(StreamPlace* place) {
  std::lock_guard guard(lock_);
  std::erase(held_, place);
}

StreamPlaces& server_stream_places() {
  static StreamPlaces places(StreamPlaces::Policy{});
  return places;
}

std::shared_ptr<StreamPlace> take_stream_place() { return server_stream_places().take(); }

namespace {

// What of `piece`, decoded bytes [at, at + piece.size()) of an entry, lies
// in the part [first, last) being sent.
ByteView part_of(ByteView piece, uint64_t at, uint64_t first, uint64_t last) {
  const uint64_t begin = std::max(at, first), end = std::min(at + piece.size(), last);
  return begin < end ? piece.subspan(begin - at, end - begin) : ByteView();
}

}  // namespace

ToolResult<std::string> decode_part(const StreamedEntry& body) {
  const uint64_t first = body.first, last = body.first + body.length;
  std::string part;
  part.reserve(static_cast<size_t>(body.length));
  uint64_t at = 0;
  const Status streamed = body.owner->reader.stream_entry_data(body.entry, [&](ByteView piece) -> Status {
    const ByteView wanted = part_of(piece, at, first, last);
    part.append(reinterpret_cast<const char*>(wanted.data()), wanted.size());
    at += piece.size();
    if (at >= last) return std::unexpected(DatError::other("the part is decoded"));
    return {};
  });
  if (!streamed && part.size() < body.length)
    return std::unexpected(
        entry_failure(streamed.error(), body.entry.namespace_label(), body.entry.file_id, body.owner->name));
  return part;
}

EntryStream::EntryStream(StreamedEntry body) : body_(std::move(body)) {
  if (body_.place) body_.place->attach(this);
}

EntryStream::~EntryStream() {
  // No longer stopped from the outside: the place may outlive the stream.
  if (body_.place) body_.place->detach();
  {
    std::lock_guard guard(lock_);
    stopped_ = true;
  }
  changed_.notify_all();
  if (decoder_.joinable()) decoder_.join();
}

void EntryStream::stop_because(const std::string& why) {
  {
    std::lock_guard guard(lock_);
    if (end_ != End::Running) return;
    *body_.cut_because = fmt::format("{}: {}: {}", body_.owner->name, entry_key_text(body_.entry), why);
    stopped_ = true;
    end_ = End::Failed;
  }
  changed_.notify_all();
}

std::optional<size_t> EntryStream::read(std::span<char> out) {
  std::unique_lock guard(lock_);
  if (!decoder_.joinable() && end_ == End::Running) decoder_ = std::thread([this] { decode(); });
  changed_.wait(guard, [&] { return taken_ < offered_.size() || end_ != End::Running; });
  // A stream stopped from outside ends at once, whatever was decoded.
  if (stopped_) return std::nullopt;
  if (taken_ < offered_.size()) {
    const size_t n = std::min(out.size(), offered_.size() - taken_);
    std::memcpy(out.data(), offered_.data() + taken_, n);
    taken_ += n;
    if (taken_ == offered_.size()) changed_.notify_all();
    if (body_.place) body_.place->took(n);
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

void EntryStream::finish(End end, std::string why) {
  {
    std::lock_guard guard(lock_);
    // A stream stopped as its place was given up has its end and its reason.
    if (end_ != End::Running) return;
    end_ = end;
    if (end == End::Failed) *body_.cut_because = std::move(why);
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
  bool stopped = false, range_sent = false, changed = false;
  const Status streamed = body_.owner->reader.stream_entry_data(body_.entry, [&](ByteView piece) -> Status {
    // Every decoded byte passes here once, in order: hashed when the whole
    // entry is sent, for the manifest's check at the end.
    if (hasher) hasher->update(piece);
    ByteView wanted = part_of(piece, at, first, last);
    at += piece.size();
    if (to_end && at == last && !wanted.empty()) {
      held_ = wanted.back();
      wanted = wanted.first(wanted.size() - 1);
    }
    // A file written over where it is keeps its size and reads on: what
    // was decoded is offered only while the file is the one opened.
    if (body_.owner->changed_in_place()) {
      changed = true;
      return std::unexpected(DatError::other("the file changed"));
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
  if (changed) return finish(End::Failed, fmt::format("{}: the archive file was changed in place while it was sent", archive.name));
  if (!streamed && !range_sent) {
    return finish(End::Failed, entry_failure(streamed.error(), e.namespace_label(), e.file_id, archive.name).display());
  }
  if (hasher && hasher->digest() != *body_.whole_hash) {
    // In the words every whole read uses, so the operator learns the archive is damaged.
    auto checked = check_entry_hash(archive.reader, e, hasher->digest(), archive.name);
    return finish(End::Failed, checked ? fmt::format("{}: {}: its bytes do not match the integrity manifest", archive.name,
                                               entry_key_text(e))
                                 : checked.error().display());
  }
  if (to_end && !offer(ByteView(&held_, 1))) return;
  finish(End::Done);
}

}  // namespace kdr::serve
