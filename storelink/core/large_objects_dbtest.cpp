// large_objects_dbtest.cpp: large-object values written through the staging record into a bytea column
// and read back whole, NULL values included.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "core/cli_record.h"
#include "core/large_objects.h"
#include "test_connection.h"

using namespace pelmar::testing;

namespace {

// Writes small, NULL, large and empty values through the staging record and reads them back
// through a single reused record. The helper stages a value, binds lo_pointer with pointer_len as
// its indicator, and executes; a null value pointer stands for NULL. The test then compares
// lengths seen by the database and the bytes returned by the fetch loop.
int write_row(_DB_InstanceRecord* conn, int id, const std::string* value) {
  auto* lo = static_cast<_DB_CliLoRecord*>(std::calloc(1, sizeof(_DB_CliLoRecord)));
  int status = db_cli_lo_allocate(conn, lo, DB_LO_CREATE);
  std::string copy = value != nullptr ? *value : std::string();
  if (value != nullptr) {
    // Set after db_cli_lo_allocate, which resets data_len to -1.
    lo->data = copy.data();
    lo->data_len = SQLLEN(copy.size());
  } else {
    lo->data_len = -1;
  }
  if (status == 0) status = db_cli_lo_create(lo, DB_LO_CREATE);
  _DB_CliRecord rec;
  db_cli_init(conn, &rec);
  SQLINTEGER key = id;
  if (status == 0) status = db_cli_prepare_stmt(&rec, u"INSERT INTO blobs (id, v) VALUES (?, ?)");
  if (status == 0) status = db_cli_bind_by_pos(&rec, SQL_C_SLONG, SQL_INTEGER, 0, &key, 0, nullptr);
  // pointer_len is bound by address, so at execution it gives the length or marks NULL.
  if (status == 0)
    status = db_cli_bind_by_pos(&rec, SQL_C_BINARY, SQL_LONGVARBINARY, SQLULEN(lo->pointer_size), lo->lo_pointer,
                                lo->pointer_size, &lo->pointer_len);
  if (status == 0) status = db_cli_execute_stmt(&rec, 1);
  db_cli_free(&rec);
  db_cli_lo_close(lo);
  db_cli_lo_free(lo, 0);  // the data belongs to `copy`
  return status;
}

}  // namespace

TEST(LargeObjectsDb, BytesRoundTripThroughByteaIncludingNullAndLarge) {
  TestDatabase db;
  LayerConnection conn(db);
  ASSERT_TRUE(conn.connected());
  layer_exec(conn.get(), u"CREATE TABLE blobs (id integer PRIMARY KEY, v bytea)");
  // The explicit length keeps the bytes after the embedded zero; without it the string would end
  // at "ab".
  std::string small("ab\0cd", 5);
  std::string large(300000, '\0');
  // The pattern repeats after 251 bytes, so a chunk lost or shifted at a power-of-two boundary
  // shows up. The size also exceeds the initial 4096-byte buffer.
  for (size_t i = 0; i < large.size(); ++i) large[i] = char(i * 7 % 251);
  ASSERT_EQ(write_row(conn.get(), 1, &small), 0) << narrow(conn->xerr.message);
  ASSERT_EQ(write_row(conn.get(), 2, nullptr), 0);
  ASSERT_EQ(write_row(conn.get(), 3, &large), 0);
  std::string empty;
  ASSERT_EQ(write_row(conn.get(), 4, &empty), 0);
  EXPECT_EQ(db_commit_ddlsql(conn.get()), 0);
  // NULL has no length and comes back as an empty string, while the empty value has length 0.
  EXPECT_EQ(db.query("SELECT length(v) FROM blobs ORDER BY id"),
            (std::vector<std::string>{"5", "", "300000", "0"}));

  auto* lo = static_cast<_DB_CliLoRecord*>(std::calloc(1, sizeof(_DB_CliLoRecord)));
  ASSERT_EQ(db_cli_lo_allocate(conn.get(), lo, DB_LO_READ), 0);
  _DB_CliRecord rec;
  db_cli_init(conn.get(), &rec);
  ASSERT_EQ(db_cli_prepare_stmt(&rec, u"SELECT v FROM blobs ORDER BY id"), 0);
  ASSERT_EQ(db_cli_execute_stmt(&rec, 1), 0);
  // In this order NULL follows a short value and the empty one follows 300000 bytes, so stale
  // contents or lengths would be noticed.
  const std::string* expected[] = {&small, nullptr, &large, &empty};
  for (const std::string* want : expected) {
    ASSERT_EQ(db_cli_fetch(&rec), 0);
    ASSERT_EQ(db_cli_lo_get_value(lo, &rec, 1), 0);
    ASSERT_EQ(db_cli_lo_create(lo, DB_LO_READ), 0);
    size_t n = want != nullptr ? want->size() : 0;
    ASSERT_EQ(lo->object_size, int(n));
    EXPECT_EQ(lo->data[n], 0);
    if (want != nullptr) {
      EXPECT_EQ(std::memcmp(lo->data, want->data(), n), 0);
    } else {
      EXPECT_EQ(lo->pointer_len, SQL_NULL_DATA);
    }
    db_cli_lo_close(lo);
  }
  EXPECT_EQ(db_cli_fetch(&rec), -4);
  db_cli_free(&rec);
  // In read mode the record allocated data itself, so it is freed here.
  db_cli_lo_free(lo, 1);
}
