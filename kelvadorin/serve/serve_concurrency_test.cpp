// The server's shared state driven from several threads at once, in one
// process so the thread sanitizer sees it: requests of every kind go through
// the routes while the archive file is replaced on disk, and each answer must
// be one the old or the new file gives.
#include <array>
#include <atomic>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "kelvadorin/dat/resource_namespace.hpp"
#include "kelvadorin/testing/archive_builder.hpp"
#include "kelvadorin/testing/fake_request.hpp"
#include "kelvadorin/testing/run_command.hpp"
#include "kelvadorin/testing/temp_dir.hpp"
#include "kelvadorin/serve/routes.hpp"

namespace kdr::serve {
namespace {

using testing::FakeRequest;

// What a client would receive: the status and the body's bytes.
struct Answer {
  unsigned status = 0;
  std::string body;
  friend bool operator==(const Answer&, const Answer&) = default;
};

Answer answer_of(const Response& r) {
  testing::Received got = testing::received(r);
  return {got.status, std::move(got.body)};
}

// Two archives with the same keys but other contents, and one key each that
// the other lacks; the second is the larger file.
Bytes world(bool second) {
  const std::string fill = second ? "second archive " : "first ";
  std::vector<testing::Resource> resources;
  for (uint32_t i = 0; i < 6; ++i) {
    std::string data;
    for (uint32_t k = 0; k < 40 + i * 30; ++k) data += fill + std::to_string(i);
    resources.push_back({"vuz/portal", 0x0A000001 + i, 0, to_bytes(data)});
    resources.push_back({std::string(CORE_NAMESPACE), 0x100 + i, 0, to_bytes(data.substr(0, 100 + i))});
  }
  resources.push_back({"vuz/portal", second ? 0x0A0000B0u : 0x0A0000A0u, 0, to_bytes(fill)});
  return testing::build_archive_with_manifest(resources);
}

std::vector<FakeRequest> requests() {
  std::vector<FakeRequest> all;
  for (const char* key : {"vuz/portal/0x0A000001", "vuz/portal/0x0A000004", "vuz/portal/0x0A0000A0",
                          "vuz/portal/0x0A0000B0", "kelvadorin/core/0x00000102"}) {
    all.emplace_back(std::string("/a/world/") + key);
    all.push_back(FakeRequest(std::string("/a/world/") + key, {}, {{"Accept-Encoding", "zstd"}}));
  }
  all.emplace_back("/a/world/show/kelvadorin/core/0x00000101");
  all.emplace_back("/a/world/show/kelvadorin/core/0x00000105");
  all.emplace_back("/a");
  all.emplace_back("/a/world/ls");
  all.push_back(FakeRequest("/a/world/ls", {{"namespace", "vuz/portal"}, {"offset", "2"}, {"limit", "3"}}));
  all.emplace_back("/a/world/file");
  all.push_back(FakeRequest("/a/world/file", {}, {{"Range", "bytes=0-99"}}));
  all.emplace_back("/a/world/shard");
  all.emplace_back("/a/world/shard-keys");
  all.push_back(FakeRequest("/a/world/shard", {{"spawn", "0x1234"}}));
  return all;
}

TEST(ServeConcurrency, EveryAnswerIsTheOldOrTheNewFilesWhileTheArchiveIsReplaced) {
  testing::TempDir dir;
  const std::string first = std::string(as_chars(world(false))), second = std::string(as_chars(world(true)));
  // The answers of each file alone, served from folders of their own under the same name.
  std::filesystem::create_directories(dir / "first");
  std::filesystem::create_directories(dir / "second");
  std::filesystem::create_directories(dir / "live");
  testing::write_file(dir / "first/world.kdr", first);
  testing::write_file(dir / "second/world.kdr", second);
  const std::filesystem::path live = dir / "live/world.kdr";
  testing::write_file(live, first);

  const std::vector<FakeRequest> asked = requests();
  std::vector<std::array<Answer, 2>> expected(asked.size());
  for (int which = 0; which < 2; ++which) {
    const std::filesystem::path path = dir / (which == 0 ? "first/world.kdr" : "second/world.kdr");
    auto registry = ArchiveRegistry::open(std::span(&path, 1));
    ASSERT_TRUE(registry) << registry.error().display();
    Routes routes(**registry);
    for (size_t i = 0; i < asked.size(); ++i) {
      expected[i][which] = answer_of(routes.handle(asked[i]));
      // The key only the other file holds is the one expected miss.
      const std::string_view path_asked = asked[i].path();
      const bool other_only = path_asked.ends_with(which == 0 ? "0A0000B0" : "0A0000A0");
      EXPECT_EQ(expected[i][which].status, other_only ? 404u : asked[i].header("Range") ? 206u : 200u)
          << path_asked << ": " << expected[i][which].body;
    }
  }
  // Apart from the list of archives and the keep set, which only name
  // keys, every answer tells the two files apart.
  for (size_t i = 0; i < asked.size(); ++i) {
    if (asked[i].path() == "/a" || asked[i].path() == "/a/world/shard-keys") continue;
    EXPECT_NE(expected[i][0].body, expected[i][1].body) << "the files must be told apart by " << asked[i].path();
  }

  auto registry = ArchiveRegistry::open(std::span(&live, 1));
  ASSERT_TRUE(registry) << registry.error().display();
  const Routes routes(**registry);

  constexpr int kThreads = 4, kPerThread = 300, kSwaps = 6;
  std::atomic<int> done = 0, swapped = 0;
  std::vector<std::vector<std::string>> wrong(kThreads);
  std::vector<std::array<int, 2>> seen(kThreads, {0, 0});
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t)
    workers.emplace_back([&, t] {
      for (int n = 0; n < kPerThread; ++n) {
        // A share of the requests waits for the replacement before it, so
        // answers are asked of every file however fast they come.
        while (swapped.load() < n * (kSwaps + 1) / kPerThread) std::this_thread::yield();
        const size_t i = static_cast<size_t>(n * kThreads + t) % asked.size();
        const Answer got = answer_of(routes.handle(asked[i]));
        if (got == expected[i][0]) {
          ++seen[t][0];
        } else if (got == expected[i][1]) {
          ++seen[t][1];
        } else {
          wrong[t].push_back(std::string(asked[i].path()) + " answered " + std::to_string(got.status) + ": " +
                             got.body.substr(0, 200));
        }
        done.fetch_add(1);
      }
    });
  // Each replacement waits for a share of the requests, and the next share
  // for it, so they are spread over the run whatever the machine's speed.
  for (int swap = 1; swap <= kSwaps; ++swap) {
    while (done.load() < swap * kThreads * kPerThread / (kSwaps + 1)) std::this_thread::yield();
    const std::filesystem::path temp = dir / "live/world.kdr.tmp";
    testing::write_file(temp, swap % 2 == 1 ? second : first);
    std::filesystem::rename(temp, live);
    swapped.store(swap);
  }
  for (auto& w : workers) w.join();

  int from_first = 0, from_second = 0;
  for (int t = 0; t < kThreads; ++t) {
    for (const std::string& w : wrong[t]) ADD_FAILURE() << w;
    from_first += seen[t][0];
    from_second += seen[t][1];
  }
  // Both files were served: the replacements were seen.
  EXPECT_GT(from_first, 0);
  EXPECT_GT(from_second, 0);
}

}  // namespace
}  // namespace kdr::serve
