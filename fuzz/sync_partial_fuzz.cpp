// SyncPartial::open on an arbitrary partial file: never crashes, never
// allocates by what a piece header claims, and holds only pieces that fit
// the file and the largest piece allowed.

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "kelvadorin/testing/fuzz_check.hpp"
#include "kelvadorin/tools/sync/sync_partial.hpp"

namespace {

// The largest piece a source of the fuzzed file may have.
constexpr uint64_t kMostPiece = 1 << 16;

const std::filesystem::path& target() {
  static const std::filesystem::path path = [] {
    std::string dir = (std::filesystem::temp_directory_path() / "kdr-sync-partial-fuzz-XXXXXX").string();
    if (!::mkdtemp(dir.data())) std::abort();
    return std::filesystem::path(dir) / "t.kdr";
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto path = kdr::SyncPartial::path_for(target());
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  // The key the file names (magic, length, key), so that its pieces are read.
  std::string key;
  if (size >= 12) {
    uint32_t n = 0;
    std::memcpy(&n, data + 8, 4);
    if (n <= size - 12) key.assign(reinterpret_cast<const char*>(data + 12), n);
  }
  {
    kdr::SyncPartial partial = kdr::SyncPartial::open(target(), key, true, kMostPiece);
    FUZZ_CHECK(partial.kept_bytes() <= size, "no more is held than the file has");
    partial.keep(1 << 20, kdr::ByteView(reinterpret_cast<const std::byte*>(data), std::min<size_t>(size, 64)));
    partial.discard();
  }
  std::filesystem::remove(path);
  return 0;
}
