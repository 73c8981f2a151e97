#include "kelvadorin/dat/file_type/archive_patch.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include <zstd.h>

#include "kelvadorin/testing/archive_builder.hpp"

namespace kdr {
namespace {

using testing::Resource;

// A patch describing a small archive with a manifest: one entry carried
// whole, one as a delta, a gap and the manifest stored as it is.
ArchivePatch sample_patch() {
  const Bytes archive = testing::build_archive_with_manifest(
      {{"vuz/portal", 0x0E00000E, 0x0E, to_bytes(std::string(300, 'a'))},
       {"vuz/portal", 0x01000001, 0x01, to_bytes("short")}});
  auto reader = testing::open_archive_bytes(archive);
  EXPECT_TRUE(reader);
  ArchivePatch p;
  p.base = {1234, 0x1111, 0x2222};
  p.length = archive.size();
  std::copy(archive.begin(), archive.begin() + KDR_HEADER_SIZE, p.head.begin());
  const uint64_t metadata_offset = reader->header().index_offset - reader->header().metadata_size;
  p.tail.assign(archive.begin() + static_cast<ptrdiff_t>(metadata_offset), archive.end());
  auto entries = p.index_entries();
  EXPECT_TRUE(entries);
  for (uint32_t i = 0; i < entries->size(); ++i)
    if ((*entries)[i].file_id == IntegrityManifest::FILE_ID) p.manifest_position = i;
  const KdrEntry& me = (*entries)[p.manifest_position];
  p.manifest = *reader->read_entry_data(me);
  p.manifest_stored = *reader->read_stored_bytes(me);
  p.manifest_form = ArchivePatch::ManifestForm::Stored;
  p.manifest_stored_hash = 0x3333;
  for (uint32_t i = 0; i < entries->size(); ++i) {
    if (i == p.manifest_position) continue;
    if (p.carried.empty())
      p.carried.push_back({i, PatchCarried::Form::Whole, 0, 0, 0});
    else
      p.carried.push_back({i, PatchCarried::Form::Delta, 300, 0x4444, 0x5555});
  }
  // The archive has no uncovered bytes; a gap here only has to lie in the payload region.
  p.gaps.push_back({KDR_HEADER_SIZE + 1, to_bytes("xy")});
  return p;
}

// A reference as a base archive would give it: some metadata, index and manifest bytes.
Bytes some_reference() {
  const ArchivePatch p = sample_patch();
  return ArchivePatch::reference_of(p.tail, load_le<uint32_t>(p.head.data() + 8), p.manifest);
}

TEST(ArchivePatchTest, ReadsBackWhatItWrites) {
  const ArchivePatch p = sample_patch();
  for (const Bytes& reference : {Bytes{}, some_reference()}) {
    SCOPED_TRACE(reference.size());
    const Bytes b = p.to_bytes(reference);
    ASSERT_GT(b.size(), ArchivePatch::HEADER_SIZE);
    EXPECT_EQ(load_le<uint32_t>(b.data()), 0x50415443u);
    EXPECT_EQ(load_le<uint32_t>(b.data() + 4), 2u);
    EXPECT_EQ(load_le<uint64_t>(b.data() + 8), 1234u);
    EXPECT_EQ(load_le<uint64_t>(b.data() + 32), p.length);
    EXPECT_TRUE(std::equal(p.head.begin(), p.head.end(), b.begin() + 40));
    EXPECT_EQ(load_le<uint32_t>(b.data() + 64), reference.empty() ? 0u : 1u);
    auto head = ArchivePatch::read_head(b);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->base, p.base);
    EXPECT_EQ(head->refers_to_base, !reference.empty());
    auto back = ArchivePatch::from_bytes(b, reference);
    ASSERT_TRUE(back) << back.error().description();
    EXPECT_EQ(*back, p);
    EXPECT_EQ(back->to_bytes(reference), b);
    // The head names the archive the patch leads to.
    ASSERT_TRUE(head->result);
    EXPECT_EQ(*head->result, p.result_identity());

    // A patch of version 1, without those two fields, is still read.
    Bytes v1(b.begin(), b.begin() + ArchivePatch::HEADER_SIZE_V1);
    v1.insert(v1.end(), b.begin() + ArchivePatch::HEADER_SIZE, b.end());
    store_le<uint32_t>(v1.data() + 4, 1);
    auto old = ArchivePatch::from_bytes(v1, reference);
    ASSERT_TRUE(old) << old.error().description();
    EXPECT_EQ(*old, p);
    EXPECT_FALSE(ArchivePatch::read_head(v1)->result);
  }
}

// The body as stored: records of the patch re-encoded into a fresh body, so a
// case can break one field behind the compression.
Bytes with_body(const Bytes& patch, const std::function<void(Bytes&)>& edit) {
  const uint64_t size = load_le<uint64_t>(patch.data() + 68);
  Bytes body(size);
  const size_t n = ZSTD_decompress(body.data(), body.size(), patch.data() + ArchivePatch::HEADER_SIZE,
                                   patch.size() - ArchivePatch::HEADER_SIZE);
  EXPECT_EQ(n, size);
  edit(body);
  Bytes frame(ZSTD_compressBound(body.size()));
  frame.resize(ZSTD_compress(frame.data(), frame.size(), body.data(), body.size(), 1));
  // Sized once and filled: growing a copy of the head trips g++ 12's bounds warning.
  Bytes out(ArchivePatch::HEADER_SIZE + frame.size());
  std::copy_n(patch.begin(), ArchivePatch::HEADER_SIZE, out.begin());
  std::copy(frame.begin(), frame.end(), out.begin() + ArchivePatch::HEADER_SIZE);
  store_le<uint64_t>(out.data() + 68, body.size());
  return out;
}

TEST(ArchivePatchTest, RefusesEachFaultNamingIt) {
  const Bytes good = sample_patch().to_bytes();
  auto header = [&](size_t at, auto v) {
    Bytes b = good;
    store_le(b.data() + at, v);
    return b;
  };
  // Body offsets: the carried count at 0, records of 25 bytes, the gap count, gap records of 12.
  constexpr size_t kGapCount = 4 + 2 * ArchivePatch::CARRIED_RECORD_SIZE;
  constexpr size_t kManifestAt = kGapCount + 4 + ArchivePatch::GAP_RECORD_SIZE;
  struct Case {
    const char* what;
    Bytes bytes;
    std::string message;
  } cases[] = {
      {"magic", header(0, uint32_t{0x12345678}), "patch: magic 0x12345678 is not 0x50415443"},
      {"version", header(4, uint32_t{3}), "patch: version 3 is not supported (only 1 and 2 are)"},
      // A body stated far above what the newer archive's header allows is
      // refused before a byte of it is decoded.
      {"body above the header's bound", header(68, uint64_t{1} << 40),
       "patch: the body states 1099511627776 bytes, more than the"},
      {"result named wrongly", header(76, uint64_t{0}), "the body does not describe the newer archive the head names"},
      {"not a KDR header", header(40, uint32_t{0}), "patch: the newer archive's header is not a KDR header"},
      {"index past the end", header(32, uint64_t{40}), "do not fit its 40 bytes"},
      {"body size", header(68, load_le<uint64_t>(good.data() + 68) + 1), "the body does not decode to the"},
      {"reference kind", header(64, uint32_t{2}), "the body's reference 2 is unknown"},
      {"needs the base", sample_patch().to_bytes(some_reference()),
       "patch: the body refers to the base archive, which was not given"},
      {"body cut", Bytes(good.begin(), good.end() - 1), "the body does not decode to the"},
      {"huge carried count", with_body(good, [](Bytes& b) { store_le<uint32_t>(b.data(), 0xFFFFFFFF); }),
       "patch: 4294967295 carried records do not fit the body"},
      {"form", with_body(good, [](Bytes& b) { b[4 + 4] = std::byte{7}; }), "carried record 0 has the unknown form 7"},
      {"position out of range", with_body(good, [](Bytes& b) { store_le<uint32_t>(b.data() + 4, 3); }),
       "carried record 0 names index position 3 of 3 entries"},
      {"out of order", with_body(good, [](Bytes& b) { store_le<uint32_t>(b.data() + 4 + 25, 0); }),
       "carried record 1 (position 0) is not after position"},
      {"whole with a base", with_body(good, [](Bytes& b) { store_le<uint32_t>(b.data() + 4 + 5, 1); }),
       "carried record 0 is whole but names a base"},
      {"gap in the header", with_body(good, [](Bytes& b) { store_le<uint64_t>(b.data() + kGapCount + 4, 3); }),
       "gap 0 (2 bytes at 3) is empty, out of order or outside the payload region"},
      {"manifest position", with_body(good, [](Bytes& b) { store_le<uint32_t>(b.data() + kManifestAt, 1); }),
       "index position 1 is not the integrity manifest's entry"},
      {"manifest form", with_body(good, [](Bytes& b) { b[kManifestAt + 4] = std::byte{9}; }),
       "the manifest's form 9 is unknown"},
      {"trailing bytes", with_body(good, [](Bytes& b) { b.push_back(std::byte{0}); }),
       "patch: 1 bytes follow the last gap's"},
      {"short", Bytes(good.begin(), good.begin() + 20), "failed to fill whole buffer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = ArchivePatch::from_bytes(c.bytes);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().description().find(c.message), std::string::npos) << r.error().description();
  }
  // Read against another base's reference, a body made against one does not decode.
  Bytes other = some_reference();
  other[other.size() / 2] ^= std::byte{0x40};
  auto wrong = ArchivePatch::from_bytes(sample_patch().to_bytes(some_reference()), other);
  ASSERT_FALSE(wrong);
  EXPECT_NE(wrong.error().description().find("the body does not decode to the"), std::string::npos)
      << wrong.error().description();
}

}  // namespace
}  // namespace kdr
