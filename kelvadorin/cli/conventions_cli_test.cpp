// End-to-end tests of kdr's conventions: usage errors, help, picking entries,
// scripting output, and an extracted folder converting back to its archive.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "kelvadorin/testing/archive_builder.hpp"
#include "kelvadorin/testing/canned_http_server.hpp"
#include "kelvadorin/testing/kdr_command.hpp"
#include "kelvadorin/testing/run_command.hpp"
#include "kelvadorin/testing/temp_dir.hpp"

namespace kdr {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::quoted;
using testing::read_file;

// The sample world converted once for every test of the suite.
class ConventionsCliTest : public testing::SampleWorldSuite {};

// Each case runs kdr with one argument string and expects exit status 2, nothing on standard
// output, and standard error starting with the given text. Only a prefix is compared, so a case
// that ends at "commands: " or "kinds: " leaves the list that follows free to change.
TEST_F(ConventionsCliTest, EveryUsageErrorExitsTwoWithOneErrorLine) {
  // args is everything after the executable's name, split by the shell; first_line is the start
  // that standard error must have.
  struct Case {
    std::string args;
    std::string first_line;
  } cases[] = {
      {"conver", "kdr: error: unknown command 'conver' (did you mean 'convert'?); commands: convert, info, ls, cat, "
                 "verify, extract, show, spells, shard, diff"},
      {"verfy " + archive(), "kdr: error: unknown command 'verfy' (did you mean 'verify'?)"},
      {"ex", "kdr: error: unknown command 'ex' (did you mean 'extract'?)"},
      {"frobnicate", "kdr: error: unknown command 'frobnicate'; commands: "},
      {"help conver", "kdr: error: unknown command 'conver' (did you mean 'convert'?)"},
      {"", "kdr: error: no command given; commands: convert, "},
      {"cat " + archive() + " vuz/portal 0xZZ",
       "kdr: error: cat: id: invalid hex u32 \"0xZZ\": invalid digit found in string; see 'kdr help cat'"},
      {"show " + archive() + " vuz/portal 12345678901", "kdr: error: show: id: file id 12345678901 is not a 32-bit number (0 to 0xFFFFFFFF)"},
      {"shard " + archive() + " -o " + path("s.kdr") + " --spawn x", "kdr: error: shard: --spawn: invalid hex u32 \"x\""},
      {"extract " + archive() + " " + path("x") + " --id nope", "kdr: error: extract: --id: invalid hex u32 \"nope\""},
      {"ls " + archive() + " --type 0xG", "kdr: error: ls: --type: unknown record kind '0xG'; kinds: "},
      {"ls " + archive() + " --kind nonsense", "kdr: error: ls: --kind: unknown record kind 'nonsense'; kinds: "},
      {"show " + archive() + " vuz/portal 0x0E00000E --as nonsense", "kdr: error: unknown record kind 'nonsense'"},
      {"convert -o " + path("c.kdr"), "kdr: error: no inputs given"},
      {"convert " + path("world") + " -o ''", "kdr: error: convert: --output: the path is empty; see 'kdr help convert'"},
      {"cat " + archive() + " vuz/portal 0x0E00000E -o ''", "kdr: error: cat: --output: the path is empty"},
      {"shard " + archive() + " -o ''", "kdr: error: shard: --output: the path is empty"},
      {"spells " + archive() + " -o ''", "kdr: error: spells: --output: the path is empty"},
      {"extract " + archive() + " ''", "kdr: error: extract: dir: the path is empty"},
      {"ls", "kdr: error: ls: archive is required; see 'kdr help ls'"},
      {"ls " + archive() + " --json --jsonl", "kdr: error: ls: --json excludes --jsonl"},
      {"info " + archive() + " --bogus", "kdr: error: info: unknown option '--bogus'; see 'kdr help info'"},
      {"convert --from-extract " + path("x") + " --integrity -o " + path("c.kdr"), "kdr: error: convert: --"},
  };
  // The cases share one working folder and none of them may create anything in it, so their order
  // does not matter.
  for (const auto& c : cases) {
    auto r = kdr(c.args);
    // Status 2 sets a usage error apart from a failed run, which the other tests expect to exit 1.
    EXPECT_EQ(r.status, 2) << c.args;
    EXPECT_THAT(r.err, StartsWith(c.first_line)) << c.args;
    // A usage error must write only to standard error, so scripts that read standard output get
    // nothing.
    EXPECT_EQ(r.out, "") << c.args;
  }
  // Two cases name c.kdr as their output: the convert with no inputs and the --from-extract run
  // given --integrity. Both must be refused before anything is written.
  EXPECT_FALSE(fs::exists(*dir_ / "c.kdr"));
}

// kdr's own options go before the command word and a command's after it;
// the parser's own errors are told as kdr tells its own.
TEST_F(ConventionsCliTest, OptionErrorsNameTheOptionAndWhatIsWrong) {
  // Unlike the previous test, error holds all of standard error, trailing newline included, and is
  // compared whole. Each message must therefore be a single line with its hint.
  struct Case {
    std::string args;
    std::string error;
  } cases[] = {
      {"-v", "kdr: error: '-v' is not an option of kdr itself (did you mean '-V'?); a command's options go after the "
             "command ('kdr COMMAND -v ...'); kdr's own options are -h, --help, -V and --version\n"},
      {"--frobnicate info " + archive(),
       "kdr: error: unknown option '--frobnicate'; kdr's own options are -h, --help, -V and --version; see 'kdr help'\n"},
      {"--verison", "kdr: error: unknown option '--verison' (did you mean '--version'?); kdr's own options are -h, "
                    "--help, -V and --version; see 'kdr help'\n"},
      {"-o x.kdr convert " + path("world"),
       "kdr: error: option '-o' is misplaced: a command's options go after the command ('kdr convert -o ...'); see "
       "'kdr help convert'\n"},
      {"--jobs=2 verify " + archive(),
       "kdr: error: option '--jobs' is misplaced: a command's options go after the command ('kdr verify --jobs ...'); "
       "see 'kdr help verify'\n"},
      {"info " + archive() + " --jsn", "kdr: error: info: unknown option '--jsn' (did you mean '--json'?); see 'kdr help info'\n"},
      {"verify --jbos 2 " + archive(), "kdr: error: verify: unknown option '--jbos' (did you mean '--jobs'?); see 'kdr help verify'\n"},
      {"ls --hsah=1", "kdr: error: ls: unknown option '--hsah' (did you mean '--hash'?); see 'kdr help ls'\n"},
      {"info " + archive() + " -x", "kdr: error: info: unknown option '-x'; see 'kdr help info'\n"},
      {"info " + archive() + " extra", "kdr: error: info: unexpected argument 'extra'; see 'kdr help info'\n"},
      {"verify " + archive() + " --jobs 0", "kdr: error: verify: --jobs: '0' is not a number from 1 to 64; see 'kdr help verify'\n"},
      {"verify " + archive() + " --jobs many", "kdr: error: verify: --jobs: 'many' is not a number from 1 to 64; see 'kdr help verify'\n"},
      {"verify " + archive() + " --jobs", "kdr: error: verify: --jobs needs a value; see 'kdr help verify'\n"},
      {"info " + archive() + " --timeout 0", "kdr: error: info: --timeout: '0' is not a number from 1 to 86400; see 'kdr help info'\n"},
      {"convert --mode fast " + path("world") + " -o " + path("c.kdr"),
       "kdr: error: convert: --mode: 'fast' is not one of full, pruned, micro; see 'kdr help convert'\n"},
  };
  // Each option error is a usage error, exit status 2, however the option is misspelt or
  // misplaced.
  for (const auto& c : cases) {
    auto r = kdr(c.args);
    EXPECT_EQ(r.status, 2) << c.args;
    // Exact equality also proves that nothing else, such as a second line or a usage dump, follows
    // the message.
    EXPECT_EQ(r.err, c.error) << c.args;
    EXPECT_EQ(r.out, "") << c.args;
  }
  // These two outputs are named by the misplaced -o and the bad --mode cases. Neither run may get
  // far enough to create a file.
  EXPECT_FALSE(fs::exists(*dir_ / "c.kdr"));
  EXPECT_FALSE(fs::exists(*dir_ / "x.kdr"));
}

// One word for an option's value, its default in the description, and what
// does not go together said once, not on every option it concerns.
TEST_F(ConventionsCliTest, HelpCarriesNoParserTypeTags) {
  // Thirteen commands are checked here, including serve, viewer and version. The unknown-command
  // message in the first test does not list those three.
  for (const char* command : {"convert", "info", "ls", "cat", "verify", "extract", "show", "spells", "shard", "diff",
                              "serve", "viewer", "version"}) {
    // SCOPED_TRACE adds the command's name to any failure from the inner loop, which prints only
    // the token it found.
    SCOPED_TRACE(command);
    auto r = kdr(std::string("help ") + command);
    // ASSERT ends the whole test at the first command whose help fails, since its text would then
    // be meaningless to search.
    ASSERT_EQ(r.status, 0) << r.err;
    // Each token is matched as a plain substring anywhere in the help text, so it must not appear
    // even inside a longer word.
    for (const char* noise : {"TEXT", "UINT", "INT:", "FLOAT", ":PATH", "KIND:", ":HEX-ID", " in [", "Excludes",
                              "Needs:", "REQUIRED"})
      EXPECT_EQ(r.out.find(noise), std::string::npos) << noise << " in\n" << r.out;
  }
  // The convert help is fetched again, outside the loop, for the count and the layout checks that
  // follow.
  const std::string convert = kdr("help convert").out;
  size_t mentions = 0;
  // Each search restarts one character past the last match, so an occurrence is counted once. For
  // example, matches at 40 and 200 give finds at 40, then at 200 when searching from 41, then
  // npos: 2 mentions.
  for (size_t at = convert.find("--from-extract"); at != std::string::npos; at = convert.find("--from-extract", at + 1))
    ++mentions;
  // Exactly one mention means that what --from-extract excludes is stated in one place, not
  // repeated on each option it concerns.
  EXPECT_EQ(mentions, 1u) << convert;
  // These strings fix the help's own notation: a required option marked in words, a choice in
  // braces, the default in the description, and a named value word.
  for (const char* shown : {"-o,--output PATH (required)", "--mode {full,pruned,micro}", "(default: full)",
                            "-j,--jobs N", "--from-extract DIR", "--portal PATH ..."})
    EXPECT_NE(convert.find(shown), std::string::npos) << shown << " in\n" << convert;
  // Each value word is checked on the command whose option takes it.
  EXPECT_NE(kdr("help serve").out.find("--bind ADDRESS:PORT"), std::string::npos);
  EXPECT_NE(kdr("help ls").out.find("--kind KIND"), std::string::npos);
  EXPECT_NE(kdr("help ls").out.find("--namespace NAMESPACE"), std::string::npos);
}

// Both the help word and the --help option, for kdr and for a command, are answers, not errors.
// They must exit 0 and leave standard error empty.
TEST_F(ConventionsCliTest, HelpPrintsTheHelpOfKdrOrOfOneCommand) {
  struct Case {
    std::string args;
    std::string text;
  } cases[] = {
      {"help", "Run 'kdr help COMMAND'"},
      {"--help", "Run 'kdr help COMMAND'"},
      {"help extract", "--from-extract"},  // named in extract's description
      {"help ls", "--jsonl"},
      {"extract --help", "--type"},
  };
  for (const auto& c : cases) {
    auto r = kdr(c.args);
    EXPECT_EQ(r.status, 0) << c.args;
    EXPECT_THAT(r.out, HasSubstr(c.text)) << c.args;
    EXPECT_EQ(r.err, "") << c.args;
  }
}

// Every command that can show progress takes -q: no progress display, no
// summary of what was done; warnings and errors still print, and a
// command's requested output (diff's differences) is still written.
TEST_F(ConventionsCliTest, QuietHidesProgressAndSummariesButNeverWarningsOrErrors) {
  // Bytes after the index: a warning, not a failure.
  testing::write_file(*dir_ / "trailing.kdr", read_file(*dir_ / "world.kdr") + "junk");
  // out is the whole expected standard output, and err_start a prefix of standard error. An empty
  // err_start means standard error must be empty.
  struct Case {
    std::string args;
    int status;
    std::string out;
    std::string err_start;
  } cases[] = {
      {"verify -q " + archive(), 0, "", ""},
      {"verify --quiet --quick --jobs 1 " + archive(), 0, "", ""},
      {"verify -q " + path("trailing.kdr"), 0, "", "kdr: warning: "},
      {"verify -q " + path("absent.kdr"), 1, "", "kdr: error: "},
      {"extract -q " + archive() + " " + path("quiet.d"), 0, "", ""},
      {"extract --quiet " + archive() + " " + path("none.d") + " --id 0x0E0000FF", 1, "", "kdr: error: "},
      {"shard -q " + archive() + " -o " + path("quiet-shard.kdr"), 0, "", ""},
      {"convert -q --from-extract " + path("quiet.d") + " -o " + path("quiet.kdr"), 0, "", ""},
      {"diff -q " + archive() + " " + path("quiet.kdr"), 0, kdr("diff " + archive() + " " + archive()).out, ""},
  };
  // The cases run in array order and depend on it: the extract into quiet.d feeds the convert, and
  // the diff then compares that convert's quiet.kdr. The expected diff output is computed once,
  // when the array is built, from the archive against itself.
  for (const auto& c : cases) {
    auto r = kdr(c.args);
    // The error text is added to the status message so that a failing run shows why it failed.
    EXPECT_EQ(r.status, c.status) << c.args << r.err;
    EXPECT_EQ(r.out, c.out) << c.args;
    EXPECT_THAT(r.err, StartsWith(c.err_start)) << c.args;
    // StartsWith with an empty prefix always holds, so an empty err_start is checked here by full
    // equality instead.
    if (c.err_start.empty()) {
      EXPECT_EQ(r.err, "") << c.args;
    }
  }
  // -q hid the extract's output but not its work: the folder and its manifest were still written.
  EXPECT_TRUE(fs::exists(*dir_ / "quiet.d" / "manifest.json"));
  // quiet.kdr, converted back from the extracted folder, is byte-identical to world.kdr. This is
  // also why the quiet diff must print what comparing the archive with itself prints.
  EXPECT_TRUE(read_file(*dir_ / "quiet.kdr") == read_file(*dir_ / "world.kdr"));
}

// The lookup fails at run time, so the status is 1, not 2. The message is the same for text
// listing, JSON listing and extract, and it names every namespace the archive holds.
TEST_F(ConventionsCliTest, ANamespaceTheArchiveLacksIsNamedWithTheOnesItHolds) {
  for (const std::string& command : {"ls " + archive() + " --namespace vuz/portl",
                                    "ls --json " + archive() + " --namespace vuz/portl",
                                    "extract " + archive() + " " + path("none") + " --namespace vuz/portl"}) {
    auto r = kdr(command);
    EXPECT_EQ(r.status, 1) << command;
    EXPECT_EQ(r.err, "kdr: error: namespace 'vuz/portl' is not in " + (*dir_ / "world.kdr").string() +
                         "; it holds kelvadorin/core, vuz/cell, vuz/portal\n")
        << command;
    EXPECT_EQ(r.out, "") << command;
  }
  // The extract is refused before its output folder is created.
  EXPECT_FALSE(fs::exists(*dir_ / "none"));
}

// Ids are taken with or without 0x, a repeated --id adds to the set, and --type, --namespace and
// --id together keep only entries that match all of them.
TEST_F(ConventionsCliTest, ExtractPicksEntriesByIdAndType) {
  struct Case {
    std::string options;
    std::vector<std::string> files;
  } cases[] = {
      {"--id 0x0E00000E", {"vuz/portal/0E00000E.bin"}},
      {"--id 0E00000E --id 0x0E000002 --namespace vuz/portal", {"vuz/portal/0E000002.bin", "vuz/portal/0E00000E.bin"}},
      {"--type 0xFE --namespace vuz/cell --id 0xA9B4FFFE", {"vuz/cell/A9B4FFFE.bin"}},
  };
  // n gives each case its own output folder, picked0, picked1 and so on, so one case's files are
  // never counted in the next.
  int n = 0;
  for (const auto& c : cases) {
    const fs::path out = *dir_ / ("picked" + std::to_string(n++));
    auto r = kdr("extract " + archive() + " " + quoted(out) + " " + c.options);
    ASSERT_EQ(r.status, 0) << c.options << r.err;
    std::vector<std::string> files;
    // The folder is walked recursively, and only regular files other than manifest.json are kept.
    // Paths are made relative to the folder, for example "vuz/portal/0E00000E.bin".
    for (const auto& e : fs::recursive_directory_iterator(out))
      if (e.is_regular_file() && e.path().filename() != "manifest.json") files.push_back(fs::relative(e.path(), out).string());
    // recursive_directory_iterator yields no fixed order, so the list is sorted before it is
    // compared with the sorted expectation.
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, c.files) << c.options;
  }
  // An id that matches nothing makes the run fail with status 1 and a single-line message, rather
  // than writing an empty folder.
  auto missing = kdr("extract " + archive() + " " + path("missing") + " --id 0x0E0000FF");
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "kdr: error: no entry has file id 0x0E0000FF\n");
}

// The round trip is tried on two archives: the suite's default one, and a pruned one that also
// carries an integrity manifest.
TEST_F(ConventionsCliTest, AnExtractedFolderConvertsBackToTheSameArchiveBytes) {
  // With an integrity manifest too: it is one more entry, copied as it is.
  auto checked = kdr("convert --portal " + path("world/client_portal.dat") + " --cell " +
                     path("world/client_cell_1.dat") + " --integrity --mode pruned -o " + path("checked.kdr"));
  ASSERT_EQ(checked.status, 0) << checked.err;
  // For each archive: extract into NAME.d, convert that folder back into NAME.back, and compare
  // the bytes.
  for (std::string name : {"world.kdr", "checked.kdr"}) {
    const fs::path folder = *dir_ / (name + ".d");
    auto extracted = kdr("extract " + path(name) + " " + quoted(folder));
    ASSERT_EQ(extracted.status, 0) << extracted.err;
    auto back = kdr("convert --from-extract " + quoted(folder) + " -o " + path(name + ".back"));
    ASSERT_EQ(back.status, 0) << back.err;
    // The convert back must also be silent on standard error, so the folder alone is enough to
    // rebuild the archive without warnings.
    EXPECT_EQ(back.err, "");
    // The bytes are compared with == inside EXPECT_TRUE, so a failure names the archive instead of
    // printing both files' contents.
    EXPECT_TRUE(read_file(*dir_ / name) == read_file(*dir_ / (name + ".back"))) << name;
  }
}

// The totals convert prints must match, line for line, the totals info prints, and info's text
// must match its JSON numbers.
TEST_F(ConventionsCliTest, InfoAndConvertStateTheSameTotals) {
  // Without the integrity manifest the core namespace holds the kinematics asset alone.
  auto convert = kdr("convert --no-integrity --portal " + path("world/client_portal.dat") + " --cell " +
                     path("world/client_cell_1.dat") + " -o " + path("again.kdr"));
  ASSERT_EQ(convert.status, 0) << convert.err;
  auto info = kdr("info " + path("again.kdr"));
  ASSERT_EQ(info.status, 0) << info.err;
  // totals is info's output from "resource bytes" to the end. If that text is missing, find gives
  // npos and substr throws std::out_of_range, which fails the test.
  const std::string totals = info.out.substr(info.out.find("resource bytes"));
  std::string indented;
  // Each complete line gets a two-space prefix, and a last part without a newline is dropped. For
  // example, "a\nb\n" becomes "  a\n  b\n". This rebuilds how convert's summary indents the same
  // block.
  for (size_t at = 0, end; (end = totals.find('\n', at)) != std::string::npos; at = end + 1)
    indented += "  " + totals.substr(at, end - at + 1);
  EXPECT_THAT(convert.out, HasSubstr(indented));
  EXPECT_THAT(totals, HasSubstr("(stored / resource bytes)"));

  // The JSON form of info for the same archive gives the numbers the text lines must show.
  auto json = nlohmann::json::parse(kdr("info --json " + path("again.kdr")).out);
  // The first three lines of the text totals are rebuilt from the JSON fields, so the two outputs
  // cannot disagree on any of the three counts.
  EXPECT_THAT(totals, StartsWith(fmt::format("resource bytes {} in {} entries\nstored bytes   {}\n",
                                             json["resource_bytes"].get<uint64_t>(),
                                             json["resource_entries"].get<uint64_t>(),
                                             json["stored_bytes"].get<uint64_t>())));
  // The archive holds three namespaces, kelvadorin/core and the two world namespaces, as the
  // namespace-error test also lists.
  EXPECT_EQ(json["namespaces"].size(), 3u);
  // This run used --no-integrity, so the core namespace holds only the kinematics asset, and its
  // byte count equals the asset's.
  EXPECT_EQ(json["kinematics_asset_bytes"], json["core_bytes"]);
}

// JSON lines and a JSON array of the same filtered listing must hold the same rows in the same
// order. The type is given once as 0x0E and once as 0E to show both spellings are accepted.
TEST_F(ConventionsCliTest, LsListsJsonLinesAndFiltersByType) {
  auto lines = kdr("ls --jsonl --type 0x0E " + archive());
  ASSERT_EQ(lines.status, 0) << lines.err;
  auto array = nlohmann::json::parse(kdr("ls --json --type 0E " + archive()).out);
  ASSERT_FALSE(array.empty());
  size_t n = 0;
  // Each newline-ended line is parsed on its own and compared with the array element at the same
  // index. n counts the lines, and a last part without a newline is not parsed.
  for (size_t at = 0, end; (end = lines.out.find('\n', at)) != std::string::npos; at = end + 1, ++n) {
    auto row = nlohmann::json::parse(lines.out.substr(at, end - at));
    ASSERT_LT(n, array.size());
    EXPECT_EQ(row, array[n]);
    // Whichever spelling filtered the listing, type_id is printed as 0x followed by eight hex
    // digits.
    EXPECT_EQ(row["type_id"], "0x0000000E");
  }
  // Equal counts, together with the in-loop bound, mean neither form has a row the other lacks.
  EXPECT_EQ(n, array.size());
  // A type that matches no entry is not an error: the exit status is 0 and the output is empty,
  // with not even an empty line.
  auto none = kdr("ls --jsonl --type 0x77 " + archive());
  EXPECT_EQ(none.status, 0);
  EXPECT_EQ(none.out, "");
}

// --kind setup must pick exactly the entries --type 0x02 picks. The two outputs are compared byte
// for byte, after first checking that the listing is not empty.
TEST_F(ConventionsCliTest, LsFiltersByKindName) {
  auto setups = kdr("ls --json --kind setup " + archive());
  ASSERT_EQ(setups.status, 0) << setups.err;
  auto by_type = kdr("ls --json --type 0x02 " + archive());
  EXPECT_FALSE(nlohmann::json::parse(setups.out).empty());
  EXPECT_EQ(setups.out, by_type.out);
  // Both filters at once keep what both allow: here nothing.
  EXPECT_EQ(nlohmann::json::parse(kdr("ls --json --kind setup --type 0x0E " + archive()).out).size(), 0u);
}

// Binary output is refused with status 2 when standard output is a terminal. "-o -" overrides
// that, and -o FILE writes the same bytes as cat to a pipe.
TEST_F(ConventionsCliTest, CatRefusesATerminalUnlessTold) {
  // `script` gives kdr a terminal for its standard output.
  const std::string cat = std::string(KDR_BINARY) + " cat " + archive() + " vuz/portal 0x0E00000E";
  // script -qec runs the command under a pseudo-terminal, returns its exit status, and sends its
  // typescript to /dev/null. The terminal gets standard error too, which is why the refusal is
  // looked for in out.
  auto refused = testing::run_command("script -qec \"" + cat + "\" /dev/null", dir_->path());
  EXPECT_EQ(refused.status, 2);
  EXPECT_THAT(refused.out, HasSubstr("kdr: error: refusing to write binary data to a terminal"));
  // With "-o -" the payload reaches the terminal. More than 1000 bytes shows that real data
  // arrived, not just a message.
  auto forced = testing::run_command("script -qec \"" + cat + " -o -\" /dev/null", dir_->path());
  EXPECT_EQ(forced.status, 0);
  EXPECT_GT(forced.out.size(), 1000u);

  // With -o the payload goes only to the file, so standard output stays empty. The file must equal
  // what a plain cat writes to a pipe.
  auto to_file = kdr("cat " + archive() + " vuz/portal 0x0E00000E -o " + path("spells.bin"));
  EXPECT_EQ(to_file.status, 0) << to_file.err;
  EXPECT_EQ(to_file.out, "");
  EXPECT_EQ(read_file(*dir_ / "spells.bin"), kdr("cat " + archive() + " vuz/portal 0x0E00000E").out);
  // A failed cat leaves the file as it was.
  testing::write_file(*dir_ / "kept.bin", "precious");
  // The id matches no entry, so cat fails with status 1 and kept.bin must still hold its previous
  // content.
  EXPECT_EQ(kdr("cat " + archive() + " vuz/portal 0x0E0000FF -o " + path("kept.bin")).status, 1);
  EXPECT_EQ(read_file(*dir_ / "kept.bin"), "precious");
}

// An interrupt ends the progress line, so what follows (the shell's prompt)
// does not land on it. kdr verifies an archive served by a test server that
// answers until the first progress report is drawn, then stops answering;
// `script` gives kdr a terminal to draw on.
TEST(ProgressCliTest, AnInterruptEndsTheProgressLine) {
  // This test builds its own archive and server instead of using the shared sample world, so its
  // sizes can be chosen to place the stall.
  testing::TempDir dir;
  // verify reports progress once every 256 entries: the first report comes
  // after 4 MiB of payloads.
  std::vector<testing::Resource> resources;
  // 600 payloads of 16 KiB each make 9600 KiB, about 9.4 MiB. The first progress report, after 256
  // entries, comes at 256 × 16 KiB = 4 MiB.
  for (uint32_t id = 0; id < 600; ++id)
    resources.push_back({"vuz/portal", 0x0E000000 + id, 0x0E, Bytes(16 << 10, std::byte{0x5A})});
  // Without compression, payload offsets follow directly from the sizes above, which the byte
  // limits below rely on.
  const Bytes bytes = testing::build_archive(resources, /*compress=*/false);
  // The archive bytes are copied into a string, the form the server's range helper takes.
  const std::string file(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  // Payloads beyond what reading the first 4 MiB fetches ahead; the index,
  // after the payloads, is still served.
  constexpr uint64_t kStallFrom = 7 << 20, kPayloadsEnd = 9 << 20;
  // A range request is left hanging when it starts before 9 MiB and ends at or after 7 MiB. For
  // example, bytes=6291456-8388607 hangs. A range beginning at 9 MiB or later, which is where the
  // index lies, is served. Requests without a parsable two-number range are served normally.
  testing::CannedHttpServer server([&](const testing::CannedRequest& r) {
    uint64_t first = 0, last = 0;
    auto range = r.headers.find("range");
    if (range != r.headers.end() && std::sscanf(range->second.c_str(), "bytes=%lu-%lu", &first, &last) == 2 &&
        first < kPayloadsEnd && last >= kStallFrom)
      return testing::CannedResponse{.bytes = "", .close = false, .hang = true};
    // The display draws once a tenth of a second has passed.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    // Every answered request is delayed 150 ms first, so the display has time to draw before the
    // stall.
    return testing::CannedHttpServer::serve_range(file, r, "\"p\"");
  });
  // pid_file receives kdr's process id, and typescript is where script copies everything drawn on
  // the terminal.
  const fs::path pid_file = dir / "pid", typescript = dir / "typescript";
  // The shell `script` runs writes its pid and becomes kdr.
  const std::string inner = "echo \\$\\$ > " + quoted(pid_file) + "; exec " + KDR_BINARY +
                            " verify --jobs 1 --timeout 600 " + server.url("p.kdr");
  testing::CommandResult result;
  std::atomic<bool> ended{false};
  // script runs on its own thread because run_command only returns once kdr has ended, and kdr
  // must be interrupted from here. -f flushes the typescript after each write, so the poll below
  // sees the progress line.
  std::thread run([&] {
    result = testing::run_command("script -qfec \"" + inner + "\" " + quoted(typescript), dir.path());
    ended = true;
  });
  // Waits for the line as long as kdr runs: the server holds kdr until it is
  // interrupted.
  pid_t pid = 0;
  // The poll runs every 20 ms until the typescript shows "verifying" and the pid file holds a
  // positive number. atoi gives 0 for an empty or half-written file, so the poll simply tries
  // again.
  while (!ended) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (fs::exists(typescript) && read_file(typescript).find("verifying") != std::string::npos && fs::exists(pid_file))
      if ((pid = std::atoi(read_file(pid_file).c_str())) > 0) break;
  }
  // If script ended first, kdr finished or failed without drawing a progress line. The thread is
  // joined before failing so it is not left running.
  if (ended) {
    run.join();
    FAIL() << "kdr ended before drawing a progress line: " << result.err << read_file(typescript);
  }
  // The interrupt goes straight to kdr, the process the shell became by exec.
  ASSERT_EQ(::kill(pid, SIGINT), 0);
  run.join();
  // With -e, script returns kdr's status. An interrupted run is expected to report 128 + SIGINT,
  // which is 130 on Linux.
  EXPECT_EQ(result.status, 128 + SIGINT) << result.err;
  // What kdr drew, as `script` copies it to its standard output (its file
  // ends with a line of its own).
  const size_t line = result.out.rfind("verifying");
  ASSERT_NE(line, std::string::npos) << result.out;
  EXPECT_NE(result.out.find('\n', line), std::string::npos) << result.out.substr(line);
}

}  // namespace
}  // namespace kdr
