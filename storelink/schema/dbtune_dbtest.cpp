// dbtune_dbtest.cpp: the DBTUNE keyword store against PostgreSQL: keyword, DEFAULTS and compiled values
// merged, case-blind keywords, the log-file cache, refused storage clauses, bound names and the routines.
#include "schema/dbtune.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <unistd.h>

#include "core/cursor_cache.h"
#include "core/raw_statements.h"
#include "core/statement.h"
#include "schema/sql_templates.h"
#include "test_connection.h"
#include "tze/tze_errors.h"

using namespace pelmar::testing;

namespace {

// A database with schema tze, the error helpers and the writers' shared run, the dbtune table and its routines.
struct DbtuneFixture {
  // Declared before conn because members are built in order and destroyed in reverse: the
  // connection opens on an existing database and closes before that database object goes.
  TestDatabase db;
  LayerConnection conn{db};
  // The checks are EXPECTs because gtest's fatal ASSERT macros cannot be used in a constructor. A
  // failed setup step is therefore reported, but the test body still runs.
  DbtuneFixture() {
    EXPECT_TRUE(conn.connected());
    // The existence check has to answer both ways: TZE_TABLE_NOEXIST before the create, and 0 once
    // the table and its routines are in.
    EXPECT_EQ(DB_instance_dbtune_table_exists(conn.get()), TZE_TABLE_NOEXIST);
    EXPECT_EQ(DB_instance_dbtune_table_create(conn.get(), nullptr), 0) << conn.log();
    for (const char* t : {"errors", "writer_support", "dbtune"})
      EXPECT_EQ(db_sql_template_run(conn.get(), t, nullptr), 0) << t << "\n" << conn.log();
    EXPECT_EQ(DB_instance_dbtune_table_exists(conn.get()), 0);
  }
  // A destructor's body runs before its members are destroyed, so the caches are released while
  // the connection record still exists.
  ~DbtuneFixture() { db_dbtune_release_caches(conn.get()); }
  // Adds a row through the insert routine; returns the routine's result.
  std::string insert(const std::string& kw, const std::string& param, const std::string& value) {
    // Dollar quoting lets a keyword such as A'B go in without escaping; the arguments must not
    // contain $q$ themselves. The call goes through db, not through the layer's own connection.
    auto r = db.query("SELECT tze.insert_dbtune($q$" + kw + "$q$, $q$" + param + "$q$, $q$" + value + "$q$)");
    // An empty result becomes "?", which fails the caller's comparison with "0" instead of
    // indexing an empty vector.
    return r.empty() ? "?" : r[0];
  }
};

// Runs a routine call through the layer and returns its integer result (or the layer's failure code).
int routine(_DB_InstanceRecord* conn, const char16_t* sql) {
  int status, result;
  {
    // The inner scope destroys the statement before the rollback that follows.
    db::Statement st(conn);
    st.prepare(sql);
    status = st.fetch_one();
    result = st.int32(1);
  }
  // Ends the transaction whatever the outcome, so one refused call cannot affect the next call on
  // the same connection.
  db_rollback_ddlsql(conn);
  return status != 0 ? status : result;
}

// The records come from calloc, so they must go back through free, not delete.
struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
// No constructor of T runs, so this suits only plain records. A fresh record has marker 0 and
// empty texts, which lets a test see whether a read filled it.
template <typename T>
std::unique_ptr<T, FreeDeleter> zeroed() {
  return std::unique_ptr<T, FreeDeleter>(static_cast<T*>(std::calloc(1, sizeof(T))));
}

}  // namespace

// Each parameter is resolved on its own: for MYKW, B_STORAGE comes from its own row, A_STORAGE
// from DEFAULTS (70) and B_INDEX_SHAPE from the compiled text (90).
TEST(Dbtune, KeywordThenDefaultsThenCompiledValues) {
  DbtuneFixture f;
  // The trailing blank, tab and newline must be gone when the value is read back below.
  ASSERT_EQ(f.insert("MYKW", "B_STORAGE", "TABLESPACE pg_default \t\n"), "0");
  ASSERT_EQ(f.insert("DEFAULTS", "A_STORAGE", "WITH (fillfactor=70)"), "0");
  ASSERT_EQ(f.insert("DEFAULTS", "B_STORAGE", "WITH (fillfactor=60)"), "0");  // the keyword's own row wins
  ASSERT_EQ(f.insert("MYKW", "UI_TEXT", "   "), "0");                          // blank still counts as set
  ASSERT_EQ(f.insert("MYKW", "NOT_A_PARAMETER", "x"), "0");                    // ignored
  auto rec = zeroed<_DB_LayerConfigRecord>();
  for (const char16_t* kw : {u"MYKW", u"mykw", u"MyKw"}) {
    ASSERT_EQ(db_read_layer_config(f.conn.get(), rec.get(), kw), 0) << narrow(kw);
    EXPECT_EQ(rec->marker, 100);
    EXPECT_EQ(narrow(rec->B_STORAGE), "TABLESPACE pg_default");
    EXPECT_EQ(narrow(rec->A_STORAGE), "WITH (fillfactor=70)");
    EXPECT_EQ(narrow(rec->B_INDEX_SHAPE), "WITH (fillfactor=90)");  // compiled
    EXPECT_EQ(narrow(rec->D_STORAGE), "");                           // compiled: the server's default
    EXPECT_EQ(narrow(rec->MAX_CACHED_CURSORS), "80");
    EXPECT_EQ(narrow(rec->USE_EXCLUSIVE_LOCKING), "TRUE");
  }
  char16_t out[64];
  // A blank value of the keyword's own ends the search: the answer is an empty text with status 0,
  // not the compiled one. The parameter name is matched without regard to case too.
  ASSERT_EQ(db_dbtune_storage_clause(f.conn.get(), u"mykw", u"ui_text", out, 64), 0);
  EXPECT_EQ(narrow(out), "");
  // A null keyword reads DEFAULTS, hence 60 and not MYKW's tablespace.
  ASSERT_EQ(db_dbtune_storage_clause(f.conn.get(), nullptr, u"B_STORAGE", out, 64), 0);
  EXPECT_EQ(narrow(out), "WITH (fillfactor=60)");
  // A keyword without rows falls back to DEFAULTS here, while db_read_layer_config refuses such a
  // keyword.
  ASSERT_EQ(db_dbtune_storage_clause(f.conn.get(), u"other", u"A_STORAGE", out, 64), 0);
  EXPECT_EQ(narrow(out), "WITH (fillfactor=70)");
  EXPECT_EQ(db_dbtune_storage_clause(f.conn.get(), u"mykw", u"NOPE", out, 64), TZE_INVALID_PARAM_VALUE);
  // The clause has 21 characters plus its terminator, so five units cannot hold it.
  EXPECT_EQ(db_dbtune_storage_clause(f.conn.get(), u"mykw", u"B_STORAGE", out, 5), TZE_BUFFER_TOO_SMALL);

  // The compiled clauses are accepted by PostgreSQL as they stand.
  ASSERT_EQ(db_read_layer_config(f.conn.get(), rec.get(), u"mykw"), 0);
  // B_STORAGE is MYKW's stored row; the other three clauses are compiled. Each is appended as it
  // is, so the empty D_STORAGE must still leave a valid CREATE TABLE.
  layer_exec(f.conn.get(), u"CREATE TABLE t1 (a int) " + std::u16string(rec->B_STORAGE));
  layer_exec(f.conn.get(), u"CREATE INDEX t1_a ON t1 (a) " + std::u16string(rec->B_INDEX_USER));
  layer_exec(f.conn.get(), u"CREATE TABLE t2 (g geometry) " + std::u16string(rec->D_STORAGE));
  layer_exec(f.conn.get(), u"CREATE INDEX t2_g ON t2 USING gist (g) " + std::u16string(rec->B_INDEX_SHAPE));
}

// The readers differ on a keyword without rows: the layer and raster reads refuse it even though
// DEFAULTS has a row, while the log-file read falls back to LOGFILE_DEFAULTS.
TEST(Dbtune, KeywordsWithoutRows) {
  DbtuneFixture f;
  ASSERT_EQ(f.insert("DEFAULTS", "B_STORAGE", "WITH (fillfactor=60)"), "0");
  ASSERT_EQ(f.insert("LOGFILE_DEFAULTS", "LD_STORAGE", "WITH (fillfactor=50)"), "0");
  auto layer = zeroed<_DB_LayerConfigRecord>();
  EXPECT_EQ(db_read_layer_config(f.conn.get(), layer.get(), u"NOKW"), TZE_INVALID_LAYER_KEYWORD);
  // A refused read leaves the zeroed marker alone; a successful one sets it to 100.
  EXPECT_EQ(layer->marker, 0);
  auto raster = zeroed<_DB_RasterConfigRecord>();
  EXPECT_EQ(db_read_raster_config(f.conn.get(), raster.get(), u"NOKW"), TZE_INVALID_RASTER_KEYWORD);
  EXPECT_EQ(db_read_raster_config(f.conn.get(), raster.get(), nullptr), TZE_INVALID_POINTER);
  ASSERT_EQ(db_read_raster_config(f.conn.get(), raster.get(), u"defaults"), 0);
  EXPECT_EQ(narrow(raster->RAS_INDEX_ID), "WITH (fillfactor=90)");

  auto log = zeroed<_DB_LogfileConfigRecord>();
  ASSERT_EQ(db_read_logfile_config(f.conn.get(), log.get(), u"NOKW"), 0);
  EXPECT_EQ(log->marker, 100);
  EXPECT_EQ(narrow(log->LD_STORAGE), "WITH (fillfactor=50)");
  EXPECT_EQ(narrow(log->SESSION_TEMP_TABLE), "0");
  EXPECT_EQ(narrow(log->LD_INDEX_ROWID), "WITH (fillfactor=90)");
  // A second read of the same keyword is served from the connection's cache, not the table.
  f.db.exec("UPDATE tze.dbtune SET config_string = 'WITH (fillfactor=40)' WHERE keyword = 'LOGFILE_DEFAULTS'");
  // The lower-case spelling finds the entry cached for NOKW, so the old 50 comes back although the
  // row now says 40.
  ASSERT_EQ(db_read_logfile_config(f.conn.get(), log.get(), u"nokw"), 0);
  EXPECT_EQ(narrow(log->LD_STORAGE), "WITH (fillfactor=50)");
  // OTHER has not been read before, so it goes to the table and gets 40. This also proves that the
  // update was visible to this connection.
  ASSERT_EQ(db_read_logfile_config(f.conn.get(), log.get(), u"OTHER"), 0);
  EXPECT_EQ(narrow(log->LD_STORAGE), "WITH (fillfactor=40)");
}

// The cursor cache's maximum comes from MAX_CACHED_CURSORS of DEFAULTS: the compiled 80 while DEFAULTS has no
// row, the stored text's leading number once it has one.
TEST(Dbtune, MaxCachedCursorsReachTheCursorCache) {
  DbtuneFixture f;
  ASSERT_EQ(db_cache_init(f.conn.get()), 0);
  EXPECT_EQ(db_cache_max_cursors(f.conn.get()), 80);
  // The cache is freed and built again so that the second init takes its maximum from the new row.
  db_cache_free(f.conn.get(), 0);
  ASSERT_EQ(f.insert("DEFAULTS", "MAX_CACHED_CURSORS", "12abc"), "0");
  ASSERT_EQ(db_cache_init(f.conn.get()), 0);
  EXPECT_EQ(db_cache_max_cursors(f.conn.get()), 12);
  db_cache_free(f.conn.get(), 0);
}

// Clauses are judged when they are read, not when they are stored: the inserts below all answer 0.
TEST(Dbtune, InformixStorageClausesAreRefused) {
  DbtuneFixture f;
  ASSERT_EQ(f.insert("OLD", "B_STORAGE", "EXTENT SIZE 16 NEXT SIZE 16 LOCK MODE ROW"), "0");
  ASSERT_EQ(f.insert("OLD2", "B_INDEX_USER", "FILLFACTOR 90"), "0");
  ASSERT_EQ(f.insert("INJ", "B_STORAGE", "; DROP TABLE tze.dbtune"), "0");
  // COMMENT is not a storage clause, so the same words pass in it.
  ASSERT_EQ(f.insert("OLD3", "COMMENT", "EXTENT SIZE is only text here"), "0");
  auto rec = zeroed<_DB_LayerConfigRecord>();
  for (const char16_t* kw : {u"OLD", u"OLD2", u"INJ"}) {
    // Cleared on each pass, so that "refused" can only come from this keyword's read.
    f.conn.clear_log();
    EXPECT_EQ(db_read_layer_config(f.conn.get(), rec.get(), kw), TZE_DBTUNE_INVALID_STORAGE) << narrow(kw);
    EXPECT_NE(f.conn.log().find("refused"), std::string::npos);
  }
  EXPECT_EQ(db_read_layer_config(f.conn.get(), rec.get(), u"OLD3"), 0);

  auto storage = zeroed<_DB_SystemStorageConfigRecord>();
  storage->marker = 100;
  const char16_t bad[] = u"IN rootdbs";
  // std::end of the array lies past its terminator, so the copy ends the string as well.
  std::copy(std::begin(bad), std::end(bad), storage->B_STORAGE);
  db_rollback_ddlsql(f.conn.get());  // the reads leave the transaction (and its table lock) open
  f.db.exec("DROP TABLE tze.dbtune");
  EXPECT_EQ(DB_instance_dbtune_table_create(f.conn.get(), storage.get()), TZE_DBTUNE_INVALID_STORAGE);
  const char16_t good[] = u"WITH (fillfactor=80)";
  std::copy(std::begin(good), std::end(good), storage->B_STORAGE);
  EXPECT_EQ(DB_instance_dbtune_table_create(f.conn.get(), storage.get()), 0) << f.conn.log();
  // The table's own options show that the clause reached the CREATE TABLE.
  EXPECT_EQ(f.db.query("SELECT array_to_string(reloptions, ',') FROM pg_class WHERE oid = 'tze.dbtune'::regclass"),
            std::vector<std::string>{"fillfactor=80"});
}

TEST(Dbtune, NamesWithQuotesStayBound) {
  DbtuneFixture f;
  ASSERT_EQ(f.insert("DEFAULTS", "B_STORAGE", "WITH (fillfactor=60)"), "0");
  ASSERT_EQ(f.insert("A'B", "B_STORAGE", "TABLESPACE pg_default"), "0");
  auto rec = zeroed<_DB_LayerConfigRecord>();
  // Spliced into the SQL text, this keyword would make the condition true for every row; bound, it
  // is just a name without rows.
  EXPECT_EQ(db_read_layer_config(f.conn.get(), rec.get(), u"X' OR '1'='1"), TZE_INVALID_LAYER_KEYWORD);
  ASSERT_EQ(db_read_layer_config(f.conn.get(), rec.get(), u"a'b"), 0);
  EXPECT_EQ(narrow(rec->B_STORAGE), "TABLESPACE pg_default");
  char16_t out[64];
  // The whole text is an unknown keyword, so the answer is the DEFAULTS clause, and the table must
  // still exist afterwards.
  ASSERT_EQ(db_dbtune_storage_clause(f.conn.get(), u"x'); DROP TABLE tze.dbtune; --", u"B_STORAGE", out, 64), 0);
  EXPECT_EQ(narrow(out), "WITH (fillfactor=60)");
  EXPECT_EQ(DB_instance_dbtune_table_exists(f.conn.get()), 0);
}

TEST(Dbtune, RoutinesAnswerTheirCodes) {
  // Declared before the fixture so that it outlives the database in which it is granted rights;
  // PostgreSQL refuses to drop a role that still holds privileges.
  TestRole user("dbtune_user", "nosuperuser");
  DbtuneFixture f;
  EXPECT_EQ(f.insert("K", "B_STORAGE", ""), "0");
  // A second row for the same keyword and parameter is refused with -100, and the update below is
  // what changes it.
  EXPECT_EQ(f.insert("K", "B_STORAGE", "x"), "-100");
  EXPECT_EQ(f.db.query("SELECT tze.update_dbtune('K', 'B_STORAGE', 'TABLESPACE t')"), std::vector<std::string>{"0"});
  EXPECT_EQ(f.db.query("SELECT rtrim(config_string) FROM tze.dbtune WHERE keyword = 'K'"),
            std::vector<std::string>{"TABLESPACE t"});
  // An update that matches no row still answers 0.
  EXPECT_EQ(f.db.query("SELECT tze.update_dbtune('NONE', 'B_STORAGE', 'x')"), std::vector<std::string>{"0"});
  // The role needs CONNECT and USAGE to get as far as the routines, so that -20025 is about the
  // routines and not about reaching them.
  f.db.exec("GRANT CONNECT ON DATABASE \"" + f.db.name() + "\" TO \"" + user.name() + "\"");
  f.db.exec("GRANT USAGE ON SCHEMA tze TO \"" + user.name() + "\"");
  LayerConnection other(f.db, user.name(), user.password());
  ASSERT_TRUE(other.connected());
  for (const char16_t* sql : {u"SELECT * FROM tze.insert_dbtune('K2', 'B_STORAGE', '')",
                              u"SELECT * FROM tze.update_dbtune('K', 'B_STORAGE', '')",
                              u"SELECT * FROM tze.delete_dbtune('K', NULL)", u"SELECT * FROM tze.truncate_dbtune()"})
    EXPECT_EQ(routine(other.get(), sql), -20025) << narrow(sql);
  // With a second row for K, deleting by parameter must leave one row, and the NULL parameter then
  // removes what is left of the keyword.
  EXPECT_EQ(f.insert("K", "A_STORAGE", ""), "0");
  EXPECT_EQ(f.db.query("SELECT tze.delete_dbtune('K', 'A_STORAGE')"), std::vector<std::string>{"0"});
  EXPECT_EQ(f.db.query("SELECT count(*) FROM tze.dbtune"), std::vector<std::string>{"1"});
  EXPECT_EQ(f.db.query("SELECT tze.delete_dbtune('K', NULL)"), std::vector<std::string>{"0"});
  EXPECT_EQ(f.db.query("SELECT count(*) FROM tze.dbtune"), std::vector<std::string>{"0"});
  f.db.exec("DROP TABLE tze.dbtune");
  // The missing table is reported as the routine's result, not as an SQL error.
  EXPECT_EQ(f.db.query("SELECT tze.truncate_dbtune()"), std::vector<std::string>{"-20037"});
}

TEST(Dbtune, SystemStorageFromTableOrFile) {
  DbtuneFixture f;
  ASSERT_EQ(f.insert("DATA_DICTIONARY", "STATES_INDEX", "TABLESPACE pg_default"), "0");
  auto rec = zeroed<_DB_SystemStorageConfigRecord>();
  ASSERT_EQ(DB_read_system_tab_storage_config(f.conn.get(), u"data_dictionary", rec.get()), 0);
  EXPECT_GE(rec->marker, 100);
  EXPECT_EQ(narrow(rec->STATES_INDEX), "TABLESPACE pg_default");
  EXPECT_EQ(narrow(rec->VERSIONS_INDEX), "WITH (fillfactor=90)");

  db_rollback_ddlsql(f.conn.get());
  f.db.exec("DROP TABLE tze.dbtune");
  const char* saved = std::getenv("TZEHOME");
  // Copied because later setenv and unsetenv calls may invalidate the pointer from getenv;
  // afterwards saved is only compared with null.
  std::string keep = saved != nullptr ? saved : "";
  unsetenv("TZEHOME");
  // With neither the table nor TZEHOME there is no source to read from, so the missing table is
  // the answer.
  EXPECT_EQ(DB_read_system_tab_storage_config(f.conn.get(), u"DATA_DICTIONARY", rec.get()), TZE_TABLE_NOEXIST);
  // mkdtemp overwrites the X's in place, so this must be a writable array.
  char home[] = "/tmp/tze_home_XXXXXX";
  ASSERT_NE(mkdtemp(home), nullptr);
  ASSERT_EQ(system(("mkdir -p " + std::string(home) + "/etc").c_str()), 0);
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before the read below.
  std::ofstream(std::string(home) + "/etc/dbtune.tze") << "[DATA_DICTIONARY]\nB_STORAGE \"WITH (fillfactor=75)\"\n";
  setenv("TZEHOME", home, 1);
  ASSERT_EQ(DB_read_system_tab_storage_config(f.conn.get(), u"DATA_DICTIONARY", rec.get()), 0);
  EXPECT_EQ(narrow(rec->B_STORAGE), "WITH (fillfactor=75)");
  EXPECT_EQ(DB_read_system_tab_storage_config(f.conn.get(), u"OTHER", rec.get()), TZE_INVALID_LAYER_KEYWORD);
  EXPECT_NE(f.conn.log().find("Unable to read system table storage config"), std::string::npos);
  // The environment belongs to the whole process, so tests that run later need the earlier value
  // back, or its absence.
  if (saved != nullptr) setenv("TZEHOME", keep.c_str(), 1);
  else unsetenv("TZEHOME");
  EXPECT_EQ(system(("rm -rf " + std::string(home)).c_str()), 0);
}
