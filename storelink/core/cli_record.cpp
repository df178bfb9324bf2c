// cli_record.cpp: life cycle of the statement record (init, prepare, bind, execute, fetch, free) over the
// layer's statement calls (stmt_api.h). Each failure becomes one TZ_ERROR_CODES value here and is logged
// here; callers only pass it on.
#include "core/cli_record.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "core/connect.h"
#include "core/error_report.h"
#include "core/stmt_api.h"
#include "tze/tze_errors.h"
#include "tze/tze_string.h"

namespace {

bool ok(SQLRETURN rc) { return SQL_SUCCEEDED(rc); }

// Logs "<fn>: <native>, <state>\n<fn>: <message>\n" and answers -409 or -51.
int log_and_map(_DB_CliRecord* rec, const char* fn, int flag = 0) {
  // Both the log text and the lost-connection test read the record's diagnostics, so db_cli_error
  // has to run before this.
  TZS_print_tzeerr(rec->errlog, flag, "%s: %d, %U\n%s: %U\n", fn, rec->native_code, rec->sqlstate, fn, rec->message);
  return db_cli_connection_failed(rec) ? TZE_DBMS_CONNECTION_LOST : TZE_DBMS_ERROR;
}

// Binds the parameter after the last one bound. Callers therefore bind in marker order or move the
// position with db_cli_set_bind_pos first; the position advances even when the bind fails.
int bind_param(_DB_CliRecord* rec, SQLSMALLINT io, SQLSMALLINT c_type, SQLSMALLINT sql_type, SQLULEN column_size,
               SQLPOINTER buffer, SQLLEN buffer_length, SQLLEN* ind, const char* fn) {
  SQLUSMALLINT pos = SQLUSMALLINT(++rec->bind_pos);
  if (c_type == SQL_C_WCHAR) {
    // Callers give character sizes in char16_t units, and both sizes are doubled on the way down:
    // a buffer of 32 units is passed as 64 bytes.
    column_size *= 2;
    buffer_length *= 2;
  } else if (c_type == SQL_C_SBIGINT) {
    // The size of a 64-bit integer is fixed, so the caller's length is ignored.
    buffer_length = 8;
  }
  // No indicator: the record's default slots say "not null" (numeric) and "null-terminated" (character);
  // the statement reads a missing indicator the same way, also for every row of a parameter array.
  SQLRETURN rc = db_stmt_bind_param(rec->hstmt, pos, io, c_type, sql_type, column_size, 0, buffer, buffer_length, ind);
  if (ok(rc)) return 0;
  db_cli_error(rec);
  return log_and_map(rec, fn);
}

// The code of a record's failure: a secondary whose open was refused for the login (-9) or found the database
// gone (-409) says so; any other failure is a DBMS error.
int open_failure_code(const _DB_CliRecord* rec) {
  return rec->open_failure == TZE_INVALID_USER || rec->open_failure == TZE_DBMS_CONNECTION_LOST ? rec->open_failure
                                                                                                : TZE_DBMS_ERROR;
}

}  // namespace

extern "C" {

// Overwrites the record without freeing anything, so one that still holds a statement must go
// through db_cli_free first. The handle of the current connection is copied, and a later change of
// conn->current does not move the record.
_DB_InstanceRecord* db_cli_init(_DB_InstanceRecord* conn, _DB_CliRecord* rec) {
  std::memset(rec, 0, sizeof *rec);
  rec->hdbc = conn->current.hdbc;
  // No statement exists yet, so errors are read from the connection until db_cli_allocate switches
  // the kind.
  rec->diag_kind = SQL_HANDLE_DBC;
  rec->char_ind = SQL_NTS;
  rec->errlog = conn->errlog;
  rec->conn = conn;
  return conn;
}

// Ties the record to the secondary connection. A failed open is not reported by the return value,
// which is conn either way; it comes out of the first db_cli_allocate or db_cli_prepare_stmt.
_DB_InstanceRecord* db_cli_init2(_DB_InstanceRecord* conn, _DB_CliRecord* rec) {
  if (const int status = db_secondary_use(conn); status != 0) {
    // No connection: the record keeps the connect's diagnostics and code, which its first call answers.
    db_cli_init(conn, rec);
    // The null handle is how db_cli_allocate recognises the failed open, so it must replace the
    // handle that db_cli_init has just copied.
    rec->hdbc = SQL_NULL_HDBC;
    rec->open_failure = status;
    rec->native_code = conn->xerr.native_code;
    TZS_wstrncpy(rec->message, conn->xerr.message, DB_MESSAGE_LEN - 1);
    TZS_wstrncpy(rec->sqlstate, conn->xerr.detail, DB_SQLSTATE_LEN - 1);
    return conn;
  }
  db_cli_init(conn, rec);
  // The record has its own copy of the handle by now, so current can go back to the primary and
  // later records are not drawn to the secondary.
  conn->current = conn->primary;
  return conn;
}

int db_cli_allocate(_DB_CliRecord* rec) {
  // A statement already there is reused, so preparing again on the same record allocates nothing.
  if (rec->hstmt != SQL_NULL_HSTMT) return 0;
  if (rec->hdbc == SQL_NULL_HDBC) {
    // The connection could not be opened (db_cli_init2): its diagnostics are the record's.
    TZS_print_tzeerr(rec->errlog, 0, "%s: %d, %U\n%s: %U\n", "db_cli_allocate", rec->native_code, rec->sqlstate,
                     "db_cli_allocate", rec->message);
    return open_failure_code(rec);
  }
  SQLRETURN rc = db_stmt_alloc(rec->hdbc, &rec->hstmt);
  if (!ok(rc)) {
    // Back to null, so that a later call tries again and db_cli_free does not release a handle
    // that was never given.
    rec->hstmt = SQL_NULL_HSTMT;
    db_cli_error(rec);  // diagnostics kind is still the connection
    return log_and_map(rec, "db_cli_allocate");
  }
  // From here on db_cli_error reads the statement's diagnostics, not the connection's.
  rec->diag_kind = SQL_HANDLE_STMT;
  if (rec->conn != nullptr && rec->conn->trace != nullptr) rec->conn->trace->stmts_allocated++;
  return 0;
}

int db_cli_prepare_stmt(_DB_CliRecord* rec, const char16_t* sql) {
  int status = db_cli_allocate(rec);
  if (status != 0) return status;
  rec->diag_kind = SQL_HANDLE_STMT;
  // The text goes to the server with the execute, so faults of the text (a missing table) come from there.
  SQLRETURN rc = db_stmt_prepare(rec->hstmt, sql);
  if (ok(rc)) {
    rec->prepared = 1;
  } else {
    // Must come before the tests below, which go by the SQLSTATE and native code stored in the
    // record.
    db_cli_error(rec);
    // A dead connection must read as lost here too, or the session would go on without its DBMS.
    if (db_cli_current_error(rec, "S0002")) status = TZE_TABLE_NOEXIST;
    else if (db_cli_connection_failed(rec)) status = TZE_DBMS_CONNECTION_LOST;
    else status = TZE_DBMS_ERROR;
  }
  // Every prepare, failed or not, sets the statement kind the next execute counts by.
  if (rec->conn != nullptr) db_trace_prepare_hook(rec->conn, sql);
  return status;
}

int db_cli_bind_by_pos(_DB_CliRecord* rec, SQLSMALLINT c_type, SQLSMALLINT sql_type, SQLULEN column_size,
                       SQLPOINTER buffer, SQLLEN buffer_length, SQLLEN* ind) {
  return bind_param(rec, SQL_PARAM_INPUT, c_type, sql_type, column_size, buffer, buffer_length, ind,
                    "db_cli_bind_by_pos");
}

// Input and output parameters share bind_pos, so they are numbered together in the order of their
// markers.
int db_cli_bind_output_by_pos(_DB_CliRecord* rec, SQLSMALLINT c_type, SQLSMALLINT sql_type, SQLULEN column_size,
                              SQLPOINTER buffer, SQLLEN buffer_length, SQLLEN* ind) {
  return bind_param(rec, SQL_PARAM_OUTPUT, c_type, sql_type, column_size, buffer, buffer_length, ind,
                    "db_cli_bind_output_by_pos");
}

int db_cli_define_by_pos(_DB_CliRecord* rec, SQLSMALLINT c_type, SQLPOINTER buffer, SQLLEN size, SQLLEN* ind) {
  // Result columns have a counter of their own, independent of bind_pos. Unlike in bind_param, the
  // size of a character buffer is passed on as given.
  SQLUSMALLINT pos = SQLUSMALLINT(++rec->define_pos);
  // No indicator: the statement keeps one per row of its own (the record's single define slot cannot serve
  // a row array).
  SQLRETURN rc = db_stmt_bind_col(rec->hstmt, pos, c_type, buffer, size, ind);
  if (ok(rc)) return 0;
  db_cli_error(rec);
  return log_and_map(rec, "db_cli_define_by_pos");
}

// Makes the next bind use position n. One less is stored because bind_param increments first: n =
// 3 stores 2. The answer is 1 for accepted and 0 for refused, the reverse of the status codes
// elsewhere.
int db_cli_set_bind_pos(_DB_CliRecord* rec, int n) {
  if (n <= 0) return 0;
  rec->bind_pos = n - 1;
  return 1;
}

int db_cli_set_define_pos(_DB_CliRecord* rec, int n) {
  if (n <= 0) return 0;
  rec->define_pos = n - 1;
  return 1;
}

// Only the record's numbering and default slots start again; no call is made on the statement
// itself.
void db_cli_reset_bind_params(_DB_CliRecord* rec) {
  rec->bind_pos = 0;
  rec->define_pos = 0;
  rec->rows = 0;
  rec->define_ind = 0;
  rec->numeric_ind = 0;
  rec->char_ind = SQL_NTS;
}

namespace {

// What an execute's return gives: 0, 100 for no data, or the mapped failure (logged).
int executed(_DB_CliRecord* rec, SQLRETURN rc, int n) {
  // Tested first because SQL_NO_DATA does not count as success, and an UPDATE or DELETE that met
  // no row would otherwise be logged as a failure.
  if (rc == SQL_NO_DATA) return TZE_NO_DATA;
  if (!ok(rc)) {
    db_cli_error(rec);
    TZS_print_tzeerr(rec->errlog, 1, "db_cli_execute_stmt: %d, %U\ndb_cli_execute_stmt: %U\n", rec->native_code,
                     rec->sqlstate, rec->message);
    int code = S_return_tze_error(rec->sqlstate, rec->native_code, rec->errlog);
    // PostgreSQL keeps every lock of the transaction after a lock failure; the waiter on the other side
    // is only released by ending the transaction.
    if (code == TZE_LOCK_CONFLICT) db_rollback_after_lock_conflict(rec->hdbc, rec->errlog);
    return code;
  }
  if (rec->conn != nullptr) db_trace_count_execute(rec->conn, n);
  // With one row no fetched-rows pointer is registered, so the count is set by hand; for arrays
  // the statement writes rec->rows itself.
  if (n == 1) rec->rows = 1;
  return 0;
}

// The common body of both executes. A null pending selects the blocking call; otherwise settle and
// arg are handed to the deferred one, and *pending tells whether a result is still to come.
int execute(_DB_CliRecord* rec, int n, void (*settle)(void*), void* arg, int* pending) {
  _DB_InstanceRecord* conn = rec->conn;
  // Cleared before anything can fail, so an early return never looks like an execute that still
  // has to be finished.
  if (pending != nullptr) *pending = 0;
  if (conn != nullptr) {
    // If the trace cannot be written, the execute is given up before the statement is touched, and
    // the trace's code is returned as it is.
    int status = db_trace_write_pending(conn);
    if (status != 0) return status;
  }
  // Every execute sets the row-array size, so a single-row execute after an array one fetches one row.
  SQLRETURN rc = db_stmt_set_attr(rec->hstmt, SQL_ATTR_ROW_ARRAY_SIZE, SQLULEN(n > 1 ? n : 1));
  // The statement keeps this address, so the record must not move while an array execute is in
  // use. A single-row execute passes null to take back an earlier registration.
  if (ok(rc)) rc = db_stmt_set_attr_ptr(rec->hstmt, SQL_ATTR_ROWS_FETCHED_PTR, n > 1 ? &rec->rows : nullptr);
  // Set in both directions each time, so the choice of an earlier execute on the same statement
  // does not linger.
  if (ok(rc)) rc = db_stmt_set_attr(rec->hstmt, DB_ATTR_NO_SAVEPOINT, rec->no_savepoint ? 1 : 0);
  if (!ok(rc)) {
    db_cli_error(rec);
    return log_and_map(rec, "db_cli_execute_stmt:SQLSetStmtAttrW", 1);
  }
  rc = pending != nullptr ? db_stmt_execute_deferred(rec->hstmt, settle, arg) : db_stmt_execute(rec->hstmt);
  // A 0 with *pending at 1 is not yet a success. db_cli_finish_deferred has to follow with the
  // same n; it gives the real status and does the counting that is skipped here.
  if (rc == SQL_STILL_EXECUTING) {
    *pending = 1;
    return 0;
  }
  return executed(rec, rc, n);
}

}  // namespace

// An n above 1 asks for a row array of that size. An n of 1 also sets rec->rows to 1, while 0 runs
// as a single row and leaves rows alone.
int db_cli_execute_stmt(_DB_CliRecord* rec, int n) { return execute(rec, n, nullptr, nullptr, nullptr); }

int db_cli_execute_deferred(_DB_CliRecord* rec, int n, void (*settle)(void*), void* arg, int* pending) {
  return execute(rec, n, settle, arg, pending);
}

// The late result takes the same path as an immediate one, so a lock conflict found here also
// rolls the transaction back.
int db_cli_finish_deferred(_DB_CliRecord* rec, int n) { return executed(rec, db_stmt_finish(rec->hstmt), n); }

int db_cli_fetch(_DB_CliRecord* rec) {
  // Restarts the column numbering, so the caller can define buffers again from column 1 for the
  // next row.
  rec->define_pos = 0;
  SQLRETURN rc = db_stmt_fetch(rec->hstmt);
  // The end of the rows is TZE_FINISHED here, whereas an execute without data gives TZE_NO_DATA;
  // loops over rows must test for the former.
  if (rc == SQL_NO_DATA) return TZE_FINISHED;
  if (!ok(rc)) {
    db_cli_error(rec);
    return log_and_map(rec, "db_cli_fetch");
  }
  _DB_SessionTrace* t = rec->conn != nullptr ? rec->conn->trace : nullptr;
  // The fetch counters move only at a trace level other than 0, unlike the statement counts in
  // db_cli_allocate and db_cli_free.
  if (t != nullptr && t->level != 0) {
    t->interval.fetches++;
    t->total.fetches++;
    t->interval.rows_fetched++;
    t->total.rows_fetched++;
  }
  return 0;
}

int db_cli_get_num_rows(_DB_CliRecord* rec) { return int(rec->rows); }

int db_cli_get_data(_DB_CliRecord* rec, SQLUSMALLINT column, SQLSMALLINT c_type, SQLPOINTER buffer, SQLLEN size,
                    SQLLEN* ind) {
  SQLRETURN rc = db_stmt_get_data(rec->hstmt, column, c_type, buffer, size, ind);
  // Both success codes go back unmapped, because in ODBC SQL_SUCCESS_WITH_INFO marks a value cut
  // to the buffer, and the caller may want to ask for the rest.
  if (rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO) return rc;
  if (rc == SQL_NO_DATA) return TZE_FINISHED;
  db_cli_error(rec);
  return TZE_DBMS_ERROR;
}

int db_cli_get_info(_DB_CliRecord* rec, SQLUSMALLINT info_type, SQLPOINTER buffer, SQLSMALLINT size,
                    SQLSMALLINT* length) {
  SQLRETURN rc = db_driver_info(rec->hdbc, info_type, buffer, size, length);
  if (ok(rc)) return 0;
  // The information comes from the connection, so its diagnostics must be read there. The kind is
  // put back afterwards, or later statement errors would be looked up on the wrong handle.
  SQLSMALLINT saved = rec->diag_kind;
  rec->diag_kind = SQL_HANDLE_DBC;
  db_cli_error(rec);
  rec->diag_kind = saved;
  return TZE_DBMS_ERROR;
}

int db_cli_describe_column(_DB_CliRecord* rec, SQLUSMALLINT column, char16_t* name, SQLSMALLINT name_units,
                           SQLSMALLINT* name_length, SQLSMALLINT* sql_type, SQLULEN* column_size,
                           SQLSMALLINT* digits, SQLSMALLINT* nullable) {
  _DB_SessionTrace* t = rec->conn != nullptr ? rec->conn->trace : nullptr;
  if (t != nullptr) {
    // Counted before the call, so a describe that fails is included.
    t->desc_misses++;
    t->total_desc_misses++;
  }
  SQLRETURN rc = db_stmt_describe_col(rec->hstmt, column, name, name_units, name_length, sql_type, column_size,
                                      digits, nullable);
  if (ok(rc)) return 0;
  db_cli_error(rec);
  return TZE_DBMS_ERROR;
}

int db_cli_describe_columns(_DB_CliRecord* rec, const char16_t* catalog, const char16_t* schema,
                            const char16_t* table, const char16_t* column) {
  // Only the table is required; a null schema or column puts no condition on that name.
  if (table == nullptr) return TZE_INVALID_POINTER;
  int status = db_cli_allocate(rec);
  if (status != 0) return status;
  (void)catalog;  // one database per connection: the catalogue is always the connection's own
  // The catalogue's column list in its usual 18 columns (name, type, size, NULLABLE as column 11, …).
  // Names are LIKE patterns; '_' and '%' of a plain name are escaped so that they match only themselves.
  static const char16_t* const sql =
      u"SELECT current_database()::varchar AS table_cat, n.nspname::varchar AS table_schem, "
      u"c.relname::varchar AS table_name, a.attname::varchar AS column_name, "
      u"CASE t.typname WHEN 'int2' THEN 5 WHEN 'int4' THEN 4 WHEN 'int8' THEN -5 WHEN 'float4' THEN 7 "
      u"WHEN 'float8' THEN 6 WHEN 'numeric' THEN 2 WHEN 'bpchar' THEN -8 "
      u"WHEN 'varchar' THEN CASE WHEN a.atttypmod > 4 THEN -9 ELSE -10 END "
      u"WHEN 'bytea' THEN -4 WHEN 'date' THEN 91 WHEN 'time' THEN 92 WHEN 'timestamp' THEN 93 "
      u"WHEN 'timestamptz' THEN 93 WHEN 'bool' THEN -7 WHEN 'uuid' THEN -11 WHEN 'geometry' THEN -101 "
      u"ELSE -10 END::smallint AS data_type, "
      u"t.typname::varchar AS type_name, "
      u"CASE WHEN t.typname IN ('varchar', 'bpchar') AND a.atttypmod > 4 THEN a.atttypmod - 4 "
      u"WHEN t.typname = 'bpchar' THEN 1 "
      u"WHEN t.typname = 'numeric' THEN CASE WHEN a.atttypmod >= 4 THEN ((a.atttypmod - 4) >> 16) & 65535 "
      u"ELSE 1000 END "
      u"WHEN t.typname = 'int2' THEN 5 WHEN t.typname = 'int4' THEN 10 WHEN t.typname = 'int8' THEN 19 "
      u"WHEN t.typname = 'float4' THEN 7 WHEN t.typname = 'float8' THEN 15 WHEN t.typname = 'uuid' THEN 36 "
      u"ELSE NULL END::integer AS column_size, "
      u"NULL::integer AS buffer_length, "
      u"CASE WHEN t.typname = 'numeric' AND a.atttypmod >= 4 THEN (a.atttypmod - 4) & 65535 "
      u"ELSE NULL END::smallint AS decimal_digits, 10::smallint AS num_prec_radix, "
      u"CASE WHEN a.attnotnull THEN 0 ELSE 1 END::smallint AS nullable, NULL::varchar AS remarks, "
      u"pg_get_expr(d.adbin, d.adrelid)::varchar AS column_def, NULL::smallint AS sql_data_type, "
      u"NULL::smallint AS sql_datetime_sub, NULL::integer AS char_octet_length, a.attnum::integer AS ordinal_position, "
      u"CASE WHEN a.attnotnull THEN 'NO' ELSE 'YES' END::varchar AS is_nullable "
      u"FROM pg_attribute a JOIN pg_class c ON c.oid = a.attrelid JOIN pg_namespace n ON n.oid = c.relnamespace "
      u"JOIN pg_type t ON t.oid = a.atttypid LEFT JOIN pg_attrdef d ON d.adrelid = a.attrelid AND d.adnum = a.attnum "
      u"WHERE a.attnum > 0 AND NOT a.attisdropped AND c.relkind IN ('r', 'v', 'm', 'f', 'p') "
      u"AND c.relname LIKE ? AND (?::varchar IS NULL OR n.nspname LIKE ?) AND (?::varchar IS NULL OR a.attname LIKE ?) "
      u"ORDER BY n.nspname, c.relname, a.attnum";
  // The binds below hand over pointers into these strings, so they must stay alive and unchanged
  // until the execute.
  std::u16string esc[3];
  const char16_t* in[3] = {table, schema, column};
  for (int i = 0; i < 3; ++i)
    if (in[i] != nullptr)
      for (const char16_t* p = in[i]; *p != 0; ++p) {
        // The name road_lines becomes road\_lines, as a bare underscore would also match
        // roadXlines. The backslash is LIKE's default escape character and so needs escaping
        // itself.
        if (*p == u'_' || *p == u'%' || *p == u'\\') esc[i] += u'\\';
        esc[i] += *p;
      }
  _DB_SessionTrace* t = rec->conn != nullptr ? rec->conn->trace : nullptr;
  if (t != nullptr) {
    t->desc_misses++;
    t->total_desc_misses++;
  }
  // One indicator serves every null argument; like the strings, it must outlive the execute.
  SQLLEN null_ind = SQL_NULL_DATA;
  auto bind = [&](SQLUSMALLINT pos, int i) {
    SQLLEN* ind = in[i] == nullptr ? &null_ind : nullptr;
    return db_stmt_bind_param(rec->hstmt, pos, SQL_PARAM_INPUT, SQL_C_WCHAR, SQL_WVARCHAR, esc[i].size() + 1, 0,
                              esc[i].data(), SQLLEN((esc[i].size() + 1) * 2), ind);
  };
  SQLRETURN rc = db_stmt_prepare(rec->hstmt, sql);
  // Schema and column each fill two markers, one for the IS NULL test and one for the LIKE.
  // Markers 1 to 5 thus take table, schema, schema, column, column.
  const int order[5] = {0, 1, 1, 2, 2};
  for (SQLUSMALLINT pos = 1; ok(rc) && pos <= 5; ++pos) rc = bind(pos, order[pos - 1]);
  // Runs the statement directly and not through execute(), so the trace counts no execute and a
  // failure becomes only -409 or -51, with no lock-conflict handling.
  if (ok(rc)) rc = db_stmt_execute(rec->hstmt);
  if (ok(rc)) return 0;
  db_cli_error(rec);
  return log_and_map(rec, "db_cli_describe_columns");
}

// Gives 1 or 0 in *result with status 0, and returns -1 when the nullability is unknown.
// TZE_ATTR_NOEXIST stands for a missing table as well as a missing column, since both give an
// empty list. Only the first row is read, so with a null schema the first matching schema in name
// order decides.
int db_odbc_column_nullable(_DB_InstanceRecord* conn, const char16_t* catalog, const char16_t* schema,
                            const char16_t* table, const char16_t* column, int* result) {
  if (table == nullptr || column == nullptr || result == nullptr) return TZE_INVALID_POINTER;
  _DB_CliRecord rec;
  db_cli_init(conn, &rec);
  int status = db_cli_describe_columns(&rec, catalog, schema, table, column);
  SQLSMALLINT nullable = 0;
  SQLLEN ind = 0;
  // NULLABLE is column 11 of the list; moving the position there spares defining the ten columns
  // before it.
  db_cli_set_define_pos(&rec, 11);
  if (status == 0) status = db_cli_define_by_pos(&rec, SQL_C_SSHORT, &nullable, sizeof nullable, &ind);
  if (status == 0) status = db_cli_fetch(&rec);
  // Runs on every path before the status is looked at, so a failed describe leaves no statement
  // behind either.
  db_cli_free(&rec);
  if (status == TZE_FINISHED) return TZE_ATTR_NOEXIST;
  if (status != 0) return status;
  if (nullable == SQL_NULLABLE_UNKNOWN) return -1;
  *result = nullable == SQL_NULLABLE ? 1 : 0;
  return 0;
}

// Closes the cursor but keeps the statement and its prepared flag, so the same text can be
// executed again. The positions go back to 0 even if the close fails, and new binds start at 1.
int db_cli_close(_DB_CliRecord* rec) {
  int status = 0;
  if (rec->hstmt != SQL_NULL_HSTMT) {
    SQLRETURN rc = db_stmt_close_cursor(rec->hstmt);
    if (!ok(rc)) {
      db_cli_error(rec);
      status = TZE_DBMS_ERROR;
    }
  }
  rec->bind_pos = 0;
  rec->define_pos = 0;
  return status;
}

// Leaves the record as db_cli_init would for the same connection, ready for another prepare. A
// second call finds no statement and does nothing.
int db_cli_free(_DB_CliRecord* rec) {
  if (rec->hstmt == SQL_NULL_HSTMT) return 0;
  db_stmt_free(rec->hstmt);
  if (rec->conn != nullptr && rec->conn->trace != nullptr) rec->conn->trace->stmts_freed++;
  // The record owns this buffer; it has to be released before the memset below wipes the pointer.
  std::free(rec->side_buffer);
  // The connection, its handle and the log are carried over the memset so that the record stays
  // usable.
  _DB_InstanceRecord* conn = rec->conn;
  SQLHDBC hdbc = rec->hdbc;
  TZ_ERRLOG* errlog = rec->errlog;
  std::memset(rec, 0, sizeof *rec);
  rec->hdbc = hdbc;
  rec->diag_kind = SQL_HANDLE_DBC;
  rec->char_ind = SQL_NTS;
  rec->errlog = errlog;
  rec->conn = conn;
  return 0;
}

// Tells whether a prepare has succeeded on this record. db_cli_close leaves the flag alone;
// db_cli_free clears it.
int db_cli_is_open(_DB_CliRecord* rec) { return rec->prepared; }

SQLHSTMT db_cli_get_hstmt(_DB_CliRecord* rec) { return rec->hstmt; }

void db_cli_error(_DB_CliRecord* rec) {
  // The old values go first, so the text of an earlier error cannot pass for the present one.
  rec->native_code = 0;
  rec->message[0] = 0;
  rec->sqlstate[0] = 0;
  rec->original_sqlstate[0] = 0;
  // Any other kind means that the record was not set up by db_cli_init; its diagnostics stay
  // empty.
  if (rec->diag_kind != SQL_HANDLE_STMT && rec->diag_kind != SQL_HANDLE_DBC) {
    TZS_print_tzeerr(rec->errlog, 0, "db_cli_error: invalid SQL handle\n");
    return;
  }
  // With a null statement handle the diagnostics are taken from the connection.
  SQLHSTMT st = rec->diag_kind == SQL_HANDLE_STMT ? rec->hstmt : SQL_NULL_HSTMT;
  db_pg_read_diag(rec->hdbc, st, 0, rec->sqlstate, &rec->native_code, rec->message, DB_MESSAGE_LEN,
                  rec->original_sqlstate);
}

void db_rollback_after_lock_conflict(SQLHDBC hdbc, TZ_ERRLOG* errlog) {
  if (hdbc == SQL_NULL_HDBC) return;
  // This ends the whole transaction, not just the failed statement, so the caller has to repeat
  // everything done since the last commit.
  db_conn_end_tran(hdbc, 0);
  TZS_print_tzeerr(errlog, 0, "Lock conflict: the transaction was rolled back to release its locks\n");
}

// Compares with the stored SQLSTATE, so the answer is about the last error read by db_cli_error.
int db_cli_current_error(_DB_CliRecord* rec, const char* state) {
  return state != nullptr && db_sqlstate_is(rec->sqlstate, state) ? 1 : 0;
}

void db_cli_set_xerr(_DB_InstanceRecord* conn, _DB_CliRecord* rec) { db_cli_set_stream_err_x(rec, &conn->xerr); }

// Copies the record's diagnostics out, so it has to be called before db_cli_free wipes them. The
// code tells only a refused login or a lost database at the secondary's open apart; any other
// failure reads as TZE_DBMS_ERROR, even if the failing call returned something finer.
void db_cli_set_stream_err_x(_DB_CliRecord* rec, _DB_ExtendedError* xerr) {
  if (xerr == nullptr) return;
  xerr->code = open_failure_code(rec);
  xerr->native_code = rec->native_code;
  TZS_wstrncpy(xerr->message, rec->message, DB_MESSAGE_LEN - 1);
  // Ends the text even when the copy has filled the buffer.
  xerr->message[DB_MESSAGE_LEN - 1] = 0;
  TZS_wstrncpy(xerr->detail, rec->sqlstate, DB_DETAIL_LEN - 1);
  xerr->detail[DB_DETAIL_LEN - 1] = 0;
}

int db_cli_connection_failed(_DB_CliRecord* rec) { return S_cli_connection_failed(rec->sqlstate, rec->native_code); }

int db_cli_connection_failed_err(_DB_OdbcErrorRecord err) {
  return S_cli_connection_failed(err.sqlstate, err.native_code);
}

_DB_OdbcErrorRecord odbc_error(_DB_InstanceRecord* conn, SQLHSTMT* hstmt, int code) {
  _DB_OdbcErrorRecord err;
  std::memset(&err, 0, sizeof err);
  err.code = code;
  SQLHSTMT st = hstmt != nullptr ? *hstmt : SQL_NULL_HSTMT;
  // The connection read is the one current at the time of this call, so for a statement of the
  // secondary conn->current must still point there. Without a statement the connection's own
  // diagnostics are returned.
  db_pg_read_diag(conn->current.hdbc, st, 0, err.sqlstate, &err.native_code, err.message, DB_ODBC_MESSAGE_LEN,
                  err.original_sqlstate);
  return err;
}

int db_cli_sp_error(int code) { return code; }
int db_cli_set_sp_xerr(int code) { return code; }
}
