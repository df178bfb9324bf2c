// keyset_tables_dbtest.cpp: the connection's keyset table made once, ids handed out in order, a keyset's rows
// deleted alone, the table dropped only under its own name, and made again with ids from 1.
#include "catalog/keyset_tables.h"

#include <gtest/gtest.h>

#include <string>

#include "core/object_naming.h"
#include "core/statement.h"
#include "test_catalog.h"
#include "tze/tze_errors.h"

using namespace pelmar::testing;

namespace {

class KeysetTables : public CatalogDb {
 protected:
  void SetUp() override {
    CatalogDb::SetUp();
    conn->process_id = 77;
  }
  void TearDown() override {
    db_keyset_release(conn.get());
    CatalogDb::TearDown();
  }
  // A number read through the connection itself: the keyset table is its temporary table.
  int64_t count(const std::u16string& sql) {
    db::Statement st(conn.get());
    st.prepare(sql);
    EXPECT_EQ(st.fetch_one(), 0) << conn.log();
    return st.int64(1);
  }
  int keys(int id) {
    return int(count(u"SELECT count(*) FROM keyset_77 WHERE keyset_id = " + u16(std::to_string(id))));
  }
};

TEST_F(KeysetTables, LifeOfTheConnectionsKeysetTable) {
  int32_t id = 0;
  EXPECT_EQ(DB_keysettable_get_keyset_id(conn.get(), &id), TZE_KEYSET_TABLE_NOEXIST);
  EXPECT_EQ(DB_keysettable_delete_keyset(conn.get(), 1), TZE_KEYSET_TABLE_NOEXIST);
  EXPECT_EQ(DB_keysettable_remove(conn.get(), u"keyset_77"), TZE_KEYSET_TABLE_NOEXIST);
  EXPECT_EQ(DB_keysettable_create(conn.get(), nullptr), TZE_FAILURE);

  char16_t name[DB_KEYSET_NAME_LEN] = {0}, again[DB_KEYSET_NAME_LEN] = {0};
  ASSERT_EQ(DB_keysettable_create(conn.get(), name), 0) << conn.log();
  EXPECT_EQ(narrow(name), "keyset_77");
  ASSERT_EQ(DB_keysettable_create(conn.get(), again), 0);
  EXPECT_EQ(narrow(again), "keyset_77");
  EXPECT_EQ(count(u"SELECT count(*) FROM pg_indexes WHERE tablename = 'keyset_77' AND indexname LIKE 'keyset_77_idx_'"),
            4);
  // Named bare or by the session user, it is the session's temporary table; another owner's table of the name is not.
  char16_t sql[DB_SQL_NAME_LEN];
  const std::u16string refs[] = {u"keyset_77", u"KEYSET_77", u16(user()) + u".keyset_77"};
  for (const std::u16string& ref : refs) {
    ASSERT_EQ(db_sql_table_name_from_reference(conn.get(), ref.c_str(), sql, DB_SQL_NAME_LEN), 0);
    EXPECT_EQ(narrow(sql), "pg_temp.\"keyset_77\"") << narrow(ref.c_str());
  }
  ASSERT_EQ(db_sql_table_name_from_reference(conn.get(), u"other.keyset_77", sql, DB_SQL_NAME_LEN), 0);
  EXPECT_EQ(narrow(sql), "\"other\".\"keyset_77\"");

  int32_t first = 0, second = 0;
  ASSERT_EQ(DB_keysettable_get_keyset_id(conn.get(), &first), 0);
  ASSERT_EQ(DB_keysettable_get_keyset_id(conn.get(), &second), 0);
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 2);
  layer_exec(conn.get(), u"INSERT INTO keyset_77 (keyset_id, long_val, str_val, dbl_val, date_val) VALUES "
                         u"(1, 5, 'a', 1.5, '2024-01-02 03:04:05'), (1, 6, NULL, NULL, NULL), (2, 7, 'b', 0, NULL)");
  ASSERT_EQ(DB_keysettable_delete_keyset(conn.get(), 1), 0) << conn.log();
  EXPECT_EQ(keys(1), 0);
  EXPECT_EQ(keys(2), 1);
  // An id never handed out still runs the delete while others are outstanding.
  EXPECT_EQ(DB_keysettable_delete_keyset(conn.get(), 9), 0);

  // Only the connection's own keyset table is dropped.
  layer_exec(conn.get(), u"CREATE TABLE precious (id integer)");
  EXPECT_EQ(DB_keysettable_remove(conn.get(), u"precious"), TZE_INVALID_PARAM_VALUE);
  EXPECT_EQ(count(u"SELECT count(*) FROM pg_class WHERE relname = 'precious'"), 1);
  EXPECT_EQ(keys(2), 1);
  EXPECT_EQ(DB_keysettable_remove(conn.get(), nullptr), TZE_FAILURE);
  ASSERT_EQ(DB_keysettable_remove(conn.get(), u"KEYSET_77"), 0) << conn.log();
  EXPECT_EQ(count(u"SELECT count(*) FROM pg_class WHERE relname = 'keyset_77'"), 0);
  EXPECT_EQ(DB_keysettable_get_keyset_id(conn.get(), &id), TZE_KEYSET_TABLE_NOEXIST);

  // Made again after an attempt that stopped half-way (its table and first index made): the rest is made.
  layer_exec(conn.get(), u"CREATE TEMP TABLE keyset_77 (keyset_id integer NOT NULL, long_val integer, "
                         u"str_val varchar(255), dbl_val double precision, date_val timestamp(0))");
  layer_exec(conn.get(), u"CREATE INDEX keyset_77_idx1 ON keyset_77 (long_val)");
  ASSERT_EQ(DB_keysettable_create(conn.get(), name), 0) << conn.log();
  EXPECT_EQ(count(u"SELECT count(*) FROM pg_indexes WHERE tablename = 'keyset_77'"), 4);
  ASSERT_EQ(DB_keysettable_get_keyset_id(conn.get(), &id), 0);
  EXPECT_EQ(id, 1);
}

}  // namespace
