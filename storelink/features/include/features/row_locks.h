// row_locks.h: the row-lock interface of the database layer. Row locks are not kept on this DBMS: every entry
// answers at once without touching the database, and the enable test reports that row locking is not available,
// so no query, fetch or edit runs with row locks. The session calls these entries all the same.
//
// Shared rules: results are 0 unless stated; out values are left as the caller set them unless stated; nothing
// here reads or writes the database. DB_row_lock_flush is declared with the stream in core/db_stream.h.
#pragma once

#include <cstdint>

#include "core/common_records.h"
#include "core/db_stream.h"
#include "tze/tze_errors.h"

// The answer of an operation this DBMS does not offer (row locks, spatial-index statistics).
constexpr int DB_NOT_AVAILABLE_ON_DBMS = TZE_NOT_AVAILABLE_ON_DBMS;

extern "C" {

// Row locking is never enabled here: *code := -1008, and 0 (not enabled), which callers read as "answer *code".
int DB_row_lock_is_enable(const _TZ_Registration* reg, int* code);
// Stores nothing, not even in *value; 0.
int DB_stream_set_rowlocking(_DB_StreamRecord* stream, int mode, int* value);
// *mode := the stream's row-locking mode word, which nothing sets on this DBMS (0).
void DB_stream_get_rowlocking(const _DB_StreamRecord* stream, int* mode);
int DB_row_lock_set_reginfo(_DB_StreamRecord* stream, const _TZ_Registration* reg);
int DB_row_lock_init(_DB_StreamRecord* stream, const _TZ_Registration* reg, int start, int kind, int count,
                     int lock_flags);
// The state id travels as two words (-1, -1: no state), as the callers pass it.
int DB_row_lock_add(_DB_StreamRecord* stream, int id_count, const int32_t* ids, int32_t state_id_high,
                    int32_t state_id_low, const char16_t* lineage, int* count);
int DB_row_lock_remove_by_ids(_DB_StreamRecord* stream, int id_count, const int32_t* ids, int32_t state_id_high,
                              int32_t state_id_low, const char16_t* lineage, int* count);
int DB_row_lock_remove_by_query(_DB_StreamRecord* stream, const char16_t* where, int32_t state_id_high,
                                int32_t state_id_low, const char16_t* lineage, int value1, int value2, int* out);
// *conflict is not written.
int DB_row_lock_conflict_by_ids(_DB_StreamRecord* stream, int id_count, const int32_t* ids, int* conflict);
// *out is not written.
int DB_row_lock_conflict_by_query(_DB_StreamRecord* stream, int32_t state_id_high, int32_t state_id_low,
                                  const char16_t* lineage, int value1, int value2, const char16_t* where, int* out);
int DB_row_lock_get_by_user(_DB_StreamRecord* stream, const char16_t* user, int* count, int32_t** ids,
                            char16_t*** users);
int DB_row_lock_get_where(_DB_StreamRecord* stream, const char16_t* where, int flag1, int flag2, int* count,
                          int32_t** ids, char16_t*** users);
// The row-lock table of a registered table: none is made, dropped or emptied.
int DB_row_lock_table_create(_DB_InstanceRecord* conn, const _TZ_Registration* reg);
int DB_row_lock_table_drop(_DB_InstanceRecord* conn, const _TZ_Registration* reg);
int DB_row_lock_table_truncate(_DB_InstanceRecord* conn, const _TZ_Registration* reg);
int db_row_lock_add_by_query(_DB_StreamRecord* stream, const char16_t* where, int32_t state_id_high,
                             int32_t state_id_low, const char16_t* lineage);
// Makes no name: out is left as it is.
void db_make_row_lock_table_name(const _TZ_Registration* reg, char16_t* out);

// Ascending order of two int32 row ids, for qsort: -1, 0 or 1.
int Comp(const void* a, const void* b);
}
