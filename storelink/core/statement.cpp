// statement.cpp: the RAII statement over the statement record (statement.h).
#include "core/statement.h"

#include <cstring>

#include "core/stmt_api.h"
#include "pg_codec.h"

namespace db {

namespace {

// Column `col` of the current row as the server sent it (see db_stmt_column_field).
struct Field {
  const char* data = nullptr;
  SQLLEN length = 0;
  uint32_t oid = 0;
  int format = 0;
};

// The handle is tested first, so a statement that was never prepared answers false without a call
// into the statement layer.
bool read_field(SQLHSTMT stmt, int col, Field* f) {
  return stmt != SQL_NULL_HSTMT &&
         db_stmt_column_field(stmt, SQLUSMALLINT(col), &f->data, &f->length, &f->oid, &f->format) == SQL_SUCCESS;
}

}  // namespace

Statement::Statement(_DB_InstanceRecord* conn, On which) : conn_(conn) {
  if (which == On::Secondary)
    db_cli_init2(conn, &rec_);
  else
    db_cli_init(conn, &rec_);
}

Statement::~Statement() { db_cli_free(&rec_); }

// The calls that report errors pass their code through here. The first failure stays in `status_`
// and makes later prepares, binds and executions do nothing, so a chain can be written without
// checks and tested at its end. TZE_FINISHED is returned but not stored, since running out of rows
// is no failure. The expected code is stored like the others; it just leaves the connection's
// extended error alone.
int Statement::fail(int code) {
  if (status_ == 0 && code != 0 && code != TZE_FINISHED) {
    status_ = code;
    if (code != expected_failure_) db_cli_set_xerr(conn_, &rec_);
  }
  return code;
}

int Statement::prepare(const char16_t* sql) {
  if (status_ != 0) return status_;
  return fail(db_cli_prepare_stmt(&rec_, sql));
}

// Takes effect at the next execution and outlasts reset(), as do the other settings made this way.
Statement& Statement::few_rows() {
  few_rows_ = true;
  return *this;
}

Statement& Statement::prepared_stream() {
  prepared_stream_ = true;
  return *this;
}

Statement& Statement::no_savepoint() {
  rec_.no_savepoint = 1;
  return *this;
}

Statement& Statement::ends_transaction(bool unflushed) {
  // 2 asks for an unflushed commit, 1 for a plain one, 0 for none. execute() passes it on, and so
  // does execute_array() through it; execute_rows() and the deferred form do not.
  ends_transaction_ = unflushed ? 2 : 1;
  return *this;
}

// The binds end here. After a failure nothing more is bound, but the value objects are still
// created.
Statement& Statement::bind_value(SQLSMALLINT c_type, SQLSMALLINT sql_type, SQLULEN column_size, void* buf,
                                 SQLLEN size, SQLLEN* ind) {
  if (status_ == 0) fail(db_cli_bind_by_pos(&rec_, c_type, sql_type, column_size, buf, size, ind));
  return *this;
}

Statement& Statement::bind(int32_t v) {
  // The bind keeps the addresses of the value and its indicator, so `values_` must not move its
  // elements when more are added.
  Value& x = values_.emplace_back();
  x.i32 = v;
  return bind_value(SQL_C_SLONG, SQL_INTEGER, 0, &x.i32, 0, &x.ind);
}

Statement& Statement::bind(int64_t v) {
  Value& x = values_.emplace_back();
  x.i = v;
  return bind_value(SQL_C_SBIGINT, SQL_BIGINT, 0, &x.i, 8, &x.ind);
}

Statement& Statement::bind(double v) {
  Value& x = values_.emplace_back();
  x.d = v;
  return bind_value(SQL_C_DOUBLE, SQL_DOUBLE, 0, &x.d, 8, &x.ind);
}

Statement& Statement::bind(std::u16string_view text) {
  Value& x = values_.emplace_back();
  // Copied, so the caller's text may go before the execution.
  x.text = text;
  // The indicator counts bytes: "abc" gives 6, with a buffer length of 4 units including the
  // terminator. An empty text gives 0 and so stays apart from null.
  x.ind = SQLLEN(x.text.size() * 2);
  // Column size and length in units; the record doubles them for wide characters.
  return bind_value(SQL_C_WCHAR, SQL_WVARCHAR, x.text.size() + 1, x.text.data(), SQLLEN(x.text.size() + 1), &x.ind);
}

Statement& Statement::bind(const char16_t* text) {
  // Needed before the view is built, because a string view cannot be made from a null pointer.
  if (text == nullptr) return bind_null(SQL_WVARCHAR);
  return bind(std::u16string_view(text));
}

Statement& Statement::bind(const SQL_TIMESTAMP_STRUCT& ts) {
  Value& x = values_.emplace_back();
  x.ts = ts;
  return bind_value(SQL_C_TYPE_TIMESTAMP, SQL_TYPE_TIMESTAMP, 26, &x.ts, SQLLEN(sizeof x.ts), &x.ind);
}

Statement& Statement::bind_bytes(const void* data, size_t size) {
  Value& x = values_.emplace_back();
  x.bytes.assign(static_cast<const char*>(data), size);
  // The length comes from the indicator, so zero bytes inside the data are kept.
  x.ind = SQLLEN(size);
  return bind_value(SQL_C_BINARY, SQL_LONGVARBINARY, size, x.bytes.data(), SQLLEN(size), &x.ind);
}

Statement& Statement::bind_null(SQLSMALLINT sql_type) {
  Value& x = values_.emplace_back();
  x.ind = SQL_NULL_DATA;
  bool character = sql_type == SQL_CHAR || sql_type == SQL_VARCHAR || sql_type == SQL_WCHAR ||
                   sql_type == SQL_WVARCHAR || sql_type == SQL_LONGVARCHAR || sql_type == SQL_WLONGVARCHAR;
  // A null still needs a C type that goes with its SQL type: wide characters for the character
  // types, a 64-bit integer for the rest. The indicator makes it null, and the buffer's content
  // does not matter.
  return bind_value(character ? SQL_C_WCHAR : SQL_C_SBIGINT, sql_type, 1, &x.i, 8, &x.ind);
}

// Binds the caller's own memory without a copy, for instance the columns of an array execution. It
// must stay in place until the statement has run.
Statement& Statement::bind_buffer(SQLSMALLINT c_type, SQLSMALLINT sql_type, SQLULEN column_size, void* buf,
                                  SQLLEN size, SQLLEN* ind) {
  return bind_value(c_type, sql_type, column_size, buf, size, ind);
}

Statement& Statement::define(SQLSMALLINT c_type, void* buf, SQLLEN size, SQLLEN* ind) {
  if (status_ == 0) fail(db_cli_define_by_pos(&rec_, c_type, buf, size, ind));
  return *this;
}

int Statement::execute_array(size_t rows) {
  if (status_ != 0) return status_;
  // No rows means no execution, since a parameter set size of 0 is not a usable array.
  if (rows == 0) return 0;
  db_stmt_set_attr(rec_.hstmt, SQL_ATTR_PARAMSET_SIZE, SQLULEN(rows));
  int status = execute();
  // Set back on failure too; otherwise the next execution would read the single values as an
  // array.
  db_stmt_set_attr(rec_.hstmt, SQL_ATTR_PARAMSET_SIZE, 1);
  return status;
}

int Statement::execute_array_deferred(size_t rows, void (*settle)(void*), void* arg, bool* sent,
                                      const char* commit_tail) {
  *sent = false;
  if (status_ != 0) return status_;
  if (rows == 0) return 0;
  db_stmt_set_attr(rec_.hstmt, SQL_ATTR_PARAMSET_SIZE, SQLULEN(rows));
  db_stmt_set_commit_tail(rec_.hstmt, commit_tail);
  int pending = 0;
  int status = db_cli_execute_deferred(&rec_, 1, settle, arg, &pending);
  db_stmt_set_attr(rec_.hstmt, SQL_ATTR_PARAMSET_SIZE, 1);
  *sent = pending != 0;
  // An array that touched no rows is a success, as in the other executions.
  if (status == TZE_NO_DATA) status = 0;
  return fail(status);
}

int Statement::finish_array() {
  // `status_` is not tested first, so a deferred execution is finished even after an earlier
  // failure. fail() then keeps the older code.
  int status = db_cli_finish_deferred(&rec_, 1);
  if (status == TZE_NO_DATA) status = 0;
  return fail(status);
}

int Statement::commit_tail_outcome() { return db_stmt_commit_tail_outcome(rec_.hstmt); }

void Statement::pump() { db_stmt_pump(rec_.hstmt); }

void Statement::encode_ahead(size_t rows) { db_stmt_encode_ahead(rec_.hstmt, SQLULEN(rows)); }

int Statement::execute_rows(int rows) {
  if (status_ != 0) return status_;
  if (few_rows_) db_stmt_set_attr(rec_.hstmt, DB_ATTR_WHOLE_RESULT, 1);
  int status = db_cli_execute_stmt(&rec_, rows);
  if (status == TZE_NO_DATA) status = 0;
  return fail(status);
}

int Statement::rows() { return db_cli_get_num_rows(&rec_); }

// Makes the statement ready for new values without preparing it again, and forgets an earlier
// failure.
void Statement::reset() {
  db_cli_close(&rec_);
  db_cli_reset_bind_params(&rec_);
  if (rec_.hstmt != SQL_NULL_HSTMT) db_stmt_reset_params(rec_.hstmt);
  // Comes after the binds are dropped, because they point into these values.
  values_.clear();
  status_ = 0;
}

int Statement::execute() {
  if (status_ != 0) return status_;
  if (few_rows_) db_stmt_set_attr(rec_.hstmt, DB_ATTR_WHOLE_RESULT, 1);
  if (prepared_stream_) db_stmt_set_attr(rec_.hstmt, DB_ATTR_PREPARED_STREAM, 1);
  if (ends_transaction_ != 0) db_stmt_set_attr(rec_.hstmt, DB_ATTR_ENDS_TRANSACTION, ends_transaction_);
  int status = db_cli_execute_stmt(&rec_, 1);
  // An update or delete that matches nothing must not put the statement into its failed state.
  if (status == TZE_NO_DATA) status = 0;
  return fail(status);
}

int Statement::fetch() {
  if (status_ != 0) return status_;
  return fail(db_cli_fetch(&rec_));
}

int Statement::fetch_one() {
  // Set before execute(), which reads it, and left set for later executions.
  few_rows_ = true;
  int status = execute();
  return status == 0 ? fetch() : status;
}

// The general way to a column. A failed read is answered to the caller but not kept in `status_`,
// so the statement goes on.
SQLRETURN Statement::read(int col, SQLSMALLINT c_type, void* buf, SQLLEN size, SQLLEN* ind) {
  *ind = SQL_NULL_DATA;
  if (status_ != 0 || rec_.hstmt == SQL_NULL_HSTMT) return SQL_ERROR;
  return db_stmt_read_column(rec_.hstmt, SQLUSMALLINT(col), c_type, buf, size, ind);
}

bool Statement::is_null(int col) {
  char probe = 0;
  SQLLEN ind = 0;
  // A buffer of size 0 asks just for the indicator. A read that fails counts as null.
  SQLRETURN rc = read(col, SQL_C_BINARY, &probe, 0, &ind);
  return rc == SQL_ERROR || ind == SQL_NULL_DATA;
}

// Integers read once a row in many loops: a binary integer field converts in place (a null has no data and
// takes the general path, which answers 0).
template <typename Int>
Int Statement::read_integer(int col, SQLSMALLINT c_type) {
  Int v = 0;
  Field f;
  if (status_ == 0 && read_field(rec_.hstmt, col, &f) &&
      pg_fixed_to_c(f.oid, f.format, f.data, int(f.length), c_type, &v, nullptr))
    return v;
  SQLLEN ind = 0;
  // Null and a failed read both answer 0, so is_null() is needed to tell them from a stored 0.
  return SQL_SUCCEEDED(read(col, c_type, &v, SQLLEN(sizeof v), &ind)) && ind != SQL_NULL_DATA ? v : 0;
}

int32_t Statement::int32(int col) { return read_integer<int32_t>(col, SQL_C_SLONG); }

int64_t Statement::int64(int col) { return read_integer<int64_t>(col, SQL_C_SBIGINT); }

double Statement::real(int col) {
  double v = 0;
  SQLLEN ind = 0;
  return SQL_SUCCEEDED(read(col, SQL_C_DOUBLE, &v, 8, &ind)) && ind != SQL_NULL_DATA ? v : 0;
}

SQL_TIMESTAMP_STRUCT Statement::timestamp(int col) {
  SQL_TIMESTAMP_STRUCT v{};
  SQLLEN ind = 0;
  // The reset drops whatever a failed conversion may have written.
  if (!SQL_SUCCEEDED(read(col, SQL_C_TYPE_TIMESTAMP, &v, SQLLEN(sizeof v), &ind)) || ind == SQL_NULL_DATA) v = {};
  return v;
}

// A value is read into a local area first, which holds most values whole (each read decodes and converts the
// value again); a longer one is read once more into a string of its length.
template <typename Text>
Text Statement::read_whole(int col, SQLSMALLINT c_type) {
  using Unit = typename Text::value_type;
  constexpr size_t kShortUnits = 128;
  Text out;
  SQLLEN ind = 0;
  Unit first[kShortUnits];
  SQLRETURN rc = read(col, c_type, first, SQLLEN(sizeof first), &ind);
  // An empty value, a null and a failed read all give an empty result.
  if (!SQL_SUCCEEDED(rc) || ind == SQL_NULL_DATA || ind <= 0) return out;
  const bool terminated = c_type != SQL_C_BINARY;
  const size_t units = size_t(ind) / sizeof(Unit);
  // 127 characters and their terminator just fit into 128 units, while a text of 128 needs the
  // second read. Bytes have no terminator, so 128 of them still fit.
  if (units + (terminated ? 1 : 0) <= kShortUnits) return Text(first, units);
  // Includes room for the terminator, which the resize after the read cuts off again.
  out.resize(units + (terminated ? 1 : 0));
  rc = read(col, c_type, out.data(), SQLLEN(out.size() * sizeof(Unit)), &ind);
  out.resize(SQL_SUCCEEDED(rc) ? size_t(ind) / sizeof(Unit) : 0);
  return out;
}

// A character column's UTF-8 goes straight into the string, converted once (most texts read are such columns,
// often once a row); every other type takes the general conversion to its text form.
std::u16string Statement::text(int col) {
  std::u16string out;
  Field f;
  if (status_ != 0 || !read_field(rec_.hstmt, col, &f)) return out;
  if (f.oid != PG_TEXT && f.oid != PG_VARCHAR && f.oid != PG_BPCHAR)
    return read_whole<std::u16string>(col, SQL_C_WCHAR);
  // A null has no positive length, so it leaves the text empty just as an empty value does.
  if (f.length > 0) pg_utf8_to_utf16(std::string_view(f.data, size_t(f.length)), &out);
  return out;
}
std::string Statement::bytes(int col) { return read_whole<std::string>(col, SQL_C_BINARY); }

// Answers the value's length, or -1 for a null or a failed read. The length can exceed `size` when
// the value was cut, so compare the two before using the buffer.
SQLLEN Statement::bytes_into(int col, void* buf, size_t size) {
  SQLLEN ind = 0;
  const SQLRETURN rc = read(col, SQL_C_BINARY, buf, SQLLEN(size), &ind);
  return SQL_SUCCEEDED(rc) && ind != SQL_NULL_DATA && ind >= 0 ? ind : -1;
}

// Gives a pointer to the column's bytes instead of copying them. On false, `data` and `length` are
// left unset.
bool Statement::bytes_view(int col, const unsigned char** data, SQLLEN* length) {
  if (status_ != 0 || rec_.hstmt == SQL_NULL_HSTMT) return false;
  const void* p = nullptr;
  SQLLEN n = SQL_NULL_DATA;
  if (!SQL_SUCCEEDED(db_stmt_column_bytes(rec_.hstmt, SQLUSMALLINT(col), &p, &n)) || p == nullptr) return false;
  *data = static_cast<const unsigned char*>(p);
  *length = n;
  return true;
}

// Has to come before the call that may fail, because the extended error is filled at the moment of
// the failure.
Statement& Statement::expect_failure(int code) {
  expected_failure_ = code;
  return *this;
}

long Statement::row_count() {
  // Stays -1 when there is no statement to ask.
  SQLLEN rows = -1;
  if (rec_.hstmt != SQL_NULL_HSTMT) db_stmt_row_count(rec_.hstmt, &rows);
  return long(rows);
}

}  // namespace db
