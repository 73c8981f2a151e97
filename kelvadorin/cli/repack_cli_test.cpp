// Whatever shape its input folder has, `kdr convert` never writes an archive
// that its own `verify` rejects: loose folders with links and strays, game
// container files, and extracted folders edited, re-extracted into or
// stripped of their manifest rows. And labels no extraction could write are
// refused before any conversion.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "kelvadorin/testing/kdr_command.hpp"
#include "kelvadorin/testing/run_command.hpp"
#include "kelvadorin/testing/manifest_edit.hpp"
#include "kelvadorin/testing/temp_dir.hpp"

namespace kdr {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::quoted;
using testing::edit_manifest;
using testing::read_file;
using testing::run_kdr;
using testing::write_file;


// The sample world as container files, as loose folders and as an archive,
// made once for the suite; each test works in a scratch folder of its own.
class RepackCliTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = std::make_unique<testing::TempDir>();
    auto gen = testing::run_sample_world(quoted(world()), dir_->path());
    ASSERT_EQ(gen.status, 0) << gen.err;
    auto conv = run_kdr("convert -q " + containers() + " -o " + quoted(archive()), dir_->path());
    ASSERT_EQ(conv.status, 0) << conv.err;
    auto ext = run_kdr("extract -q " + quoted(archive()) + " " + quoted(*dir_ / "loose"), dir_->path());
    ASSERT_EQ(ext.status, 0) << ext.err;
  }
  static void TearDownTestSuite() { dir_.reset(); }

  static fs::path world() { return *dir_ / "world"; }
  static fs::path archive() { return *dir_ / "world.kdr"; }
  static std::string containers() {
    return "--portal " + quoted(world() / "client_portal.dat") + " --cell " + quoted(world() / "client_cell_1.dat");
  }
  // A copy of one namespace's record files as a loose folder of the scratch.
  fs::path loose_copy(std::string_view label, std::string_view name) const {
    const fs::path to = scratch_ / name;
    fs::copy(*dir_ / "loose" / label, to);
    return to;
  }
  // The archive extracted into the scratch folder `name`.
  fs::path extracted(std::string_view name) const {
    const fs::path to = scratch_ / name;
    auto r = kdr("extract -q " + quoted(archive()) + " " + quoted(to));
    EXPECT_EQ(r.status, 0) << r.err;
    return to;
  }
  testing::CommandResult kdr(const std::string& args) const { return run_kdr(args, scratch_.path()); }

  // Runs the conversion `args` into `out`; when it succeeds, verify must
  // accept what it wrote, and when it fails, nothing is written.
  void converts_to_what_verifies(const std::string& args, const fs::path& out, bool refused = false) const {
    auto r = kdr("convert -q " + args + " -o " + quoted(out));
    if (r.status != 0) {
      if (!refused) ADD_FAILURE() << "convert failed: " << r.err;
      EXPECT_FALSE(fs::exists(out));
      return;
    }
    EXPECT_FALSE(refused) << "convert wrote an archive it should have refused";
    auto v = kdr("verify " + quoted(out));
    EXPECT_EQ(v.status, 0) << v.out << v.err;
    EXPECT_THAT(v.out, HasSubstr(": OK")) << v.out << v.err;
  }

  static std::unique_ptr<testing::TempDir> dir_;
  testing::TempDir scratch_;
};

std::unique_ptr<testing::TempDir> RepackCliTest::dir_;

// Every input form, in the folder shapes the hostile-folder tests use, and
// extracted folders edited in every way a person might: each archive
// written passes verify.
TEST_F(RepackCliTest, EveryArchiveConvertWritesPassesItsOwnVerify) {
  struct Case {
    const char* what;
    // Lays out the input in the scratch folder; returns convert's arguments.
    std::function<std::string()> input;
    bool refused = false;  // convert must refuse it and write nothing
  } cases[] = {
      {"container files", [&] { return containers(); }},
      {"container files, pruned, without integrity", [&] { return containers() + " --mode pruned --no-integrity"; }},
      {"container files, micro", [&] { return containers() + " --mode micro"; }},
      {"loose folders under a label of their own",
       [&] {
         return "--portal " + quoted(loose_copy("vuz/portal", "portal")) + " --namespace my/world";
       }},
      {"a loose folder with links, a stray folder and notes",
       [&] {
         const fs::path portal = loose_copy("vuz/portal", "portal");
         fs::create_directories(portal / "0EFFFF02");
         fs::create_directories(portal / "notes");
         write_file(portal / "readme.txt", "notes");
         fs::create_symlink(scratch_ / "nowhere", portal / "0EFFFF04.bin");
         write_file(scratch_ / "elsewhere.bin", "linked in");
         fs::create_symlink(scratch_ / "elsewhere.bin", portal / "0EFFFFAB.bin");
         write_file(portal / "0EFFFFAC.bin", "");
         return "--portal " + quoted(portal);
       }},
      {"a loose folder under the core label holding the integrity manifest's id, none written",
       [&] {
         const fs::path portal = loose_copy("vuz/portal", "portal");
         write_file(portal / "494E5447.bin", "not a manifest");
         return "--portal " + quoted(portal) + " --namespace kelvadorin/core --no-integrity";
       },
       true},
      {"an extraction untouched", [&] { return "--from-extract " + quoted(extracted("x")); }},
      {"an extraction without its core rows",
       [&] {
         const fs::path x = extracted("x");
         edit_manifest(x, [](nlohmann::json& row) { if (row["namespace"] == "kelvadorin/core") row = nullptr; });
         return "--from-extract " + quoted(x);
       }},
      {"an extraction with a stray file in the core namespace",
       [&] {
         const fs::path x = extracted("x");
         write_file(x / "kelvadorin/core/0E000001.bin", "stray");
         return "--from-extract " + quoted(x);
       }},
      {"an extraction whose type ids were edited",
       [&] {
         const fs::path x = extracted("x");
         edit_manifest(x, [](nlohmann::json& row) { row["type_id"] = "0x00000049"; });
         return "--from-extract " + quoted(x);
       }},
      {"an extraction with a record emptied, one removed, one added in a namespace of its own",
       [&] {
         const fs::path x = extracted("x");
         std::vector<fs::path> portal;
         for (const auto& e : fs::directory_iterator(x / "vuz/portal")) portal.push_back(e.path());
         std::sort(portal.begin(), portal.end());
         write_file(portal.front(), "");
         fs::remove(portal.back());
         fs::create_directories(x / "mine/new");
         write_file(x / "mine/new/0e0000ff.bin", "fresh");
         return "--from-extract " + quoted(x);
       }},
      {"an extraction whose integrity manifest was overwritten",
       [&] {
         const fs::path x = extracted("x");
         write_file(x / "kelvadorin/core/494E5447.bin", "garbage");
         return "--from-extract " + quoted(x);
       }},
      {"an extraction with one namespace extracted again into it",
       [&] {
         const fs::path x = extracted("x");
         auto r = kdr("extract -q --namespace vuz/cell " + quoted(archive()) + " " + quoted(x));
         EXPECT_EQ(r.status, 0) << r.err;
         return "--from-extract " + quoted(x);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const auto& e : fs::directory_iterator(scratch_.path())) fs::remove_all(e.path());
    converts_to_what_verifies(c.input(), scratch_ / "out.kdr", c.refused);
  }
}

// Extract everything, extract one namespace into the same folder, convert
// back: the earlier extraction's files are gone, so the archive holds that
// namespace alone, and verify passes.
TEST_F(RepackCliTest, ReextractingOneNamespaceLeavesAFolderThatConvertsToThatNamespace) {
  const fs::path x = extracted("x");
  auto r = kdr("extract --namespace vuz/cell " + quoted(archive()) + " " + quoted(x));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.err, ::testing::Not(HasSubstr("warning"))) << r.err;
  EXPECT_THAT(r.out, HasSubstr(" of the earlier extraction there that this one did not write\n"));
  EXPECT_TRUE(fs::is_empty(x / "kelvadorin/core"));
  EXPECT_TRUE(fs::is_empty(x / "vuz/portal"));

  // A record file the manifest never listed stays, and is warned of.
  write_file(x / "vuz/portal/0E0000AA.bin", "mine");
  r = kdr("extract -q --namespace vuz/cell " + quoted(archive()) + " " + quoted(x));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, fmt::format("kdr: warning: left 1 record file in {0} that this extraction did not write and {1} "
                               "does not list ({2}): kdr convert --from-extract {0} would add it to the archive\n",
                               x.string(), (x / "manifest.json").string(), (x / "vuz/portal/0E0000AA.bin").string()));
  fs::remove(x / "vuz/portal/0E0000AA.bin");

  converts_to_what_verifies("--from-extract " + quoted(x), scratch_ / "back.kdr");
  std::set<std::string> namespaces;
  for (const auto& [label, id] : testing::archive_keys(scratch_ / "back.kdr", scratch_.path())) namespaces.insert(label);
  EXPECT_EQ(namespaces, std::set<std::string>{"vuz/cell"});
}

// The derived entries' files with their rows gone from the manifest (an
// edit by hand): the archive keeps its integrity manifest and kinematics
// asset, derived again, and says so.
TEST_F(RepackCliTest, DerivedEntriesTheManifestNoLongerListsAreDerivedAgainAndSaidToBe) {
  const fs::path x = extracted("x");
  edit_manifest(x, [](nlohmann::json& row) { if (row["namespace"] == "kelvadorin/core") row = nullptr; });
  auto r = kdr("convert --from-extract " + quoted(x) + " -o " + quoted(scratch_ / "back.kdr"));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr(fmt::format("kdr: warning: {} lists no row for kelvadorin/core 0x494E5432, 0x4D4F544B "
                                           "(derived entries), though {} holds their files: derived again",
                                           (x / "manifest.json").string(), (x / "kelvadorin/core").string())));
  EXPECT_THAT(r.out, HasSubstr("kinematics asset derived again; integrity manifest computed afresh\n"));
  EXPECT_EQ(kdr("verify " + quoted(scratch_ / "back.kdr")).status, 0);
  std::set<std::string> core;
  for (const auto& [label, id] : testing::archive_keys(scratch_ / "back.kdr", scratch_.path()))
    if (label == "kelvadorin/core") core.insert(fmt::format("0x{:08X}", id));
  EXPECT_EQ(core, (std::set<std::string>{"0x494E5432", "0x494E5850", "0x4D4F544B"}));
}

// A label the format allows but no extraction could write as a folder is
// refused, saying why, before anything is read.
TEST_F(RepackCliTest, ConvertRefusesALabelNoExtractionCouldWrite) {
  const fs::path portal = loose_copy("vuz/portal", "portal");
  const struct {
    std::string label;  // as a shell word
    std::string why;
  } cases[] = {
      {"..", "a '..' component"},         {".", "a '.' component"},          {"a/../b", "a '..' component"},
      {"/abs", "it starts with '/'"},     {"a/", "it ends with '/'"},        {"a//b", "'//'"},
      {"\"$(printf 'a\\tb')\"", "a control character"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto r = kdr("convert --portal " + quoted(portal) + " --namespace " + c.label + " -o " + quoted(scratch_ / "o.kdr"));
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, HasSubstr("kdr: error: --namespace "));
    EXPECT_THAT(r.err, HasSubstr(": kdr extract could not write it as a folder: "));
    EXPECT_THAT(r.err, HasSubstr(c.why));
    EXPECT_FALSE(fs::exists(scratch_ / "o.kdr"));
  }
  // An ordinary label of several folders is taken.
  auto r = kdr("convert -q --portal " + quoted(portal) + " --namespace my/own.world -o " + quoted(scratch_ / "o.kdr"));
  EXPECT_EQ(r.status, 0) << r.err;
}

}  // namespace
}  // namespace kdr
