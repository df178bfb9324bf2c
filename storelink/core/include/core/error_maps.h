// error_maps.h: the maps from a failure to one TZ_ERROR_CODES value (statement record, raw cursor, the two
// one-shot texts, a failed connect), and the native codes they test.
//
// Shared rules: a SQLSTATE is five UTF-16 units compared without regard to case; each map answers its first
// matching row, and the rows are one table (error_maps.cpp) with a column per map. The maps read no
// connection; the only effects are the log lines named below. PostgreSQL's own conditions become the
// SQLSTATE/native pairs tested here where diagnostics are read (db_pg_diag_translate, pg_diag.h).
#pragma once

#include "core/db_records.h"

// The native (DBMS) codes the maps test and the translation produces. Codes that no PostgreSQL condition
// produces keep their rows, so a map answers every pair its callers were written against.
enum DB_NativeCode : int {
  DB_NATIVE_NO_DATA_FOUND = 110,            // set by the layer itself: an execute found no data
  DB_NATIVE_INVALID_HANDLE = 112,           // set by the layer itself: an execute on a bad handle
  DB_NATIVE_SYNTAX_ERROR = -201,
  DB_NATIVE_TABLE_NOT_FOUND = -206,
  DB_NATIVE_TABLESPACE = -212,              // tablespace missing or refused
  DB_NATIVE_COLUMN_NOT_FOUND = -217,
  DB_NATIVE_UNIQUE_INDEX = -239,            // duplicate key in a plain unique index
  DB_NATIVE_UNIQUE_CONSTRAINT = -268,       // duplicate key in a unique constraint
  DB_NATIVE_NO_SELECT_PERMISSION = -272,    // also any statement other than the three below
  DB_NATIVE_NO_UPDATE_PERMISSION = -273,
  DB_NATIVE_NO_DELETE_PERMISSION = -274,
  DB_NATIVE_NO_INSERT_PERMISSION = -275,
  DB_NATIVE_LOCK_CONFLICT = -289,
  DB_NATIVE_NO_CURRENT_VALUE = -296,        // a sequence's current value before its first next value
  DB_NATIVE_TABLE_EXISTS = -310,
  DB_NATIVE_KEPT_315 = -315,                // passed on as it is; never produced here
  DB_NATIVE_INDEX_EXISTS = -316,
  DB_NATIVE_INDEX_NOT_FOUND = -319,
  DB_NATIVE_INDEX_COLUMN_NOT_FOUND = -352,
  DB_NATIVE_KEPT_370 = -370,                // passed on as it is; never produced here
  DB_NATIVE_NO_CONNECT = -387,              // no permission to connect to the database
  DB_NATIVE_NULL_IN_NOT_NULL = -391,
  DB_NATIVE_MISSING_TABLE_523 = -523,       // read as a missing table; never produced here
  DB_NATIVE_CONSTRAINT_EXISTS = -625,       // the constraint name is taken
  DB_NATIVE_TRIGGER_NOT_FOUND = -634,
  DB_NATIVE_ROUTINE_EXISTS = -673,
  DB_NATIVE_ROUTINE_NOT_FOUND = -674,
  DB_NATIVE_PLAN_OUT_OF_DATE = -710,        // a prepared statement no longer matches its table
  DB_NATIVE_TRIGGER_EXISTS = -741,
  DB_NATIVE_LOGIN_REFUSED = -951,           // wrong password, or a user the server does not know
  DB_NATIVE_WRONG_PASSWORD = -952,          // never produced here: -951 covers it
  DB_NATIVE_TABLE_EXISTS_8301 = -8301,      // read as an existing table; never produced here
  DB_NATIVE_DBMS_ERROR_8318 = -8318,        // read as a DBMS error; never produced here
  DB_NATIVE_DBMS_ERROR_9992 = -9992,        // read as a DBMS error; never produced here
  DB_NATIVE_LOGIN_INCOMPLETE = -11302,      // not enough to log in with (no password)
  DB_NATIVE_CONNECTION_LOST = -25580,
};

extern "C" {
// A failed execute of the statement record. A missing trigger answers 0 after the log line "Warning: The
// trigger does not exist".
int S_return_tze_error(const char16_t* sqlstate, int native, TZ_ERRLOG* errlog);
// A failed execute of a raw cursor: SQLSTATE rows only ("37000" is -42 here), then the lost-connection rule.
int S_map_raw_execute_error(const char16_t* sqlstate, int native);
// A failed prepared one-shot text (db_execute_ddlsql): the statement record's rows and the constraint rows.
// Logs the trigger warning (with the time stamp), and `sql` for "01504" and for a failure no row maps.
int S_map_ddlsql_error(const char16_t* sqlstate, int native, TZ_ERRLOG* errlog, const char16_t* sql);
// A failed direct one-shot text (db_odbc_execute_ddlsql): -25, -37 (a missing trigger too), -409 or -51.
int S_map_odbc_ddlsql_error(const char16_t* sqlstate, int native);
// How the instance open reads a failed connect: -9, -158, -162, or -51 after logging the result's code.
// No lost-connection rule: a connect that cannot reach the server is -158 or -51.
int db_connect_failure_code(const _DB_OdbcErrorRecord* result, TZ_ERRLOG* errlog);
// The lost-connection rule of every map but the connect map: 1 when the SQLSTATE is one of the lost
// connection's (08S01, 08001, 08002, 08003, 08004, 08007) or the native code is DB_NATIVE_CONNECTION_LOST.
int S_cli_connection_failed(const char16_t* sqlstate, int native);
// 1 when a five-character SQLSTATE equals `want` (8-bit), compared without regard to case, else 0.
int db_sqlstate_is(const char16_t* state, const char* want);
}
