// End-to-end tests of `kdr viewer DIR`: the page and its files as the source
// tree has them, into a new, empty or earlier viewer's folder (archives
// copied in beside it stay), and never into someone else's folder.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "kelvadorin/testing/kdr_command.hpp"
#include "kelvadorin/testing/run_command.hpp"
#include "kelvadorin/testing/temp_dir.hpp"

namespace kdr {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::quoted;
using testing::read_file;
using testing::write_file;

const fs::path kSource(KDR_SOURCE_DIR);

// The files a static host needs, against where they come from: the page, its
// own scripts, the reader's and (once npm ci has run) its dependencies'.
void expect_viewer(const fs::path& dir) {
  EXPECT_EQ(read_file(dir / "index.html"), read_file(kSource / "web/viewer/index.html"));
  for (const auto& file : fs::directory_iterator(kSource / "web/viewer")) {
    if (file.path().filename() != "index.html") {
      EXPECT_EQ(read_file(dir / "static" / file.path().filename()), read_file(file.path())) << file.path();
    }
  }
  if (fs::exists(kSource / "web/reader/index.js")) {
    EXPECT_EQ(read_file(dir / "static/reader/index.js"), read_file(kSource / "web/reader/index.js"));
    for (const auto& file : fs::directory_iterator(kSource / "web/reader/src")) {
      if (file.path().extension() == ".js") {
        EXPECT_EQ(read_file(dir / "static/reader/src" / file.path().filename()), read_file(file.path()));
      }
    }
  }
  if (fs::exists(kSource / "web/reader/node_modules/fzstd/package.json")) {
    EXPECT_TRUE(fs::is_regular_file(dir / "static/vendor/fzstd.js"));
  }
}

TEST(ViewerCliTest, WritesTheViewerIntoANewEmptyOrEarlierViewersFolder) {
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> before;
    bool archive_beside = false;
  } cases[] = {
      {"a new folder, and its parents", [](const fs::path&) {}},
      {"an empty folder", [](const fs::path& dir) { fs::create_directories(dir); }},
      {"an earlier viewer, an archive beside it and a file of it changed",
       [](const fs::path& dir) {
         fs::create_directories(dir.parent_path());
         ASSERT_EQ(testing::run_kdr("viewer -q " + quoted(dir), dir.parent_path()).status, 0);
         write_file(dir / "world.kdr", "an archive");
         write_file(dir / "static/viewer.js", "changed");
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir tmp;
    const fs::path dir = tmp / "site" / "viewer";
    c.before(dir);
    auto r = testing::run_kdr("viewer " + quoted(dir), tmp.path());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("index.html?archive=NAME.kdr"));
    expect_viewer(dir);
    if (c.archive_beside) {
      ASSERT_TRUE(fs::exists(dir / "world.kdr"));
      EXPECT_EQ(read_file(dir / "world.kdr"), "an archive");
    }
  }
}

// A folder that is not the viewer's is left exactly as it was.
TEST(ViewerCliTest, RefusesAFolderHoldingSomethingElse) {
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> make;
    std::string says;
  } cases[] = {
      {"a folder of other files", [](const fs::path& dir) { write_file(dir / "notes.txt", "mine"); },
       "is not empty and holds no viewer written by kdr viewer"},
      {"another page named index.html",
       [](const fs::path& dir) { write_file(dir / "index.html", "<!doctype html><title>mine</title>"); },
       "is not empty and holds no viewer written by kdr viewer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir tmp;
    const fs::path dir = tmp / "site";
    fs::create_directories(dir);
    c.make(dir);
    auto r = testing::run_kdr("viewer " + quoted(dir), tmp.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, HasSubstr("kdr: error: " + dir.string() + " " + c.says));
    EXPECT_FALSE(fs::exists(dir / "static"));
  }
  testing::TempDir tmp;
  write_file(tmp / "file", "x");
  auto r = testing::run_kdr("viewer " + quoted(tmp / "file"), tmp.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("is not a folder"));
  EXPECT_EQ(read_file(tmp / "file"), "x");
}

}  // namespace
}  // namespace kdr
