/*
 * Writes the archive a sync plan describes, in file order: the layout's head, then every planned
 * slot, then the tail. Slots whose origin is the source become a list of pieces fetched in one
 * call; as each piece arrives, the local and partial-file slots before it are written first, so
 * output never leaves slot order. Each slot must have its planned length and, where the plan gives
 * a hash, match the manifest before it is written. Hashed source pieces are also stored in the
 * partial file. Byte counts drive progress and cancellation, and the total written must equal the
 * layout's length.
 */
#include "kelvadorin/tools/sync/sync_assembly.hpp"

#include <fmt/format.h>

#include "kelvadorin/tools/id_text.hpp"

#include "kelvadorin/dat/file_type/integrity_manifest.hpp"
#include "kelvadorin/dat/internal/propagate.hpp"

namespace kdr {

namespace {

class Assembler {
 public:
  // Every field is a reference, so all arguments must outlive the Assembler; assemble_sync keeps
  // it alive for one call only.
  Assembler(const SyncPlan& plan, SyncSource& source, const LocalEntries& local, SyncPartial& partial, ByteSink& out,
            const SyncAssembly& how)
      : plan_(plan), layout_(source.layout()), source_(source), local_(local), partial_(partial), out_(out),
        how_(how) {}

  ToolResult<void> run() {
    KDR_TRY(put(layout_.head));
    // Collects the source slots in plan order, and slot_of_piece_ records each one's slot index:
    // slots [Local, Source, Partial, Source] give two pieces and slot_of_piece_ = {1, 3}.
    for (size_t i = 0; i < plan_.slots.size(); ++i)
      if (plan_.slots[i].origin == SlotOrigin::Source) {
        pieces_.push_back(
            {.offset = plan_.slots[i].offset, .length = plan_.slots[i].length, .entry = plan_.slots[i].entry});
        slot_of_piece_.push_back(i);
      }
    // fetch calls this once per piece it delivers; an error returned here is expected to end the
    // fetch.
    auto sink = [&](const SyncPiece& piece, ByteView stored) { return take_piece(piece, stored); };
    const LocalEntryLookup lookup = [&](const LocalEntryQuery& q) { return local_.find_decoded(q); };
    KDR_TRY(source_.fetch(pieces_, lookup, sink));
    // A fetch that returns success but delivered fewer pieces than asked would otherwise leave
    // source slots unwritten.
    if (next_piece_ != pieces_.size())
      return std::unexpected(ToolError::coded(
          ErrorCode::Other, fmt::format("{}: {} of {} pieces came", how_.source_name, next_piece_, pieces_.size())));
    // Writes the local and kept slots after the last source piece, or all of them when no slot
    // comes from the source.
    KDR_TRY(put_kept_until(plan_.slots.size()));
    KDR_TRY(put(layout_.tail));
    // A mismatch means the plan's slots and the layout's head and tail do not add up to the
    // source's length.
    if (written_ != layout_.length)
      return std::unexpected(ToolError::coded(
          ErrorCode::Corruption, fmt::format("{}: the result would be {} bytes where the source has {}",
                                             how_.source_name, written_, layout_.length)));
    return {};
  }

 private:
  // `kept`: the bytes come from the partial file, work an earlier run did,
  // which progress leaves out so that its rate is this run's.
  ToolResult<void> put(ByteView bytes, bool kept = false) {
    if (auto r = out_.write_all(bytes); !r)
      return std::unexpected(ToolError::coded(
          ErrorCode::Io, fmt::format("cannot write {}: {}", how_.target_name, r.error().description()),
          r.error().os_code));
    written_ += bytes.size();
    if (kept) written_kept_ += bytes.size();
    // done and total both leave out resumed bytes: with length 1000 and 300 resumed bytes, after
    // writing 400 bytes of which 300 were kept, progress shows 100 of 700.
    const uint64_t done = written_ - written_kept_;
    const uint64_t total = layout_.length - plan_.figures.resumed_bytes;
    if (how_.progress) how_.progress(done, total);
    // This is asked after every write, including the head and the tail, not only after pieces.
    if (how_.keep_going && !how_.keep_going(done, total))
      return std::unexpected(ToolError::coded(
          ErrorCode::Cancelled,
          fmt::format("stopped after {} of {} bytes; {} is left as it was{}", written_, layout_.length,
                      how_.target_name,
                      partial_.kept_bytes() == 0
                          ? std::string()
                          : fmt::format(", and {} downloaded bytes are kept in {}: run the same sync to continue",
                                        partial_.kept_bytes(),
                                        SyncPartial::path_for(std::string(how_.target_name)).string()))));
    return {};
  }

  ToolResult<void> put_slot(const SyncSlot& slot, ByteView stored) {
    // The length is checked before any hash, so a short or long piece never reaches the manifest
    // check.
    if (stored.size() != slot.length)
      return std::unexpected(ToolError::coded(
          ErrorCode::Corruption, fmt::format("{}: {} bytes came for the {} at offset {}", how_.source_name,
                                             stored.size(), slot.length, slot.offset)));
    // A local payload is checked again unless its bytes are the very ones
    // decoded and hashed when it was chosen.
    const bool checked = slot.origin == SlotOrigin::Local && integrity_hash(stored) == slot.local.stored_hash;
    // Slots without a hash, such as gaps, are written as they came.
    if (slot.hash && !checked) {
      const KdrEntry& e = layout_.entries[*slot.entry];
      if (!stored_payload_matches(e, stored, e.size, *slot.hash))
        return std::unexpected(ToolError::coded(
            ErrorCode::Corruption,
            fmt::format("{}: {} does not match the integrity manifest of {}; {} is left as it was",
                        slot.origin == SlotOrigin::Local     ? std::string_view("a local copy")
                        : slot.origin == SlotOrigin::Partial ? std::string_view("a kept piece")
                                                             : how_.source_name,
                        entry_key_text(e), how_.source_name, how_.target_name)));
    }
    // Bytes from the partial file count as kept, so progress leaves them out.
    return put(stored, slot.origin == SlotOrigin::Partial);
  }

  // Slots before `end` that local archives and the partial file supply.
  ToolResult<void> put_kept_until(size_t end) {
    // next_slot_ is shared with take_piece, so each call resumes where the last one stopped and no
    // slot is written twice.
    for (; next_slot_ < end; ++next_slot_) {
      const SyncSlot& slot = plan_.slots[next_slot_];
      // Source slots are written only by take_piece, when their piece arrives.
      if (slot.origin == SlotOrigin::Source) continue;
      // The whole slot is read into memory before it is checked and written.
      ToolResult<Bytes> bytes = slot.origin == SlotOrigin::Local ? local_.read_stored(slot.local) : read_kept(slot);
      if (!bytes) return std::unexpected(std::move(bytes.error()));
      KDR_TRY(put_slot(slot, *bytes));
    }
    return {};
  }

  ToolResult<Bytes> read_kept(const SyncSlot& slot) {
    auto kept = partial_.read(slot.offset, slot.length);
    if (kept) return std::move(*kept);
    // A partial file that fails to be read is no use to the next run either.
    partial_.discard();
    return std::unexpected(ToolError::coded(
        ErrorCode::Io, fmt::format("the piece kept at offset {} can no longer be read; the kept pieces were dropped, "
                                   "so running the command again fetches them",
                                   slot.offset)));
  }

  ToolResult<void> take_piece(const SyncPiece& piece, ByteView stored) {
    // Pieces come in order; find this one's slot.
    while (next_piece_ < pieces_.size() && pieces_[next_piece_].offset < piece.offset) ++next_piece_;
    if (next_piece_ == pieces_.size() || pieces_[next_piece_].offset != piece.offset)
      return std::unexpected(ToolError::coded(
          ErrorCode::Other,
          fmt::format("{}: a piece at offset {} came that was not asked for", how_.source_name, piece.offset)));
    const size_t s = slot_of_piece_[next_piece_++];
    // Earlier local and kept slots go out first, which keeps the output in file order.
    KDR_TRY(put_kept_until(s));
    KDR_TRY(put_slot(plan_.slots[s], stored));
    // Only a piece the manifest vouches for is worth keeping: nothing else
    // is ever taken from the partial file.
    if (plan_.slots[s].hash) partial_.keep(piece.offset, stored);
    // Moves past this slot so that the next put_kept_until call does not write it again.
    next_slot_ = s + 1;
    return {};
  }

  const SyncPlan& plan_;
  const SyncLayout& layout_;
  SyncSource& source_;
  const LocalEntries& local_;
  SyncPartial& partial_;
  ByteSink& out_;
  const SyncAssembly& how_;
  std::vector<SyncPiece> pieces_;
  // slot_of_piece_ holds, for each entry of pieces_, the index of its slot in plan_.slots.
  std::vector<size_t> slot_of_piece_;
  size_t next_piece_ = 0;
  size_t next_slot_ = 0;
  uint64_t written_ = 0;
  // Bytes taken from the partial file; progress subtracts them from written_.
  uint64_t written_kept_ = 0;
};

}  // namespace

ToolResult<void> assemble_sync(const SyncPlan& plan, SyncSource& source, const LocalEntries& local,
                               SyncPartial& partial, ByteSink& out, const SyncAssembly& how) {
  // Each call builds a fresh Assembler, so counters and cursors never carry over between calls.
  return Assembler(plan, source, local, partial, out, how).run();
}

}  // namespace kdr
