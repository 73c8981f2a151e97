// Conversions (from inputs and from extracted folders), shards, extractions
// and pictures run over a file system that makes the k-th file operation
// fail, for every k until the run gets through untouched: each failing run
// reports the fault and leaves no temporary file; an output is its old bytes
// or its complete new ones (a conversion's or a shard's all old); interrupted
// and short transfers never change a byte.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>

#include "kelvadorin/testing/container_writer.hpp"
#include "kelvadorin/testing/faulty_file_system.hpp"
#include "kelvadorin/testing/run_command.hpp"
#include "kelvadorin/testing/temp_dir.hpp"
#include "kelvadorin/tools/dat2kdr.hpp"
#include "kelvadorin/tools/dat_shard.hpp"
#include "kelvadorin/tools/extract/extract.hpp"
#include "kelvadorin/tools/extract/extract_seam.hpp"
#include "kelvadorin/tools/extract/extract_images.hpp"
#include "kelvadorin/tools/input/archive_open.hpp"
#include "kelvadorin/tools/extracted_folder.hpp"
#include "kelvadorin/tools/sync/sync_archive.hpp"
#include "kelvadorin/testing/archive_builder.hpp"
#include "kelvadorin/testing/surface_builder.hpp"
#include "kelvadorin/testing/texture_builder.hpp"
#include "kelvadorin/dat/internal/propagate.hpp"

namespace kdr {
namespace {

namespace fs = std::filesystem;
using testing::FaultKind;
using testing::read_file;
using testing::write_file;

// Every file below `root` by its path, with its bytes.
std::map<fs::path, std::string> files_below(const fs::path& root) {
  std::map<fs::path, std::string> files;
  if (!fs::exists(root)) return files;
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file()) files[e.path()] = read_file(e.path());
  return files;
}

class FileFaultsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "portal");
    fs::create_directories(dir_ / "out");
    for (uint32_t id : {0x01000001u, 0x06000002u, 0x0E00000Eu, 0x0E000018u})
      write_file(dir_ / "portal" / (hex_id(id) + ".bin"), std::string(700 + id % 97, static_cast<char>(id & 0x7F)));
    testing::write_container(dir_ / "client_cell_1.dat",
                             {{0xA9B4FFFF, Bytes(3000, std::byte{1})},
                              {0xA9B4FFFE, Bytes(10, std::byte{2})},
                              {0xA9B40100, Bytes(500, std::byte{3})}},
                             {.block_size = 256});
  }

  ToolResult<void> convert(FileSystem& fs, const fs::path& out) {
    ConvertOptions options;
    options.inputs = {{dir_ / "portal", std::string(VUZ_PORTAL_NAMESPACE)}, {dir_ / "client_cell_1.dat", std::nullopt}};
    KDR_TRY(convert_to_archive(options, out, {.file_system = &fs}));
    return {};
  }

  // Runs `run` once cleanly for the expected outputs, then, for each kind of
  // fault, once per file operation with that operation misbehaving.
  void survive_every_fault(const std::vector<fs::path>& outputs,
                           const std::function<ToolResult<void>(FileSystem&)>& run) {
    std::vector<std::string> expected;
    for (const auto& out : outputs) fs::remove(out);
    ASSERT_TRUE(run(FileSystem::posix()));
    for (const auto& out : outputs) expected.push_back(read_file(out));
    for (FaultKind kind : {FaultKind::Eio, FaultKind::NoSpace, FaultKind::Interrupted, FaultKind::Short})
      survive_every_fault(kind, outputs, expected, run);
  }

  void survive_every_fault(FaultKind kind, const std::vector<fs::path>& outputs,
                           const std::vector<std::string>& expected,
                           const std::function<ToolResult<void>(FileSystem&)>& run) {
    const bool must_succeed = kind == FaultKind::Interrupted || kind == FaultKind::Short;
    for (uint64_t k = 1;; ++k) {
      SCOPED_TRACE(fmt::format("{} at file operation {}", testing::fault_kind_name(kind), k));
      for (const auto& out : outputs) write_file(out, "old " + out.filename().string());
      testing::FaultyFileSystem faulty(k, kind);
      auto r = run(faulty);
      std::vector<std::string> left;
      for (const auto& e : fs::directory_iterator(dir_ / "out"))
        if (e.path().filename().string().find(".tmp-") != std::string::npos) left.push_back(e.path().filename());
      EXPECT_EQ(left, std::vector<std::string>{});
      if (r || must_succeed) {
        ASSERT_TRUE(r) << r.error().display();
        for (size_t i = 0; i < outputs.size(); ++i) EXPECT_EQ(read_file(outputs[i]), expected[i]) << outputs[i];
      } else {
        EXPECT_TRUE(faulty.fired());
        const std::string cause = std::strerror(kind == FaultKind::Eio ? EIO : ENOSPC);
        EXPECT_NE(r.error().display().find(cause), std::string::npos)
            << faulty.fired_operation() << ": " << r.error().display();
        for (const auto& out : outputs) EXPECT_EQ(read_file(out), "old " + out.filename().string());
      }
      if (k > faulty.operations()) break;
    }
  }

  // For each kind of fault, runs `run` once per file operation with that
  // operation misbehaving, after `prepare` has laid out the folder `out`
  // as the case needs. A run that fails names the fault's cause; whatever
  // it leaves below `out` is each file's expected bytes or "old", and no
  // temporary anywhere below dir_/out.
  void survive_every_fault_in(const fs::path& out, const std::map<fs::path, std::string>& expected,
                              std::string_view what, const std::function<void()>& prepare,
                              const std::function<ToolResult<void>(FileSystem&)>& run) {
    for (FaultKind kind : {FaultKind::Eio, FaultKind::NoSpace, FaultKind::Interrupted, FaultKind::Short}) {
      const bool must_succeed = kind == FaultKind::Interrupted || kind == FaultKind::Short;
      for (uint64_t k = 1;; ++k) {
        SCOPED_TRACE(fmt::format("{}: {} at file operation {}", what, testing::fault_kind_name(kind), k));
        prepare();
        testing::FaultyFileSystem faulty(k, kind);
        auto r = run(faulty);
        std::vector<std::string> left;
        for (const auto& e : fs::recursive_directory_iterator(dir_ / "out"))
          if (e.path().filename().string().find(".tmp-") != std::string::npos) left.push_back(e.path());
        EXPECT_EQ(left, std::vector<std::string>{});
        const auto files = files_below(out);
        if (r || must_succeed) {
          ASSERT_TRUE(r) << r.error().display();
          EXPECT_EQ(files, expected);
        } else {
          EXPECT_TRUE(faulty.fired());
          const std::string cause = std::strerror(kind == FaultKind::Eio ? EIO : ENOSPC);
          EXPECT_NE(r.error().display().find(cause), std::string::npos)
              << faulty.fired_operation() << ": " << r.error().display();
          for (const auto& [path, bytes] : files) {
            ASSERT_TRUE(expected.contains(path)) << path;
            if (bytes != expected.at(path)) {
              EXPECT_EQ(bytes, "old") << path;
            }
          }
        }
        if (k > faulty.operations()) break;
      }
    }
  }

  testing::TempDir dir_;
};

TEST_F(FileFaultsTest, ConversionSurvivesAFaultAtEveryFileOperation) {
  const fs::path out = dir_ / "out" / "world.kdr";
  survive_every_fault({out}, [&](FileSystem& fs) { return convert(fs, out); });
}

// The archive written back from an extracted folder, which it reads through
// the same file system.
TEST_F(FileFaultsTest, ConversionFromAnExtractedFolderSurvivesAFaultAtEveryFileOperation) {
  const fs::path world = dir_ / "world.kdr";
  ASSERT_TRUE(convert(FileSystem::posix(), world));
  auto reader = open_archive(world);
  ASSERT_TRUE(reader) << reader.error().display();
  const fs::path extracted = dir_ / "extracted";
  ASSERT_TRUE(extract_archive(*reader, extracted, EntrySelection{}));
  const fs::path out = dir_ / "out" / "repacked.kdr";
  survive_every_fault({out}, [&](FileSystem& fs) -> ToolResult<void> {
    KDR_TRY(convert_extracted_folder(extracted, out, {.file_system = &fs}));
    return {};
  });
  EXPECT_EQ(read_file(out), read_file(world));
}

TEST_F(FileFaultsTest, ShardAndItsKeyListSurviveAFaultAtEveryFileOperation) {
  const fs::path world = dir_ / "world.kdr";
  ASSERT_TRUE(convert(FileSystem::posix(), world));
  const fs::path out = dir_ / "out" / "boot.kdr", keys = dir_ / "out" / "boot-keys.txt";
  survive_every_fault({out, keys}, [&](FileSystem& fs) -> ToolResult<void> {
    KDR_TRY(write_boot_shard({world, out, 0xA9B4, keys}, {.file_system = &fs}));
    return {};
  });
}

// A sync replaces an old archive: a run that fails names the fault and
// leaves the old archive's bytes, never a mix.
TEST_F(FileFaultsTest, SyncSurvivesAFaultAtEveryFileOperation) {
  std::vector<testing::Resource> resources;
  for (uint32_t i = 0; i < 6; ++i)
    resources.push_back({"vuz/portal", 0x06000000 + i, 6, Bytes(900 + 50 * i, static_cast<std::byte>(i))});
  const Bytes old_bytes = testing::build_archive_with_manifest(resources);
  resources[2].data[7] = std::byte{0x77};
  const Bytes new_bytes = testing::build_archive_with_manifest(resources);
  const std::string old_text(reinterpret_cast<const char*>(old_bytes.data()), old_bytes.size());
  const std::string new_text(reinterpret_cast<const char*>(new_bytes.data()), new_bytes.size());
  write_file(dir_ / "new.kdr", new_text);
  const fs::path target = dir_ / "out" / "target.kdr";
  for (FaultKind kind : {FaultKind::Eio, FaultKind::NoSpace, FaultKind::Interrupted, FaultKind::Short}) {
    const bool must_succeed = kind == FaultKind::Interrupted || kind == FaultKind::Short;
    for (uint64_t k = 1;; ++k) {
      SCOPED_TRACE(fmt::format("{} at file operation {}", testing::fault_kind_name(kind), k));
      write_file(target, old_text);
      testing::FaultyFileSystem faulty(k, kind);
      auto r = sync_archive({.source = (dir_ / "new.kdr").string(), .target = target}, {.file_system = &faulty});
      for (const auto& e : fs::directory_iterator(dir_ / "out"))
        EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();
      if (r || must_succeed) {
        ASSERT_TRUE(r) << r.error().display();
        EXPECT_EQ(read_file(target), new_text);
      } else {
        const std::string cause = std::strerror(kind == FaultKind::Eio ? EIO : ENOSPC);
        EXPECT_NE(r.error().display().find(cause), std::string::npos)
            << faulty.fired_operation() << ": " << r.error().display();
        EXPECT_EQ(read_file(target), old_text);
      }
      if (k > faulty.operations()) break;
    }
  }
}

// Extraction into an empty folder and over an earlier extraction's files,
// with files written unnamed and through named temporaries.
TEST_F(FileFaultsTest, ExtractionSurvivesAFaultAtEveryFileOperation) {
  const fs::path world = dir_ / "world.kdr";
  ASSERT_TRUE(convert(FileSystem::posix(), world));
  auto reader = open_archive(world);
  ASSERT_TRUE(reader) << reader.error().display();
  const fs::path out = dir_ / "out" / "x";
  // Two files in a label of two folders, and the manifest: every kind of
  // operation, with few of each.
  const EntrySelection selection{.namespace_label = std::string(VUZ_PORTAL_NAMESPACE),
                                 .file_ids = {0x0E00000E, 0x0E000018}};
  ASSERT_TRUE(extract_archive(*reader, out, selection));
  const std::map<fs::path, std::string> expected = files_below(out);
  ASSERT_EQ(expected.size(), 3u);

  struct Case {
    bool named_temporaries;
    bool over_old_files;
  };
  // Named temporaries are made and renamed the same way whether or not the
  // names are taken.
  for (const Case c : {Case{false, false}, Case{false, true}, Case{true, true}}) {
    set_named_temporaries_only(c.named_temporaries);
    survive_every_fault_in(
        out, expected,
        fmt::format("{}, {}", c.named_temporaries ? "named temporaries" : "unnamed files",
                    c.over_old_files ? "over old files" : "into an empty folder"),
        [&] {
          fs::remove_all(out);
          if (c.over_old_files)
            for (const auto& [path, bytes] : expected) {
              fs::create_directories(path.parent_path());
              write_file(path, "old");
            }
        },
        [&](FileSystem& fs) -> ToolResult<void> {
          KDR_TRY(extract_archive(*reader, out, selection, {.file_system = &fs}));
          return {};
        });
  }
  set_named_temporaries_only(false);
}

// Pictures written beside an extraction, into its label folders and over
// pictures of an earlier run: a fault leaves each picture old or new, never
// a part, and no temporary behind.
TEST_F(FileFaultsTest, PictureExtractionSurvivesAFaultAtEveryFileOperation) {
  const testing::Picture gradient = testing::gradient_picture(6, 4);
  auto reader = testing::open_archive_bytes(testing::build_archive({
      {"vuz/portal", 0x06000001, 0x06,
       testing::build_texture(testing::picture_texture(0x06000001, testing::FORMAT_R5G6B5, gradient))},
      {"vuz/portal", 0x06000002, 0x06,
       testing::build_texture(testing::picture_texture(0x06000002, testing::FORMAT_A8R8G8B8, gradient))},
  }));
  ASSERT_TRUE(reader);
  const fs::path out = dir_ / "out" / "x";
  ASSERT_TRUE(extract_archive(*reader, out, EntrySelection{}));
  ASSERT_TRUE(extract_texture_images(*reader, out, EntrySelection{}));
  const std::map<fs::path, std::string> expected = files_below(out);
  const fs::path pictures[] = {out / "vuz/portal/06000001.png", out / "vuz/portal/06000002.png"};

  for (const bool over_old_pictures : {false, true})
    survive_every_fault_in(
        out, expected, over_old_pictures ? "over old pictures" : "new pictures",
        [&] {
          for (const auto& picture : pictures) {
            fs::remove(picture);
            if (over_old_pictures) write_file(picture, "old");
          }
        },
        [&](FileSystem& fs) -> ToolResult<void> {
          KDR_TRY(extract_texture_images(*reader, out, EntrySelection{}, {.file_system = &fs}));
          return {};
        });
}

}  // namespace
}  // namespace kdr
