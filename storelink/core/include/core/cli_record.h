// cli_record.h: the statement record through which the layer runs SQL: init, prepare, bind, execute,
// fetch, close, free. A failed execute is mapped by S_return_tze_error (error_maps.h).
//
// Shared rules: every function returns 0 on success or a negative TZ_ERROR_CODES value unless another
// result is named; -409 means the DBMS connection is lost. SQL text is UTF-16, null-terminated. A record
// belongs to one thread and is owned by its caller; free it with db_cli_free on every exit path.
#pragma once

#include "core/db_records.h"
#include "core/error_maps.h"
#include "core/pg_diag.h"
#include "core/trace_counters.h"

extern "C" {

// Zeroes the record and ties it to the connection's current connection handle and error log.
// Diagnostics kind 2 (connection), character indicator SQL_NTS. Returns the connection.
_DB_InstanceRecord* db_cli_init(_DB_InstanceRecord* conn, _DB_CliRecord* rec);
// As db_cli_init, but on the secondary connection; the primary pair is current again on return.
_DB_InstanceRecord* db_cli_init2(_DB_InstanceRecord* conn, _DB_CliRecord* rec);

// Allocates the statement handle when there is none. -409 or -51 on failure (logged).
int db_cli_allocate(_DB_CliRecord* rec);
// Allocates on demand and prepares the text. -37 when the table is missing ("S0002"), else -51 (not
// logged); never -409. Runs the trace's prepare hook either way.
int db_cli_prepare_stmt(_DB_CliRecord* rec, const char16_t* sql);

// Binds the next parameter (input or output). Wide-character C types double the column size and buffer
// length (units to bytes); 64-bit integers always pass buffer length 8. `ind` null: the record's default
// slot for the SQL type. -409 or -51 on failure (logged); a failed binding still uses its position.
int db_cli_bind_by_pos(_DB_CliRecord* rec, SQLSMALLINT c_type, SQLSMALLINT sql_type, SQLULEN column_size,
                       SQLPOINTER buffer, SQLLEN buffer_length, SQLLEN* ind);
int db_cli_bind_output_by_pos(_DB_CliRecord* rec, SQLSMALLINT c_type, SQLSMALLINT sql_type, SQLULEN column_size,
                              SQLPOINTER buffer, SQLLEN buffer_length, SQLLEN* ind);
// Binds the next result column. `ind` null: the record's define indicator.
int db_cli_define_by_pos(_DB_CliRecord* rec, SQLSMALLINT c_type, SQLPOINTER buffer, SQLLEN size, SQLLEN* ind);
// n <= 0: nothing, result 0; else the next binding goes to position n, result 1.
int db_cli_set_bind_pos(_DB_CliRecord* rec, int n);
int db_cli_set_define_pos(_DB_CliRecord* rec, int n);
// Positions, rows and indicator slots back to their initial values; the prepared flag stays.
void db_cli_reset_bind_params(_DB_CliRecord* rec);

// Executes the prepared statement; n > 1 sets the row-array size for the fetches that follow.
// Returns 0, 100 when the driver reports no data, or the code of S_return_tze_error.
int db_cli_execute_stmt(_DB_CliRecord* rec, int n);
// As db_cli_execute_stmt for a parameter array of n rows whose outcome may be read later (db_stmt_execute_deferred):
// *pending 1 when it is, then db_cli_finish_deferred gives it as db_cli_execute_stmt would have.
int db_cli_execute_deferred(_DB_CliRecord* rec, int n, void (*settle)(void*), void* arg, int* pending);
int db_cli_finish_deferred(_DB_CliRecord* rec, int n);
// Fetches the next row (or row array). 0, -4 at the end, -409 or -51 (logged).
int db_cli_fetch(_DB_CliRecord* rec);
int db_cli_get_num_rows(_DB_CliRecord* rec);
// Piecewise read of one column: the CLI's 0 or 1 as they are, -4 at the end, -51 (not logged).
int db_cli_get_data(_DB_CliRecord* rec, SQLUSMALLINT column, SQLSMALLINT c_type, SQLPOINTER buffer, SQLLEN size,
                    SQLLEN* ind);
int db_cli_get_info(_DB_CliRecord* rec, SQLUSMALLINT info_type, SQLPOINTER buffer, SQLSMALLINT size,
                    SQLSMALLINT* length);
int db_cli_describe_column(_DB_CliRecord* rec, SQLUSMALLINT column, char16_t* name, SQLSMALLINT name_units,
                           SQLSMALLINT* name_length, SQLSMALLINT* sql_type, SQLULEN* column_size,
                           SQLSMALLINT* digits, SQLSMALLINT* nullable);
// Catalogue column list of one table (schema, table, column as LIKE patterns; null = absent). -65 without a
// table.
int db_cli_describe_columns(_DB_CliRecord* rec, const char16_t* catalog, const char16_t* schema,
                            const char16_t* table, const char16_t* column);
// *result = 1 nullable, 0 not; -1 when the driver does not know; -65 for a missing argument.
int db_odbc_column_nullable(_DB_InstanceRecord* conn, const char16_t* catalog, const char16_t* schema,
                            const char16_t* table, const char16_t* column, int* result);

// Closes the cursor; the statement stays prepared. -51 on failure (not logged).
int db_cli_close(_DB_CliRecord* rec);
// Releases the statement and the side buffer and resets the record as after init. Harmless twice.
int db_cli_free(_DB_CliRecord* rec);
int db_cli_is_open(_DB_CliRecord* rec);
SQLHSTMT db_cli_get_hstmt(_DB_CliRecord* rec);

// Reads diagnostic record 1 of the handle named by the diagnostics kind into the record.
void db_cli_error(_DB_CliRecord* rec);
// Ends the transaction of `hdbc` after a lock conflict: PostgreSQL keeps every lock the transaction holds
// after 55P03/40P01, so the other side only gets them when the transaction ends.
void db_rollback_after_lock_conflict(SQLHDBC hdbc, TZ_ERRLOG* errlog);
// 1 when the record's SQLSTATE equals the 5-character `state`, else 0.
int db_cli_current_error(_DB_CliRecord* rec, const char* state);
// The connection's (or stream's) extended error becomes -51 with the record's diagnostics.
void db_cli_set_xerr(_DB_InstanceRecord* conn, _DB_CliRecord* rec);
void db_cli_set_stream_err_x(_DB_CliRecord* rec, _DB_ExtendedError* stream_xerr);
// 1 when the record's (or error record's) diagnostics show a lost connection.
int db_cli_connection_failed(_DB_CliRecord* rec);
int db_cli_connection_failed_err(_DB_OdbcErrorRecord err);
// The diagnostics of a failed CLI call on `*hstmt` (or on the connection's current handle when hstmt is
// null or holds 0), with `code` as the record's return code.
_DB_OdbcErrorRecord odbc_error(_DB_InstanceRecord* conn, SQLHSTMT* hstmt, int code);
int db_cli_sp_error(int code);
int db_cli_set_sp_xerr(int code);

}
