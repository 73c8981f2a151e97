// The HTTP libraries (the client, the server and the TLS and other libraries
// they bring) are loaded only by runs that use the network: a command on a
// local archive starts without them, as cheaply as before kdr could read URLs.
// What a run loaded is what the dynamic loader reports under LD_DEBUG=libs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "kelvadorin/dat/coding.hpp"
#include "kelvadorin/testing/archive_builder.hpp"
#include "kelvadorin/testing/kdr_command.hpp"
#include "kelvadorin/testing/run_command.hpp"
#include "kelvadorin/testing/temp_dir.hpp"

namespace kdr {
namespace {

// Libraries only the network features need.
const std::vector<std::string> kNetworkLibraries = {"libcurl",  "libmicrohttpd", "libgnutls", "libssl",
                                                   "libnghttp2", "libldap",      "libgssapi", "libssh"};

// The file names of the libraries `kdr ARGS` initialised.
std::set<std::string> libraries_loaded_by(const std::string& args, const testing::TempDir& dir) {
  auto r = testing::run_command("LD_DEBUG=libs " + std::string(KDR_BINARY) + " " + args, dir.path());
  std::set<std::string> loaded;
  std::istringstream lines(r.err);
  for (std::string line; std::getline(lines, line);) {
    const size_t at = line.find("calling init: ");
    if (at == std::string::npos) continue;
    const std::string path = line.substr(at + 14);
    loaded.insert(path.substr(path.rfind('/') + 1));
  }
  return loaded;
}

bool any_named(const std::set<std::string>& loaded, const std::string& prefix) {
  for (const auto& name : loaded)
    if (name.starts_with(prefix + ".") || name.starts_with(prefix + "-")) return true;
  return false;
}

TEST(StartupLibrariesCliTest, OnlyRunsThatUseTheNetworkLoadItsLibraries) {
  testing::TempDir dir;
  const Bytes archive = testing::build_archive_with_manifest({{"vuz/portal", 0x06000001, 6, to_bytes("bytes")}});
  testing::write_file(dir / "a.kdr", as_chars(archive));
  const std::string local = testing::quoted(dir / "a.kdr");

  struct Case {
    const char* what;
    std::string args;
    bool loads_client;  // libcurl, and with it what it brings
  };
  const std::vector<Case> cases = {
      {"the version", "--version", false},
      {"one entry of a local archive", "cat " + local + " vuz/portal 0x06000001", false},
      {"a local archive's listing", "ls " + local, false},
      // Nothing listens on the discard port: the request fails at once, but
      // only after the client library was loaded. This shows the loader's
      // report is read right, so the cases above cannot pass for nothing.
      {"an archive by URL", "cat --timeout 5 http://127.0.0.1:9/a.kdr vuz/portal 0x06000001", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto loaded = libraries_loaded_by(c.args, dir);
    ASSERT_FALSE(loaded.empty()) << "no report from the dynamic loader";
    EXPECT_EQ(any_named(loaded, "libcurl"), c.loads_client);
    EXPECT_FALSE(any_named(loaded, "libmicrohttpd"));
    if (!c.loads_client) {
      for (const auto& library : kNetworkLibraries) EXPECT_FALSE(any_named(loaded, library)) << library;
    }
  }
}

// A library that cannot be loaded fails what needs it, with the loader's
// reason, and nothing else: here an empty file stands in for each library,
// found first on the library path.
TEST(StartupLibrariesCliTest, AnHttpLibraryThatCannotBeLoadedFailsOnlyWhatNeedsIt) {
  testing::TempDir dir;
  const Bytes archive = testing::build_archive({{"vuz/portal", 0x06000001, 6, to_bytes("bytes")}});
  testing::write_file(dir / "a.kdr", as_chars(archive));
  std::filesystem::create_directories(dir / "broken");
  testing::write_file(dir / "broken" / "libcurl.so.4", "");
  testing::write_file(dir / "broken" / "libmicrohttpd.so.12", "");
  const std::string local = testing::quoted(dir / "a.kdr");

  struct Case {
    const char* what;
    std::string args;
    int status;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"a local archive", "cat " + local + " vuz/portal 0x06000001", 0, ""},
      {"an archive by URL", "cat --timeout 5 http://127.0.0.1:9/a.kdr vuz/portal 0x06000001", 1,
       "kdr: error: http://127.0.0.1:9/a.kdr: cannot load the HTTP client library: "},
      {"a server", "serve --bind 127.0.0.1:0 " + local, 1,
       "kdr: error: the HTTP server could not be started: cannot load the HTTP server library: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A server that did start is stopped by the timeout (status 124).
    auto r = testing::run_command("LD_LIBRARY_PATH=" + testing::quoted(dir / "broken") + " timeout 20 " +
                                      std::string(KDR_BINARY) + " " + c.args,
                                  dir.path());
    EXPECT_EQ(r.status, c.status) << r.err;
    if (c.message.empty()) {
      EXPECT_EQ(r.out, "bytes");
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_THAT(r.err, ::testing::StartsWith(c.message));
      EXPECT_THAT(r.err, ::testing::HasSubstr("broken/"));  // the loader's reason names the file it tried
    }
  }
}

}  // namespace
}  // namespace kdr
