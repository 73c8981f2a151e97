/*
 * Tests the first form's fixed byte layout and round trip, and the exact message for each fault
 * the reader refuses. It also tests that hashing in pieces matches hashing the whole. The records
 * are given unsorted to show that from_unsorted orders them.
 */
#include "kelvadorin/dat/file_type/integrity_manifest.hpp"

#include <gtest/gtest.h>

namespace kdr {
namespace {

IntegrityRecord record(std::string_view ns, uint32_t id, uint32_t type, uint32_t size, uint64_t hash) {
  return {ResourceNamespace::create(ns)->bytes(), id, type, size, hash};
}

IntegrityManifest two_records() {
  // vuz/portal comes first here, although vuz/cell sorts first.
  return IntegrityManifest::from_unsorted(
      {record("vuz/portal", 0x0E00000E, 0x0E, 5, 0x1122334455667788), record("vuz/cell", 0xA9B4FFFF, 0xFF, 0, 7)});
}

TEST(IntegrityManifestTest, ByteFormIsFixedAndReadsBack) {
  const IntegrityManifest m = two_records();
  const Bytes b = m.to_bytes();
  ASSERT_EQ(b.size(), 16u + 52 * 2);
  EXPECT_EQ(load_le<uint32_t>(b.data()), 0x494E5447u);
  EXPECT_EQ(load_le<uint32_t>(b.data() + 4), 1u);
  EXPECT_EQ(load_le<uint32_t>(b.data() + 8), 1u);
  EXPECT_EQ(load_le<uint32_t>(b.data() + 12), 2u);
  // Sorted by namespace bytes: vuz/cell first.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.data() + 16), 8), "vuz/cell");
  // The label fills the first 8 namespace bytes and the rest are zero.
  EXPECT_EQ(b[16 + 8], std::byte{0});
  // Record 0's file id follows its 32 namespace bytes, at 16 + 32 = 48, and its type id is at 52.
  EXPECT_EQ(load_le<uint32_t>(b.data() + 48), 0xA9B4FFFFu);
  EXPECT_EQ(load_le<uint32_t>(b.data() + 52), 0xFFu);
  // The second record's hash is at 16 + 52 + 44 = 112.
  EXPECT_EQ(load_le<uint64_t>(b.data() + 16 + 52 + 44), 0x1122334455667788u);
  auto back = IntegrityManifest::from_bytes(b);
  ASSERT_TRUE(back) << back.error().description();
  EXPECT_EQ(*back, m);
  // An empty manifest is just the 16-byte header and reads back with no records.
  EXPECT_EQ(IntegrityManifest::from_bytes(IntegrityManifest{}.to_bytes())->records.size(), 0u);
  ASSERT_NE(back->find(ResourceNamespace::create("vuz/portal")->bytes(), 0x0E00000E), nullptr);
  EXPECT_EQ(back->find(ResourceNamespace::create("vuz/portal")->bytes(), 0x0E00000F), nullptr);
}

TEST(IntegrityManifestTest, ReaderRefusesEachFaultNamingIt) {
  const Bytes good = two_records().to_bytes();
  auto patched = [&](size_t at, uint32_t v) {
    Bytes b = good;
    store_le<uint32_t>(b.data() + at, v);
    return b;
  };
  Bytes cut = good;
  cut.resize(good.size() - 1);
  Bytes swapped = good;  // the two records exchanged
  // Records sit at 16 and 68, 52 bytes each, so exchanging them breaks the order.
  std::copy(good.begin() + 68, good.end(), swapped.begin() + 16);
  std::copy(good.begin() + 16, good.begin() + 68, swapped.begin() + 68);
  Bytes repeated = good;
  // Copying record 0 over record 1 gives two equal keys.
  std::copy(good.begin() + 16, good.begin() + 68, repeated.begin() + 68);
  const Bytes own = IntegrityManifest{{record("kelvadorin/core", 0x494E5447, 0xFFFFFF02, 1, 1)}}.to_bytes();
  Bytes bad_label = good;
  // 0xFF cannot begin a UTF-8 sequence, so the namespace fails to decode.
  bad_label[16] = std::byte{0xFF};
  struct Case {
    const char* what;
    Bytes bytes;
    std::string message;
  } cases[] = {
      {"magic", patched(0, 0x12345678), "integrity manifest: magic 0x12345678 is not 0x494E5447"},
      {"version", patched(4, 2), "integrity manifest: version 2 is not supported (only 1 is)"},
      {"algorithm", patched(8, 3), "integrity manifest: hash algorithm 3 is unknown (1 is XXH3-64)"},
      {"short", cut, "integrity manifest: 119 bytes do not hold the 16 + 52 × 2 = 120 its count needs"},
      {"huge count", patched(12, 0xFFFFFFFF),
       "integrity manifest: 120 bytes do not hold the 16 + 52 × 4294967295 = 223338299356 its count needs"},
      {"out of order", swapped,
       "integrity manifest: record 1 (vuz/cell:0xA9B4FFFF) is out of order after vuz/portal:0x0E00000E"},
      {"repeated", repeated, "integrity manifest: record 1 (vuz/cell:0xA9B4FFFF) repeats vuz/cell:0xA9B4FFFF"},
      {"own key", own, "integrity manifest: record 0 lists the manifest's own entry kelvadorin/core:0x494E5447"},
      {"bad label", bad_label,
       "integrity manifest: record 0: Invalid namespace: namespace bytes are not valid UTF-8: invalid utf-8 "
       "sequence of 1 bytes from index 0"},
      {"empty", {}, "failed to fill whole buffer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = IntegrityManifest::from_bytes(c.bytes);
    ASSERT_FALSE(r);
    // Messages are compared whole, so any change to a refusal's text must be made here too.
    EXPECT_EQ(r.error().message, c.message);
  }
}

TEST(IntegrityHashTest, PiecesHashLikeTheWhole) {
  Bytes data(100000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::byte>(i * 7);
  IntegrityHasher h;
  // The 4096-byte pieces end with one of 1696 bytes, so the streaming state is carried across many
  // updates.
  for (size_t at = 0; at < data.size(); at += 4096)
    h.update(ByteView(data).subspan(at, std::min<size_t>(4096, data.size() - at)));
  EXPECT_EQ(h.digest(), integrity_hash(data));
  // After reset the hasher matches a hash over no bytes.
  h.reset();
  EXPECT_EQ(h.digest(), integrity_hash({}));
  // XXH3-64 with seed 0 of no bytes: a fixed value any implementation agrees on.
  EXPECT_EQ(integrity_hash({}), 0x2D06800538D394C2u);
}

}  // namespace
}  // namespace kdr
