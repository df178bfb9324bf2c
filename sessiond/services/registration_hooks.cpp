// registration_hooks.cpp: the registration side of layers, tables and views: new registrations for new objects,
// object flags set and cleared on existing ones, and what hangs on a registration removed with its table.
#include "services/registration_hooks.h"

#include <cstdlib>
#include <cstring>

#include "catalog/locators.h"
#include "catalog/metadata.h"
#include "catalog/transactions.h"
#include "core/raw_statements.h"
#include "core/object_naming.h"
#include "features/multiversion.h"
#include "features/row_locks.h"
#include "schema/registration_lookup.h"
#include "schema/shared_state.h"
#include "schema/stamps.h"
#include "services/definition_writers.h"
#include "services/archive_links.h"
#include "services/worker_common.h"
#include "services/worker_support.h"
#include "tze/tze_errors.h"
#include "tze/tze_string.h"
#include "versions/delta_rows.h"
#include "versions/registered_tables.h"

namespace {

constexpr int32_t kRestrictedBit = TZ_REG_APP_RESTRICTED;
// Key class of the lock under which one session at a time registers a table ('TLRC'; core/maker_lock.h).
constexpr int32_t kRegistrationLock = 1414287939;
// Layer entity flag of a layer that older clients must not see.
constexpr int32_t kLayerHiddenFromOldClients = 0x80;

void copy_name(char16_t* to, const char16_t* from, int units) {
  TZS_wstrncpy(to, from, size_t(units - 1));
  to[units - 1] = 0;
}

int find_layer_table(srvr_info* server, const _DB_LayerRecord* layer, _TZ_Registration* reg) {
  std::memset(reg, 0, sizeof *reg);
  return SM_registration_find(server->shared, layer->database_name, layer->owner, layer->table_name, reg);
}

int find_raster_table(srvr_info* server, const _TZ_RasterColumnRecord* column, _TZ_Registration* reg) {
  std::memset(reg, 0, sizeof *reg);
  const char16_t* database = column->database_name[0] != 0 ? column->database_name : server->conn->database_name;
  return SM_registration_find(server->shared, database, column->owner, column->table_name, reg);
}

// A new registration of a table: the writers date it; ids start at 1; no row-id column.
_TZ_Registration new_registration(const char16_t* database, const char16_t* owner, const char16_t* table,
                                  const char16_t* description, const char16_t* keyword, int32_t flags) {
  _TZ_Registration reg;
  std::memset(&reg, 0, sizeof reg);
  std::memcpy(reg.tag, "ReG", 4);
  copy_name(reg.database_name, database, TZ_REG_DATABASE_LEN);
  copy_name(reg.owner, owner, TZ_REG_OWNER_LEN);
  copy_name(reg.table_name, table, TZ_REG_TABLE_LEN);
  if (description != nullptr) copy_name(reg.description, description, TZ_REG_DESCRIPTION_LEN);
  if (keyword != nullptr) copy_name(reg.config_keyword, keyword, TZ_REG_KEYWORD_LEN);
  reg.object_flags = flags;
  reg.minimum_id = 1;
  return reg;
}

// Obtains an id for the registration and inserts it; the id is given back when the insert fails.
int insert_new(srvr_info* server, _TZ_Registration* reg) {
  int number = Hubctl_Registry_Obtain_Number(server);
  if (number < 0) return number;
  if (number == 0) return TZE_NO_REGISTRATION_ID;
  reg->registration_id = number;
  int status = Hubctl_Registry_Insert_Def(server, reg);
  if (status != 0) Hubctl_Registry_Release_Number(server, number);
  return status;
}

// Rewrites a registration; a multiversion one with a multiversion view gets its view made again, whose
// result is the answer.
int rewrite(srvr_info* server, const _TZ_Registration& reg) {
  int status = Hubctl_Registry_Update_Def(server, &reg);
  if (status != 0) return status;
  if ((reg.object_flags & TZ_REG_MULTIVERSION) && reg.imv_view_name[0] != 0) {
    DB_registered_table_delete_imv_view(server->conn, &reg);
    return DB_registered_table_create_imv_view(server->conn, &reg);
  }
  return 0;
}

// Before a side column (a layer's shape column, a raster column) is added to a registered table: the restriction,
// then *multiversion and same_code when the registered row-id column is the side column. An unregistered table
// (found not 0) passes.
int verify_side_column(srvr_info* server, int found, const _TZ_Registration& reg, const char16_t* column,
                       int* multiversion, int same_code) {
  *multiversion = 0;
  if (found != 0) return 0;
  if (operation_restricted(server, &reg, kRestrictedBit)) return TZE_OPERATION_RESTRICTED;
  if (!(reg.object_flags & TZ_REG_ROWID_COLUMN)) return 0;
  *multiversion = (reg.object_flags & TZ_REG_MULTIVERSION) != 0 ? 1 : 0;
  return sv_same_name(server, reg.rowid_column, column) ? same_code : 0;
}

// After a side column is made: its table registered with the side's flag, as a new registration when the lookup
// (found) met none, else the flag added to the one found (exists_code when it is there already), whose empty
// description takes the side's; complete() adds what the side's kind needs to the registration before it is
// rewritten (0, or its failure's code).
template <class Side, class Complete>
int add_side_flag(srvr_info* server, int found, _TZ_Registration& reg, const Side& side, const char16_t* keyword,
                  int32_t flag, int exists_code, Complete&& complete) {
  if (found == TZE_TABLE_NOREGISTERED) {
    const char16_t* database = side.database_name[0] != 0 ? side.database_name : server->conn->database_name;
    reg = new_registration(database, side.owner, side.table_name, side.description, keyword, flag);
    return insert_new(server, &reg);
  }
  if (found != 0) return found;
  if (reg.object_flags & flag) return exists_code;
  reg.object_flags |= flag;
  if (reg.description[0] == 0) copy_name(reg.description, side.description, TZ_REG_DESCRIPTION_LEN);
  int status = complete();
  return status != 0 ? status : rewrite(server, reg);
}

// Clears a side column's flag on the registration its lookup found (none found, or no flag: nothing to do).
int clear_side_flag(srvr_info* server, int found, _TZ_Registration& reg, int32_t flag) {
  if (found == TZE_TABLE_NOREGISTERED) return 0;
  if (found != 0) return found;
  if (!(reg.object_flags & flag)) return 0;
  reg.object_flags &= ~flag;
  return rewrite(server, reg);
}

int clear_locator_flag(srvr_info* server, int registration_id) {
  _TZ_Registration other;
  int status = SM_shared_registration_get(server->shared, registration_id, &other);
  if (status != 0 || !(other.object_flags & TZ_REG_LOCATOR)) return status == TZE_TABLE_NOREGISTERED ? 0 : status;
  other.object_flags &= ~TZ_REG_LOCATOR;
  return Hubctl_Registry_Update_Def(server, &other);
}

}  // namespace

extern "C" {

int register_layer_verify(srvr_registry* cache, const _DB_LayerRecord* layer, int* multiversion) {
  if (cache == nullptr || layer == nullptr || multiversion == nullptr) return TZE_INVALID_POINTER;
  srvr_info* server = cache->server;
  _TZ_Registration reg;
  int found = find_layer_table(server, layer, &reg);
  return verify_side_column(server, found, reg, layer->spatial_column, multiversion, TZE_SPATIAL_COLUMN_IS_ROWID);
}

int register_layer_creation(srvr_registry* cache, const _DB_LayerRecord* layer) {
  if (cache == nullptr || layer == nullptr) return TZE_INVALID_POINTER;
  srvr_info* server = cache->server;
  _TZ_Registration reg;
  const int found = find_layer_table(server, layer, &reg);
  return add_side_flag(server, found, reg, *layer, layer->layer_config, TZ_REG_LAYER, TZE_LAYER_EXISTS, [&] {
    if (layer->eflags & kLayerHiddenFromOldClients) reg.object_flags |= TZ_REG_OLD_CLIENT_HIDDEN;
    if (!(reg.object_flags & TZ_REG_VIEW)) return 0;
    // A view layer keeps the row ids of the table its base layer is on.
    _DB_LayerRecord* base = nullptr;
    int status = DB_layer_get_info(server->conn, nullptr, layer->base_layer_id, &base);
    if (status != 0) {
      sv_keep_xerr(server, 0);
      return status;
    }
    _TZ_Registration base_reg;
    if ((status = find_layer_table(server, base, &base_reg)) != 0) return status;
    reg.object_flags |= base_reg.object_flags & (TZ_REG_ROWID_COLUMN | TZ_REG_ROWID_SYSTEM);
    if (base_reg.object_flags & TZ_REG_ROWID_COLUMN)
      std::memcpy(reg.rowid_column, base_reg.rowid_column, sizeof reg.rowid_column);
    return 0;
  });
}

int register_layer_deletion(srvr_registry* cache, const _DB_LayerRecord* layer) {
  if (cache == nullptr || layer == nullptr) return TZE_INVALID_POINTER;
  srvr_info* server = cache->server;
  _TZ_Registration reg;
  return clear_side_flag(server, find_layer_table(server, layer, &reg), reg, TZ_REG_LAYER);
}

int register_rastercolumn_verify(srvr_registry* cache, const _TZ_RasterColumnRecord* column, int* multiversion) {
  if (cache == nullptr || column == nullptr || multiversion == nullptr) return TZE_INVALID_POINTER;
  srvr_info* server = cache->server;
  _TZ_Registration reg;
  int found = find_raster_table(server, column, &reg);
  return verify_side_column(server, found, reg, column->raster_column, multiversion, TZE_INVALID_RASTER_COLUMN);
}

int register_rastercolumn_creation(srvr_registry* cache, const _TZ_RasterColumnRecord* column) {
  if (cache == nullptr || column == nullptr) return TZE_INVALID_POINTER;
  srvr_info* server = cache->server;
  _TZ_Registration reg;
  const int found = find_raster_table(server, column, &reg);
  return add_side_flag(server, found, reg, *column, column->config_keyword, TZ_REG_RASTER, TZE_RASTER_COLUMN_EXISTS,
                       [] { return 0; });
}

int register_rastercolumn_deletion(srvr_registry* cache, const _TZ_RasterColumnRecord* column) {
  if (cache == nullptr || column == nullptr) return TZE_INVALID_POINTER;
  srvr_info* server = cache->server;
  _TZ_Registration reg;
  return clear_side_flag(server, find_raster_table(server, column, &reg), reg, TZ_REG_RASTER);
}

int register_table_creation(srvr_registry* cache, const char16_t* table, const char16_t* keyword) {
  if (cache == nullptr || table == nullptr) return TZE_INVALID_POINTER;
  srvr_info* server = cache->server;
  char16_t database[DB_NAME_DATABASE_LEN], owner[DB_NAME_OWNER_LEN], name[DB_NAME_TABLE_LEN];
  int status = DB_table_parse_name(server->conn, table, database, owner, name);
  if (status != 0) return status;
  _TZ_Registration reg = new_registration(database, owner, name, nullptr, keyword, 0);
  if ((status = insert_new(server, &reg)) != 0) return status;
  if (S_entry_ref(cache, reg.registration_id) == nullptr) return S_entry_add(cache, reg.registration_id);
  return 0;
}

int register_table_deletion(srvr_registry* cache, const char16_t* table) {
  if (cache == nullptr || table == nullptr) return TZE_INVALID_POINTER;
  srvr_info* server = cache->server;
  _TZ_Registration reg;
  int status = sv_find_registration(server, table, &reg);
  if (status == TZE_TABLE_NOREGISTERED) return 0;
  if (status != 0) return status;
  // The archive row names the registration: it goes first.
  const int archive_status = (reg.object_flags & TZ_REG_ARCHIVING) ? archive_drop_link(server, &reg) : 0;
  if ((status = SM_shared_registration_clear(server->shared, reg.registration_id)) != 0) {
    sv_keep_xerr(server, 0);
    return status;
  }
  if ((status = Hubctl_Registry_Delete_Def(server, reg.registration_id)) != 0) return status;
  int first = 0;
  auto step = [&](int rc) {
    if (rc != 0 && first == 0) {
      first = rc;
      sv_keep_xerr(server, 0);
    }
  };
  step(Hubctl_Registry_Release_Number(server, reg.registration_id));
  if (reg.object_flags & TZ_REG_MULTIVERSION) step(DB_registered_table_multiversion(server->conn, &reg, 0));
  step(archive_status);
  if (reg.object_flags & TZ_REG_ROW_LOCKING) {
    int rc = DB_row_lock_table_drop(server->conn, &reg);
    step(rc == TZE_TABLE_NOEXIST ? 0 : rc);
  }
  int32_t* locators = nullptr;
  int count = 0;
  int rc = DB_registered_table_get_locator(server->conn, &reg, &locators, &count);
  step(rc);
  for (int i = 0; rc == 0 && i < count; ++i) {
    int* orphans = nullptr;
    int orphan_count = 0;
    rc = DB_sp_tzelocators_def_delete(server->conn, locators[i], &orphans, &orphan_count);
    step(rc);
    // Other tables the locator served are left without one: their registrations lose the locator flag.
    for (int k = 0; rc == 0 && k < orphan_count; ++k) {
      if (orphans[k] != reg.registration_id) step(clear_locator_flag(server, orphans[k]));
    }
    std::free(orphans);
  }
  std::free(locators);
  step(DB_sp_metadata_def_delete_by_where(server->conn, &reg, nullptr));
  S_entry_remove(cache, reg.registration_id);
  return first;
}

int register_table_truncation(srvr_registry* cache, const char16_t* table) {
  if (cache == nullptr || table == nullptr) return TZE_INVALID_POINTER;
  srvr_info* server = cache->server;
  _TZ_Registration reg;
  int status = sv_find_registration(server, table, &reg);
  if (status == TZE_TABLE_NOREGISTERED) return 0;
  if (status != 0) return status;
  if (reg.object_flags & (TZ_REG_MULTIVERSION | TZ_REG_ARCHIVING)) {
    if ((status = DB_registered_table_truncate(server->conn, &reg)) != 0) return sv_keep_xerr(server, status);
    // The delta tables are emptied in the request's update transaction, which ends here as the table's did.
    if ((status = DB_trans_updt_commit(server->conn)) != 0) return sv_keep_xerr(server, status);
  }
  if (reg.object_flags & TZ_REG_ROW_LOCKING) {
    if ((status = DB_row_lock_table_truncate(server->conn, &reg)) != 0) {
      sv_keep_xerr(server, 0);
      return status;
    }
  }
  return 0;
}

int register_view_creation(srvr_registry* cache, const char16_t* view, const void*, const void*) {
  if (cache == nullptr || view == nullptr) return TZE_INVALID_POINTER;
  srvr_info* server = cache->server;
  char16_t database[DB_NAME_DATABASE_LEN], owner[DB_NAME_OWNER_LEN], name[DB_NAME_TABLE_LEN];
  int status = DB_table_parse_name(server->conn, view, database, owner, name);
  if (status != 0) return status;
  _TZ_Registration reg;
  std::memset(&reg, 0, sizeof reg);
  status = SM_registration_find(server->shared, database, owner, name, &reg);
  if (status == 0) return TZE_TABLE_REGISTERED;
  if (status != TZE_TABLE_NOREGISTERED) return status;
  reg = new_registration(database, owner, name, nullptr, u"DEFAULTS", TZ_REG_VIEW);
  if ((status = DB_registration_verify_table(server->conn, &reg)) != 0) {
    sv_keep_xerr(server, 0);
    return status;
  }
  return insert_new(server, &reg);
}

int register_imv_view_creation(srvr_registry* cache, const _TZ_Registration* reg) {
  if (cache == nullptr || reg == nullptr) return TZE_INVALID_POINTER;
  return Hubctl_Registry_Update_Def(cache->server, reg);
}
}

SvRegistrationTurn::SvRegistrationTurn(srvr_info* server) : server_(server), lock_(server->conn, kRegistrationLock) {}

int SvRegistrationTurn::take(const char16_t* database, const char16_t* owner, const char16_t* table) {
  _DB_InstanceRecord* conn = server_->conn;
  // Parts left out are those a table name without them means: the current database and user.
  const char16_t* db = database != nullptr && database[0] != 0 ? database : conn->database_name;
  const char16_t* who = owner != nullptr && owner[0] != 0 ? owner : conn->current_user;
  const std::u16string key = db_name_exact(conn, db) + u":" + db_name_exact(conn, who) + u"." +
                             db_name_exact(conn, table != nullptr ? table : u"");
  const int status = lock_.take(key);
  return status != 0 ? sv_keep_xerr(server_, status) : 0;
}

SvWholeCreation::~SvWholeCreation() {
  if (held_ || in_user_transaction_) {
    SvSavedError keep(server_);
    end(TZE_FAILURE);
  }
}

int SvWholeCreation::begin() {
  in_user_transaction_ = server_->conn->user_trans != 0;
  if (in_user_transaction_) return db_user_transaction_hold_begin(server_->conn);
  const int status = db_one_transaction_begin(server_->conn);
  if (status != 0) return sv_keep_xerr(server_, status);
  held_ = true;
  return 0;
}

void SvWholeCreation::touches(const char16_t* table) {
  if (held_ && table != nullptr) tables_.emplace_back(table);
}

int SvWholeCreation::end(int status) {
  if (in_user_transaction_) {
    in_user_transaction_ = false;
    const int steps = status;
    if ((status = db_user_transaction_hold_end(server_->conn, steps)) != steps) sv_keep_xerr(server_, status);
    return status;
  }
  if (!held_) return status;
  held_ = false;
  // The registrations the creation wrote are looked for while its transaction still shows them.
  std::vector<int> ids;
  if (status != 0) {
    SvSavedError keep(server_);
    for (const std::u16string& table : tables_) {
      _TZ_Registration reg{};
      if (sv_find_registration(server_, table.c_str(), &reg) == 0 && reg.registration_id > 0)
        ids.push_back(reg.registration_id);
    }
  }
  const int steps = status;
  // A commit that failed is the creation's failure: its words are kept.
  if ((status = db_one_transaction_end(server_->conn, steps)) != steps) sv_keep_xerr(server_, status);
  if (status != 0 && !tables_.empty()) {
    SvSavedError keep(server_);
    SM_shared_registration_touch(server_->shared, 0);
    SM_layer_touch(server_->shared, 0);
    SM_rastercolumn_touch(server_->shared, 0);
    for (int id : ids) S_entry_remove(server_->registry, id);
  }
  return status;
}
