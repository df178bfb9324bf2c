// logfile_interface.h: log files, named sets of row ids kept in per-user tables: the open modes, the set
// operations and the entry points that the session server and the streams call. The record and its flags
// (_TZ_LogInfo, TZ_LOGFILE_FLAGS) are in core/common_records.h.
//
// Shared rules: every entry point takes the connection first, clears its extended error and returns 0 or a
// negative TZ_ERROR_CODES value (-4 = end of an id list). Until DB_log_init (and after DB_log_end) every
// entry point answers -44, except DB_log_end, the grants, the system-table entry points and the pool and
// orphan maintenance. Names are "[database:]owner.name"; the database, when given, must be the current one.
// Log-file names and ids travel as bound values; owners and grantees must be plain identifiers and are
// always quoted. Catalogue and data-table work runs on the secondary connection and is committed there.
// Requires: one thread per connection; conn->current_user holds the session's user.
#pragma once

#include <cstdint>

#include "core/db_records.h"

enum TZ_LOG_OPEN_MODE { TZ_LOG_READ = 0, TZ_LOG_WRITE = 1, TZ_LOG_APPEND = 2, TZ_LOG_CREATE = 3 };

enum TZ_LOG_COMBINE_OP { TZ_LOG_INTERSECT = 1, TZ_LOG_UNION = 2, TZ_LOG_DIFFERENCE = 3, TZ_LOG_SYMDIFF = 4 };

struct _DB_LogfileState;

extern "C" {

// Starts log files on the connection: session id (the TZE id, else the secondary backend's pid), the
// start-up purge of temporary log files of ended sessions of the current user. Always 0 (-12 no memory).
int DB_log_init(_DB_InstanceRecord* conn);
// As DB_log_init, but the purge runs at the first entry point that tests the start (a session's start-up: a
// session that never uses log files never pays the scan of its user's relations). Always 0 (-12 no memory).
int DB_log_init_lazy(_DB_InstanceRecord* conn);
// Purges the session's temporary log files, releases its pool tables and frees the open-log cache. 0.
int DB_log_end(_DB_InstanceRecord* conn);

// Makes a log file (catalogue row or cache entry, storage). In: name, target, registration_id, registration,
// flags, layer_id, column_name. When registration_id or registration.registration_id is 0 the target is
// looked up in the registry (session callback, else the registry table): target becomes db:owner.table and
// registration and registration_id are filled. Flag 0x2 needs a registered row-id column. Flag 0x4 is
// taken as given (layer_id and column_name are not checked). Out: name completed to database:owner.name,
// ids, session tag, storage fields (0x40 when the keyword's SESSION_TEMP_TABLE begins with "1").
// -66 bad record or name, -44 not the owner or "tze", -220 target not registered, -37 registration id 0,
// -186 0x2 without a row-id column, -38/-53 named column missing or not integer, -252 exists, -288 tables
// cannot be made, -472 refused DBTUNE clause, -51.
int DB_log_create(_DB_InstanceRecord* conn, _TZ_LogInfo* info);
// -66 bad name, -253 open on this connection, -44 not the owner, -43 none.
int DB_log_delete(_DB_InstanceRecord* conn, const char16_t* name);
// Changes persistence only (flag 0x1 of info->flags). -66, -44, -43, -51.
int DB_log_alter(_DB_InstanceRecord* conn, _TZ_LogInfo* info);
// Lookups: a catalogued record gets its registration by registration_id and target "owner.table" from it
// (both left empty when the registration is not found).
int DB_log_get_by_name(_DB_InstanceRecord* conn, const char16_t* name, _TZ_LogInfo* out);
int db_log_get_by_data_id(_DB_InstanceRecord* conn, int data_id, _TZ_LogInfo* out);
// *out: array of *count records allocated with malloc (null when none); the caller frees it with free().
int DB_log_get_by_owner(_DB_InstanceRecord* conn, const char16_t* owner, _TZ_LogInfo** out, int* count);
// The log files of owner (null or empty: the current user) kept for table (registered; -220 when not), as
// DB_log_get_by_owner hands them out. -66 null or empty table, null outs.
int DB_log_get_by_table(_DB_InstanceRecord* conn, const char16_t* owner, const char16_t* table, _TZ_LogInfo** out,
                        int* count);
int DB_log_get_by_fdes(_DB_InstanceRecord* conn, int descriptor, _TZ_LogInfo* out);
// Number of distinct row ids of the log file (its buffers flushed first when open for writing here).
int DB_log_count(_DB_InstanceRecord* conn, _TZ_LogInfo* info, int* count);
// Writes "'user'.XX<session id, 8 digits>_<counter>" into out (room for 226 units).
int DB_log_make_name(_DB_InstanceRecord* conn, char16_t* out);

// Opens a log file in a TZ_LOG_OPEN_MODE; *descriptor > 0 names it until DB_log_close. -65 null
// pointers, -66 mode or name, -43 missing (modes 0, 2), -252 exists (mode 3) or other target table
// (compared by database, owner and table), -44 not the owner (modes 1-3), -24 other registration
// (registration_id 0: found from the target table; -220 when not registered), -46 already open, mode not 0.
int DB_log_open(_DB_InstanceRecord* conn, _TZ_LogInfo* info, int mode, int* descriptor);
// Flushes and closes; the flush's result. -45 not open.
int DB_log_close(_DB_InstanceRecord* conn, int descriptor);
// Buffered id writes (100 per array statement); ids of 0 and below are skipped. -66 null ids or n < 0,
// -45 not open, -44 opened for reading, -51.
int DB_log_add_id_list(_DB_InstanceRecord* conn, int descriptor, const int32_t* ids, int n);
int DB_log_delete_id_list(_DB_InstanceRecord* conn, int descriptor, const int32_t* ids, int n);
// Reads up to n distinct ids into ids (room for n); 0 while ids remain, -4 at the end. -44 not mode 0.
int DB_log_get_id_list(_DB_InstanceRecord* conn, int descriptor, int n, int32_t* ids, int* count);
// Adds the ids that "SELECT DISTINCT <column> FROM <tables or target> [WHERE <where>]" finds, run on the
// primary connection. column null: the registered row-id column of the record's registration (-186 when
// it has none). With a table list an unqualified column is taken from the target table. The table list and
// where clause are the caller's SQL (the client's own query, as for streams).
int db_log_add_user_ids_by_query(_DB_InstanceRecord* conn, int descriptor, const char16_t* column,
                                 const void* unused, const char16_t* tables, const char16_t* where,
                                 const void* state_filter);
// The data table that holds a log file's ids, by the naming rules of the log files, in SQL form into out
// (DB_SQL_NAME_LEN units), for statements of other folders that read a log file's rows; *by_data_id 1 when
// the table holds other log files' ids too, so a statement keeps "logfile_data_id = <log->logfile_data_id>"
// rows only. 0; -65 for a null argument; -66 when the record's name or storage gives no table.
int db_log_data_table(_DB_InstanceRecord* conn, const _TZ_LogInfo* log, char16_t* out, int* by_data_id);
// Empties an open log file. -45, -44 opened for reading.
int db_log_delete_ids(_DB_InstanceRecord* conn, int descriptor);
// Flushes every open log file of the connection; the first error.
int db_log_flush_buffers(_DB_InstanceRecord* conn);

// Set operations, entirely in the database. The target is made like the first source (persistent exactly
// when it is). A target that is a source is rebuilt in one transaction, so a failure leaves it as it was.
// -66 bad names, sources that do not match or op outside 1-4, -44, -253 a source open here, -252 target
// exists, -43 a source missing.
int DB_log_combine(_DB_InstanceRecord* conn, const char16_t* first, const char16_t* second, const char16_t* target,
                   int op, int* count);
int DB_log_copy(_DB_InstanceRecord* conn, const char16_t* source, const char16_t* target);
// Removes duplicate ids; *count = distinct ids. -65 null arguments.
int DB_log_sort(_DB_InstanceRecord* conn, const char16_t* name, int* count);

// Read access for grantee to owner's catalogue, id sequence and open data tables. -66 a name that is not a
// plain identifier, -44 not the owner or "tze".
int DB_log_grant_access(_DB_InstanceRecord* conn, const char16_t* owner, const char16_t* grantee);
int DB_log_revoke_access(_DB_InstanceRecord* conn, const char16_t* owner, const char16_t* grantee);
// Always 0: the catalogue objects are per user and made on demand.
int DB_log_system_tables_exist(_DB_InstanceRecord* conn);
// Makes the current user's catalogue, shared data table and id sequence (existing ones kept). Sessions of one
// user make them in turn, under a lock of the owner's: the later finds what the earlier made. 0 or -288.
int DB_log_system_tables_create(_DB_InstanceRecord* conn);
// Removes rows of the owner's shared data table that no catalogue row names.
int db_log_purge_deleted_data(_DB_InstanceRecord* conn, const char16_t* owner);
// Keeps the pool at n tables: makes missing tables 1..n and their registry rows; a surplus table goes only
// when its registry row is free or its holder is gone. Requires: rights of the administrator "tze".
int db_update_logfile_pool(_DB_InstanceRecord* conn, int n);

}
