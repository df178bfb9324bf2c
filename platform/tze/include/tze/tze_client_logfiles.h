// tze_client_logfiles.h: the client calls of the session's log-file requests: log files (named sets of row ids of
// one table, kept per user) made, opened, filled, read, counted, combined, copied, shared and dropped, by name or
// by the descriptor of a log file opened on this connection, and a stream's automatic log file. The rules of
// tze_client.h hold: texts are UTF-8 here, results are the session's codes (-43 no such log file, -44 no access,
// -45 not open, -252 exists, -253 open here, -66 a bad argument), -10 a broken link. Lists are malloc'ed and
// freed with free() (null when empty).
#pragma once

#include <stdint.h>

#include "tze/tze_client.h"
#include "tze/tze_records.h"

extern "C" {

// ---- By name and descriptor ----

// Request 15: opens log file `name` in mode (0 read, 1 open or create and empty, 2 append, 3 create) as a layer
// log file, persistent when persistent is 1. Modes 1 and 3 name the layer table in `table`; mode 2 writes the
// log file's table into table_out (room for table_cap bytes; may be null). *descriptor names it until closed.
int TZ_log_open(TZ_CONNECTION* conn, const char* name, int32_t mode, const char* table, int32_t persistent,
                char* table_out, int32_t table_cap, int32_t* descriptor);
// Requests 16 and 17: closes an open log file (writing what it gathered), drops a log file.
int TZ_log_close(TZ_CONNECTION* conn, int32_t descriptor);
int TZ_log_delete(TZ_CONNECTION* conn, const char* name);
// Requests 18 and 19: adds one id, or `count` ids, to a log file open for writing.
int TZ_log_add_id(TZ_CONNECTION* conn, int32_t descriptor, int32_t id);
int TZ_log_add_id_list(TZ_CONNECTION* conn, int32_t descriptor, int32_t count, const int32_t* ids);
// Request 33: removes repeated ids; *count the distinct ids left.
int TZ_log_sort(TZ_CONNECTION* conn, const char* name, int32_t* count);
// Request 34: the number of distinct ids of an open log file.
int TZ_log_count(TZ_CONNECTION* conn, int32_t descriptor, int32_t* count);
// Request 36: the envelope of the layer rows the log file names that the construct keeps (null: all):
// minimum x, minimum y, maximum x, maximum y, minimum z, maximum z.
int TZ_log_get_envelope(TZ_CONNECTION* conn, const char* name, const _TZ_Construct* where, double envelope[6]);
// Request 38: type 1 makes the log file persistent, 2 temporary.
int TZ_log_set_type(TZ_CONNECTION* conn, const char* name, int32_t type);
// Request 39: makes target from first and second by the operation (1 intersection, 2 union, 3 difference, 4
// symmetric difference); *count the ids of target.
int TZ_log_combine(TZ_CONNECTION* conn, const char* first, const char* second, const char* target, int32_t operation,
                   int32_t* count);
// Request 40: copies a log file under a new name.
int TZ_log_copy(TZ_CONNECTION* conn, const char* source, const char* target);
// Request 41: a new log-file name of the session (*name malloc'ed; free()).
int TZ_log_make_name(TZ_CONNECTION* conn, char** name);
// Request 58: the rows the stream reads or writes from now on go into the open log file (not to the caller).
int TZ_stream_set_logfile(TZ_STREAM* stream, int32_t descriptor, int32_t mode);

// ---- By record ----

// Request 150: opens the log file the record describes in a mode of request 15; the record becomes the stored one.
int TZ_log_open_by_loginfo(TZ_CONNECTION* conn, _TZ_LogInfo* log, int32_t mode, int32_t* descriptor);
// Requests 151 and 154: the record of a log file by name, or of the log file open as descriptor.
int TZ_log_get_by_name(TZ_CONNECTION* conn, const char* name, _TZ_LogInfo* log);
int TZ_log_get_open_loginfo(TZ_CONNECTION* conn, int32_t descriptor, _TZ_LogInfo* log);
// Requests 152 and 153: the log files of owner (null or empty: this user), of the user's log files kept for table.
int TZ_log_get_by_owner(TZ_CONNECTION* conn, const char* owner, int32_t* count, _TZ_LogInfo** list);
int TZ_log_get_by_table(TZ_CONNECTION* conn, const char* table, const char* column, int32_t* count,
                        _TZ_LogInfo** list);
// Requests 155 and 156: makes the log file the record describes (the record completed: full name, ids), changes
// its persistence (flag 0x1).
int TZ_log_create(TZ_CONNECTION* conn, _TZ_LogInfo* log);
int TZ_log_alter(TZ_CONNECTION* conn, const _TZ_LogInfo* log);
// Request 157: the number of distinct ids of log file `name`.
int TZ_log_count_ids(TZ_CONNECTION* conn, const char* name, int32_t* count);
// Request 158: the next ids (at most maximum, and 1000) of a log file open for reading into ids; 0 while ids
// remain, -4 with the last ones (or none).
int TZ_log_get_id_list(TZ_CONNECTION* conn, int32_t descriptor, int32_t maximum, int32_t* count, int32_t* ids);
// Request 159: removes `count` ids from an open log file.
int TZ_log_delete_id_list(TZ_CONNECTION* conn, int32_t descriptor, int32_t count, const int32_t* ids);
// Requests 192 and 193: read access of user to owner's log files, and its withdrawal.
int TZ_log_grant_access(TZ_CONNECTION* conn, const char* owner, const char* user);
int TZ_log_revoke_access(TZ_CONNECTION* conn, const char* owner, const char* user);
}
