// dbtune_admin_dbtest.cpp: DBTUNE administration against PostgreSQL: insertions with and without completion, lists,
// deletes, a user without rights, a file round trip through the etc folder, refused file names, and the upgrade of
// an older release's rows.
#include "schema/dbtune_admin.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "schema/dbtune.h"
#include "schema_dbtest.h"
#include "temp_home.h"
#include "test_connection.h"
#include "tze/tze_errors.h"
#include "tze/tze_string.h"

using namespace pelmar::testing;

namespace {

// Rows of every default keyword's parameter list together.
constexpr int kDefaultRows = 28 + 7 + 12 + 16 + 12 + 12 + 2 + 15 + 14 + 13 + 12;

// Members are destroyed in reverse order, so conn goes before the database it was opened on. A
// test that builds one starts from an empty DBTUNE table, which the exact row counts below rely
// on.
struct AdminFixture {
  TestDatabase db;
  LayerConnection conn{db};
  AdminFixture() {
    // EXPECT rather than ASSERT, because the fatal form returns from the function and cannot be
    // used in a constructor. The test body therefore still runs after a failure here.
    EXPECT_TRUE(conn.connected());
    install_templates(conn.get(), {"errors", "writer_support", "dbtune"});
    EXPECT_EQ(DB_instance_dbtune_table_create(conn.get(), nullptr), 0) << conn.log();
  }
  // The destructor's body runs before the members are destroyed, so the caches are released while
  // the connection still exists.
  ~AdminFixture() { db_dbtune_release_caches(conn.get()); }
  // Counts through db rather than through the listing under test. The condition is pasted into the
  // SQL as it stands, and the default "true" counts the whole table.
  int rows(const std::string& where = "true") {
    return std::atoi(first_value(db, "SELECT count(*) FROM tze.dbtune WHERE " + where).c_str());
  }
  // The names are compared exactly, so they must be given in upper case, the form in which the
  // insertion stores them. rtrim takes off trailing blanks only.
  std::string value(const std::string& kw, const std::string& param) {
    return first_value(db, "SELECT rtrim(config_string) FROM tze.dbtune WHERE keyword = '" + kw +
                               "' AND parameter_name = '" + param + "'");
  }
};

// A keyword record built in a test, laid out as the insertion takes it.
struct Keyword {
  std::u16string name;
  std::vector<std::pair<std::u16string, std::u16string>> params;
};
// Owns the texts and arrays that its raw records point to, so it must outlive each call that is
// given data(). A copy would still point into the object it was copied from.
struct Records {
  std::vector<Keyword> keywords;  // the records point into these texts
  std::vector<_TZ_DbtuneKeywordInfo> records;
  std::vector<std::vector<_TZ_DbtuneParamInfo>> params;
  // The initialisers run in the order the members are declared, so the sizes are taken from
  // keywords, which is filled by then, and not from given, which has been moved from.
  explicit Records(std::vector<Keyword> given)
      : keywords(std::move(given)), records(keywords.size()), params(keywords.size()) {
    for (size_t i = 0; i < keywords.size(); ++i) {
      _TZ_DbtuneKeywordInfo& r = records[i];
      TZS_wstrlcpy(r.keyword, keywords[i].name.c_str(), TZ_DBTUNE_NAME_LEN);
      for (const auto& [name, value] : keywords[i].params) {
        _TZ_DbtuneParamInfo p{};
        TZS_wstrlcpy(p.parameter_name, name.c_str(), TZ_DBTUNE_NAME_LEN);
        // The record's field is not const, but the insertion only reads the text and duplicates
        // it. These records must not go to TZS_dbtunekeywordinfo_free_list, since the strings own
        // the memory.
        p.config_string = const_cast<char16_t*>(value.c_str());
        params[i].push_back(p);
      }
      r.param_count = int32_t(params[i].size());
      // Taken only after the last push_back, because a growing vector moves its elements. The
      // outer vector got its full size in the constructor and does not grow.
      r.params = params[i].data();
    }
  }
  const _TZ_DbtuneKeywordInfo* data() const { return records.data(); }
  int count() const { return int(records.size()); }
};


using ListPtr = std::unique_ptr<_TZ_DbtuneKeywordInfo*, void (*)(_TZ_DbtuneKeywordInfo**)>;

// The whole table as "KEYWORD.PARAMETER=value" lines, through the listing.
std::vector<std::string> listed(_DB_InstanceRecord* conn, const char16_t* kw = nullptr, const char16_t* param = nullptr,
                                int* status = nullptr) {
  _TZ_DbtuneKeywordInfo** list = nullptr;
  // The listing sets the count to 0 before it queries. If it refused its arguments the count would
  // stay -1, and the loop would not run either way.
  int count = -1;
  int rc = DB_dbtune_get_list(conn, kw, param, &list, &count);
  // An empty result can mean no rows or a failed call; a caller that must tell them apart passes
  // status.
  if (status != nullptr) *status = rc;
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i)
    for (int j = 0; j < list[i]->param_count; ++j)
      out.push_back(narrow(list[i]->keyword) + "." + narrow(list[i]->params[j].parameter_name) + "=" +
                    narrow(list[i]->params[j].config_string));
  TZS_dbtunekeywordinfo_free_list(list, count);
  return out;
}

}  // namespace

// Which rows an insertion writes: the records' own parameters, and with change flag 0 the default keywords
// completed from their compiled values.
TEST(DbtuneAdmin, InsertWritesTheGivenRowsAndCompletesDefaultKeywordsWhenLoading) {
  // kDefaultRows is 143. Loading MYKW gives its own row plus 143, so 144 rows and 143 warnings.
  // Loading DEFAULTS with B_STORAGE given replaces one of the 143, so the row count stays 143 and
  // only 142 are completed and logged. With change flag 1 nothing is completed, and a parameter
  // name that is not known is skipped without an error.
  struct Case {
    const char* what;
    Keyword keyword;
    int change_flag;
    int rows;         // rows in the table afterwards
    int warnings;     // completed parameters logged
  } cases[] = {
      {"other keyword, changing", {u"MYKW", {{u"B_STORAGE", u"TABLESPACE pg_default"}}}, 1, 1, 0},
      {"other keyword, loading", {u"mykw", {{u"b_storage", u"TABLESPACE pg_default"}}}, 0, 1 + kDefaultRows,
       kDefaultRows},
      {"DEFAULTS, changing", {u"DEFAULTS", {{u"B_STORAGE", u"WITH (fillfactor=70)"}}}, 1, 1, 0},
      {"DEFAULTS, loading", {u"Defaults", {{u"B_STORAGE", u"WITH (fillfactor=70)"}}}, 0, kDefaultRows,
       kDefaultRows - 1},
      {"unknown parameter dropped", {u"MYKW", {{u"NOT_ONE", u"x"}}}, 1, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    AdminFixture f;
    Records records({c.keyword});
    _DB_DbtuneFailedRow failed;
    ASSERT_EQ(DB_dbtune_insert(f.conn.get(), records.data(), records.count(), c.change_flag, &failed), 0)
        << f.conn.log();
    EXPECT_EQ(f.rows(), c.rows);
    size_t warnings = 0;
    // Moves one character past each hit, so every occurrence is counted once.
    for (size_t p = 0; (p = f.conn.log().find("WARNING: Config parameter", p)) != std::string::npos; ++p) ++warnings;
    EXPECT_EQ(int(warnings), c.warnings);
    if (c.rows > 0) {
      // Both spellings, DEFAULTS and Defaults, have 8 characters and MYKW has 4, so the length
      // picks the keyword without regard to case.
      bool defaults = c.keyword.name.size() == 8;
      EXPECT_EQ(f.value(defaults ? "DEFAULTS" : "MYKW", "B_STORAGE"),
                defaults ? "WITH (fillfactor=70)" : "TABLESPACE pg_default");
    }
    if (c.change_flag == 0) {
      // None of the records gives these values, so they can only come from the compiled defaults.
      EXPECT_EQ(f.value("DEFAULTS", "MAX_CACHED_CURSORS"), "80");
      EXPECT_EQ(f.value("NETWORK_DEFAULTS", "COMMENT"), "The base system initialization parameters for NETWORK_DEFAULTS");
      EXPECT_EQ(f.rows("keyword = 'LOGFILE_DEFAULTS'"), 7);
    }
  }
}

TEST(DbtuneAdmin, ChangeListAndDelete) {
  AdminFixture f;
  int status = -1;
  EXPECT_TRUE(listed(f.conn.get(), nullptr, nullptr, &status).empty());
  EXPECT_EQ(status, 0);
  // Change flag 1 keeps the default keywords out, so the whole table can be compared. The trailing
  // blank, tab and newline of UI_TEXT are cut by the listing, and the empty A_STORAGE text is
  // still stored as a row.
  Records first({{u"K1", {{u"B_STORAGE", u"WITH (fillfactor=50)"}, {u"UI_TEXT", u"text \t\n"}}},
                 {u"K2", {{u"A_STORAGE", u""}}}});
  ASSERT_EQ(DB_dbtune_insert(f.conn.get(), first.data(), first.count(), 1, nullptr), 0) << f.conn.log();
  // A row that exists is changed through the update routine.
  Records change({{u"k1", {{u"B_STORAGE", u"TABLESPACE pg_default"}}}});
  // The lower-case k1 is upper-cased before the call and so meets the existing K1. UI_TEXT is not
  // in this record and keeps its value.
  ASSERT_EQ(DB_dbtune_insert(f.conn.get(), change.data(), change.count(), 1, nullptr), 0) << f.conn.log();
  EXPECT_EQ(listed(f.conn.get()),
            (std::vector<std::string>{"K1.B_STORAGE=TABLESPACE pg_default", "K1.UI_TEXT=text", "K2.A_STORAGE="}));
  EXPECT_EQ(listed(f.conn.get(), u"k1"),
            (std::vector<std::string>{"K1.B_STORAGE=TABLESPACE pg_default", "K1.UI_TEXT=text"}));
  EXPECT_EQ(listed(f.conn.get(), u"K1", u"ui_text"), std::vector<std::string>{"K1.UI_TEXT=text"});
  // A_STORAGE exists, but under K2: keyword and parameter must match in the same row.
  EXPECT_TRUE(listed(f.conn.get(), u"K1", u"A_STORAGE").empty());
  // The keyword is bound as a value, so the quotes are part of a name that no row has and do not
  // alter the condition.
  EXPECT_TRUE(listed(f.conn.get(), u"X' OR '1'='1").empty());

  char16_t** keywords = nullptr;
  int count = 0;
  ASSERT_EQ(DB_dbtune_get_keywords(f.conn.get(), &keywords, &count), 0);
  ASSERT_EQ(count, 2);
  // Joining the names checks their order too. K1 still has two rows but is listed once.
  EXPECT_EQ(narrow(keywords[0]) + narrow(keywords[1]), "K1K2");
  TZS_dbtune_free_keyword_list(keywords, count);
  char16_t** params = nullptr;
  ASSERT_EQ(DB_dbtune_get_parameters(f.conn.get(), &params, &count), 0);
  ASSERT_EQ(count, DB_DBTUNE_PARAM_COUNT);
  EXPECT_EQ(narrow(params[0]), "B_STORAGE");
  // Ids run from 0 to 45, so this is the last of the 46 compiled names. The list does not depend
  // on what the table holds.
  EXPECT_EQ(narrow(params[45]), "UI_TERRAIN_TEXT");
  TZS_dbtune_free_parameter_list(params, count);

  // Without a keyword the call is refused before any statement is sent, even when a parameter is
  // given.
  EXPECT_EQ(DB_dbtune_delete_data(f.conn.get(), u"", nullptr), TZE_INVALID_PARAM_VALUE);
  EXPECT_EQ(DB_dbtune_delete_data(f.conn.get(), nullptr, u"B_STORAGE"), TZE_INVALID_PARAM_VALUE);
  // Deleting what is not there also answers 0, so success does not show that a row went; the row
  // counts below do.
  EXPECT_EQ(DB_dbtune_delete_data(f.conn.get(), u"NOKW", nullptr), 0);
  EXPECT_EQ(DB_dbtune_delete_data(f.conn.get(), u"k1", u"ui_text"), 0);
  EXPECT_EQ(f.rows(), 2);
  // An empty parameter is bound as null, and the whole keyword goes.
  EXPECT_EQ(DB_dbtune_delete_data(f.conn.get(), u"K1", u""), 0);
  EXPECT_EQ(listed(f.conn.get()), std::vector<std::string>{"K2.A_STORAGE="});
}

// A refused storage clause, or a user without rights, stores nothing of the whole insertion and names the row.
TEST(DbtuneAdmin, FailedInsertKeepsNothing) {
  // Declared before the fixture and so destroyed after it: PostgreSQL refuses to drop a role that
  // still holds privileges in a database.
  TestRole user("dbtune_admin_user", "nosuperuser");
  AdminFixture f;
  // GOOD is written before BAD is looked at. BAD fails while its values are being copied, before
  // any of its rows is written, and the rollback then takes GOOD away again.
  Records records({{u"GOOD", {{u"B_STORAGE", u"WITH (fillfactor=50)"}}},
                   {u"BAD", {{u"COMMENT", u"any text"}, {u"B_INDEX_USER", u"FILLFACTOR 90"}}}});
  _DB_DbtuneFailedRow failed;
  EXPECT_EQ(DB_dbtune_insert(f.conn.get(), records.data(), records.count(), 1, &failed), TZE_DBTUNE_INVALID_STORAGE);
  EXPECT_EQ(narrow(failed.keyword) + "/" + narrow(failed.parameter_name) + "/" + narrow(failed.config_string),
            "BAD/B_INDEX_USER/FILLFACTOR 90");
  EXPECT_EQ(f.rows(), 0);

  // These grants let the user connect and reach the schema, but give no right to change the table.
  f.db.exec("GRANT CONNECT ON DATABASE \"" + f.db.name() + "\" TO \"" + user.name() + "\"");
  f.db.exec("GRANT USAGE ON SCHEMA tze TO \"" + user.name() + "\"");
  LayerConnection other(f.db, user.name(), user.password());
  ASSERT_TRUE(other.connected());
  Records good({{u"GOOD", {{u"B_STORAGE", u"WITH (fillfactor=50)"}}}});
  EXPECT_EQ(DB_dbtune_insert(other.get(), good.data(), good.count(), 0, &failed), TZE_NO_PERMISSIONS);
  EXPECT_EQ(narrow(failed.keyword) + "/" + narrow(failed.parameter_name), "GOOD/B_STORAGE");
  // A failed insert_dbtune is followed by an attempt with update_dbtune, so the error that remains
  // names the second routine.
  EXPECT_EQ(narrow(other->xerr.message), "Error executing stored procedure tze.update_dbtune");
  // Gives the refused delete a row that it could have removed.
  ASSERT_EQ(DB_dbtune_insert(f.conn.get(), good.data(), good.count(), 1, nullptr), 0);
  EXPECT_EQ(DB_dbtune_delete_data(other.get(), u"GOOD", nullptr), TZE_NO_PERMISSIONS);
  EXPECT_EQ(f.rows(), 1);
  // The fixture releases the caches of its own connection only.
  db_dbtune_release_caches(other.get());
}

TEST(DbtuneAdmin, FileRoundTripThroughTheEtcFolder) {
  // File names are resolved below TZEHOME, so copy.tze becomes etc/copy.tze inside this temporary
  // home.
  TempHome home;
  AdminFixture f;
  // The quotes and the line break inside the values must survive both the writing and the reading
  // of the file.
  Records records({{u"K1", {{u"B_STORAGE", u"TABLESPACE \"pg_default\""}, {u"UI_TEXT", u"two\nlines \"quoted\""}}},
                   {u"DEFAULTS", {{u"A_STORAGE", u"WITH (fillfactor=70)"}}}});
  ASSERT_EQ(DB_dbtune_insert(f.conn.get(), records.data(), records.count(), 0, nullptr), 0) << f.conn.log();
  std::vector<std::string> before = listed(f.conn.get());
  // K1 adds two rows to the 143. A_STORAGE of DEFAULTS is already among those, so it changes a
  // value and not the count, which is 145.
  ASSERT_EQ(int(before.size()), kDefaultRows + 2);

  ASSERT_EQ(DB_instance_export_dbtune(f.conn.get(), u"copy.tze"), 0) << f.conn.log();
  ASSERT_EQ(DB_dbtune_delete_data(f.conn.get(), u"K1", nullptr), 0);
  // With K1 deleted and each DEFAULTS value overwritten, the import has to restore missing rows as
  // well as changed ones.
  f.db.exec("UPDATE tze.dbtune SET config_string = 'WITH (fillfactor=10)' WHERE keyword = 'DEFAULTS'");
  ASSERT_EQ(DB_instance_import_dbtune(f.conn.get(), u"copy.tze", nullptr), 0) << f.conn.log();
  EXPECT_EQ(listed(f.conn.get()), before);

  // A file that cannot be read changes nothing; names outside the etc folder are refused before anything is read.
  EXPECT_EQ(DB_instance_import_dbtune(f.conn.get(), u"missing.tze", nullptr), TZE_CONFIG_FILE_NOEXIST);
  EXPECT_EQ(listed(f.conn.get()), before);
  // Three of these names are refused for their slash, ".." by comparison, "~root" for its leading
  // tilde and the empty one for being empty.
  for (const char16_t* name : {u"../copy.tze", u"/tmp/x.tze", u"..", u"~root", u"", u"etc/copy.tze"}) {
    EXPECT_EQ(DB_instance_export_dbtune(f.conn.get(), name), TZE_INVALID_PARAM_VALUE) << narrow(name);
    EXPECT_EQ(DB_instance_import_dbtune(f.conn.get(), name, nullptr), TZE_INVALID_PARAM_VALUE) << narrow(name);
  }
  EXPECT_EQ(listed(f.conn.get()), before);

  // Import when the table does not exist creates it.
  db_rollback_ddlsql(f.conn.get());
  // DROP TABLE needs an exclusive lock, which a transaction left open by the listing would hold
  // up; the rollback before it ends that transaction.
  f.db.exec("DROP TABLE tze.dbtune");
  // The truncate routine answers -20037 here, which makes the import create the table and then
  // insert the file's rows.
  ASSERT_EQ(DB_instance_import_dbtune(f.conn.get(), u"copy.tze", nullptr), 0) << f.conn.log();
  EXPECT_EQ(listed(f.conn.get()), before);

  // Loading a file that is not there, the ordinary first installation, writes the default keywords and says so
  // once, as information; a file that is there but cannot be read still warns, and the defaults are written.
  f.db.exec("DELETE FROM tze.dbtune");
  f.conn.clear_log();
  ASSERT_EQ(DB_instance_load_dbtune_table(f.conn.get(), u"none.tze", nullptr), 0);
  const std::string missing = f.conn.log();
  // The search is case-sensitive. The "WARNING" lines for completed parameters are not written
  // either, because an insertion without records does not log them.
  EXPECT_EQ(missing.find("Warning"), std::string::npos) << missing;
  const std::string told = "No dbtune data file \"" + home.path + "/etc/none.tze\": inserting the default keywords.";
  ASSERT_NE(missing.find(told), std::string::npos) << missing;
  // Searching again from one character past the first hit shows that the message was logged once.
  EXPECT_EQ(missing.find(told, missing.find(told) + 1), std::string::npos) << missing;
  EXPECT_EQ(f.rows(), kDefaultRows);
  f.db.exec("DELETE FROM tze.dbtune");
  // The temporary stream is closed at the end of this statement, so the text is on disk before the
  // load reads it. The load answers with the result of the insertion, and the reader's failure
  // appears only in the log.
  std::ofstream(home.path + "/etc/broken.tze") << "B_STORAGE \"before any keyword\"\n";
  f.conn.clear_log();
  ASSERT_EQ(DB_instance_load_dbtune_table(f.conn.get(), u"broken.tze", nullptr), 0);
  EXPECT_NE(f.conn.log().find("Warning: Unable to read dbtune data file"), std::string::npos) << f.conn.log();
  EXPECT_EQ(f.rows(), kDefaultRows);

  // Without a home no path can be formed. The load then returns at once and does not fall back to
  // the default keywords as it does for an unreadable file.
  unsetenv("TZEHOME");
  EXPECT_EQ(DB_instance_export_dbtune(f.conn.get(), u"copy.tze"), TZE_NO_TZEHOME);
  EXPECT_EQ(DB_instance_load_dbtune_table(f.conn.get(), u"copy.tze", nullptr), TZE_NO_TZEHOME);
}

// An older release's table: default keywords missing parameters or missing whole, parameters this release dropped,
// and a keyword of the administrator's own.
TEST(DbtuneAdmin, MigrationKeepsEveryRowAndAddsTheMissingOnes) {
  AdminFixture f;
  // Of these eight rows the migration deletes three: XML_TAGS_STORAGE, UI_TERRAINS_TEXT and the
  // WMX_METADATA one. XML_TAGSX stays because the escaped underscore must match a real one, where
  // a plain '_' would also match the X.
  f.db.exec("DELETE FROM tze.dbtune; INSERT INTO tze.dbtune VALUES ('DEFAULTS', 'B_STORAGE', 'WITH (fillfactor=60)'), "
            "('DEFAULTS', 'UI_TEXT', 'old text'), ('DEFAULTS', 'XML_TAGS_STORAGE', 'x'), "
            "('DEFAULTS', 'UI_TERRAINS_TEXT', 'x'), ('WMX_METADATA', 'B_STORAGE', ''), "
            "('DATA_DICTIONARY', 'STATES_TABLE', 'TABLESPACE pg_default'), ('MINE', 'B_STORAGE', 'WITH (fillfactor=40)'), "
            "('MINE', 'XML_TAGSX', 'kept: not a dropped prefix')");
  ASSERT_EQ(DB_dbtune_table_migrate(f.conn.get(), nullptr, nullptr), 0) << f.conn.log();
  EXPECT_EQ(f.rows("parameter_name LIKE 'XML\\_TAGS\\_%' OR parameter_name = 'UI_TERRAINS_TEXT' OR keyword = "
                   "'WMX_METADATA'"),
            0);
  // A parameter that has a row is marked as present and skipped, so its old text is not replaced
  // by the compiled value.
  EXPECT_EQ(f.value("DEFAULTS", "B_STORAGE"), "WITH (fillfactor=60)");
  EXPECT_EQ(f.value("DEFAULTS", "UI_TEXT"), "old text");
  EXPECT_EQ(f.value("DEFAULTS", "MAX_CACHED_CURSORS"), "80");
  EXPECT_EQ(f.value("DATA_DICTIONARY", "STATES_TABLE"), "TABLESPACE pg_default");
  // MINE is not a default keyword, so the migration neither completes nor rewrites it.
  EXPECT_EQ(f.value("MINE", "B_STORAGE"), "WITH (fillfactor=40)");
  EXPECT_EQ(f.value("MINE", "XML_TAGSX"), "kept: not a dropped prefix");
  // Five rows survive the deletion, three of them in default keywords. The migration adds the
  // other 140 of the 143, and with the two rows of MINE that makes 145.
  EXPECT_EQ(f.rows(), kDefaultRows + 2);
  EXPECT_NE(f.conn.log().find("WARNING: Config parameter \"MAX_CACHED_CURSORS\" not found in keyword \"DEFAULTS\""),
            std::string::npos);
  // A second migration finds nothing to do.
  f.conn.clear_log();
  ASSERT_EQ(DB_dbtune_table_migrate(f.conn.get(), nullptr, nullptr), 0);
  EXPECT_EQ(f.rows(), kDefaultRows + 2);
  // The migration logs each parameter it completes, so a log without warnings shows that no row
  // was written this time.
  EXPECT_EQ(f.conn.log().find("WARNING"), std::string::npos);
}
