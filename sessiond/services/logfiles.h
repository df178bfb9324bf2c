// logfiles.h: the log-file workers behind the session's log-file requests: make, change, find, open, fill, read,
// count, combine and share log files (named sets of row ids of one table), and the envelope of a log file's rows.
//
// Shared rules: 0 = success, a negative TZ_ERROR_CODES value otherwise (-43 no such log file, -44 no access, -45
// not open, -252 exists, -253 open here, -66 bad arguments). A failure of the database layer keeps the
// connection's extended error in the server record (requests 0 to 2 report it). None of them tests the read-only
// setting: log files are the user's own bookkeeping. Lists are malloc'ed; the caller frees them with free().
// Requires: the session's connection with its log files started.
#pragma once

#include <cstdint>

#include "core/db_records.h"
#include "server/srvr_info.h"

extern "C" {

// Makes the log file the record describes; the record is completed in place (full name, ids, storage).
int log_create(srvr_info* server, _TZ_LogInfo* info);
int log_delete(srvr_info* server, const char16_t* name);
// Changes the persistence (flag 0x1) of the log file the record names.
int log_alter(srvr_info* server, _TZ_LogInfo* info);
int log_get_by_name(srvr_info* server, const char16_t* name, _TZ_LogInfo* out);
// The log files of owner (empty: the session user).
int log_get_by_owner(srvr_info* server, const char16_t* owner, _TZ_LogInfo** out, int* count);
// The session user's log files kept for table (-220 when it is not registered). The column is not a key of a
// log file's table, so every log file of the table is listed.
int log_get_by_table(srvr_info* server, const char16_t* table, const char16_t* column, _TZ_LogInfo** out,
                     int* count);
// The record of the log file open as descriptor (-45 when it is not).
int log_get_open_loginfo(srvr_info* server, int descriptor, _TZ_LogInfo* out);
// Up to maximum distinct ids of a log file open for reading into ids (room for maximum); 0 while ids remain,
// -4 once none is left (*count 0).
int log_get_id_list(srvr_info* server, int descriptor, int maximum, int* count, int32_t* ids);
int log_delete_id_list(srvr_info* server, int descriptor, const int32_t* ids, int count);
int log_id_list(srvr_info* server, int descriptor, const int32_t* ids, int count);
int close_logfile(srvr_info* server, int descriptor);
int log_copy(srvr_info* server, const char16_t* source, const char16_t* target);
// A new log-file name of the session into out (room for 226 units).
int make_log_name(srvr_info* server, char16_t* out);
// Read access of grantee to owner's log files, and its withdrawal; -44 unless the session user is the owner or
// the administrator, -66 for a name that is not a plain identifier.
int log_grant_access(srvr_info* server, const char16_t* owner, const char16_t* grantee);
int log_revoke_access(srvr_info* server, const char16_t* owner, const char16_t* grantee);

// The number of distinct ids of the log file the record names (only its name is read).
int log_count_ids(srvr_info* server, const _TZ_LogInfo* info, int* count);
// Opens the log file the record describes in mode (0 read, 1 open or create and empty, 2 append, 3 create) and
// overwrites the record with the stored record of the open log file.
int log_open_by_loginfo(srvr_info* server, _TZ_LogInfo* info, int mode, int* descriptor);
// Opens log file `name` of the layer on `table` (modes 1 and 3: the table's layer is looked up, -20 without one)
// as a layer log file, persistent when persistent is 1. Mode 2 copies the stored target table back into table
// (room for 226 units).
int open_logfile(srvr_info* server, const char16_t* name, char16_t* table, int mode, int persistent,
                 int* descriptor);
// The number of distinct ids of the log file open as descriptor.
int count_logfile(srvr_info* server, int descriptor, int* count);
// Removes repeated ids; *count the distinct ids left.
int sort_logfile(srvr_info* server, const char16_t* name, int* count);
// type 1 makes the log file persistent, 2 temporary (only the flags 0x2, 0x4 and 0x8 stay); any other -66.
int set_log_type(srvr_info* server, const char16_t* name, int type);
// Makes target from first and second by the set operation (1 intersection, 2 union, 3 difference, 4 symmetric
// difference); on success the number of ids in target (0 or more), else the negative code.
int log_combine(srvr_info* server, const char16_t* first, const char16_t* second, const char16_t* target,
                int operation);
// The envelope (minimum x, minimum y, maximum x, maximum y) and z range of the layer rows the log file names
// that the construct's where clause keeps.
int log_calculate_envelope(srvr_info* server, const char16_t* name, const _TZ_Construct* where, double envelope[4],
                           double* zmin, double* zmax);
}
