// registration_lookup.cpp: the registry row's binding, registry reads by id and by name, and the handle's
// registration cache. Both reads stay prepared in the connection because nearly every request resolves a
// registration.
#include "schema/registration_lookup.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/cli_record.h"
#include "core/error_report.h"
#include "core/object_naming.h"
#include "schema/id_generators.h"
#include "schema/shared_state.h"
#include "schema/stamps.h"
#include "tze/tze_errors.h"
#include "tze/tze_string.h"

struct _DB_RegistrationLookup {
  _DB_CliRecord by_id;
  int by_id_prepared;
  SQLINTEGER id_param;
  _DB_CliRecord by_name;
  int by_name_prepared;
  char16_t database[DB_NAME_DATABASE_LEN];
  char16_t owner[DB_NAME_OWNER_LEN];
  char16_t table[DB_NAME_TABLE_LEN];
  SQLLEN name_ind[3];
  _DB_RegistryRow row;
};

// ---- Registry row ----

namespace {

void copy_text(char16_t* dst, const char16_t* src, size_t units, SQLLEN ind) {
  if (ind == SQL_NULL_DATA) return;
  TZS_wstrncpy(dst, src, units - 1);
  dst[units - 1] = 0;
}

}  // namespace

extern "C" int db_registry_row_define(_DB_CliRecord* rec, _DB_RegistryRow* r) {
  struct Col {
    SQLSMALLINT type;
    void* buf;
    SQLLEN size;
  } cols[] = {
      {SQL_C_SLONG, &r->registration_id, 0},     {SQL_C_WCHAR, r->database_name, sizeof r->database_name},
      {SQL_C_WCHAR, r->table_name, sizeof r->table_name}, {SQL_C_WCHAR, r->owner, sizeof r->owner},
      {SQL_C_WCHAR, r->rowid_column, sizeof r->rowid_column},
      {SQL_C_WCHAR, r->description, sizeof r->description}, {SQL_C_SLONG, &r->object_flags, 0},
      {SQL_C_SLONG, &r->registration_date, 0},
      {SQL_C_WCHAR, r->config_keyword, sizeof r->config_keyword}, {SQL_C_SLONG, &r->minimum_id, 0},
      {SQL_C_WCHAR, r->imv_view_name, sizeof r->imv_view_name},
  };
  for (int i = 0; i < 11; ++i) {
    int status = db_cli_define_by_pos(rec, cols[i].type, cols[i].buf, cols[i].size, &r->ind[i]);
    if (status != 0) return status;
  }
  return 0;
}

extern "C" void db_registry_row_copy(const _DB_RegistryRow* row, _TZ_Registration* reg) {
  const _DB_RegistryRow& r = *row;
  std::memset(reg, 0, sizeof *reg);
  std::memcpy(reg->tag, "ReG", 4);
  reg->registration_id = r.registration_id;
  copy_text(reg->database_name, r.database_name, TZ_REG_DATABASE_LEN, r.ind[1]);
  copy_text(reg->table_name, r.table_name, TZ_REG_TABLE_LEN, r.ind[2]);
  copy_text(reg->owner, r.owner, TZ_REG_OWNER_LEN, r.ind[3]);
  copy_text(reg->rowid_column, r.rowid_column, TZ_REG_COLUMN_LEN, r.ind[4]);
  copy_text(reg->description, r.description, TZ_REG_DESCRIPTION_LEN, r.ind[5]);
  reg->object_flags = r.object_flags;
  reg->registration_date = r.registration_date;
  copy_text(reg->config_keyword, r.config_keyword, TZ_REG_KEYWORD_LEN, r.ind[8]);
  reg->minimum_id = r.ind[9] == SQL_NULL_DATA ? 1 : r.minimum_id;
  copy_text(reg->imv_view_name, r.imv_view_name, TZ_REG_VIEW_LEN, r.ind[10]);
}

// ---- Table layer ----

namespace {

const char16_t kSelect[] =
    u"SELECT registration_id,database_name,table_name,owner,       rowid_column,description,object_flags,"
    u"       registration_date,config_keyword,       minimum_id,imv_view_name FROM  tze.table_registry ";

_DB_RegistrationLookup* lookup_state(_DB_InstanceRecord* conn) {
  if (conn->registration_lookup == nullptr)
    conn->registration_lookup = static_cast<_DB_RegistrationLookup*>(std::calloc(1, sizeof(_DB_RegistrationLookup)));
  return conn->registration_lookup;
}

// Logs and records a failed read, then drops the held statement so the next call prepares it afresh.
int read_failed(_DB_InstanceRecord* conn, _DB_CliRecord* rec, int* prepared, bool define_failed) {
  if (define_failed)
    TZS_print_tzeerr(conn->errlog, 1, "S_bind_table_reg_cols: %d, %U\nS_bind_table_reg_cols: %U\n",
                     rec->native_code, rec->sqlstate, rec->message);
  db_cli_set_xerr(conn, rec);
  db_cli_free(rec);
  *prepared = 0;
  return TZE_DBMS_ERROR;
}

// Executes a held read and copies its one row (if any) into *reg.
int run_read(_DB_InstanceRecord* conn, _DB_CliRecord* rec, int* prepared, _DB_RegistryRow* row,
             _TZ_Registration* reg, bool clear_first) {
  std::memset(row, 0, sizeof *row);
  int status = db_cli_execute_stmt(rec, 1);
  if (status == TZE_NO_DATA) status = 0;
  if (status == 0) status = db_cli_fetch(rec);
  if (status == TZE_FINISHED) {
    db_cli_close(rec);
    return TZE_TABLE_NOREGISTERED;
  }
  if (status != 0) return read_failed(conn, rec, prepared, false);
  if (clear_first) {
    db_registry_row_copy(row, reg);
  } else {
    // Only the fields of the row are written; the caller's permissions word stays.
    int32_t permissions = reg->permissions;
    db_registry_row_copy(row, reg);
    reg->permissions = permissions;
  }
  db_cli_close(rec);
  return 0;
}

}  // namespace

extern "C" {

int DBS_registration_get_by_id(_DB_InstanceRecord* conn, int registration_id, _TZ_Registration* reg) {
  if (conn == nullptr || reg == nullptr) return TZE_INVALID_POINTER;
  std::memset(reg, 0, sizeof *reg);
  _DB_RegistrationLookup* st = lookup_state(conn);
  if (st == nullptr) return TZE_OUT_OF_SVMEM;
  if (!st->by_id_prepared) {
    db_cli_init(conn, &st->by_id);
    std::u16string sql = kSelect;
    sql += u"WHERE registration_id = ?";
    if (db_cli_prepare_stmt(&st->by_id, sql.c_str()) != 0) return read_failed(conn, &st->by_id, &st->by_id_prepared, false);
    if (db_cli_bind_by_pos(&st->by_id, SQL_C_SLONG, SQL_INTEGER, 0, &st->id_param, 0, nullptr) != 0)
      return read_failed(conn, &st->by_id, &st->by_id_prepared, false);
    if (db_registry_row_define(&st->by_id, &st->row) != 0)
      return read_failed(conn, &st->by_id, &st->by_id_prepared, true);
    st->by_id_prepared = 1;
  }
  st->id_param = registration_id;
  return run_read(conn, &st->by_id, &st->by_id_prepared, &st->row, reg, true);
}

int DBS_registration_get_by_name(_DB_InstanceRecord* conn, const char16_t* table, _TZ_Registration* reg) {
  if (conn == nullptr || table == nullptr || reg == nullptr) return TZE_INVALID_POINTER;
  _DB_RegistrationLookup* st = lookup_state(conn);
  if (st == nullptr) return TZE_OUT_OF_SVMEM;
  int status = DB_table_parse_name(conn, table, st->database, st->owner, st->table);
  if (status != 0) return status;
  // A quoted owner keeps its case in the parse; the registry compares owners in lower case.
  size_t len = TZS_wstrlen(st->owner);
  if (len >= 2 && st->owner[0] == u'"' && st->owner[len - 1] == u'"') {
    std::memmove(st->owner, st->owner + 1, (len - 2) * sizeof(char16_t));
    st->owner[len - 2] = 0;
  }
  LOWERCASE(conn, st->owner, DB_NAME_OWNER_LEN);
  if (!st->by_name_prepared) {
    db_cli_init(conn, &st->by_name);
    std::u16string sql = kSelect;
    sql += u"WHERE database_name = ? AND owner = ? AND table_name = ?";
    if (db_cli_prepare_stmt(&st->by_name, sql.c_str()) != 0)
      return read_failed(conn, &st->by_name, &st->by_name_prepared, false);
    char16_t* params[] = {st->database, st->owner, st->table};
    const int units[] = {DB_NAME_DATABASE_LEN, DB_NAME_OWNER_LEN, DB_NAME_TABLE_LEN};
    for (int i = 0; i < 3; ++i) {
      st->name_ind[i] = SQL_NTS;
      if (db_cli_bind_by_pos(&st->by_name, SQL_C_WCHAR, SQL_WVARCHAR, units[i], params[i], units[i],
                             &st->name_ind[i]) != 0)
        return read_failed(conn, &st->by_name, &st->by_name_prepared, false);
    }
    if (db_registry_row_define(&st->by_name, &st->row) != 0)
      return read_failed(conn, &st->by_name, &st->by_name_prepared, true);
    st->by_name_prepared = 1;
  }
  return run_read(conn, &st->by_name, &st->by_name_prepared, &st->row, reg, false);
}

void db_registration_lookup_release(_DB_InstanceRecord* conn) {
  if (conn == nullptr || conn->registration_lookup == nullptr) return;
  db_cli_free(&conn->registration_lookup->by_id);
  db_cli_free(&conn->registration_lookup->by_name);
  std::free(conn->registration_lookup);
  conn->registration_lookup = nullptr;
}

}  // extern "C"

// ---- Handle layer ----

namespace {

_SM_RegistrationCacheEntry* cache_find_id(_SM_ServerHandle* handle, int registration_id) {
  for (_SM_RegistrationCacheEntry* e = handle->registrations; e != nullptr; e = e->next)
    if (e->registration.registration_id == registration_id) return e;
  return nullptr;
}

// Adds a copy at the head; without memory the registration is answered uncached.
void cache_add(_SM_ServerHandle* handle, const _TZ_Registration* reg) {
  auto* e = static_cast<_SM_RegistrationCacheEntry*>(std::calloc(1, sizeof(_SM_RegistrationCacheEntry)));
  if (e == nullptr) return;
  e->registration = *reg;
  e->next = handle->registrations;
  handle->registrations = e;
}

bool user_owns(_DB_InstanceRecord* conn, const _TZ_Registration* reg) {
  return TZS_wstrcasecmp(conn->current_user, reg->owner) == 0;
}

// The next id of the registration's row-id generator into *next_id (peek). 0, -37 when it is missing.
int peek_rowid_generator(_DB_InstanceRecord* conn, const _TZ_Registration* reg, int* next_id) {
  char16_t routine[DBS_GENERATOR_NAME_LEN];
  db_make_generator_get_range_name(reg->database_name, reg->owner, reg->registration_id, routine);
  int number = 0;
  *next_id = 0;
  return DBS_generator_get_range(conn, DBS_GENERATOR_ROWID, routine, 0, next_id, &number);
}

}  // namespace

extern "C" {

int SM_shared_registration_get(_SM_ServerHandle* handle, int registration_id, _TZ_Registration* reg) {
  if (handle == nullptr || reg == nullptr) return TZE_INVALID_POINTER;
  SM_registration_time_last_modified(handle, registration_id);
  if (_SM_RegistrationCacheEntry* e = cache_find_id(handle, registration_id)) {
    *reg = e->registration;
    return 0;
  }
  int status = DBS_registration_get_by_id(handle->connection, registration_id, reg);
  if (status != 0) return status;
  cache_add(handle, reg);
  return 0;
}

int SM_registration_find(_SM_ServerHandle* handle, const char16_t* database, const char16_t* owner,
                         const char16_t* table, _TZ_Registration* reg) {
  if (handle == nullptr || owner == nullptr || table == nullptr || reg == nullptr) return TZE_INVALID_POINTER;
  int stamp = int(SM_registration_time_last_modified(handle, 0));
  const char16_t* db = database != nullptr ? database : u"";
  for (_SM_RegistrationCacheEntry* e = handle->registrations; e != nullptr; e = e->next) {
    const _TZ_Registration& c = e->registration;
    if (TZS_wstrcmp(c.database_name, db) == 0 && TZS_wstrcmp(c.owner, owner) == 0 &&
        TZS_wstrcmp(c.table_name, table) == 0) {
      *reg = c;
      reg->permissions = stamp;
      return 0;
    }
  }
  char16_t name[DB_QUALIFIED_NAME_LEN];
  DB_table_make_name(database, owner, table, name);
  int status = DBS_registration_get_by_name(handle->connection, name, reg);
  reg->permissions = stamp;
  if (status != 0) return status;
  cache_add(handle, reg);
  return 0;
}

int SM_shared_registration_set(_SM_ServerHandle* handle, int registration_id, const _TZ_Registration* reg) {
  if (handle == nullptr || reg == nullptr) return TZE_INVALID_POINTER;
  _DB_InstanceRecord* conn = handle->connection;
  if (reg->object_flags & TZ_REG_ROWID_SYSTEM) {
    int next_id = 0;
    int status = peek_rowid_generator(conn, reg, &next_id);
    if (status == 0) {
      if (next_id < reg->minimum_id) {
        status = DBS_generator_set_nextval(conn, DBS_GENERATOR_ROWID, registration_id, reg->minimum_id);
        if (status != 0) return status;
      }
    } else if (status == TZE_TABLE_NOEXIST) {
      if (user_owns(conn, reg)) {
        int64_t largest = 0;
        if (reg->rowid_column[0] != 0) {
          char16_t table[DB_QUALIFIED_NAME_LEN];
          DB_table_make_name(nullptr, reg->owner, reg->table_name, table);
          char column[4 * TZ_REG_COLUMN_LEN];
          TZS_wstr_to_utf8(column, sizeof column, reg->rowid_column);
          status = DBS_table_get_max_id(conn, table, column, &largest);
          if (status != 0) return status;
        }
        int start = int(std::max<int64_t>(largest + 1, reg->minimum_id));
        status = DBS_generator_create(conn, DBS_GENERATOR_ROWID, reg, start);
        if (status != 0 && status != TZE_TABLE_EXISTS) return status;
      }
    } else {
      return status;
    }
  }
  return SM_shared_registration_touch(handle, registration_id);
}

int SM_shared_registration_clear(_SM_ServerHandle* handle, int registration_id) {
  if (handle == nullptr) return TZE_INVALID_POINTER;
  _TZ_Registration reg;
  int status = DBS_registration_get_by_id(handle->connection, registration_id, &reg);
  if (status != 0) return status;
  if ((reg.object_flags & TZ_REG_ROWID_SYSTEM) && user_owns(handle->connection, &reg)) {
    status = DBS_generator_delete(handle->connection, DBS_GENERATOR_ROWID, registration_id);
    if (status != 0) return status;
  }
  return SM_shared_registration_touch(handle, registration_id);
}

int SM_shared_registration_operate(_SM_ServerHandle* handle, int registration_id,
                                   SM_RegistrationOperateFunc callback, void* arg) {
  if (handle == nullptr || callback == nullptr) return TZE_INVALID_POINTER;
  _TZ_Registration reg;
  int status = SM_shared_registration_get(handle, registration_id, &reg);
  if (status != 0) return status;
  int candidate = 0;
  if (reg.object_flags & TZ_REG_ROWID_SYSTEM) {
    int next_id = 0;
    status = peek_rowid_generator(handle->connection, &reg, &next_id);
    if (status != 0) return status;
    candidate = next_id + 1;
  }
  _TZ_Registration copy = reg;
  status = callback(arg, &copy, &candidate);
  if (status != 0) return status;
  copy.minimum_id = candidate;
  if (std::memcmp(&copy, &reg, sizeof reg) == 0) return 0;
  return SM_shared_registration_set(handle, registration_id, &copy);
}

}  // extern "C"
