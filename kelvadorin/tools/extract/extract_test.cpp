#include "kelvadorin/tools/extract/extract.hpp"

#include "kelvadorin/dat/file_type/integrity_manifest.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <fstream>
#include <functional>
#include <algorithm>
#include <map>

#include <nlohmann/json.hpp>

#include "kelvadorin/testing/allocation_probe.hpp"
#include "kelvadorin/testing/archive_builder.hpp"
#include "kelvadorin/testing/run_command.hpp"
#include "kelvadorin/testing/temp_dir.hpp"
#include "kelvadorin/tools/io/atomic_output.hpp"
#include "kelvadorin/tools/extract/extract_seam.hpp"

namespace kdr {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::Resource;
using testing::write_file;

Bytes text(std::string_view s) {
  Bytes b(s.size());
  std::memcpy(b.data(), s.data(), s.size());
  return b;
}

// Everything below `root`, links not followed: relative path to the file's
// bytes, "/" for a folder, "-> target" for a symbolic link.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    std::string name = fs::relative(e.path(), root).string();
    if (e.is_symlink()) out[name] = "-> " + fs::read_symlink(e.path()).string();
    else if (e.is_directory()) out[name] = "/";
    else out[name] = read_file(e.path());
  }
  return out;
}

// The extracted records: snapshot without the manifest, which is checked apart.
std::map<std::string, std::string> records(const fs::path& root) {
  auto out = snapshot(root);
  EXPECT_EQ(out.erase(std::string(EXTRACT_MANIFEST_NAME)), 1u);
  return out;
}

std::vector<std::string> temporaries(const fs::path& root) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.path().filename().string().find(".tmp-") != std::string::npos) out.push_back(e.path().string());
  return out;
}

// A folder to extract into and, beside it, a folder that must never change.
struct Scene {
  Scene() {
    fs::create_directories(dir);
    fs::create_directories(outside);
    write_file(outside / "keep.bin", "outside");
    outside_before = snapshot(outside);
  }
  ToolResult<ExtractSummary> extract(Bytes archive, std::optional<std::string_view> only = std::nullopt,
                                     unsigned jobs = 1) const {
    auto reader = testing::open_archive_bytes(std::move(archive));
    EXPECT_TRUE(reader) << reader.error().display();
    EntrySelection selection;
    if (only) selection.namespace_label = std::string(*only);
    return extract_archive(*reader, dir, selection, {.threads = jobs});
  }
  // Nothing changed outside and no temporary was left anywhere.
  void expect_clean() const {
    EXPECT_EQ(snapshot(outside), outside_before);
    EXPECT_EQ(temporaries(root.path()), std::vector<std::string>{});
  }

  testing::TempDir root;
  fs::path dir = root / "out";
  fs::path outside = root / "outside";
  std::map<std::string, std::string> outside_before;
};

std::string outcome(const ToolResult<ExtractSummary>& r) {
  return r ? fmt::format("{} files, {} bytes", r->files, r->bytes) : r.error().display();
}

// Sets a 32-bit field of index record `record` in finished archive bytes.
void patch_index(Bytes& archive, uint64_t record, size_t field, uint32_t value) {
  uint64_t index_offset = 0;
  std::memcpy(&index_offset, archive.data() + 12, sizeof index_offset);
  std::memcpy(archive.data() + index_offset + KDR_ENTRY_SIZE * record + field, &value, sizeof value);
}
constexpr size_t kFileIdField = 32;
constexpr size_t kSizeField = 48;

TEST(SafeLabelTest, OnlyPlainRelativePaths) {
  for (std::string_view ok : {"vuz/portal", "a", "kelvadorin/core", "a.b/c-d", "..a/b..", "\u00e9t\u00e9"}) {
    EXPECT_TRUE(is_safe_relative_label(ok)) << ok;
    EXPECT_EQ(unsafe_label_reason(ok), std::nullopt) << ok;
  }
  const struct {
    std::string_view label;
    std::string_view why;
  } bad[] = {
      {"", "it is empty"},
      {"/abs", "it starts with '/'"},
      {"a/", "it ends with '/'"},
      {"..", "a '..' component"},
      {"a/../b", "a '..' component"},
      {".", "a '.' component"},
      {"a/./b", "a '.' component"},
      {"a//b", "'//'"},
      {"a\\b", "a backslash"},
      {"a\nb", "a control character"},
      {"a\x01b", "a control character"},
      {"a\x7f", "a control character"},
  };
  for (const auto& c : bad) {
    EXPECT_FALSE(is_safe_relative_label(c.label)) << c.label;
    EXPECT_THAT(unsafe_label_reason(c.label).value_or("(none)"), ::testing::HasSubstr(c.why)) << c.label;
  }
}

// Every extraction test runs twice: with each file written unnamed and
// linked in when done, as where the file system allows it, and through a
// named temporary renamed into place, as where it does not.
class ExtractTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { set_named_temporaries_only(GetParam()); }
  void TearDown() override { set_named_temporaries_only(false); }
  bool named_temporaries() const { return GetParam(); }
};

INSTANTIATE_TEST_SUITE_P(Files, ExtractTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "NamedTemporaries" : "Unnamed"; });

// Whether files can be made unnamed in `dir` on this machine, and linked in
// through /proc.
bool unnamed_files_supported(const fs::path& dir) {
  const int fd = ::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const bool linkable = ::access(fmt::format("/proc/self/fd/{}", fd).c_str(), F_OK) == 0;
  ::close(fd);
  return linkable;
}

TEST_P(ExtractTest, WritesEveryEntryUnderItsLabelCreatingMissingFolders) {
  const Bytes archive = testing::build_archive({{"vuz/portal", 0x0E00000E, 0x0E, text("spells")},
                                                {"vuz/portal", 0x0000000B, 0, text(std::string(5000, 'b'))},
                                                {"kelvadorin/core", 0x4D4F544B, 0, text("motion")}});
  struct Case {
    std::optional<std::string_view> only;
    std::string summary;
    std::map<std::string, std::string> files;
  } cases[] = {
      {std::nullopt,
       "3 files, 5012 bytes",
       {{"kelvadorin", "/"},
        {"kelvadorin/core", "/"},
        {"kelvadorin/core/4D4F544B.bin", "motion"},
        {"vuz", "/"},
        {"vuz/portal", "/"},
        {"vuz/portal/0000000B.bin", std::string(5000, 'b')},
        {"vuz/portal/0E00000E.bin", "spells"}}},
      {"kelvadorin/core", "1 files, 6 bytes", {{"kelvadorin", "/"}, {"kelvadorin/core", "/"}, {"kelvadorin/core/4D4F544B.bin", "motion"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.only.value_or("all"));
    Scene s;
    const fs::path dir = s.root / "a" / "b" / "out";
    auto reader = testing::open_archive_bytes(archive);
    ASSERT_TRUE(reader);
    EXPECT_EQ(outcome(extract_archive(*reader, dir, c.only)), c.summary);
    EXPECT_EQ(records(dir), c.files);
    // Made as any new file is: read and write for all, less the umask.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    struct stat st{};
    ASSERT_EQ(::stat((dir / "kelvadorin/core/4D4F544B.bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0666 & ~mask);
  }
}

TEST_P(ExtractTest, RefusesAnythingBelowTheFolderThatIsNotARealFolder) {
  struct Case {
    const char* what;
    std::vector<std::string> labels;
    std::function<void(const Scene&)> plant;
    std::string refused;  // relative to the extraction folder
    std::string why;
  } cases[] = {
      {"a link as a label's first component", {"link"},
       [](const Scene& s) { fs::create_directory_symlink(s.outside, s.dir / "link"); }, "link", "it is a symbolic link"},
      {"a link deeper in the label", {"vuz/portal"},
       [](const Scene& s) {
         fs::create_directory(s.dir / "vuz");
         fs::create_directory_symlink(s.outside, s.dir / "vuz" / "portal");
       },
       "vuz/portal", "it is a symbolic link"},
      {"a dangling link that would create a folder outside", {"vuz/portal"},
       [](const Scene& s) { fs::create_directory_symlink(s.outside / "made", s.dir / "vuz"); }, "vuz",
       "it is a symbolic link"},
      {"two labels routed into one folder", {"alias", "real"},
       [](const Scene& s) {
         fs::create_directory(s.dir / "real");
         fs::create_directory_symlink("real", s.dir / "alias");
       },
       "alias", "it is a symbolic link"},
      {"a regular file where a folder belongs", {"vuz/portal"},
       [](const Scene& s) { write_file(s.dir / "vuz", "file"); }, "vuz", "it is not a folder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Scene s;
    c.plant(s);
    std::vector<Resource> resources;
    for (const auto& label : c.labels) resources.push_back({label, 0x11, 0, text("inside")});
    EXPECT_EQ(outcome(s.extract(testing::build_archive(resources))),
              fmt::format("refusing to extract into {}: {}", (s.dir / c.refused).string(), c.why));
    s.expect_clean();
  }
}

TEST_P(ExtractTest, ReextractingReplacesEachFileWithoutFollowingWhatIsThere) {
  Scene s;
  auto archive = [](std::string_view version) {
    return testing::build_archive({{"vuz/cell", 0xA9B4FFFF, 0, text(fmt::format("land {}", version))},
                                   {"vuz/portal", 0x0000000B, 0, text(fmt::format("model {}", version))},
                                   {"vuz/portal", 0x0000000C, 0, text(fmt::format("other {}", version))}});
  };
  ASSERT_EQ(outcome(s.extract(archive("1"))), "3 files, 20 bytes");
  const fs::path portal = s.dir / "vuz" / "portal";
  // A link and a hard link to files outside, and what a killed run left.
  fs::remove(portal / "0000000B.bin");
  fs::create_symlink(s.outside / "keep.bin", portal / "0000000B.bin");
  fs::remove(s.dir / "vuz" / "cell" / "A9B4FFFF.bin");
  fs::create_hard_link(s.outside / "keep.bin", s.dir / "vuz" / "cell" / "A9B4FFFF.bin");
  write_file(portal / ".0000000C.bin.tmp-abcdef", "abandoned");
  write_file(portal / "notes.txt", "someone's");

  auto again = s.extract(archive("2"));
  ASSERT_EQ(outcome(again), "3 files, 20 bytes");
  // The link keeps the folder from being looked at for an earlier
  // extraction's files, and the summary says so.
  EXPECT_EQ(again->warnings, std::vector<std::string>{fmt::format(
                                 "did not look for files of an earlier extraction in {}: refusing to read {}: it is a "
                                 "symbolic link, which kdr extract never writes",
                                 s.dir.string(), (portal / "0000000B.bin").string())});
  EXPECT_EQ(records(s.dir), (std::map<std::string, std::string>{{"vuz", "/"},
                                                                   {"vuz/cell", "/"},
                                                                   {"vuz/cell/A9B4FFFF.bin", "land 2"},
                                                                   {"vuz/portal", "/"},
                                                                   {"vuz/portal/0000000B.bin", "model 2"},
                                                                   {"vuz/portal/0000000C.bin", "other 2"},
                                                                   {"vuz/portal/notes.txt", "someone's"}}));
  s.expect_clean();
}

// Over an earlier extraction, the files its manifest listed that this one
// does not write go with it; a record file nobody listed stays, warned of,
// since converting the folder back would add it.
TEST_P(ExtractTest, AnEarlierExtractionsFilesGoAndOthersAreWarnedOf) {
  Scene s;
  ASSERT_TRUE(s.extract(testing::build_archive_with_manifest({{"vuz/portal", 0x0E00000E, 0x0E, text("spells")},
                                                              {"vuz/portal", 0x0E000001, 0x0E, text("skills")},
                                                              {"vuz/cell", 0xA9B4FFFF, 0xFF, text("land")}})));
  write_file(s.dir / "vuz/portal/0E0000AA.bin", "mine");
  write_file(s.dir / "vuz/portal/notes.txt", "not a record");
  const Bytes second = testing::build_archive({{"vuz/portal", 0x0E00000E, 0x0E, text("spells 2")}});
  auto r = s.extract(second);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->removed, 3u);  // 0E000001, A9B4FFFF and the integrity manifest
  EXPECT_EQ(r->warnings,
            std::vector<std::string>{fmt::format(
                "left 1 record file in {0} that this extraction did not write and {1} does not list ({2}): kdr "
                "convert --from-extract {0} would add it to the archive",
                s.dir.string(), (s.dir / EXTRACT_MANIFEST_NAME).string(), (s.dir / "vuz/portal/0E0000AA.bin").string())});
  EXPECT_EQ(records(s.dir), (std::map<std::string, std::string>{{"kelvadorin", "/"},
                                                                   {"kelvadorin/core", "/"},
                                                                   {"vuz", "/"},
                                                                   {"vuz/cell", "/"},
                                                                   {"vuz/portal", "/"},
                                                                   {"vuz/portal/0E00000E.bin", "spells 2"},
                                                                   {"vuz/portal/0E0000AA.bin", "mine"},
                                                                   {"vuz/portal/notes.txt", "not a record"}}));
  // The same archive again: nothing of its own to remove.
  fs::remove(s.dir / "vuz/portal/0E0000AA.bin");
  r = s.extract(second);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->removed, 0u);
  EXPECT_EQ(r->warnings, std::vector<std::string>{});
  s.expect_clean();
}

TEST_P(ExtractTest, AFileTwoEntriesLandOnIsRefusedNotOverwritten) {
  for (unsigned jobs : {1u, 3u}) {
    SCOPED_TRACE(jobs);
    Scene s;
    Bytes archive = testing::build_archive({{"vuz/portal", 1, 0, text("first")}, {"vuz/portal", 2, 0, text("second")}});
    patch_index(archive, 1, kFileIdField, 1);
    EXPECT_EQ(outcome(s.extract(std::move(archive), std::nullopt, jobs)),
              fmt::format("refusing to write {} a second time: two entries of the archive land on the same file",
                          (s.dir / "vuz/portal/00000001.bin").string()));
    EXPECT_EQ(read_file(s.dir / "vuz/portal/00000001.bin"), "first");
    s.expect_clean();
  }
}

// Lowers one of this process's soft limits while it lives.
class SoftLimit {
 public:
  SoftLimit(int resource, rlim_t value) : resource_(resource) {
    ::getrlimit(resource_, &old_);
    rlimit limited = old_;
    limited.rlim_cur = value;
    ::setrlimit(resource_, &limited);
  }
  ~SoftLimit() { ::setrlimit(resource_, &old_); }
  SoftLimit(const SoftLimit&) = delete;
  SoftLimit& operator=(const SoftLimit&) = delete;

 private:
  int resource_;
  rlimit old_{};
};

// Limits the size of files this process writes, with the signal that would
// kill it ignored, so a write fails as on a full disk.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) : old_handler_(std::signal(SIGXFSZ, SIG_IGN)), limit_(RLIMIT_FSIZE, bytes) {}
  ~FileSizeLimit() { std::signal(SIGXFSZ, old_handler_); }

 private:
  void (*old_handler_)(int);
  SoftLimit limit_;
};

// Each file in flight holds a descriptor: a process allowed few takes fewer
// files at a time rather than failing at whichever one runs out.
TEST_P(ExtractTest, ALowDescriptorLimitIsWaitedOnNotRunInto) {
  std::vector<Resource> resources;
  for (uint32_t id = 1; id <= 300; ++id) resources.push_back({"vuz/portal", id, 0, text(std::string(id, 'x'))});
  const Bytes archive = testing::build_archive(resources);
  Scene s;
  ToolResult<ExtractSummary> r = std::unexpected(ToolError::validation("not run"));
  {
    SoftLimit descriptors(RLIMIT_NOFILE, 48);
    r = s.extract(archive, std::nullopt, 3);
  }
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->files, 300u);
  s.expect_clean();
}

TEST_P(ExtractTest, AFailureLeavesNoTemporaryFile) {
  const std::string big(1 << 20, 'b');
  struct Case {
    const char* what;
    std::function<void(Bytes&)> corrupt;
    std::function<void(const Scene&)> plant;
    bool limit_file_size;
    std::function<std::string(const fs::path&)> error;  // of the second file's path
  } cases[] = {
      {"the entry decodes short of its size, after it was written",
       [](Bytes& a) { patch_index(a, 1, kSizeField, (1 << 20) + 1); }, nullptr, false,
       [](const fs::path&) {
         return std::string("the archive: vuz/portal:0x00000002: Corruption detected: Decompressed size mismatch for 0x00000002: expected 1048577, got 1048576");
       }},
      {"the file cannot be written", nullptr, nullptr, true,
       [](const fs::path& p) { return "cannot write " + p.string() + ": File too large (os error 27)"; }},
      {"a folder holds the file's name", nullptr,
       [](const Scene& s) {
         fs::create_directories(s.dir / "vuz/portal/00000002.bin");
         write_file(s.dir / "vuz/portal/00000002.bin/inner", "x");
       },
       false,
       [](const fs::path& p) { return "cannot rename a temporary file to " + p.string() + ": Is a directory (os error 21)"; }},
  };
  for (const auto& c : cases) {
    for (unsigned jobs : {1u, 3u}) {
      SCOPED_TRACE(fmt::format("{}, {} jobs", c.what, jobs));
      Scene s;
      Bytes archive = testing::build_archive({{"vuz/portal", 1, 0, text("first")},
                                              {"vuz/portal", 2, 0, text(big)},
                                              {"vuz/portal", 3, 0, text("third")}});
      if (c.corrupt) c.corrupt(archive);
      if (c.plant) c.plant(s);
      ToolResult<ExtractSummary> r = [&] {
        std::optional<FileSizeLimit> limit;
        if (c.limit_file_size) limit.emplace(256 * 1024);
        return s.extract(std::move(archive), std::nullopt, jobs);
      }();
      EXPECT_EQ(outcome(r), c.error(s.dir / "vuz/portal/00000002.bin"));
      EXPECT_EQ(read_file(s.dir / "vuz/portal/00000001.bin"), "first");
      // An error in one file stops the run: nothing after it is put in place.
      EXPECT_FALSE(fs::exists(s.dir / "vuz/portal/00000003.bin"));
      s.expect_clean();
    }
  }
}

// Workers finish files out of order; what is reported and what is in place
// must not depend on which finished first.
TEST_P(ExtractTest, TheFirstFailureInIndexOrderIsTheOneReported) {
  std::vector<Resource> resources;
  for (uint32_t id = 1; id <= 8; ++id)
    resources.push_back({"vuz/portal", id, 0, text(std::string(id == 3 ? (4 << 20) : 1000, static_cast<char>('a' + id)))});
  Bytes archive = testing::build_archive(resources);
  // Both decode short of their size; the large one takes longest.
  patch_index(archive, 2, kSizeField, (4 << 20) + 1);
  patch_index(archive, 4, kSizeField, 1001);
  for (unsigned jobs : {1u, 2u, 3u, 8u}) {
    SCOPED_TRACE(jobs);
    Scene s;
    EXPECT_EQ(outcome(s.extract(archive, std::nullopt, jobs)),
              "the archive: vuz/portal:0x00000003: Corruption detected: Decompressed size mismatch for 0x00000003: "
              "expected 4194305, got 4194304");
    EXPECT_EQ(snapshot(s.dir), (std::map<std::string, std::string>{{"vuz", "/"},
                                                                    {"vuz/portal", "/"},
                                                                    {"vuz/portal/00000001.bin", std::string(1000, 'b')},
                                                                    {"vuz/portal/00000002.bin", std::string(1000, 'c')}}));
    s.expect_clean();
  }
}

// The same archive extracted with any number of jobs: the same files, the
// same manifest, and progress reported in order up to the total.
TEST_P(ExtractTest, EveryJobsCountWritesTheSameFilesAndManifest) {
  std::vector<Resource> resources;
  for (uint32_t id = 1; id <= 40; ++id) {
    const size_t size = id == 7 ? (9 << 20) : id * 997;
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * id) % 251 / (id % 3 + 1));
    resources.push_back({id % 4 == 0 ? "kelvadorin/core" : (id % 2 ? "vuz/portal" : "vuz/cell"), 0x0A000000 + id,
                         id % 5, text(bytes)});
  }
  const Bytes archive = testing::build_archive(resources);
  std::map<std::string, std::string> first;
  for (unsigned jobs : {1u, 2u, 3u, 8u}) {
    SCOPED_TRACE(jobs);
    Scene s;
    auto reader = testing::open_archive_bytes(archive);
    ASSERT_TRUE(reader);
    std::vector<uint64_t> done;
    uint64_t total = 0;
    auto r = extract_archive(*reader, s.dir, EntrySelection{},
                             {.threads = jobs, .progress = [&](uint64_t d, uint64_t t) {
                                done.push_back(d);
                                total = t;
                              }});
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->files, 40u);
    EXPECT_TRUE(std::is_sorted(done.begin(), done.end()));
    ASSERT_FALSE(done.empty());
    EXPECT_EQ(done.back(), total);
    EXPECT_EQ(total, r->bytes);
    auto files = snapshot(s.dir);
    if (jobs == 1)
      first = std::move(files);
    else
      EXPECT_TRUE(files == first);  // not printed: megabytes
    s.expect_clean();
  }
  EXPECT_EQ(first.size(), 40u + 5 + 1);  // the files, five folders and the manifest
}

// An archive source that runs `hook` once, when the payload at `offset` is read.
class HookedSource final : public ByteSource {
 public:
  HookedSource(Bytes bytes, uint64_t offset, std::function<void()> hook)
      : inner_(std::move(bytes)), offset_(offset), hook_(std::move(hook)) {}
  IoResult<uint64_t> length() const override { return inner_.length(); }
  IoResult<size_t> read_at(std::span<std::byte> out, uint64_t offset) const override {
    if (offset == offset_ && hook_) std::exchange(hook_, nullptr)();
    return inner_.read_at(out, offset);
  }

 private:
  MemorySource inner_;
  uint64_t offset_;
  mutable std::function<void()> hook_;
};

// A run interrupted while a file is written leaves nothing behind: the file
// has no name until it is whole, or the command line's interrupt handler
// removes its named temporary.
TEST_P(ExtractTest, AnInterruptWhileAFileIsWrittenLeavesNothingBehind) {
  Scene s;
  const Bytes archive = testing::build_archive({{"vuz/portal", 0x0B, 0, text("model")}});
  auto plain = testing::open_archive_bytes(archive);
  ASSERT_TRUE(plain);
  auto entry = plain->find_entry_in_namespace("vuz/portal", 0x0B);
  ASSERT_TRUE(entry);
  const fs::path portal = s.dir / "vuz" / "portal";
  std::map<std::string, std::string> before, after;
  auto reader = KdrReader::from_source(std::make_unique<HookedSource>(archive, entry->offset, [&] {
    before = snapshot(portal);
    remove_pending_outputs();  // what the command line's handler runs before it exits
    after = snapshot(portal);
  }));
  ASSERT_TRUE(reader);
  auto r = extract_archive(*reader, s.dir, std::nullopt);
  EXPECT_EQ(after, (std::map<std::string, std::string>{}));
  if (named_temporaries() || !unnamed_files_supported(s.dir)) {
    ASSERT_EQ(before.size(), 1u);
    EXPECT_EQ(before.begin()->first.substr(0, 18), ".0000000B.bin.tmp-");
    EXPECT_EQ(outcome(r), "cannot rename a temporary file to " + (portal / "0000000B.bin").string() +
                              ": No such file or directory (os error 2)");
  } else {
    EXPECT_EQ(before, (std::map<std::string, std::string>{}));
    EXPECT_EQ(outcome(r), "1 files, 5 bytes");
  }
  s.expect_clean();
}

TEST_P(ExtractTest, ALargeEntryIsStreamedInBoundedMemory) {
  constexpr size_t kSize = 64 << 20;
  Scene s;
  auto reader = testing::open_archive_bytes(testing::build_archive({{"vuz/portal", 1, 0, Bytes(kSize)}}));
  ASSERT_TRUE(reader);
  ASSERT_LT(reader->file_length(), 1u << 20);  // stored as a small frame
  ToolResult<ExtractSummary> r = ExtractSummary{};
  size_t largest = 0;
  {
    testing::AllocationProbe probe;
    r = extract_archive(*reader, s.dir, std::nullopt);
    largest = probe.largest();
  }
  EXPECT_EQ(outcome(r), fmt::format("1 files, {} bytes", kSize));
  EXPECT_LT(largest, size_t{4} << 20);
  std::ifstream in(s.dir / "vuz/portal/00000001.bin", std::ios::binary);
  std::vector<char> piece(1 << 20);
  size_t total = 0;
  bool zeros = true;
  while (in.read(piece.data(), static_cast<std::streamsize>(piece.size())) || in.gcount() > 0) {
    for (std::streamsize i = 0; i < in.gcount(); ++i) zeros = zeros && piece[static_cast<size_t>(i)] == 0;
    total += static_cast<size_t>(in.gcount());
  }
  EXPECT_EQ(total, kSize);
  EXPECT_TRUE(zeros);
}

}  // namespace
}  // namespace kdr

namespace kdr {
namespace {

TEST(ExtractSelectionTest, PicksByNamespaceIdsAndTypeAndListsWhatItWrote) {
  const Bytes archive = testing::build_archive({{"vuz/portal", 0x0A000001, 0x0A, text("sound")},
                                                {"vuz/portal", 0x0A000002, 0x0A, text("sound 2")},
                                                {"vuz/portal", 0x01000001, 0x01, text("model")},
                                                {"vuz/cell", 0x0A000001, 0xFD, text("cell")}});
  struct Case {
    const char* what;
    EntrySelection selection;
    std::vector<std::string> files;
  } cases[] = {
      {"everything", {}, {"vuz/cell/0A000001.bin", "vuz/portal/01000001.bin", "vuz/portal/0A000001.bin", "vuz/portal/0A000002.bin"}},
      {"one id in every namespace", {.file_ids = {0x0A000001}}, {"vuz/cell/0A000001.bin", "vuz/portal/0A000001.bin"}},
      {"two ids of one namespace", {.namespace_label = "vuz/portal", .file_ids = {0x0A000002, 0x01000001}},
       {"vuz/portal/01000001.bin", "vuz/portal/0A000002.bin"}},
      {"a type", {.type_id = 0x0A}, {"vuz/portal/0A000001.bin", "vuz/portal/0A000002.bin"}},
      {"a type no entry has", {.type_id = 0x77}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Scene s;
    auto reader = testing::open_archive_bytes(archive);
    ASSERT_TRUE(reader);
    auto r = extract_archive(*reader, s.dir, c.selection);
    ASSERT_TRUE(r) << r.error().display();
    std::vector<std::string> files;
    for (const auto& [name, bytes] : records(s.dir))
      if (bytes != "/") files.push_back(name);
    EXPECT_EQ(files, c.files);
    auto manifest = nlohmann::json::parse(read_file(s.dir / EXTRACT_MANIFEST_NAME));
    EXPECT_EQ(manifest["format"], "kdr-extract");
    std::vector<std::string> listed;
    for (const auto& row : manifest["entries"]) listed.push_back(row["file"]);
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, c.files);
  }
}

// The XXH3-64 a manifest row gives for these bytes.
std::string hash_of(std::string_view bytes) { return fmt::format("{:016x}", integrity_hash(as_bytes(bytes))); }

TEST(ExtractSelectionTest, TheManifestStatesEachEntrysKeyTypeSizeStorageOffsetAndHash) {
  Scene s;
  auto reader = testing::open_archive_bytes(testing::build_archive(
      {{"vuz/portal", 0x0E00000E, 0x0E, text("spells")}, {"vuz/portal", 0x0B, 0, text(std::string(5000, 'b'))}}));
  ASSERT_TRUE(reader);
  ASSERT_TRUE(extract_archive(*reader, s.dir, EntrySelection{}));
  EXPECT_EQ(read_file(s.dir / EXTRACT_MANIFEST_NAME),
            "{\"format\":\"kdr-extract\",\"version\":1,\"entries\":[\n"
            "{\"namespace\":\"vuz/portal\",\"file_id\":\"0x0000000B\",\"type_id\":\"0x00000000\",\"size\":5000,"
            "\"storage\":\"zstd\",\"offset\":30,\"xxh3_64\":\"" + hash_of(std::string(5000, 'b')) +
                "\",\"file\":\"vuz/portal/0000000B.bin\"},\n"
                "{\"namespace\":\"vuz/portal\",\"file_id\":\"0x0E00000E\",\"type_id\":\"0x0000000E\",\"size\":6,"
                "\"storage\":\"raw\",\"offset\":24,\"xxh3_64\":\"" + hash_of("spells") +
                "\",\"file\":\"vuz/portal/0E00000E.bin\"}\n]}\n");

  // A label is written as a JSON string, escaped where JSON needs it.
  Scene quoted;
  auto odd = testing::open_archive_bytes(testing::build_archive({{"say \"\u00e9\"", 1, 2, text("x")}}));
  ASSERT_TRUE(odd);
  ASSERT_TRUE(extract_archive(*odd, quoted.dir, EntrySelection{}));
  EXPECT_EQ(read_file(quoted.dir / EXTRACT_MANIFEST_NAME),
            "{\"format\":\"kdr-extract\",\"version\":1,\"entries\":[\n"
            "{\"namespace\":\"say \\\"\u00e9\\\"\",\"file_id\":\"0x00000001\",\"type_id\":\"0x00000002\",\"size\":1,"
            "\"storage\":\"raw\",\"offset\":24,\"xxh3_64\":\"" + hash_of("x") +
                "\",\"file\":\"say \\\"\u00e9\\\"/00000001.bin\"}\n]}\n");
}

TEST(ExtractSelectionTest, AMissingNamespaceOrIdFailsBeforeAnythingIsWritten) {
  const Bytes archive = testing::build_archive({{"vuz/portal", 0x0E00000E, 0x0E, text("spells")},
                                                {"vuz/cell", 0xA9B4FFFF, 0xFF, text("land")}});
  struct Case {
    EntrySelection selection;
    std::string error;
  } cases[] = {
      {{.namespace_label = "vuz/portl"}, "namespace 'vuz/portl' is not in the archive; it holds vuz/cell, vuz/portal"},
      {{.file_ids = {0x0E00000E, 0x0E000002, 0x01}}, "no entry has file id 0x00000001, 0x0E000002"},
      {{.namespace_label = "vuz/cell", .file_ids = {0x0E00000E}}, "no entry of vuz/cell has file id 0x0E00000E"},
  };
  for (const auto& c : cases) {
    Scene s;
    auto reader = testing::open_archive_bytes(archive);
    ASSERT_TRUE(reader);
    EXPECT_EQ(outcome(extract_archive(*reader, s.dir, c.selection)), c.error);
    EXPECT_FALSE(fs::exists(s.dir / "vuz"));
  }
}

TEST(ExtractSelectionTest, ReportsProgressUpToTheSelectedBytes) {
  Scene s;
  auto reader = testing::open_archive_bytes(testing::build_archive(
      {{"vuz/portal", 1, 1, text(std::string(3000, 'a'))}, {"vuz/portal", 2, 2, text("xy")}}));
  ASSERT_TRUE(reader);
  std::vector<std::pair<uint64_t, uint64_t>> reports;
  auto r = extract_archive(*reader, s.dir, EntrySelection{.type_id = 1},
                           {.progress = [&](uint64_t done, uint64_t total) { reports.emplace_back(done, total); }});
  ASSERT_TRUE(r) << r.error().display();
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.front(), std::make_pair(uint64_t{0}, uint64_t{3000}));
  EXPECT_EQ(reports.back(), std::make_pair(uint64_t{3000}, uint64_t{3000}));
}

}  // namespace
}  // namespace kdr
