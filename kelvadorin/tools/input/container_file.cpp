#include "kelvadorin/tools/input/container_file.hpp"
#include "kelvadorin/dat/internal/propagate.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <unordered_map>

namespace kdr {

// Which directory node or record holds each block taken so far. A block is
// filed under its slot, the block-sized stretch past the header its offset
// falls in: two blocks overlap exactly when they share a slot or sit in
// neighbouring slots less than a block apart, so three lookups settle a claim
// however unaligned the offsets are. Slots live in pages made on first use,
// so memory follows the blocks read rather than the file's size.
class BlockClaims {
 public:
  enum class Clash { Loop, Taken, Overlap };
  struct Conflict {
    Clash clash;
    uint32_t block;   // the block being claimed
    uint32_t held;    // the block already held that it runs into
    uint32_t holder;  // owner of `held`
  };

  BlockClaims(uint32_t block_size, size_t record_count) : block_size_(block_size), record_count_(record_count) {}

  uint64_t block_size() const { return block_size_; }
  // Owners: 1 + the record's index, then the directory nodes in the order added.
  static uint32_t record_owner(size_t index) { return static_cast<uint32_t>(index + 1); }
  uint32_t add_node(uint32_t offset) {
    node_offsets_.push_back(offset);
    return static_cast<uint32_t>(record_count_ + node_offsets_.size());
  }
  // A mark telling one read's blocks from those of earlier reads of the same record.
  uint64_t new_visit() { return visits_.fetch_add(1, std::memory_order_relaxed) + 1; }

  std::optional<Conflict> claim(uint32_t block, uint32_t owner, uint64_t visit) {
    std::lock_guard lock(mutex_);
    return take(block, owner, visit);
  }

  // Claims `first` and returns how many of the `count` blocks from it may be
  // read ahead: those before the first one a claim already stands in the way of.
  std::expected<uint64_t, Conflict> claim_window(uint32_t first, uint64_t count, uint32_t owner, uint64_t visit) {
    std::lock_guard lock(mutex_);
    if (auto conflict = take(first, owner, visit)) return std::unexpected(*conflict);
    for (uint64_t i = 1; i < count; ++i)
      if (check(static_cast<uint32_t>(first + i * block_size_), owner, visit)) return i;
    return count;
  }

  // Claims the `count` blocks that follow `first` back to back.
  std::optional<Conflict> claim_run(uint32_t first, uint64_t count, uint32_t owner, uint64_t visit) {
    std::lock_guard lock(mutex_);
    for (uint64_t i = 1; i <= count; ++i)
      if (auto conflict = take(static_cast<uint32_t>(first + i * block_size_), owner, visit)) return conflict;
    return std::nullopt;
  }

  std::string explain(const Conflict& c, uint32_t claimant, std::span<const ContainerEntry> entries) const {
    switch (c.clash) {
      case Clash::Loop:
        return fmt::format("chain loops back to block offset {}", c.block);
      case Clash::Taken:
        return fmt::format("block offset {} of {} already belongs to {}", c.block, name(claimant, entries),
                           name(c.holder, entries));
      case Clash::Overlap:
        break;
    }
    return fmt::format("block offset {} of {} overlaps block offset {} of {}", c.block, name(claimant, entries),
                       c.held, name(c.holder, entries));
  }

 private:
  struct Slot {
    uint32_t owner = 0;  // 0: free
    uint32_t block = 0;
    uint64_t visit = 0;
  };
  static constexpr uint64_t kPageSlots = 256;

  std::string name(uint32_t owner, std::span<const ContainerEntry> entries) const {
    if (owner <= record_count_) return fmt::format("record 0x{}", hex_id(entries[owner - 1].file_id));
    return fmt::format("directory node at offset {}", node_offsets_[owner - record_count_ - 1]);
  }

  uint64_t slot_of(uint32_t block) const { return (block - CONTAINER_HEADER_END) / block_size_; }

  Slot* find(uint64_t slot) {
    uint64_t page = slot / kPageSlots;
    if (page != cached_page_) {
      auto it = pages_.find(page);
      if (it == pages_.end()) return nullptr;
      cached_page_ = page;
      cached_ = it->second.get();
    }
    return cached_ + slot % kPageSlots;
  }

  std::optional<Conflict> check(uint32_t block, uint32_t owner, uint64_t visit) {
    const uint64_t slot = slot_of(block);
    if (const Slot* here = find(slot); here && here->owner != 0) {
      if (here->block != block) return Conflict{Clash::Overlap, block, here->block, here->owner};
      if (here->owner != owner) return Conflict{Clash::Taken, block, block, here->owner};
      if (here->visit == visit) return Conflict{Clash::Loop, block, block, owner};
      // An earlier read of this record claimed it; nothing could overlap it since.
      return std::nullopt;
    }
    if (slot > 0)
      if (const Slot* before = find(slot - 1); before && before->owner != 0 && before->block + block_size_ > block)
        return Conflict{Clash::Overlap, block, before->block, before->owner};
    if (const Slot* after = find(slot + 1); after && after->owner != 0 && after->block < block + block_size_)
      return Conflict{Clash::Overlap, block, after->block, after->owner};
    return std::nullopt;
  }

  std::optional<Conflict> take(uint32_t block, uint32_t owner, uint64_t visit) {
    if (auto conflict = check(block, owner, visit)) return conflict;
    const uint64_t slot = slot_of(block);
    Slot* at = find(slot);
    if (!at) {
      auto& page = pages_[slot / kPageSlots];
      page = std::make_unique<Slot[]>(kPageSlots);
      cached_page_ = slot / kPageSlots;
      cached_ = page.get();
      at = cached_ + slot % kPageSlots;
    }
    *at = {owner, block, visit};
    return std::nullopt;
  }

  const uint64_t block_size_;
  const size_t record_count_;
  std::vector<uint32_t> node_offsets_;
  std::atomic<uint64_t> visits_{0};
  std::mutex mutex_;  // guards everything below
  std::unordered_map<uint64_t, std::unique_ptr<Slot[]>> pages_;
  uint64_t cached_page_ = UINT64_MAX;
  Slot* cached_ = nullptr;
};

namespace {

// Where blocks may lie and how many the file can hold; every offset read from
// the file is checked against this before it is used.
struct BlockSpace {
  uint32_t block_size = 0;
  uint64_t limit = 0;  // blocks end at or before this byte

  uint64_t data_per_block() const { return block_size - 4u; }
  // Whole blocks that fit past the header: no chain, nor all directory nodes
  // together, can use more without blocks overlapping.
  uint64_t max_blocks() const { return (limit - CONTAINER_HEADER_END) / block_size; }
  uint64_t blocks_for(uint64_t bytes) const { return (bytes + data_per_block() - 1) / data_per_block(); }
  bool holds(uint32_t offset) const {
    return offset >= CONTAINER_HEADER_END && uint64_t{offset} + block_size <= limit;
  }
  std::string range_text() const {
    return fmt::format("blocks lie from {} to {}", CONTAINER_HEADER_END, limit - block_size);
  }
};

// The most a chain read takes in at once when its blocks follow each other.
constexpr uint64_t kReadWindowBytes = 256 * 1024;

struct ChainError {
  std::optional<IoError> io;  // set when the file itself failed to read
  std::string text;
};

// Fills `out` from the chain starting at `first`. Before a read the guard
// takes the block the chain has reached and says how many blocks from it may
// be read ahead; afterwards it takes the further blocks the chain ran on into.
template <class Guard>
std::expected<void, ChainError> read_chain(const ByteSource& src, const BlockSpace& space, uint32_t first,
                                           std::span<std::byte> out, Guard& guard) {
  if (out.empty()) return {};
  uint64_t dpb = space.data_per_block();
  uint64_t blocks = space.blocks_for(out.size());
  if (blocks > space.max_blocks())
    return std::unexpected(ChainError{std::nullopt, fmt::format("{} bytes need {} blocks, more than the file's {}",
                                                                out.size(), blocks, space.max_blocks())});
  // Chains are mostly laid out block after block, so a read takes in the
  // following blocks too, in a window that doubles while the chain keeps
  // running on and drops back to one block where it jumps.
  const uint64_t max_window = std::max<uint64_t>(1, kReadWindowBytes / space.block_size);
  uint64_t window = 1;
  Bytes scratch;
  uint32_t at = first, previous = 0;
  size_t done = 0;
  while (done < out.size()) {
    if (at == 0)
      return std::unexpected(ChainError{std::nullopt, fmt::format("chain ends after {} of {} bytes at block offset {}",
                                                                  done, out.size(), previous)});
    if (!space.holds(at))
      return std::unexpected(ChainError{
          std::nullopt, fmt::format("block offset {} is outside the file ({})", at, space.range_text())});
    uint64_t left = out.size() - done;
    uint64_t count = std::min({window, space.blocks_for(left), (space.limit - at) / space.block_size});
    auto allowed = guard.enter(at, count);
    if (!allowed) return std::unexpected(ChainError{std::nullopt, std::move(allowed).error()});
    count = *allowed;
    // Whole blocks, except that the last one is read only as far as the data goes.
    size_t len = static_cast<size_t>(std::min(count * space.block_size, left + 4 * count));
    scratch.resize(len);
    if (auto r = FileExtPolyfill::read_exact_at_compat(src, scratch, at); !r)
      return std::unexpected(ChainError{r.error(), fmt::format("block offset {}: {}", at, r.error().description())});
    const uint32_t start = at;
    uint64_t used = 0;
    for (; used < count && done < out.size(); ++used) {
      const std::byte* block = scratch.data() + used * space.block_size;
      size_t take = static_cast<size_t>(std::min<uint64_t>(dpb, out.size() - done));
      std::memcpy(out.data() + done, block + 4, take);
      done += take;
      previous = at;
      at = load_le<uint32_t>(block);
      if (uint64_t{at} != uint64_t{previous} + space.block_size) {
        ++used;
        break;
      }
    }
    if (used > 1)
      if (auto r = guard.follow(start, used - 1); !r)
        return std::unexpected(ChainError{std::nullopt, std::move(r).error()});
    bool ran_on = used == count && uint64_t{at} == uint64_t{previous} + space.block_size;
    window = ran_on ? std::min(window * 2, max_window) : 1;
  }
  return {};
}

// The first offset listed twice in `offsets`, which is sorted on the way.
std::optional<uint32_t> first_repeat(std::vector<uint32_t>& offsets) {
  std::sort(offsets.begin(), offsets.end());
  auto it = std::adjacent_find(offsets.begin(), offsets.end());
  return it == offsets.end() ? std::nullopt : std::optional<uint32_t>(*it);
}

// The directory walk notes each node's blocks; they are checked, and claimed,
// once the walk is done.
struct NodeBlocks {
  const BlockSpace& space;
  uint32_t node;  // index of the node in walk order
  std::vector<std::pair<uint32_t, uint32_t>>& blocks;  // block offset, node index

  std::expected<uint64_t, std::string> enter(uint32_t at, uint64_t count) {
    blocks.emplace_back(at, node);
    return count;
  }
  std::expected<void, std::string> follow(uint32_t start, uint64_t count) {
    for (uint64_t i = 1; i <= count; ++i)
      blocks.emplace_back(static_cast<uint32_t>(start + i * space.block_size), node);
    return {};
  }
};

// A record read claims its blocks as it goes, so a chain running into
// another owner's block stops before reading it.
class RecordBlocks {
 public:
  RecordBlocks(BlockClaims& claims, std::span<const ContainerEntry> entries, size_t index, uint64_t blocks)
      : claims_(claims), entries_(entries), owner_(BlockClaims::record_owner(index)), visit_(claims.new_visit()) {
    seen_.reserve(static_cast<size_t>(blocks));
  }

  std::expected<uint64_t, std::string> enter(uint32_t at, uint64_t count) {
    auto allowed = claims_.claim_window(at, count, owner_, visit_);
    if (!allowed) return std::unexpected(claims_.explain(allowed.error(), owner_, entries_));
    seen_.push_back(at);
    return *allowed;
  }
  std::expected<void, std::string> follow(uint32_t start, uint64_t count) {
    if (auto conflict = claims_.claim_run(start, count, owner_, visit_))
      return std::unexpected(claims_.explain(*conflict, owner_, entries_));
    for (uint64_t i = 1; i <= count; ++i) seen_.push_back(static_cast<uint32_t>(start + i * claims_.block_size()));
    return {};
  }
  std::vector<uint32_t>& seen() { return seen_; }

 private:
  BlockClaims& claims_;
  std::span<const ContainerEntry> entries_;
  uint32_t owner_;
  uint64_t visit_;
  std::vector<uint32_t> seen_;
};

class DirectoryWalk {
 public:
  DirectoryWalk(const ByteSource& src, const BlockSpace& space, const std::filesystem::path& path)
      : src_(src), space_(space), path_(path) {}

  struct Directory {
    std::vector<ContainerEntry> entries;
    std::unique_ptr<BlockClaims> claims;  // holding the directory's blocks
  };

  ToolResult<Directory> run(uint32_t root) {
    if (root != 0) KDR_TRY(walk(root, 1));
    std::vector<uint32_t> offsets(node_blocks_.size());
    std::transform(node_blocks_.begin(), node_blocks_.end(), offsets.begin(), [](auto& b) { return b.first; });
    if (auto repeat = first_repeat(offsets))
      return fail(fmt::format("directory nodes share the block at offset {}", *repeat));
    // No block is used twice; claiming them all still finds unaligned blocks that overlap.
    auto claims = std::make_unique<BlockClaims>(space_.block_size, entries_.size());
    std::vector<uint32_t> owners;
    owners.reserve(nodes_.size());
    for (uint32_t node : nodes_) owners.push_back(claims->add_node(node));
    for (const auto& [block, node] : node_blocks_)
      if (auto conflict = claims->claim(block, owners[node], 0))
        return fail(claims->explain(*conflict, owners[node], entries_));
    return Directory{std::move(entries_), std::move(claims)};
  }

 private:
  ToolResult<void> walk(uint32_t offset, unsigned depth) {
    if (depth > CONTAINER_MAX_DEPTH)
      return fail(fmt::format("directory is deeper than {} levels at node offset {}", CONTAINER_MAX_DEPTH, offset));
    if (!visited_.insert(offset).second)
      return fail(fmt::format("directory node at offset {} is reached twice", offset));
    // All nodes together may use no more blocks than the file holds.
    blocks_used_ += space_.blocks_for(CONTAINER_NODE_SIZE);
    if (blocks_used_ > space_.max_blocks())
      return fail(fmt::format("directory nodes need more than the file's {} blocks at node offset {}",
                              space_.max_blocks(), offset));

    std::array<std::byte, CONTAINER_NODE_SIZE> node{};
    NodeBlocks blocks{space_, static_cast<uint32_t>(nodes_.size()), node_blocks_};
    nodes_.push_back(offset);
    if (auto r = read_chain(src_, space_, offset, node, blocks); !r)
      return fail(fmt::format("directory node at offset {}: {}", offset, r.error().text));
    auto u32_at = [&](size_t pos) { return load_le<uint32_t>(node.data() + pos); };
    uint32_t count = u32_at(CONTAINER_NODE_CHILDREN * 4);
    if (count > CONTAINER_NODE_MAX_ENTRIES)
      return fail(fmt::format("directory node at offset {}: entry count {} exceeds {}", offset, count,
                              CONTAINER_NODE_MAX_ENTRIES));
    bool inner = u32_at(0) != 0;
    size_t children = inner ? count + 1 : 0;
    for (size_t i = 0; i < CONTAINER_NODE_CHILDREN; ++i) {
      uint32_t child = u32_at(i * 4);
      if (i < children && !space_.holds(child))
        return fail(fmt::format("directory node at offset {}: child {} offset {} is outside the file ({})", offset,
                                i, child, space_.range_text()));
      if (i >= children && child != 0)
        return fail(fmt::format("directory node at offset {}: child {} is {} where the node has {} children", offset,
                                i, child, children));
    }

    for (size_t i = 0; i <= count; ++i) {
      if (inner) KDR_TRY(walk(u32_at(i * 4), depth + 1));
      if (i == count) break;
      size_t at = CONTAINER_NODE_CHILDREN * 4 + 4 + i * CONTAINER_ENTRY_SIZE;
      ContainerEntry e{u32_at(at + 4), u32_at(at + 8), u32_at(at + 12)};
      KDR_TRY(accept(offset, e));
    }
    return {};
  }

  ToolResult<void> accept(uint32_t node, const ContainerEntry& e) {
    if (!entries_.empty() && e.file_id <= entries_.back().file_id)
      return fail(fmt::format("directory node at offset {}: file id 0x{} does not follow 0x{}", node,
                              hex_id(e.file_id), hex_id(entries_.back().file_id)));
    if (!space_.holds(e.offset))
      return fail(fmt::format("directory node at offset {}: record 0x{} starts at offset {}, outside the file ({})",
                              node, hex_id(e.file_id), e.offset, space_.range_text()));
    if (space_.blocks_for(e.size) > space_.max_blocks())
      return fail(fmt::format("directory node at offset {}: record 0x{} of {} bytes is larger than the file holds",
                              node, hex_id(e.file_id), e.size));
    // Nodes are bounded by the file's blocks and hold at most 61 entries each.
    entries_.push_back(e);
    return {};
  }

  std::unexpected<ToolError> fail(std::string message) const {
    return std::unexpected(ToolError(ToolError::DatOpen{path_, std::move(message)}));
  }

  const ByteSource& src_;
  const BlockSpace& space_;
  const std::filesystem::path& path_;
  std::vector<ContainerEntry> entries_;
  std::vector<uint32_t> nodes_;  // offsets of the nodes read, in walk order
  std::vector<std::pair<uint32_t, uint32_t>> node_blocks_;  // block offset, index into nodes_
  std::set<uint32_t> visited_;
  uint64_t blocks_used_ = 0;
};

std::expected<ContainerHeader, std::string> read_header(const ByteSource& src) {
  auto len = FileExtPolyfill::len_compat(src);
  if (!len) return std::unexpected(len.error().description());
  if (*len < CONTAINER_HEADER_END)
    return std::unexpected(fmt::format("file of {} bytes is too short for a container header", *len));
  std::array<std::byte, CONTAINER_HEADER_END - CONTAINER_HEADER_OFFSET> raw{};
  if (auto r = FileExtPolyfill::read_exact_at_compat(src, raw, CONTAINER_HEADER_OFFSET); !r)
    return std::unexpected(r.error().description());
  auto field = [&](size_t i) { return load_le<uint32_t>(raw.data() + i * 4); };
  ContainerHeader h{field(0), field(1), field(2), field(3), field(4), field(5), field(6), field(7), field(8)};
  if (h.file_type != CONTAINER_FILE_TYPE)
    return std::unexpected(fmt::format("file type 0x{:08X} at offset {} is not the container type 0x{:08X}",
                                       h.file_type, CONTAINER_HEADER_OFFSET, CONTAINER_FILE_TYPE));
  if (h.block_size < CONTAINER_MIN_BLOCK_SIZE)
    return std::unexpected(fmt::format("block size {} is below {}", h.block_size, CONTAINER_MIN_BLOCK_SIZE));
  if (h.file_size > *len)
    return std::unexpected(fmt::format("header file size {} exceeds the file's {} bytes", h.file_size, *len));
  if (uint64_t{h.file_size} < CONTAINER_HEADER_END + h.block_size)
    return std::unexpected(
        fmt::format("header file size {} leaves no room for a block of {} bytes", h.file_size, h.block_size));
  return h;
}

}  // namespace

ContainerFile::ContainerFile(std::unique_ptr<ByteSource> source, std::filesystem::path path, ContainerHeader header,
                             uint64_t limit, std::vector<ContainerEntry> entries, std::unique_ptr<BlockClaims> claims)
    : source_(std::move(source)),
      path_(std::move(path)),
      header_(header),
      limit_(limit),
      entries_(std::move(entries)),
      claims_(std::move(claims)) {
  infos_.reserve(entries_.size());
  for (const auto& e : entries_) infos_.push_back({e.file_id, e.size});
}

ContainerFile::~ContainerFile() = default;

ToolResult<std::unique_ptr<ContainerFile>> ContainerFile::open(const std::filesystem::path& path) {
  auto source = open_file_for_reading(path);
  if (!source) return std::unexpected(ToolError(ToolError::DatOpen{path, source.error().description()}));
  return open(std::move(*source), path);
}

ToolResult<std::unique_ptr<ContainerFile>> ContainerFile::open(std::unique_ptr<ByteSource> source,
                                                               std::filesystem::path path) {
  auto header = read_header(*source);
  if (!header) return std::unexpected(ToolError(ToolError::DatOpen{path, std::move(header).error()}));
  // Blocks stay inside the size the header claims, which the file covers.
  BlockSpace space{header->block_size, header->file_size};
  if (header->root_offset != 0 && !space.holds(header->root_offset))
    return std::unexpected(ToolError(ToolError::DatOpen{
        path, fmt::format("root directory node offset {} is outside the file ({})", header->root_offset,
                          space.range_text())}));
  KDR_ASSIGN_OR_RETURN(auto directory, DirectoryWalk(*source, space, path).run(header->root_offset));
  return std::unique_ptr<ContainerFile>(new ContainerFile(std::move(source), std::move(path), *header, space.limit,
                                                          std::move(directory.entries), std::move(directory.claims)));
}

ToolResult<Bytes> ContainerFile::read(size_t index) const {
  const ContainerEntry& e = entries_.at(index);
  BlockSpace space{header_.block_size, limit_};
  Bytes out(e.size);  // bounded by the file's capacity when the directory was read
  RecordBlocks blocks(*claims_, entries_, index, space.blocks_for(e.size));
  auto failure = [&](DatError error) { return std::unexpected(ToolError(ToolError::DatRead{e.file_id, std::move(error)})); };
  if (auto r = read_chain(*source_, space, e.offset, out, blocks); !r) {
    if (r.error().io) {
      IoError io = *r.error().io;
      io.message = fmt::format("container {}: record at offset {}: {}", path_.string(), e.offset, r.error().text);
      return failure(DatError(std::move(io)));
    }
    return failure(DatError::corruption(
        fmt::format("container {}: record at offset {}: {}", path_.string(), e.offset, r.error().text)));
  }
  // A loop shows as soon as the chain comes back to a block, unless another
  // read of the same record, at the same time, marked that block since.
  if (auto repeat = first_repeat(blocks.seen()))
    return failure(DatError::corruption(fmt::format("container {}: record at offset {}: chain loops back to block offset {}",
                                                    path_.string(), e.offset, *repeat)));
  return out;
}

ToolResult<Bytes> ContainerFile::find(uint32_t id) const {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), id,
                             [](const ContainerEntry& e, uint32_t v) { return e.file_id < v; });
  if (it == entries_.end() || it->file_id != id) {
    const DatError not_found = DatError::NotFound{id};
    return std::unexpected(ToolError(ToolError::DatRead{id, not_found}));
  }
  return read(static_cast<size_t>(it - entries_.begin()));
}

ToolResult<std::unique_ptr<RecordInput>> open_container_file(const std::filesystem::path& path) {
  KDR_ASSIGN_OR_RETURN(auto file, ContainerFile::open(path));
  return std::unique_ptr<RecordInput>(std::move(file));
}

IoResult<bool> looks_like_container(const ByteSource& source) {
  std::array<std::byte, 4> type{};
  if (auto r = FileExtPolyfill::read_exact_at_compat(source, type, CONTAINER_HEADER_OFFSET); !r) {
    if (r.error().kind == IoError::Kind::UnexpectedEof) return false;
    return std::unexpected(r.error());
  }
  return load_le<uint32_t>(type.data()) == CONTAINER_FILE_TYPE;
}

bool looks_like_container(const std::filesystem::path& path) {
  auto source = open_file_for_reading(path);
  return source && looks_like_container(**source).value_or(false);
}

}  // namespace kdr
