// error_report.h: reporting DBMS failures: the log lines and the extended error of a connection or stream.
// A failure is reported once, where it is known; the writers never fail and never allocate.
#pragma once

#include "core/db_records.h"

extern "C" {
// Logs the four lines of a failed CLI call and sets the connection's extended error to -51 with the
// record's native code, message and SQLSTATE.
void dberr(_DB_InstanceRecord* conn, _DB_OdbcErrorRecord err);
// Logs one line to `errlog` and sets a stream's extended error the same way.
void db_stream_err_x(TZ_ERRLOG* errlog, _DB_ExtendedError* stream_xerr, _DB_OdbcErrorRecord err);
// Sets an extended error as the two writers do, without a log line: -51, the record's native code,
// message and SQLSTATE. For paths that log the failure their own way.
void db_xerr_from_record(_DB_ExtendedError* xerr, const _DB_OdbcErrorRecord* err);
// Appends "(text)" to the connection's extended-error message, cut to fit. 0, or -65 for a null text.
int dberr_append_msg(_DB_InstanceRecord* conn, const char16_t* text);
// The layer code of a stored routine's non-zero result, with the connection's extended error set: a result
// from -20998 to -20001 becomes result + 20000 (DBMS code 0), any other -51 with the result as DBMS code; the
// message is "Error executing stored procedure <routine>". Nothing is logged, committed or rolled back.
int db_routine_result_code(_DB_InstanceRecord* conn, int result, const char* routine);
// Code 0, native 0, texts empty.
void db_clear_tze_error(_DB_InstanceRecord* conn);
void db_clear_xerr(_DB_ExtendedError* xerr);
// A refusal in the system's own words: code, native 0, message "<words><name>." (cut to fit), detail empty.
// `name` is the object as the user gave it; null for none.
void db_xerr_words(_DB_ExtendedError* xerr, int code, const char16_t* words, const char16_t* name);
// Sets the connection's extended-error code to -51 when it is 0.
void db_odbc_set_xerr(_DB_InstanceRecord* conn);
// Copies code, native code and message; the detail is made empty.
void db_copy_xerr_without_detail(const _DB_ExtendedError* from, _DB_ExtendedError* to);
// Case-folds an identifier in place with the connection's ICU locale; returns the text.
char16_t* UPPERCASE(_DB_InstanceRecord* conn, char16_t* text, int capacity_units);
char16_t* LOWERCASE(_DB_InstanceRecord* conn, char16_t* text, int capacity_units);
}
