// db_services_dbtest.cpp: the services against PostgreSQL: DBMS clock, single-integer queries, bound IN lists,
// EXECUTE grants, statistics, generated names that PostgreSQL accepts as they are, and the keyset table a
// query description may name.
#include "core/db_services.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <ctime>

#include "core/db_stream.h"
#include "core/dbms_properties.h"
#include "core/object_naming.h"
#include "core/statement.h"
#include "test_connection.h"
#include "test_stream.h"

namespace {

using namespace pelmar::testing;

TEST(DbServicesDb, QueryWithAKeysetNeedsTheConnectionsKeysetTable) {
  TestDatabase db;
  LayerConnection conn(db);
  ASSERT_TRUE(conn.connected());
  conn->process_id = 41;
  TestStream stream_owner(conn.get());
  _DB_StreamRecord* stream = stream_owner.get();
  std::u16string table = u"parcels";
  char16_t* tables[] = {table.data()};
  _TZ_Construct construct{1, tables, nullptr};
  _TZ_KeysetRef keyset{};
  keyset.keyset_id = 7;
  _TZ_QueryInfo query{};
  query.construct = &construct;
  query.keyset = &keyset;

  EXPECT_EQ(db_set_queryinfo(stream, &query), TZE_KEYSET_NOT_CREATED);
  EXPECT_EQ(stream->query_build.query, nullptr);
  EXPECT_EQ(stream->keyset_id, -1);
  // A table of the name is not enough: the connection must have made it its keyset table.
  layer_exec(conn.get(), u"CREATE TEMP TABLE keyset_41 (keyset_id integer)");
  EXPECT_EQ(db_set_queryinfo(stream, &query), TZE_KEYSET_NOT_CREATED);
  _DB_KeysetRecord made{};
  std::u16string made_name = u"keyset_41";
  made_name.copy(made.table_name, made_name.size());
  conn->keyset = &made;
  struct Forget {
    _DB_InstanceRecord* c;
    ~Forget() { c->keyset = nullptr; }
  } forget{conn.get()};
  ASSERT_EQ(db_set_queryinfo(stream, &query), 0);
  EXPECT_EQ(stream->keyset_id, 7);
  EXPECT_EQ(stream->keyset_position, -1);
  ASSERT_NE(stream->keyset, nullptr);
  EXPECT_NE(stream->keyset, &keyset);  // the stream's own copy, not the client's record
  EXPECT_EQ(stream->keyset->keyset_id, 7);
  // Without a keyset reference nothing is asked and the stream's keyset is none.
  query.keyset = nullptr;
  ASSERT_EQ(db_set_queryinfo(stream, &query), 0);
  EXPECT_EQ(stream->keyset, nullptr);
  EXPECT_EQ(stream->keyset_id, -1);
}

TEST(DbServicesDb, DbmsClockIsReadOnceThenDerived) {
  TestDatabase db;
  LayerConnection conn(db);
  ASSERT_TRUE(conn.connected());
  conn->dbms_clock_offset = DB_DBMS_CLOCK_UNKNOWN;
  time_t first = 0;
  ASSERT_EQ(DB_dbms_current_time(conn.get(), &first), 0);
  EXPECT_LE(std::llabs(static_cast<long long>(first - time(nullptr))), 5);
  ASSERT_NE(conn->dbms_clock_offset, DB_DBMS_CLOCK_UNKNOWN);
  // A pretend skew proves the second call uses the kept offset and does not ask the DBMS.
  conn->dbms_clock_offset = 3600;
  time_t second = 0;
  ASSERT_EQ(DB_dbms_current_time(conn.get(), &second), 0);
  EXPECT_LE(std::llabs(static_cast<long long>(second - time(nullptr) - 3600)), 2);
}

TEST(DbServicesDb, FetchIntAnswersValueMissingTableAndNoRow) {
  TestDatabase db;
  LayerConnection conn(db);
  ASSERT_TRUE(conn.connected());
  int v = 0;
  ASSERT_EQ(db_fetch_int(conn.get(), u"SELECT 41 + 1", &v), 0);
  EXPECT_EQ(v, 42);
  EXPECT_EQ(db_fetch_int(conn.get(), u"SELECT 1 FROM no_such_table", &v), -37);
  EXPECT_EQ(db_fetch_int(conn.get(), u"SELECT 1 WHERE false", &v), -4);
}

TEST(DbServicesDb, BoundInListSelectsTheRowsAndAQuoteStaysAValue) {
  TestDatabase db;
  LayerConnection conn(db);
  ASSERT_TRUE(conn.connected());
  layer_exec(conn.get(), u"CREATE TABLE t (id integer, name varchar(20))");
  layer_exec(conn.get(), u"INSERT INTO t VALUES (3, 'c'), (4, 'it''s'), (5, 'e'), (6, 'f')");
  int count = 0, *values = nullptr;
  char16_t** markers = nullptr;
  char16_t* sql = nullptr;
  ASSERT_EQ(db_gen_bind_string(u"SELECT count(*)::integer FROM t WHERE id IN (3,5,6)", u"id", &count, &values,
                               &markers, &sql),
            0);
  {
    db::Statement st(conn.get());
    ASSERT_EQ(st.prepare(sql), 0);
    for (int i = 0; i < count; ++i) st.bind(int32_t(values[i]));
    ASSERT_EQ(st.fetch_one(), 0);
    EXPECT_EQ(st.int32(1), 3);
  }
  db_free_integer_bind_array(&values, markers, count);
  std::free(sql);

  // A text with a quote, bound as a wide value next to the markers, matches as data.
  db::Statement st(conn.get());
  ASSERT_EQ(st.prepare(u"SELECT id FROM t WHERE name = ?"), 0);
  st.bind(u"it's");
  ASSERT_EQ(st.fetch_one(), 0);
  EXPECT_EQ(st.int32(1), 4);
}

TEST(DbServicesDb, GrantExecuteQuotesNamesAndRefusesOtherKinds) {
  TestRole role("grantee");
  TestDatabase db;
  LayerConnection conn(db);
  ASSERT_TRUE(conn.connected());
  db.exec("CREATE SCHEMA IF NOT EXISTS tze; CREATE FUNCTION tze.f(integer) RETURNS integer LANGUAGE sql AS "
          "'SELECT $1'; REVOKE EXECUTE ON FUNCTION tze.f(integer) FROM PUBLIC");
  auto can = [&] {
    return db.query("SELECT has_function_privilege('" + role.name() + "', 'tze.f(integer)', 'EXECUTE')").at(0);
  };
  EXPECT_EQ(can(), "0");
  EXPECT_EQ(db_routine_grant_access(conn.get(), u"tze.f(integer)", 5, u16(role.name()).c_str(), 0), -66);
  EXPECT_EQ(db_routine_grant_access(conn.get(), u"tze.f(integer); DROP TABLE x", 1, u"public", 0), -66);
  ASSERT_EQ(db_routine_grant_access(conn.get(), u"tze.F(integer)", 1, u16(role.name()).c_str(), 1), 0)
      << pelmar::testing::narrow(conn->xerr.message);
  EXPECT_EQ(can(), "1");
}

TEST(DbServicesDb, GeneratedNamesWorkInPostgreSql) {
  TestDatabase db;
  LayerConnection conn(db);
  ASSERT_TRUE(conn.connected());
  db.exec("CREATE SCHEMA \"Odd \"\"Owner\"\"\"; CREATE SCHEMA IF NOT EXISTS tze");
  char16_t name[DB_SQL_NAME_LEN];
  ASSERT_EQ(db_sql_table_name(conn.get(), conn->database_name, u"\"Odd \"\"Owner\"\"\"", u"Order", name,
                              DB_SQL_NAME_LEN),
            0);
  layer_exec(conn.get(), u"CREATE TABLE " + std::u16string(name) + u" (\"user\" integer)");
  EXPECT_EQ(db.query("SELECT count(*) FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace "
                     "WHERE n.nspname = 'Odd \"Owner\"' AND c.relname = 'order'").at(0),
            "1");
  // Statistics on that table and a column whose name is a PostgreSQL keyword.
  const char16_t* cols[] = {u"user"};
  EXPECT_EQ(db_update_statistics(conn.get(), u"\"Odd \"\"Owner\"\"\".Order", cols, 1, DB_DDL_COMMIT), 0)
      << pelmar::testing::narrow(conn->xerr.message);
  EXPECT_EQ(db_update_statistics(conn.get(), u"otherdb:bob.t", nullptr, 0, DB_DDL_COMMIT), -162);
  EXPECT_EQ(db_update_statistics(conn.get(), nullptr, nullptr, 0, DB_DDL_COMMIT), 0);
  // A 63-byte derived table name is created whole: PostgreSQL would have cut a longer one silently.
  std::u16string user(63, u'u');
  db.exec("CREATE SCHEMA " + std::string(63, 'u'));
  ASSERT_EQ(db_make_tze_logfiles_table_name(conn.get(), nullptr, user.c_str(), name), 0);
  layer_exec(conn.get(), u"CREATE TABLE " + std::u16string(name) + u" (a integer)");
  EXPECT_EQ(db.query("SELECT length(relname) FROM pg_class WHERE relname LIKE 'uuu%tze_logfiles'").at(0), "63");
}

TEST(DbServicesDb, ReservedWordsCoverPostgreSql) {
  TestDatabase db;
  int count = 0;
  char16_t** list = nullptr;
  ASSERT_EQ(DB_dbms_get_reserved_keyword_list(&count, &list), 0);
  std::string words;
  for (int i = 0; i < count; ++i) words += "'" + pelmar::testing::narrow(list[i]) + "',";
  words.pop_back();
  DB_dbms_free_name_list(list, count);
  EXPECT_EQ(db.query("SELECT count(*) FROM pg_get_keywords() WHERE catcode IN ('R', 'T') AND upper(word) NOT IN (" +
                     words + ")").at(0),
            "0");
}

}  // namespace
