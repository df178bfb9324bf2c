// instance_checks.h: the connection's extended error, the instance lock, and the user checks of a
// connection record (current user, administrator, password verification).
//
// Shared rules: 0 = success, otherwise a negative TZ_ERROR_CODES value. Names are UTF-16; a user name
// buffer holds at least DB_USER_LEN units (a 63-byte name, quoted). Requires: a record opened by
// DB_instance_open.
#pragma once

#include "core/db_records.h"

extern "C" {
// A copy of the connection's extended error.
_DB_ExtendedError DB_instance_get_xerr(_DB_InstanceRecord* conn);
// Logs the connection's extended error as "DBMS error code: %d\n%U\n%U\n" (DBMS code, message, detail).
void db_instance_log_xerr(_DB_InstanceRecord* conn);
// Copies `xerr` whole into the connection; null changes nothing.
void db_instance_set_xerr(_DB_InstanceRecord* conn, const _DB_ExtendedError* xerr);
// Code 0, native 0, both texts empty.
void DB_instance_clear_xerr(_DB_InstanceRecord* conn);

// Share lock on the VERSION table, unless the instance lock is off (then 0 at once, no SQL).
// 0, -1 when the table does not exist, -51 otherwise (the connection is committed; the failure is reported
// into the extended error and the log).
int DB_instance_lock(_DB_InstanceRecord* conn);

// Verifies `password` for the connection's user with a test login on the connection's database.
// 0 when the server accepts it, -9 when it refuses it, -409 when the server is shutting down or starting, -158
// or -51 when the test login fails otherwise.
int DB_instance_check_password(_DB_InstanceRecord* conn, const char16_t* password);
// The same test login without a connection of the user's own: `user` with `password` on `database`, for a
// listener that must know a client's login holds before it acts on it. Failures are logged to `log` (may be
// null). 0, -9 refused, -409 (the server shutting down or starting), -158 or -51 when the login fails otherwise,
// -65 for a null name, -12.
int db_instance_test_login(TZ_ERRLOG* log, const char16_t* database, const char16_t* user, const char16_t* password);
// -1 when the connection was not opened as administrator; -93 when the server refuses `password` for
// the administrator; 0 when it accepts it.
int DB_instance_check_dba_password(_DB_InstanceRecord* conn, const char16_t* password);
// 1 when `user` is not empty and equals "tze" without regard to case, else 0.
int DB_instance_user_is_tze_admin(_DB_InstanceRecord* conn, const char16_t* user);

// The DBMS user of the connection into `name` (DB_USER_LEN units: the record's own current user when empty,
// read from the server and double-quoted when the name needs quotes; any name of up to 63 bytes fits).
// 0; -65 for a null connection or name; -1 for a name longer than PostgreSQL allows (left unset); -51
// when the query fails (details in the extended error).
int DB_instance_get_real_user(_DB_InstanceRecord* conn, char16_t* name);
// The second half of DB_instance_get_real_user, for a caller that read current_user itself: `user` as the
// server answered it, kept into `name` as DB_instance_get_real_user keeps it. 0 or -1, as there.
int db_instance_keep_real_user(_DB_InstanceRecord* conn, const char16_t* user, char16_t* name);
void DB_instance_get_current_user(_DB_InstanceRecord* conn, char16_t* name);
// Writes "tze".
void DB_instance_get_admin_user(_DB_InstanceRecord* conn, char16_t* name);
// Copies the connection's database name (DB_DATABASE_LEN units). 0.
int DB_instance_get_admin_database(_DB_InstanceRecord* conn, char16_t* name);

// 1 when `name` must be double-quoted to keep its spelling in SQL (anything but lower-case letters,
// digits, '_' and '$', or a leading digit or '$'), else 0.
int db_instance_user_needs_quotes(const char16_t* name);
}
