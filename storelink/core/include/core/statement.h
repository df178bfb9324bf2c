// statement.h: one statement of the layer as a C++ object over the statement record: prepare, bind by
// value, execute, fetch one row or every row, read the current row's columns. A failure fills the
// connection's extended error (as db_cli_set_xerr does) and the record is freed on every path.
//
//   db::Statement st(conn);
//   st.prepare(u"SELECT name FROM t WHERE id = ?");
//   st.bind(int32_t(7));
//   int status = st.execute();
//   while (status == 0 && (status = st.fetch()) == 0) use(st.text(1));
//   if (status == TZE_FINISHED) status = 0;
//
// Codes are the layer's (0, TZE_FINISHED at the end of the rows, or a negative TZ_ERROR_CODES value). After
// the first failure every later call answers that failure, so a chain of calls needs one test at its end.
// One thread at a time, like the connection it runs on.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

#include "core/cli_record.h"
#include "tze/tze_errors.h"

namespace db {

enum class On { Primary, Secondary };

class Statement {
 public:
  explicit Statement(_DB_InstanceRecord* conn, On which = On::Primary);
  ~Statement();
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  int prepare(const char16_t* sql);
  int prepare(const std::u16string& sql) { return prepare(sql.c_str()); }
  // The statement returns few rows: read its result whole, in the execute's round trip.
  Statement& few_rows();
  // The statement is a query kept and run again and again: its rows stream, yet from its second run it is a named
  // prepared statement (DB_ATTR_PREPARED_STREAM).
  Statement& prepared_stream();
  // The caller ends the transaction on any failure: no statement savepoint.
  Statement& no_savepoint();
  // The statement is the last of its transaction: its execute commits in the same round trip (read whole, no
  // savepoint). A failure of the statement or of the COMMIT is the execute's, and the transaction is rolled
  // back. The caller's commit that follows costs nothing. `unflushed`: when the transaction holds this statement
  // alone, its commit does not wait for the WAL flush (rows whose loss in a server crash harms nobody).
  Statement& ends_transaction(bool unflushed = false);

  // Binds the next parameter by value: the statement keeps a copy.
  Statement& bind(int32_t v);
  Statement& bind(int64_t v);
  Statement& bind(double v);
  Statement& bind(std::u16string_view text);
  Statement& bind(const char16_t* text);  // null binds NULL
  Statement& bind(const SQL_TIMESTAMP_STRUCT& ts);
  Statement& bind_bytes(const void* data, size_t size);
  Statement& bind_null(SQLSMALLINT sql_type);
  // Binds the next parameter to the caller's buffer (read at each execute; arrays column-wise, see
  // cli_record.h): for held statements executed many times and for parameter arrays.
  Statement& bind_buffer(SQLSMALLINT c_type, SQLSMALLINT sql_type, SQLULEN column_size, void* buf, SQLLEN size,
                         SQLLEN* ind);
  // Binds the next result column to the caller's buffer (written at each fetch; row arrays column-wise).
  Statement& define(SQLSMALLINT c_type, void* buf, SQLLEN size, SQLLEN* ind = nullptr);

  int execute();
  // Executes with `rows` parameter rows in the bound buffers (a parameter array).
  int execute_array(size_t rows);
  // As execute_array, without waiting for the server where the rows go through COPY: *sent is then true and
  // finish_array() gives the outcome; settle(arg) runs first when anything else uses the connection before.
  // With a commit tail (db_stmt_set_commit_tail; null none), a COPY sent so carries it and the COMMIT in its flight.
  int execute_array_deferred(size_t rows, void (*settle)(void*), void* arg, bool* sent,
                             const char* commit_tail = nullptr);
  int finish_array();
  // After finish_array: what became of the commit tail (db_stmt_commit_tail_outcome).
  int commit_tail_outcome();
  // Passes more of a deferred array's data to the server, without waiting.
  void pump();
  // Encodes the first `rows` bound rows for the next execute_array* while an earlier array is in flight
  // (db_stmt_encode_ahead): the buffers must not change until then.
  void encode_ahead(size_t rows);
  // Executes for row arrays: each fetch delivers up to `rows` rows into the defined columns (see rows()).
  int execute_rows(int rows);
  // Rows the last fetch delivered.
  int rows();
  // Ends the result and forgets the parameters and their values; the text stays prepared (a held statement
  // is bound and executed again). Clears a failure, so the statement can serve again.
  void reset();
  // The next row: 0, TZE_FINISHED at the end, or the failure.
  int fetch();
  // Executes and fetches the one row expected: 0, TZE_FINISHED when there is none, or the failure.
  int fetch_one();
  // Executes and calls row() for each row until it answers non-zero (that answer is returned). 0 at the end.
  template <typename RowFn>
  int for_each_row(RowFn&& row);

  // The current row's column `col` (from 1). A NULL reads as 0, an empty text or no bytes.
  bool is_null(int col);
  int32_t int32(int col);
  int64_t int64(int col);
  double real(int col);
  std::u16string text(int col);
  std::string bytes(int col);
  // The column's bytes copied straight into buf (at most size of them): the value's whole length, or -1 for a NULL
  // or a failure. A length above size says the value did not fit.
  SQLLEN bytes_into(int col, void* buf, size_t size);
  // The column's bytes where the current row holds them (a bytea read in binary), valid until the next fetch or
  // reset: true with *data and *length, false for a null, another type or form, or no row (nothing is recorded:
  // the caller reads the value another way).
  bool bytes_view(int col, const unsigned char** data, SQLLEN* length);
  SQL_TIMESTAMP_STRUCT timestamp(int col);

  // Rows affected by the last execute; the status of the first failure (0 when none).
  long row_count();
  int status() const { return status_; }
  _DB_CliRecord* record() { return &rec_; }

  // A failure with `code` is one the caller expects (a table that may not exist yet): it is answered and
  // kept like any other, but the connection's extended error stays as it was.
  Statement& expect_failure(int code);

 private:
  struct Value {
    int32_t i32 = 0;
    int64_t i = 0;
    double d = 0;
    std::u16string text;
    std::string bytes;
    SQL_TIMESTAMP_STRUCT ts{};
    SQLLEN ind = 0;
  };
  int fail(int code);
  SQLRETURN read(int col, SQLSMALLINT c_type, void* buf, SQLLEN size, SQLLEN* ind);
  template <typename Text>
  Text read_whole(int col, SQLSMALLINT c_type);
  template <typename Int>
  Int read_integer(int col, SQLSMALLINT c_type);
  Statement& bind_value(SQLSMALLINT c_type, SQLSMALLINT sql_type, SQLULEN column_size, void* buf, SQLLEN size,
                        SQLLEN* ind);

  _DB_InstanceRecord* conn_;
  _DB_CliRecord rec_;
  std::deque<Value> values_;  // stable addresses for the bound copies
  int status_ = 0;
  bool few_rows_ = false;
  bool prepared_stream_ = false;
  int ends_transaction_ = 0;  // DB_ATTR_ENDS_TRANSACTION's value: 0, 1, or 2 for an unflushed commit
  int expected_failure_ = 0;
};

template <typename RowFn>
int Statement::for_each_row(RowFn&& row) {
  int status = execute();
  while (status == 0 && (status = fetch()) == 0)
    if (int r = row(); r != 0) return r;
  return status == TZE_FINISHED ? 0 : status;
}

}  // namespace db
