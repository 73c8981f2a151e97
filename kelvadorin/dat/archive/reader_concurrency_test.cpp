// One KdrReader shared by many threads: every lookup and read gives what a
// single-threaded pass gives. Also run under ThreadSanitizer by `make test`.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <thread>

#include "kelvadorin/dat/archive/reader.hpp"
#include "kelvadorin/testing/archive_builder.hpp"
#include "kelvadorin/testing/run_command.hpp"
#include "kelvadorin/testing/temp_dir.hpp"

namespace kdr {
namespace {

using Key = std::pair<std::string, uint32_t>;

TEST(KdrReaderConcurrencyTest, ManyThreadsReadWhatOneThreadReads) {
  std::mt19937 random(7);
  std::vector<testing::Resource> resources;
  for (uint32_t i = 0; i < 1500; ++i) {
    const char* ns = i % 3 == 0 ? "vuz/cell" : i % 3 == 1 ? "vuz/portal" : "kelvadorin/core";
    Bytes data(random() % 3000);
    // Some entries compress (runs of one byte), others stay raw.
    for (size_t k = 0; k < data.size(); ++k) data[k] = static_cast<std::byte>(i % 2 ? i : random());
    resources.push_back({ns, i * 7 + 1, i, std::move(data)});
  }
  testing::TempDir dir;
  const Bytes archive = testing::build_archive(resources);
  testing::write_file(dir / "a.kdr", as_chars(archive));
  auto reader = KdrReader::open(dir / "a.kdr");
  ASSERT_TRUE(reader);

  // Present keys and absent ones (other ids, other namespaces).
  std::vector<Key> keys;
  for (const auto& r : resources) {
    keys.emplace_back(r.namespace_label, r.file_id);
    keys.emplace_back(r.namespace_label, r.file_id + 1);
  }
  keys.emplace_back("vuz/nothing", 1);
  std::map<Key, std::string> expected;
  for (const auto& key : keys) {
    auto data = reader->get_file_in_namespace(key.first, key.second);
    expected[key] = data ? std::string(as_chars(*data)) : "error: " + data.error().display();
  }

  constexpr int kThreads = 8;
  std::vector<int> mismatches(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      std::mt19937 pick(static_cast<unsigned>(t));
      for (int n = 0; n < 3000; ++n) {
        const Key& key = keys[pick() % keys.size()];
        auto data = reader->get_file_in_namespace(key.first, key.second);
        std::string got = data ? std::string(as_chars(*data)) : "error: " + data.error().display();
        if (got != expected.at(key)) ++mismatches[static_cast<size_t>(t)];
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches, std::vector<int>(kThreads, 0));
}

// A fresh reader shared at once by many threads, each checking entries
// against the index-order manifest: the manifest's entry, its directory and
// its pages are found and checked once, whichever thread comes first, and
// every thread gets what one thread gets.
TEST(KdrReaderConcurrencyTest, ManyThreadsCheckEntriesAgainstTheIndexOrderManifest) {
  std::vector<testing::Resource> resources;
  for (uint32_t i = 0; i < 2000; ++i)
    resources.push_back({"vuz/cell", 0x01000000 + i * 3, 0xFD, Bytes(20 + i % 50, std::byte(i % 251))});
  testing::TempDir dir;
  testing::write_file(dir / "a.kdr", as_chars(testing::build_archive_with_manifest(resources, true, {},
                                                                                   testing::ManifestForm::Indexed)));
  std::map<uint32_t, uint64_t> expected;
  {
    auto reader = KdrReader::open(dir / "a.kdr");
    ASSERT_TRUE(reader);
    for (const auto& r : resources) {
      auto e = reader->find_entry_in_namespace("vuz/cell", r.file_id);
      ASSERT_TRUE(e);
      auto listed = reader->listed_integrity_hash(*e);
      ASSERT_TRUE(listed && *listed) << r.file_id;
      expected[r.file_id] = **listed;
    }
  }
  for (int round = 0; round < 3; ++round) {
    auto reader = KdrReader::open(dir / "a.kdr");
    ASSERT_TRUE(reader);
    constexpr int kThreads = 8;
    std::vector<int> mismatches(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        std::mt19937 pick(static_cast<unsigned>(t + 100 * round));
        for (int n = 0; n < 500; ++n) {
          const uint32_t id = resources[pick() % resources.size()].file_id;
          auto e = reader->find_entry_in_namespace("vuz/cell", id);
          if (!e) {
            ++mismatches[static_cast<size_t>(t)];
            continue;
          }
          auto listed = reader->listed_integrity_hash(*e);
          if (!listed || !*listed || **listed != expected.at(id)) ++mismatches[static_cast<size_t>(t)];
        }
      });
    for (auto& th : threads) th.join();
    EXPECT_EQ(mismatches, std::vector<int>(kThreads, 0));
  }
}

}  // namespace
}  // namespace kdr
