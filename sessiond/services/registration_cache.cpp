// registration_cache.cpp: the session's registration cache over the shared state's registrations.
// Rights are costly (a catalogue query), so they are kept per entry under the registrations stamp.
#include "services/registration_cache.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "core/describe_cache.h"
#include "core/statement.h"
#include "core/object_naming.h"
#include "instance/instance_checks.h"
#include "schema/shared_state.h"
#include "schema/stamps.h"
#include "schema/system_tables.h"
#include "services/worker_common.h"
#include "tze/tze_errors.h"
#include "tze/tze_string.h"
#include "versions/registration_lists.h"

namespace {

void drop_columns(registry_entry* entry) {
  std::free(entry->columns);
  entry->columns = nullptr;
  entry->column_count = 0;
  entry->valid &= ~REGISTRY_COLUMNS_VALID;
}

// The registration moved since the entry's rights and columns were read (another session changed the table's
// columns, or its registration): the cached column list goes, and so do the connection's described selects of
// the table, whose columns came from that list (a select of every column would keep the old ones).
void forget_columns(srvr_info* server, registry_entry* entry, int seen_stamp, int stamp) {
  if (seen_stamp == 0 || seen_stamp != stamp)
    db_describe_cache_remove_reg_id(&server->conn->describe_cache, entry->registration_id);
  drop_columns(entry);
}

// Rights read are kept under the stamp, a refusal excepted: the stamp moves with a grant but is polled only every
// TLMINTERVAL seconds, and a user granted a table must be let in on the next call (a kept grant may outlive its
// revoke until the next poll; the server refuses the read itself then).
void keep_rights(registry_entry* entry, int rights) {
  if (rights != 0)
    entry->valid |= REGISTRY_PERMISSIONS_VALID;
  else
    entry->valid &= ~REGISTRY_PERMISSIONS_VALID;
}

void free_entry(registry_entry* entry) {
  std::free(entry->columns);
  for (rowid_block* b = entry->rowid_blocks; b != nullptr;) {
    rowid_block* next = b->next;
    std::free(b);
    b = next;
  }
  std::free(entry);
}

// Steps 3-8 of a lookup, shared by the lookups by name and by id.
int resolve_rights(srvr_registry* cache, const char16_t* name, int stamp, _TZ_Registration* reg) {
  srvr_info* server = cache->server;
  registry_entry* entry = S_entry_ref(cache, reg->registration_id);
  if (entry == nullptr) {
    int status = S_entry_add(cache, reg->registration_id);
    if (status != 0) return status;
    entry = cache->entries;
  }
  int old = entry->stamp;
  int result = 0;
  if (old != 0 && old == stamp && (entry->valid & REGISTRY_PERMISSIONS_VALID)) {
    reg->permissions = entry->permissions;
  } else {
    int rights = 0;
    result = registry_table_get_permissions(server->conn, name, &rights);
    reg->permissions = rights;
    if (result == 0) {
      entry->stamp = stamp;
      entry->permissions = rights;
      keep_rights(entry, rights);
    }
  }
  if (old == 0 || old != stamp || !(entry->valid & REGISTRY_COLUMNS_VALID)) forget_columns(server, entry, old, stamp);
  if ((reg->object_flags & TZ_REG_OLD_CLIENT_HIDDEN) && server->client_release < REGISTRY_HIDDEN_RELEASE)
    return TZE_TABLE_NOEXIST;
  // Rights that could not be read are the failure's, never "no rights": a lost database is not a refusal.
  if (result != 0) return sv_keep_xerr(server, result);
  if (reg->permissions != 0) return 0;
  if (DB_instance_user_is_tze_admin(server->conn, server->conn->current_user)) return 0;
  return TZE_NO_PERMISSIONS;
}

// Writes the trailer record after the first `count` records of a block of `allocated` records.
void write_trailer(_TZ_Registration* list, int count, int allocated) {
  _TZ_Registration* trailer = &list[count];
  std::memset(trailer, 0, sizeof *trailer);
  trailer->minimum_id = int32_t(size_t(allocated) * sizeof(_TZ_Registration));
  trailer->permissions = 2;
}

// Steps 3-7 of the list calls: rights from the cache or the catalogue, then the selection.
int resolve_list(srvr_registry* cache, int only_accessible, _TZ_Registration** list, int* count) {
  srvr_info* server = cache->server;
  int n = *count;
  _TZ_Registration* records = *list;
  auto fail = [&](int status) {
    TZS_buffer_free(records, size_t(n + 1) * sizeof(_TZ_Registration));
    *list = nullptr;
    *count = 0;
    return status;
  };
  if (n == 0 || records == nullptr) {
    *list = nullptr;
    *count = 0;
    return 0;
  }
  bool admin = DB_instance_user_is_tze_admin(server->conn, server->conn->current_user) != 0;
  std::unique_ptr<int[]> stamps(new int[n]);
  std::unique_ptr<bool[]> waited(new bool[n]);
  write_trailer(records, n, n + 1);
  for (int i = 0; i < n; ++i) {
    _TZ_Registration* reg = &records[i];
    stamps[i] = reg->permissions;
    registry_entry* entry = S_entry_ref(cache, reg->registration_id);
    if (entry == nullptr) {
      int status = S_entry_add(cache, reg->registration_id);
      if (status != 0) return fail(status);
      entry = cache->entries;
    }
    waited[i] = false;
    if (entry->stamp != 0 && entry->stamp == stamps[i] && (entry->valid & REGISTRY_PERMISSIONS_VALID)) {
      reg->permissions = entry->permissions;
    } else {
      reg->permissions = -1;
      entry->permissions = -1;
      waited[i] = true;
    }
    if (entry->stamp == 0 || entry->stamp != stamps[i] || !(entry->valid & REGISTRY_COLUMNS_VALID))
      forget_columns(server, entry, entry->stamp, stamps[i]);
  }
  for (int i = 0; i < n; ++i) {
    if (!waited[i]) continue;
    char16_t name[DB_QUALIFIED_NAME_LEN];
    DB_table_make_name(records[i].database_name, records[i].owner, records[i].table_name, name);
    int rights = 0;
    int status = registry_table_get_permissions(server->conn, name, &rights);
    if (status != 0) return fail(status);
    records[i].permissions = rights;
  }
  int kept = 0;
  for (int i = 0; i < n; ++i) {
    _TZ_Registration* reg = &records[i];
    if (waited[i]) {
      registry_entry* entry = S_entry_ref(cache, reg->registration_id);
      if (reg->permissions == -1) {
        entry->permissions = 0;
        entry->valid &= ~REGISTRY_PERMISSIONS_VALID;
      } else {
        entry->stamp = stamps[i];
        entry->permissions = reg->permissions;
        keep_rights(entry, reg->permissions);
      }
    }
    if (!only_accessible || admin || (reg->permissions != 0 && reg->permissions != -1)) {
      if (kept != i) records[kept] = *reg;
      ++kept;
    }
  }
  if (kept == 0) return fail(0);
  write_trailer(records, kept, n + 1);
  *count = kept;
  return 0;
}

}  // namespace

extern "C" {

int registry_create(srvr_info* server, srvr_registry** cache) {
  if (server == nullptr || cache == nullptr) return TZE_INVALID_POINTER;
  *cache = nullptr;
  auto* c = static_cast<srvr_registry*>(std::calloc(1, sizeof(srvr_registry)));
  if (c == nullptr) return TZE_OUT_OF_SVMEM;
  c->form = SM_shared_info(server->shared, 26);
  // The highest registration id sizes only the array form; the list form never reads it, so a start-up in that
  // form spares the round trip that asks for it.
  c->capacity = c->form == 1 ? SM_shared_info(server->shared, 8) : 0;
  c->server = server;
  *cache = c;
  return 0;
}

void registry_free(srvr_registry* cache) {
  if (cache == nullptr) return;
  for (registry_entry* e = cache->entries; e != nullptr;) {
    registry_entry* next = e->next;
    free_entry(e);
    e = next;
  }
  std::free(cache);
}

int S_entry_add(srvr_registry* cache, int registration_id) {
  auto* e = static_cast<registry_entry*>(std::calloc(1, sizeof(registry_entry)));
  if (e == nullptr) return TZE_OUT_OF_SVMEM;
  e->registration_id = registration_id;
  e->next = cache->entries;
  cache->entries = e;
  return 0;
}

void S_entry_remove(srvr_registry* cache, int registration_id) {
  for (registry_entry** p = &cache->entries; *p != nullptr; p = &(*p)->next) {
    if ((*p)->registration_id == registration_id) {
      registry_entry* e = *p;
      *p = e->next;
      free_entry(e);
      return;
    }
  }
}

registry_entry* S_entry_ref(srvr_registry* cache, int registration_id) {
  for (registry_entry* e = cache->entries; e != nullptr; e = e->next)
    if (e->registration_id == registration_id) return e;
  return nullptr;
}

int registration_get_by_name(srvr_registry* cache, const char16_t* table, _TZ_Registration* reg) {
  if (cache == nullptr || table == nullptr || reg == nullptr) return TZE_INVALID_POINTER;
  srvr_info* server = cache->server;
  char16_t database[DB_NAME_DATABASE_LEN], owner[DB_NAME_OWNER_LEN], name[DB_NAME_TABLE_LEN];
  int status = DB_table_parse_name(server->conn, table, database, owner, name);
  if (status != 0) return status;
  status = SM_registration_find(server->shared, database, owner, name, reg);
  if (status != 0) return status;
  return resolve_rights(cache, table, reg->permissions, reg);
}

int sv_registration_or_none(srvr_info* server, const char16_t* table, _TZ_Registration* reg) {
  int status = registration_get_by_name(server->registry, table, reg);
  if (status == TZE_TABLE_NOREGISTERED) {
    std::memset(reg, 0, sizeof *reg);
    return 0;
  }
  return status != 0 ? sv_keep_code(server, status) : 0;
}

int sv_registration_named(srvr_info* server, const char16_t* table, _TZ_Registration* reg) {
  const int status = registration_get_by_name(server->registry, table, reg);
  if (status != TZE_TABLE_NOREGISTERED) return status;
  return sv_keep_words(server, status, u"Table not registered: ", table);
}

int registration_get_by_id(srvr_registry* cache, int registration_id, _TZ_Registration* reg) {
  if (cache == nullptr || reg == nullptr) return TZE_INVALID_POINTER;
  if (registration_id < 1) return TZE_INVALID_REGISTRATION_ID;
  srvr_info* server = cache->server;
  int status = SM_shared_registration_get(server->shared, registration_id, reg);
  if (status != 0) return status;
  int stamp = int(SM_registration_time_last_modified(server->shared, registration_id));
  char16_t name[DB_QUALIFIED_NAME_LEN];
  DB_table_make_name(reg->database_name, reg->owner, reg->table_name, name);
  return resolve_rights(cache, name, stamp, reg);
}

int registered_column_get_list(srvr_registry* cache, const char16_t* table, _TZ_RegisteredColumn** list,
                               int16_t* count) {
  if (cache == nullptr || table == nullptr || list == nullptr || count == nullptr) return TZE_INVALID_POINTER;
  *list = nullptr;
  *count = 0;
  _TZ_Registration reg{};
  int status = registration_get_by_name(cache, table, &reg);
  if (status == TZE_TABLE_NOREGISTERED) return 0;
  if (status != 0) return status;
  registry_entry* entry = S_entry_ref(cache, reg.registration_id);
  if (entry == nullptr) return 0;
  if (!(entry->valid & REGISTRY_COLUMNS_VALID)) {
    drop_columns(entry);
    int n = 0;
    status = DBS_registered_column_get_list(cache->server->conn, &reg, &entry->columns, &n);
    if (status != 0) {
      cache->server->xerr = DB_instance_get_xerr(cache->server->conn);
      return status;
    }
    // A table whose rows are still to be written is asked again next time.
    entry->column_count = n;
    if (n > 0) entry->valid |= REGISTRY_COLUMNS_VALID;
  }
  *list = entry->columns;
  *count = int16_t(entry->column_count);
  return 0;
}

int registration_touch(srvr_registry* cache, int registration_id) {
  if (cache == nullptr) return TZE_INVALID_POINTER;
  if (registration_id < 1) return TZE_INVALID_REGISTRATION_ID;
  return SM_shared_registration_touch(cache->server->shared, registration_id);
}

int registration_free_list(int count, _TZ_Registration* list) {
  if (count <= 0 || list == nullptr) return 0;
  // The trailer after the last kept record holds the size the block was allocated with.
  TZS_buffer_free(list, size_t(list[count].minimum_id));
  return 0;
}

int registration_get_list(srvr_registry* cache, const DB_RegistrationBitmap* bitmap, int only_accessible,
                          _TZ_Registration** list, int* count) {
  if (cache == nullptr || list == nullptr || count == nullptr) return TZE_INVALID_POINTER;
  *list = nullptr;
  *count = 0;
  int status = SM_registration_get_list(cache->server->shared, bitmap, list, count);
  if (status != 0) return status;
  return resolve_list(cache, only_accessible, list, count);
}

int registration_get_masked_list(srvr_registry* cache, int mask, int match, int only_accessible,
                                 _TZ_Registration** list, int* count) {
  if (cache == nullptr || list == nullptr || count == nullptr) return TZE_INVALID_POINTER;
  *list = nullptr;
  *count = 0;
  int status = SM_registration_get_masked_list(cache->server->shared, mask, match, list, count);
  if (status != 0) return status;
  if (!only_accessible) {
    // The records go out untouched: their permissions field still holds the stamp.
    if (*count > 0) write_trailer(*list, *count, *count + 1);
    return 0;
  }
  return resolve_list(cache, only_accessible, list, count);
}

int registration_get_modified_list(srvr_registry* cache, int from_high, int from_low, int to_high, int to_low,
                                   int lineage_high, int lineage_low, int only_accessible,
                                   _TZ_Registration** list, int* count) {
  if (cache == nullptr || list == nullptr || count == nullptr) return TZE_INVALID_POINTER;
  *list = nullptr;
  *count = 0;
  int status = SM_registration_get_modified_list(cache->server->shared, lineage_high, lineage_low, from_high,
                                                 from_low, to_high, to_low, list, count);
  if (status != 0) return status;
  return resolve_list(cache, only_accessible, list, count);
}

int registry_table_get_permissions(_DB_InstanceRecord* conn, const char16_t* table, int* permissions) {
  if (conn == nullptr || table == nullptr || permissions == nullptr) return TZE_INVALID_POINTER;
  *permissions = 0;
  char16_t database[DB_NAME_DATABASE_LEN], owner[DB_NAME_OWNER_LEN], name[DB_NAME_TABLE_LEN];
  int status = DB_table_parse_name(conn, table, database, owner, name);
  if (status != 0) return status;
  db::Statement st(conn);
  st.prepare(u"SELECT CASE WHEN has_table_privilege(c.oid, 'SELECT') THEN 2 ELSE 0 END"
             u" + CASE WHEN has_table_privilege(c.oid, 'UPDATE') THEN 4 ELSE 0 END"
             u" + CASE WHEN has_table_privilege(c.oid, 'INSERT') THEN 8 ELSE 0 END"
             u" + CASE WHEN has_table_privilege(c.oid, 'DELETE') THEN 16 ELSE 0 END"
             u" FROM pg_catalog.pg_class c JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace"
             u" WHERE n.nspname = ? AND c.relname = ?");
  // The catalogue holds exact names.
  status = st.bind(db_name_exact(conn, owner)).bind(db_name_exact(conn, name)).fetch_one();
  if (status == TZE_FINISHED) return 0;
  if (status != 0) return status;
  *permissions = st.int32(1);
  return 0;
}

}  // extern "C"
