// The writer with compression workers: the same bytes and the same errors as
// one thread, whatever the count. Also run under ThreadSanitizer (make test-tsan).
#include <gtest/gtest.h>

#include <random>

#include "kelvadorin/dat/archive/reader.hpp"
#include "kelvadorin/dat/archive/writer.hpp"
#include "kelvadorin/testing/archive_builder.hpp"
#include "kelvadorin/testing/error_kind.hpp"
#include "kelvadorin/testing/fault_sink.hpp"

namespace kdr {
namespace {

struct Item {
  std::string ns;
  uint32_t file_id;
  Bytes data;
};

// Small and large, compressible and random, empty: every storage choice.
std::vector<Item> mixed_items(size_t count) {
  std::mt19937 rng(11);
  std::vector<Item> items;
  for (size_t i = 0; i < count; ++i) {
    size_t size = (i % 7 == 0) ? 0 : (i % 13 == 0) ? 150000 + i : 1 + rng() % 3000;
    Bytes data(size);
    const bool random = i % 3 == 0;
    for (size_t k = 0; k < size; ++k) data[k] = static_cast<std::byte>(random ? rng() : (k / 7) % 11);
    items.push_back({i % 2 ? "vuz/portal" : "vuz/cell", static_cast<uint32_t>(0x0A000000 + (i * 7919) % 100003),
                     std::move(data)});
  }
  return items;
}

// What a writer with `options` leaves in its sink after the caller adds
// `items` until the first failure and then finishes (or gives up).
struct Outcome {
  Bytes bytes;
  size_t failed_at = SIZE_MAX;  // index of the add that failed, or items.size() for finish
  std::optional<size_t> kind;   // DatError variant index of the failure
};

Outcome write_items(const std::vector<Item>& items, WriterOptions options, testing::SinkFaults faults = {}) {
  Outcome o;
  auto w = KdrStreamWriter::create(std::make_unique<testing::ScriptedSink>(o.bytes, faults), options);
  if (!w) {
    o.kind = testing::kind_index(w.error());
    return o;
  }
  for (size_t i = 0; i < items.size(); ++i) {
    if (auto added = w->add(items[i].ns, items[i].file_id, 7, items[i].data); !added) {
      o.failed_at = i;
      o.kind = testing::kind_index(added.error());
      return o;  // the writer is released unfinished, as a failing conversion does
    }
  }
  if (auto done = std::move(*w).finish(); !done) {
    o.failed_at = items.size();
    o.kind = testing::kind_index(done.error());
  }
  return o;
}

TEST(KdrStreamWriterThreadsTest, EveryThreadCountWritesTheSameBytes) {
  const auto items = mixed_items(300);
  for (bool compress : {true, false}) {
    const Outcome one = write_items(items, {.compress = compress, .threads = 1});
    ASSERT_FALSE(one.kind);
    for (unsigned threads : {2u, 3u, 8u}) {
      const Outcome many = write_items(items, {.compress = compress, .threads = threads});
      EXPECT_FALSE(many.kind) << threads;
      EXPECT_TRUE(many.bytes == one.bytes) << threads << " threads, compress " << compress;
    }
  }
}

// The owner flips the switch between adds; with workers compressing later,
// each payload must still follow the value its add found.
TEST(KdrStreamWriterThreadsTest, EachAddUsesTheCompressSwitchAsItFindsIt) {
  const auto items = mixed_items(300);
  auto switch_at = [](size_t i) { return (i / 5) % 2 == 1; };
  std::optional<Bytes> first;
  for (unsigned threads : {1u, 4u}) {
    Bytes out;
    auto w = KdrStreamWriter::create(std::make_unique<testing::ScriptedSink>(out),
                                     {.compress = false, .threads = threads});
    ASSERT_TRUE(w);
    EXPECT_FALSE(w->compress);  // the options give the starting value
    for (size_t i = 0; i < items.size(); ++i) {
      w->compress = switch_at(i);
      ASSERT_TRUE(w->add(items[i].ns, items[i].file_id, 7, items[i].data));
    }
    ASSERT_TRUE(std::move(*w).finish());
    auto reader = testing::open_archive_bytes(out);
    ASSERT_TRUE(reader) << reader.error().display();
    size_t compressed = 0;
    for (size_t i = 0; i < items.size(); ++i) {
      const KdrEntry e = *reader->find_entry_in_namespace(items[i].ns, items[i].file_id);
      if (!switch_at(i)) {
        EXPECT_FALSE(e.is_zstd()) << threads << " threads, add " << i;
      }
      compressed += e.is_zstd();
    }
    EXPECT_GT(compressed, 50u) << threads;
    if (!first) first = out;
    EXPECT_TRUE(out == *first) << threads << " threads";
  }
}

// Payloads of several MiB fill the in-flight byte budget before the ring's
// slots, and the largest ones no longer keep their frame buffers: the same
// bytes still come out.
TEST(KdrStreamWriterThreadsTest, LargePayloadsWriteTheSameBytes) {
  std::vector<Item> items;
  for (uint32_t i = 0; i < 12; ++i) {
    Bytes data((i % 3 + 1) * (size_t{3} << 20));
    for (size_t k = 0; k < data.size(); ++k) data[k] = static_cast<std::byte>((k * (i + 1)) / 5);
    items.push_back({"vuz/cell", 0x0100FFFE + i, std::move(data)});
  }
  const Outcome one = write_items(items, {.threads = 1});
  ASSERT_FALSE(one.kind);
  for (unsigned threads : {2u, 3u}) {
    const Outcome many = write_items(items, {.threads = threads});
    EXPECT_FALSE(many.kind) << threads;
    EXPECT_TRUE(many.bytes == one.bytes) << threads << " threads";
  }
}

TEST(KdrStreamWriterThreadsTest, RefusalsComeInAddingOrderAndTheWriterGoesOn) {
  auto items = mixed_items(40);
  for (unsigned threads : {1u, 4u}) {
    Bytes out;
    auto w = KdrStreamWriter::create(std::make_unique<testing::ScriptedSink>(out), {.threads = threads});
    ASSERT_TRUE(w);
    for (size_t i = 0; i < 20; ++i) ASSERT_TRUE(w->add(items[i].ns, items[i].file_id, 7, items[i].data));
    auto dup = w->add(items[3].ns, items[3].file_id, 7, to_bytes("again"));
    ASSERT_FALSE(dup);
    EXPECT_TRUE(dup.error().is<DatError::DuplicateNamespacedId>());
    EXPECT_FALSE(w->add("", 1, 7, to_bytes("x")));
    for (size_t i = 20; i < items.size(); ++i) ASSERT_TRUE(w->add(items[i].ns, items[i].file_id, 7, items[i].data));
    EXPECT_EQ(w->entry_count(), items.size());
    ASSERT_TRUE(std::move(*w).finish());
    EXPECT_TRUE(out == write_items(items, {}).bytes) << threads;
  }
}

// A sink that fails after `n` bytes: the sequential writer reports the
// failure at some add (or at finish); the threaded one must report the same
// kind no earlier, and its sink must hold exactly the same bytes: nothing
// added after the failing resource reached the file.
TEST(KdrStreamWriterThreadsTest, AWriteFailureStopsAtTheSameBytes) {
  const auto items = mixed_items(200);
  const uint64_t total = write_items(items, {}).bytes.size();
  for (uint64_t limit : {uint64_t{30}, uint64_t{70000}, total / 2, total - 100}) {
    testing::SinkFaults faults;
    faults.accept_bytes = limit;
    const Outcome one = write_items(items, {.threads = 1}, faults);
    ASSERT_TRUE(one.kind) << limit;
    for (unsigned threads : {2u, 5u}) {
      const Outcome many = write_items(items, {.threads = threads}, faults);
      ASSERT_TRUE(many.kind) << limit;
      EXPECT_EQ(*many.kind, *one.kind) << limit;
      EXPECT_GE(many.failed_at, one.failed_at) << limit;
      EXPECT_TRUE(many.bytes == one.bytes) << limit << " bytes accepted, " << threads << " threads";
    }
  }
}

TEST(KdrStreamWriterThreadsTest, AFailedWriterRepeatsItsErrorAndWritesNothingMore) {
  // Enough that the failure surfaces at an add, however payloads are batched.
  const auto items = mixed_items(1200);
  testing::SinkFaults faults;
  faults.accept_bytes = 5000;
  Bytes out;
  auto w = KdrStreamWriter::create(std::make_unique<testing::ScriptedSink>(out, faults), {.threads = 3});
  ASSERT_TRUE(w);
  std::optional<DatError> first;
  for (const auto& item : items) {
    auto added = w->add(item.ns, item.file_id, 7, item.data);
    if (!added) {
      first = added.error();
      break;
    }
  }
  ASSERT_TRUE(first);
  const size_t size_then = out.size();
  auto again = w->add("vuz/portal", 0x7F000001, 7, Bytes(100000, std::byte{1}));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().display(), first->display());
  auto done = std::move(*w).finish();
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().display(), first->display());
  EXPECT_EQ(out.size(), size_then);
}

}  // namespace
}  // namespace kdr
