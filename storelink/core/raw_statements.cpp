// raw_statements.cpp: raw cursors, one-shot SQL texts, commits and rollbacks.
// Each execute path maps its failures with its own column of the error table (error_maps.cpp).
#include "core/raw_statements.h"

#include <cstdio>
#include <cstring>

#include "core/cli_record.h"
#include "core/state_select_params.h"
#include "core/stream_errors.h"
#include "core/stream_record.h"
#include "core/error_report.h"
#include "core/pending_extents.h"
#include "core/pg_diag.h"
#include "core/trace_counters.h"
#include "core/sql_string.h"
#include "core/stmt_api.h"
#include "tze/tze_errors.h"
#include "tze/tze_string.h"

namespace {

// Runs SQL either through a cursor that the caller opens, parses, executes and closes, or as a
// one-shot text that does all of it in one call. Commits and rollbacks act on the connection's
// current handle; on the primary, pending layer extents are written before a commit and dropped
// after any end. The direct one-shot path repeats that sequence on its own handle. Holds group
// several steps into one primary transaction, and only the outermost release settles it. Failures
// come back as mapped codes, mostly with the reason in the connection's extended error.
bool ok(SQLRETURN rc) { return SQL_SUCCEEDED(rc); }

// The format must take exactly one int. Text beyond 159 characters is cut, and then cut again to
// the record's message length.
void set_message(_DB_OdbcErrorRecord& err, const char* fmt, int value) {
  char buf[160];
  std::snprintf(buf, sizeof buf, fmt, value);
  TZS_wstrncpy(err.message, db_widen(buf).c_str(), DB_ODBC_MESSAGE_LEN - 1);
  err.message[DB_ODBC_MESSAGE_LEN - 1] = 0;
}


// These two codes get an extended error even when the caller asked for no report.
bool is_dbms_failure(int code) { return code == TZE_DBMS_ERROR || code == TZE_DBMS_CONNECTION_LOST; }

// What the primary's transaction carries besides its statements ends with it: the layers' extents its rows
// widened go into its commit, and the count of operations toward the next batch commit starts again.
int before_primary_commit(_DB_InstanceRecord* conn, SQLHDBC hdbc) {
  // Rows still in flight give their extents when their outcome is read: before the extents are written.
  db_conn_settle(hdbc);
  // Rows are settled on whichever connection commits, but extents belong to the primary alone.
  if (hdbc != conn->primary.hdbc) return 0;
  return db_pending_extents_write(conn);
}
// Runs after commits and rollbacks alike, and before their result is looked at, so a failed end
// clears the extents and the counter too.
void after_primary_end(_DB_InstanceRecord* conn, SQLHDBC hdbc) {
  if (hdbc != conn->primary.hdbc) return;
  db_pending_extents_drop(conn);
  conn->op_counter = 0;
}

// Returns 0, the extents' own status when they forced a rollback, or one of the two DBMS failure
// codes.
int end_transaction(_DB_InstanceRecord* conn, bool commit, const char* fn) {
  const SQLHDBC hdbc = conn->current.hdbc;
  if (commit) {
    // Rows whose extent could not be written are not committed: the stored extent must cover them.
    if (int status = before_primary_commit(conn, hdbc)) {
      db_conn_end_tran(hdbc, 0);
      after_primary_end(conn, hdbc);
      TZS_print_tzeerr(conn->errlog, 0, "%s: the layers' extents could not be widened (%d): rolled back\n", fn, status);
      return status;
    }
  }
  SQLRETURN rc = db_conn_end_tran(hdbc, commit ? 1 : 0);
  after_primary_end(conn, hdbc);
  if (ok(rc)) return 0;
  _DB_OdbcErrorRecord err = odbc_error(conn, nullptr, rc);
  TZS_print_tzeerr(conn->errlog, 0, "%s: %d, %U\n%s: %U\n", fn, err.native_code, err.sqlstate, fn, err.message);
  // The client asks for the extended error after a failed commit: it must say why.
  if (err.message[0] == 0) set_message(err, commit ? "COMMIT failed (%d)" : "ROLLBACK failed (%d)", int(rc));
  db_xerr_from_record(&conn->xerr, &err);
  // A commit whose outcome is unknown is never a success, and a lost connection reads as lost.
  return db_cli_connection_failed_err(err) ? TZE_DBMS_CONNECTION_LOST : TZE_DBMS_ERROR;
}

// A one-shot executor given no text: answered like a statement the server refused, with a reason.
int no_sql_text(_DB_InstanceRecord* conn, const char* fn) {
  // Filled by hand, because no statement ran that could have left diagnostics.
  _DB_OdbcErrorRecord err{};
  err.code = SQL_ERROR;
  char text[80];
  std::snprintf(text, sizeof text, "%s: no SQL text", fn);
  TZS_wstrncpy(err.message, db_widen(text).c_str(), DB_ODBC_MESSAGE_LEN - 1);
  TZS_print_tzeerr(conn->errlog, 0, "%s\n", text);
  db_xerr_from_record(&conn->xerr, &err);
  return TZE_DBMS_ERROR;
}

// The lock-conflict rule of every path: a lock conflict ends the transaction at once.
void release_locks_if_conflict(SQLHDBC hdbc, TZ_ERRLOG* errlog, int native) {
  if (native == DB_NATIVE_LOCK_CONFLICT) db_rollback_after_lock_conflict(hdbc, errlog);
}

}  // namespace

extern "C" {

// On failure the cursor is null, and the error goes to the stream if there is one, otherwise to
// the connection.
int db_open_cursor(_DB_InstanceRecord* conn, _DB_StreamRecord* stream, SQLHSTMT* cursor) {
  if (conn == nullptr || cursor == nullptr) return TZE_INVALID_POINTER;
  SQLRETURN rc = db_stmt_alloc(conn->current.hdbc, cursor);
  if (ok(rc)) {
    if (conn->trace != nullptr) conn->trace->stmts_allocated++;
    return 0;
  }
  *cursor = SQL_NULL_HSTMT;
  TZS_print_tzeerr(conn->errlog, 0, "db_open_cursor Open Error (%d).\n", int(rc));
  _DB_OdbcErrorRecord err = odbc_error(conn, cursor, rc);
  // A connection that was never opened has no diagnostics; the extended error still says what failed.
  if (err.message[0] == 0) set_message(err, "db_open_cursor Open Error (%d).", int(rc));
  if (stream != nullptr) {
    db_stream_err(stream, err);
  } else {
    dberr(conn, err);
  }
  return db_cli_connection_failed_err(err) ? TZE_DBMS_CONNECTION_LOST : TZE_DBMS_ERROR;
}

// A failed prepare returns the raw ODBC code and reports nothing. The cursor stays open so that
// the caller can still read the diagnostics from it, as db_execute_ddlsql does.
int db_parse_cursor(_DB_InstanceRecord* conn, _DB_StreamRecord* stream, SQLHSTMT* cursor, const char16_t* sql) {
  if (conn == nullptr || cursor == nullptr || *cursor == SQL_NULL_HSTMT || sql == nullptr) return TZE_INVALID_POINTER;
  SQLRETURN rc = db_stmt_prepare(*cursor, sql);
  if (!ok(rc)) return rc;
  db_trace_prepare_hook(conn, sql);
  return db_stream_save_connection_flags(stream);
}

// Missing text is refused before a cursor is opened. When the parse fails, the cursor is left open
// and the caller has to close it.
int db_open_parse(_DB_InstanceRecord* conn, _DB_StreamRecord* stream, SQLHSTMT* cursor, const char16_t* sql) {
  if (sql == nullptr) return TZE_INVALID_POINTER;
  int status = db_open_cursor(conn, stream, cursor);
  if (status != 0) return status;
  return db_parse_cursor(conn, stream, cursor, sql);
}

// Accepts a null pointer or an already closed cursor, and nulls the handle, so closing twice does
// no harm.
int db_close_cursor(SQLHSTMT* cursor) {
  if (cursor != nullptr && *cursor != SQL_NULL_HSTMT) {
    db_stmt_free(*cursor);
    *cursor = SQL_NULL_HSTMT;
  }
  return 0;
}

// The mode gives n its meaning: parameter sets in the array modes, rows per fetch in the fetch
// modes. With execute_flag 0 nothing is executed, and a fetch mode reads on from a cursor executed
// earlier.
int db_odbc_execute_stmt(_DB_InstanceRecord* conn, SQLHSTMT* cursor, int execute_flag, int n, int* rows, int mode) {
  if (conn == nullptr || cursor == nullptr || *cursor == SQL_NULL_HSTMT) return TZE_INVALID_POINTER;
  int result = 0;
  bool array = mode == DB_EXEC_ARRAY_COMMIT || mode == DB_EXEC_ARRAY_NO_COMMIT;
  if (execute_flag) {
    // A failure to write the pending trace stops the call before the statement runs.
    int status = db_trace_write_pending(conn);
    if (status != 0) return status;
    // An empty array sends nothing and also skips the commit at the end, even in the committing
    // mode.
    if (array && n < 1) return 0;
    // Every execute states its parameter-set size, so a shorter array after a longer one sends only its rows.
    SQLRETURN rc = db_stmt_set_attr(*cursor, SQL_ATTR_PARAMSET_SIZE, SQLULEN(array ? n : 1));
    if (!ok(rc)) {
      _DB_OdbcErrorRecord err = odbc_error(conn, cursor, rc);
      set_message(err, "db_odbc_execute_stmt:: SQLSetStmtAttrW failed for (%d)\n", int(rc));
      dberr(conn, err);
      return TZE_DBMS_ERROR;
    }
    rc = db_stmt_execute(*cursor);
    if (!ok(rc)) {
      _DB_OdbcErrorRecord err = odbc_error(conn, cursor, rc);
      int code = S_map_raw_execute_error(err.sqlstate, err.native_code);
      if (code == TZE_DBMS_ERROR) {
        // These two outcomes are return codes rather than server errors, so the native code and
        // the text are supplied here.
        if (rc == SQL_INVALID_HANDLE) {
          err.native_code = DB_NATIVE_INVALID_HANDLE;
          set_message(err, "db_odbc_execute_stmt::Invalid ODBC handle (%d)\n", 0);
        } else if (rc == SQL_NO_DATA) {
          err.native_code = DB_NATIVE_NO_DATA_FOUND;
          set_message(err, "db_odbc_execute_stmt::No data found (%d)\n", 0);
        }
      }
      dberr(conn, err);
      release_locks_if_conflict(conn->current.hdbc, conn->errlog, err.native_code);
      return code;
    }
    long count = n;
    // Counts the rows affected when the driver gives a positive number, otherwise n. With n = 100,
    // an update of 12 rows counts 12, while a row count of 0 or -1 counts 100.
    if (!array) {
      SQLLEN affected = 0;
      if (ok(db_stmt_row_count(*cursor, &affected)) && affected > 0) count = affected;
    }
    db_trace_count_execute(conn, count);
  }

  if (mode == DB_EXEC_FETCH_COMMIT || mode == DB_EXEC_FETCH_NO_COMMIT) {
    int fetched = 0;
    int rc = db_odbc_fetch(cursor, n, &fetched);
    // 110 is the end of the rows, not a failure: it is kept as the result, rows stays untouched,
    // and a committing mode still commits.
    if (rc == 110) {
      result = 110;
    } else if (rc != 0) {
      _DB_OdbcErrorRecord err = odbc_error(conn, cursor, SQL_ERROR);
      set_message(err, n > 1 ? "db_odbc_execute_stmt::SQLFetchScroll failed for (%d) \n"
                             : "db_odbc_execute_stmt:: SQLFetch failed for (%d) \n", int(SQL_ERROR));
      dberr(conn, err);
      return TZE_DBMS_ERROR;
    } else {
      if (rows != nullptr) *rows = fetched;
      // Only array fetches enter the trace; a fetch of a single row is not counted.
      if (n > 1 && conn->trace != nullptr && conn->trace->level != 0) {
        conn->trace->interval.fetches++;
        conn->trace->total.fetches++;
        conn->trace->interval.rows_fetched += fetched;
        conn->trace->total.rows_fetched += fetched;
      }
    }
  }
  // Every mode not listed here commits, so a new mode that must not commit has to be added. If the
  // commit fails, its status replaces a result of 110.
  if (mode == DB_EXEC_NO_COMMIT || mode == DB_EXEC_FETCH_NO_COMMIT || mode == DB_EXEC_ARRAY_NO_COMMIT) return result;
  int status = db_commit_ddlsql(conn);
  return status != 0 ? status : result;
}

// Commits after each successful batch and also at the end of the rows.
int db_odbc_execute_and_fetch(_DB_InstanceRecord* conn, SQLHSTMT* cursor, int execute_flag, int n, int* rows) {
  return db_odbc_execute_stmt(conn, cursor, execute_flag, n, rows, DB_EXEC_FETCH_COMMIT);
}

int db_odbc_execute_nrows(_DB_InstanceRecord* conn, SQLHSTMT* cursor, int n, int mode) {
  // Takes the row count that a fetch mode would report; it is not passed on.
  int rows = 0;
  return db_odbc_execute_stmt(conn, cursor, 1, n, &rows, mode);
}

// Returns 0, 110 at the end of the rows, or an error. Rows is written only on 0, and may be null.
int db_odbc_fetch(SQLHSTMT* cursor, int n, int* rows) {
  if (cursor == nullptr || *cursor == SQL_NULL_HSTMT) return TZE_INVALID_POINTER;
  // Every fetch states its row-array size, so a one-row fetch after an array fetch writes one row.
  SQLULEN fetched = 0;
  // A size of zero or less is raised to one row.
  SQLRETURN rc = db_stmt_set_attr(*cursor, SQL_ATTR_ROW_ARRAY_SIZE, SQLULEN(n > 1 ? n : 1));
  if (ok(rc)) rc = db_stmt_set_attr_ptr(*cursor, SQL_ATTR_ROWS_FETCHED_PTR, &fetched);
  if (ok(rc)) rc = db_stmt_fetch(*cursor);
  // Detached on every outcome, because fetched is a local: a later fetch on this cursor would
  // write through a dead address.
  db_stmt_set_attr_ptr(*cursor, SQL_ATTR_ROWS_FETCHED_PTR, nullptr);
  if (rc == SQL_NO_DATA) return 110;
  if (!ok(rc)) return TZE_DBMS_ERROR;
  if (rows != nullptr) *rows = int(fetched);
  return 0;
}

// Modes 1 and 3 commit after the statement; other modes leave the transaction open. A statement
// that finds no rows gives TZE_NO_DATA, and last_row_count is reset before anything can fail.
int db_execute_ddlsql(_DB_InstanceRecord* conn, const char16_t* sql, int report_flag, int mode) {
  if (conn == nullptr) return TZE_INVALID_POINTER;
  conn->last_row_count = 0;
  if (sql == nullptr) return no_sql_text(conn, "db_execute_ddlsql");
  bool commit = mode == 1 || mode == 3;
  SQLHSTMT cursor = SQL_NULL_HSTMT;
  SQLRETURN rc = SQL_ERROR;
  int status = db_open_cursor(conn, nullptr, &cursor);
  if (status == 0) {
    status = db_parse_cursor(conn, nullptr, &cursor, sql);
    if (status == 0) {
      db_stmt_set_attr(cursor, DB_ATTR_WHOLE_RESULT, 1);  // a one-shot text: no cursor left to close
      rc = db_stmt_execute(cursor);
      if (ok(rc)) {
        SQLLEN affected = 0;
        db_stmt_row_count(cursor, &affected);
        conn->last_row_count = int(affected);
        db_trace_count_execute(conn, affected);
        status = commit ? db_commit_ddlsql(conn) : 0;
        db_close_cursor(&cursor);
        return status;
      }
    } else {
      // A failed prepare hands back its ODBC code as the status, so it joins the error path below
      // like a failed execute.
      rc = SQLRETURN(status);
    }
  } else {
    return status;  // already reported by the open
  }

  // Read before the cursor is closed, since the diagnostics go with the statement handle.
  _DB_OdbcErrorRecord err = odbc_error(conn, &cursor, rc);
  db_close_cursor(&cursor);
  if (report_flag) dberr(conn, err);
  // ODBC gives this code for an update or delete that matched no rows. The statement did run, so
  // the commit still takes place, and a failed commit outranks TZE_NO_DATA.
  if (rc == SQL_NO_DATA) {
    status = commit ? db_commit_ddlsql(conn) : 0;
    return status != 0 ? status : TZE_NO_DATA;
  }
  release_locks_if_conflict(conn->current.hdbc, conn->errlog, err.native_code);

  int code = S_map_ddlsql_error(err.sqlstate, err.native_code, conn->errlog, sql);
  // With report_flag set, dberr has already had this error.
  if (!report_flag && is_dbms_failure(code)) db_xerr_from_record(&conn->xerr, &err);
  return code;
}

int db_execute_ddlsql2(_DB_InstanceRecord* conn, const char16_t* sql, int report_flag, int mode) {
  if (conn == nullptr) return TZE_INVALID_POINTER;
  return db_on_secondary(conn, [&] { return db_execute_ddlsql(conn, sql, report_flag, mode); });
}

// Unlike db_execute_ddlsql, this executes the text directly on a record of its own, without a
// prepare, and answers 0 when no rows were found.
int db_odbc_execute_ddlsql(_DB_InstanceRecord* conn, const char16_t* sql, int report_flag, int mode) {
  if (conn == nullptr) return TZE_INVALID_POINTER;
  conn->last_row_count = 0;
  if (sql == nullptr) return no_sql_text(conn, "db_odbc_execute_ddlsql");
  _DB_CliRecord rec;
  db_cli_init(conn, &rec);
  int status = db_cli_allocate(&rec);
  if (status != 0) {
    // The error is taken from the record, so this has to come before the record is freed.
    if (is_dbms_failure(status)) db_cli_set_xerr(conn, &rec);
    db_cli_free(&rec);
    return status;
  }
  status = db_trace_write_pending(conn);
  if (status != 0) {
    db_cli_free(&rec);
    return status;
  }
  // Used only for the trace below; the class does not affect how the text runs.
  DB_PgStmtClass cls = db_pg_classify(sql);
  // A one-shot text reads its result whole (no cursor to close afterwards).
  db_stmt_set_attr(rec.hstmt, DB_ATTR_WHOLE_RESULT, 1);
  SQLRETURN rc = db_stmt_exec_direct(rec.hstmt, sql);
  if (ok(rc)) {
    SQLLEN affected = 0;
    db_stmt_row_count(rec.hstmt, &affected);
    conn->last_row_count = int(affected);
    if (conn->trace != nullptr && conn->trace->level != 0) {
      db_trace_prepare_hook(conn, sql);
      // The kind set by the hook is kept only for the four data statements.
      if (cls.kind != DB_PGK_SELECT && cls.kind != DB_PGK_INSERT && cls.kind != DB_PGK_UPDATE &&
          cls.kind != DB_PGK_DELETE)
        conn->trace->stmt_kind = DB_STMT_OTHER;
      db_trace_count_execute(conn, affected);
    }
    if (rc == SQL_SUCCESS_WITH_INFO) {
      // Notices and warnings: the statement ran; keep the text in the log.
      db_cli_error(&rec);
      TZS_print_tzeerr(conn->errlog, 0, "db_odbc_execute_ddlsql: %U\n", rec.message);
    }
  }
  if ((ok(rc) || rc == SQL_NO_DATA) && (mode == 1 || mode == 3)) {
    if (int status = before_primary_commit(conn, rec.hdbc)) {
      // The rows must not be committed without their extents, so the transaction is rolled back
      // here as in end_transaction.
      db_conn_end_tran(rec.hdbc, 0);
      after_primary_end(conn, rec.hdbc);
      db_cli_free(&rec);
      return status;
    }
    // The commit's result replaces the statement's, so a failed commit goes through the same error
    // handling below.
    rc = db_conn_end_tran(rec.hdbc, 1);
    after_primary_end(conn, rec.hdbc);
    // From here on an error belongs to the connection, not to the statement, and must be read from
    // that handle.
    rec.diag_kind = SQL_HANDLE_DBC;
    db_trace_count_commit(conn);
  }
  int result;
  if (rc == SQL_ERROR) {
    db_cli_error(&rec);
    TZS_print_tzeerr(conn->errlog, 0, "db_odbc_execute_ddlsql: %d, %U\ndb_odbc_execute_ddlsql: %U\n", rec.native_code,
                     rec.sqlstate, rec.message);
    release_locks_if_conflict(rec.hdbc, conn->errlog, rec.native_code);
    result = S_map_odbc_ddlsql_error(rec.sqlstate, rec.native_code);
    if (report_flag || is_dbms_failure(result)) db_cli_set_xerr(conn, &rec);
  } else if (rc == SQL_NO_DATA || ok(rc)) {
    result = 0;
  } else {
    // Other codes, such as an invalid handle, are returned as they are, with no extended error.
    result = rc;
  }
  db_cli_free(&rec);
  return result;
}

int db_odbc_execute_ddlsql2(_DB_InstanceRecord* conn, const char16_t* sql, int report_flag, int mode) {
  if (conn == nullptr) return TZE_INVALID_POINTER;
  return db_on_secondary(conn, [&] { return db_odbc_execute_ddlsql(conn, sql, report_flag, mode); });
}

int db_commit_ddlsql(_DB_InstanceRecord* conn) {
  if (conn == nullptr) return TZE_INVALID_POINTER;
  // Counted before the attempt, so failed commits are in the trace as well.
  db_trace_count_commit(conn);
  return end_transaction(conn, true, "db_commit_ddlsql");
}

// Writes no extents: those pending on the primary are dropped with the rows that widened them.
int db_rollback_ddlsql(_DB_InstanceRecord* conn) {
  if (conn == nullptr) return TZE_INVALID_POINTER;
  return end_transaction(conn, false, "db_rollback_ddlsql");
}

int db_commit_ddlsql2(_DB_InstanceRecord* conn) {
  if (conn == nullptr) return TZE_INVALID_POINTER;
  if (!db_secondary_in_use(conn)) return 0;  // a secondary never opened has nothing to end
  return db_on_secondary(conn, [&] { return db_commit_ddlsql(conn); });
}

int db_rollback_ddlsql2(_DB_InstanceRecord* conn) {
  if (conn == nullptr) return TZE_INVALID_POINTER;
  if (!db_secondary_in_use(conn)) return 0;
  return db_on_secondary(conn, [&] { return db_rollback_ddlsql(conn); });
}

// After the outermost hold of the primary (current) ended: when something ended its transaction while commits
// were held, what the steps did since then is rolled back too and the extended error says the work was not kept.
// True then.
static bool held_transaction_broken(_DB_InstanceRecord* conn, const char* fn) {
  if (!db_conn_hold_broken(conn->primary.hdbc)) return false;
  // Removes what later steps did after the break; without it, half of the work would remain open.
  end_transaction(conn, false, fn);
  // Built after the rollback, so that it replaces any error the rollback itself recorded.
  _DB_OdbcErrorRecord err{};
  err.code = SQL_ERROR;
  set_message(err, "the transaction was ended part way (%d): nothing of it was kept", TZE_DBMS_ERROR);
  TZS_print_tzeerr(conn->errlog, 0, "%s: the transaction was ended part way\n", fn);
  db_xerr_from_record(&conn->xerr, &err);
  return true;
}

// The outermost begin first commits what is already open on the primary, so a later rollback takes
// back only the grouped steps. If that commit fails, no hold is taken and no matching end is due.
// A nested begin only adds a hold.
int db_one_transaction_begin(_DB_InstanceRecord* conn) {
  if (conn == nullptr) return TZE_INVALID_POINTER;
  const SQLHDBC primary = conn->primary.hdbc;
  if (!db_conn_holds_commits(primary)) {
    const _DB_HandlePair current = conn->current;
    // end_transaction works on the current pair, so the primary stands in for it and the caller's
    // pair is restored even on failure.
    conn->current = conn->primary;
    int status = end_transaction(conn, true, "db_one_transaction_begin");
    conn->current = current;
    if (status != 0) return status;
  }
  db_conn_hold_commits(primary, 1);
  return 0;
}

// Pairs with one successful begin. A nonzero status rolls the primary back at any depth, including
// the work of enclosing steps, and is returned unchanged.
int db_one_transaction_end(_DB_InstanceRecord* conn, int status) {
  if (conn == nullptr) return TZE_INVALID_POINTER;
  const SQLHDBC primary = conn->primary.hdbc;
  const _DB_HandlePair current = conn->current;
  conn->current = conn->primary;
  if (status != 0) {
    // The step's failure is what the caller keeps: its error stays.
    _DB_ExtendedError kept = conn->xerr;
    end_transaction(conn, false, "db_one_transaction_end");
    conn->xerr = kept;
  }
  // Released before the commit below, which could not take effect while commits are held.
  db_conn_hold_commits(primary, 0);
  // An inner end stops here; only the last release with a good status commits.
  if (status == 0 && !db_conn_holds_commits(primary)) {
    if (held_transaction_broken(conn, "db_one_transaction_end"))
      status = TZE_DBMS_ERROR;
    else
      status = end_transaction(conn, true, "db_one_transaction_end");
  }
  conn->current = current;
  return status;
}

// Unlike db_one_transaction_begin, this commits nothing first, so work already open stays in the
// same transaction as the steps that follow.
int db_user_transaction_hold_begin(_DB_InstanceRecord* conn) {
  if (conn == nullptr) return TZE_INVALID_POINTER;
  db_conn_hold_commits(conn->primary.hdbc, 1);
  return 0;
}

// Neither commits nor rolls back an intact transaction, which stays open for its owner to end.
int db_user_transaction_hold_end(_DB_InstanceRecord* conn, int status) {
  if (conn == nullptr) return TZE_INVALID_POINTER;
  const SQLHDBC primary = conn->primary.hdbc;
  db_conn_hold_commits(primary, 0);
  if (db_conn_holds_commits(primary)) return status;
  const _DB_HandlePair current = conn->current;
  conn->current = conn->primary;
  // The broken check comes first in the condition because it also does the rollback, which is
  // needed after a failed step too. The step's own status is then kept, though the extended error
  // is replaced.
  if (held_transaction_broken(conn, "db_user_transaction_hold_end") && status == 0) status = TZE_DBMS_ERROR;
  conn->current = current;
  return status;
}
}
