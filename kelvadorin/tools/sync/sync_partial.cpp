#include "kelvadorin/tools/sync/sync_partial.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <functional>
#include <cstring>
#include <utility>

#include "kelvadorin/dat/file_type/integrity_manifest.hpp"

namespace kdr {

namespace {

constexpr char kMagic[8] = {'K', 'D', 'R', 'S', 'Y', 'N', 'C', '1'};
// The longest source key kept: validators are short.
constexpr uint32_t kMostKey = 4096;
constexpr size_t kPieceHeader = 24;  // offset, length, hash
constexpr uint64_t kHashBlock = uint64_t{1} << 20;

void put64(std::byte* at, uint64_t v) {
  for (int i = 0; i < 8; ++i) at[i] = static_cast<std::byte>(v >> (8 * i));
}
uint64_t get64(const std::byte* at) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= uint64_t(std::to_integer<uint8_t>(at[i])) << (8 * i);
  return v;
}

bool write_all(int fd, const void* data, size_t n, uint64_t at) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    const ssize_t w = ::pwrite(fd, p, n, static_cast<off_t>(at));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
    at += static_cast<uint64_t>(w);
  }
  return true;
}

bool read_all(int fd, void* data, size_t n, uint64_t at) {
  char* p = static_cast<char*>(data);
  while (n > 0) {
    const ssize_t r = ::pread(fd, p, n, static_cast<off_t>(at));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
    at += static_cast<uint64_t>(r);
  }
  return true;
}

// The file's head: magic, key length, key.
Bytes head_for(const std::string& key) {
  Bytes head(sizeof kMagic + 4 + key.size());
  std::memcpy(head.data(), kMagic, sizeof kMagic);
  const auto n = static_cast<uint32_t>(key.size());
  for (int i = 0; i < 4; ++i) head[sizeof kMagic + i] = static_cast<std::byte>(n >> (8 * i));
  std::memcpy(head.data() + sizeof kMagic + 4, key.data(), key.size());
  return head;
}

// Calls `take(offset, position, length)` for each whole piece from `at` on,
// up to the first that is cut short, longer than `most_piece` or fails its
// hash (read in blocks: memory does not follow what a damaged header
// claims); returns where that one starts.
uint64_t scan_pieces(int fd, uint64_t size, uint64_t at, uint64_t most_piece,
                     const std::function<void(uint64_t, uint64_t, uint64_t)>& take) {
  std::byte piece_head[kPieceHeader];
  while (at + kPieceHeader <= size && read_all(fd, piece_head, kPieceHeader, at)) {
    const uint64_t offset = get64(piece_head), length = get64(piece_head + 8), hash = get64(piece_head + 16);
    if (length > size - at - kPieceHeader || length > most_piece) break;
    IntegrityHasher hasher;
    Bytes block(static_cast<size_t>(std::min<uint64_t>(length, kHashBlock)));
    bool whole = true;
    for (uint64_t done = 0; done < length && whole;) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(length - done, block.size()));
      whole = read_all(fd, block.data(), n, at + kPieceHeader + done);
      hasher.update(ByteView(block).first(n));
      done += n;
    }
    if (!whole || hasher.digest() != hash) break;
    take(offset, at + kPieceHeader, length);
    at += kPieceHeader + length;
  }
  return at;
}

// Pieces copied aside from a partial file of another version, readable
// where they lay in that version's file.
class PreviousPieces final : public ByteSource {
 public:
  PreviousPieces(int fd, std::map<uint64_t, std::pair<uint64_t, uint64_t>> pieces)
      : fd_(fd), pieces_(std::move(pieces)) {}
  ~PreviousPieces() override { ::close(fd_); }
  PreviousPieces(const PreviousPieces&) = delete;
  PreviousPieces& operator=(const PreviousPieces&) = delete;

  IoResult<uint64_t> length() const override {
    return pieces_.empty() ? 0 : pieces_.rbegin()->first + pieces_.rbegin()->second.second;
  }
  // Only a read that one piece holds whole: the bytes between pieces are
  // not known.
  IoResult<size_t> read_at(std::span<std::byte> out, uint64_t offset) const override {
    auto it = pieces_.upper_bound(offset);
    if (it == pieces_.begin()) return std::unexpected(IoError::unexpected_eof());
    --it;
    const auto [position, length] = it->second;
    if (offset - it->first > length || out.size() > length - (offset - it->first))
      return std::unexpected(IoError::unexpected_eof());
    if (!read_all(fd_, out.data(), out.size(), position + (offset - it->first)))
      return std::unexpected(IoError::from_errno(errno));
    return out.size();
  }

 private:
  int fd_;
  std::map<uint64_t, std::pair<uint64_t, uint64_t>> pieces_;  // offset -> (position, length)
};

// The whole pieces of another version's partial file (`fd`, `size` bytes),
// copied to an unnamed file in `folder`; null when there are none or the
// copy cannot be made.
std::shared_ptr<const ByteSource> copy_previous(int fd, uint64_t size, const std::filesystem::path& folder,
                                                uint64_t most_piece) {
  std::byte count[4];
  if (size < sizeof kMagic + 4 || !read_all(fd, count, 4, sizeof kMagic)) return nullptr;
  uint32_t key_length = 0;
  for (int i = 0; i < 4; ++i) key_length |= uint32_t(std::to_integer<uint8_t>(count[i])) << (8 * i);
  if (key_length > kMostKey) return nullptr;
  int copy = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (copy < 0) return nullptr;
  std::map<uint64_t, std::pair<uint64_t, uint64_t>> pieces;
  uint64_t end = 0;
  bool copied = true;
  Bytes block;
  scan_pieces(fd, size, sizeof kMagic + 4 + key_length, most_piece, [&](uint64_t offset, uint64_t at, uint64_t length) {
    if (!copied || pieces.contains(offset)) return;
    block.resize(static_cast<size_t>(std::min<uint64_t>(length, kHashBlock)));
    for (uint64_t done = 0; done < length && copied;) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(length - done, block.size()));
      copied = read_all(fd, block.data(), n, at + done) && write_all(copy, block.data(), n, end + done);
      done += n;
    }
    if (copied) pieces.emplace(offset, std::make_pair(end, length));
    end += length;
  });
  if (pieces.empty()) {
    ::close(copy);
    return nullptr;
  }
  return std::make_shared<PreviousPieces>(copy, std::move(pieces));
}

}  // namespace

std::filesystem::path SyncPartial::path_for(const std::filesystem::path& target) {
  std::filesystem::path p = target;
  p += ".sync-partial";
  return p;
}

SyncPartial::SyncPartial(SyncPartial&& other) noexcept { *this = std::move(other); }

SyncPartial& SyncPartial::operator=(SyncPartial&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    path_ = std::move(other.path_);
    fd_ = std::exchange(other.fd_, -1);
    end_ = other.end_;
    kept_bytes_ = other.kept_bytes_;
    pieces_ = std::move(other.pieces_);
    previous_ = std::move(other.previous_);
  }
  return *this;
}

SyncPartial::~SyncPartial() {
  if (fd_ >= 0) ::close(fd_);
}

SyncPartial SyncPartial::open(const std::filesystem::path& target, std::string key, bool writable,
                              uint64_t most_piece) {
  SyncPartial p;
  p.path_ = path_for(target);
  if (key.size() > kMostKey) key.resize(kMostKey);
  const Bytes head = head_for(key);
  // Never through a link, and never a file with other names: a planted
  // link or hard link must not turn "start afresh" into truncating someone
  // else's file.
  p.fd_ = writable ? ::open(p.path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644)
                  : ::open(p.path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (p.fd_ < 0) return p;
  struct stat st {};
  if (::fstat(p.fd_, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) {
    ::close(p.fd_);
    p.fd_ = -1;
    return p;
  }
  const auto size = static_cast<uint64_t>(st.st_size);
  Bytes seen(head.size());
  const bool same = size >= head.size() && read_all(p.fd_, seen.data(), seen.size(), 0) && seen == head;
  // A file by that name that is not a partial file at all is not ours to
  // replace: it is left as it is, and nothing is kept this run.
  std::byte magic[sizeof kMagic];
  const bool ours = size == 0 || (size >= sizeof kMagic && read_all(p.fd_, magic, sizeof magic, 0) &&
                                  std::memcmp(magic, kMagic, sizeof kMagic) == 0);
  if ((!same && !writable) || !ours) {
    ::close(p.fd_);
    p.fd_ = -1;
    return p;
  }
  if (!same) {
    // Another version's pieces: kept aside as a seed, then the file starts
    // afresh.
    p.previous_ = copy_previous(p.fd_, size, p.path_.parent_path().empty() ? "." : p.path_.parent_path(), most_piece);
    if (::ftruncate(p.fd_, 0) != 0 || !write_all(p.fd_, head.data(), head.size(), 0)) {
      p.give_up();
      return p;
    }
    p.end_ = head.size();
    return p;
  }
  const uint64_t at = scan_pieces(p.fd_, size, head.size(), most_piece, [&](uint64_t offset, uint64_t position,
                                                                           uint64_t length) {
    if (p.pieces_.emplace(offset, std::make_pair(position, length)).second) p.kept_bytes_ += length;
  });
  // What follows the last whole piece is dropped, so new pieces go after it.
  if (at != size && writable && ::ftruncate(p.fd_, static_cast<off_t>(at)) != 0) {
    p.give_up();
    return p;
  }
  p.end_ = at;
  return p;
}

bool SyncPartial::holds(uint64_t offset, uint64_t length) const {
  const auto it = pieces_.find(offset);
  return it != pieces_.end() && it->second.second == length;
}

std::optional<Bytes> SyncPartial::read(uint64_t offset, uint64_t length) const {
  if (fd_ < 0 || !holds(offset, length)) return std::nullopt;
  Bytes bytes(static_cast<size_t>(length));
  if (!read_all(fd_, bytes.data(), bytes.size(), pieces_.at(offset).first)) return std::nullopt;
  return bytes;
}

void SyncPartial::keep(uint64_t offset, ByteView bytes) {
  if (fd_ < 0 || holds(offset, bytes.size())) return;
  std::byte piece_head[kPieceHeader];
  put64(piece_head, offset);
  put64(piece_head + 8, bytes.size());
  put64(piece_head + 16, integrity_hash(bytes));
  if (!write_all(fd_, piece_head, kPieceHeader, end_) || !write_all(fd_, bytes.data(), bytes.size(), end_ + kPieceHeader)) {
    give_up();
    return;
  }
  pieces_.emplace(offset, std::make_pair(end_ + kPieceHeader, uint64_t{bytes.size()}));
  kept_bytes_ += bytes.size();
  end_ += kPieceHeader + bytes.size();
}

void SyncPartial::give_up() {
  if (fd_ >= 0 && (::fcntl(fd_, F_GETFL) & O_ACCMODE) == O_RDONLY) {
    ::close(fd_);
    fd_ = -1;
    return;
  }
  // Only a file this run opened as its own is removed: with none open, the
  // name may belong to something else.
  const bool owned = fd_ >= 0;
  if (owned) ::close(fd_);
  fd_ = -1;
  pieces_.clear();
  kept_bytes_ = 0;
  if (owned) ::unlink(path_.c_str());
}

void SyncPartial::discard() { give_up(); }

}  // namespace kdr
