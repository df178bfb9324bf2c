// tze_client_locks.cpp: the client side of the lock requests (see tze_client_locks.h). Requests 160 and 161 send
// a value after a failure, and 198 and 236 to 242 their count after any code, so those replies are read whatever
// the code.
#include <cstdlib>
#include <cstring>
#include <functional>
#include <utility>

#include "tze/tze_channel.h"
#include "tze/tze_client_locks.h"
#include "tze/tze_client_tables.h"
#include "tze/tze_errors.h"
#include "tze_client_internal.h"
#include "tze_client_text.h"

namespace {

// Sends the lock requests for layers, tables, objects and rows, and reads the lists of locks that
// come back. A typical entry point checks its pointers, then gives tz_call a request number with
// one lambda that writes the arguments and, where the reply has a body, another that reads it.
// These lambdas capture by reference, so they use the caller's arguments and outputs directly.
// Requests 160 and 161 do the send and read steps themselves, because what follows their code
// depends on that code. The instance lists come from one macro table.
constexpr char kObjectLockTag[4] = {'O', 'b', 'L', 0};

// The table goes first and the column second; if the table fails, the column is not written and
// that error is returned.
int write_table_column(TZ_CHANNEL* ch, const char* table, const char* column) {
  int rc = tz_write_name(ch, table);
  return rc != 0 ? rc : tz_write_name(ch, column);
}

// Writes the four values in array order and stops at the first failure, so callers must have ruled
// out a null area.
int write_area(TZ_CHANNEL* ch, const double area[4]) {
  for (int i = 0; i < 4; ++i) {
    if (int rc = CH_write_lfloat(ch, area[i])) return rc;
  }
  return 0;
}

// An object-lock record as the session reads it: the tag filled in, the key from the caller.
_TZ_ObjectLockInfo object_key(const _TZ_ObjectLockInfo* key) {
  // The caller's record is const, so the tag is set in a copy, over whatever tag the caller had
  // there. The copy takes sizeof k.tag bytes, so that field must not be larger than the four-byte
  // constant.
  _TZ_ObjectLockInfo k = *key;
  std::memcpy(k.tag, kObjectLockTag, sizeof k.tag);
  return k;
}

// Requests 160 and 161: code, then the value after a failure.
int row_lock_call(TZ_CONNECTION* conn, int code, const char* table, int32_t count, const int32_t* ids,
                  int64_t state_id, int32_t* value) {
  // ids may be null only when count is not positive, since the array is then left out of the
  // request.
  if (conn == nullptr || value == nullptr || (count > 0 && ids == nullptr)) return TZE_INVALID_POINTER;
  *value = 0;
  TzCall call{[&](TZ_CHANNEL* ch) {
                int rc = tz_write_name(ch, table);
                if (rc == 0) rc = CH_write_long(ch, count);
                // The count is sent in any case, and the array only for a positive count, so the
                // count tells the reader whether ids follow.
                if (rc == 0 && count > 0) rc = CH_write_fid_array(ch, ids, count);
                return rc != 0 ? rc : tz_write_state_id(ch, state_id);
              },
              nullptr};
  int rc = tz_client_send(conn, code, tz_call_write, &call);
  int32_t answer = 0;
  if (rc == 0) rc = tz_client_read_long(conn, &answer);
  // The extra value exists only after a code other than 0. It must be taken off the channel here,
  // or the next request would read it as its own answer.
  if (rc == 0 && answer != 0) rc = tz_client_read_long(conn, value);
  // A failure to send or read comes before the session's own code. On success both are 0, and
  // value keeps the 0 set above.
  return rc != 0 ? rc : answer;
}

// Requests 162 and 163: count, the row ids and (162) a user per id.
int row_lock_list(TZ_CONNECTION* conn, int code, const char* table, const char* user, int32_t* count, int32_t** ids,
                  char*** users) {
  // users may be null: it tells the reader below that the reply carries ids alone.
  if (count == nullptr || ids == nullptr) return TZE_INVALID_POINTER;
  *count = 0;
  *ids = nullptr;
  if (users != nullptr) *users = nullptr;
  return tz_call(conn, code, {[&](TZ_CHANNEL* ch) {
                                int rc = tz_write_name(ch, table);
                                // A null user means that the request has no user field, so only
                                // the table is written; any other user text follows the table.
                                return rc != 0 || user == nullptr ? rc : tz_write_name(ch, user);
                              },
                              [&](TZ_CHANNEL* ch) {
                                int32_t n = 0;
                                int rc = tz_read_list_count(ch, &n);
                                if (rc != 0) return rc;
                                // An empty list ends here with the outputs as cleared above. Going
                                // on would call calloc with a size of 0, which may return null and
                                // be mistaken for lack of memory.
                                if (n == 0) return 0;
                                auto* got = static_cast<int32_t*>(std::calloc(size_t(n), sizeof(int32_t)));
                                // calloc sets the name pointers to null, so if reading fails at
                                // the second of three names, the third is still null when the
                                // array is freed.
                                char** names = users != nullptr ? static_cast<char**>(std::calloc(size_t(n), sizeof(char*)))
                                                                : nullptr;
                                // Either allocation may have failed; free accepts null, so both
                                // are released without asking which one.
                                if (got == nullptr || (users != nullptr && names == nullptr)) {
                                  std::free(got);
                                  std::free(names);
                                  // The lambda's return type is deduced, so each of its returns
                                  // must have the same type, here int.
                                  return int(TZE_OUT_OF_CLMEM);
                                }
                                // All ids come first and then all names, not in pairs. names[i]
                                // belongs to got[i].
                                rc = CH_read_fid_array(ch, got, n);
                                for (int32_t i = 0; rc == 0 && users != nullptr && i < n; ++i)
                                  rc = tz_read_text(ch, &names[i]);
                                if (rc != 0) {
                                  std::free(got);
                                  TZ_free_names(n, names);
                                  return rc;
                                }
                                *count = n;
                                *ids = got;
                                // The arrays pass to the caller only after the whole reply has
                                // been read; until then a failure frees them here and leaves the
                                // caller with a count of 0 and null pointers.
                                if (users != nullptr) *users = names;
                                return 0;
                              }});
}

}  // namespace

extern "C" {

int TZ_layer_lock(TZ_CONNECTION* conn, const char* table, const char* column, int32_t type) {
  return tz_call(conn, 9, {[&](TZ_CHANNEL* ch) {
                   int rc = write_table_column(ch, table, column);
                   return rc != 0 ? rc : CH_write_long(ch, type);
                 },
                           nullptr});
}

int TZ_layer_lock_area(TZ_CONNECTION* conn, const char* table, const char* column, int32_t type,
                       const double area[4]) {
  // Checked before anything is sent, because the writer reads all four values through this
  // pointer.
  if (area == nullptr) return TZE_INVALID_POINTER;
  return tz_call(conn, 10, {[&](TZ_CHANNEL* ch) {
                   int rc = write_table_column(ch, table, column);
                   if (rc == 0) rc = CH_write_long(ch, type);
                   return rc != 0 ? rc : write_area(ch, area);
                 },
                            nullptr});
}

// The request has the same layout as in TZ_layer_lock_area; only the number, 11 instead of 10,
// tells the session to change a lock.
int TZ_layer_modify_area_lock(TZ_CONNECTION* conn, const char* table, const char* column, int32_t type,
                              const double area[4]) {
  if (area == nullptr) return TZE_INVALID_POINTER;
  return tz_call(conn, 11, {[&](TZ_CHANNEL* ch) {
                   int rc = write_table_column(ch, table, column);
                   if (rc == 0) rc = CH_write_long(ch, type);
                   return rc != 0 ? rc : write_area(ch, area);
                 },
                            nullptr});
}

int TZ_layer_free_lock(TZ_CONNECTION* conn, const char* table, const char* column) {
  return tz_call(conn, 12, {[&](TZ_CHANNEL* ch) { return write_table_column(ch, table, column); }, nullptr});
}

// There are no arguments to write and no body to read, so both functions are null.
int TZ_connection_free_all_locks(TZ_CONNECTION* conn) { return tz_call(conn, 13, {nullptr, nullptr}); }

int TZ_layer_get_locks(TZ_CONNECTION* conn, const char* table, const char* column, int32_t* count,
                       LayerLockInfo** list) {
  // Both pointers are written through just below. Clearing them before the call means that a
  // request that cannot be sent leaves 0 and null.
  if (count == nullptr || list == nullptr) return TZE_INVALID_POINTER;
  *count = 0;
  *list = nullptr;
  return tz_call(conn, 73, {[&](TZ_CHANNEL* ch) { return write_table_column(ch, table, column); },
                            [&](TZ_CHANNEL* ch) { return tz_read_counted(ch, count, list, CH_read_tz_layer_locks_list); }});
}

int TZ_table_lock(TZ_CONNECTION* conn, const char* table, int32_t type) {
  return tz_call(conn, 93, {[&](TZ_CHANNEL* ch) {
                   int rc = tz_write_name(ch, table);
                   return rc != 0 ? rc : CH_write_long(ch, type);
                 },
                            nullptr});
}

int TZ_table_free_lock(TZ_CONNECTION* conn, const char* table) {
  return tz_call(conn, 94, {[&](TZ_CHANNEL* ch) { return tz_write_name(ch, table); }, nullptr});
}

int TZ_table_get_locks(TZ_CONNECTION* conn, const char* table, int32_t* count, _TZ_TableLockHolder** list) {
  if (count == nullptr || list == nullptr) return TZE_INVALID_POINTER;
  *count = 0;
  *list = nullptr;
  return tz_call(conn, 95, {[&](TZ_CHANNEL* ch) { return tz_write_name(ch, table); },
                            [&](TZ_CHANNEL* ch) { return tz_read_counted(ch, count, list, CH_read_tz_table_lock_list); }});
}

int TZ_object_lock(TZ_CONNECTION* conn, const _TZ_ObjectLockInfo* key, int16_t type) {
  if (key == nullptr) return TZE_INVALID_POINTER;
  // The copy lives in this function's frame and the writer refers to it, which works because the
  // request is written before tz_call returns.
  const _TZ_ObjectLockInfo k = object_key(key);
  return tz_call(conn, 196, {[&](TZ_CHANNEL* ch) {
                   int rc = CH_write_object_lock(ch, &k);
                   return rc != 0 ? rc : CH_write_short(ch, type);
                 },
                             nullptr});
}

int TZ_object_unlock(TZ_CONNECTION* conn, const _TZ_ObjectLockInfo* key) {
  if (key == nullptr) return TZE_INVALID_POINTER;
  const _TZ_ObjectLockInfo k = object_key(key);
  return tz_call(conn, 197, {[&](TZ_CHANNEL* ch) { return CH_write_object_lock(ch, &k); }, nullptr});
}

int TZ_object_get_locks(TZ_CONNECTION* conn, const _TZ_ObjectLockInfo* example, int32_t* count,
                        _TZ_ObjectLockInfo** list) {
  // object_key reads through the pointer, so a null example has to be refused before that call.
  if (example == nullptr) return TZE_INVALID_POINTER;
  const _TZ_ObjectLockInfo k = object_key(example);
  return tz_counted_list_call(conn, 198, [&](TZ_CHANNEL* ch) { return CH_write_object_lock(ch, &k); }, count, list,
                           CH_read_object_lock_list);
}

// Adding and removing differ only in the request number; in both, value is nonzero only if the
// session refused and sent one.
int TZ_row_lock_add(TZ_CONNECTION* conn, const char* table, int32_t count, const int32_t* ids, int64_t state_id,
                    int32_t* value) {
  return row_lock_call(conn, 160, table, count, ids, state_id, value);
}

int TZ_row_lock_remove(TZ_CONNECTION* conn, const char* table, int32_t count, const int32_t* ids,
                       int64_t state_id, int32_t* value) {
  return row_lock_call(conn, 161, table, count, ids, state_id, value);
}

int TZ_row_lock_get(TZ_CONNECTION* conn, const char* table, int32_t* count, int32_t** ids, char*** users) {
  // The reply to 162 has a user per id. Without a place for them row_lock_list would not read the
  // names, and they would be left in the channel for the next request.
  if (users == nullptr) return TZE_INVALID_POINTER;
  return row_lock_list(conn, 162, table, nullptr, count, ids, users);
}

int TZ_row_lock_get_by_user(TZ_CONNECTION* conn, const char* table, const char* user, int32_t* count,
                            int32_t** ids) {
  // A null user is replaced here because row_lock_list takes null to mean that the field is
  // absent, while request 163 needs it.
  return row_lock_list(conn, 163, table, user != nullptr ? user : "", count, ids, nullptr);
}

int TZ_stream_set_row_locking(TZ_STREAM* stream, int32_t mode) {
  // The connection is reached through the stream, so the stream must be checked before it is used.
  if (stream == nullptr) return TZE_INVALID_POINTER;
  return tz_call(stream->conn, 164, {[&](TZ_CHANNEL* ch) {
                   int rc = CH_write_long(ch, stream->id);
                   return rc != 0 ? rc : CH_write_long(ch, mode);
                 },
                                     nullptr});
}

// Requests 236 to 242, one row each: request code, the call's name, record, channel reader.
#define TZ_INSTANCE_LISTS(X)                                                     \
  X(236, layerlocks, _TZ_InstanceLayerLock, CH_read_tz_instance_layer_lock_list) \
  X(237, objectlocks, _TZ_ObjectLockInfo, CH_read_object_lock_list)              \
  X(238, statelocks, _TZ_InstanceStateLock, CH_read_tz_instance_state_lock_list) \
  X(239, tablelocks, _TZ_InstanceTableLock, CH_read_tz_instance_table_lock_list) \
  X(240, statistics, _TZ_InstanceStatistics, CH_read_tz_instance_statistics_lock_list) \
  X(241, users, _TZ_InstanceUser, CH_read_tz_instance_user_list)                 \
  X(242, versionlocks, _TZ_InstanceVersionLock, CH_read_tz_instance_version_lock_list)
// Turns one table row into one function. The name column is pasted onto the function's name, so
// row 236 defines TZ_connection_get_instance_layerlocks with a _TZ_InstanceLayerLock list. The
// null writer means that these requests have no arguments.
#define TZ_INSTANCE_LIST_CALL(code, name, Record, read)                                          \
  int TZ_connection_get_instance_##name(TZ_CONNECTION* conn, int32_t* count, Record** list) {   \
    return tz_counted_list_call(conn, code, nullptr, count, list, read);                            \
  }
// Expands to seven functions, one per row. Inside extern "C" they get C linkage like the calls
// above, so each name in the table must stay unique.
TZ_INSTANCE_LISTS(TZ_INSTANCE_LIST_CALL)
#undef TZ_INSTANCE_LIST_CALL
#undef TZ_INSTANCE_LISTS

}  // extern "C"
