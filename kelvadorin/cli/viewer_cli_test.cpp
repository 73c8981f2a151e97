// End-to-end tests of `kdr viewer DIR`: the page and its files as the source
// tree has them, into a new folder, an earlier viewer's or a web root that
// holds archives and other files (which stay, and the archives are offered
// by the page), and never over a file someone else wrote.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "kelvadorin/testing/kdr_command.hpp"
#include "kelvadorin/testing/run_command.hpp"
#include "kelvadorin/testing/temp_dir.hpp"

namespace kdr {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::quoted;
using testing::read_file;

// Writes `data` to `path`, making its folders.
void write_file(const fs::path& path, std::string_view data) {
  fs::create_directories(path.parent_path());
  testing::write_file(path, data);
}

const fs::path kSource(KDR_SOURCE_DIR);

// The files a static host needs, against where they come from: the page
// (marked as the static copy, offering `examples`), its own scripts, the
// reader's and (once npm ci has run) its dependencies'.
void expect_viewer(const fs::path& dir, const std::string& examples = "[]") {
  const std::string page = read_file(kSource / "web/viewer/index.html");
  const std::string generator = R"(<meta name="generator" content="kdr viewer">)";
  std::string want = page;
  want.insert(want.find(generator) + generator.size(),
              "\n<script type=\"application/json\" id=\"kdr-static\">{\"examples\":" + examples + "}</script>");
  EXPECT_EQ(read_file(dir / "index.html"), want);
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

TEST(ViewerCliTest, WritesTheViewerIntoANewFolderAWebRootOrAnEarlierViewersFolder) {
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> before;
    // The page's examples as JSON, and files that stay as they were.
    std::string examples = "[]";
    std::vector<std::pair<std::string, std::string>> kept = {};
  } cases[] = {
      {"a new folder, and its parents", [](const fs::path&) {}},
      {"an empty folder", [](const fs::path& dir) { fs::create_directories(dir); }},
      {"a web root holding archives, other files and a folder of its own",
       [](const fs::path& dir) {
         write_file(dir / "world.kdr", "an archive");
         write_file(dir / "b <two>.kdr", "another");
         write_file(dir / "notes.txt", "mine");
         write_file(dir / "static/mine.css", "mine too");
       },
       R"(["b \u003ctwo>.kdr","world.kdr"])",
       {{"world.kdr", "an archive"}, {"notes.txt", "mine"}, {"static/mine.css", "mine too"}}},
      {"an earlier viewer, an archive beside it and a file of it changed",
       [](const fs::path& dir) {
         fs::create_directories(dir.parent_path());
         ASSERT_EQ(testing::run_kdr("viewer -q " + quoted(dir), dir.parent_path()).status, 0);
         write_file(dir / "world.kdr", "an archive");
         write_file(dir / "static/viewer.js", "changed");
       },
       R"(["world.kdr"])", {{"world.kdr", "an archive"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir tmp;
    const fs::path dir = tmp / "site" / "viewer";
    c.before(dir);
    auto r = testing::run_kdr("viewer " + quoted(dir), tmp.path());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("index.html?archive=NAME.kdr"));
    if (c.examples != "[]") {
      EXPECT_THAT(r.out, HasSubstr("world.kdr"));
    }
    expect_viewer(dir, c.examples);
    for (const auto& [name, bytes] : c.kept) EXPECT_EQ(read_file(dir / name), bytes) << name;
  }
}

// A file kdr viewer would replace and did not write is named, and the
// folder is left exactly as it was.
TEST(ViewerCliTest, RefusesToReplaceAFileItDidNotWrite) {
  struct Case {
    std::string name;
    std::string file;
  } cases[] = {
      {"another page named index.html", "index.html"},
      {"another script where the viewer's goes, with no page of kdr viewer", "static/viewer.js"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir tmp;
    const fs::path dir = tmp / "site";
    write_file(dir / "world.kdr", "an archive");
    write_file(dir / c.file, "mine");
    auto r = testing::run_kdr("viewer " + quoted(dir), tmp.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, HasSubstr("kdr: error: " + dir.string() +
                                 " holds a file that kdr viewer did not write and would replace: " + c.file));
    EXPECT_EQ(read_file(dir / c.file), "mine");
    EXPECT_FALSE(fs::exists(dir / (c.file == "index.html" ? "static" : "index.html")));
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
