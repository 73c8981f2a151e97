/*
 * Tests the verify and diff documents against values worked out by hand. The verify tests vary the
 * failure counts and the manifest flag, then check the derived keys "failures_not_shown", "ok",
 * "note" and "integrity_manifest". The diff test streams a document through DiffJsonWriter and
 * compares it byte for byte with the dump of the same document built whole.
 */
#include "kelvadorin/tools/inspect/report_json.hpp"

#include <gtest/gtest.h>

namespace kdr {
namespace {

TEST(VerifyJsonTest, CountsTheFailuresBeyondThoseShown) {
  // Each case gives the failed entries, the manifest records that name no entry, and the expected
  // failures not shown; for example 250 failed and 0 extra leaves 250 - 100 shown = 150, and 100
  // failed plus 1 extra leaves 1.
  struct Case {
    uint64_t failed_entries, extra_records, not_shown;
  } cases[] = {
      {0, 0, 0},
      {VERIFY_FAILURES_SHOWN, 0, 0},
      {VERIFY_FAILURES_SHOWN, 1, 1},  // manifest records that name no entry count too
      {250, 0, 150},
  };
  for (const auto& c : cases) {
    VerifyReport report;
    report.entries = 400;
    report.failed_entries = c.failed_entries;
    report.has_manifest = true;
    report.manifest_extra_records = c.extra_records;
    auto doc = verify_json("a.kdr", report, false, nlohmann::ordered_json::array());
    EXPECT_EQ(doc["failures_not_shown"], c.not_shown) << c.failed_entries << " + " << c.extra_records;
    // "ok" holds only when neither entries nor manifest records failed, so only the first case is
    // ok.
    EXPECT_EQ(doc["ok"], c.failed_entries + c.extra_records == 0);
  }
}

TEST(VerifyJsonTest, NotesOnlyAMissingManifest) {
  for (bool manifest : {false, true}) {
    VerifyReport report;
    report.has_manifest = manifest;
    auto doc = verify_json("a.kdr", report, true, nlohmann::ordered_json::array());
    EXPECT_EQ(doc.contains("note"), !manifest);
    EXPECT_EQ(doc["integrity_manifest"], manifest);
  }
}

// The streamed document is exactly the indented dump of the whole document,
// whatever the number of differences, and lists them only when asked to.
TEST(DiffJsonTest, TheStreamedDocumentIsTheDumpOfTheWholeDocument) {
  KdrEntry old_entry{.file_id = 5, .type_id = 1, .size = 10};
  KdrEntry new_entry{.file_id = 5, .type_id = 2, .size = 10};
  DiffEntry changed{.namespace_label = "vuz/portal", .file_id = 5, .kind = DiffKind::Changed, .old_entry = old_entry,
                    .new_entry = new_entry, .type_changed = true};
  DiffEntry added{.namespace_label = "vuz/cell", .file_id = 7, .kind = DiffKind::Added, .old_entry = std::nullopt,
                  .new_entry = new_entry};
  DiffReport report;
  report.total.changed = 1;
  report.per_namespace["vuz/portal"].changed = 1;
  report.new_has_manifest = true;
  // Zero, one and two differences, each with listing off and on, so the streamed entries array is
  // checked empty, with a single item and with several.
  for (size_t listed : {0, 1, 2}) {
    for (bool list : {false, true}) {
      SCOPED_TRACE(fmt::format("{} differences, listed: {}", listed, list));
      // The old path carries a byte that is not valid UTF-8, so the streamed text and dump_report
      // must render it the same way.
      DiffJsonWriter writer("a\xFF.kdr", "b.kdr", list);
      std::string text;
      writer.start(text);
      const DiffEntry* differences[] = {&changed, &added};
      nlohmann::ordered_json entries = nlohmann::ordered_json::array();
      for (size_t i = 0; i < listed; ++i) {
        writer.add(*differences[i], text);
        entries.push_back(diff_entry_json(*differences[i]));
      }
      writer.finish(report, text);
      nlohmann::ordered_json doc = document_start(DIFF_DOCUMENT);
      doc["old"] = "a\xFF.kdr";
      doc["new"] = "b.kdr";
      // Without listing, "entries" is left out entirely rather than written as an empty array.
      if (list) doc["entries"] = entries;
      doc["identical"] = false;
      // The counts come from the report alone, not from the differences added: the total shows one
      // change however many were listed.
      doc["total"] = {{"added", 0}, {"removed", 0}, {"changed", 1}, {"unchanged", 0}};
      doc["namespaces"] = {{"vuz/portal", {{"added", 0}, {"removed", 0}, {"changed", 1}, {"unchanged", 0}}}};
      doc["payloads_hashed"] = 0;
      // Only the new side has a manifest, so the old side's hashes came from payloads.
      doc["compared_by"] = {{"old", "payloads"}, {"new", "integrity manifest"}};
      // The writer ends its text with a newline and dump_report does not, so one is appended
      // before comparing.
      EXPECT_EQ(text, dump_report(doc) + "\n");
    }
  }
  // One row spelled out: ids are eight-digit hex strings, and bytes_changed is false because only
  // type_changed was set.
  nlohmann::ordered_json row = diff_entry_json(changed);
  EXPECT_EQ(dump_report(row), dump_report(nlohmann::ordered_json::parse(R"({
    "namespace": "vuz/portal", "file_id": "0x00000005", "change": "changed",
    "bytes_changed": false, "type_changed": true,
    "old": {"type_id": "0x00000001", "size": 10}, "new": {"type_id": "0x00000002", "size": 10}})")));
}

}  // namespace
}  // namespace kdr
