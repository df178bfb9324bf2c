// instance.h: opening and closing the database layer's connection record, and the process-wide
// wide-string constants that the layer's SQL builders read.
//
// Shared rules: 0 = success, otherwise a negative TZ_ERROR_CODES value. Texts are UTF-16.
#pragma once

#include "core/connect.h"  // DB_KeptConnections
#include "core/db_records.h"

// Capacity in units of each process-wide constant below.
constexpr int DB_CONSTANT_LEN = 32;

extern "C" {
// Filled by every open from their 8-bit texts; never released.
extern char16_t DEFAULT_DATABASE_NAME_W[DB_CONSTANT_LEN];
extern char16_t PUBLIC_W[DB_CONSTANT_LEN];
extern char16_t TZE_W[DB_CONSTANT_LEN];
extern char16_t ADMIN_USER_W[DB_CONSTANT_LEN];
extern char16_t ADMIN_DB_W[DB_CONSTANT_LEN];
extern char16_t TZE_STATE_ID_W[DB_CONSTANT_LEN];
extern char16_t TZE_DELETED_AT_W[DB_CONSTANT_LEN];
extern char16_t TZE_DELETES_ROW_ID_W[DB_CONSTANT_LEN];
extern char16_t TZE_OBJECTID_COL_W[DB_CONSTANT_LEN];
extern char16_t TZE_XML_ID_W[DB_CONSTANT_LEN];
extern char16_t DB_DEFAULT_VERSION_W[DB_CONSTANT_LEN];
extern char16_t TZE_PDQ_TZE_ADDS_ROW_ID_W[DB_CONSTANT_LEN];
extern char16_t TZE_PDQ_COUNT_ROW_ID_W[DB_CONSTANT_LEN];
extern char16_t TZE_PDQ_MIN_TZE_STATE_ID_W[DB_CONSTANT_LEN];
extern char16_t TZE_PDQ_MAX_TZE_STATE_ID_W[DB_CONSTANT_LEN];
extern char16_t TZE_PDQ_TZE_DELETES_ROW_ID_W[DB_CONSTANT_LEN];
extern char16_t TZE_PDQ_MIN_DELETED_AT_W[DB_CONSTANT_LEN];
extern char16_t TZE_PDQ_MAX_DELETED_AT_W[DB_CONSTANT_LEN];
extern char16_t TZE_PDQ_TZE_ROW_ID_W[DB_CONSTANT_LEN];
extern char16_t TZE_PDQ_MIN_FROM_DATE_W[DB_CONSTANT_LEN];
extern char16_t TZE_PDQ_MAX_TO_DATE_W[DB_CONSTANT_LEN];

// Opens a connection record on `database` for `user`/`password` (both CLI connections), reads the user
// and the server's identity and fills the constants.
// *out receives the record as soon as it is allocated, also when a later step fails; the caller then
// releases it with DB_instance_close. `instance` and `listener_param` are not read.
// A session connection (callbacks->server set) may open only the administration database (TZE_DATABASE,
// else "tze") unless KDS_TZE is set; "", "null=database" and the name itself (any case, cut at ';') select it.
// Returns 0, -12, -162 (another database), -9 (login refused, or a user name over 63 bytes, which is never
// cut), -158 (database unknown or server unreachable) or -51 (details in the extended error).
int DB_instance_open(int instance, int listener_param, const char16_t* database, const char16_t* user,
                     const char16_t* password, const SV_CallbackRecord* callbacks, int direct_connect,
                     _DB_InstanceRecord** out, TZ_ERRLOG* errlog);
// As DB_instance_open, on the connections a session kept from its last client (*kept, core/connect.h) when
// they serve this one: the same login on the same database, and the kept primary still open. Otherwise they are
// closed and the open connects anew with `password` (a note in the log says why). *kept is empty afterwards.
int DB_instance_open_kept(const char16_t* database, const char16_t* user, const char16_t* password,
                          const SV_CallbackRecord* callbacks, DB_KeptConnections* kept, _DB_InstanceRecord** out,
                          TZ_ERRLOG* errlog);
// Opens the administration database as the administrator "tze" with `password`; `unused1`, `unused2`
// and `instance` are not read. Then checks that PostGIS is installed (S_check_spatial_exist). Returns the
// open's codes, -93 in place of -9, and the check's. *out as for the open.
int DB_instance_open_as_dba(int instance, int unused1, const char16_t* unused2, const char16_t* password,
                            const SV_CallbackRecord* callbacks, _DB_InstanceRecord** out, TZ_ERRLOG* errlog);
// Releases everything the record holds (SQL text pool, both connections, handles) and frees it.
// Never fails; a null record does nothing. A clean close leaves no server backend behind.
void DB_instance_close(_DB_InstanceRecord* conn);
// As DB_instance_close, but keeps the server connections for the session's next client of the same login
// (db_disconnect_keeping): 0 with *kept filled; otherwise the connections are closed as DB_instance_close closes
// them, *kept holds nothing, and the code is answered. Frees the record either way.
int DB_instance_close_keeping(_DB_InstanceRecord* conn, DB_KeptConnections* kept);

// 0 when PostGIS 3 or later is installed in the connection's database; -163 (logged) when not; else the
// statement's code (details in the extended error).
int S_check_spatial_exist(_DB_InstanceRecord* conn);
// Reads TZESERVERTRACE and, when set, starts the session trace at the level it asks for; answers what
// db_session_trace_init answers (a trace that cannot make its tables is logged and left off).
int S_check_session_trace(_DB_InstanceRecord** conn);
// log_cursor_off := 1 when TZEDISLOGCUR is set (any value), else 0. Always 0.
int S_check_disable_logcursor(_DB_InstanceRecord** conn);
// The trace level asked by a TZESERVERTRACE value: not a number or negative 1, above 2 2, else the value.
int S_parse_trace_level(const char* value);
// Fills the process-wide constants (done by every open).
void S_fill_instance_constants(void);
}
