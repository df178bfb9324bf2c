// tze_dbtune_test.cpp: the DBTUNE file reader and writer, the system-storage read, the storage-clause check
// and the home path. Unit tests of tze_dbtune.cpp; each test writes its files in a temp folder of its own.
#include "tze/tze_dbtune.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <unistd.h>

#include "tze/tze_errors.h"
#include "tze/tze_string.h"

namespace {

// Checks the DBTUNE functions from outside, through their C interface. The DbtuneFile fixture
// writes a small text to disk, reads it into a list it holds and captures the log, so a test can
// compare the status, the list and the message together. The storage-clause, list-freeing and
// home-path tests touch no files and stand alone. Wide strings pass through narrow before
// comparison, which turns non-ASCII characters into '?' and null into an empty string.
std::string narrow(const char16_t* s) {
  std::string out;
  for (; s != nullptr && *s != 0; ++s) out += char(*s < 128 ? *s : '?');
  return out;
}

// read replaces list_ and count_ without freeing the old list, and TearDown does not free it
// either. A test that gets a list must call free_list itself.
class DbtuneFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array and not a literal, because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/tze_dbtune_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // The callback appends, so logged_ collects the messages of several reads until a test clears
    // it.
    TZS_errlog_set_capture(&log_, [](void* ctx, const char* t) { *static_cast<std::string*>(ctx) += t; }, &logged_);
  }
  void TearDown() override {
    // Detaches the capture before the log is closed, so nothing is sent to logged_ from then on.
    TZS_errlog_set_capture(&log_, nullptr, nullptr);
    TZS_errlog_close(&log_);
    std::string cmd = "rm -rf '" + dir_ + "'";
    EXPECT_EQ(system(cmd.c_str()), 0);
  }
  std::string write(const std::string& text, const char* name = "dbtune.tze") {
    std::string path = dir_ + "/" + name;
    // Binary mode keeps "\r\n" as written. The temporary stream closes at the end of the
    // statement, so the text is in the file before the path is returned.
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  int read(const std::string& path) { return TZS_dbtuneinfo_read_file(&list_, &count_, path.c_str(), &log_); }
  void free_list() {
    TZS_dbtunekeywordinfo_free_list(list_, count_);
    list_ = nullptr;
    count_ = 0;
  }

  std::string dir_;
  TZ_ERRLOG log_{};
  std::string logged_;
  _TZ_DbtuneKeywordInfo** list_ = nullptr;
  int count_ = 0;
};

TEST_F(DbtuneFile, ReadsKeywordsParametersCommentsAndEscapes) {
  // Covers the layouts the parser must allow: indented lines, a CRLF ending, an indented comment,
  // blanks inside the brackets, an empty value, keywords with no parameters and blanks after the
  // closing quote.
  std::string path = write(
      "# instance storage\n"
      "\n"
      "[DEFAULTS]\n"
      "  B_STORAGE \"WITH (fillfactor=80) TABLESPACE fast\"\r\n"
      "COMMENT \"say \\\"hi\\\" \\\\ then\\nnext line\"\n"
      "\t# indented comment\n"
      "[ my_kw ]\n"
      "UI_TEXT \"\"\n"
      "[EMPTY]\n"
      "[LAST]\n"
      "COMMENT \"caf\xc3\xa9\"   \n");
  ASSERT_EQ(read(path), 0) << logged_;
  ASSERT_EQ(count_, 4);
  EXPECT_EQ(narrow(list_[0]->keyword), "DEFAULTS");
  ASSERT_EQ(list_[0]->param_count, 2);
  EXPECT_EQ(narrow(list_[0]->params[0].parameter_name), "B_STORAGE");
  EXPECT_EQ(narrow(list_[0]->params[0].config_string), "WITH (fillfactor=80) TABLESPACE fast");
  EXPECT_EQ(narrow(list_[0]->params[1].config_string), "say \"hi\" \\ then\nnext line");
  EXPECT_EQ(narrow(list_[1]->keyword), "my_kw");
  ASSERT_EQ(list_[1]->param_count, 1);
  // An empty value is still a parameter, with an empty string; it is not dropped.
  EXPECT_EQ(narrow(list_[1]->params[0].config_string), "");
  EXPECT_EQ(list_[2]->param_count, 0);
  EXPECT_EQ(list_[2]->params, nullptr);
  // The two UTF-8 bytes c3 a9 become one UTF-16 unit at index 3, after "caf".
  EXPECT_EQ(list_[3]->params[0].config_string[3], u'\u00e9');
  // One block: the pointers, then the records, room rounded up to an even count.
  EXPECT_EQ(reinterpret_cast<char*>(list_[0]), reinterpret_cast<char*>(list_ + 4));
  EXPECT_EQ(logged_, "");
  free_list();
}

TEST_F(DbtuneFile, OddCountLeavesRoomForOneMoreRecord) {
  ASSERT_EQ(read(write("[A]\n[B]\n[C]\n")), 0);
  ASSERT_EQ(count_, 3);
  // Three keywords, yet the first record sits four pointers in, because the room is rounded up to
  // an even count.
  EXPECT_EQ(reinterpret_cast<char*>(list_[0]), reinterpret_cast<char*>(list_ + 4));
  free_list();
}

TEST_F(DbtuneFile, EmptyFileGivesNoKeywords) {
  ASSERT_EQ(read(write("# nothing\n\n")), 0);
  EXPECT_EQ(count_, 0);
  // No keywords is a success with a null list, so there is nothing to free.
  EXPECT_EQ(list_, nullptr);
}

TEST_F(DbtuneFile, EachMalformedLineFailsWholeReadNamingTheLine) {
  // The text to read, the line the log must name and a part of the reason it must give.
  struct Case {
    const char* text;
    int line;
    const char* why;
  } cases[] = {
      {"B_STORAGE \"\"\n", 1, "before the first [KEYWORD]"},
      {"[A]\n[B\n", 2, "does not end with ']'"},
      {"[A]\n[]\n", 2, "invalid keyword name"},
      {"[A]\n[X\"Y]\n", 2, "invalid keyword name"},
      {"[A]\n\n[a]\n", 3, "appears twice"},
      {"[A]\nB_STORAGE\n", 2, "not a double-quoted string"},
      {"[A]\nB_STORAGE WITH\n", 2, "not a double-quoted string"},
      {"[A]\nB_STORAGE \"open\n", 2, "unterminated string"},
      {"[A]\nB_STORAGE \"x\" y\n", 2, "after the closing quote"},
      {"[A]\nCOMMENT \"a\\tb\"\n", 2, "unknown escape"},
      {"[A]\nB-STORAGE \"\"\n", 2, "invalid parameter name"},
      {"[A]\nCOMMENT \"1\"\ncomment \"2\"\n", 3, "appears twice"},
      {"[A]\nB_STORAGE \"EXTENT SIZE 16 NEXT SIZE 16 LOCK MODE ROW\"\n", 2, "EXTENT"},
      {"[A]\n# fine\nB_INDEX_USER \"FILLFACTOR 90\"\n", 3, "FILLFACTOR"},
      {"[A]\nB_STORAGE \"WITH (fillfactor=90); DROP TABLE x\"\n", 2, "unexpected text"},
      {"[A]\nAVERYLONGPARAMETERNAMEOFTHIRTYTWOCHARS \"\"\n", 2, "invalid parameter name"},
  };
  // Each case overwrites the same default file, so logged_ is emptied first to keep an earlier
  // message from satisfying a later check.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    logged_.clear();
    list_ = reinterpret_cast<_TZ_DbtuneKeywordInfo**>(0x1);  // must be cleared on failure
    // A stale count, which the failed read must reset along with the pointer.
    count_ = 7;
    EXPECT_EQ(read(write(c.text)), TZE_DBTUNE_FILE_SYNTAX);
    EXPECT_EQ(list_, nullptr);  // nothing half-loaded
    EXPECT_EQ(count_, 0);
    EXPECT_NE(logged_.find("line " + std::to_string(c.line) + ":"), std::string::npos) << logged_;
    EXPECT_NE(logged_.find(c.why), std::string::npos) << logged_;
  }
}

TEST_F(DbtuneFile, MissingAndUnreadableFiles) {
  // A missing file and a folder give different codes: the first comes from ENOENT, the second from
  // the general I/O failure.
  EXPECT_EQ(read(dir_ + "/absent.tze"), TZE_CONFIG_FILE_NOEXIST);
  EXPECT_EQ(read(dir_), TZE_DBTUNE_FILE_IO);  // a folder cannot be read as a file
  EXPECT_EQ(TZS_dbtuneinfo_read_file(nullptr, &count_, "x", nullptr), TZE_INVALID_POINTER);
}

TEST_F(DbtuneFile, WriteThenReadGivesTheSameList) {
  // The values carry quotes, a backslash and a newline, the characters the writer has to escape. A
  // keyword without parameters and an empty value must survive as well.
  ASSERT_EQ(read(write("[DEFAULTS]\nB_STORAGE \"TABLESPACE \\\"my space\\\"\"\n"
                       "COMMENT \"two\\nlines \\\\ and \\\"quotes\\\"\"\n[DATA_DICTIONARY]\n[X]\nUI_TEXT \"\"\n")),
            0);
  std::string out = dir_ + "/out.tze";
  ASSERT_EQ(TZS_dbtuneinfo_write_file(list_, count_, out.c_str()), 0);
  _TZ_DbtuneKeywordInfo** again = nullptr;
  int n = 0;
  // Reading back through the same parser shows that the written text is valid input and not merely
  // similar.
  ASSERT_EQ(TZS_dbtuneinfo_read_file(&again, &n, out.c_str(), &log_), 0) << logged_;
  ASSERT_EQ(n, count_);
  for (int i = 0; i < n; ++i) {
    EXPECT_EQ(narrow(again[i]->keyword), narrow(list_[i]->keyword));
    ASSERT_EQ(again[i]->param_count, list_[i]->param_count);
    for (int j = 0; j < n && j < again[i]->param_count; ++j) {
      EXPECT_EQ(narrow(again[i]->params[j].parameter_name), narrow(list_[i]->params[j].parameter_name));
      EXPECT_EQ(narrow(again[i]->params[j].config_string), narrow(list_[i]->params[j].config_string));
    }
  }
  // The second list has its own block and strings, so it is freed apart from the fixture's list.
  TZS_dbtunekeywordinfo_free_list(again, n);
  free_list();
  // A null list is accepted with count 0 and gives a file without keywords; a folder that does not
  // exist makes the open fail.
  EXPECT_EQ(TZS_dbtuneinfo_write_file(nullptr, 0, (dir_ + "/none.tze").c_str()), 0);
  EXPECT_EQ(TZS_dbtuneinfo_write_file(nullptr, 0, (dir_ + "/no/such/dir.tze").c_str()), TZE_DBTUNE_FILE_IO);
}

TEST_F(DbtuneFile, SysconfigFillsTheKeywordsFieldsCaseBlind) {
  // The wrong value under [DEFAULTS] would show up if the keyword were ignored. The mixed case of
  // the other section and its first parameter tests the case-blind lookup.
  std::string path = write(
      "[DEFAULTS]\nB_STORAGE \"TABLESPACE wrong\"\n"
      "[Data_Dictionary]\nb_storage \"WITH (fillfactor=70)\"\nSTATES_INDEX \"TABLESPACE idx\"\n"
      "STATE_LINEAGES_INDEX \"WITH (fillfactor=60)\"\nSYSTEM_INDEX_STORAGE \"TABLESPACE s\"\n");
  auto rec = std::make_unique<_DB_SystemStorageConfigRecord>();
  // A leftover value in a field the file does not mention; the read has to clear it, not just skip
  // it.
  rec->B_INDEX_USER[0] = u'x';  // cleared by the read
  ASSERT_EQ(TZS_dbtuneFile_read_sysconfig(u"DATA_DICTIONARY", path.c_str(), rec.get()), 0);
  EXPECT_GE(rec->marker, 100);
  EXPECT_EQ(narrow(rec->B_STORAGE), "WITH (fillfactor=70)");
  EXPECT_EQ(narrow(rec->STATES_INDEX), "TABLESPACE idx");
  EXPECT_EQ(narrow(rec->STATE_LINEAGES_INDEX), "WITH (fillfactor=60)");
  EXPECT_EQ(narrow(rec->SYSTEM_INDEX_STORAGE), "TABLESPACE s");
  EXPECT_EQ(narrow(rec->B_INDEX_USER), "");
  EXPECT_EQ(TZS_dbtuneFile_read_sysconfig(u"NOPE", path.c_str(), rec.get()), TZE_INVALID_LAYER_KEYWORD);
  // The record was filled by the earlier call, so a marker of 0 proves that the failed lookup
  // cleared it.
  EXPECT_EQ(rec->marker, 0);
  EXPECT_EQ(TZS_dbtuneFile_read_sysconfig(u"DEFAULTS", (dir_ + "/absent").c_str(), rec.get()),
            TZE_CONFIG_FILE_NOEXIST);
}

TEST(DbtuneStorageClause, AcceptsPostgresFormsOnly) {
  // Blank clauses pass. The refused ones cover words of another database's syntax, the wrong order
  // of TABLESPACE and WITH, a quoted value, unfinished clauses and text after the end.
  struct Case {
    const char16_t* clause;
    int expected;
  } cases[] = {
      {u"", 0},
      {u"   \t", 0},
      {u"WITH (fillfactor=90)", 0},
      {u"with ( fillfactor = 90 , autovacuum_enabled = false )", 0},
      {u"WITH (toast.autovacuum_enabled=off) TABLESPACE fast", 0},
      {u"TABLESPACE \"odd \"\"name\"\"\"", 0},
      {u"EXTENT SIZE 16 NEXT SIZE 16 LOCK MODE ROW", TZE_DBTUNE_INVALID_STORAGE},
      {u"FILLFACTOR 90", TZE_DBTUNE_INVALID_STORAGE},
      {u"IN dbspace1", TZE_DBTUNE_INVALID_STORAGE},
      {u"PUT c IN (sb1)", TZE_DBTUNE_INVALID_STORAGE},
      {u"TABLESPACE x WITH (fillfactor=90)", TZE_DBTUNE_INVALID_STORAGE},
      {u"WITH (fillfactor='90')", TZE_DBTUNE_INVALID_STORAGE},
      {u"WITH (fillfactor=90", TZE_DBTUNE_INVALID_STORAGE},
      {u"TABLESPACE", TZE_DBTUNE_INVALID_STORAGE},
      {u"TABLESPACE x; DROP TABLE t", TZE_DBTUNE_INVALID_STORAGE},
      {u"WITH (a=1) -- c", TZE_DBTUNE_INVALID_STORAGE},
  };
  for (const Case& c : cases) {
    char why[160];
    EXPECT_EQ(TZS_dbtune_check_storage_clause(c.clause, why, sizeof why), c.expected) << narrow(c.clause);
    // A refusal must give a reason, since the file reader puts that text into its error message.
    if (c.expected != 0) {
      EXPECT_NE(why[0], 0) << narrow(c.clause);
    }
  }
  char why[160];
  ASSERT_EQ(TZS_dbtune_check_storage_clause(u"LOCK MODE ROW", why, sizeof why), TZE_DBTUNE_INVALID_STORAGE);
  // The reason has to name the refused word, so that the user can find it in the clause.
  EXPECT_NE(std::string(why).find("LOCK"), std::string::npos);
}

TEST(DbtuneStorageClause, StorageParametersAreTheClauseParameters) {
  EXPECT_EQ(TZS_dbtune_is_storage_parameter(u"B_STORAGE"), 1);
  // Lower case is used on purpose here and for session_temp_table, as names are matched without
  // case.
  EXPECT_EQ(TZS_dbtune_is_storage_parameter(u"states_index"), 1);
  EXPECT_EQ(TZS_dbtune_is_storage_parameter(u"MAX_CACHED_CURSORS"), 0);
  EXPECT_EQ(TZS_dbtune_is_storage_parameter(u"session_temp_table"), 0);
  // Excluded by the UI_ prefix and not by a listed name.
  EXPECT_EQ(TZS_dbtune_is_storage_parameter(u"UI_NETWORK_TEXT"), 0);
  EXPECT_EQ(TZS_dbtune_is_storage_parameter(u"COMMENT"), 0);
}

TEST(DbtuneLists, FreeFunctionsReleaseEveryBlockAndTakeNull) {
  // A null list with a nonzero count must return before the loop looks at an element.
  TZS_dbtunekeywordinfo_free_list(nullptr, 3);
  TZS_dbtune_free_keyword_list(nullptr, 2);
  // The array and both strings are separate allocations, the shape the free function expects:
  // strings first, then the array.
  auto** names = static_cast<char16_t**>(std::calloc(2, sizeof(char16_t*)));
  names[0] = TZS_wstrdup(u"A");
  names[1] = TZS_wstrdup(u"B");
  TZS_dbtune_free_parameter_list(names, 2);  // ASan reports a leak or a double free
}

TEST(HomePath, ComesFromTzehome) {
  const char* saved = std::getenv("TZEHOME");
  // Copied before the variable is changed, because setenv may invalidate the pointer that getenv
  // returned.
  std::string keep = saved != nullptr ? saved : "";
  // Sixteen bytes hold "/opt/tze" with its terminator (9), but not the second path, which has 24
  // characters.
  char home[16];
  setenv("TZEHOME", "/opt/tze", 1);
  EXPECT_EQ(get_home_path(home, sizeof home), 0);
  EXPECT_STREQ(home, "/opt/tze");
  setenv("TZEHOME", "/a/path/that/is/too/long", 1);
  EXPECT_EQ(get_home_path(home, sizeof home), TZE_BUFFER_TOO_SMALL);
  unsetenv("TZEHOME");
  EXPECT_EQ(get_home_path(home, sizeof home), TZE_NO_TZEHOME);
  // Restores the value for later tests. If the variable was not set at the start, the unsetenv
  // above already left it that way.
  if (saved != nullptr) setenv("TZEHOME", keep.c_str(), 1);
}

}  // namespace
