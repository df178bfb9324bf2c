// layer_locks.cpp: layer locks through the routines of sql/layer_locks.sql on the secondary connection, the
// connection's local list of its own layer locks, the scans of the lock table and their display.
#include "schema/layer_locks.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "lock_common.h"
#include "schema/lock_names.h"
#include "tze/tze_errors.h"

namespace {

// Stands in for minx and miny of a lock without an area. With maxx and maxy at 0 the minimum lies
// above the maximum, an order no real envelope has, so such a record cannot pass for one at the
// origin.
constexpr int32_t kNoAreaMin = 2147483647;

// This test and has_area compare the types as numbers, so the enumerators must stay consecutive,
// with the area types from SM_LAYER_LOCK_SHARED_AREA upward and SM_LAYER_LOCK_AUTO_AREA last.
bool valid_type(int type) { return type >= SM_LAYER_LOCK_SHARED_LAYER && type <= SM_LAYER_LOCK_AUTO_AREA; }
bool has_area(int type) { return type >= SM_LAYER_LOCK_SHARED_AREA; }
const char16_t* autolock_letter(int type) { return type == SM_LAYER_LOCK_AUTO_AREA ? u"Y" : u"N"; }
// Automatic locks get E just like the update types; only the autolock letter tells an automatic
// lock's row from that of an Update Area lock.
const char16_t* type_letter(int type) {
  return type == SM_LAYER_LOCK_SHARED_LAYER || type == SM_LAYER_LOCK_SHARED_AREA ? u"S" : u"E";
}

// The table keeps 32-bit areas: outside that range a bound is clamped outward.
int32_t clamp32(int64_t v) {
  // Testing before the cast makes a large bound saturate: 3000000000 is stored as 2147483647,
  // where the cast alone would give -1294967296.
  if (v < INT32_MIN) return INT32_MIN;
  if (v > INT32_MAX) return INT32_MAX;
  return int32_t(v);
}

// The eight arguments of the insert and update routines.
void bind_request(db::Statement& st, int tze_id, int layer_id, int type, const HxSystemEnvelope* area) {
  // The binding order is the parameter order of both routines: connection, layer, autolock letter,
  // type letter, then minx, miny, maxx, maxy.
  st.bind(int32_t(tze_id)).bind(int32_t(layer_id)).bind(autolock_letter(type)).bind(type_letter(type));
  if (has_area(type)) {
    // An area type passed without an envelope is stored as 0, 0, 0, 0, not as NULLs, so
    // read_record still sees an area lock.
    HxSystemEnvelope a = area != nullptr ? *area : HxSystemEnvelope{};
    st.bind(clamp32(a.minx)).bind(clamp32(a.miny)).bind(clamp32(a.maxx)).bind(clamp32(a.maxy));
  } else {
    // NULL bounds are what marks a whole-layer lock in the table; read_record tells the two kinds
    // apart by them.
    for (int i = 0; i < 4; ++i) st.bind_null(SQL_INTEGER);
  }
}

// A row of the scan's SELECT as a record.
_SM_LayerLockRecord read_record(db::Statement& st) {
  // The column numbers follow the SELECT list in DBS_layer_lock_scan, so both must change
  // together.
  _SM_LayerLockRecord r{};
  r.tze_id = st.int32(1);
  r.layer_id = st.int32(2);
  std::u16string autolock = st.text(3), lock_type = st.text(4);
  // Testing minx is enough, because bind_request writes either all four bounds or four NULLs.
  bool area = !st.is_null(5);
  // The autolock letter is tested before the type letter because automatic rows carry E too.
  // Anything but N, even an empty text, counts as automatic. For example, N with E and minx 10
  // gives Update Area, and N with S and a NULL minx gives Shared Layer.
  if (autolock.empty() || autolock[0] != u'N')
    r.lock_type = SM_LAYER_LOCK_AUTO_AREA;
  else if (!lock_type.empty() && lock_type[0] == u'E')
    r.lock_type = area ? SM_LAYER_LOCK_UPDATE_AREA : SM_LAYER_LOCK_UPDATE_LAYER;
  else
    r.lock_type = area ? SM_LAYER_LOCK_SHARED_AREA : SM_LAYER_LOCK_SHARED_LAYER;
  if (area) {
    r.minx = st.int32(5), r.miny = st.int32(6), r.maxx = st.int32(7), r.maxy = st.int32(8);
  } else {
    r.minx = r.miny = kNoAreaMin;
    r.maxx = r.maxy = 0;
  }
  return r;
}

// The entry starts zero-filled, so its area stays 0 when no envelope is given. It belongs to the
// caller until push links it into the list.
_SM_LayerLockEntry* new_entry(const _SM_ServerHandle* h, int layer_id, int type, const HxSystemEnvelope* area) {
  auto* e = static_cast<_SM_LayerLockEntry*>(std::calloc(1, sizeof(_SM_LayerLockEntry)));
  if (e == nullptr) return nullptr;
  e->tze_id = h->tze_id;
  e->layer_id = layer_id;
  e->lock_type = type;
  if (area != nullptr) {
    e->area[0] = area->minx, e->area[1] = area->miny, e->area[2] = area->maxx, e->area[3] = area->maxy;
  }
  return e;
}

// Links the entry at the head of the list, which then owns it. in_table is 1 when the lock has its
// own row, and 0 for an automatic lock that is only remembered locally.
void push(_SM_ServerHandle* h, _SM_LayerLockEntry* e, int in_table) {
  e->in_table = in_table;
  e->next = h->layer_locks;
  h->layer_locks = e;
}

bool is_auto(const _SM_LayerLockEntry* e) { return e->lock_type == SM_LAYER_LOCK_AUTO_AREA; }

int release(_SM_ServerHandle* h, int layer_id, int automatic) {
  if (h == nullptr) return TZE_INVALID_POINTER;
  if (h->read_only) return 0;
  _DB_InstanceRecord* conn = h->connection;
  // The first table callback writes an automatic lock's row from the area kept in its entry, which
  // is how a lock remembered without a row can still get one. The second deletes the rows, its
  // flag choosing between automatic and explicit ones.
  return sm_local_lock_release(
      &h->layer_locks, automatic != 0, [layer_id](const _SM_LayerLockEntry* e) { return e->layer_id == layer_id; },
      is_auto, is_auto,
      [&](const _SM_LayerLockEntry* e) {
        HxSystemEnvelope area{e->area[0], e->area[1], e->area[2], e->area[3]};
        return DBS_layer_lock_add(conn, h->tze_id, layer_id, SM_LAYER_LOCK_AUTO_AREA, &area);
      },
      [&] { return DBS_layer_lock_delete(conn, h->tze_id, layer_id, automatic); });
}

// Walks the layer-lock scan over `condition` (null: every lock).
template <typename Row>
int scan_all(_SM_ServerHandle* h, const char16_t* condition, Row row) {
  return sm_lock_scan_each<_SM_LayerLockRecord>(h, DBS_layer_lock_scan, SM_LOCK_SCAN_LAYER, condition, row);
}

void S_lock_display(const _SM_LayerLockRecord* record, TZ_ERRLOG* error_log) {
  SM_lock_display(record, error_log, 0, 1);
}

}  // namespace

extern "C" {

// ---- Table layer ----

int DBS_layer_lock_add(_DB_InstanceRecord* conn, int tze_id, int layer_id, int lock_type,
                       const HxSystemEnvelope* area) {
  if (conn == nullptr) return TZE_INVALID_POINTER;
  if (!valid_type(lock_type)) return TZE_INVALID_PARAM_VALUE;
  _DB_LockCalls* calls = dbs_lock_calls(conn);
  if (calls == nullptr) return TZE_OUT_OF_SVMEM;
  return dbs_lock_call(conn, calls->layer_add, u"SELECT tze.insert_layer_lock(?, ?, ?, ?, ?, ?, ?, ?)",
                       [&](db::Statement& st) { bind_request(st, tze_id, layer_id, lock_type, area); });
}

int DBS_layer_lock_delete(_DB_InstanceRecord* conn, int tze_id, int layer_id, int automatic) {
  if (conn == nullptr) return TZE_INVALID_POINTER;
  _DB_LockCalls* calls = dbs_lock_calls(conn);
  if (calls == nullptr) return TZE_OUT_OF_SVMEM;
  return dbs_lock_call(conn, calls->layer_delete, u"SELECT tze.delete_layer_lock(?, ?, ?)", [&](db::Statement& st) {
    st.bind(int32_t(tze_id)).bind(int32_t(layer_id)).bind(automatic ? u"Y" : u"N");
  });
}

int DBS_layer_lock_modify(_DB_InstanceRecord* conn, int tze_id, int layer_id, int lock_type,
                          const HxSystemEnvelope* area) {
  if (conn == nullptr) return TZE_INVALID_POINTER;
  if (!valid_type(lock_type)) return TZE_INVALID_PARAM_VALUE;
  return dbs_lock_call_once(conn, u"SELECT tze.update_layer_lock(?, ?, ?, ?, ?, ?, ?, ?)",
                            [&](db::Statement& st) { bind_request(st, tze_id, layer_id, lock_type, area); });
}

int DBS_layer_lock_delete_user(_DB_InstanceRecord* conn, int tze_id) {
  // Selecting the constant 0 gives the call an integer result to read, as the other routines do,
  // whatever the routine itself returns.
  return dbs_lock_call_once(conn, u"SELECT 0 FROM tze.delete_user_layer_lock(?)",
                            [&](db::Statement& st) { st.bind(int32_t(tze_id)); });
}

int DBS_layer_lock_scan(_DB_InstanceRecord* conn, int mode, const char16_t* condition, _SM_LayerLockRecord* record,
                        void** slot) {
  // The column order is the one read_record expects. The sort keeps a connection's locks together,
  // by layer, with explicit locks (N) before automatic ones (Y).
  return dbs_lock_scan(conn, mode,
                       u"SELECT tze_id, layer_id, autolock, lock_type, minx, miny, maxx, maxy FROM tze.layer_locks",
                       condition, u" ORDER BY tze_id, layer_id, autolock", record, slot, read_record);
}

// ---- Shared-state operations ----

int SM_lock_add(_SM_ServerHandle* h, int layer_id, int lock_type, const HxSystemEnvelope* area) {
  if (h == nullptr) return TZE_INVALID_POINTER;
  if (!valid_type(lock_type)) return TZE_INVALID_PARAM_VALUE;
  if (h->read_only) return 0;
  // Allocated before the table call, so that running out of memory cannot leave a row in the table
  // without its local entry.
  _SM_LayerLockEntry* entry = new_entry(h, layer_id, lock_type, area);
  if (entry == nullptr) return TZE_OUT_OF_SVMEM;
  // This connection's own Update Layer lock already covers the whole layer, so an automatic lock
  // under it needs no row: it is only remembered, with in_table 0, and no table call is made.
  if (lock_type == SM_LAYER_LOCK_AUTO_AREA) {
    for (const _SM_LayerLockEntry* e = h->layer_locks; e != nullptr; e = e->next) {
      if (e->layer_id == layer_id && e->lock_type == SM_LAYER_LOCK_UPDATE_LAYER) {
        push(h, entry, 0);
        return 0;
      }
    }
  }
  int status = DBS_layer_lock_add(h->connection, h->tze_id, layer_id, lock_type, area);
  // A refused lock leaves the local list as it was; only the unused entry is freed.
  if (status != 0) {
    std::free(entry);
    return status;
  }
  // The routine replaced the row of an earlier explicit lock on the layer: its entry goes too, so that a
  // replaced Update Layer lock no longer covers automatic locks.
  if (lock_type != SM_LAYER_LOCK_AUTO_AREA)
    sm_local_lock_unlink(&h->layer_locks,
                         [layer_id](const _SM_LayerLockEntry* e) { return e->layer_id == layer_id && !is_auto(e); });
  // Must come after the unlink: a new explicit entry matches that predicate itself and would be
  // removed at once. Automatic entries are not unlinked, so a layer can have several, one for each
  // area.
  push(h, entry, 1);
  return 0;
}

int SM_autolock_add(_SM_ServerHandle* h, int layer_id, const HxSystemEnvelope* area) {
  return SM_lock_add(h, layer_id, SM_LAYER_LOCK_AUTO_AREA, area);
}

int SM_lock_modify(_SM_ServerHandle* h, int layer_id, int lock_type, const HxSystemEnvelope* area) {
  if (h == nullptr) return TZE_INVALID_POINTER;
  // Comes before the type check, which is made in DBS_layer_lock_modify, so a read-only handle
  // answers 0 for an invalid type as well; SM_lock_add checks the type first.
  if (h->read_only) return 0;
  return DBS_layer_lock_modify(h->connection, h->tze_id, layer_id, lock_type, area);
}

int SM_lock_delete(_SM_ServerHandle* h, int layer_id) { return release(h, layer_id, 0); }

int SM_autolock_delete(_SM_ServerHandle* h, int layer_id) { return release(h, layer_id, 1); }

int SM_locks_delete_user(_SM_ServerHandle* h, int tze_id) {
  if (h == nullptr) return TZE_INVALID_POINTER;
  int status = DBS_layer_lock_delete_user(h->connection, tze_id);
  // The list is emptied whatever the table call answered. It holds only this handle's locks, so
  // tze_id must be the handle's own.
  sm_local_locks_free(&h->layer_locks);
  return status;
}

int SM_locks_find_on_layer(_SM_ServerHandle* h, int layer_id, void*, SM_LayerLockCallback callback,
                           void* user_data) {
  if (h == nullptr || callback == nullptr) return TZE_INVALID_POINTER;
  // The condition string is a temporary that lives until the end of the full expression, so its
  // c_str() stays valid for the whole scan.
  return scan_all(h, dbs_lock_condition("layer_id", layer_id).c_str(), [&](const _SM_LayerLockRecord& r) { return callback(user_data, &r); });
}

int SM_layer_locks_get_all(_DB_InstanceRecord*, _SM_ServerHandle* h, void* user_data, SM_LayerLockCallback callback) {
  if (h == nullptr || callback == nullptr) return TZE_INVALID_POINTER;
  return scan_all(h, nullptr, [&](const _SM_LayerLockRecord& r) { return callback(user_data, &r); });
}

void SM_lock_display(const _SM_LayerLockRecord* r, TZ_ERRLOG* error_log, int number, int area_flag) {
  if (r == nullptr) return;
  char text[1024];
  int n = std::snprintf(text, sizeof text, "TZE Id: %5d, Map Layer: %3d, Lock Type: %s\n", r->tze_id, r->layer_id,
                        SM_lock_type_name(SM_LOCK_NAMES_LAYER + r->lock_type));
  // snprintf returns the length the full text would need, so text + n lies inside the buffer only
  // when n is below its size. With n = 60 the area line is written from offset 60 with 964 bytes
  // left.
  if (n > 0 && size_t(n) < sizeof text && has_area(r->lock_type) && area_flag != 0) {
    std::snprintf(text + n, sizeof text - size_t(n),
                  "    Lock Area: minx: %.0f, miny: %.0f, maxx: %.0f, maxy: %.0f\n", double(r->minx), double(r->miny),
                  double(r->maxx), double(r->maxy));
  }
  sm_lock_display_line(error_log, number, text);
}

int SM_locks_display_used(_SM_ServerHandle* h, SM_LayerLockListCallback callback) {
  // The filter accepts every record, so the listing covers the layer locks of all connections, and
  // S_lock_display adds the extent to those with an area.
  return sm_locks_display_used<_SM_LayerLockRecord>(
      h, DBS_layer_lock_scan, SM_LOCK_SCAN_LAYER, "LOCKS IN USE:\n", callback,
      [](const _SM_LayerLockRecord&) { return true; }, S_lock_display);
}

}  // extern "C"
