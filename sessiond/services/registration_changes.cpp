// registration_changes.cpp: create, alter, delete and single-version fold of registrations, and the dependent
// tables. Each change runs its steps in order and, on a failure, undoes the steps it made (Undo) in reverse.
#include "services/registration_changes.h"

#include <cstdlib>
#include <cstring>

#include "catalog/table_create.h"
#include "catalog/table_describe.h"
#include "catalog/transactions.h"
#include "core/layer_record.h"
#include "core/object_naming.h"
#include "features/multiversion.h"
#include "features/row_locks.h"
#include "features/state_fold.h"
#include "instance/instance_checks.h"
#include "schema/layer_locks.h"
#include "schema/registration_lookup.h"
#include "schema/shared_state.h"
#include "schema/table_locks.h"
#include "server/streams.h"
#include "services/definition_writers.h"
#include "services/registered_columns.h"
#include "services/registration_hooks.h"
#include "services/tables.h"
#include "services/archive_links.h"
#include "services/worker_support.h"
#include "services/xml_workers.h"
#include "tze/tze_errlog.h"
#include "tze/tze_errors.h"
#include "tze/tze_string.h"
#include "versions/column_registry.h"
#include "versions/delta_rows.h"
#include "versions/registered_tables.h"
#include "versions/rowid_column.h"
#include "versions/states.h"
#include "versions/versions.h"

namespace {

constexpr int kNoLock = -1;
constexpr int kLoadOnlyMode = 1;
constexpr int kNormalMode = 2;
constexpr int32_t kRestrictedBit = TZ_REG_APP_RESTRICTED;
// Flags only the archive requests set.
constexpr int32_t kArchiveFlags = TZ_REG_ARCHIVING | TZ_REG_HISTORY;
// Flags of column kinds whose objects are not kept yet: no request may claim a table has them.
constexpr int32_t kColumnKindsNotKept = TZ_REG_XML;
// Flags an alteration keeps as stored: the layer's and the raster column's own requests set and clear them.
constexpr int32_t kKeptFlags = TZ_REG_LAYER | TZ_REG_RASTER;

void copy_name(char16_t* to, const char16_t* from, int units) {
  TZS_wstrncpy(to, from, size_t(units - 1));
  to[units - 1] = 0;
}

bool is_owner(srvr_info* server, const char16_t* owner) {
  return sv_same_name(server, owner, server->conn->current_user) != 0;
}

bool is_admin(srvr_info* server) {
  return DB_instance_user_is_tze_admin(server->conn, server->conn->current_user) != 0;
}

// The table of a client-form name "[db:][owner.]table". A database left out of the name is the record's
// (rec_database, which clients send back as " name"), else the current one; an owner in the name or in the
// record must be the session user (-96); none anywhere is the session user. The parser's codes.
int resolve_table(srvr_info* server, const char16_t* name, const char16_t* rec_database, const char16_t* rec_owner,
                  char16_t* database, char16_t* owner, char16_t* table) {
  int status = DB_table_parse_name(server->conn, name, database, owner, table);
  if (status != 0) return status;
  if (TZS_dstrrchr(name, u':', u'"', u'"') == nullptr && rec_database != nullptr && rec_database[0] != 0) {
    copy_name(database, rec_database[0] == u' ' ? rec_database + 1 : rec_database, DB_NAME_DATABASE_LEN);
    sv_fold_name(server, database, DB_NAME_DATABASE_LEN);
  }
  if (TZS_dstrrchr(name, u'.', u'"', u'"') != nullptr && !is_owner(server, owner)) return TZE_NOT_TABLE_OWNER;
  if (rec_owner != nullptr && rec_owner[0] != 0 && !is_owner(server, rec_owner)) return TZE_NOT_TABLE_OWNER;
  return 0;
}

// "owner.table" of a registration, as the layer lookups and the column workers take it.
void table_of(const _TZ_Registration& reg, char16_t* out) { DB_table_make_name(nullptr, reg.owner, reg.table_name, out); }

// The locks and objects a change made so far, undone in reverse on a failure (each only when made here).
struct Undo {
  srvr_info* server;
  const _TZ_Registration* reg;  // the registration the objects belong to
  int number = 0;               // a registration id obtained here
  bool cache_entry = false;
  bool multiversion = false;    // delta tables made here
  bool row_lock_table = false;
  bool layer_locked = false;    // the exclusive layer lock of row locking
  int layer_id = 0;
  int table_lock_previous = kNoLock;
  bool table_locked = false;
  bool rowid_column_added = false;  // the system row-id column this request added to the table
  // The registry row as it was before this request wrote it: the writer commits, so a later failure writes it back.
  const _TZ_Registration* row_before = nullptr;

  // Notes whether the registration's row-id column is still to be added, before it is.
  int note_rowid_column() {
    int16_t count = 0;
    _DB_ColumnDefinition* defs = nullptr;
    char16_t table[DB_QUALIFIED_NAME_LEN];
    table_of(*reg, table);
    int status = DB_table_describe(server->conn, table, nullptr, &count, &defs);
    if (status != 0) {
      std::free(defs);
      sv_keep_xerr(server, 0);
      return status;
    }
    rowid_column_added = true;
    for (int i = 0; i < count; ++i)
      if (sv_same_name(server, defs[i].name, reg->rowid_column)) rowid_column_added = false;
    std::free(defs);
    return 0;
  }

  void release_layer_lock() {
    if (!layer_locked) return;
    SM_lock_delete(server->shared, layer_id);
    layer_locked = false;
  }
  // The exclusive table lock is deleted and the lock the connection held before is added again.
  void give_back_table_lock() {
    if (!table_locked) return;
    SM_table_lock_delete(server->shared, reg->registration_id);
    if (table_lock_previous != kNoLock) SM_table_lock_add(server->shared, reg->registration_id, table_lock_previous);
    table_locked = false;
  }
  // Undoes every object made here; the first failure's extended error is what the client keeps.
  int fail(int status) {
    _DB_ExtendedError kept = server->xerr;
    if (row_before != nullptr) Hubctl_Registry_Update_Def(server, row_before);
    if (row_lock_table) DB_row_lock_table_drop(server->conn, reg);
    if (multiversion) DB_registered_table_multiversion(server->conn, reg, 0);
    if (rowid_column_added) {
      char16_t table[DB_QUALIFIED_NAME_LEN];
      table_of(*reg, table);
      DB_table_drop_column(server->conn, table, reg->rowid_column);
    }
    release_layer_lock();
    give_back_table_lock();
    if (cache_entry) S_entry_remove(server->registry, reg->registration_id);
    if (number > 0) Hubctl_Registry_Release_Number(server, number);
    server->xerr = kept;
    return status;
  }
};

// Takes the exclusive layer lock that row locking on a layer needs: -49 becomes -21.
int lock_layer_for_row_locking(srvr_info* server, int layer_id, Undo* undo) {
  int status = SM_lock_add(server->shared, layer_id, SM_LAYER_LOCK_UPDATE_LAYER, nullptr);
  if (status == TZE_LOCK_CONFLICT) status = TZE_LAYER_INUSE;
  if (status == 0) {
    undo->layer_id = layer_id;
    undo->layer_locked = true;
  }
  return status;
}

// A warning of a step whose failure does not stop the change: its code (and the table, when the text names
// one), then the DBMS's code and texts when there are any.
void log_warning(srvr_info* server, const char* text, int status, const char16_t* table) {
  TZS_print_tzeerr(&server->errlog, 0, text, status, table);
  const _DB_ExtendedError e = DB_instance_get_xerr(server->conn);
  if (e.native_code != 0)
    TZS_print_tzeerr(&server->errlog, 0, "DBMS error code: %d\n%U\n%U\n", e.native_code, e.message, e.detail);
}

// The id of the layer on a registered table.
int layer_of(srvr_info* server, const _TZ_Registration& reg, int* layer_id) {
  *layer_id = 0;
  char16_t table[DB_QUALIFIED_NAME_LEN];
  table_of(reg, table);
  _DB_LayerRecord* layer = nullptr;
  int status = DB_layer_get_info_by_table_name(server->conn, nullptr, table, nullptr, reg.owner, &layer);
  if (status != 0) return sv_keep_xerr(server, status);
  *layer_id = layer->layer_id;
  return 0;
}

// Runs a change in the update transaction of the worker contract: pending work committed first, the change's
// reads and locks ended with it (committed, or rolled back after a failure; inside a client transaction both
// are the client's to end).
template <typename Steps>
int in_update_transaction(srvr_info* server, Steps steps) {
  DB_trans_updt_start(server->conn);
  int status = steps();
  if (status == 0) {
    status = DB_trans_updt_commit(server->conn);
    if (status != 0) sv_keep_xerr(server, 0);
  } else {
    DB_trans_updt_rollback(server->conn);
  }
  return status;
}

int create_steps(srvr_registry* cache, const _TZ_Registration* reg, int32_t allowed_archive_flags = 0) {
  srvr_info* server = cache->server;
  char16_t database[DB_NAME_DATABASE_LEN], owner[DB_NAME_OWNER_LEN], table[DB_NAME_TABLE_LEN];
  int status = resolve_table(server, reg->table_name, reg->database_name, reg->owner, database, owner, table);
  if (status != 0) return status;
  // Sessions registering one table take turns, so none adds a row-id column or delta tables that another's undo
  // would drop: the one that waited finds the other's registration below.
  SvRegistrationTurn turn(server);
  if ((status = turn.take(database, owner, table)) != 0) return status;
  _TZ_Registration work;
  std::memset(&work, 0, sizeof work);
  status = SM_registration_find(server->shared, database, owner, table, &work);
  if (status == 0) return sv_keep_words(server, TZE_TABLE_REGISTERED, u"Table already registered: ", reg->table_name);
  if (status != TZE_TABLE_NOREGISTERED) return status;

  const int32_t flags = reg->object_flags;
  if ((flags & TZ_REG_MV_UNIQUE_INDEXES) && !(flags & TZ_REG_MULTIVERSION)) return TZE_TABLE_NOT_MULTIVERSION;
  if (flags & kArchiveFlags & ~allowed_archive_flags) return TZE_ARCHIVE_FLAG_RESERVED;
  if (flags & kColumnKindsNotKept) return TZE_NOT_IMPLEMENTED;
  if ((flags & (TZ_REG_MULTIVERSION | TZ_REG_ROW_LOCKING)) && !(flags & TZ_REG_ROWID_SYSTEM))
    return TZE_ROWID_COLUMN_MISSING;

  work = *reg;
  copy_name(work.database_name, database, TZ_REG_DATABASE_LEN);
  copy_name(work.owner, owner, TZ_REG_OWNER_LEN);
  copy_name(work.table_name, table, TZ_REG_TABLE_LEN);
  sv_fold_name(server, work.rowid_column, TZ_REG_COLUMN_LEN);
  if (work.config_keyword[0] == 0) copy_name(work.config_keyword, u"DEFAULTS", TZ_REG_KEYWORD_LEN);
  work.imv_view_name[0] = 0;
  status = DB_registration_verify_table(server->conn, &work);
  if (status != 0) {
    sv_keep_xerr(server, 0);
    return status;
  }
  Undo undo{server, &work};
  status = Hubctl_Registry_Obtain_Number(server);
  if (status < 0) return status;
  if (status == 0) return TZE_NO_REGISTRATION_ID;
  work.registration_id = undo.number = status;
  if ((status = S_entry_add(cache, work.registration_id)) != 0) return undo.fail(status);
  undo.cache_entry = true;

  if (flags & TZ_REG_ROWID_SYSTEM) {
    if ((status = undo.note_rowid_column()) != 0) return undo.fail(status);
    status = DB_registered_table_add_rowid_column(server->conn, &work);
    if (status != 0) {
      sv_keep_xerr(server, 0);
      return undo.fail(status);
    }
  }
  if (flags & TZ_REG_MULTIVERSION) {
    status = DB_registered_table_multiversion(server->conn, &work, 1);
    if (status != 0) {
      sv_keep_xerr(server, 0);
      return undo.fail(status);
    }
    undo.multiversion = true;
  }
  if (flags & TZ_REG_ROW_LOCKING) {
    if (flags & TZ_REG_LAYER) {
      if (undo.multiversion) return undo.fail(TZE_ROWLOCK_ON_MULTIVERSION);
      int layer_id = 0;
      status = layer_of(server, work, &layer_id);
      if (status == 0) status = lock_layer_for_row_locking(server, layer_id, &undo);
      if (status != 0) {
        TZS_print_tzeerr(&server->errlog, 0,
                         "Warning: encountered error %d while attempting to setup table %U for ROW_LOCK.\n", status,
                         work.table_name);
        sv_keep_xerr(server, 0);
        return undo.fail(status);
      }
    }
    status = DB_row_lock_table_create(server->conn, &work);
    if (status != 0) {
      sv_keep_xerr(server, 0);
      return undo.fail(status);
    }
    undo.row_lock_table = true;
  }

  if ((status = Hubctl_Registry_Insert_Def(server, &work)) != 0) {
    status = undo.fail(status);
    // Another session registered the table since the look above (its row's key refused this one): said as the
    // look would have said it.
    _TZ_Registration other;
    std::memset(&other, 0, sizeof other);
    if (status != TZE_DBMS_CONNECTION_LOST && SM_registration_find(server->shared, database, owner, table, &other) == 0)
      return sv_keep_words(server, TZE_TABLE_REGISTERED, u"Table already registered: ", reg->table_name);
    return status;
  }
  status = DB_registered_column_metadata_update(server->conn, &work, nullptr);
  if (status != 0) {
    sv_keep_xerr(server, 0);
    _DB_ExtendedError kept = server->xerr;
    // Without the registration gone, nothing else may be undone: its objects stay with it.
    if (Hubctl_Registry_Delete_Def(server, work.registration_id) == 0) undo.fail(status);
    server->xerr = kept;
    return status;
  }
  // Row locking needs the layer lock only while it is set up; other sessions must not be locked out.
  undo.release_layer_lock();
  return 0;
}

int alter_steps(srvr_registry* cache, const _TZ_Registration* reg) {
  srvr_info* server = cache->server;
  _TZ_Registration current;
  std::memset(&current, 0, sizeof current);
  int status = registration_get_by_id(cache, reg->registration_id, &current);
  if (status != 0) return status;

  const int32_t now = current.object_flags, asked = reg->object_flags;
  const bool owner = is_owner(server, current.owner);
  if (!owner && !is_admin(server)) return TZE_NO_PERMISSIONS;
  if (!owner && (now & ~asked & (TZ_REG_MULTIVERSION | TZ_REG_MV_UNIQUE_INDEXES))) return TZE_NOT_TABLE_OWNER;
  if (!(now & TZ_REG_MULTIVERSION) && !(asked & TZ_REG_MULTIVERSION) && (asked & TZ_REG_MV_UNIQUE_INDEXES))
    return TZE_TABLE_NOT_MULTIVERSION;
  if (operation_restricted(server, &current, kRestrictedBit)) return TZE_OPERATION_RESTRICTED;
  if ((asked & TZ_REG_ARCHIVING) && !(now & TZ_REG_ARCHIVING)) return TZE_ARCHIVE_FLAG_RESERVED;
  if ((asked ^ now) & TZ_REG_HISTORY) return TZE_ARCHIVE_FLAG_RESERVED;
  if ((asked ^ now) & kColumnKindsNotKept) return TZE_NOT_IMPLEMENTED;

  int layer_id = 0;
  if ((now & TZ_REG_LAYER) && (status = layer_of(server, current, &layer_id)) != 0) return status;

  _TZ_Registration work = current;
  work.object_flags = (asked & ~TZ_REG_RASTER) | (now & kKeptFlags);
  if (asked & TZ_REG_ROWID_COLUMN) {
    copy_name(work.rowid_column, reg->rowid_column, TZ_REG_COLUMN_LEN);
    sv_fold_name(server, work.rowid_column, TZ_REG_COLUMN_LEN);
  } else {
    work.rowid_column[0] = 0;
  }
  copy_name(work.description, reg->description, TZ_REG_DESCRIPTION_LEN);
  work.minimum_id = reg->minimum_id;
  if (reg->config_keyword[0] != 0) copy_name(work.config_keyword, reg->config_keyword, TZ_REG_KEYWORD_LEN);
  const int32_t want = work.object_flags;
  const bool view = (now & TZ_REG_VIEW) != 0;

  if ((asked & (TZ_REG_MULTIVERSION | TZ_REG_ROW_LOCKING)) && !(asked & TZ_REG_ROWID_SYSTEM))
    return TZE_ROWID_COLUMN_MISSING;
  if ((now & TZ_REG_MULTIVERSION) && (want & TZ_REG_MULTIVERSION) &&
      !sv_same_name(server, current.rowid_column, work.rowid_column))
    return TZE_MV_ROWID_COLUMN_MISMATCH;
  if (view && (want & TZ_REG_MULTIVERSION) && !(now & TZ_REG_MULTIVERSION)) return TZE_OPERATION_ON_VIEW;
  if (view && ((want ^ now) & TZ_REG_ROWID_SYSTEM)) return TZE_OPERATION_ON_VIEW;
  if ((want & TZ_REG_MV_EMPTY_DELTAS) && !(want & TZ_REG_MULTIVERSION)) return TZE_TABLE_NOT_MULTIVERSION;
  if ((want & TZ_REG_MV_EMPTY_DELTAS) && !(now & TZ_REG_MV_EMPTY_DELTAS)) {
    int has_rows = 0;
    if ((status = DB_registered_table_has_delta_rows(server->conn, &current, &has_rows)) != 0)
      return sv_keep_xerr(server, status);
    if (has_rows) return TZE_DELTA_TABLES_NOT_EMPTY;
  }

  Undo undo{server, &work};
  if (want & TZ_REG_LAYER) {
    if ((want & TZ_REG_ROW_LOCKING) && (want & TZ_REG_MULTIVERSION)) return TZE_ROWLOCK_ON_MULTIVERSION;
    if ((want & TZ_REG_ROW_LOCKING) && !(now & TZ_REG_ROW_LOCKING)) {
      if ((status = lock_layer_for_row_locking(server, layer_id, &undo)) != 0) return status;
    } else if (!(want & TZ_REG_ROW_LOCKING) && (now & TZ_REG_ROW_LOCKING)) {
      status = SM_lock_delete(server->shared, layer_id);
      if (status != 0 && status != TZE_NO_LOCKS) return status;
    }
  }

  // The row-id column.
  bool rowid_added = false;
  const bool other_column = !sv_same_name(server, current.rowid_column, work.rowid_column);
  if ((asked & TZ_REG_ROWID_SYSTEM) && (!(now & TZ_REG_ROWID_SYSTEM) || other_column)) {
    if ((status = undo.note_rowid_column()) != 0) return undo.fail(status);
    status = DB_registered_table_add_rowid_column(server->conn, &work);
    if (status != 0) {
      sv_keep_xerr(server, 0);
      return undo.fail(status);
    }
    rowid_added = true;
  } else if ((asked & TZ_REG_ROWID_COLUMN) && (!(now & TZ_REG_ROWID_COLUMN) || other_column)) {
    _TZ_Registration check = work;
    status = DB_registration_verify_table(server->conn, &check);
    if (status == TZE_ATTR_NOEXIST || status == TZE_INVALID_COLUMN_TYPE) {
      sv_keep_xerr(server, 0);
      return undo.fail(status);
    }
  }
  if (!(asked & TZ_REG_ROWID_SYSTEM) && (now & TZ_REG_ROWID_SYSTEM)) {
    if ((status = SM_shared_registration_clear(server->shared, current.registration_id)) != 0) {
      sv_keep_xerr(server, 0);
      return undo.fail(status);
    }
  }

  // Multiversion on or off.
  if ((want & TZ_REG_MULTIVERSION) && !(now & TZ_REG_MULTIVERSION)) {
    int locked = 0;
    if ((status = S_lock_table(server, &current, &undo.table_lock_previous, &locked)) != 0) {
      sv_keep_code(server, status);
      return undo.fail(status);
    }
    undo.table_locked = true;
    if ((status = DB_registered_table_multiversion(server->conn, &work, 1)) != 0) {
      sv_keep_xerr(server, 0);
      return undo.fail(status);
    }
    undo.multiversion = true;
  } else if (!(want & TZ_REG_MULTIVERSION) && (now & TZ_REG_MULTIVERSION)) {
    int locked = 0;
    if ((status = S_lock_table(server, &current, &undo.table_lock_previous, &locked)) != 0) {
      sv_keep_code(server, status);
      return undo.fail(status);
    }
    undo.table_locked = true;
    status = DB_registered_table_multiversion(server->conn, &current, 0);
    if (status != 0)
      log_warning(server,
                  "Warning: encountered error %d while attempting to drop adds and deletes\ntables for table %U.\n",
                  status, current.table_name);
    work.object_flags &= ~TZ_REG_MV_UNIQUE_INDEXES;
    work.imv_view_name[0] = 0;
    if (now & TZ_REG_ARCHIVING) {
      char16_t table[DB_QUALIFIED_NAME_LEN];
      table_of(current, table);
      status = archive_delete(server, table);
      if (status != 0)
        log_warning(server, "Warning: encountered error %d while attempting to drop archive for table %U.\n",
                    status, current.table_name);
      work.object_flags &= ~TZ_REG_ARCHIVING;
    }
  }

  // The row-lock table.
  bool row_lock_changed = false;
  if ((want & TZ_REG_ROW_LOCKING) && !(now & TZ_REG_ROW_LOCKING)) {
    if ((status = DB_row_lock_table_create(server->conn, &work)) != 0) {
      sv_keep_xerr(server, 0);
      return undo.fail(status);
    }
    undo.row_lock_table = row_lock_changed = true;
  } else if (!(want & TZ_REG_ROW_LOCKING) && (now & TZ_REG_ROW_LOCKING)) {
    row_lock_changed = true;
    if ((status = DB_row_lock_table_drop(server->conn, &current)) != 0)
      log_warning(server, "Warning: encountered error %d while attempting to drop row lock table.\n", status, nullptr);
  }

  // Load-only mode.
  if ((want & TZ_REG_LOAD_ONLY) || (now & TZ_REG_LOAD_ONLY)) {
    status = table_set_mode(server, &current, (want & TZ_REG_LOAD_ONLY) ? kLoadOnlyMode : kNormalMode);
    if (status != 0) {
      sv_keep_xerr(server, 0);
      return undo.fail(status);
    }
  }

  if ((status = Hubctl_Registry_Update_Def(server, &work)) != 0) return undo.fail(status);
  undo.row_before = &current;
  undo.release_layer_lock();
  undo.give_back_table_lock();

  if ((work.object_flags & TZ_REG_ROWID_SYSTEM) && (rowid_added || reg->minimum_id > current.minimum_id)) {
    SV_RowidContext ctx{cache, rowid_added ? 1 : 0, 0};
    status = SM_shared_registration_operate(server->shared, work.registration_id, S_set_new_rowid, &ctx);
    if (status != 0) {
      sv_keep_xerr(server, 0);
      return undo.fail(status);
    }
    if (registry_entry* entry = S_entry_ref(cache, work.registration_id)) entry->rowids_initialised = 1;
  }
  char16_t table[DB_QUALIFIED_NAME_LEN];
  table_of(work, table);
  if ((status = register_columns_updated(cache, table, nullptr)) != 0) return undo.fail(status);
  if ((work.object_flags & TZ_REG_MULTIVERSION) && work.imv_view_name[0] != 0 && row_lock_changed) {
    DB_registered_table_delete_imv_view(server->conn, &work);
    if ((status = DB_registered_table_create_imv_view(server->conn, &work)) != 0) {
      sv_keep_xerr(server, 0);
      return undo.fail(status);
    }
  }
  return 0;
}

int delete_steps(srvr_registry* cache, const char16_t* table) {
  srvr_info* server = cache->server;
  char16_t database[DB_NAME_DATABASE_LEN], owner[DB_NAME_OWNER_LEN], name[DB_NAME_TABLE_LEN];
  int status = resolve_table(server, table, nullptr, nullptr, database, owner, name);
  if (status != 0) return status;
  _TZ_Registration reg;
  std::memset(&reg, 0, sizeof reg);
  if ((status = SM_registration_find(server->shared, database, owner, name, &reg)) != 0) return status;
  // A raster column's row names the registration as a layer's does: unregistering under it leaves an orphan that
  // can be neither made again nor removed.
  static constexpr struct {
    int32_t flag;
    const char16_t* words;
  } kDependents[] = {
      {TZ_REG_LAYER, u"A layer depends on the registration of "},
      {TZ_REG_RASTER, u"A raster column depends on the registration of "},
      {TZ_REG_MULTIVERSION, u"The versions depend on the registration of "},
      {TZ_REG_ROW_LOCKING, u"Row locking depends on the registration of "},
      {TZ_REG_XML, u"An XML column depends on the registration of "},
      {TZ_REG_NO_UNREGISTER, u"Unregistering is not allowed for "},
  };
  for (const auto& d : kDependents)
    if (reg.object_flags & d.flag) return sv_keep_words(server, TZE_REGISTRATION_IN_USE, d.words, table);
  if (operation_restricted(server, &reg, kRestrictedBit)) return TZE_OPERATION_RESTRICTED;
  if ((status = SM_shared_registration_clear(server->shared, reg.registration_id)) != 0) {
    sv_keep_xerr(server, 0);
    return status;
  }
  if ((status = Hubctl_Registry_Delete_Def(server, reg.registration_id)) != 0) return status;
  S_entry_remove(cache, reg.registration_id);
  return 0;
}

int single_version_steps(srvr_registry* cache, const char16_t* version, const _TZ_Registration* reg) {
  srvr_info* server = cache->server;
  _TZ_Registration current;
  std::memset(&current, 0, sizeof current);
  int status = registration_get_by_id(cache, reg->registration_id, &current);
  if (status != 0) return status;
  const bool owner = is_owner(server, current.owner);
  if (!owner && !is_admin(server)) return TZE_NO_PERMISSIONS;
  if (!owner && (current.object_flags & TZ_REG_MULTIVERSION) && !(reg->object_flags & TZ_REG_MULTIVERSION))
    return TZE_NOT_TABLE_OWNER;
  if (operation_restricted(server, &current, kRestrictedBit)) return TZE_OPERATION_RESTRICTED;

  char16_t version_owner[DB_NAME_OWNER_LEN], version_name[DB_NAME_TABLE_LEN];
  _TZ_VersionInfo info;
  _TZ_StateInfo state;
  std::memset(&info, 0, sizeof info);
  std::memset(&state, 0, sizeof state);
  status = DB_version_parse_name(server->conn, version, version_owner, version_name);
  if (status == 0) status = DB_version_get_by_name(server->conn, version_owner, version_name, &info);
  if (status == 0) status = DB_state_get_by_id(server->conn, info.state_id, 0, &state);
  if (status != 0) return sv_keep_xerr(server, status);
  Undo undo{server, &current};
  int locked = 0;
  if ((status = S_lock_table(server, &current, &undo.table_lock_previous, &locked)) != 0) {
    sv_keep_code(server, status);
    return status;
  }
  undo.table_locked = locked != 0;
  status = DB_registered_table_make_single_version(server->conn, &current, state.state_id, state.lineage_name);
  if (status != 0) {
    log_warning(server,
                "Warning: encountered error %d while attempting to copying record(s) from adds table to business "
                "table \nor deleting record(s) from table %U.\n",
                status, current.table_name);
    sv_keep_xerr(server, 0);
  }
  // The fold is over either way: other sessions must not stay locked out of the table.
  undo.give_back_table_lock();
  return status;
}

}  // namespace

extern "C" {

int S_lock_table(srvr_info* server, const _TZ_Registration* reg, int* previous, int* locked) {
  if (server == nullptr || reg == nullptr || previous == nullptr || locked == nullptr) return TZE_INVALID_POINTER;
  *previous = kNoLock;
  *locked = 0;
  int status = stream_check_active_table(server, reg);
  if (status != 0) return status;
  // The lock this connection held on the table before, given back when the request is done.
  const int held = SM_table_lock_held(server->shared, reg->registration_id);
  status = SM_table_lock_add(server->shared, reg->registration_id, SM_TABLE_LOCK_EXCLUSIVE);
  if (status == TZE_LOCK_CONFLICT) return TZE_TABLE_LOCKED;
  if (status != 0) return status;
  *previous = held != 0 ? held : kNoLock;
  *locked = 1;
  return 0;
}

int S_set_new_rowid(void* context, _TZ_Registration* reg, int* next_rowid) {
  auto* ctx = static_cast<SV_RowidContext*>(context);
  if (ctx->column_added) {
    if (ctx->max_rowid == 0) {
      int status = DB_registered_table_get_max_rowid(ctx->cache->server->conn, reg, &ctx->max_rowid);
      if (status != 0) return status;
    }
    int next = int(ctx->max_rowid) + 1;
    *next_rowid = reg->minimum_id > next ? reg->minimum_id : next;
  } else if (*next_rowid < reg->minimum_id) {
    *next_rowid = reg->minimum_id;
  }
  return 0;
}

int registration_create(srvr_registry* cache, const _TZ_Registration* reg) {
  if (cache == nullptr || reg == nullptr) return TZE_INVALID_POINTER;
  return in_update_transaction(cache->server, [&] { return create_steps(cache, reg); });
}

int registration_create_history(srvr_registry* cache, const _TZ_Registration* reg) {
  if (cache == nullptr || reg == nullptr) return TZE_INVALID_POINTER;
  return in_update_transaction(cache->server, [&] { return create_steps(cache, reg, TZ_REG_HISTORY); });
}

int registration_alter(srvr_registry* cache, const _TZ_Registration* reg) {
  if (cache == nullptr || reg == nullptr) return TZE_INVALID_POINTER;
  return in_update_transaction(cache->server, [&] { return alter_steps(cache, reg); });
}

int registration_delete(srvr_registry* cache, const char16_t* table) {
  if (cache == nullptr || table == nullptr) return TZE_INVALID_POINTER;
  return in_update_transaction(cache->server, [&] { return delete_steps(cache, table); });
}

int registration_make_single_version(srvr_registry* cache, const char16_t* version, const _TZ_Registration* reg) {
  if (cache == nullptr || version == nullptr || reg == nullptr) return TZE_INVALID_POINTER;
  return in_update_transaction(cache->server, [&] { return single_version_steps(cache, version, reg); });
}

int registration_get_dependent_tables(srvr_registry* cache, const char16_t* table, char16_t*** names, int* count) {
  if (cache == nullptr || table == nullptr || names == nullptr || count == nullptr) return TZE_INVALID_POINTER;
  srvr_info* server = cache->server;
  _TZ_Registration reg;
  int status = sv_find_registration(server, table, &reg);
  if (status != 0) return status;
  char16_t** found = nullptr;
  int n = 0;
  if ((status = DB_registration_get_dependent_tables(server->conn, &reg, table, &found, &n)) != 0) {
    sv_keep_xerr(server, 0);
    return status;
  }
  char16_t other[TZ_REG_TABLE_LEN] = {0};
  if (reg.object_flags & (TZ_REG_ARCHIVING | TZ_REG_HISTORY)) {
    status = archive_get_other_table(server, &reg, other);
    if (status != 0) sv_keep_xerr(server, 0);
  }
  const int add = n + (status == 0 && other[0] != 0 ? 1 : 0);
  auto* grown = static_cast<char16_t**>(std::realloc(*names, size_t(*count + add) * sizeof(char16_t*)));
  if (add > 0 && grown == nullptr) {
    registration_free_dependent_tables(found, n);
    return TZE_OUT_OF_SVMEM;
  }
  if (grown != nullptr) *names = grown;
  for (int i = 0; i < n; ++i) (*names)[(*count)++] = found[i];
  std::free(found);
  if (status != 0) return status;
  if (other[0] != 0) {
    if (((*names)[*count] = TZS_wstrdup(other)) == nullptr) return TZE_OUT_OF_SVMEM;
    ++*count;
  }
  return 0;
}

void registration_free_dependent_tables(char16_t** names, int count) {
  if (names == nullptr || count <= 0) return;
  for (int i = 0; i < count; ++i) std::free(names[i]);
  std::free(names);
}
}

namespace {
// The XML workers set and clear a table's XML bit through the registration change; they sit below it, so it is
// handed to them here when the library loads.
[[maybe_unused]] const bool xml_hook_set = (sv_xml_registration_alter = registration_alter, true);
}  // namespace
