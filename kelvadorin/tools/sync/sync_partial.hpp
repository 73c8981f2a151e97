// What an interrupted sync downloaded, kept beside its target so that a
// re-run does not download it again: one file, "<target>.sync-partial", tied
// to the source's version (its validator and length). Each piece is stored
// with its offset, length and a hash of its bytes, so a piece cut short by an
// interrupt or a crash is dropped when the file is read back. Pieces read
// back are only a cache: the sync checks them like any local bytes.
//
// Keeping it is best effort: a partial file that cannot be written is given
// up and removed, and the sync goes on without it.
//
// Threading: a SyncPartial belongs to one thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "kelvadorin/dat/utils.hpp"

namespace kdr {

class SyncPartial {
 public:
  // The partial file of `target`.
  static std::filesystem::path path_for(const std::filesystem::path& target);

  // Opens the partial file of `target` for the source version `key`: the
  // pieces a run for that version kept are read back, up to the first that
  // is damaged, cut short or longer than `most_piece` (no slot of the source
  // is), each hashed as it is read; a file for another version is started
  // afresh. A partial opened only to look (`writable` false) is never
  // changed.
  static SyncPartial open(const std::filesystem::path& target, std::string key, bool writable = true,
                          uint64_t most_piece = UINT64_MAX);
  // No partial file: nothing kept, nothing read back.
  SyncPartial() = default;
  SyncPartial(SyncPartial&&) noexcept;
  SyncPartial& operator=(SyncPartial&&) noexcept;
  ~SyncPartial();

  // The bytes kept for exactly [offset, offset + length), if any.
  std::optional<Bytes> read(uint64_t offset, uint64_t length) const;
  bool holds(uint64_t offset, uint64_t length) const;
  uint64_t kept_bytes() const { return kept_bytes_; }

  // Keeps a downloaded piece (written through at once, so an interrupt keeps it).
  void keep(uint64_t offset, ByteView bytes);
  // Removes the file: the sync is done, or the file failed to be read.
  void discard();

  // The pieces a run for another version kept, when open() found such a
  // file and started it afresh: copied aside first (to an unnamed file
  // beside it), each checked by its hash, and readable where they lay in
  // that version's file; a read that no one piece holds whole fails. Null
  // when there were none.
  std::shared_ptr<const ByteSource> previous_version() const { return previous_; }

 private:
  void give_up();

  std::filesystem::path path_;
  int fd_ = -1;
  uint64_t end_ = 0;  // where the next piece is written
  uint64_t kept_bytes_ = 0;
  // offset -> (position of the bytes in the file, length)
  std::map<uint64_t, std::pair<uint64_t, uint64_t>> pieces_;
  std::shared_ptr<const ByteSource> previous_;
};

}  // namespace kdr
