// table_locks.cpp: table locks through the routines of sql/table_locks.sql on the secondary connection, and the
// connection's local list of its own table locks.
#include "schema/table_locks.h"

#include <cstdlib>

#include "core/statement.h"
#include "schema/id_generators.h"
#include "tze/tze_errors.h"

namespace {

bool valid_type(int type) { return type == SM_TABLE_LOCK_SHARED || type == SM_TABLE_LOCK_EXCLUSIVE; }

// Runs a routine that answers one integer and ends the secondary transaction.
template <typename Bind>
int run_call(_DB_InstanceRecord* conn, const char16_t* sql, Bind bind) {
  db::Statement st(conn, db::On::Secondary);
  st.few_rows().prepare(sql);
  bind(st);
  int status = st.fetch_one();
  int result = status == 0 ? st.int32(1) : status;
  status = dbs_end_secondary(conn, status);
  return status != 0 ? status : result;
}

_SM_TableLockEntry* find(const _SM_ServerHandle* h, int registration_id) {
  for (_SM_TableLockEntry* e = h->table_locks; e != nullptr; e = e->next)
    if (e->registration_id == registration_id) return e;
  return nullptr;
}

void forget(_SM_ServerHandle* h, int registration_id) {
  for (_SM_TableLockEntry** p = &h->table_locks; *p != nullptr; p = &(*p)->next) {
    if ((*p)->registration_id == registration_id) {
      _SM_TableLockEntry* gone = *p;
      *p = gone->next;
      std::free(gone);  // the handle frees its lists with free()
      return;
    }
  }
}

}  // namespace

extern "C" {

int DBS_table_lock_add(_DB_InstanceRecord* conn, int tze_id, int registration_id, int lock_type) {
  if (conn == nullptr) return TZE_INVALID_POINTER;
  if (!valid_type(lock_type)) return TZE_INVALID_PARAM_VALUE;
  return run_call(conn, u"SELECT tze.insert_table_lock(?, ?, ?)", [&](db::Statement& st) {
    st.bind(int32_t(tze_id)).bind(int32_t(registration_id)).bind(lock_type == SM_TABLE_LOCK_EXCLUSIVE ? u"E" : u"S");
  });
}

int DBS_table_lock_delete(_DB_InstanceRecord* conn, int tze_id, int registration_id) {
  if (conn == nullptr) return TZE_INVALID_POINTER;
  return run_call(conn, u"SELECT tze.delete_table_lock(?, ?)",
                  [&](db::Statement& st) { st.bind(int32_t(tze_id)).bind(int32_t(registration_id)); });
}

int DBS_table_lock_delete_user(_DB_InstanceRecord* conn, int tze_id) {
  if (conn == nullptr) return TZE_INVALID_POINTER;
  db::Statement st(conn, db::On::Secondary);
  st.prepare(u"SELECT tze.delete_user_table_lock(?)");
  st.bind(int32_t(tze_id));
  return dbs_end_secondary(conn, st.execute());
}

int SM_table_lock_add(_SM_ServerHandle* handle, int registration_id, int lock_type) {
  if (handle == nullptr) return TZE_INVALID_POINTER;
  if (!valid_type(lock_type)) return TZE_INVALID_PARAM_VALUE;
  if (handle->read_only) return 0;
  _SM_TableLockEntry* held = find(handle, registration_id);
  if (held != nullptr && held->lock_type == lock_type) return 0;
  int status = DBS_table_lock_add(handle->connection, handle->tze_id, registration_id, lock_type);
  if (status != 0) return status;
  if (held == nullptr) {
    held = static_cast<_SM_TableLockEntry*>(std::calloc(1, sizeof(_SM_TableLockEntry)));
    if (held == nullptr) {
      DBS_table_lock_delete(handle->connection, handle->tze_id, registration_id);
      return TZE_OUT_OF_SVMEM;
    }
    held->registration_id = registration_id;
    held->next = handle->table_locks;
    handle->table_locks = held;
  }
  held->lock_type = lock_type;
  return 0;
}

int SM_table_lock_delete(_SM_ServerHandle* handle, int registration_id) {
  if (handle == nullptr) return TZE_INVALID_POINTER;
  if (handle->read_only) return 0;
  int status = DBS_table_lock_delete(handle->connection, handle->tze_id, registration_id);
  // A row that is gone (-48) is gone here too; a failed call leaves both as they were.
  if (status == 0 || status == TZE_NO_LOCKS) forget(handle, registration_id);
  return status;
}

int SM_table_lock_held(const _SM_ServerHandle* handle, int registration_id) {
  if (handle == nullptr) return 0;
  const _SM_TableLockEntry* e = find(handle, registration_id);
  return e != nullptr ? e->lock_type : 0;
}

int SM_table_locks_delete_user(_SM_ServerHandle* handle, int tze_id) {
  if (handle == nullptr) return TZE_INVALID_POINTER;
  int status = DBS_table_lock_delete_user(handle->connection, tze_id);
  if (status == 0 && tze_id == handle->tze_id)
    while (handle->table_locks != nullptr) forget(handle, handle->table_locks->registration_id);
  return status;
}
}
