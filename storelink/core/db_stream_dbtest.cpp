// db_stream_dbtest.cpp: the statements a stream's close ends, on real cursors: the query builder's cursors
// by their open flags, the row-lock and versioned-update cursors, the shape and feature-array statements.
#include "core/db_stream.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "core/raw_statements.h"
#include "core/stmt_api.h"
#include "test_connection.h"
#include "test_stream.h"

using namespace pelmar::testing;

namespace {

// A cursor with a query executed on it, its result still open.
SQLHSTMT open_query(_DB_InstanceRecord* conn) {
  SQLHSTMT cur = SQL_NULL_HSTMT;
  EXPECT_EQ(db_open_parse(conn, nullptr, &cur, u"SELECT g FROM generate_series(1, 3) g"), 0);
  int rows = 0;
  EXPECT_EQ(db_odbc_execute_stmt(conn, &cur, 1, 1, &rows, DB_EXEC_FETCH_NO_COMMIT), 0);
  return cur;
}

}  // namespace

TEST(DbStreamDb, CloseEndsTheCursorsItsFlagsMarkOpenAndTheShapeStatements) {
  TestDatabase db;
  LayerConnection conn(db);
  ASSERT_TRUE(conn.connected());
  TestStream s_owner(conn.get());
  _DB_StreamRecord* s = s_owner.get();
  for (SQLHSTMT& c : s->query_build.cursors) c = open_query(conn.get());
  SQLHSTMT unflagged = s->query_build.cursors[1];
  s->query_build.cursor_open[0] = 1;
  s->query_build.cursor_open[2] = 1;  // covers cursors 2 and 3
  s->row_locks.cursor = open_query(conn.get());
  s->row_locks.cursor_open = 1;
  s->versioned_update = static_cast<_DB_VersionedUpdate*>(std::calloc(1, sizeof(_DB_VersionedUpdate)));
  s->versioned_update->cursor = open_query(conn.get());
  s->versioned_update->cursor_open = 1;
  s->feat.shape_stmt = open_query(conn.get());
  s->feat.array_stmt = open_query(conn.get());
  s->feat.array_buffer = std::malloc(32);
  s->feat.array_buffer_size = 32;

  DB_stream_close(s, 0, 0);
  EXPECT_TRUE(s->query_build.cursors[0] == SQL_NULL_HSTMT);
  EXPECT_TRUE(s->query_build.cursors[1] == unflagged);  // not marked open: not the close's to end
  EXPECT_TRUE(s->query_build.cursors[2] == SQL_NULL_HSTMT);
  EXPECT_TRUE(s->query_build.cursors[3] == SQL_NULL_HSTMT);
  for (int open : s->query_build.cursor_open) EXPECT_EQ(open, 0);
  EXPECT_TRUE(s->row_locks.cursor == SQL_NULL_HSTMT);
  EXPECT_EQ(s->row_locks.cursor_open, 0);
  EXPECT_EQ(s->versioned_update, nullptr);
  EXPECT_TRUE(s->feat.shape_stmt == SQL_NULL_HSTMT);
  EXPECT_TRUE(s->feat.array_stmt == SQL_NULL_HSTMT);
  EXPECT_EQ(s->feat.array_buffer, nullptr);
  EXPECT_EQ(s->feat.array_buffer_size, 32);  // sizes are reset only when everything is released
  DB_stream_free(s);
  EXPECT_EQ(s->feat.array_buffer_size, -1);

  // The connection is still usable, and the unflagged cursor still reads its rows.
  int rows = 0;
  EXPECT_EQ(db_odbc_fetch(&unflagged, 1, &rows), 0);
  db_close_cursor(&unflagged);
  EXPECT_EQ(db_execute_ddlsql(conn.get(), u"SELECT 1", 1, DB_DDL_COMMIT), 0);
}
