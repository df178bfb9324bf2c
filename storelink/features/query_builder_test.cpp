// query_builder_test.cpp: the statement builder's texts without a database, as golden strings: plain, shape,
// shape-attribute, row-id and aggregate items, joins, "*" expansion, log files, keysets, trailing clauses, the
// refusals; the rewriting of client clauses for versioned reads; select-list positions.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/db_services.h"
#include "core/layer_cache.h"
#include "core/layer_coordref.h"
#include "core/object_naming.h"
#include "query_internal.h"
#include "test_registry.h"
#include "test_stream.h"
#include "tze/tze_errors.h"
#include "tze/tze_string.h"

using namespace pelmar::testing;

namespace {

using U16 = std::u16string;

// Code units from 128 up come out as '?', so two different non-ASCII texts can compare equal after
// narrowing. The tests keep their identifiers and literals in ASCII, where the comparison is
// exact.
std::string narrow(const U16& s) {
  std::string out;
  for (char16_t c : s) out += char(c < 128 ? c : '?');
  return out;
}

// Copies at most cap - 1 units and always ends the field at its last unit, so an overlong name is
// cut instead of running on. The cap has to be the field's full size in units and at least 1,
// because cap - 1 is used as an index.
void put(char16_t* dst, const char16_t* src, size_t cap) {
  TZS_wstrncpy(dst, src, cap - 1);
  dst[cap - 1] = 0;
}

// Gives the same DDL time for every layer and every call, so no layer ever looks altered between
// two lookups within a test.
time_t fixed_stamp(void*, int, _DB_InstanceRecord*) { return 1000; }

class Builder : public ::testing::Test {
 protected:
  // The names set here are the ones the golden strings expect: unqualified tables come out under
  // "pelmar", and a gisdb: prefix means the current database. Process id 3 shows up in generated
  // table names such as keyset_3. The cache has to exist before add_layer can fill it.
  void SetUp() override {
    put(conn->current_user, u"pelmar", DB_USER_LEN);
    put(conn->database_name, u"gisdb", DB_DATABASE_LEN);
    conn->process_id = 3;
    // Registered: the layer table parcels (row ids kept by the system) and owners without a row-id column.
    registry.add(u"parcels", 11, TZ_REG_LAYER | TZ_REG_ROWID_COLUMN | TZ_REG_ROWID_SYSTEM,
                 {{u"objectid", 2, 4, 0x3}, {u"name", 5, 40, 0x4}, {u"cardinality", 2, 4, 0x4}, {u"shape", 8, 0, 0x4}});
    registry.add(u"owners", 12, 0, {{u"owner_name", 5, 20, 0x4}, {u"parcel_id", 2, 4, 0x4}});
    registry.Attach(conn.get());
    // Set after Attach, so this callback is the one in force whatever Attach installed.
    conn->callbacks.layer_get_time_of_last_DDL = fixed_stamp;
    // A failure here ends SetUp and the test body is not run, though TearDown still is.
    ASSERT_EQ(db_layers_cache_create(conn.get(), 5), 0);
    add_layer(1, u"parcels");
    add_layer(2, u"roads");  // a layer whose registration the session cannot read
  }
  void TearDown() override { db_free_layers_cache(conn.get()); }

  // The ASSERT inside leaves only this helper, so SetUp would go on to its next line after a
  // failure, with the test already marked as failed.
  void add_layer(int id, const char16_t* table) {
    _DB_LayerRecord rec{};
    ASSERT_EQ(db_coordref_create(&rec.coordref), 0);
    rec.layer_id = id;
    rec.privileges = 0x1e;
    put(rec.database_name, u"gisdb", TZ_REG_DATABASE_LEN);
    put(rec.owner, u"pelmar", TZ_REG_OWNER_LEN);
    put(rec.table_name, table, TZ_REG_TABLE_LEN);
    put(rec.spatial_column, u"shape", TZ_REG_COLUMN_LEN);
    _DB_LayerRecord* out = nullptr;
    EXPECT_EQ(db_layer_cache_copy(conn.get(), nullptr, &rec, &out, 1), 0);
    // The local record's coordrefs are released as soon as the cache call is done, and the tests
    // go on using the cached layer. The cache entry must therefore not depend on the coordref
    // created above.
    db_layer_record_free_coordrefs(&rec);
  }

  // An aggregate filled by position in the case tables: columns, tables, where, trailing, layer. A
  // query that should have no current layer must spell out nullptr for the last three, since
  // leaving the layer out selects parcels. The pointers are not owned; the tests pass string
  // literals.
  struct Q {
    std::vector<const char16_t*> columns;
    std::vector<const char16_t*> tables;
    const char16_t* where = nullptr;
    const char16_t* trailing = nullptr;
    const char16_t* layer = u"parcels";  // the stream's current layer, or null
  };

  // Builds the statement of q on a fresh stream: 0 and *sql, or the builder's code.
  int build(const Q& q, std::string* sql, _TZ_LogInfo* log = nullptr, _SV_StateSelectInfo* ssi = nullptr,
            _TZ_KeysetRef* keyset = nullptr, int* shape = nullptr) {
    // The strings and the caller are declared ahead of the stream, so they are destroyed after it
    // and stay valid for as long as it lives.
    std::vector<U16> cols(q.columns.begin(), q.columns.end()), tabs(q.tables.begin(), q.tables.end());
    std::vector<U16> clauses;
    if (q.trailing != nullptr) clauses.push_back(q.trailing);
    // A missing where text is passed as an empty string, so the builder sees no difference between
    // null and "" here.
    TestSelect select(cols, tabs, q.where != nullptr ? q.where : u"", clauses);
    _DB_StreamCaller caller{conn->current_user, "1_1"};
    TestStream s(conn.get(), nullptr, &caller);
    EXPECT_EQ(db_set_queryinfo(s.get(), select.get()), 0);
    // The keyset is attached by pointer, so the caller's object has to outlive the call. It is set
    // before the statement is made because the builder reads the keyset from the stream.
    if (keyset != nullptr) {
      s->keyset = keyset;
      s->keyset_id = keyset->keyset_id;
    }
    if (q.layer != nullptr) {
      U16 table = U16(u"pelmar.") + q.layer;
      // EXPECT is used throughout this helper because gtest's fatal ASSERT macros need a function
      // returning void, and this one returns the builder's code.
      EXPECT_EQ(DB_stream_set_layer(s.get(), table.c_str(), u"shape"), 0);
      put(s->attr.database, u"gisdb", 32);
      put(s->attr.owner, u"pelmar", 32);
      put(s->attr.table, q.layer, 160);
    }
    char16_t* statement = nullptr;
    int flag = 0;
    int status = S_make_sql_stmt(s.get(), ssi, log, &statement, &flag, 0);
    // When no statement comes back, *sql keeps what it held before. A test that reuses one string
    // across builds must check the status before it trusts the text.
    if (statement != nullptr) *sql = narrow(statement);
    // The builder hands over a heap buffer that the caller frees. After a refusal the pointer may
    // still be null, which free accepts.
    std::free(statement);
    if (shape != nullptr) *shape = flag;
    // Read while the stream still exists, since the stream is gone once this function returns. It
    // is stored after refusals too, so it always belongs to the latest build.
    rowid_index = s->query.rowid_column;
    return status;
  }

  // The registration of a registered table, as the session answers it.
  _TZ_Registration registration(const char16_t* table) {
    _TZ_Registration reg{};
    EXPECT_EQ(conn->callbacks.registration_get_by_name(conn->callbacks.server, table, &reg), 0);
    return reg;
  }
  // The log file pelmar.mylog over parcels (data id 7, layer 1); its flags are the caller's.
  _TZ_LogInfo parcels_log() {
    _TZ_LogInfo log{};
    put(log.name, u"pelmar.mylog", TZ_LOGNAME_LEN);
    put(log.target, u"gisdb:pelmar.parcels", TZ_LOGNAME_LEN);
    log.registration = registration(u"parcels");
    log.registration_id = 11;
    log.logfile_data_id = 7;
    log.layer_id = 1;
    return log;
  }

  OfflineConnection conn;
  TestRegistry registry;
  // Zero-based position of the row-id column in the select list of the latest build. The value -1
  // is both the start value and the builder's answer for a position it cannot tell.
  int rowid_index = -1;
};

// Plain items and where texts keep the client's spelling, while names the builder makes itself are
// quoted. For instance parcels.TZ_Xmin(shape) becomes tze.tz_xmin("parcels"."shape"), with the
// function in lower case and only the given qualifier kept. The shape flag is 1 only where the
// shape column itself is selected, directly or through a star; functions computed from the shape
// leave it 0.
TEST_F(Builder, StatementsOfEachQueryKind) {
  struct Case {
    const char* what;
    Q q;
    const char* sql;
    int shape;
  } cases[] = {
      {"plain columns and the shape", {{u"name", u"shape"}, {u"parcels"}},
       "select name, public.st_asbinary(\"shape\", 'NDR') \"shape\" from \"pelmar\".\"parcels\"", 1},
      {"qualified shape column", {{u"pelmar.parcels.shape"}, {u"parcels"}},
       "select public.st_asbinary(\"pelmar\".\"parcels\".\"shape\", 'NDR') \"shape\" "
       "from \"pelmar\".\"parcels\"", 1},
      {"a table without layer", {{u"owner_name", u"parcel_id"}, {u"owners"}, nullptr, nullptr, nullptr},
       "select owner_name, parcel_id from \"pelmar\".\"owners\"", 0},
      {"where text: blanks and WHERE dropped", {{u"name"}, {u"parcels"}, u"  WHERE name = 'x'"},
       "select name from \"pelmar\".\"parcels\" where (name = 'x')", 0},
      {"blank where text", {{u"name"}, {u"parcels"}, u" \t "}, "select name from \"pelmar\".\"parcels\"", 0},
      {"shape attributes", {{u"pelmar.parcels.tz_area(shape)", u"parcels.TZ_Xmin(shape)", u"st_numpoints(shape)"}, {u"parcels"}},
       "select tze.tz_area(\"pelmar\".\"parcels\".\"shape\"), tze.tz_xmin(\"parcels\".\"shape\"), "
       "tze.st_numpoints(shape) from \"pelmar\".\"parcels\"", 0},
      {"row-id and aggregate items", {{u"TZ_ROW_ID", u"count(*)"}, {u"parcels"}, nullptr, u"GROUP BY 1"},
       "select \"pelmar\".\"parcels\".\"objectid\" TZ_ROW_ID, count(*) from \"pelmar\".\"parcels\" GROUP BY 1", 0},
      {"join of two tables", {{u"parcels.name", u"owners.owner_name", u"shape"}, {u"parcels", u"pelmar.owners"},
                              u"parcels.objectid = owners.parcel_id"},
       "select parcels.name, owners.owner_name, public.st_asbinary(\"shape\", 'NDR') \"shape\" "
       "from \"pelmar\".\"parcels\", \"pelmar\".\"owners\" where (parcels.objectid = owners.parcel_id)", 1},
      {"star of one table", {{u"*"}, {u"parcels"}},
       "select \"objectid\", \"name\", \"pelmar\".\"parcels\".\"cardinality\", "
       "public.st_asbinary(\"shape\", 'NDR') \"shape\" from \"pelmar\".\"parcels\"", 1},
      {"star of one table without layer", {{u"*"}, {u"owners"}, nullptr, nullptr, nullptr},
       "select \"owner_name\", \"parcel_id\" from \"pelmar\".\"owners\"", 0},
      {"star over a join: the other tables' stars, then the layer's columns", {{u"*"}, {u"owners", u"parcels"}},
       "select \"pelmar\".\"owners\".*, \"pelmar\".\"parcels\".\"objectid\", \"pelmar\".\"parcels\".\"name\", "
       "\"pelmar\".\"parcels\".\"cardinality\", "
       "public.st_asbinary(\"pelmar\".\"parcels\".\"shape\", 'NDR') \"shape\" "
       "from \"pelmar\".\"owners\", \"pelmar\".\"parcels\"", 1},
      {"qualified star after other items", {{u"owners.owner_name", u"parcels.*"}, {u"owners", u"parcels"}},
       "select owners.owner_name, \"parcels\".\"objectid\", \"parcels\".\"name\", \"parcels\".\"cardinality\", "
       "public.st_asbinary(\"parcels\".\"shape\", 'NDR') \"shape\" "
       "from \"pelmar\".\"owners\", \"pelmar\".\"parcels\"", 1},
      {"trailing clause", {{u"name"}, {u"parcels"}, u"name > 'a'", u"ORDER BY name DESC"},
       "select name from \"pelmar\".\"parcels\" where (name > 'a') ORDER BY name DESC", 0},
  };
  for (const Case& c : cases) {
    std::string sql;
    int shape = -1;
    // A refused statement stops the whole loop, as there would be no text to compare. A wrong text
    // or flag is only recorded, and the remaining cases still run.
    ASSERT_EQ(build(c.q, &sql, nullptr, nullptr, nullptr, &shape), 0) << c.what;
    EXPECT_EQ(sql, c.sql) << c.what;
    EXPECT_EQ(shape, c.shape) << c.what;
  }
}

// The row id is found under either spelling: TZ_ROW_ID as the second item gives position 1, and
// the plain column objectid as the first gives 0. Among the refusals, the code depends on the
// registration: owners, registered without a row-id column, gives TZE_INVALID_ROWID_COLUMN, while
// roads and the unregistered signs give TZE_ROWID_COLUMN_MISSING.
TEST_F(Builder, RowIdItemPositionAndRefusals) {
  std::string sql;
  ASSERT_EQ(build({{u"name", u"TZ_ROW_ID"}, {u"parcels"}}, &sql), 0);
  EXPECT_EQ(rowid_index, 1);
  ASSERT_EQ(build({{u"objectid", u"name"}, {u"parcels"}}, &sql), 0);
  EXPECT_EQ(rowid_index, 0);
  // A table's star stands for columns the builder cannot count: the position is left to the describe.
  ASSERT_EQ(build({{u"owners.*", u"TZ_ROW_ID"}, {u"owners", u"parcels"}}, &sql), 0);
  EXPECT_EQ(rowid_index, -1);

  struct Case {
    const char* what;
    Q q;
    int code;
  } cases[] = {
      {"row id of a layer whose registration has none", {{u"TZ_ROW_ID"}, {u"roads"}, nullptr, nullptr, u"roads"},
       TZE_ROWID_COLUMN_MISSING},
      {"row id without any layer", {{u"TZ_ROW_ID"}, {u"owners"}, nullptr, nullptr, nullptr},
       TZE_INVALID_ROWID_COLUMN},
      {"row id of an unregistered table without one of its own", {{u"TZ_ROW_ID"}, {u"signs"}, nullptr, nullptr, nullptr},
       TZE_ROWID_COLUMN_MISSING},
      {"row id of a table that is not queried", {{u"pelmar.roads.TZ_ROW_ID"}, {u"parcels"}},
       TZE_INVALID_ROWID_COLUMN},
      {"a where text that leaves its parentheses", {{u"name"}, {u"parcels"}, u"name = 'a') OR (1 = 1"},
       TZE_INVALID_SQL},
      {"a comment in a select item", {{u"name -- x"}, {u"parcels"}}, TZE_INVALID_SQL},
      {"a second statement in the trailing clause", {{u"name"}, {u"parcels"}, nullptr, u"ORDER BY 1; DROP TABLE x"},
       TZE_INVALID_SQL},
      {"a table of another database", {{u"name"}, {u"otherdb:pelmar.parcels"}}, TZE_INVALID_DATABASE},
  };
  // The where case has as many opening as closing parentheses: wrapped by the builder it would
  // read (name = 'a') OR (1 = 1). Counting them at the end would not notice it; the depth has to
  // be followed from left to right.
  for (const Case& c : cases) EXPECT_EQ(build(c.q, &sql), c.code) << c.what;
}

// The log file adds an IN condition after the client's parenthesised where text. Tables that hold
// several log files are narrowed by logfile_data_id, whose value is bound later through the
// connection's pending fields. A standalone table of its own needs neither the filter nor a bind.
// A nonzero pool id takes precedence over the named data table: pool 2 reads tze_logpool_2
// although pelmar_tze_logdata3_1 is set.
TEST_F(Builder, LogFileRestrictions) {
  _TZ_LogInfo log = parcels_log();
  struct Case {
    const char* what;
    int flags;
    int pool;
    const char16_t* column;
    const char16_t* data_table;
    const char* where;
    bool bound;
  } cases[] = {
      {"layer log file", TZ_LOG_LAYER, 0, u"", u"",
       "where (name > 'a') and \"pelmar\".\"parcels\".\"objectid\" IN (SELECT DISTINCT LF_.tze_row_id FROM "
       "\"pelmar\".\"pelmar_tze_logfile_data\" LF_ WHERE LF_.logfile_data_id = ?)",
       true},
      {"named column log file", TZ_LOG_NAMED_COLUMN, 0, u"cardinality", u"",
       "where (name > 'a') and \"pelmar\".\"parcels\".\"cardinality\" IN (SELECT DISTINCT LF_.tze_row_id FROM "
       "\"pelmar\".\"pelmar_tze_logfile_data\" LF_ WHERE LF_.logfile_data_id = ?)",
       true},
      {"standalone table without pool", TZ_LOG_STANDALONE, 0, u"", u"pelmar_tze_logdata3_1",
       "where (name > 'a') and \"pelmar\".\"parcels\".\"objectid\" IN (SELECT DISTINCT LF_.tze_row_id FROM "
       "\"pelmar\".\"pelmar_tze_logdata3_1\" LF_)",
       false},
      {"standalone table of the pool", TZ_LOG_STANDALONE, 2, u"", u"pelmar_tze_logdata3_1",
       "where (name > 'a') and \"pelmar\".\"parcels\".\"objectid\" IN (SELECT DISTINCT LF_.tze_row_id FROM "
       "\"tze\".\"tze_tze_logpool_2\" LF_ WHERE LF_.logfile_data_id = ?)",
       true},
      {"session log file", TZ_LOG_SESSION, 0, u"", u"",
       "where (name > 'a') and \"pelmar\".\"parcels\".\"objectid\" IN (SELECT DISTINCT LF_.tze_row_id FROM "
       "\"pelmar\".\"pelmar_tze_session3\" LF_ WHERE LF_.logfile_data_id = ?)",
       true},
  };
  // The data table follows the log files' own storage rules (the standalone table of session 3).
  log.session_tag = 3;
  for (const Case& c : cases) {
    // One log record serves all cases, so each field that varies is written again on every pass,
    // empty names included. A field left out here would carry over from the case before.
    log.flags = c.flags;
    log.pool_table_id = c.pool;
    put(log.column_name, c.column, TZ_LOGCOLUMN_LEN);
    put(log.logfile_data_table, c.data_table, TZ_LOGNAME_LEN);
    put(log.logfile_data_owner, u"pelmar", TZ_LOGDB_LEN);
    // The connection lives across the loop. Without this reset, the standalone case that expects 0
    // and 0 would be checked against the 1 and 7 left by the case before it.
    conn->pending_log_bind = 0;
    conn->pending_log_data_id = 0;
    std::string sql;
    ASSERT_EQ(build({{u"name"}, {u"parcels"}, u"name > 'a'"}, &sql, &log), 0) << c.what;
    EXPECT_EQ(sql, "select name from \"pelmar\".\"parcels\" " + std::string(c.where)) << c.what;
    EXPECT_EQ(conn->pending_log_bind, c.bound ? 1 : 0) << c.what;
    EXPECT_EQ(conn->pending_log_data_id, c.bound ? 7 : 0) << c.what;
  }
  // A named-column log file whose target table a select item names: the item of the log file's own id column.
  log.flags = TZ_LOG_NAMED_COLUMN;
  log.pool_table_id = 0;
  put(log.column_name, u"cardinality", TZ_LOGCOLUMN_LEN);
  put(log.logfile_data_table, u"", TZ_LOGNAME_LEN);
  {
    std::string sql;
    ASSERT_EQ(build({{u"pelmar.parcels.name"}, {u"parcels"}}, &sql, &log), 0);
    // Compares only the text before the first " from ", as the restriction that follows is already
    // covered by the loop.
    EXPECT_EQ(sql.substr(0, sql.find(" from ")),
              "select pelmar.parcels.name, \"pelmar\".\"parcels\".\"cardinality\"");
  }
  // A plain log file over a table without layer: the table's own row-id column; its star stays a star.
  log.flags = TZ_LOG_NEEDS_ROWID;
  log.pool_table_id = 0;
  put(log.target, u"pelmar.owners", TZ_LOGNAME_LEN);
  // The record still carries the registration of parcels, so its row-id column is replaced by one
  // that owners has. With no client where text, the restriction follows "where" directly, without
  // a leading "and".
  put(log.registration.rowid_column, u"parcel_id", TZ_REG_COLUMN_LEN);
  std::string sql;
  ASSERT_EQ(build({{u"owner_name", u"*"}, {u"owners"}, nullptr, nullptr, nullptr}, &sql, &log), 0);
  EXPECT_EQ(sql, "select owner_name, \"pelmar\".\"owners\".* from \"pelmar\".\"owners\" where "
                 "\"pelmar\".\"owners\".\"parcel_id\" IN (SELECT DISTINCT LF_.tze_row_id FROM "
                 "\"pelmar\".\"pelmar_tze_logfile_data\" LF_ WHERE LF_.logfile_data_id = ?)");
}

// A log file restricts the rows a query reads: no client text may read past it. Set operations, further
// items, sub-selects and conditions that go on with the builder's where text are refused before any statement is
// made; a trailing clause that only orders or groups stays.
TEST_F(Builder, ClientTextsCannotReadPastALogFile) {
  _TZ_LogInfo log = parcels_log();
  log.flags = TZ_LOG_LAYER;
  struct Case {
    const char* what;
    Q q;
    int code;
  } cases[] = {
      {"an ordering", {{u"name"}, {u"parcels"}, u"name > 'a'", u"ORDER BY name"}, 0},
      {"a grouping", {{u"name", u"count(*)"}, {u"parcels"}, nullptr, u"GROUP BY name HAVING count(*) > ?"}, 0},
      {"a union in the trailing clause", {{u"name"}, {u"parcels"}, nullptr, u"UNION SELECT name FROM pelmar.parcels"},
       TZE_INVALID_SQL},
      {"a union of all rows, ordered", {{u"name"}, {u"parcels"}, u"name > 'a'",
                                        u"UNION ALL SELECT name FROM pelmar.parcels ORDER BY 1"}, TZE_INVALID_SQL},
      {"an except in the trailing clause", {{u"name"}, {u"parcels"}, nullptr, u"EXCEPT SELECT 'x'"}, TZE_INVALID_SQL},
      {"a trailing clause that goes on with the where text", {{u"name"}, {u"parcels"}, nullptr, u"OR true"},
       TZE_INVALID_SQL},
      {"a sub-select in the ordering", {{u"name"}, {u"parcels"}, nullptr,
                                        u"ORDER BY (SELECT max(objectid) FROM pelmar.parcels)"}, TZE_INVALID_SQL},
      {"a union in a select item", {{u"name FROM pelmar.parcels UNION SELECT name"}, {u"parcels"}}, TZE_INVALID_SQL},
      {"two items in one", {{u"name, cardinality"}, {u"parcels"}}, TZE_INVALID_SQL},
      {"a labelled item", {{u"name AS label"}, {u"parcels"}}, TZE_INVALID_SQL},
      {"a sub-select item over the whole table",
       {{u"(SELECT string_agg(name, ',') FROM pelmar.parcels)"}, {u"parcels"}}, TZE_INVALID_SQL},
      {"an array of the whole table", {{u"ARRAY(SELECT objectid FROM pelmar.parcels)"}, {u"parcels"}},
       TZE_INVALID_SQL},
      {"a union in the where text", {{u"name"}, {u"parcels"}, u"true UNION SELECT name FROM pelmar.parcels"},
       TZE_INVALID_SQL},
      {"a where text that orders", {{u"name"}, {u"parcels"}, u"true ORDER BY 1"}, TZE_INVALID_SQL},
  };
  for (const Case& c : cases) {
    std::string sql;
    // The statement is added to the message so that a text accepted by mistake can be read in the
    // failure output. The string is fresh for each case and stays empty on a refusal.
    EXPECT_EQ(build(c.q, &sql, &log), c.code) << c.what << ": " << sql;
    // A return code of 0 alone would also pass if the restriction had been dropped, so an accepted
    // statement must still contain it.
    if (c.code == 0) { EXPECT_NE(sql.find("LF_.logfile_data_id = ?"), std::string::npos) << c.what; }
  }
}

// The keyset is read as a derived table KS placed first in the from list. DISTINCT keeps an id
// stored twice from doubling the joined rows. Keyset id 5 does not appear in the text, only as a
// parameter, while the 3 in keyset_3 is the connection's process id. The join pairs the keyset's
// column id with the table's key_column objectid.
TEST_F(Builder, KeysetJoinsTheKeysetTable) {
  _TZ_KeysetRef ks{};
  ks.keyset_id = 5;
  put(ks.column, u"id", 32);
  put(ks.table, u"parcels", 226);
  put(ks.key_column, u"objectid", 32);
  std::string sql;
  ASSERT_EQ(build({{u"name"}, {u"parcels"}, u"name > 'a'"}, &sql, nullptr, nullptr, &ks), 0);
  EXPECT_EQ(sql, "select name from (SELECT DISTINCT \"id\" FROM \"keyset_3\" WHERE keyset_id = ?) KS, "
                 "\"pelmar\".\"parcels\" where (name > 'a') and (KS.\"id\" = \"pelmar\".\"parcels\".\"objectid\")");
}

// A versioned table is replaced in the from list by a sub-select that carries the entry's alias.
// Registration id 11 names the tables it reads, d11 and a11, and only the columns listed in the
// entry are selected.
TEST_F(Builder, VersionedReadsReadTheStateSelectClause) {
  _SV_StateSelectTable entry{};
  put(entry.table_name, u"pelmar.parcels", TZ_REG_TABLE_LEN);
  entry.registration_id = 11;
  put(entry.alias, u"V__11", 16);
  put(entry.rowid_column, u"objectid", TZ_REG_COLUMN_LEN);
  // The entry takes pointers to writable text, so the name lives in a local array. The entry only
  // points to it, and both must last through every build below.
  char16_t name[] = u"name";
  char16_t* names[] = {name};
  entry.column_names = names;
  entry.column_count = 1;
  _SV_StateSelectInfo ssi{};
  ssi.kind = 2;
  ssi.tables = &entry;
  ssi.table_count = 1;
  std::string sql;
  ASSERT_EQ(build({{u"name"}, {u"parcels"}}, &sql, nullptr, &ssi), 0);
  // rfind with start position 0 can match only at the beginning, so this is a prefix test. The
  // long clause is checked by its landmarks instead of as one golden string.
  EXPECT_EQ(sql.rfind("select name from  ( SELECT /*+AVOID_FULL(b)*/ b.\"name\" ", 0), 0u) << sql;
  EXPECT_NE(sql.find("FROM \"pelmar\".\"d11\" dd"), std::string::npos) << sql;
  EXPECT_NE(sql.find(" UNION ALL  SELECT /*+AVOID_FULL(a)*/a.\"name\"  FROM  \"pelmar\".\"a11\" a "),
            std::string::npos) << sql;
  // The last 8 characters are " ) V__11", which shows that nothing follows the alias when the
  // query has neither a where text nor a trailing clause.
  EXPECT_EQ(sql.substr(sql.size() - 8), " ) V__11") << sql;
  // A kind with no clause (a difference the session cannot read) is not read plainly instead.
  ssi.kind = 16;
  EXPECT_EQ(build({{u"name"}, {u"parcels"}}, &sql, nullptr, &ssi), TZE_NOT_IMPLEMENTED);
  // Kind 0 reads the tables plainly.
  ssi.kind = 0;
  EXPECT_EQ(build({{u"name"}, {u"parcels"}}, &sql, nullptr, &ssi), 0);
  // The string last held the versioned statement, since the refusal wrote nothing to it, so a
  // build that failed to write its text would be noticed here.
  EXPECT_EQ(sql, "select name from \"pelmar\".\"parcels\"");
}

// Qualifiers are matched without regard to case and may carry an owner or a database: B. and
// gisdb:pelmar.b. both become V__4. A name without an owner is matched by table name alone,
// provided just one entry has it.
TEST(UserClause, QualifiersBecomeVersionAliases) {
  OfflineConnection conn;
  put(conn->database_name, u"gisdb", DB_DATABASE_LEN);
  _SV_StateSelectTable entries[3] = {};
  const char16_t* names[] = {u"pelmar.a", u"pelmar.b", u"other.a"};
  const char16_t* aliases[] = {u"V__3", u"V__4", u"V__5"};
  for (int i = 0; i < 3; ++i) {
    put(entries[i].table_name, names[i], TZ_REG_TABLE_LEN);
    entries[i].registration_id = 3 + i;
    put(entries[i].alias, aliases[i], 16);
  }
  _SV_StateSelectInfo ssi{};
  ssi.kind = 2;
  ssi.tables = entries;
  struct Case {
    int tables;
    const char16_t* in;
    const char16_t* out;
  } cases[] = {
      {2, u"pelmar.a.x = B.y AND gisdb:pelmar.b.z > 1", u"V__3.x = V__4.y AND V__4.z > 1"},
      // Whole names only, and never inside a literal.
      {2, u"xa.y = 'pelmar.a.x' AND ab.c = a.d", u"xa.y = 'pelmar.a.x' AND ab.c = V__3.d"},
      // Two entries share the table name a: a bare a. stays as written.
      {3, u"a.x = other.a.y AND pelmar.a.z = 1", u"a.x = V__5.y AND V__3.z = 1"},
  };
  for (const Case& c : cases) {
    // The count decides how many entries are seen. With 2, other.a is out of sight and a.d becomes
    // V__3.d; with 3, a bare a could mean V__3 or V__5, so only names with an owner are rewritten.
    ssi.table_count = c.tables;
    // The clause is passed by address and may be replaced by a longer or shorter text, so it has
    // to be a heap string. Whatever the pointer holds afterwards is the caller's to free.
    char16_t* clause = TZS_wstrdup(c.in);
    ASSERT_EQ(db_parse_user_clause(conn.get(), &clause, &ssi, u"pelmar"), 0);
    EXPECT_EQ(narrow(clause), narrow(c.out));
    std::free(clause);
  }
  // A read that is not versioned keeps the clause.
  ssi.kind = 0;
  char16_t* clause = TZS_wstrdup(u"pelmar.a.x = 1");
  ASSERT_EQ(db_parse_user_clause(conn.get(), &clause, &ssi, u"pelmar"), 0);
  EXPECT_EQ(narrow(clause), "pelmar.a.x = 1");
  std::free(clause);
}

// The five commas counted are those after a, f(b, c), 'x,y', "q,r" and g(h(i, j)). The one in h(i,
// j) sits two parentheses deep, so depth has to be tracked as a number, not as a flag. The count
// equals the zero-based position of the last item: k is item 5.
TEST(SelectList, CommasCountOutsideCallsAndQuotes) {
  EXPECT_EQ(db_count_list_commas(u"select a"), 0);
  EXPECT_EQ(db_count_list_commas(u"select a, f(b, c), 'x,y', \"q,r\", g(h(i, j)), k"), 5);
}

}  // namespace
