// connect.h: the two PostgreSQL connections of a database-layer connection: connect, prepare, switch,
// close. The primary carries the user's transaction; the secondary commits bookkeeping on its own.
#pragma once

#include <string>

#include "core/db_records.h"
#include "core/error_maps.h"  // db_connect_failure_code: how the instance open reads a failed connect

struct DB_PgPendingOpen;

extern "C" {
// Opens the primary connection for `user`/`password` on `database` (UTF-16, capacity
// DB_DATABASE_LEN; rewritten when empty or "null=database"). The server is named by the environment's
// TZE_DBHOST (host name or socket folder; default 127.0.0.1), TZE_DBPORT (5432) and TZE_DBSSLMODE
// (prefer); libpq's own PG* variables are not read. The result's code is 0 or 1 on success, -162 when the
// name is not the connection's database or the default name is too long, -9 for an empty user on a
// brokered connection and for an empty password unless operating-system authentication is configured
// (both before any connection is tried), -51 with the diagnostics of the failure otherwise. Handles
// allocated before a failure stay in the record.
_DB_OdbcErrorRecord db_connect(_DB_InstanceRecord* conn, const char16_t* user, const char16_t* password,
                               char16_t* database);
// db_connect in two halves: db_connect_start answers as db_connect once the primary is open; db_connect_finish
// must follow on every path (it ends what the start left going and reads the capabilities) and answers 0, or
// -51 with the diagnostics.
_DB_OdbcErrorRecord db_connect_start(_DB_InstanceRecord* conn, const char16_t* user, const char16_t* password,
                                     char16_t* database, DB_PgPendingOpen** pending);
_DB_OdbcErrorRecord db_connect_finish(_DB_InstanceRecord* conn, DB_PgPendingOpen* pending);

// The secondary connection, opened on its first use by db_secondary_open: the primary's keywords (server,
// database, login, start-up options) and a finite lock wait (TZE_SECONDARY_LOCK_TIMEOUT seconds, default 60),
// then the record's secondary_opened step. 0 when it is open; a failed connect fills the extended error with
// the server's words, is logged, and answers as the instance open's connect would (-51, -9 ...); the next use
// tries again, unless the server refused the login (-9): the connection's login no longer holds
// (db_login_refused), and every later use answers -9 at once, with the same words, rather than try the login
// again. The primary and its transaction go on either way.
int db_secondary_open(_DB_InstanceRecord* conn);
// The finite wait, in seconds, of a session for a lock another session holds over its own work (the secondary's
// lock waits, an update waiting for another's update of the same raster): TZE_SECONDARY_LOCK_TIMEOUT, digits
// only, else 60.
int db_lock_wait_seconds(void);
// 1 once the secondary's connect was refused for the connection's login (a password changed since the primary
// opened): the connection cannot do the work that must commit on its own, and is not kept for another client.
int db_login_refused(const _DB_InstanceRecord* conn);
// Makes current the pair the secondary's work runs on: the primary while db_secondary_on_primary holds and the
// secondary is not open, else the secondary, opened when needed. 0, or db_secondary_open's failure (the primary
// stays current).
int db_secondary_use(_DB_InstanceRecord* conn);
// 1 when a call that commits on its own (a lock's) may run on the primary now instead of opening the secondary:
// the secondary is not open, no user transaction is open and the primary holds no transaction of the request's
// (between requests every transaction outside a user transaction has ended). Its transaction then waits on
// locks as the secondary's would (db_secondary_lock_wait_begin).
int db_primary_free_for_own_commit(const _DB_InstanceRecord* conn);
// The BEGIN companion that gives a transaction the secondary's finite lock wait ("SET LOCAL lock_timeout …").
const char* db_secondary_lock_wait_begin(void);
// 1 when the secondary's work has a connection now (the secondary is open, or the primary stands in for it).
int db_secondary_in_use(const _DB_InstanceRecord* conn);
// The connection the secondary's work would run on now, without opening anything (null: none yet).
SQLHDBC db_secondary_hdbc(const _DB_InstanceRecord* conn);
// A phase in which no transaction of the caller's is open on the primary (a session's start before its greeting,
// its end after the rollback): while on (1) and the secondary is not open, the secondary's work runs on the
// primary, each transaction of it waiting on locks as the secondary's would (SET LOCAL lock_timeout with its
// BEGIN); off (0) commits what is left open and ends the phase. With the secondary open, on does nothing. 0, or
// the commit's code.
int db_secondary_on_primary(_DB_InstanceRecord* conn, int on);
// The server connections a session keeps, authenticated, between two clients of one login (a warm session).
// Filled by db_disconnect_keeping, taken by db_connect_kept; what is not taken is closed by db_kept_close.
struct DB_KeptConnections {
  void* primary;    // a detached connection (core/stmt_api.h); null: nothing kept
  void* secondary;  // null: the secondary was never opened
  char database[256];  // the database and the login as the connect gave them to the server (UTF-8)
  char user[256];
  // The digest of the login's and database's settings when the primary's backend started (startup_read.h): a
  // backend applies them at its start only, so one whose settings changed since does not serve a next client.
  char settings[64];
};
// As db_disconnect, but the connections stay open: each is committed as the close would, then reset as a new
// login's backend is (db_conn_reset: rolled back, DISCARD ALL, checked idle) and detached into *kept.
// 0; otherwise (a commit or a reset failed, or the connection is lost) everything is closed as db_disconnect
// would, *kept holds nothing, and the code is answered (-51).
int db_disconnect_keeping(_DB_InstanceRecord* conn, DB_KeptConnections* kept);
// db_connect_start on the connections of *kept instead of new ones: `database` is resolved as there, and it and
// `user` must be those the kept ones were opened with. Takes what it uses out of *kept; then, as
// db_connect_start, db_connect_finish must follow (with no pending connects). Answers as db_connect_start; -51
// (nothing taken, *kept unchanged) when the names differ, nothing is kept or the kept primary is gone.
_DB_OdbcErrorRecord db_connect_kept(_DB_InstanceRecord* conn, const char16_t* user, char16_t* database,
                                    DB_KeptConnections* kept);
// Closes what *kept still holds and empties it.
void db_kept_close(DB_KeptConnections* kept);
// Commits and closes both connections. A failed commit rolls back, still closes, and answers -51.
_DB_OdbcErrorRecord db_disconnect(_DB_InstanceRecord* conn);
// Closes whatever connections the record still holds (after a failed connect); always safe.
void db_release_handles(_DB_InstanceRecord* conn);

// The instance's default database: TZE_DATABASE, else "tze", into database (DB_DATABASE_LEN units).
// A name longer than DB_DATABASE_LEN - 1 units or 63 bytes is logged and answered -162 (database empty).
int db_default_database(char16_t* database, TZ_ERRLOG* errlog);
// 1 when the instance lets the server check the operating-system user (TZE_DBOSAUTH=1, set by the
// listener from its configuration), so that a connection may go without a password; else 0. libpq then
// reads PGPASSWORD for the missing password: a session's environment carries no PG* variable.
int db_os_authentication(void);
// 1 when the primary or the secondary connection is gone, read without a round trip (db_conn_probe):
// a backend the server ended, or a server that stopped, is found here before the next statement.
int db_connection_lost(_DB_InstanceRecord* conn);
// Ends what a request left open, outside a user transaction: on each connection whose transaction is open and
// holds nothing that outlives the request (db_conn_end_idle: a query still being read off the connection, a load's
// rows before their commit point), the COMMIT goes out behind the request's last statement without a wait, so
// that an idle session holds no lock or snapshot between requests. Inside a user transaction: nothing.
void db_end_request(_DB_InstanceRecord* conn);

// Capability checks and the literal prefix/suffix of character data (the layer's own answers).
int S_db_init(_DB_InstanceRecord* conn, _DB_OdbcErrorRecord* result);
// The layer's answer to an information item of the capability checks (9, 15, 16, 17, 18, 46, 80) into
// buffer (size bytes; texts UTF-16); SQL_ERROR for another item.
int db_driver_info(SQLHDBC hdbc, SQLUSMALLINT item, void* buffer, SQLSMALLINT size, SQLSMALLINT* length);
// 1 when the driver's type information lists a named type for the SQL type code.
int S_data_type_exists(_DB_InstanceRecord* conn, SQLSMALLINT sql_type);
int S_DetectDatabaseCodePage(void);
}

// The BEGIN companion of db_secondary_lock_wait_begin, read from the setting at each call (the phase in which the
// primary stands in for the secondary takes it when the phase begins).
std::string db_secondary_lock_wait_text();
