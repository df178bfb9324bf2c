// row_locks.cpp: the row-lock entries of the database layer, which answer at once because row locks are not kept
// on this DBMS, and the row-id order used to sort id lists.
#include "features/row_locks.h"

extern "C" {

int DB_row_lock_is_enable(const _TZ_Registration*, int* code) {
  if (code != nullptr) *code = DB_NOT_AVAILABLE_ON_DBMS;
  return 0;
}

int DB_stream_set_rowlocking(_DB_StreamRecord*, int, int*) { return 0; }

void DB_stream_get_rowlocking(const _DB_StreamRecord* stream, int* mode) {
  if (mode != nullptr) *mode = stream != nullptr ? stream->row_locks.mode : 0;
}

int DB_row_lock_set_reginfo(_DB_StreamRecord*, const _TZ_Registration*) { return 0; }

int DB_row_lock_init(_DB_StreamRecord*, const _TZ_Registration*, int, int, int, int) { return 0; }

int DB_row_lock_add(_DB_StreamRecord*, int, const int32_t*, int32_t, int32_t, const char16_t*, int*) { return 0; }

int DB_row_lock_remove_by_ids(_DB_StreamRecord*, int, const int32_t*, int32_t, int32_t, const char16_t*, int*) {
  return 0;
}

int DB_row_lock_remove_by_query(_DB_StreamRecord*, const char16_t*, int32_t, int32_t, const char16_t*, int, int,
                                int*) {
  return 0;
}

int DB_row_lock_conflict_by_ids(_DB_StreamRecord*, int, const int32_t*, int*) { return 0; }

int DB_row_lock_conflict_by_query(_DB_StreamRecord*, int32_t, int32_t, const char16_t*, int, int, const char16_t*,
                                  int*) {
  return 0;
}

int DB_row_lock_get_by_user(_DB_StreamRecord*, const char16_t*, int*, int32_t**, char16_t***) { return 0; }

int DB_row_lock_get_where(_DB_StreamRecord*, const char16_t*, int, int, int*, int32_t**, char16_t***) { return 0; }

int DB_row_lock_table_create(_DB_InstanceRecord*, const _TZ_Registration*) { return 0; }

int DB_row_lock_table_drop(_DB_InstanceRecord*, const _TZ_Registration*) { return 0; }

int DB_row_lock_table_truncate(_DB_InstanceRecord*, const _TZ_Registration*) { return 0; }

int db_row_lock_add_by_query(_DB_StreamRecord*, const char16_t*, int32_t, int32_t, const char16_t*) { return 0; }

void db_make_row_lock_table_name(const _TZ_Registration*, char16_t*) {}

int Comp(const void* a, const void* b) {
  const int32_t x = *static_cast<const int32_t*>(a), y = *static_cast<const int32_t*>(b);
  return x < y ? -1 : x > y ? 1 : 0;
}
}
