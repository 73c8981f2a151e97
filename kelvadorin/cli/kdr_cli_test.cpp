// End-to-end tests of the kdr executable: the wiring of arguments, output,
// exit statuses and files on disk. Behaviour is tested beside the libraries.
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "kelvadorin/testing/archive_builder.hpp"
#include "kelvadorin/testing/container_writer.hpp"
#include "kelvadorin/testing/kdr_command.hpp"
#include "kelvadorin/testing/run_command.hpp"
#include "kelvadorin/testing/temp_dir.hpp"

namespace kdr {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::read_file;
using testing::write_file;

// Each test gets a fresh temporary folder holding a small portal and cell input tree. The tests
// run the kdr binary on it and check the exit status, both output streams and the files written.
class KdrCliTest : public ::testing::Test {
 protected:
  // Three portal names and all three cell names are eight hex digits and so become records.
  // readme.txt is not a record id, so it is the one file convert reports skipping.
  void SetUp() override {
    std::filesystem::create_directories(dir_ / "portal");
    std::filesystem::create_directories(dir_ / "cell");
    write_file(dir_ / "portal" / "0A000001.bin", std::string(3000, 'a'));
    write_file(dir_ / "portal" / "01000001.bin", "model");
    write_file(dir_ / "portal" / "0e00000e.dat", "spells");  // lower-case hex is fine
    write_file(dir_ / "portal" / "readme.txt", "not a record");
    write_file(dir_ / "cell" / "A9B4FFFE.bin", "info");
    write_file(dir_ / "cell" / "A9B4FFFF.bin", "land");
    write_file(dir_ / "cell" / "A9B40100.bin", "envcell");
  }

  // Runs kdr with the given argument string and hands run_kdr the test's folder. The result
  // carries the exit status and both output streams.
  testing::CommandResult kdr(const std::string& args) {
    return testing::run_kdr(args, dir_.path());
  }
  std::string path(std::string_view name) const { return (dir_ / name).string(); }
  // Converts the sample tree into the named archive and returns its path. EXPECT_EQ is used here
  // because gtest's ASSERT macros only work in functions returning void, so a failed conversion is
  // recorded while the path is still returned.
  std::string convert_sample(std::string_view out = "out.kdr") {
    auto r = kdr("convert --portal " + path("portal") + " --cell " + path("cell") + " -o " + path(out));
    EXPECT_EQ(r.status, 0) << r.err;
    return path(out);
  }

  testing::TempDir dir_;
};

TEST_F(KdrCliTest, ConvertThenListCatVerifyAndExtractRoundTrip) {
  auto r = kdr("convert --portal " + path("portal") + " --cell " + path("cell") + " -o " + path("out.kdr"));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr("skipped 1 file whose name is not a record id"));
  std::string archive = path("out.kdr");

  auto ls = kdr("ls " + archive);
  ASSERT_EQ(ls.status, 0) << ls.err;
  // A listing row gives the namespace, the file id, the type id and the size. For example,
  // 0xA9B40100 lists type 0xFD and 0xA9B4FFFE lists type 0xFE, and the 3000-byte portal entry
  // shows its size.
  EXPECT_THAT(ls.out, HasSubstr("vuz/cell         0xA9B40100 0x000000FD"));
  EXPECT_THAT(ls.out, HasSubstr("vuz/cell         0xA9B4FFFE 0x000000FE"));
  EXPECT_THAT(ls.out, HasSubstr("vuz/portal       0x0A000001 0x0000000A       3000"));
  // Namespaces list in name order, with vuz/cell before vuz/portal.
  EXPECT_LT(ls.out.find("vuz/cell"), ls.out.find("vuz/portal"));

  // Filtered to vuz/portal, the three records come in ascending id order: 0x01000001, 0x0A000001,
  // then 0x0E00000E. The 3000 repeated bytes are stored as zstd and the six-byte "spells" payload
  // is stored raw.
  auto json = nlohmann::json::parse(kdr("ls --json --namespace vuz/portal " + archive).out);
  ASSERT_EQ(json.size(), 3u);
  EXPECT_EQ(json[0]["file_id"], "0x01000001");
  EXPECT_EQ(json[1]["storage"], "zstd");
  EXPECT_EQ(json[2]["storage"], "raw");

  EXPECT_EQ(kdr("cat " + archive + " vuz/portal 0x0A000001").out, std::string(3000, 'a'));
  // An id written without 0x and in lower case still names 0x0E00000E.
  EXPECT_EQ(kdr("cat " + archive + " vuz/portal e00000e").out, "spells");

  auto verify = kdr("verify " + archive);
  EXPECT_EQ(verify.status, 0) << verify.err;
  // Six records plus the motion kinematics asset every conversion adds and
  // the integrity manifest and its index page map kdr convert writes by default.
  EXPECT_THAT(verify.out, HasSubstr("OK, 9 entries in 3 namespaces"));
  EXPECT_THAT(verify.out, HasSubstr("verified against the integrity manifest"));

  auto info = kdr("info " + archive);
  EXPECT_EQ(info.status, 0);
  EXPECT_THAT(info.out, HasSubstr("entries        9"));

  auto extract = kdr("extract " + archive + " " + path("x"));
  ASSERT_EQ(extract.status, 0) << extract.err;
  // Extracted files are named by the upper-case eight-digit id plus .bin, whatever the input's
  // case and extension: 0e00000e.dat comes back as 0E00000E.bin.
  EXPECT_EQ(read_file(dir_ / "x" / "vuz" / "portal" / "0E00000E.bin"), "spells");
  EXPECT_EQ(read_file(dir_ / "x" / "vuz" / "cell" / "A9B40100.bin"), "envcell");
}

TEST_F(KdrCliTest, SameInputsGiveTheSameBytes) {
  // Two conversions of one input tree, written to different output names, must give byte-identical
  // archives.
  EXPECT_EQ(read_file(convert_sample("a.kdr")), read_file(convert_sample("b.kdr")));
}

TEST_F(KdrCliTest, ErrorsUseTheLibraryTextAndExitStatuses) {
  std::string archive = convert_sample();
  // Exit status 1 marks a failed operation and 2 a usage error. Standard error is matched by
  // prefix, so the two cases with an empty expected text check only the status. The '' arguments
  // reach kdr as empty strings, as the expected namespace errors show.
  struct Case {
    std::string args;
    int status;
    std::string err;
  } cases[] = {
      {"cat " + archive + " vuz/portal 0x0B000001", 1, "kdr: error: vuz/portal:0x0B000001 not found in " + archive + "\n"},
      {"cat " + archive + " vuz/portal not-hex", 2,
       "kdr: error: cat: id: invalid hex u32 \"not-hex\": invalid digit found in string; see 'kdr help cat'\n"},
      {"cat " + archive + " '' 1", 1, "kdr: error: Invalid namespace: namespace label cannot be empty\n"},
      {"info " + path("missing.kdr"), 1, "kdr: error: cannot open " + path("missing.kdr") + ": no such file\n"},
      {"info " + path("portal/0A000001.bin"), 1,
       "kdr: error: " + path("portal/0A000001.bin") + ": Invalid magic for format: KDR\n"},
      {"convert " + path("portal") + " --namespace '' -o " + path("n.kdr"), 1,
       "kdr: error: Invalid namespace: namespace label cannot be empty\n"},
      {"ls", 2, ""},
      {"frobnicate", 2, ""},
  };
  for (const auto& c : cases) {
    auto r = kdr(c.args);
    EXPECT_EQ(r.status, c.status) << c.args;
    EXPECT_THAT(r.err, StartsWith(c.err)) << c.args;
  }
  EXPECT_EQ(kdr("--version").status, 0);
  EXPECT_THAT(kdr("convert --help").out, HasSubstr("--no-compress"));
}

TEST_F(KdrCliTest, FailedConvertLeavesOutputUntouchedAndNoTemporaryFile) {
  // The existing output holds known bytes, so the test can show that a failed convert leaves it
  // exactly as it was.
  write_file(dir_ / "out.kdr", "precious");
  // Two inputs naming one id in one namespace: the writer's duplicate error.
  std::filesystem::create_directories(dir_ / "again");
  write_file(dir_ / "again" / "01000001.bin", "again");
  // Both --portal folders feed vuz/portal, so id 01000001 arrives twice.
  auto r = kdr("convert --portal " + path("portal") + " --portal " + path("again") + " -o " + path("out.kdr"));
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("Duplicate namespaced file vuz/portal:01000001 detected"));
  EXPECT_EQ(read_file(dir_ / "out.kdr"), "precious");
  // Any name containing ".tmp-" in the folder would be a temporary output left behind.
  for (const auto& e : std::filesystem::directory_iterator(dir_.path()))
    EXPECT_THAT(e.path().filename().string(), ::testing::Not(HasSubstr(".tmp-")));
}

TEST_F(KdrCliTest, ExtractRefusesUnsafeLabels) {
  // Each label becomes the namespace of a one-entry archive with id 1, and extract must refuse
  // every one of them with status 1.
  for (std::string label : {"../escape", "/abs", "a//b", "a\\b", "./x"}) {
    Bytes archive = testing::build_archive({{label, 1, 0, to_bytes("x")}});
    write_file(dir_ / "evil.kdr", as_chars(archive));
    auto r = kdr("extract " + path("evil.kdr") + " " + path("dest"));
    EXPECT_EQ(r.status, 1) << label;
    EXPECT_THAT(r.err, HasSubstr("not a safe relative folder name")) << label;
  }
  // Followed from dest, "../escape" would land at dir_/escape and "./x" at dest/x; neither may
  // exist.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "escape"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "dest" / "x"));
}

TEST_F(KdrCliTest, VerifyAndCatReportCorruptPayloads) {
  std::string archive = convert_sample();
  // The whole archive is read as a string so the frame can be found and patched in place.
  std::string bytes = read_file(archive);
  // Raw payloads carry no checksum; break the one zstd frame's magic number.
  size_t frame = bytes.find("\x28\xB5\x2F\xFD");
  ASSERT_NE(frame, std::string::npos);
  // Zeroing the first magic byte leaves the frame undecodable. The sample's only zstd entry is
  // 0x0A000001, as the JSON listing in the first test shows, and that is the entry the message
  // names.
  bytes[frame] = 0;
  write_file(archive, bytes);
  auto r = kdr("verify " + archive);
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("(vuz/portal:0x0A000001): Failed to recover compressed file 0A000001"));
  // cat names the archive and the entry, as the C interface and Python do.
  auto c = kdr("cat " + archive + " vuz/portal 0x0A000001 -o " + path("out.bin"));
  EXPECT_EQ(c.status, 1);
  EXPECT_EQ(c.err, "kdr: error: " + archive + ": vuz/portal:0x0A000001: Failed to recover compressed file 0A000001\n");
}

TEST_F(KdrCliTest, VerifyPrintsTheFirstHundredFailingEntriesAndCountsThemAll) {
  std::vector<testing::Resource> resources;
  // There are 150 cell entries, ids 0 to 149, each with the four-byte payload "land".
  for (uint32_t id = 0; id < 150; ++id) resources.push_back({"vuz/cell", id, 0, to_bytes("land")});
  Bytes archive = testing::build_archive(resources, false);
  const uint64_t index = load_le<uint64_t>(archive.data() + 12);
  // Writes 10 at byte 40 of each 60-byte index row, read from the offset stored at byte 12. The
  // first expected message shows this value as the payload start: 10..14 for four bytes. That
  // range lies before the data region 24..624, which is 24 plus 150 payloads of 4 bytes.
  for (size_t i = 0; i < resources.size(); ++i) store_le<uint64_t>(archive.data() + index + 60 * i + 40, 10);
  write_file(dir_ / "bad.kdr", as_chars(archive));

  auto r = kdr("verify " + path("bad.kdr"));
  EXPECT_EQ(r.status, 1);
  // A failed verify prints nothing on standard output.
  EXPECT_EQ(r.out, "");
  std::vector<std::string> lines;
  // Splits standard error into lines at each newline; any text after the last newline would be
  // dropped.
  for (size_t at = 0, end; (end = r.err.find('\n', at)) != std::string::npos; at = end + 1)
    lines.push_back(r.err.substr(at, end - at));
  // The 102 lines are the first 100 failing entries, one line counting the 50 not shown, and the
  // 150-of-150 summary.
  ASSERT_EQ(lines.size(), 102u) << r.err;
  EXPECT_EQ(lines[0], "kdr: error: entry 0 (vuz/cell:0x00000000): payload 10..14 lies outside the data region 24..624");
  // Entry 99 is the last one printed, and its id 99 lists as 0x00000063.
  EXPECT_THAT(lines[99], StartsWith("kdr: error: entry 99 (vuz/cell:0x00000063): "));
  EXPECT_EQ(lines[100], "kdr: ... and 50 more failing entries");
  EXPECT_EQ(lines[101], "kdr: 150 of 150 entries failed verification");
}

TEST_F(KdrCliTest, FilesThatAreNoArchiveSaySoForEveryCommand) {
  // An empty file, a three-byte "KDR" file, a game container and a fifo must each be refused by
  // every command. Each refusal has its own one-line message, status 1 and nothing on standard
  // output.
  write_file(dir_ / "empty.kdr", "");
  write_file(dir_ / "short.kdr", "KDR");
  testing::write_container(dir_ / "client_portal.dat", {{0x0E00000E, to_bytes("spells")}});
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
  struct File {
    std::string name;
    std::string message;
  } files[] = {
      {"empty.kdr", " is empty, not a KDR archive"},
      {"short.kdr", " is 3 bytes, too short for a KDR archive"},
      {"client_portal.dat", " looks like a game container file, not a KDR archive; kdr convert reads it"},
      {"fifo", " is a pipe or fifo, not a KDR archive file; save it to a file first"},
  };
  // These are the commands that open an archive, with {} where each file's path is put in.
  const std::string commands[] = {"info {}", "ls {}", "ls --json {}", "cat {} vuz/portal 0x0E00000E", "verify {}",
                                  "extract {} " + path("out"), "show {} vuz/portal 0x06000001 --as texture",
                                  "spells {}"};
  for (const auto& file : files) {
    for (const auto& command : commands) {
      // spells reads a container file's table, as convert reads the file (spells_cli_test).
      if (file.name == "client_portal.dat" && command == "spells {}") continue;
      // fmt::runtime is needed because the format string is only known at run time.
      const std::string args = fmt::format(fmt::runtime(command), path(file.name));
      // Bounded: opening a fifo for reading would wait for a writer.
      auto r = testing::run_kdr_within(20, args, dir_.path());
      EXPECT_EQ(r.status, 1) << args;
      EXPECT_EQ(r.err, "kdr: error: " + path(file.name) + file.message + "\n") << args;
      EXPECT_EQ(r.out, "") << args;
    }
  }
  // No extract run may create its destination folder before refusing its input.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "out"));
}

// The archive reaches info, ls and verify through a pipe as /dev/stdin. Each must refuse it with
// the fifo message instead of reading it, and timeout 20 bounds every run.
TEST_F(KdrCliTest, AnArchivePipedInIsRefusedWithAdvice) {
  const std::string archive = convert_sample();
  for (std::string command : {"info", "ls", "verify"}) {
    auto r = testing::run_command("{ cat '" + archive + "' | timeout 20 " + std::string(KDR_BINARY) + " " + command +
                                      " /dev/stdin; }",
                                  dir_.path());
    EXPECT_EQ(r.status, 1) << command;
    EXPECT_EQ(r.err, "kdr: error: /dev/stdin is a pipe or fifo, not a KDR archive file; save it to a file first\n")
        << command;
  }
}

}  // namespace
}  // namespace kdr
