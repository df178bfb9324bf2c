// layer_locks.cpp: the layer and area lock workers (see layer_locks.h).
#include "services/layer_locks.h"

#include <cstring>

#include "catalog/transactions.h"
#include "core/layer_record.h"
#include "schema/shared_state.h"
#include "schema/object_locks.h"
#include "schema/state_locks.h"
#include "schema/table_locks.h"
#include "server/session_instance.h"
#include "services/lock_arrays.h"
#include "services/registration_cache.h"
#include "services/worker_common.h"
#include "tze/tze_errors.h"
#include "tze/tze_shape.h"

namespace {

bool exclusive(int type) { return type == TZ_LAYER_LOCK_EXCLUSIVE; }

// The shared state's lock type of a client's type, over an area or over the whole layer.
int shared_lock_type(int type, bool area) {
  if (area) return exclusive(type) ? SM_LAYER_LOCK_UPDATE_AREA : SM_LAYER_LOCK_SHARED_AREA;
  return exclusive(type) ? SM_LAYER_LOCK_UPDATE_LAYER : SM_LAYER_LOCK_SHARED_LAYER;
}

// The layer of table's spatial column from the connection's layer cache. 0 or the lookup's code (kept).
int read_layer(srvr_info* server, const char16_t* table, const char16_t* column, _DB_LayerRecord** layer) {
  *layer = nullptr;
  int rc = DB_layer_get_info_by_table_name(server->conn, nullptr, table, column, server->user_name, layer);
  return rc != 0 ? sv_keep_xerr(server, rc) : 0;
}

// What every taking and changing of a lock checks first. *answered is set when the read-only rule has answered
// (the result is then the answer); otherwise 0 leaves *layer the layer to lock.
int lock_checks(srvr_info* server, const char16_t* table, const char16_t* column, int type,
                _DB_LayerRecord** layer, bool* answered) {
  *answered = server->read_only != 0;
  if (*answered) return exclusive(type) ? server->read_only_code : 0;
  _TZ_Registration reg{};
  if (int rc = sv_registration_named(server, table, &reg)) return rc;
  if ((reg.object_flags & TZ_REG_VIEW) != 0) return TZE_OPERATION_ON_VIEW;
  if ((reg.object_flags & TZ_REG_ROW_LOCKING) != 0) return TZE_ROW_LOCKING_TABLE;
  if (int rc = DB_trans_def_start(server->conn)) return sv_keep_xerr(server, rc);
  if (int rc = read_layer(server, table, column, layer)) return rc;
  // Only the two request types exist: another one would lock without any rights checked.
  if (type != TZ_LAYER_LOCK_SHARED && type != TZ_LAYER_LOCK_EXCLUSIVE) return TZE_INVALID_PARAM_VALUE;
  const int32_t needed = exclusive(type) ? 0x4 | 0x8 | 0x10 : 0x2;
  return ((*layer)->privileges & needed) != 0 ? 0 : TZE_NO_PERMISSIONS;
}

// The area in the layer's system units.
int to_system(const _DB_LayerRecord* layer, const HxShapeEnvelope* area, HxSystemEnvelope* out) {
  if (area == nullptr) return TZE_INVALID_POINTER;
  return TZS_map_shape_error_to_tze(
      HxsEnvelopeToSystem(static_cast<const HxCoordRef*>(layer->coordref), area, out));
}

// Takes an area lock, or (modify) changes the connection's lock on the layer to one; an inside-out area makes
// the changed lock a whole-layer lock.
int area_lock(srvr_info* server, const char16_t* table, const char16_t* column, int type, const HxShapeEnvelope* area,
              bool modify) {
  bool answered = false;
  _DB_LayerRecord* layer = nullptr;
  int rc = lock_checks(server, table, column, type, &layer, &answered);
  if (answered || rc != 0) return rc;
  HxSystemEnvelope system{};
  if ((rc = to_system(layer, area, &system)) != 0) return rc;
  // The request has only read so far: its reads end here, so that the lock commits on the first connection
  // rather than open a second one (nothing in a user transaction).
  sv_end_request_transaction(server);
  if (modify) {
    const bool proper = system.minx <= system.maxx && system.miny <= system.maxy;
    rc = SM_lock_modify(server->shared, layer->layer_id, shared_lock_type(type, proper), &system);
  } else {
    rc = SM_lock_add(server->shared, layer->layer_id, shared_lock_type(type, true), &system);
  }
  return rc != 0 ? sv_lock_failure(server, rc) : 0;
}

struct LayerLockList {
  srvr_info* server;
  const HxCoordRef* coordref;
  SvLockArray<LayerLockInfo> locks;
};

}  // namespace

extern "C" {

int lock_layer(srvr_info* server, const char16_t* table, const char16_t* column, int type) {
  bool answered = false;
  _DB_LayerRecord* layer = nullptr;
  int rc = lock_checks(server, table, column, type, &layer, &answered);
  if (answered || rc != 0) return rc;
  const HxSystemEnvelope whole{};
  // The request has only read so far: its reads end here, so that the lock commits on the first connection
  // rather than open a second one (nothing in a user transaction).
  sv_end_request_transaction(server);
  rc = SM_lock_add(server->shared, layer->layer_id, shared_lock_type(type, false), &whole);
  return rc != 0 ? sv_lock_failure(server, rc) : 0;
}

int lock_area(srvr_info* server, const char16_t* table, const char16_t* column, int type,
              const HxShapeEnvelope* area) {
  return area_lock(server, table, column, type, area, false);
}

int modify_area_lock(srvr_info* server, const char16_t* table, const char16_t* column, int type,
                     const HxShapeEnvelope* area) {
  return area_lock(server, table, column, type, area, true);
}

int free_lock(srvr_info* server, const char16_t* table, const char16_t* column) {
  if (int ro = sv_read_only(server)) return ro;
  if (int rc = DB_trans_def_start(server->conn)) return sv_keep_xerr(server, rc);
  _DB_LayerRecord* layer = nullptr;
  if (int rc = read_layer(server, table, column, &layer)) return rc;
  sv_end_request_transaction(server);  // as for a lock: the free commits on the first connection
  int rc = SM_lock_delete(server->shared, layer->layer_id);
  if (rc != 0) return sv_lock_failure(server, rc);
  sv_lock_count_lower(server, 0);
  return 0;
}

int free_all_locks(srvr_info* server) {
  if (int ro = sv_read_only(server)) return ro;
  _SM_ServerHandle* shared = server->shared;
  int first = 0;
  for (int rc : {SM_locks_delete_user(shared, server->tze_id), SM_table_locks_delete_user(shared, server->tze_id),
                 SM_state_locks_delete_user(shared, server->tze_id),
                 SM_object_locks_delete_user(shared, server->tze_id)}) {
    if (rc != 0 && first == 0) first = sv_lock_failure(server, rc);
  }
  sv_lock_count_lower(server, 1);
  return first;
}

int get_layer_locks(srvr_info* server, const char16_t* table, const char16_t* column, int* count,
                    LayerLockInfo** list) {
  *count = 0;
  *list = nullptr;
  _DB_LayerRecord* layer = nullptr;
  if (int rc = read_layer(server, table, column, &layer)) return rc;
  const int rows = SM_shared_info(server->shared, 3);
  if (rows <= 0) return 0;
  LayerLockList found{server, static_cast<const HxCoordRef*>(layer->coordref), {}};
  if (found.locks.reserve(rows) != 0) return TZE_OUT_OF_SVMEM;
  int rc = SM_locks_find_on_layer(server->shared, layer->layer_id, reinterpret_cast<void*>(1), S_get_locks, &found);
  if (rc != 0) return sv_scan_failure(server, rc);
  found.locks.hand_over(list, count);
  return 0;
}

int S_get_locks(void* context, const _SM_LayerLockRecord* lock) {
  auto* found = static_cast<LayerLockList*>(context);
  if (found->locks.error != 0) return found->locks.error;
  if (lock->lock_type == SM_LAYER_LOCK_AUTO_AREA) return 0;
  LayerLockInfo* info = found->locks.add();
  if (info == nullptr) return found->locks.error;
  const bool shared = lock->lock_type == SM_LAYER_LOCK_SHARED_LAYER || lock->lock_type == SM_LAYER_LOCK_SHARED_AREA;
  info->lock_type = shared ? TZ_LAYER_LOCK_SHARED : TZ_LAYER_LOCK_EXCLUSIVE;
  // The lock's kind tells whether it has an area; an area may well touch the system origin.
  const bool area = (lock->lock_type == SM_LAYER_LOCK_SHARED_AREA || lock->lock_type == SM_LAYER_LOCK_UPDATE_AREA) &&
                    lock->minx <= lock->maxx && lock->miny <= lock->maxy;
  if (area) {
    const HxSystemEnvelope system{lock->minx, lock->miny, lock->maxx, lock->maxy};
    HxShapeEnvelope plane{};
    if (int rc = TZS_map_shape_error_to_tze(HxsEnvelopeToPlane(found->coordref, &system, &plane))) {
      found->locks.error = rc;
      return rc;
    }
    info->minx = plane.minx, info->miny = plane.miny, info->maxx = plane.maxx, info->maxy = plane.maxy;
  } else {
    info->minx = info->miny = TZ_NO_LOCK_AREA;
    info->maxx = info->maxy = -TZ_NO_LOCK_AREA;
  }
  if (sv_lock_owner(found->server, lock->tze_id, info->owner, TZ_LOCK_OWNER_LEN) != 0)
    return found->locks.error = TZE_FAILURE;
  return 0;
}

}  // extern "C"
