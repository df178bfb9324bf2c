// lock_requests.cpp: the lock request handlers (see lock_requests.h). Each reads its whole record before it
// refuses anything, runs its worker and answers.
#include "server/lock_requests.h"

#include <cstdlib>
#include <new>

#include "hx/hx.h"
#include "server/request_args.h"
#include "server/session_end.h"
#include "server/streams.h"
#include "services/instance_locks.h"
#include "services/layer_locks.h"
#include "services/row_locks.h"
#include "services/table_object_locks.h"
#include "tze/tze_channel.h"
#include "tze/tze_errors.h"

namespace {

// Most row ids one row-lock request may list; a longer list is read through and answered -12.
constexpr int32_t kMaxRowIds = CH_MAX_VALUE_BYTES / 4;
// Clients below this release send a row-lock request's state id as 32 bits.
constexpr int kInt64StateRelease = 89100;

// An area: minimum x, minimum y, maximum x, maximum y.
void read_area(SvArgs& args, HxShapeEnvelope* area) {
  *area = HxShapeEnvelope{};
  for (double* v : {&area->minx, &area->miny, &area->maxx, &area->maxy}) {
    if (!args.failed && CH_read_lfloat(args.server->channel, v) != 0) args.failed = true;
  }
}

// Requests 9 to 11: table, spatial column, lock type and (10, 11) an area.
int layer_lock_request(srvr_info* server, bool with_area,
                       int (*worker)(srvr_info*, const char16_t*, const char16_t*, int, const HxShapeEnvelope*)) {
  SvArgs args(server);
  SvTableColumn tc(args);
  int32_t type = 0;
  args.long_value(&type);
  HxShapeEnvelope area{};
  if (with_area) read_area(args, &area);
  int rc = args.refusal();
  if (rc == 0) rc = worker(server, tc.table, tc.column, type, &area);
  return sv_answer(server, rc);
}

int lock_whole_layer(srvr_info* server, const char16_t* table, const char16_t* column, int type,
                     const HxShapeEnvelope*) {
  return lock_layer(server, table, column, type);
}

// The arguments of requests 160 and 161: table, count, the row ids, the state id (32 bits for clients below
// release 89100, widened with its sign). Ids that cannot be held are read one by one and dropped (-12).
struct RowLockArgs {
  char16_t table[SV_NAME_ARG_LEN] = {};
  int32_t count = 0;
  int32_t* ids = nullptr;
  int64_t state_id = 0;
  int refusal = 0;

  explicit RowLockArgs(srvr_info* server) {
    SvArgs args(server);
    args.name(table);
    args.long_value(&count);
    refusal = args.refusal();
    if (!args.failed && !read_rest(server)) refusal = TZE_NET_FAILURE;
  }
  // The ids and the state id; false when the channel broke.
  bool read_rest(srvr_info* server) {
    TZ_CHANNEL* ch = server->channel;
    if (count < 0) {
      if (refusal == 0) refusal = TZE_INVALID_PARAM_VALUE;  // no ids follow
    } else if (count > 0) {
      ids = count <= kMaxRowIds ? new (std::nothrow) int32_t[size_t(count)] : nullptr;
      if (ids != nullptr) {
        if (CH_read_fid_array(ch, ids, count) != 0) return false;
      } else {
        for (int32_t i = 0, dropped = 0; i < count; ++i) {
          if (CH_read_long(ch, &dropped) != 0) return false;
        }
        if (refusal == 0) refusal = TZE_OUT_OF_SVMEM;
      }
    }
    if (server->client_release >= kInt64StateRelease) return CH_read_int64(ch, &state_id) == 0;
    int32_t narrow = 0;
    if (CH_read_long(ch, &narrow) != 0) return false;
    state_id = narrow;  // widened with its sign
    return true;
  }
  ~RowLockArgs() { delete[] ids; }
  int32_t high() const { return int32_t(uint64_t(state_id) >> 32); }
  int32_t low() const { return int32_t(uint32_t(uint64_t(state_id))); }
};

// Requests 160 and 161: the code alone after a success, else the code and the worker's value.
int row_lock_request(srvr_info* server, int (*worker)(srvr_info*, const char16_t*, int32_t, const int32_t*, int32_t,
                                                      int32_t, int32_t*)) {
  RowLockArgs a(server);
  int32_t value = 0;
  int rc = a.refusal != 0 ? a.refusal : worker(server, a.table, a.count, a.ids, a.high(), a.low(), &value);
  sv_answer(server, rc);
  if (rc != 0 && rc != TZE_NET_FAILURE && CH_write_long(server->channel, value) != 0) return TZE_NET_FAILURE;
  return rc;
}

// Requests 162 and 163: table and (163) a user; the code, then the count and the row ids and (162) their users.
int row_lock_list(srvr_info* server, bool by_user) {
  SvArgs args(server);
  char16_t table[SV_NAME_ARG_LEN], user[SV_NAME_ARG_LEN] = {};
  args.name(table);
  if (by_user) args.name(user);
  int32_t count = 0, versioned = 0;
  int32_t* ids = nullptr;
  char16_t** users = nullptr;
  int rc = args.refusal();
  if (rc == 0) rc = row_lock_get_by_user(server, table, user, &count, &ids, &users, &versioned);
  TZ_CHANNEL* ch = server->channel;
  rc = sv_reply(server, rc, [&] {
    int w = CH_write_long(ch, count);
    if (w != 0 || count < 1) return w;
    w = CH_write_fid_array(ch, ids, count);
    for (int32_t i = 0; w == 0 && !by_user && i < count; ++i) w = CH_write_dynamic_string(ch, users[i]);
    return w;
  });
  for (int32_t i = 0; users != nullptr && i < count; ++i) std::free(users[i]);
  std::free(users);
  std::free(ids);
  return rc;
}

// Requests 236 to 242: nothing to read; the worker's list as a counted reply, then freed.
template <typename Record>
int instance_list(srvr_info* server, int (*worker)(srvr_info*, Record**, int*),
                  int (*write)(TZ_CHANNEL*, const Record*, int), void (*release)(int, Record*)) {
  int count = 0;
  Record* list = nullptr;
  int rc = worker(server, &list, &count);
  rc = counted_reply(server, rc, count, [&] { return write(server->channel, list, count); });
  release(count, list);
  return rc;
}

}  // namespace

extern "C" {

// 9: table, spatial column (names), lock type (long: 2 shared, 1 exclusive). Reply: code.
int SV_lock_layer(srvr_info* server) { return layer_lock_request(server, false, lock_whole_layer); }

// 10: as 9, then the area (four doubles: minimum x, minimum y, maximum x, maximum y). Reply: code.
int SV_lock_area(srvr_info* server) { return layer_lock_request(server, true, lock_area); }

// 11: as 10. Reply: code.
int SV_mod_area_lock(srvr_info* server) { return layer_lock_request(server, true, modify_area_lock); }

// 12: table, spatial column (names). Reply: code.
int SV_free_lock(srvr_info* server) {
  SvArgs args(server);
  SvTableColumn tc(args);
  int rc = args.refusal();
  if (rc == 0) rc = free_lock(server, tc.table, tc.column);
  return sv_answer(server, rc);
}

// 13: nothing. Reply: code.
int SV_free_all_locks(srvr_info* server) { return sv_answer(server, free_all_locks(server)); }

// 73: table, spatial column (names). Reply: code; on 0 the count n (long) and, when n > 0, the n locks.
int SV_layer_get_locks(srvr_info* server) {
  SvArgs args(server);
  SvTableColumn tc(args);
  int count = 0;
  LayerLockInfo* list = nullptr;
  int rc = args.refusal();
  if (rc == 0) rc = get_layer_locks(server, tc.table, tc.column, &count, &list);
  rc = sv_reply_list(server, rc, count, [&] { return CH_write_tz_layer_locks_list(server->channel, list, count); });
  std::free(list);
  return rc;
}

// 93: table (name), lock type (long: 1 shared, 2 exclusive). Reply: code.
int SV_table_lock(srvr_info* server) {
  return sv_answer(server, sv_with_name_and_long(server, [&](const char16_t* table, int32_t type) {
                     return table_lock(server, table, type);
                   }));
}

// 94: table (name). Reply: code.
int SV_table_free_lock(srvr_info* server) {
  return sv_answer(server,
                   sv_with_names<1>(server, [&](const char16_t* table) { return table_free_lock(server, table); }));
}

// 95: table (name). Reply: code; on 0 the count n (long) and, when n > 0, the n holders.
int SV_table_get_locks(srvr_info* server) {
  SvArgs args(server);
  char16_t table[SV_NAME_ARG_LEN];
  args.name(table);
  int count = 0;
  _TZ_TableLockHolder* list = nullptr;
  int rc = args.refusal();
  if (rc == 0) rc = table_get_locks(server, table, &count, &list);
  rc = sv_reply_list(server, rc, count, [&] { return CH_write_tz_table_lock_list(server->channel, list, count); });
  std::free(list);
  return rc;
}

// 196: object-lock record (its key), lock type (short). Reply: code.
int SV_objectlock_lock(srvr_info* server) {
  SvArgs args(server);
  _TZ_ObjectLockInfo key{};
  int16_t type = 0;
  args.record(CH_read_object_lock(server->channel, &key));
  args.short_value(&type);
  int rc = args.refusal();
  if (rc == 0) rc = objectlock_lock(server, &key, type);
  return sv_answer(server, rc);
}

// 197: object-lock record (its key). Reply: code.
int SV_objectlock_unlock(srvr_info* server) {
  SvArgs args(server);
  _TZ_ObjectLockInfo key{};
  args.record(CH_read_object_lock(server->channel, &key));
  int rc = args.refusal();
  if (rc == 0) rc = objectlock_unlock(server, &key, 0);
  return sv_answer(server, rc);
}

// 198: example object-lock record. Reply: code, then after any code the count n (long; 0 after a failure) and,
// when n > 0, the n locks.
int SV_objectlock_get_list(srvr_info* server) {
  SvArgs args(server);
  _TZ_ObjectLockInfo example{};
  args.record(CH_read_object_lock(server->channel, &example));
  int count = 0;
  _TZ_ObjectLockInfo* list = nullptr;
  int rc = args.refusal();
  if (rc == 0) rc = objectlock_get_list(server, &example, &list, &count);
  rc = counted_reply(server, rc, count, [&] { return CH_write_object_lock_list(server->channel, list, count); });
  std::free(list);
  return rc;
}

// 160: table (name), count n (long), n row ids, state id (long below release 89100, else 64 bits). Reply: code;
// after a failure the worker's value (long).
int SV_row_lock_add(srvr_info* server) { return row_lock_request(server, row_lock_add); }

// 161: as 160.
int SV_row_lock_remove(srvr_info* server) { return row_lock_request(server, row_lock_remove); }

// 162: table (name). Reply: code; on 0 the count n, the n row ids and n user names (texts).
int SV_row_lock_get(srvr_info* server) { return row_lock_list(server, false); }

// 163: table, user (names). Reply: code; on 0 the count n and the n row ids.
int SV_row_lock_get_by_user(srvr_info* server) { return row_lock_list(server, true); }

// 164: stream id, row-lock mode (longs). Reply: code.
int SV_row_lock_set_stream(srvr_info* server) {
  SvArgs args(server);
  int32_t id = 0, mode = 0;
  args.long_value(&id);
  args.long_value(&mode);
  int rc = args.refusal();
  _SV_StreamRecord* s = nullptr;
  if (rc == 0) rc = get_stream_handle(id, server, &s);
  if (rc == 0) {
    stream_clear_error(s);
    rc = server->read_only ? server->read_only_code : row_lock_set_stream(s, mode);
  }
  return sv_answer(server, rc);
}

// 236 to 242: nothing. Reply: code, then after any code the count n (long; 0 after a failure) and, when n > 0,
// the n records of the instance's list.
int SV_connection_get_instance_layerlocks(srvr_info* server) {
  return instance_list(server, get_all_layer_locks, CH_write_tz_instance_layer_lock_list, layerlock_free_list);
}

int SV_connection_get_instance_objectlocks(srvr_info* server) {
  return instance_list(server, get_all_objectlocks, CH_write_object_lock_list, objectlock_free_list);
}

int SV_connection_get_instance_statelocks(srvr_info* server) {
  return instance_list(server, get_all_state_locks, CH_write_tz_instance_state_lock_list, statelock_free_list);
}

int SV_connection_get_instance_tablelocks(srvr_info* server) {
  return instance_list(server, get_all_table_locks, CH_write_tz_instance_table_lock_list, tablelock_free_list);
}

int SV_connection_get_instance_statistics(srvr_info* server) {
  return instance_list(server, get_all_stats_locks, CH_write_tz_instance_statistics_lock_list, statslock_free_list);
}

int SV_connection_get_instance_users(srvr_info* server) {
  return instance_list(
      server, +[](srvr_info* s, _TZ_InstanceUser** list, int* count) { return get_all_users(s, list, count, 0); },
      CH_write_tz_instance_user_list, user_free_list);
}

int SV_connection_get_instance_versionlocks(srvr_info* server) {
  return instance_list(server, get_all_version_locks, CH_write_tz_instance_version_lock_list,
                       +[](int, _TZ_InstanceVersionLock* list) { std::free(list); });
}

}  // extern "C"
