// An entry's decoded bytes as a socket takes them: whole and checked against
// the manifest's hash, or a part of them; and a stream dropped half-way.
#include "kelvadorin/serve/entry_stream.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kelvadorin/testing/archive_builder.hpp"
#include "kelvadorin/testing/large_archive.hpp"
#include "kelvadorin/testing/run_command.hpp"
#include "kelvadorin/testing/temp_dir.hpp"

namespace kdr::serve {
namespace {

struct Taken {
  std::string bytes;
  bool failed = false;
};

Taken take(EntryStream& stream, size_t piece_size = 1000) {
  Taken taken;
  std::string piece(piece_size, '\0');
  while (true) {
    const auto n = stream.read(std::span(piece.data(), piece.size()));
    if (!n) {
      taken.failed = true;
      return taken;
    }
    if (*n == 0) return taken;
    taken.bytes.append(piece.data(), *n);
  }
}

TEST(EntryStreamTest, GivesTheBytesAskedForAndHoldsTheLastUntilTheHashHolds) {
  testing::TempDir dir;
  const std::filesystem::path path = dir / "world.kdr";
  std::string text;
  for (int i = 0; text.size() < 3'000'000; ++i) text += std::to_string(i) + " ";
  testing::write_file(path, as_chars(testing::build_archive_with_manifest({{"vuz/portal", 1, 0, to_bytes(text)}})));
  auto registry = ArchiveRegistry::open(std::span(&path, 1));
  ASSERT_TRUE(registry) << registry.error().display();
  const auto archive = (*registry)->find("world");
  const KdrEntry entry = *archive->reader.find_entry_in_namespace("vuz/portal", 1);
  ASSERT_TRUE(entry.is_zstd());
  const uint64_t hash = **archive->reader.listed_integrity_hash(entry);

  struct Case {
    std::string name;
    uint64_t first, length;
    std::optional<uint64_t> hash;
    std::string bytes;
    bool failed;
  } cases[] = {
      {"whole, with its hash", 0, text.size(), hash, text, false},
      {"whole, without a hash", 0, text.size(), std::nullopt, text, false},
      // Every byte but the last goes out; then the answer ends short.
      {"whole, with another hash", 0, text.size(), hash ^ 1, text.substr(0, text.size() - 1), true},
      {"a part across pieces", 1'048'000, 5000, std::nullopt, text.substr(1'048'000, 5000), false},
      {"the last byte", text.size() - 1, 1, std::nullopt, text.substr(text.size() - 1), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StreamedEntry body{archive, entry, c.first, c.length, c.hash, nullptr};
    const std::shared_ptr<const std::string> why = body.cut_because;
    EntryStream stream(std::move(body));
    const Taken taken = take(stream, 70'000);
    EXPECT_EQ(taken.failed, c.failed);
    // What the request log gives as the reason the answer was cut.
    EXPECT_EQ(*why, c.failed ? "world: vuz/portal:0x00000001: its bytes do not match the integrity manifest" : "");
    EXPECT_TRUE(taken.bytes == c.bytes) << taken.bytes.size() << " bytes of " << c.bytes.size();
  }

  // Dropped after one read, or before any: the decoding stops with it.
  for (int reads = 0; reads < 2; ++reads) {
    EntryStream stream({archive, entry, 0, text.size(), hash, nullptr});
    char piece[100];
    if (reads) {
      ASSERT_EQ(stream.read(piece), 100u);
    }
  }
}

// A frame the reader finds unsound only once its bytes are all out (here,
// bytes after its end) never reaches the client whole: the last byte waits
// for the reader's verdict.
TEST(EntryStreamTest, AFrameFoundUnsoundAtItsEndIsNeverSentWhole) {
  testing::TempDir dir;
  const std::filesystem::path path = dir / "world.kdr";
  constexpr uint32_t kSize = 3u << 20;
  Bytes frame = testing::zero_run_frame(kSize, kSize);
  for (char c : std::string("trailing")) frame.push_back(static_cast<std::byte>(c));
  testing::write_archive_with_stored_entry(path, "vuz/portal", 1, 0, true, frame, kSize);
  auto registry = ArchiveRegistry::open(std::span(&path, 1));
  ASSERT_TRUE(registry) << registry.error().display();
  const auto archive = (*registry)->find("world");
  const KdrEntry entry = *archive->reader.find_entry_in_namespace("vuz/portal", 1);
  StreamedEntry body{archive, entry, 0, kSize, std::nullopt, nullptr};
  const std::shared_ptr<const std::string> why = body.cut_because;
  EntryStream stream(std::move(body));
  const Taken taken = take(stream, 70'000);
  EXPECT_TRUE(taken.failed);
  EXPECT_THAT(*why, ::testing::StartsWith("world: vuz/portal:0x00000001: "));
  EXPECT_EQ(taken.bytes.size(), kSize - 1);
}

// An archive of one compressible entry of about 3 MB, vuz/portal 1, opened
// as a server opens it and served as "world".
struct ServedText {
  testing::TempDir dir;
  std::filesystem::path path = dir / "world.kdr";
  std::string text = [] {
    std::string t;
    for (int i = 0; t.size() < 3'000'000; ++i) t += std::to_string(i) + " ";
    return t;
  }();
  std::string file = std::string(as_chars(testing::build_archive({{"vuz/portal", 1, 0, to_bytes(text)}})));
  std::unique_ptr<ArchiveRegistry> registry = [this] {
    testing::write_file(path, file);
    auto opened = ArchiveRegistry::open(std::span(&path, 1));
    EXPECT_TRUE(opened) << opened.error().display();
    return opened ? std::move(*opened) : nullptr;
  }();
  std::shared_ptr<const ArchiveGeneration> archive = registry ? registry->find("world") : nullptr;
  KdrEntry entry = archive ? *archive->reader.find_entry_in_namespace("vuz/portal", 1) : KdrEntry{};
};

// Places go to clients that keep up: once every place is taken, the slowest
// stream past its grace that takes less than the minimum rate gives its
// place up to a newcomer, and its stream ends short saying why.
TEST(StreamPlacesTest, ASlowReaderGivesItsPlaceUpOnlyWhenAnotherClientAsks) {
  using namespace std::chrono_literals;
  StreamPlaces places({.places = 2, .minimum_bytes_per_second = 1000, .grace = 1s});
  const auto t0 = StreamPlace::Clock::time_point() + 1h;
  auto fast = places.take(t0), slow = places.take(t0);
  ASSERT_TRUE(fast && slow);
  // Within their grace, nobody is moved.
  EXPECT_EQ(places.take(t0 + 500ms), nullptr);
  fast->took(10'000);
  slow->took(100);
  // Two seconds on: 5,000 and 50 bytes a second; the slow one makes room.
  auto newcomer = places.take(t0 + 2s);
  ASSERT_NE(newcomer, nullptr);
  EXPECT_TRUE(slow->given_up());
  EXPECT_FALSE(fast->given_up());
  // The fast one keeps up, and the newcomer is within its grace.
  EXPECT_EQ(places.take(t0 + 2s), nullptr);
  // A place given back is free again; the one given up was no longer held.
  slow.reset();
  EXPECT_EQ(places.take(t0 + 2s), nullptr);
  newcomer.reset();
  EXPECT_NE(places.take(t0 + 2s), nullptr);
}

TEST(StreamPlacesTest, AStreamWhosePlaceIsGivenUpEndsShortWithTheReason) {
  const ServedText served;
  ASSERT_TRUE(served.archive);
  const auto& [archive, entry, text] = std::tie(served.archive, served.entry, served.text);

  using namespace std::chrono_literals;
  StreamPlaces places({.places = 1, .minimum_bytes_per_second = 1 << 20, .grace = 1s});
  const auto t0 = StreamPlace::Clock::now();
  StreamedEntry body{archive, entry, 0, text.size(), std::nullopt, places.take(t0)};
  const std::shared_ptr<const std::string> why = body.cut_because;
  EntryStream stream(std::move(body));
  char piece[1000];
  ASSERT_EQ(stream.read(piece), 1000u);
  ASSERT_NE(places.take(t0 + 5s), nullptr);
  EXPECT_EQ(stream.read(piece), std::nullopt);
  EXPECT_THAT(*why, ::testing::StartsWith("world: vuz/portal:0x00000001: stopped to make room for another client"));
}

// An archive written over where it is, at the same size, reads on: a stream
// of it must end short rather than finish with bytes of two files.
TEST(EntryStreamTest, AFileChangedInPlaceMidStreamEndsTheStreamShort) {
  const ServedText served;
  ASSERT_TRUE(served.archive);
  const auto& [archive, entry, text, file, path] =
      std::tie(served.archive, served.entry, served.text, served.file, served.path);

  StreamedEntry body{archive, entry, 1000, text.size() - 2000, std::nullopt, nullptr};
  const std::shared_ptr<const std::string> why = body.cut_because;
  EntryStream stream(std::move(body));
  char piece[1000];
  ASSERT_EQ(stream.read(piece), 1000u);
  // The same bytes written again where they are (as cp over it would), at
  // another time: only the time tells the file changed.
  {
    std::ofstream over(path, std::ios::binary | std::ios::in | std::ios::out);
    over.write(file.data(), static_cast<std::streamsize>(file.size()));
  }
  const timespec later[2] = {{0, UTIME_OMIT}, {1'000'000'000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), later, 0), 0);
  const Taken rest = take(stream, 70'000);
  EXPECT_TRUE(rest.failed);
  EXPECT_EQ(*why, "world: the archive file was changed in place while it was sent");
}

}  // namespace
}  // namespace kdr::serve
