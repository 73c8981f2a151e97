/*
 * Tests convert_extracted_folder by building archives in memory, extracting them with
 * extract_archive into a fresh TempDir, changing the folder and converting it back. Every test
 * keeps the same order: build, open, extract, spoil or edit, convert. It then checks the output
 * bytes against the source, or reopens the output with KdrReader and runs verify_archive on it.
 * Cases are tables of structs run under SCOPED_TRACE, each with its own TempDir, so no case sees
 * another's folder. The memory tests wrap the conversion in an AllocationProbe to bound or refuse
 * large allocations.
 */
#include "kelvadorin/tools/extracted_folder.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "kelvadorin/dat/archive/writer.hpp"
#include "kelvadorin/dat/internal/writer_access.hpp"
#include "kelvadorin/testing/allocation_probe.hpp"
#include "kelvadorin/testing/archive_builder.hpp"
#include "kelvadorin/testing/fault_sink.hpp"
#include "kelvadorin/testing/rng.hpp"
#include "kelvadorin/testing/run_command.hpp"
#include "kelvadorin/testing/manifest_edit.hpp"
#include "kelvadorin/testing/temp_dir.hpp"
#include "kelvadorin/tools/extract/extract.hpp"
#include "kelvadorin/tools/inspect/archive_check.hpp"

namespace kdr {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::edit_manifest;
using testing::read_file;
using testing::write_file;

// An archive written in the given adding order, which need not be index order.
Bytes written_in_order(const std::vector<testing::Resource>& resources, bool compress, uint8_t marker = 0) {
  Bytes out;
  // ScriptedSink is given `out`, which is returned once finish has run; compress is the only
  // writer option set, so one resource list gives a compressed archive or a raw one.
  auto writer = KdrStreamWriter::create(std::make_unique<testing::ScriptedSink>(out), WriterOptions{.compress = compress});
  EXPECT_TRUE(writer);
  for (const auto& r : resources)
    EXPECT_TRUE(KdrWriterAccess::write_entry(*writer, r.namespace_label, r.file_id, r.type_id, r.data, marker));
  EXPECT_TRUE(std::move(*writer).finish());
  return out;
}

TEST(ExtractedFolderTest, AnExtractedArchiveConvertsBackByteForByte) {
  // 0x0E00000E is added before 0x01000000, so a byte-identical result shows the conversion keeps
  // the source's payload order rather than sorting by id. The empty entry tests a zero-length
  // payload sharing an offset with the next one.
  const std::vector<testing::Resource> resources = {
      {"vuz/portal", 0x0E00000E, 0x0E, to_bytes(std::string(4000, 's'))},  // compresses
      {"vuz/cell", 0xA9B4FFFF, 0xFF, to_bytes("land")},
      {"vuz/portal", 0x01000001, 0x01, to_bytes("")},  // empty, before a payload at its offset
      {"vuz/portal", 0x01000000, 0x01, to_bytes("model")},
      {"kelvadorin/core", 0x4D4F544B, 0xFFFFFF01, to_bytes("asset")},
  };
  struct Case {
    const char* what;
    Bytes archive;
  } cases[] = {
      {"compressed, added out of index order", written_in_order(resources, true)},
      {"stored raw", written_in_order(resources, false)},
      {"with a producer marker", written_in_order(resources, true, 5)},
      {"with an integrity manifest", testing::build_archive_with_manifest(resources)},
      {"empty", testing::build_archive({})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempDir dir;
    auto reader = testing::open_archive_bytes(c.archive);
    ASSERT_TRUE(reader);
    // The entry count check below expects every entry back, so the default selection extracts the
    // whole archive.
    ASSERT_TRUE(extract_archive(*reader, dir / "x", EntrySelection{}));
    // One thread and three threads must give the same bytes, since the thread count only spreads
    // compression.
    for (unsigned jobs : {1u, 3u}) {
      auto r = convert_extracted_folder(dir / "x", dir / "back.kdr", {.threads = jobs});
      ASSERT_TRUE(r) << r.error().display();
      EXPECT_EQ(r->entries, reader->header().entry_count);
      // The comparison is with the source archive itself, which holds only because the folder is
      // untouched after extraction.
      EXPECT_EQ(read_file(dir / "back.kdr"), std::string(as_chars(c.archive))) << jobs << " jobs";
    }
  }
}

TEST(ExtractedFolderTest, RefusesWhatItCannotTurnBackIntoTheArchive) {
  const Bytes archive = testing::build_archive({{"vuz/portal", 0x0E00000E, 0x0E, to_bytes("spells")}});
  // `error` is matched as a substring of the displayed error. A case therefore pins only the part
  // it names: the duplicate-file case checks "0E00000E.bin and " but not which other name follows.
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> spoil;
    std::string error;
  } cases[] = {
      {"no manifest", [](const fs::path& x) { fs::remove(x / "manifest.json"); },
       "manifest.json: cannot read it (No such file or directory); a folder written by kdr extract has one"},
      {"not JSON", [](const fs::path& x) { write_file(x / "manifest.json", "{"); }, "manifest.json: not valid JSON"},
      {"another document", [](const fs::path& x) { write_file(x / "manifest.json", "{\"entries\":[]}"); },
       "manifest.json: not a kdr-extract manifest of version 1"},
      {"a format that is not a string", [](const fs::path& x) {
         // A format that is present but not a string gets the same message as one that is absent.
         write_file(x / "manifest.json", R"({"format":1,"version":1,"entries":[]})");
       },
       "manifest.json: not a kdr-extract manifest of version 1"},
      {"an unsafe namespace",
       [](const fs::path& x) {
         // A namespace climbing out of DIR is refused from the manifest alone, before any record
         // file is opened.
         write_file(x / "manifest.json",
                    R"({"format":"kdr-extract","version":1,"entries":[{"namespace":"../up","file_id":"0x1","type_id":"0x0","size":1,"storage":"raw","offset":24}]})");
       },
       "manifest.json: entry 0: namespace '../up' is not a safe relative folder name"},
      {"a bad id",
       [](const fs::path& x) {
         write_file(x / "manifest.json",
                    R"({"format":"kdr-extract","version":1,"entries":[{"namespace":"a","file_id":"zz","type_id":"0x0","size":1,"storage":"raw","offset":24}]})");
       },
       "manifest.json: entry 0: 'file_id': invalid hex u32 \"zz\""},
      {"a key given twice",
       [](const fs::path& x) {
         // A repeated key is an error, so neither copy of "entries" is silently taken.
         write_file(x / "manifest.json", R"({"format":"kdr-extract","version":1,"entries":[],"entries":[]})");
       },
       "manifest.json: the key \"entries\" appears twice in one object"},
      {"a key given twice in an entry",
       [](const fs::path& x) {
         // The duplicate-key rule applies inside entry objects too, not only at the top level.
         write_file(x / "manifest.json",
                    R"({"format":"kdr-extract","version":1,"entries":[{"namespace":"a","file_id":"0x1","type_id":"0x0","size":1,"size":2,"storage":"raw","offset":24}]})");
       },
       "manifest.json: the key \"size\" appears twice in one object"},
      {"nesting past any manifest's depth",
       [](const fs::path& x) { write_file(x / "manifest.json", std::string(100000, '[') + std::string(100000, ']')); },
       "manifest.json: values are nested deeper than 16 levels"},
      {"a manifest that is a symbolic link",
       [](const fs::path& x) {
         // The real manifest is moved beside DIR and linked back, so its contents stay valid; only
         // the link itself is refused.
         fs::rename(x / "manifest.json", x / ".." / "elsewhere.json");
         fs::create_symlink(x / ".." / "elsewhere.json", x / "manifest.json");
       },
       (fs::path("x") / "manifest.json").string() + ": it is a symbolic link"},
      {"two files naming one record", [](const fs::path& x) { write_file(x / "vuz/portal/0e00000e.bin", "spells"); },
       "0E00000E.bin and "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempDir dir;
    auto reader = testing::open_archive_bytes(archive);
    ASSERT_TRUE(reader);
    ASSERT_TRUE(extract_archive(*reader, dir / "x", EntrySelection{}));
    c.spoil(dir / "x");
    // A file already at the output path must survive every refusal, which checks that a failed run
    // never replaces `out`.
    write_file(dir / "back.kdr", "precious");
    auto r = convert_extracted_folder(dir / "x", dir / "back.kdr");
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().display(), HasSubstr(c.error));
    EXPECT_EQ(read_file(dir / "back.kdr"), "precious");
  }
}

TEST(ExtractedFolderTest, EditedFilesAreTakenAsTheyAreNowAndTheIntegrityManifestFollows) {
  const std::vector<testing::Resource> resources = {
      {"vuz/portal", 0x0E00000E, 0x0E, to_bytes("spells")},
      {"vuz/portal", 0x0E000001, 0x0E, to_bytes("skills")},
      {"vuz/cell", 0xA9B4FFFF, 0xFF, to_bytes("land")},
  };
  // changed, added and removed are the summary counts expected; `expect` lists each record to look
  // up afterwards, with false meaning it must be absent.
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> edit;
    uint64_t changed, added, removed;
    // What the archive holds afterwards: (namespace, id) to bytes, absent when gone.
    std::vector<std::pair<testing::Resource, bool>> expect;
  } cases[] = {
      {"a changed byte", [](const fs::path& x) { write_file(x / "vuz/portal/0E00000E.bin", "spelLs"); }, 1, 0, 0,
       {{{"vuz/portal", 0x0E00000E, 0x0E, to_bytes("spelLs")}, true}}},
      {"a changed size", [](const fs::path& x) { write_file(x / "vuz/cell/A9B4FFFF.bin", "landmass"); }, 1, 0, 0,
       {{{"vuz/cell", 0xA9B4FFFF, 0xFF, to_bytes("landmass")}, true}}},
      {"an added file, in a namespace of its own",
       [](const fs::path& x) {
         // The new namespace folder has no manifest row. 0x0E000002 must come back with type id
         // 0x0E, which the conversion must supply itself since the manifest names none.
         fs::create_directories(x / "vuz/new");
         write_file(x / "vuz/new/0E000002.bin", "fresh");
       },
       0, 1, 0, {{{"vuz/new", 0x0E000002, 0x0E, to_bytes("fresh")}, true}}},
      {"a removed file", [](const fs::path& x) { fs::remove(x / "vuz/portal/0E000001.bin"); }, 0, 0, 1,
       {{{"vuz/portal", 0x0E000001, 0x0E, {}}, false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempDir dir;
    // The source carries an integrity manifest, so any edit makes the one it needs differ from the
    // extracted file. integrity_computed is therefore expected true in every case, and
    // kinematics_derived false.
    auto source = testing::open_archive_bytes(testing::build_archive_with_manifest(resources));
    ASSERT_TRUE(source);
    ASSERT_TRUE(extract_archive(*source, dir / "x", EntrySelection{}));
    c.edit(dir / "x");
    auto r = convert_extracted_folder(dir / "x", dir / "back.kdr");
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(std::tuple(r->changed, r->added, r->removed), std::tuple(c.changed, c.added, c.removed));
    EXPECT_TRUE(r->integrity_computed);
    EXPECT_FALSE(r->kinematics_derived);
    auto back = KdrReader::open(dir / "back.kdr");
    ASSERT_TRUE(back);
    std::vector<std::string> failures;
    // Failure texts are collected so that a failing verify prints every complaint rather than a
    // bare false.
    EXPECT_TRUE(verify_archive(*back, [&](const VerifyFailure& f) { failures.push_back(f.text()); }).ok())
        << ::testing::PrintToString(failures);
    for (const auto& [resource, present] : c.expect) {
      auto bytes = back->get_file_in_namespace(resource.namespace_label, resource.file_id);
      ASSERT_EQ(bool(bytes), present);
      if (!present) continue;
      EXPECT_EQ(*bytes, resource.data);
      // The type id is checked as well as the bytes: an edited file must keep the type id its
      // manifest row gave.
      EXPECT_EQ(back->find_entry_in_namespace(resource.namespace_label, resource.file_id)->type_id, resource.type_id);
    }
  }
}


// kelvadorin/core holds derived entries only: a file there the manifest does
// not list is no record, and the derived entries keep their own type ids.
// Whatever was done to the folder, the archive written passes verify, and
// the summary says what became of the integrity manifest.
TEST(ExtractedFolderTest, CoreFilesAreOnlyEverTheDerivedEntriesAndTheArchivePassesVerify) {
  const Bytes source = testing::build_archive_with_manifest({
      {"vuz/portal", 0x0E00000E, 0x0E, to_bytes("spells")},
      {"vuz/cell", 0xA9B4FFFF, 0xFF, to_bytes("land")},
      {"kelvadorin/core", 0x4D4F544B, 0xFFFFFF01, to_bytes("asset")},
  });
  // Rows are compared by their namespace string as extract writes it into manifest.json.
  auto is_core = [](const nlohmann::json& row) { return row["namespace"] == "kelvadorin/core"; };
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> edit;
    // ignored is the expected ignored_core count; only the stray-file case expects 1.
    uint64_t ignored;
    bool integrity_computed;
    // Both core ids are expected in every case, including the integrity manifest (494E5447), which
    // the source resources never list because build_archive_with_manifest adds it.
    std::vector<std::string> core;  // the core entries written, by id
    bool derived_again = false;     // the core entries derived again, with a warning saying so
  } cases[] = {
      // The files say the archive had them: an edit must not turn integrity
      // off without a word. Derived again, and said so.
      {"the core rows taken out of the manifest",
       [&](const fs::path& x) { edit_manifest(x, [&](nlohmann::json& row) { if (is_core(row)) row = nullptr; }); }, 0,
       true, {"494E5447", "4D4F544B"}, true},
      {"a file in the core namespace that no row lists",
       [](const fs::path& x) { write_file(x / "kelvadorin/core/0A000001.bin", "stray"); }, 1, false,
       {"494E5447", "4D4F544B"}},
      {"a record's type id edited in the manifest",
       [](const fs::path& x) {
         edit_manifest(x, [](nlohmann::json& row) { if (row["file_id"] == "0x0E00000E") row["type_id"] = "0x00000077"; });
       },
       0, true, {"494E5447", "4D4F544B"}},
      {"the derived entries' type ids edited in the manifest",
       [&](const fs::path& x) { edit_manifest(x, [&](nlohmann::json& row) { if (is_core(row)) row["type_id"] = "0x00000049"; }); },
       0, true, {"494E5447", "4D4F544B"}},
      {"the integrity manifest's file overwritten",
       [](const fs::path& x) { write_file(x / "kelvadorin/core/494E5447.bin", "garbage"); }, 0, true,
       {"494E5447", "4D4F544B"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempDir dir;
    auto reader = testing::open_archive_bytes(source);
    ASSERT_TRUE(reader);
    ASSERT_TRUE(extract_archive(*reader, dir / "x", EntrySelection{}));
    c.edit(dir / "x");
    auto r = convert_extracted_folder(dir / "x", dir / "back.kdr");
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->ignored_core, c.ignored);
    EXPECT_EQ(r->added, 0u);
    EXPECT_EQ(r->integrity_computed, c.integrity_computed);
    // Only the case that drops the core rows expects exactly one warning. That warning names both
    // ids and both paths and says the entries were derived again, and kinematics_derived must then
    // be set.
    if (c.derived_again) {
      ASSERT_EQ(r->warnings.size(), 1u);
      EXPECT_EQ(r->warnings[0], (dir / "x/manifest.json").string() +
                                    " lists no row for kelvadorin/core 0x494E5447, 0x4D4F544B (derived entries), "
                                    "though " + (dir / "x/kelvadorin/core").string() +
                                    " holds their files: derived again from the entries");
      EXPECT_TRUE(r->kinematics_derived);
    }
    // The plural is built here: one ignored file reads "ignored 1 file in …", two would read
    // "ignored 2 files in …".
    if (c.ignored > 0) {
      ASSERT_EQ(r->warnings.size(), 1u);
      EXPECT_THAT(r->warnings[0], HasSubstr(fmt::format("ignored {} file{} in {} that {} does not list", c.ignored,
                                                       c.ignored == 1 ? "" : "s", (dir / "x/kelvadorin/core").string(),
                                                       (dir / "x/manifest.json").string())));
    }
    // Nothing changed that the archive holds: it is the source, byte for byte.
    if (!c.integrity_computed && !c.core.empty()) {
      // Only the stray-file case meets this condition: the unlisted core file is left out, so
      // nothing the archive holds has changed.
      EXPECT_EQ(read_file(dir / "back.kdr"), std::string(as_chars(source)));
    }
    auto back = KdrReader::open(dir / "back.kdr");
    ASSERT_TRUE(back);
    std::vector<std::string> failures;
    EXPECT_TRUE(verify_archive(*back, [&](const VerifyFailure& f) { failures.push_back(f.text()); }).ok())
        << ::testing::PrintToString(failures);
    std::vector<std::string> core;
    auto entries = back->entries();
    while (auto next = entries.next()) {
      if (!*next) break;
      if ((*next)->namespace_label() != "kelvadorin/core") continue;
      // hex_id gives the eight-digit uppercase form the expected lists use, such as "494E5447".
      core.push_back(hex_id((*next)->file_id));
      // The derived entries keep their own type ids even in the case that set both rows to
      // 0x00000049: 0xFFFFFF02 for 0x494E5447 and 0xFFFFFF01 for the other.
      EXPECT_EQ((*next)->type_id, (*next)->file_id == 0x494E5447 ? 0xFFFFFF02u : 0xFFFFFF01u);
    }
    // The ids are compared in the order the reader lists them, so this checks order as well as
    // membership.
    EXPECT_EQ(core, c.core);
  }
}

// Bytes zstd shortens, though not to nothing.
Bytes patterned(size_t size) {
  Bytes out(size);
  // % binds tighter than ^, so each byte is ((i/7)%251) ^ (i>>12). For i = 7000 that is 1000 % 251
  // = 247, then 247 ^ 1 = 246. Runs of seven equal bytes cycle through 251 values, shifted every
  // 4096 bytes.
  for (size_t i = 0; i < size; ++i) out[i] = std::byte(static_cast<uint8_t>((i / 7) % 251 ^ (i >> 12)));
  return out;
}

// Bytes zstd does not shorten: stored raw.
Bytes random_bytes(size_t size) {
  // Seeding with the size ties the bytes to the requested length, not to the order in which tests
  // run.
  testing::Rng rng{size};
  Bytes out(size);
  for (auto& b : out) b = std::byte(static_cast<uint8_t>(rng.next()));
  return out;
}

TEST(ExtractedFolderMemoryTest, LargeRecordsAreWrittenBackWithoutBeingHeldWhole) {
  // kLarge is 40 MiB; the bound checked below is kLarge / 8, 5 MiB, well under either large
  // record.
  constexpr size_t kLarge = 40u << 20;
  // One record compresses, one of half the size stays raw and one is tiny, so both storage paths
  // are streamed.
  const Bytes archive = written_in_order({{"vuz/portal", 0x06000001, 0x06, patterned(kLarge)},
                                          {"vuz/portal", 0x06000002, 0x06, random_bytes(kLarge / 2)},
                                          {"vuz/portal", 0x0E00000E, 0x0E, to_bytes("spells")}},
                                         true);
  testing::TempDir dir;
  auto reader = testing::open_archive_bytes(archive);
  ASSERT_TRUE(reader);
  ASSERT_TRUE(extract_archive(*reader, dir / "x", EntrySelection{}));
  for (unsigned jobs : {1u, 3u}) {
    SCOPED_TRACE(jobs);
    size_t largest = 0;
    {
      testing::AllocationProbe probe;
      auto r = convert_extracted_folder(dir / "x", dir / "back.kdr", {.threads = jobs});
      // The largest allocation is read while the probe is alive; the assertions run after it is
      // gone, so their own allocations are not counted.
      largest = probe.largest();
      ASSERT_TRUE(r) << r.error().display();
    }
    EXPECT_LT(largest, kLarge / 8);
    EXPECT_TRUE(read_file(dir / "back.kdr") == std::string(as_chars(archive)));
  }
}

TEST(ExtractedFolderMemoryTest, RunningShortOfMemoryWhileCompressingIsAnErrorNotARawPayload) {
#if defined(__SANITIZE_ADDRESS__)
  // The probe measures allocations through operator new, which the sanitizer replaces, so the
  // limits could not be enforced.
  GTEST_SKIP() << "the address sanitizer's operator new takes the place of the probe's";
#endif
  const Bytes record = patterned(4u << 20);
  testing::TempDir dir;
  auto reader = testing::open_archive_bytes(written_in_order({{"vuz/portal", 0x06000001, 0x06, record}}, true));
  ASSERT_TRUE(reader);
  ASSERT_TRUE(extract_archive(*reader, dir / "x", EntrySelection{}));
  for (unsigned jobs : {1u, 2u}) {
    SCOPED_TRACE(jobs);
    write_file(dir / "back.kdr", "precious");
    // The result is held in an optional so it can be assigned inside the probe's scope and checked
    // outside it, where allocation is no longer refused.
    std::optional<ToolResult<ExtractedFolderSummary>> r;
    {
      // The record itself fits; the room to compress it beside it does not.
      testing::AllocationProbe probe;
      // Refusing every allocation larger than the 4 MiB record must end in an error naming
      // namespace and id. The payload must not be stored uncompressed, and the earlier output must
      // stay in place.
      probe.refuse_above(record.size());
      r = convert_extracted_folder(dir / "x", dir / "back.kdr", {.threads = jobs});
    }
    ASSERT_FALSE(*r);
    EXPECT_THAT(r->error().display(), HasSubstr("out of memory compressing vuz/portal:0x06000001"));
    EXPECT_EQ(read_file(dir / "back.kdr"), "precious");
  }
}

}  // namespace
}  // namespace kdr
