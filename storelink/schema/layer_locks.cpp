// layer_locks.cpp: layer locks through the routines of sql/layer_locks.sql on the secondary connection, the
// connection's local list of its own layer locks, the scans of the lock table and their display.
#include "schema/layer_locks.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "core/statement.h"
#include "schema/id_generators.h"
#include "schema/lock_names.h"
#include "tze/tze_errors.h"

// The insert and delete calls run around every edit of the write path, so they stay prepared.
struct _DB_LayerLockCalls {
  std::unique_ptr<db::Statement> add;
  std::unique_ptr<db::Statement> del;
};

namespace {

struct LayerLockScan {
  std::vector<_SM_LayerLockRecord> rows;
  size_t next = 0;
};

constexpr int32_t kNoAreaMin = 2147483647;

bool valid_type(int type) { return type >= SM_LAYER_LOCK_SHARED_LAYER && type <= SM_LAYER_LOCK_AUTO_AREA; }
bool has_area(int type) { return type >= SM_LAYER_LOCK_SHARED_AREA; }
const char16_t* autolock_letter(int type) { return type == SM_LAYER_LOCK_AUTO_AREA ? u"Y" : u"N"; }
const char16_t* type_letter(int type) {
  return type == SM_LAYER_LOCK_SHARED_LAYER || type == SM_LAYER_LOCK_SHARED_AREA ? u"S" : u"E";
}

// The table keeps 32-bit areas: outside that range a bound is clamped outward.
int32_t clamp32(int64_t v) {
  if (v < INT32_MIN) return INT32_MIN;
  if (v > INT32_MAX) return INT32_MAX;
  return int32_t(v);
}

// The eight arguments of the insert and update routines.
void bind_request(db::Statement& st, int tze_id, int layer_id, int type, const HxSystemEnvelope* area) {
  st.bind(int32_t(tze_id)).bind(int32_t(layer_id)).bind(autolock_letter(type)).bind(type_letter(type));
  if (has_area(type)) {
    HxSystemEnvelope a = area != nullptr ? *area : HxSystemEnvelope{};
    st.bind(clamp32(a.minx)).bind(clamp32(a.miny)).bind(clamp32(a.maxx)).bind(clamp32(a.maxy));
  } else {
    for (int i = 0; i < 4; ++i) st.bind_null(SQL_INTEGER);
  }
}

// Runs a routine that answers one integer on a statement kept in *slot, and ends the secondary transaction.
// A failure drops the statement, so the next call prepares it again.
template <typename Bind>
int run_kept(_DB_InstanceRecord* conn, std::unique_ptr<db::Statement>& slot, const char16_t* sql, Bind bind) {
  if (slot == nullptr) {
    slot.reset(new (std::nothrow) db::Statement(conn, db::On::Secondary));
    if (slot == nullptr) return TZE_OUT_OF_SVMEM;
    slot->few_rows().prepare(sql);
  } else {
    slot->reset();
  }
  bind(*slot);
  int status = slot->fetch_one();
  int result = status == 0 ? slot->int32(1) : status;
  if (status == 0) {
    slot->reset();
  } else {
    slot.reset();
  }
  status = dbs_end_secondary(conn, status);
  return status != 0 ? status : result;
}

_DB_LayerLockCalls* calls_of(_DB_InstanceRecord* conn) {
  if (conn->layer_lock_calls == nullptr) conn->layer_lock_calls = new (std::nothrow) _DB_LayerLockCalls;
  return conn->layer_lock_calls;
}

// A row of the scan's SELECT as a record.
_SM_LayerLockRecord read_record(db::Statement& st) {
  _SM_LayerLockRecord r{};
  r.tze_id = st.int32(1);
  r.layer_id = st.int32(2);
  std::u16string autolock = st.text(3), lock_type = st.text(4);
  bool area = !st.is_null(5);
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

void free_scan(void** slot) {
  if (slot == nullptr || *slot == nullptr) return;
  delete static_cast<LayerLockScan*>(*slot);
  *slot = nullptr;
}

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

void push(_SM_ServerHandle* h, _SM_LayerLockEntry* e, int in_table) {
  e->in_table = in_table;
  e->next = h->layer_locks;
  h->layer_locks = e;
}

// Unlinks and frees the first entry on the layer that `match` accepts; false when there is none.
template <typename Match>
bool remove_first(_SM_ServerHandle* h, int layer_id, Match match) {
  for (_SM_LayerLockEntry** link = &h->layer_locks; *link != nullptr; link = &(*link)->next) {
    _SM_LayerLockEntry* e = *link;
    if (e->layer_id == layer_id && match(e)) {
      *link = e->next;
      std::free(e);
      return true;
    }
  }
  return false;
}

bool is_auto(const _SM_LayerLockEntry* e) { return e->lock_type == SM_LAYER_LOCK_AUTO_AREA; }

int release(_SM_ServerHandle* h, int layer_id, int automatic) {
  if (h == nullptr) return TZE_INVALID_POINTER;
  if (h->read_only) return 0;
  _DB_InstanceRecord* conn = h->connection;
  if (automatic) {
    bool any = false;
    for (_SM_LayerLockEntry* e = h->layer_locks; e != nullptr; e = e->next) {
      if (e->layer_id != layer_id || !is_auto(e)) continue;
      any = true;
      if (!e->in_table) {
        remove_first(h, layer_id, [e](const _SM_LayerLockEntry* x) { return x == e; });
        return 0;
      }
    }
    if (!any) return TZE_NO_LOCKS;
  } else {
    bool any = false;
    _SM_LayerLockEntry* covered = nullptr;
    for (_SM_LayerLockEntry* e = h->layer_locks; e != nullptr; e = e->next) {
      if (e->layer_id != layer_id) continue;
      if (!is_auto(e)) any = true;
      else if (!e->in_table && covered == nullptr) covered = e;
    }
    if (!any) return TZE_NO_LOCKS;
    // The covered automatic lock outlives the explicit one: it gets its own row first.
    if (covered != nullptr) {
      HxSystemEnvelope area{covered->area[0], covered->area[1], covered->area[2], covered->area[3]};
      if (DBS_layer_lock_add(conn, h->tze_id, layer_id, SM_LAYER_LOCK_AUTO_AREA, &area) == 0)
        covered->in_table = 1;
      else
        remove_first(h, layer_id, [covered](const _SM_LayerLockEntry* x) { return x == covered; });
    }
  }
  int status = DBS_layer_lock_delete(conn, h->tze_id, layer_id, automatic);
  // The row is still there: so is the local entry.
  if (status != 0 && status != TZE_NO_LOCKS) return status;
  remove_first(h, layer_id, [automatic](const _SM_LayerLockEntry* e) { return is_auto(e) == (automatic != 0); });
  return status;
}

// Runs the scan over `condition` (null: every lock) and hands each row to `row`; a non-zero answer ends it.
template <typename Row>
int scan_all(_SM_ServerHandle* h, const char16_t* condition, Row row) {
  _SM_LayerLockRecord rec{};
  void** slot = &h->lock_scans[0];
  int status = DBS_layer_lock_scan(h->connection, 1, condition, &rec, slot);
  while (status == 0) {
    if (int r = row(rec); r != 0) {
      DBS_layer_lock_scan(h->connection, 3, nullptr, &rec, slot);
      return r == TZE_FINISHED ? 0 : r;
    }
    status = DBS_layer_lock_scan(h->connection, 2, nullptr, &rec, slot);
  }
  return status == TZE_FINISHED ? 0 : status;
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
  _DB_LayerLockCalls* calls = calls_of(conn);
  if (calls == nullptr) return TZE_OUT_OF_SVMEM;
  return run_kept(conn, calls->add, u"SELECT tze.insert_layer_lock(?, ?, ?, ?, ?, ?, ?, ?)",
                  [&](db::Statement& st) { bind_request(st, tze_id, layer_id, lock_type, area); });
}

int DBS_layer_lock_delete(_DB_InstanceRecord* conn, int tze_id, int layer_id, int automatic) {
  if (conn == nullptr) return TZE_INVALID_POINTER;
  _DB_LayerLockCalls* calls = calls_of(conn);
  if (calls == nullptr) return TZE_OUT_OF_SVMEM;
  return run_kept(conn, calls->del, u"SELECT tze.delete_layer_lock(?, ?, ?)", [&](db::Statement& st) {
    st.bind(int32_t(tze_id)).bind(int32_t(layer_id)).bind(automatic ? u"Y" : u"N");
  });
}

int DBS_layer_lock_modify(_DB_InstanceRecord* conn, int tze_id, int layer_id, int lock_type,
                          const HxSystemEnvelope* area) {
  if (conn == nullptr) return TZE_INVALID_POINTER;
  if (!valid_type(lock_type)) return TZE_INVALID_PARAM_VALUE;
  std::unique_ptr<db::Statement> once;
  return run_kept(conn, once, u"SELECT tze.update_layer_lock(?, ?, ?, ?, ?, ?, ?, ?)",
                  [&](db::Statement& st) { bind_request(st, tze_id, layer_id, lock_type, area); });
}

int DBS_layer_lock_delete_user(_DB_InstanceRecord* conn, int tze_id) {
  if (conn == nullptr) return TZE_INVALID_POINTER;
  db::Statement st(conn, db::On::Secondary);
  st.prepare(u"SELECT tze.delete_user_layer_lock(?)");
  st.bind(int32_t(tze_id));
  return dbs_end_secondary(conn, st.execute());
}

int DBS_layer_lock_scan(_DB_InstanceRecord* conn, int mode, const char16_t* condition, _SM_LayerLockRecord* record,
                        void** slot) {
  if (slot == nullptr) return TZE_INVALID_POINTER;
  if (mode == 3) {
    free_scan(slot);
    return 0;
  }
  if (mode == 1) {
    free_scan(slot);
    if (conn == nullptr || record == nullptr) return TZE_INVALID_POINTER;
    auto* scan = new (std::nothrow) LayerLockScan;
    if (scan == nullptr) return TZE_OUT_OF_SVMEM;
    std::u16string sql = u"SELECT tze_id, layer_id, autolock, lock_type, minx, miny, maxx, maxy FROM tze.layer_locks";
    if (condition != nullptr && condition[0] != 0) sql += u" WHERE " + std::u16string(condition);
    sql += u" ORDER BY tze_id, layer_id, autolock";
    db::Statement st(conn, db::On::Secondary);
    st.prepare(sql);
    int status = st.for_each_row([&] {
      scan->rows.push_back(read_record(st));
      return 0;
    });
    status = dbs_end_secondary(conn, status);
    if (status != 0) {
      delete scan;
      return status;
    }
    *slot = scan;
  } else if (mode != 2 || *slot == nullptr) {
    return TZE_OUT_OF_CONTEXT;
  }
  if (record == nullptr) return TZE_INVALID_POINTER;
  auto* scan = static_cast<LayerLockScan*>(*slot);
  if (scan->next >= scan->rows.size()) {
    free_scan(slot);
    return TZE_FINISHED;
  }
  *record = scan->rows[scan->next++];
  return 0;
}

void db_layer_locks_release(_DB_InstanceRecord* conn) {
  if (conn == nullptr) return;
  delete conn->layer_lock_calls;
  conn->layer_lock_calls = nullptr;
}

// ---- Shared-state operations ----

int SM_lock_add(_SM_ServerHandle* h, int layer_id, int lock_type, const HxSystemEnvelope* area) {
  if (h == nullptr) return TZE_INVALID_POINTER;
  if (!valid_type(lock_type)) return TZE_INVALID_PARAM_VALUE;
  if (h->read_only) return 0;
  _SM_LayerLockEntry* entry = new_entry(h, layer_id, lock_type, area);
  if (entry == nullptr) return TZE_OUT_OF_SVMEM;
  if (lock_type == SM_LAYER_LOCK_AUTO_AREA) {
    for (const _SM_LayerLockEntry* e = h->layer_locks; e != nullptr; e = e->next) {
      if (e->layer_id == layer_id && e->lock_type == SM_LAYER_LOCK_UPDATE_LAYER) {
        push(h, entry, 0);
        return 0;
      }
    }
  }
  int status = DBS_layer_lock_add(h->connection, h->tze_id, layer_id, lock_type, area);
  if (status != 0) {
    std::free(entry);
    return status;
  }
  // The routine replaced the row of an earlier explicit lock on the layer: its entry goes too, so that a
  // replaced Update Layer lock no longer covers automatic locks.
  if (lock_type != SM_LAYER_LOCK_AUTO_AREA) remove_first(h, layer_id, [](const _SM_LayerLockEntry* e) { return !is_auto(e); });
  push(h, entry, 1);
  return 0;
}

int SM_autolock_add(_SM_ServerHandle* h, int layer_id, const HxSystemEnvelope* area) {
  return SM_lock_add(h, layer_id, SM_LAYER_LOCK_AUTO_AREA, area);
}

int SM_lock_modify(_SM_ServerHandle* h, int layer_id, int lock_type, const HxSystemEnvelope* area) {
  if (h == nullptr) return TZE_INVALID_POINTER;
  if (h->read_only) return 0;
  return DBS_layer_lock_modify(h->connection, h->tze_id, layer_id, lock_type, area);
}

int SM_lock_delete(_SM_ServerHandle* h, int layer_id) { return release(h, layer_id, 0); }

int SM_autolock_delete(_SM_ServerHandle* h, int layer_id) { return release(h, layer_id, 1); }

int SM_locks_delete_user(_SM_ServerHandle* h, int tze_id) {
  if (h == nullptr) return TZE_INVALID_POINTER;
  int status = DBS_layer_lock_delete_user(h->connection, tze_id);
  while (h->layer_locks != nullptr) {
    _SM_LayerLockEntry* next = h->layer_locks->next;
    std::free(h->layer_locks);
    h->layer_locks = next;
  }
  return status;
}

int SM_locks_find_on_layer(_SM_ServerHandle* h, int layer_id, void*, SM_LayerLockCallback callback,
                           void* user_data) {
  if (h == nullptr || callback == nullptr) return TZE_INVALID_POINTER;
  std::u16string condition = u"layer_id = ";
  for (char c : std::to_string(layer_id)) condition += char16_t(c);
  return scan_all(h, condition.c_str(), [&](const _SM_LayerLockRecord& r) { return callback(user_data, &r); });
}

int SM_layer_locks_get_all(_DB_InstanceRecord*, _SM_ServerHandle* h, void* user_data, SM_LayerLockCallback callback) {
  if (h == nullptr || callback == nullptr) return TZE_INVALID_POINTER;
  return scan_all(h, nullptr, [&](const _SM_LayerLockRecord& r) { return callback(user_data, &r); });
}

void SM_lock_display(const _SM_LayerLockRecord* r, TZ_ERRLOG* error_log, int number, int area_flag) {
  if (r == nullptr) return;
  char text[1024];
  const char* name = SM_lock_type_name(SM_LOCK_NAMES_LAYER + r->lock_type);
  int n = number != 0
              ? std::snprintf(text, sizeof text, "%3d  TZE Id: %5d, Map Layer: %3d, Lock Type: %s\n", number, r->tze_id,
                              r->layer_id, name)
              : std::snprintf(text, sizeof text, "TZE Id: %5d, Map Layer: %3d, Lock Type: %s\n", r->tze_id, r->layer_id,
                              name);
  if (n > 0 && size_t(n) < sizeof text && has_area(r->lock_type) && area_flag != 0) {
    std::snprintf(text + n, sizeof text - size_t(n),
                  "    Lock Area: minx: %.0f, miny: %.0f, maxx: %.0f, maxy: %.0f\n", double(r->minx), double(r->miny),
                  double(r->maxx), double(r->maxy));
  }
  TZS_print_tzeerr(error_log, 0, "%s", text);
}

int SM_locks_display_used(_SM_ServerHandle* h, SM_LayerLockListCallback callback) {
  if (h == nullptr) return TZE_INVALID_POINTER;
  if (callback == nullptr) TZS_print_tzeerr(h->error_log, 0, "LOCKS IN USE:\n");
  int count = 0;
  int status = scan_all(h, nullptr, [&](const _SM_LayerLockRecord& r) {
    ++count;
    if (callback != nullptr) callback(&r);
    else S_lock_display(&r, h->error_log);
    return 0;
  });
  return status != 0 ? status : count;
}

}  // extern "C"
