// table_object_locks.cpp: the table-lock workers (see table_object_locks.h).
#include "services/table_object_locks.h"

#include "catalog/transactions.h"
#include "schema/table_locks.h"
#include "services/registration_cache.h"
#include "services/worker_common.h"
#include "tze/tze_errors.h"

namespace {

constexpr int32_t kRightSelect = 0x2, kRightChange = 0x4 | 0x8 | 0x10;

// A refusal of the shared state: a DBMS failure keeps the connection's extended error, anything else its code.
int shared_state_failure(srvr_info* server, int rc) {
  if (rc == TZE_DBMS_ERROR || rc == TZE_DBMS_CONNECTION_LOST) return sv_keep_xerr(server, rc);
  return sv_keep_code(server, rc);
}

// The registration of the table and the default transaction started; 0 leaves *reg filled.
int registered(srvr_info* server, const char16_t* table, _TZ_Registration* reg) {
  *reg = _TZ_Registration{};
  if (int rc = registration_get_by_name(server->registry, table, reg)) return rc;
  if (int rc = DB_trans_def_start(server->conn)) return sv_keep_xerr(server, rc);
  return 0;
}

}  // namespace

extern "C" {

int table_lock(srvr_info* server, const char16_t* table, int type) {
  if (server->read_only != 0) return type == SM_TABLE_LOCK_EXCLUSIVE ? server->read_only_code : 0;
  _TZ_Registration reg;
  if (int rc = registered(server, table, &reg)) return rc;
  // Only the two types exist: another one would lock without any rights checked.
  if (type != SM_TABLE_LOCK_SHARED && type != SM_TABLE_LOCK_EXCLUSIVE) return TZE_INVALID_PARAM_VALUE;
  const int32_t needed = type == SM_TABLE_LOCK_EXCLUSIVE ? kRightChange : kRightSelect;
  if ((reg.permissions & needed) == 0) return TZE_NO_PERMISSIONS;
  int rc = SM_table_lock_add(server->shared, reg.registration_id, type);
  return rc != 0 ? shared_state_failure(server, rc) : 0;
}

int table_free_lock(srvr_info* server, const char16_t* table) {
  if (server->read_only != 0) return 0;
  _TZ_Registration reg;
  if (int rc = registered(server, table, &reg)) return rc;
  int rc = SM_table_lock_delete(server->shared, reg.registration_id);
  if (rc != 0) return shared_state_failure(server, rc);
  sv_lock_count_lower(server, 0);
  return 0;
}
}
