// The server over real sockets, in process, where a test needs to make the
// archive's file fail under an answer at a moment of its choosing.
#include <atomic>
#include <chrono>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kelvadorin/serve/http_server.hpp"
#include "kelvadorin/testing/http_fetch.hpp"
#include "kelvadorin/testing/large_archive.hpp"
#include "kelvadorin/testing/temp_dir.hpp"
#include "kelvadorin/tools/io/forwarding_file_system.hpp"

namespace kdr::serve {
namespace {

using namespace std::chrono_literals;

// Files whose reads all fail once `failing` is set, as a disk that goes bad
// under a file being sent; everything else is the real file's.
class FailingReads final : public ForwardingFileSystem {
 public:
  FailingReads() : ForwardingFileSystem(FileSystem::posix()) {}
  std::atomic<bool> failing = false;

 protected:
  IoResult<std::unique_ptr<InputFile>> do_open_for_reading(const std::filesystem::path& path) override {
    auto inner = target().open_for_reading(path);
    if (!inner) return std::unexpected(inner.error());
    return std::make_unique<File>(std::move(*inner), failing);
  }

 private:
  class File final : public InputFile {
   public:
    File(std::unique_ptr<InputFile> inner, const std::atomic<bool>& failing)
        : inner_(std::move(inner)), failing_(failing) {}
    const FileIdentity& identity() const override { return inner_->identity(); }
    int descriptor() const override { return inner_->descriptor(); }
    IoResult<uint64_t> length() const override { return inner_->length(); }
    IoResult<size_t> read_at(std::span<std::byte> out, uint64_t offset) const override {
      if (failing_) return std::unexpected(IoError::from_errno(EIO));
      return inner_->read_at(out, offset);
    }

   private:
    std::unique_ptr<InputFile> inner_;
    const std::atomic<bool>& failing_;
  };
};

int port_of(const std::string& url) {
  return std::stoi(url.substr(url.rfind(':') + 1));
}

// An answer that can no longer be read ends its connection at once, even
// when it fails on the first block after the headers went out: the client
// must not wait for the library's stall timeout to learn the body is cut.
TEST(HttpServerTest, AnAnswerWhoseFileFailsUnderItEndsTheConnectionAtOnce) {
  testing::TempDir dir;
  const std::filesystem::path path = dir / "big.kdr";
  testing::write_archive_with_large_entry(path, "vuz/blob", 1, 8u << 20);
  FailingReads files;
  auto registry = ArchiveRegistry::open(std::span(&path, 1), files);
  ASSERT_TRUE(registry) << registry.error().display();
  const Routes routes(**registry);
  std::mutex log_lock;
  std::string log;
  ServerOptions options;
  options.bind = "127.0.0.1:0";
  options.threads = 1;
  options.request_log = [&](std::string_view line) {
    std::lock_guard held(log_lock);
    log += line;
  };
  auto server = HttpServer::start(routes, options);
  ASSERT_TRUE(server) << server.error().display();

  files.failing = true;
  testing::RawConnection c(port_of((*server)->url()));
  ASSERT_TRUE(c.connected());
  ASSERT_TRUE(c.send("GET /a/big/file HTTP/1.1\r\nHost: x\r\n\r\n"));
  const auto started = std::chrono::steady_clock::now();
  const std::string got = c.read_until_closed(10s);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s) << "the connection stayed open after its answer failed";
  EXPECT_THAT(got, ::testing::StartsWith("HTTP/1.1 200"));
  (*server)->stop(0ms);
  std::lock_guard held(log_lock);
  EXPECT_THAT(log, ::testing::HasSubstr("GET /a/big/file 200 "));
  EXPECT_THAT(log, ::testing::HasSubstr("(cut short: big: the archive file could not be read at offset 0"));
}

}  // namespace
}  // namespace kdr::serve
