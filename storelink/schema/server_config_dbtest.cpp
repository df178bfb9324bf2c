// server_config_dbtest.cpp: the server configuration against PostgreSQL: defaults on an empty table,
// prefix and case matching, values out of range, TEMP validation, writing back, rights and migration.
#include "schema/server_config.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "core/stmt_api.h"
#include "schema/sql_templates.h"
#include "schema/system_tables.h"
#include "test_connection.h"
#include "tze/tze_errors.h"

using namespace pelmar::testing;

namespace {

// The records are allocated with calloc, so they must go back through free; the default deleter
// would call delete on memory that new never gave out.
struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
using RecordPtr = std::unique_ptr<_DB_ServerConfigRecord, FreeDeleter>;
// The record starts zero-filled. A test that must tell a written 0 from an untouched field has to
// paint it with another byte first.
RecordPtr new_record() {
  return RecordPtr(static_cast<_DB_ServerConfigRecord*>(std::calloc(1, sizeof(_DB_ServerConfigRecord))));
}

// A database with schema tze, the layers table (for the layer count), server_config and its routines.
struct ConfigFixture {
  // db must stay declared before conn: the connection is built from it, and members are destroyed
  // in reverse order, so the connection closes before its database goes away.
  TestDatabase db;
  LayerConnection conn{db};
  // The steps use EXPECT because gtest's ASSERT macros cannot be used in a constructor. A failed
  // step is therefore reported, and the test body still runs. Asking for the table before and
  // after the create shows that the create itself made it.
  ConfigFixture() {
    EXPECT_TRUE(conn.connected());
    EXPECT_EQ(DB_instance_svr_config_table_exists(conn.get()), TZE_TABLE_NOEXIST);
    EXPECT_EQ(DB_instance_svr_config_tables_create(conn.get(), nullptr), 0) << conn.log();
    EXPECT_EQ(DB_instance_svr_config_table_exists(conn.get()), 0);
    EXPECT_EQ(db_sql_template_run(conn.get(), "errors", nullptr), 0) << conn.log();
    EXPECT_EQ(db_sql_template_run(conn.get(), "server_config", nullptr), 0) << conn.log();
    EXPECT_EQ(DB_instance_spatial_ref_table_create(conn.get(), nullptr), 0) << conn.log();
    EXPECT_EQ(DB_instance_layers_table_create(conn.get(), nullptr), 0) << conn.log();
  }
  // The values go in by position as name, text, number. Dollar quoting lets a text hold
  // apostrophes, but not the mark $q$ itself. An empty text is stored as NULL, so
  // row("MAXBUFSIZE", 40000) sends VALUES ($q$MAXBUFSIZE$q$, NULL, 40000).
  void row(const std::string& name, int num, const std::string& text = "") {
    db.exec("INSERT INTO tze.server_config VALUES ($q$" + name + "$q$, " + (text.empty() ? "NULL" : "$q$" + text + "$q$") +
            ", " + std::to_string(num) + ")");
  }
};

}  // namespace

TEST(ServerConfig, EmptyTableGivesTheDefaults) {
  ConfigFixture f;
  const char* tmp = std::getenv("TZETMP");
  // The value is copied because the string getenv points to may change or vanish once the
  // environment is modified. After that, tmp is only compared with null.
  std::string keep = tmp != nullptr ? tmp : "";
  unsetenv("TZETMP");
  auto rec = new_record();
  // A field that the read left alone would show 0x55555555 (1431655765), so each default checked
  // below, zeros included, must have been written by the read.
  std::memset(rec.get(), 0x55, sizeof *rec);
  ASSERT_EQ(DB_server_config_read(f.conn.get(), 0, rec.get()), 0) << f.conn.log();
  EXPECT_EQ(rec->CONNECTIONS, 64);
  EXPECT_EQ(rec->WARMSESSIONS, 8);
  EXPECT_EQ(rec->WARMIDLESECONDS, 60);
  EXPECT_EQ(rec->reserved1[0], 0);
  EXPECT_EQ(rec->layer_cache_size, 10);
  EXPECT_EQ(rec->TIMEOUT, 10);
  EXPECT_EQ(rec->MINBUFSIZE, 16384);
  EXPECT_EQ(rec->MAXBUFSIZE, 32768);
  EXPECT_EQ(rec->MINBUFOBJECTS, 200);
  EXPECT_EQ(rec->AUTOCOMMIT, 1000);
  EXPECT_EQ(rec->MAXTIMEDIFF, -1);
  EXPECT_EQ(rec->STATUS, 1);
  EXPECT_EQ(rec->DEFAULTPRECISION, 64);
  EXPECT_EQ(rec->SMALLIDBLOCK, 16);
  EXPECT_EQ(rec->ERRLOGMODE, 7);
  EXPECT_EQ(rec->PROCSTATS, -1);
  EXPECT_EQ(rec->DISABLEAUTOREG, 1);
  EXPECT_EQ(rec->MAXGRIDSPERFEAT, 8000);
  EXPECT_EQ(narrow(rec->TEMP), "/tmp");
  EXPECT_EQ(narrow(rec->LOGS), "");
  // With the second argument at 0 the folder from TZETMP is taken without this test having created
  // it.
  setenv("TZETMP", "/var/tmp/x", 1);
  ASSERT_EQ(DB_server_config_read(f.conn.get(), 0, rec.get()), 0);
  EXPECT_EQ(narrow(rec->TEMP), "/var/tmp/x");
  // The environment belongs to the whole process, so the former state is put back for the tests
  // that run after this one.
  if (tmp != nullptr) setenv("TZETMP", keep.c_str(), 1);
  else unsetenv("TZETMP");
}

// The layer cache is sized from the layers tze.layers holds (the count rounded down to five, and ten more),
// read with the configuration's rows in the read's one round trip; from a count of its own when the table is
// empty.
TEST(ServerConfig, LayerCacheSizeFollowsTheLayerCount) {
  ConfigFixture f;
  // layers is the total the table should hold when the case runs, not the number to add; cache is
  // the size expected for that total.
  struct Case {
    bool rows;
    int layers, cache;
  };
  // The layers inserted below name srid 1, so that reference is put in first.
  f.db.exec("INSERT INTO tze.spatial_references (srid, falsex, falsey, xyunits, falsez, zunits, falsem, munits, "
            "srtext, object_flags) VALUES (1, 0, 0, 1, 0, 1, 0, 1, 'UNKNOWN', 0)");
  // The count lives outside the loop because the layers of one case stay in the table for the
  // next.
  int have = 0;
  // The order of the cases matters: nothing is deleted between them, so layers can only grow and a
  // configured table cannot become empty again. 7 layers round down to 5 and give 15; 12 round
  // down to 10 and give 20.
  for (const Case& c : {Case{false, 0, 10}, Case{false, 7, 15}, Case{true, 7, 15}, Case{true, 12, 20}}) {
    SCOPED_TRACE(std::to_string(c.layers) + (c.rows ? " layers, configured" : " layers, empty table"));
    // The count keeps the second configured case from inserting the same parameter again.
    if (c.rows && f.db.query("SELECT count(*) FROM tze.server_config") == std::vector<std::string>{"0"})
      f.row("MAXBUFSIZE", 40000);
    for (; have < c.layers; ++have)
      f.db.exec("INSERT INTO tze.layers (layer_id, database_name, owner, table_name, spatial_column, eflags, "
                "layer_mask, minx, miny, maxx, maxy, cdate, srid, base_layer_id) VALUES (" +
                std::to_string(have + 1) + ", '', 'o', 't" + std::to_string(have) +
                "', 'shape', 0, 0, 0, 0, 1, 1, 0, 1, 0)");
    auto rec = new_record();
    // The counter is read directly before the call, so that the difference below holds the read's
    // own round trips and nothing else.
    const long before = db_conn_round_trips(f.conn.get()->primary.hdbc);
    ASSERT_EQ(DB_server_config_read(f.conn.get(), 0, rec.get()), 0) << f.conn.log();
    EXPECT_EQ(rec->layer_cache_size, c.cache);
    if (c.rows) {
      EXPECT_EQ(rec->MAXBUFSIZE, 40000);
      EXPECT_EQ(db_conn_round_trips(f.conn.get()->primary.hdbc) - before, 1);
    }
  }
}

TEST(ServerConfig, PrefixAndCaseMatchingAndValueRules) {
  ConfigFixture f;
  f.row("maxbufsize", 40000);
  // The name only begins with CONNECTIONS, and that is enough: its 5 lands in that field.
  f.row("CONNECTIONSEXTRA", 5);
  // This parameter is read into the field MINBUFOBJECTS; the two names differ.
  f.row("MaxBufCount", 300);
  // STATECACHING turns a 5 into 1, while ALLOWSESSIONLOGFILE in the next row keeps its 5.
  f.row("STATECACHING", 5);
  f.row("ALLOWSESSIONLOGFILE", 5);
  f.row("DEFAULTPRECISION", 0);
  f.row("LOGS_WHATEVER", 0);
  // The trailing blanks are cut off on reading. The folder does not exist, which matters only once
  // validation is switched on.
  f.row("TEMP", 0, "/no/such/folder   ");
  f.row("TIMEOUT", 99);  // never read
  f.row("UNKNOWN", 1);
  f.row("warmsessions", 0);  // no warm sessions
  auto rec = new_record();
  ASSERT_EQ(DB_server_config_read(f.conn.get(), 0, rec.get()), 0) << f.conn.log();
  EXPECT_EQ(rec->MAXBUFSIZE, 40000);
  EXPECT_EQ(rec->WARMSESSIONS, 0);
  EXPECT_EQ(rec->CONNECTIONS, 5);
  EXPECT_EQ(rec->MINBUFOBJECTS, 300);
  EXPECT_EQ(rec->STATECACHING, 1);
  EXPECT_EQ(rec->ALLOWSESSIONLOGFILE, 5);
  EXPECT_EQ(rec->DEFAULTPRECISION, 64);
  EXPECT_EQ(narrow(rec->LOGS), "UNUSED");
  EXPECT_EQ(narrow(rec->TEMP), "/no/such/folder");
  EXPECT_EQ(rec->TIMEOUT, 10);
  // With validation a usable default folder keeps the table's TEMP out.
  setenv("TZETMP", "/tmp", 1);
  ASSERT_EQ(DB_server_config_read(f.conn.get(), 1, rec.get()), 0);
  EXPECT_EQ(narrow(rec->TEMP), "/tmp");
  setenv("TZETMP", "/no/such/default", 1);
  // Neither folder is usable now. The read still succeeds, and the table's TEMP wins over the
  // default.
  ASSERT_EQ(DB_server_config_read(f.conn.get(), 1, rec.get()), 0);
  EXPECT_EQ(narrow(rec->TEMP), "/no/such/folder");
  unsetenv("TZETMP");
}

TEST(ServerConfig, OutOfRangeValuesKeepTheDefaultWithALogLine) {
  ConfigFixture f;
  struct Case {
    const char* name;
    int value;
    // The pointer to member lets one loop check a different field of the record for each case.
    int32_t _DB_ServerConfigRecord::*field;
    int expected;
  } cases[] = {
      {"MINBUFSIZE", 0, &_DB_ServerConfigRecord::MINBUFSIZE, 16384},
      {"MAXBUFSIZE", -1, &_DB_ServerConfigRecord::MAXBUFSIZE, 32768},
      {"MAXARRAYSIZE", -5, &_DB_ServerConfigRecord::MAXARRAYSIZE, 100},
      {"STREAMPOOLSIZE", 0, &_DB_ServerConfigRecord::STREAMPOOLSIZE, 3},
      {"SMALLIDBLOCK", 0, &_DB_ServerConfigRecord::SMALLIDBLOCK, 16},
      {"RASTERBUFSIZE", 2147483647, &_DB_ServerConfigRecord::RASTERBUFSIZE, 102400},
      {"TLMINTERVAL", -2, &_DB_ServerConfigRecord::TLMINTERVAL, 1},
      {"MAXTIMEDIFF", -1, &_DB_ServerConfigRecord::MAXTIMEDIFF, -1},  // in range: taken
      {"AUTOCOMMIT", 0, &_DB_ServerConfigRecord::AUTOCOMMIT, 0},      // 0 switches it off
      {"STATUS", -3, &_DB_ServerConfigRecord::STATUS, -3},            // any status is a state
      {"WARMSESSIONS", 65, &_DB_ServerConfigRecord::WARMSESSIONS, 8},
      {"WARMIDLESECONDS", 0, &_DB_ServerConfigRecord::WARMIDLESECONDS, 60},
  };
  // The rows are stored together and read once, so this also shows that a refused value does not
  // stop the rows beside it from being taken.
  for (const Case& c : cases) f.row(c.name, c.value);
  auto rec = new_record();
  ASSERT_EQ(DB_server_config_read(f.conn.get(), 0, rec.get()), 0);
  for (const Case& c : cases) {
    EXPECT_EQ(rec.get()->*c.field, c.expected) << c.name;
    bool logged = f.conn.log().find(std::string(c.name) + " = ") != std::string::npos;
    // A log line is wanted exactly when the value was replaced: WARMSESSIONS 65 falls back to 8
    // and is logged, AUTOCOMMIT 0 is kept and must not be.
    EXPECT_EQ(logged, c.expected != c.value) << c.name << "\n" << f.conn.log();
  }
}

TEST(ServerConfig, WriteStoresEveryParameterAndReadsBack) {
  ConfigFixture f;
  auto rec = new_record();
  // Reading the empty table first fills the record with defaults, so the write has a value for the
  // parameters this test does not set.
  ASSERT_EQ(DB_server_config_read(f.conn.get(), 0, rec.get()), 0);
  rec->MAXBUFSIZE = 65536;
  // The write replaces this 0 with 64 both in the caller's record and in the stored row.
  rec->DEFAULTPRECISION = 0;
  rec->LOGFILEPOOLSIZE = 0;
  const char16_t temp[] = u"/var/tmp";
  // std::end of the array lies behind the terminating zero, so the terminator is copied too.
  std::copy(std::begin(temp), std::end(temp), rec->TEMP);
  _DB_ServerConfigError err{};
  ASSERT_EQ(DB_instance_load_svr_config_table(f.conn.get(), rec.get(), &err), 0) << f.conn.log();
  EXPECT_EQ(rec->DEFAULTPRECISION, 64);
  EXPECT_EQ(f.db.query("SELECT count(*) FROM tze.server_config"), std::vector<std::string>{"39"});
  EXPECT_EQ(f.db.query("SELECT num_prop_value FROM tze.server_config WHERE prop_name = 'DEFAULTPRECISION'"),
            std::vector<std::string>{"64"});
  // A second write goes through the update routine.
  rec->MAXBUFSIZE = 70000;
  ASSERT_EQ(DB_instance_load_svr_config_table(f.conn.get(), rec.get(), &err), 0) << f.conn.log();
  // A fresh record makes sure that the values compared below come from the table and not from rec.
  auto back = new_record();
  ASSERT_EQ(DB_server_config_read(f.conn.get(), 0, back.get()), 0);
  EXPECT_EQ(back->MAXBUFSIZE, 70000);
  EXPECT_EQ(narrow(back->TEMP), "/var/tmp");
  EXPECT_EQ(back->CONNECTIONS, rec->CONNECTIONS);
  EXPECT_EQ(back->MINBUFOBJECTS, rec->MINBUFOBJECTS);
}

TEST(ServerConfig, WriteWithoutRightsNamesTheParameter) {
  // The role is declared before the fixture, so it is destroyed after the database whose grants
  // name it; PostgreSQL refuses to drop a role while privileges still depend on it.
  TestRole user("svrcfg_user", "nosuperuser");
  ConfigFixture f;
  f.db.exec("GRANT CONNECT ON DATABASE \"" + f.db.name() + "\" TO \"" + user.name() + "\"");
  f.db.exec("GRANT USAGE ON SCHEMA tze TO \"" + user.name() + "\"");
  LayerConnection other(f.db, user.name(), user.password());
  ASSERT_TRUE(other.connected());
  auto rec = new_record();
  // The role can read the configuration; it is only the write that fails.
  ASSERT_EQ(DB_server_config_read(other.get(), 0, rec.get()), 0) << other.log();
  _DB_ServerConfigError err{};
  EXPECT_EQ(DB_instance_load_svr_config_table(other.get(), rec.get(), &err), TZE_NO_PERMISSIONS);
  // The error record holds the parameter being written when the call failed, with its value: here
  // CONNECTIONS and the default 64 from the read.
  EXPECT_EQ(narrow(err.name), "CONNECTIONS");
  EXPECT_EQ(err.num_value, 64);
  EXPECT_EQ(narrow(other->xerr.message), "Error executing stored procedure update_server_config");
  EXPECT_EQ(f.db.query("SELECT count(*) FROM tze.server_config"), std::vector<std::string>{"0"});
}

TEST(ServerConfig, MigrationRewritesOnlyWhenTheObsoleteRowIsThere) {
  ConfigFixture f;
  f.row("MAXBUFSIZE", 50000);
  _DB_ServerConfigError err{};
  // Without the obsolete row the call succeeds and leaves the single row alone; a rewrite would
  // have filled the table.
  ASSERT_EQ(DB_svr_config_table_migrate(f.conn.get(), &err), 0);
  EXPECT_EQ(f.db.query("SELECT count(*) FROM tze.server_config"), std::vector<std::string>{"1"});
  // The presence of this row is what sets off the rewrite.
  f.row("SESSIONLOGPOOLSIZE", 3);
  ASSERT_EQ(DB_svr_config_table_migrate(f.conn.get(), &err), 0) << f.conn.log();
  EXPECT_EQ(f.db.query("SELECT count(*) FROM tze.server_config WHERE prop_name = 'SESSIONLOGPOOLSIZE'"),
            std::vector<std::string>{"0"});
  // The rewrite stores the full set of 39 parameters, yet MAXBUFSIZE keeps its 50000 instead of
  // falling back to the default 32768.
  EXPECT_EQ(f.db.query("SELECT count(*) FROM tze.server_config"), std::vector<std::string>{"39"});
  EXPECT_EQ(f.db.query("SELECT num_prop_value FROM tze.server_config WHERE prop_name = 'MAXBUFSIZE'"),
            std::vector<std::string>{"50000"});
}

TEST(ServerConfig, MissingTable) {
  // The fixture is left out on purpose, since it would create the table. A missing table gives a
  // status of its own, unlike an empty one, which gives the defaults.
  TestDatabase db;
  LayerConnection conn(db);
  ASSERT_TRUE(conn.connected());
  auto rec = new_record();
  EXPECT_EQ(DB_server_config_read(conn.get(), 0, rec.get()), TZE_TABLE_NOEXIST);
  EXPECT_EQ(DB_instance_svr_config_table_exists(conn.get()), TZE_TABLE_NOEXIST);
}
