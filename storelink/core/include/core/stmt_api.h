// stmt_api.h: the layer's calls on a PostgreSQL connection (SQLHDBC) and a statement on it (SQLHSTMT),
// over libpq. Every statement record, raw cursor, one-shot text, commit and rollback of the layer runs
// through these calls; nothing else in the tree talks to libpq (the test fixtures excepted).
//
// How a connection behaves (see pg_conn.cpp for the details):
// - Autocommit is off: the first statement after a commit or rollback begins a transaction, sent in the
//   same pipeline as the statement.
// - A failed statement undoes only itself: inside a transaction each statement runs under a savepoint sent
//   with it; the rollback to that savepoint goes ahead of the next request. A statement flagged
//   DB_ATTR_NO_SAVEPOINT (its caller ends the transaction on any failure) runs without one; when it fails
//   the whole transaction is rolled back.
// - Queries stream in bounded memory: their rows are read as the server sends them (one result per row), and
//   read ahead into the statement when another statement needs the connection. A query flagged
//   DB_ATTR_MANY_ROWS that has no parameters gets its rows through COPY (…) TO STDOUT in binary instead, which
//   costs its reader a fraction of a result per row. Results travel in binary where the layer decodes every
//   column's type, else in text.
// - Statements executed more than once become named server-side prepared statements; queries whose rows stream
//   only when flagged DB_ATTR_PREPARED_STREAM.
// - Parameter arrays of an INSERT go through COPY … FROM STDIN (FORMAT binary); other parameter arrays are
//   pipelined. A failing row leaves the rows before it applied and is reported in the row status array.
// - A lost connection (the socket gone, SQLSTATE class 08, 57P01) fails every later call with SQLSTATE
//   08S01; a commit whose outcome is unknown fails.
//
// Calls return SQL_SUCCESS, SQL_SUCCESS_WITH_INFO, SQL_NO_DATA or SQL_ERROR; after SQL_ERROR (and after
// SQL_SUCCESS_WITH_INFO) db_pg_diag gives the condition. A connection and its statements belong to one
// thread at a time; db_conn_cancel alone may be called from another thread or a signal handler's
// deferred work.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/sql_codes.h"
#include "tze/tze_rows.h"

// Layer-specific statement attributes (db_stmt_set_attr), beside the SQL_ATTR_* of sql_codes.h.
enum : SQLINTEGER {
  DB_ATTR_NO_SAVEPOINT = 30001,  // 1: run without a statement savepoint (the caller ends the transaction on failure)
  DB_ATTR_WHOLE_RESULT = 30002,  // 1: read the result whole, in one round trip (statements known to return few rows)
  // 1: the statement is the last of its transaction: the COMMIT goes in the execute's flight, the result is read
  // whole (in text until its types are known) and without a savepoint. A failure of the statement or of the
  // COMMIT fails the execute and leaves the transaction rolled back (one parameter row only: an array ignores it).
  // 2: the same, and when the flight also begins the transaction (it holds nothing else), its commit does not
  // wait for the WAL flush (SET LOCAL synchronous_commit = off): for bookkeeping rows whose loss in a server
  // crash harms nobody.
  DB_ATTR_ENDS_TRANSACTION = 30003,
  // 1: a query whose rows are mostly read to their end (a layer's features): when it has no parameters and can
  // be undone (it runs under a savepoint or begins its transaction), its rows come through COPY (…) TO STDOUT
  // (FORMAT binary), each read when it is fetched, with the same values, failures and end as a stream's rows.
  DB_ATTR_MANY_ROWS = 30004,
  // 1: a query whose rows stream becomes a named prepared statement too when it runs again (queries that stream
  // are otherwise sent as text each time: most run once). For a query kept and run over and over with
  // parameters whose values do not change its plan (a raster's tile query, a stream's query over data that a
  // locator runs at every address). Not for catalogue lookups (privilege tests, name casts): a query not parsed
  // again may go on seeing the catalogue as its transaction first saw it, while one parsed anew sees other
  // sessions' changes.
  DB_ATTR_PREPARED_STREAM = 30005,
};

// The condition of the last failed (or informational) call of a handle, as PostgreSQL reported it.
struct DB_PgDiag {
  char16_t sqlstate[6];       // PostgreSQL's five-character SQLSTATE ("" when none)
  std::u16string message;     // primary message, then the detail on a new line when there is one
  std::u16string constraint;  // the constraint or index a violation names (unique violations)
  int kind;                   // the failed statement's kind (DB_PgStmtKind of pg_diag.h)
  char16_t target[64];        // the object a failed CREATE makes (its unqualified, folded name)
  bool lost;                  // the connection is gone
};

// ---- Connections ----

// Connection keywords and values, passed to libpq as they are (no ambient defaults: see connect.cpp).
struct DB_PgConnParams {
  const char* const* keywords;  // null-terminated
  const char* const* values;
};

// Opens `count` connections concurrently (non-blocking connects polled together). conns[i] receives a
// connection object for every i, also when its connect failed (read its condition with db_pg_diag, then
// release it with db_conn_free). SQL_SUCCESS only when every connection is open.
SQLRETURN db_conn_open_many(const DB_PgConnParams* params, int count, SQLHDBC* conns);
// Opens one more connection with the keywords `model` was opened with (the same server, database, login and
// settings), its start-up options followed by `more_options` (null: none). As db_conn_open_many for one.
SQLRETURN db_conn_open_like(SQLHDBC model, const char* more_options, SQLHDBC* conn);
// A command sent right after every BEGIN of the connection, in the same flight (a SET LOCAL that the
// transactions of a phase need); null or empty: none.
void db_conn_set_begin_command(SQLHDBC conn, const char* sql);
// The connects that db_conn_open_first left going.
struct DB_PgPendingOpen;
// As db_conn_open_many, but returns once conns[0] is open or has failed: the other connects go on, on a helper
// thread that hashes their password exchanges in a context of its own, and their objects are not to be used
// before db_conn_open_rest, which must follow on every path. *pending: null when nothing is left (count 1).
// SQL_SUCCESS when conns[0] opened.
SQLRETURN db_conn_open_first(const DB_PgConnParams* params, int count, SQLHDBC* conns, DB_PgPendingOpen** pending);
// Waits for the connects db_conn_open_first left and frees pending (null: nothing to wait for). SQL_SUCCESS
// when every one opened.
SQLRETURN db_conn_open_rest(DB_PgPendingOpen* pending);
// Runs the client library's password hashing once in the default context and once in the connect helper's,
// on no connection and with a throw-away password, so that a process started ahead of its connects has the
// hashing library initialised (its algorithms fetched, its random generator seeded) and that code loaded
// before a connect needs it. Connects to nothing, keeps nothing but the helper's context.
void db_conn_prepare(void);
// Closes the connection (without ending its transaction: the server rolls it back) and frees it.
void db_conn_free(SQLHDBC conn);
// Ends whatever the connection holds on the server as a new login's backend holds nothing: its transaction
// rolled back, then DISCARD ALL (cursors, prepared statements, temporary tables, settings back to the start-up's,
// the role back to the login's, advisory locks, listens), then a read that it came out idle in no transaction.
// Requires: no statement of the layer is live on it. SQL_SUCCESS when the backend is clean and the connection
// left ready for db_conn_detach; SQL_ERROR (the connection is to be closed) otherwise.
SQLRETURN db_conn_reset(SQLHDBC conn);
// Takes the server connection out of `conn` (after db_conn_reset) and frees the layer's object around it, the
// connection staying open: the caller owns what is returned (a libpq connection) until db_conn_adopt or
// db_conn_close_detached. Null (conn freed and its connection closed) when there is none or it is lost.
void* db_conn_detach(SQLHDBC conn);
// A layer's connection over `detached` (from db_conn_detach), as a fresh connect would leave it. *out: the
// connection, also on failure (then lost; release it with db_conn_free). SQL_SUCCESS when it is usable.
SQLRETURN db_conn_adopt(void* detached, SQLHDBC* out);
// Closes a detached connection (null: nothing).
void db_conn_close_detached(void* detached);
// The login a connection authenticated as (libpq's user; empty when none).
const char* db_conn_user(SQLHDBC conn);
// COMMIT (commit 1) or ROLLBACK (commit 0) of the connection's transaction; nothing to do when none is
// open. A commit that the server turned into a rollback, or whose outcome is unknown, fails. A commit first reads
// a query still streaming into its statement, and rows that queries had read off the connection stay readable
// after it, as a held cursor's; a rollback ends the rows of its transaction that no commit held yet.
SQLRETURN db_conn_end_tran(SQLHDBC conn, int commit);
// 1 while a transaction is open on the connection.
int db_conn_in_transaction(SQLHDBC conn);
// Ends the transaction a request left open, without waiting: COMMIT (ROLLBACK when a failure doomed it) is sent
// with its own Sync, and its answer is read by the connection's next flight or probe (db_conn_idle_end_failed
// tells how it went). Rows that queries had read off the connection stay readable after it, as a held cursor's.
// Nothing is sent (0) when no transaction is open, a query's rows are still being read off the connection (its
// transaction is the one they are read in), a deferred COPY's outcome is pending, commits are held, or the
// transaction keeps work for its commit point (db_conn_keep_transaction). 1 when the end was sent.
int db_conn_end_idle(SQLHDBC conn);
// As db_conn_end_idle, but the end is a ROLLBACK: for test runs that check that no request leaves its writes to
// the end of its transaction (db_end_request under TZE_CHECK_REQUEST_COMMITS).
int db_conn_end_idle_rollback(SQLHDBC conn);
// Marks the open transaction as holding work that waits for its commit point (a load's rows written before it):
// db_conn_end_idle leaves it open. The mark goes with the transaction.
void db_conn_keep_transaction(SQLHDBC conn);
// 1 (and *diag, when not null) when the last idle end did not commit; reads its answer first when it is still in
// flight. Reported once. 0 when it committed, is not known yet on a lost connection, or none was sent.
int db_conn_idle_end_failed(SQLHDBC conn, DB_PgDiag* diag);
// 1 while the answer to the last idle end is still unread (db_conn_probe reads it only once it has come).
int db_conn_idle_end_pending(SQLHDBC conn);
// Holds the connection's commits (on 1; off 0; holds nest): while held, a commit leaves the transaction open and
// its work goes on in it (db_conn_end_tran, a statement that ends its transaction, a COPY's commit tail), and
// anything that ends the transaction otherwise (a rollback, a failure no savepoint catches) marks the hold broken.
void db_conn_hold_commits(SQLHDBC conn, int on);
// 1 while the connection's commits are held.
int db_conn_holds_commits(SQLHDBC conn);
// 1 when a transaction ended while commits were held since the outermost hold began; cleared when it begins.
int db_conn_hold_broken(SQLHDBC conn);
// Reads the outcome of a deferred execute still pending on the connection (see db_stmt_execute_deferred).
void db_conn_settle(SQLHDBC conn);
// 1 when the connection is gone.
int db_conn_lost(SQLHDBC conn);
// As db_conn_lost for each of count connections (null ones are skipped; at most four), after reading without
// waiting whatever the servers sent meanwhile (the answer to an idle end too, when it has come): a backend that
// was ended (or a server that stopped) is found lost without a round trip. 1 when one of them is lost.
int db_conn_probe(const SQLHDBC* conns, int count);
// Asks the server to cancel what the connection runs now (SQLSTATE 57014 for that statement). Safe from
// another thread. SQL_SUCCESS when the request was delivered.
SQLRETURN db_conn_cancel(SQLHDBC conn);
// Server facts: database name, server version text and number (libpq's parameter status; no round trip).
const char* db_conn_database(SQLHDBC conn);
const char* db_conn_server_version(SQLHDBC conn);
int db_conn_server_version_num(SQLHDBC conn);
// 1 when the connection's user is a superuser, as the server reported it (no round trip); else 0.
int db_conn_superuser(SQLHDBC conn);
// Round trips made on the connection since it opened (waits for the server's answer to a request).
long db_conn_round_trips(SQLHDBC conn);

// ---- Statements ----

SQLRETURN db_stmt_alloc(SQLHDBC conn, SQLHSTMT* stmt);
// Frees the statement: its cursor is closed and its prepared statement released with the connection's next
// request.
void db_stmt_free(SQLHSTMT stmt);
// Keeps the text for execution; "?" marks parameters. Nothing goes to the server until the execute (or a
// describe) needs it, so a text's faults are reported by the execute.
SQLRETURN db_stmt_prepare(SQLHSTMT stmt, const char16_t* sql);
// The number of "?" parameter markers db_stmt_prepare finds in a text (or in a piece of one: markers inside its
// literals, quoted names and comments do not count). 0 for null.
int db_stmt_count_markers(const char16_t* sql);
// The UTF-8 text db_stmt_prepare sends for a piece of a statement (a client's fragment): its "?" markers
// numbered $1, $2 … as the layer numbers them, literals, quoted names and comments as they are. A call escape
// is not undone, as it would not be in the middle of a statement. Returns the number of markers (0 for null).
int db_stmt_piece_text(const char16_t* piece, std::string* out);
// Binds parameter `pos` (from 1) or result column `col` (from 1); the buffers are read at execute and
// written at fetch, column-wise for arrays (stride buflen for character and binary C types, the C type's
// size otherwise; indicators stride sizeof(SQLLEN)). A null indicator means "not null, length by the C
// type" (SQL_NTS for character C types).
SQLRETURN db_stmt_bind_param(SQLHSTMT stmt, SQLUSMALLINT pos, SQLSMALLINT io, SQLSMALLINT c_type,
                             SQLSMALLINT sql_type, SQLULEN column_size, SQLSMALLINT digits, SQLPOINTER buf,
                             SQLLEN buflen, SQLLEN* ind);
SQLRETURN db_stmt_bind_col(SQLHSTMT stmt, SQLUSMALLINT col, SQLSMALLINT c_type, SQLPOINTER buf, SQLLEN buflen,
                           SQLLEN* ind);
// Forgets every parameter binding (column bindings stay).
void db_stmt_reset_params(SQLHSTMT stmt);
SQLRETURN db_stmt_set_attr(SQLHSTMT stmt, SQLINTEGER attr, SQLULEN value);
SQLRETURN db_stmt_set_attr_ptr(SQLHSTMT stmt, SQLINTEGER attr, void* ptr);
// Executes the prepared text with the bound parameters (SQL_ATTR_PARAMSET_SIZE rows of them).
SQLRETURN db_stmt_execute(SQLHSTMT stmt);
// As db_stmt_execute, for a parameter array of an INSERT whose caller need not wait for the server: when it goes
// through COPY, its data is sent or queued and ended and SQL_STILL_EXECUTING is returned at once (row
// statuses not set yet). Its outcome is read by db_stmt_finish. Whatever uses the connection first (another
// statement, a commit) calls settle(arg) before it, which must call db_stmt_finish; it reads the outcome itself
// when settle did not. Any other return is the execute's outcome, as db_stmt_execute gives it.
SQLRETURN db_stmt_execute_deferred(SQLHSTMT stmt, void (*settle)(void*), void* arg);
// The outcome of a deferred execute (rows applied, row statuses, diagnostics), read once; SQL_SUCCESS when none
// is pending.
SQLRETURN db_stmt_finish(SQLHSTMT stmt);
// Passes more of a deferred execute's queued data to the socket, without waiting.
void db_stmt_pump(SQLHSTMT stmt);
// Encodes the first `rows` rows of the bound parameter array for the next execute, without touching the
// connection, so that it can run while an earlier deferred execute is still in flight. The next execute uses
// them when its array has as many rows and nothing was bound or prepared in between; the caller keeps the
// bound buffers unchanged until then. Does nothing where the array would not go through COPY; 0 rows forgets
// what was encoded.
void db_stmt_encode_ahead(SQLHSTMT stmt, SQLULEN rows);
// The next execute, when it goes deferred through COPY, ends the transaction in the COPY's flight: after the
// COPY it runs `tail` (UTF-8 statements separated by ";", made by the layer, no outside text; "" for none), then
// COMMIT. When the COPY fails nothing of the tail runs and the transaction stays as a failed COPY leaves it.
// Used by that execute only: one that does not go deferred drops it. Null: no commit (the default).
void db_stmt_set_commit_tail(SQLHSTMT stmt, const char* tail);
// What became of the last deferred execute's commit tail once its outcome was read: -1 none was sent or the COPY
// failed before it; 0 it ran and the transaction committed; k >= 1 its k-th statement (counting the COMMIT)
// failed: the transaction is then rolled back as a whole (the next flight begins with its ROLLBACK).
int db_stmt_commit_tail_outcome(SQLHSTMT stmt);
// Prepares and executes `sql` at once.
SQLRETURN db_stmt_exec_direct(SQLHSTMT stmt, const char16_t* sql);
// Delivers the next row (or the next SQL_ATTR_ROW_ARRAY_SIZE rows) into the bound columns. SQL_NO_DATA
// at the end.
SQLRETURN db_stmt_fetch(SQLHSTMT stmt);
// Reads column `col` of the current row (the first row of the last fetch) into buf; a long character or
// binary value is read in pieces by repeated calls (SQL_SUCCESS_WITH_INFO while more remains, SQL_NO_DATA
// once everything was read).
SQLRETURN db_stmt_get_data(SQLHSTMT stmt, SQLUSMALLINT col, SQLSMALLINT c_type, SQLPOINTER buf, SQLLEN buflen,
                           SQLLEN* ind);
// Reads column `col` of the current row whole, from its first byte, whatever was read before (a cut
// value answers SQL_SUCCESS_WITH_INFO with *ind its full length; buflen 0 asks the length alone).
SQLRETURN db_stmt_read_column(SQLHSTMT stmt, SQLUSMALLINT col, SQLSMALLINT c_type, SQLPOINTER buf, SQLLEN buflen,
                              SQLLEN* ind);
// The value of binary column `col` (a bytea the rows came in binary) of the current row where the row holds it,
// without a copy: valid until the next fetch; *length SQL_NULL_DATA for null. SQL_ERROR for another column (read
// it with db_stmt_read_column).
SQLRETURN db_stmt_column_bytes(SQLHSTMT stmt, SQLUSMALLINT col, const void** data, SQLLEN* length);
// Field `col` of the current row as the server sent it, where the row holds it (valid until the next fetch):
// *data and *length (SQL_NULL_DATA for null), its type OID and its format (1 binary, 0 text). Sets no
// diagnostics on success, so a caller reads many fields a row cheaply.
SQLRETURN db_stmt_column_field(SQLHSTMT stmt, SQLUSMALLINT col, const char** data, SQLLEN* length, uint32_t* oid,
                               int* format);
// Writes a field that db_stmt_column_field gave (not null) through `writer` as a client's row carries a value of
// column type `type` (size: a text's characters), when the field's type and format give those bytes without its
// bound C value: int2 as 1, int4 as 2, float4 as 3, float8 as 4 (binary, not NaN), int8 as 11 (binary), text,
// varchar and bpchar as 5 and 14 (size above 0; with trim_blanks, trailing blanks, line feeds and tabs dropped).
// The bytes are those the bound value would encode to. 1 written (a writer that could not grow reports it at the
// row's end), 0 for any other field: read it through its bound C type.
int db_field_to_row_value(const char* data, SQLLEN length, uint32_t oid, int format, int32_t type, int32_t size,
                          int trim_blanks, TZ_RowWriter* writer);
// Rows affected by the last execute (inserted, updated, deleted, or selected by a whole result).
SQLRETURN db_stmt_row_count(SQLHSTMT stmt, SQLLEN* rows);
SQLRETURN db_stmt_num_result_cols(SQLHSTMT stmt, SQLSMALLINT* count);
// Describes result column `col` (wide name; SQL type code; size; decimal digits; nullability).
SQLRETURN db_stmt_describe_col(SQLHSTMT stmt, SQLUSMALLINT col, char16_t* name, SQLSMALLINT name_units,
                               SQLSMALLINT* name_length, SQLSMALLINT* sql_type, SQLULEN* column_size,
                               SQLSMALLINT* digits, SQLSMALLINT* nullable);
// The PostgreSQL type and type modifier of result column `col`: what tells a geometry column (whose type has
// no fixed number) and its declared PostGIS kind apart from other long values.
SQLRETURN db_stmt_describe_col_type(SQLHSTMT stmt, SQLUSMALLINT col, uint32_t* type_oid, int32_t* typmod);
// 1 when the rows being read came in PostgreSQL's binary format (every column), 0 in text, -1 no rows.
int db_stmt_result_binary(SQLHSTMT stmt);
// Ends the result of the last execute (the cursor is closed with the connection's next request); the
// statement stays prepared and bound.
SQLRETURN db_stmt_close_cursor(SQLHSTMT stmt);

// ---- Conditions ----

// The condition of the handle's last failure (a statement's, or the connection's). Returns 0 when there is
// none (the diagnostics are then cleared).
int db_pg_diag(SQLHDBC conn, SQLHSTMT stmt, DB_PgDiag* out);
// The connection a statement belongs to.
SQLHDBC db_stmt_conn(SQLHSTMT stmt);
