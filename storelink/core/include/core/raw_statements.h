// raw_statements.h: raw cursors (bare statement handles kept by the caller), one-shot SQL texts, and
// commits and rollbacks of the current or the secondary connection.
//
// Shared rules: 0 success, negative TZ_ERROR_CODES, 100 or 110 no data as named. A raw cursor is a
// SQLHSTMT variable of the caller, 0 meaning none; the functions take its address to set and clear it.
// Each execute path maps its failures with its own map (S_map_raw_execute_error, S_map_ddlsql_error,
// S_map_odbc_ddlsql_error: error_maps.h). A null connection, cursor variable or (for raw cursors) text
// answers -65 and nothing runs. A DBMS failure answered as -51 or -409 always leaves its diagnostics in the
// extended error (the stream's for the stream forms, else the connection's), reported or not.
#pragma once

#include "core/connect.h"

#include "core/db_records.h"
#include "core/error_maps.h"
#include "core/error_report.h"

struct _DB_StreamRecord;

// Execute modes of db_odbc_execute_stmt.
enum {
  DB_EXEC_NO_COMMIT = 2,
  DB_EXEC_FETCH_COMMIT = 5,
  DB_EXEC_ARRAY_COMMIT = 7,
  DB_EXEC_FETCH_NO_COMMIT = 8,
  DB_EXEC_ARRAY_NO_COMMIT = 9,
};
// Modes of the one-shot executors: 1 and 3 commit after the statement; any other leaves it open.
enum { DB_DDL_COMMIT = 1, DB_DDL_NO_COMMIT = 0 };

extern "C" {
// Allocates a statement on the current connection into *cursor. 0, -65, or -409 / -51 reported to the
// stream (db_stream_err) when one is given, else to the connection (dberr).
int db_open_cursor(_DB_InstanceRecord* conn, _DB_StreamRecord* stream, SQLHSTMT* cursor);
// Prepares `sql` on the cursor, then lets the stream (when given) copy the connection's pending log-file bind
// and state-select entries (db_stream_save_connection_flags) and answers that copy's result (0 or -12).
// A failed prepare answers the CLI return code (no diagnostics, no log); -65 for a null argument or cursor.
int db_parse_cursor(_DB_InstanceRecord* conn, _DB_StreamRecord* stream, SQLHSTMT* cursor, const char16_t* sql);
// db_open_cursor, then db_parse_cursor; the first failure is answered (the caller closes the cursor).
int db_open_parse(_DB_InstanceRecord* conn, _DB_StreamRecord* stream, SQLHSTMT* cursor, const char16_t* sql);
// Drops the statement when *cursor is not 0 and sets it to 0; always 0.
int db_close_cursor(SQLHSTMT* cursor);

// Executes (execute_flag set), optionally fetches (modes 5, 8) and commits (every mode but 2, 8, 9).
// n: rows per fetch, or the parameter-set size of modes 7 and 9. *rows receives the rows fetched.
// Returns 0, 110 for no data, or a layer code (-38, -42, -25, -37, -62, -63, -409, -51).
int db_odbc_execute_stmt(_DB_InstanceRecord* conn, SQLHSTMT* cursor, int execute_flag, int n, int* rows, int mode);
int db_odbc_execute_and_fetch(_DB_InstanceRecord* conn, SQLHSTMT* cursor, int execute_flag, int n, int* rows);
int db_odbc_execute_nrows(_DB_InstanceRecord* conn, SQLHSTMT* cursor, int n, int mode);
// Fetches from a raw cursor: 0, 110 for no data, -51 (no diagnostics, no log).
int db_odbc_fetch(SQLHSTMT* cursor, int n, int* rows);

// One-shot text, prepared then executed on a temporary cursor. 0, 100 no data, or the mapped code.
// report_flag: report failures into the connection's extended error and the log (-51 and -409 fill the
// extended error in any case). A null text answers -51, like a statement the server refused.
int db_execute_ddlsql(_DB_InstanceRecord* conn, const char16_t* sql, int report_flag, int mode);
int db_execute_ddlsql2(_DB_InstanceRecord* conn, const char16_t* sql, int report_flag, int mode);
// One-shot text executed directly on a temporary statement record. 0 (also for no data) or the mapped code.
int db_odbc_execute_ddlsql(_DB_InstanceRecord* conn, const char16_t* sql, int report_flag, int mode);
int db_odbc_execute_ddlsql2(_DB_InstanceRecord* conn, const char16_t* sql, int report_flag, int mode);

// COMMIT / ROLLBACK of the current connection (…2: of the secondary connection). 0, -409 when the connection
// is lost, else -51; a failure is logged and kept in the connection's extended error.
int db_commit_ddlsql(_DB_InstanceRecord* conn);
int db_rollback_ddlsql(_DB_InstanceRecord* conn);
int db_commit_ddlsql2(_DB_InstanceRecord* conn);
int db_rollback_ddlsql2(_DB_InstanceRecord* conn);

// One transaction of the primary over steps that commit as they go (writers that commit each DDL statement):
// begin commits the work pending before it, then holds the primary's commits (db_conn_hold_commits); end, given
// the steps' status, commits them all when it is 0 and nothing ended the transaction meanwhile, else rolls them
// all back. Nested pairs join the outermost one (an inner failure rolls back, so the outer cannot commit).
// begin: 0 or the commit's code (nothing held then). end: the status, the commit's code, or -51 when the held
// transaction was ended part way (its work already gone; the extended error says so).
int db_one_transaction_begin(_DB_InstanceRecord* conn);
int db_one_transaction_end(_DB_InstanceRecord* conn, int status);
// The same hold inside a user transaction, which it does not end: begin holds the primary's commits, so that steps
// which commit as they go stay in the user's transaction (the user's commit or rollback ends them); end lets them go
// and answers the status, or -51 when the transaction was ended part way (what the steps did since then rolled back
// too, the extended error saying so). Nested holds join the outermost one.
int db_user_transaction_hold_begin(_DB_InstanceRecord* conn);
int db_user_transaction_hold_end(_DB_InstanceRecord* conn, int status);
}

// Runs `fn` with the pair of the secondary's work current (db_secondary_use: the secondary opens on its first
// use) and makes the primary pair current again. A secondary that cannot open answers its failure; fn does not
// run.
template <typename Fn>
int db_on_secondary(_DB_InstanceRecord* conn, Fn fn) {
  int status = db_secondary_use(conn);
  if (status != 0) return status;
  status = fn();
  conn->current = conn->primary;
  return status;
}
