// message_file_test.cpp: message files split into error and warning texts, read failures and their log lines,
// the release record and the identification text.

#include "svrsys/message_file.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

namespace {

// Message i of an array as a string, from its line to the next entry.
std::string message(char** lines, int i) { return std::string(lines[i], lines[i + 1]); }

// Splits a copy of text; the table owns the copy.
_SVR_MessageTable parse(const std::string& text) {
  // The copy must come from malloc's family, because svr_free_message_table releases table.text
  // with free. S_ParseMsg copies no message, so every line pointer stays valid only as long as
  // this buffer.
  char* copy = strdup(text.c_str());
  _SVR_MessageTable table;
  EXPECT_EQ(S_ParseMsg(copy, &table), 0);
  return table;
}

// Appends rather than replaces, so text from successive calls piles up in the string behind ctx; a
// test that checks several calls has to clear it in between.
void capture(void* ctx, const char* text) { static_cast<std::string*>(ctx)->append(text); }

TEST(MessageFile, ErrorsThenMarkerThenWarnings) {
  const std::string text =
      "# error messages\n"
      "first error\n"
      "second error\n"
      "+ second, continued\n"
      "\n"
      "  indented, still second\n"
      "third error\n"
      "# comment inside the errors\n"
      "####### WARNING MESSAGE section #######\n"
      "first warning\n"
      "second warning\n"
      "+more";
  // A line starting with '+', a space or a line feed gets no pointer of its own, so it falls into
  // the span of the message before it. That gives three error starts and two warning starts here.
  _SVR_MessageTable table = parse(text);
  ASSERT_EQ(table.error_count, 3);
  ASSERT_EQ(table.warning_count, 2);
  EXPECT_EQ(message(table.error_lines, 0), "first error\n");
  EXPECT_EQ(message(table.error_lines, 1), "second error\n+ second, continued\n\n  indented, still second\n");
  // The third error runs up to the marker line, the comment before it included.
  EXPECT_EQ(message(table.error_lines, 2), "third error\n# comment inside the errors\n");
  // Entry 3 is the end pointer, stored but not counted. It points at the marker line itself, which
  // is what lets message() find the end of the last error.
  EXPECT_EQ(std::string(table.error_lines[3], 7), "#######");
  EXPECT_EQ(message(table.warning_lines, 0), "first warning\n");
  EXPECT_EQ(message(table.warning_lines, 1), "second warning\n+more");
  // The last line has no line feed, so the closing pointer lands on the terminating NUL, at offset
  // text.size().
  EXPECT_EQ(table.warning_lines[2], table.text + text.size());
  svr_free_message_table(&table);
  EXPECT_EQ(table.text, nullptr);
}

TEST(MessageFile, MarkerOnlyCountsWithinFirst80CharactersOfAComment) {
  struct Case {
    const char* name;
    std::string marker_line;
    int errors;
    int warnings;
  };
  // The search covers offsets 0 to 79 of a '#' line. With 64 dashes the 15-character marker fills
  // offsets 65 to 79 and just fits; with 66 it fills 67 to 81 and is missed, so "after" counts as
  // a second error. Without '#' the marker line is itself an error, which makes three.
  const Case cases[] = {
      {"at 65", "#" + std::string(64, '-') + "WARNING MESSAGE\n", 1, 1},
      {"ends at 81", "#" + std::string(66, '-') + "WARNING MESSAGE\n", 2, 0},
      {"not a comment", "WARNING MESSAGE\n", 3, 0},
      {"lower case", "# warning message\n", 2, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    _SVR_MessageTable table = parse("error one\n" + c.marker_line + "after\n");
    EXPECT_EQ(table.error_count, c.errors);
    EXPECT_EQ(table.warning_count, c.warnings);
    svr_free_message_table(&table);
  }
}

TEST(MessageFile, FileWithoutMarkerHasOnlyErrors) {
  _SVR_MessageTable table = parse("one\ntwo\n+two more\nthree\n");
  EXPECT_EQ(table.error_count, 3);
  EXPECT_EQ(table.warning_count, 0);
  EXPECT_EQ(message(table.error_lines, 2), "three\n");
  EXPECT_EQ(table.error_lines[3], table.text + strlen(table.text));
  // Even with no warnings the array exists and holds one end pointer, so readers can index both
  // arrays the same way.
  ASSERT_NE(table.warning_lines, nullptr);
  svr_free_message_table(&table);
}

TEST(MessageFile, ArraysGrowBy500And20) {
  struct Case {
    int errors;
    int warnings;
    int error_room;
    int warning_room;
  };
  // The uncounted end pointer needs a slot too. 499 errors plus it fill 500 exactly, while 501
  // need 502 slots and grow the array to 1000. Likewise 19 warnings fit in 20, 21 need 40, and 45
  // need 46 slots, hence 60. Zero warnings still reserve the first 20.
  const Case cases[] = {{1, 0, 500, 20}, {499, 19, 500, 20}, {501, 21, 1000, 40}, {1200, 45, 1500, 60}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.errors);
    std::string text;
    for (int i = 0; i < c.errors; ++i) text += "error " + std::to_string(i) + "\n";
    text += "# WARNING MESSAGE\n";
    for (int i = 0; i < c.warnings; ++i) text += "warning " + std::to_string(i) + "\n";
    _SVR_MessageTable table = parse(text);
    ASSERT_EQ(table.error_count, c.errors);
    ASSERT_EQ(table.warning_count, c.warnings);
    EXPECT_EQ(table.error_room, c.error_room);
    EXPECT_EQ(table.warning_room, c.warning_room);
    // Reads the last message through the end pointer, so this also checks that entries survive the
    // array being moved as it grows.
    EXPECT_EQ(message(table.error_lines, c.errors - 1), "error " + std::to_string(c.errors - 1) + "\n");
    svr_free_message_table(&table);
  }
}

// An empty text returns before either array is allocated, unlike a non-empty text without
// messages. The table still holds the text pointer, so the copy is freed as usual.
TEST(MessageFile, EmptyTextLeavesBothArraysAbsent) {
  _SVR_MessageTable table = parse("");
  EXPECT_EQ(table.error_lines, nullptr);
  EXPECT_EQ(table.warning_lines, nullptr);
  EXPECT_EQ(table.error_count + table.warning_count, 0);
  svr_free_message_table(&table);
}

// Gives each test its own home folder with an English catalogue folder, and a log whose output is
// collected in logged.
class MessageFileRead : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so this must be a writable array, and home may
    // be set from it only afterwards.
    char base[] = "/tmp/message_file_test_XXXXXX";
    ASSERT_NE(mkdtemp(base), nullptr);
    home = base;
    std::filesystem::create_directories(home + "/locale/msg/english");
    TZS_errlog_set_capture(&log, capture, &logged);
  }
  void TearDown() override {
    // Detaches the log from logged before that string is destroyed with the fixture.
    TZS_errlog_set_capture(&log, nullptr, nullptr);
    // The error_code overload does not throw on a file system error, so a failed removal does not
    // fail the test.
    std::error_code ignored;
    std::filesystem::remove_all(home, ignored);
  }
  // Must match the path read_message builds: home, locale/msg, the language, then the name with
  // "_error.msg".
  std::string file(const char* name) { return home + "/locale/msg/english/" + name + "_error.msg"; }

  std::string home;
  TZ_ERRLOG log{};
  std::string logged;
};

TEST_F(MessageFileRead, ReadsTheLanguagesFileUnderHome) {
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before read_message opens it.
  std::ofstream(file("tze")) << "bad thing\n# WARNING MESSAGE\nodd thing\n";
  _SVR_MessageTable table;
  ASSERT_EQ(read_message(home.c_str(), "tze", "english", &table, &log), 0);
  EXPECT_EQ(table.error_count, 1);
  EXPECT_EQ(table.warning_count, 1);
  EXPECT_EQ(message(table.warning_lines, 0), "odd thing\n");
  EXPECT_EQ(logged, "");
  svr_free_message_table(&table);
}

TEST_F(MessageFileRead, FailuresAnswerMinus1011LoggedUnlessNoCatalogueExists) {
  std::ofstream(file("empty"));
  std::ofstream(file("locked")) << "text\n";
  // With mode 0 stat still succeeds, as it needs no right on the file itself, so the failure comes
  // from open and has its own log line.
  chmod(file("locked").c_str(), 0);
  // A language folder that is a file: the catalogue's path cannot be examined.
  const std::string not_a_folder = home + "/locale/msg/plain";
  // A path that runs through a plain file fails with ENOTDIR, not ENOENT, so it is logged where a
  // missing catalogue is not.
  std::ofstream(not_a_folder) << "x";
  struct Case {
    const char* name;
    const char* language;
    std::string log_line;
  };
  // A rejected name is logged with the file name even when the language is at fault, hence "tze"
  // in two of those rows.
  std::vector<Case> cases = {
      // No catalogue for the language: -1011 without a line (every session of such a client would log one).
      {"missing", "english", ""},
      {"missing", "nosuchlanguage", ""},
      {"tze", "plain", "Error getting file information " + not_a_folder + "/tze_error.msg"},
      {"empty", "english", "error reading file " + file("empty") + "\n"},
      {"tze", "../../../etc", "Invalid message file name tze"},
      {"../x", "english", "Invalid message file name ../x"},
      {"tze", "..", "Invalid message file name tze"},
  };
  // The super-user can open the file whatever its mode, so this case would not fail there.
  if (geteuid() != 0) cases.push_back({"locked", "english", "Error opening file " + file("locked")});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    logged.clear();
    // Left uninitialised on purpose: read_message clears the table before its checks, so the null
    // pointers below come from the call.
    _SVR_MessageTable table;
    EXPECT_EQ(read_message(home.c_str(), c.name, c.language, &table, &log), -1011);
    EXPECT_EQ(logged, c.log_line);
    EXPECT_EQ(table.text, nullptr);
    EXPECT_EQ(table.error_lines, nullptr);
  }
}

TEST(ReleaseRecord, ShowsNineTwoCallersPatchAndRelease92011) {
  _TZ_ReleaseInfo release{};
  ASSERT_EQ(TZS_get_release(&release), 0);
  EXPECT_EQ(release.major, 9);
  EXPECT_EQ(release.minor, 2);
  // TZS_get_release does not write patch; the 0 is the caller's own, from the zeroed record.
  EXPECT_EQ(release.patch, 0);
  EXPECT_EQ(release.release, 92011);
  std::u16string description(release.description);
  const std::u16string head = u"9.2 Build 1271 ";
  ASSERT_EQ(description.substr(0, head.size()), head);
  // The library's build date, in the compiler's date form ("Mmm dd yyyy"): the build's, set when it was configured.
  std::string date;
  for (char16_t c : description.substr(head.size())) date += char(c);
  // The day is padded with a space below 10, so the class before the last digit accepts a space as
  // well as 1, 2 or 3.
  EXPECT_TRUE(std::regex_match(date, std::regex("(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [ 123][0-9] [0-9]{4}")))
      << date;
}

TEST(BuildIdentification, PrintsWhatStringAndLineFeed) {
  testing::internal::CaptureStdout();
  molv_qfeid();
  // molv_qfeid adds the line feed itself, so the identification text must not end in one.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "@(#)QFE-TZE-92-SP6  Build:  9.2.6.1271\n");
}

}  // namespace
