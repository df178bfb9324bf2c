// layer_create.cpp: creating, removing and emptying layers (see layers.h): the layer's rows, its table's
// spatial column and index, read access for the administrator and the table's registration, made in one
// transaction outside a user transaction; inside one, each failure undoes what came before.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "catalog/layer_ddl.h"
#include "catalog/layer_indexes.h"
#include "catalog/layer_loader.h"
#include "catalog/layer_verify.h"
#include "catalog/spatial_tables.h"
#include "catalog/table_create.h"
#include "catalog/table_describe.h"
#include "catalog/transactions.h"
#include "core/layer_coordref.h"
#include "core/object_naming.h"
#include "hx/hx.h"
#include "instance/instance_checks.h"
#include "schema/id_ranges.h"
#include "schema/layer_locks.h"
#include "schema/registration_lookup.h"
#include "schema/stamps.h"
#include "server/phase_pause.h"
#include "services/archive_links.h"
#include "services/definition_writers.h"
#include "services/layers.h"
#include "services/registered_columns.h"
#include "services/registration_cache.h"
#include "services/registration_hooks.h"
#include "services/table_objects.h"
#include "services/worker_common.h"
#include "services/worker_support.h"
#include "tze/tze_errors.h"
#include "tze/tze_string.h"

namespace {

constexpr double kEmpty = 9.999e35;

void log_line(srvr_info* server, const std::string& text) { TZS_print_tzeerr(&server->errlog, 1, "%s", text.c_str()); }

// The layer's table as a client name.
std::u16string layer_table_name(const _DB_LayerRecord* layer) {
  char16_t name[DB_QUALIFIED_NAME_LEN];
  DB_table_make_name(layer->database_name, layer->owner, layer->table_name, name);
  return name;
}

// What the layer's table held before a creation changed it: the table's DDL commits as it goes (the spatial
// column, OBJECTID with the rows numbered, the registry row), so a later failure puts these back.
struct TableBefore {
  bool spatial_column = false;
  bool objectid = false;
  bool registered = false;
  _TZ_Registration reg{};
};

// Which of the layer's spatial column and OBJECTID the table has: 0, or the describe's code.
int table_columns(srvr_info* server, const _DB_LayerRecord* layer, std::vector<std::u16string>* present) {
  present->clear();
  int16_t count = 0;
  _DB_ColumnDefinition* defs = nullptr;
  SQLSMALLINT* c_types = nullptr;
  int* lengths = nullptr;
  // The server's own columns: a registered table's column list does not know what this creation added.
  int status = db_table_describe_from_dbms(server->conn, layer_table_name(layer).c_str(), nullptr, &count, &defs,
                                           &c_types, &lengths);
  for (int i = 0; status == 0 && i < count; ++i)
    if (sv_same_name(server, defs[i].name, layer->spatial_column) || sv_same_name(server, defs[i].name, u"objectid"))
      present->push_back(defs[i].name);
  std::free(defs);
  std::free(c_types);
  std::free(lengths);
  return status;
}

int note_table(srvr_info* server, const _DB_LayerRecord* layer, TableBefore* before) {
  std::vector<std::u16string> present;
  int status = table_columns(server, layer, &present);
  if (status != 0) return sv_keep_xerr(server, status);
  for (const std::u16string& c : present)
    (sv_same_name(server, c.c_str(), u"objectid") ? before->objectid : before->spatial_column) = true;
  status = DBS_registration_get_by_name(server->conn, layer_table_name(layer).c_str(), &before->reg);
  before->registered = status == 0;
  if (status == TZE_TABLE_NOREGISTERED) status = 0;
  return status != 0 ? sv_keep_xerr(server, status) : 0;
}

// Puts the table and its registration back as `before` found them: the registration (a row-id kind given by
// this creation takes its generator with it; one registered by this creation goes), then the columns added.
void restore_table(srvr_info* server, const _DB_LayerRecord* layer, const TableBefore& before) {
  const std::u16string table = layer_table_name(layer);
  _TZ_Registration now{};
  if (DBS_registration_get_by_name(server->conn, table.c_str(), &now) == 0) {
    if (!before.registered) {
      register_table_deletion(server->registry, table.c_str());
    } else {
      if ((now.object_flags & TZ_REG_ROWID_SYSTEM) != 0 && (before.reg.object_flags & TZ_REG_ROWID_SYSTEM) == 0)
        SM_shared_registration_clear(server->shared, now.registration_id);
      Hubctl_Registry_Update_Def(server, &before.reg);
    }
  }
  std::vector<std::u16string> present;
  if (table_columns(server, layer, &present) != 0) return;
  for (const std::u16string& c : present) {
    const bool objectid = sv_same_name(server, c.c_str(), u"objectid") != 0;
    if (objectid ? before.objectid : before.spatial_column) continue;
    // The stored name, quoted so that it keeps its case.
    const std::u16string quoted = db_sql_quote(c);
    if (!quoted.empty()) DB_table_drop_column(server->conn, table.c_str(), quoted.c_str());
  }
}

// Undo of a creation that wrote the layer's rows: the rows go, the transaction is rolled back and the error of
// the failing step stays the one the client sees.
int undo_rows(srvr_info* server, int layer_id, int code) {
  SvSavedError keep(server);
  Hubctl_Layer_Delete_Def(server, layer_id);
  DB_trans_updt_rollback(server->conn);
  return code;
}

// ... and that also granted read access and changed the table.
int undo_objects(srvr_info* server, const _DB_LayerRecord* layer, const TableBefore& before, int code) {
  {
    SvSavedError keep(server);
    DB_layer_grant_tze_privileges(server->conn, layer, 0);
    DB_layer_drop_tables(server->conn, layer->layer_id);
    restore_table(server, layer, before);
  }
  return undo_rows(server, layer->layer_id, code);
}

// The registration of the layer's table by its parts.
int layer_registration(srvr_info* server, const _DB_LayerRecord* layer, _TZ_Registration* reg) {
  std::memset(reg, 0, sizeof *reg);
  return registration_get_by_name(server->registry, layer_table_name(layer).c_str(), reg);
}

// The part of a creation that writes definitions and database objects.
int S_layer_create(srvr_info* server, _DB_LayerRecord* layer, int multiversion) {
  (void)multiversion;  // the adds table of a multiversion table takes its column in the table DDL below
  const bool existing = (layer->eflags & DB_LAYER_EXISTING_TABLE) != 0;
  TableBefore before;
  if (int status = note_table(server, layer, &before); status != 0) return status;
  int id = Hubctl_Layer_Obtain_Number(server);
  if (id < 0) return id;
  if (id == 0) return TZE_NO_LAYER_NUMBER;
  layer->layer_id = id;
  layer->base_layer_id = 0;
  if (!existing) {
    int status = Hubctl_Layer_Insert_Def(server, layer);
    if (status == TZE_NO_PERMISSIONS)
      log_line(server, "Check that table permisions (SELECT/UPDATE/INSERT/DELETE)\nhave been granted to " +
                           sv_utf8(server->user_name) + ".\n");
    if (status != 0) return status;
    sv_phase_pause("layer-row");
  }
  int status = DB_layer_grant_tze_privileges(server->conn, layer, 1);
  if (status != 0) {
    if (status != TZE_TABLE_NOEXIST) sv_keep_xerr(server, status);
    return undo_rows(server, id, status);
  }
  status = DB_layer_create_tables(server->conn, id, layer->table_name, layer->eflags, nullptr, layer->layer_config);
  if (status != 0) {
    sv_keep_xerr(server, status);
    {
      SvSavedError keep(server);
      DB_layer_drop_tables(server->conn, id);
    }
    return undo_rows(server, id, status);
  }
  sv_phase_pause("layer-tables");
  _TZ_Registration filled{};
  status = DB_layer_alter_user_table(server->conn, layer, &filled);
  if (status == TZE_NO_PERMISSIONS)
    log_line(server, "Check that table permisions (ALTER TABLE) have been granted to " +
                         sv_utf8(server->user_name) + ".\n");
  if (status != 0) return undo_objects(server, layer, before, sv_keep_xerr(server, status));
  if ((status = DB_trans_updt_commit(server->conn)) != 0)
    return undo_objects(server, layer, before, sv_keep_xerr(server, status));
  sv_phase_pause("layer-column");
  // The table's DDL rewrote a registration the registry already had (a row-id column added and the rows there
  // numbered, the minimum id past them): the shared state takes it now, so the generator starts after those
  // rows and no session goes on from the copy it read before.
  if (filled.registration_id > 0 &&
      (status = SM_shared_registration_set(server->shared, filled.registration_id, &filled)) != 0)
    return undo_objects(server, layer, before, sv_keep_xerr(server, status));

  const std::u16string name = layer_table_name(layer);
  if (existing) {
    int number = Hubctl_Registry_Obtain_Number(server);
    if (number < 0) return number;
    if (number == 0) return TZE_NO_REGISTRATION_ID;
    filled.registration_id = number;
    status = DB_layer_register_spatial_table(server->conn, layer, &filled);
    if (status != 0) return sv_keep_xerr(server, status);
    SM_layer_touch(server->shared, id);
    register_columns_updated(server->registry, name.c_str(), nullptr);
    return SM_shared_registration_set(server->shared, filled.registration_id, &filled);
  }
  status = register_layer_creation(server->registry, layer);
  if (status != 0)
    log_line(server, "Error " + std::to_string(status) + " occured when attempting to register layer " +
                         sv_utf8(layer->table_name) + "." + sv_utf8(layer->owner) + "/" +
                         sv_utf8(layer->spatial_column) + ".\n");
  sv_phase_pause("layer-registered");
  // The row-id column the table's DDL found or added becomes the registration's.
  _TZ_Registration reg{};
  if (layer_registration(server, layer, &reg) == 0) {
    bool changed = false;
    if ((reg.object_flags & TZ_REG_ROWID_COLUMN) == 0 && (filled.object_flags & TZ_REG_ROWID_COLUMN) != 0) {
      TZS_wstrncpy(reg.rowid_column, filled.rowid_column, TZ_REG_COLUMN_LEN - 1);
      reg.object_flags |= TZ_REG_ROWID_COLUMN | (filled.object_flags & TZ_REG_ROWID_SYSTEM);
      // Ids start after the rows the DDL numbered.
      reg.minimum_id = std::max(reg.minimum_id, filled.minimum_id);
      if ((status = Hubctl_Registry_Update_Def(server, &reg)) != 0) return undo_objects(server, layer, before, status);
    }
    for (int bit : {0x20000, int(TZ_REG_VIEW)}) {
      if ((filled.object_flags & bit) != 0 && (reg.object_flags & bit) == 0) {
        reg.object_flags |= bit;
        changed = true;
      }
    }
    if (changed && (status = Hubctl_Registry_Update_Def(server, &reg)) != 0) return status;
  }
  return register_columns_updated(server->registry, name.c_str(), nullptr);
}

// Rewrites the record's empty ranges as the layers table keeps them.
void normalise_extent(_DB_LayerRecord* layer) {
  if (layer->minx > layer->maxx || layer->miny > layer->maxy) {
    layer->minx = layer->miny = kEmpty;
    layer->maxx = layer->maxy = -kEmpty;
  }
  if (layer->minz > layer->maxz) layer->minz = kEmpty, layer->maxz = -kEmpty;
  if (layer->minm > layer->maxm) layer->minm = kEmpty, layer->maxm = -kEmpty;
}

// The definition checks of a new layer, in the order the storages are tested.
int definition_checks(const _DB_LayerRecord* layer) {
  const int32_t e = layer->eflags;
  if ((e & SV_LAYER_STORAGE_WKB) != 0 && (e & (int32_t(SV_LAYER_ANNOTATION) | DB_LAYER_HAS_Z | DB_LAYER_HAS_M)) != 0)
    return TZE_WKB_STORAGE_OPTION;
  if ((e & SV_LAYER_STORAGE_ST) != 0 && (e & SV_LAYER_ANNOTATION) != 0) return TZE_ANNO_NOT_ALLOWED;
  return 0;
}

// Precision asked as "the server's default" is settled; a 64-bit layer needs a 64-bit reference.
int settle_precision(srvr_info* server, _DB_LayerRecord* layer) {
  const bool default64 = server->default_precision == 64;
  if ((layer->layer_mask & SV_LAYER_MASK_DEFAULT_PRECISION) != 0) {
    layer->layer_mask &= ~SV_LAYER_MASK_DEFAULT_PRECISION;
    if (default64) layer->eflags |= SV_LAYER_64BIT;
  }
  int flags = 0;
  if (layer->coordref != nullptr) {
    DB_LayerSref values{};
    db_coordref_get_values(layer->coordref, &values);
    if ((values.object_flags & SV_COORDREF_DEFAULT_PRECISION) != 0) {
      values.object_flags &= ~SV_COORDREF_DEFAULT_PRECISION;
      if (default64) values.object_flags |= SV_COORDREF_64BIT;
      db_coordref_set_values(layer->coordref, &values);
    }
    flags = values.object_flags;
  }
  const bool layer64 = (layer->eflags & SV_LAYER_64BIT) != 0, ref64 = (flags & SV_COORDREF_64BIT) != 0;
  return layer64 != ref64 ? TZE_PRECISION_MISMATCH : 0;
}

// The steps of a creation after the turn is taken: the checks, the layer's rows and objects, and the history
// table's layer of an archiving table. 0, -1012 (no spatial index: the layer is made), or the failure.
int create_layer(srvr_info* server, _DB_LayerRecord* layer, SvWholeCreation* whole) {
  int status = DB_trans_updt_start(server->conn);
  if (status != 0) return sv_keep_xerr(server, status);
  if (layer->layer_config[0] == 0) TZS_wstrcpy(layer->layer_config, u"DEFAULTS");
  _TZ_Registration reg{};
  if ((status = DB_layer_verify_table(server->conn, layer, &reg)) != 0) return sv_keep_xerr(server, status);
  if (reg.registration_id > 0) registration_touch(server->registry, reg.registration_id);
  if (sv_spatial_index_type(layer) == 0) layer->grid_sizes[0] = -2.0;
  int warning = 0;
  status = DB_layer_verify(server->conn, layer);
  if (status == TZE_NO_SPATIAL_INDEX)
    warning = status;
  else if (status != 0)
    return sv_keep_xerr(server, status);
  if ((status = definition_checks(layer)) != 0) return status;
  normalise_extent(layer);
  int multiversion = 0;
  if ((status = register_layer_verify(server->registry, layer, &multiversion)) != 0) return status;
  if ((status = settle_precision(server, layer)) != 0) return status;
  whole->touches(layer_table_name(layer).c_str());
  if ((status = S_layer_create(server, layer, multiversion)) != 0) return status;
  if ((reg.object_flags & TZ_REG_ARCHIVING) != 0) {
    // The history table of an archive gets the same layer; without it the table's layer goes again.
    _TZ_Registration history;
    status = archive_get_history_registration(server, &reg, &history);
    if (status == 0) status = archive_create_history_layer(server, layer, &history);
    if (status != 0) {
      SvSavedError keep(server);
      layer_remove(server, layer_table_name(layer).c_str(), layer->spatial_column, 1);
      return status;
    }
  }
  return warning;
}

}  // namespace

extern "C" {

int sv_spatial_index_type(const _DB_LayerRecord* layer) {
  // Only the DBMS's own R-tree (GiST) index exists here, written as grid size -2.0; no grid means none given.
  if (layer->grid_sizes[0] == -2.0) return 1;
  return layer->grid_sizes[0] > 0.0 ? 2 : 0;
}

int sv_spatial_index(const _DB_LayerRecord* layer) {
  if ((layer->eflags & SV_LAYER_LOAD_ONLY) != 0) return -1;
  return sv_spatial_index_type(layer) == 1 ? 1 : 0;
}

int layer_get_fid_range(srvr_info* server, int layer_id, int count, int, void*) {
  // The shared state hands out one id (or tells the next) per call; dropping the cached range is its clear.
  if (count < 0) return SM_layer_clear_fids(server->shared, layer_id);
  return SM_layer_get_fid_range(server->shared, layer_id, count);
}

int S_layer_uninitialize_fid(srvr_info* server, int layer_id) {
  int next = layer_get_fid_range(server, layer_id, 0, 0, nullptr);
  return layer_get_fid_range(server, layer_id, next > 0 ? -next : -1, 0, nullptr);
}

int layer_create(srvr_info* server, _DB_LayerRecord* layer, int32_t, int32_t) {
  const bool existing = (layer->eflags & DB_LAYER_EXISTING_TABLE) != 0;
  if (!existing)
    if (int ro = sv_read_only(server)) return ro;
  if (!existing) TZS_wstrncpy(layer->owner, server->user_name, TZ_REG_OWNER_LEN - 1);
  // A layer registers its table on the way, or changes the registration there: it takes its turn with the sessions
  // registering that table, from its first look at the registration to the last write, so the one that waited finds
  // what the other made (a registration the layer then joins, or -218 for a registration request).
  SvRegistrationTurn turn(server);
  int status = turn.take(layer->database_name, layer->owner, layer->table_name);
  if (status != 0) return status;
  // Its rows, the table's column and index, the grant and the registration commit together (outside a user
  // transaction), so that a session killed part way leaves none of them; the history table's layer of an archiving
  // table joins the same transaction.
  SvWholeCreation whole(server);
  if ((status = whole.begin()) != 0) return status;
  status = create_layer(server, layer, &whole);
  // A missing spatial index is a warning: the layer is made all the same.
  const int warning = status == TZE_NO_SPATIAL_INDEX ? status : 0;
  status = whole.end(warning != 0 ? 0 : status);
  return status != 0 ? status : warning;
}

int archive_create_history_layer(srvr_info* server, const _DB_LayerRecord* layer, const _TZ_Registration* history) {
  if (server == nullptr || layer == nullptr || history == nullptr) return TZE_INVALID_POINTER;
  // The history table holds the layer's column already (it copies the table's columns); the coordinate
  // references stay the caller's record's, which the creation only reads.
  _DB_LayerRecord copy = *layer;
  copy.layer_id = 0;
  copy.eflags |= DB_LAYER_EXISTING_TABLE;
  const auto copy_name = [](char16_t* to, const char16_t* from, int units) {
    TZS_wstrncpy(to, from, size_t(units - 1));
    to[units - 1] = 0;
  };
  copy_name(copy.database_name, history->database_name, TZ_LAYER_DATABASE_LEN);
  copy_name(copy.owner, history->owner, TZ_LAYER_OWNER_LEN);
  copy_name(copy.table_name, history->table_name, TZ_LAYER_TABLE_LEN);
  const int status = layer_create(server, &copy, 0, 0);
  return status == TZE_NO_SPATIAL_INDEX ? 0 : status;
}

}  // extern "C"

namespace {

// The removal or emptying of one table's layer, under the layer's exclusive lock.
int S_layer_remove(srvr_info* server, const char16_t* table, const char16_t* column, int drop,
                   const _TZ_Registration* reg) {
  const bool admin = sv_user_is_admin(server);
  const std::string who = sv_utf8(server->user_name);
  _DB_LayerRecord* cached = nullptr;
  int status = DB_layer_get_info_by_table_name(server->conn, nullptr, table, column, server->user_name, &cached);
  if (status == TZE_NO_PERMISSIONS)
    log_line(server, "Check that table permisions (SELECT/UPDATE/INSERT/DELETE) have been granted to " + who + ".\n");
  if (status != 0) {
    sv_keep_xerr(server, status);
    DB_trans_updt_rollback(server->conn);
    return status;
  }
  _DB_LayerRecord layer = *cached;
  layer.coordref = layer.sec_coordref = nullptr;
  const std::string id = std::to_string(layer.layer_id);
  if ((status = stream_check_active_layers(server, layer.layer_id)) != 0) {
    DB_trans_updt_rollback(server->conn);
    return sv_keep_code(server, status);
  }
  if ((status = SM_lock_add(server->shared, layer.layer_id, SM_LAYER_LOCK_UPDATE_LAYER, nullptr)) != 0) {
    DB_trans_updt_rollback(server->conn);
    return sv_keep_code(server, status == TZE_LOCK_CONFLICT ? TZE_LAYER_LOCKED : status);
  }
  auto done = [&](int code, bool rollback) {
    if (rollback) DB_trans_updt_rollback(server->conn);
    SM_lock_delete(server->shared, layer.layer_id);
    return code;
  };
  const bool view = (reg->object_flags & TZ_REG_VIEW) != 0 || (layer.eflags & DB_LAYER_IS_VIEW) != 0;
  if (!drop) {
    if (view) return done(TZE_OPERATION_ON_VIEW, false);
    // Every layer here keeps its shapes in the DBMS's type: emptying sets the spatial column to NULL.
    status = DB_layer_truncate(server->conn, layer.layer_id, reg);
    if (status != 0) return done(sv_keep_xerr(server, status), true);
    status = register_table_truncation(server->registry, table);
    S_layer_uninitialize_fid(server, layer.layer_id);
    SM_layer_set_fid_start(server->shared, layer.layer_id, S_layer_get_minimum_id, &layer);
    return done(status, status != 0);
  }
  if (layer.layer_id > 0 && !sv_user_is(server, layer.owner) && !admin) return done(TZE_NO_PERMISSIONS, false);
  if ((status = S_drop_layer_objects(server, layer.layer_id, view)) != 0) {
    sv_keep_xerr(server, status);
    // The table's index comes back, as the drop found it.
    if (!view && DB_layer_get_info(server->conn, nullptr, layer.layer_id, &cached) == 0) {
      SvSavedError keep(server);
      DB_layer_enable_attr_indices(server->conn, cached);
    }
    return done(status, true);
  }
  if ((status = DB_layer_delete_sqltype_metadata(server->conn, &layer)) != 0)
    return done(sv_keep_xerr(server, status), true);
  SM_layer_clear_fids(server->shared, layer.layer_id);
  if (Hubctl_Layer_Delete_Def(server, layer.layer_id) == TZE_NO_LAYERS) return done(TZE_NO_LAYERS, true);
  if ((status = register_layer_deletion(server->registry, &layer)) != 0) return done(status, false);
  if (!view && (status = S_delete_view_layers(server, layer.layer_id, 1)) != 0) return done(status, false);
  if (reg->registration_id > 0) status = register_columns_updated(server->registry, table, nullptr);
  return done(status, false);
}

}  // namespace

extern "C" {

int S_get_view_layer_ids(srvr_info* server, int layer_id, int* count, int32_t** ids) {
  *count = 0;
  *ids = nullptr;
  std::vector<int32_t> found;
  std::vector<int32_t> pass{layer_id};
  while (!pass.empty()) {
    std::vector<int32_t> next;
    for (int32_t base : pass) {
      int n = 0;
      int32_t* some = nullptr;
      int status = DB_view_layer_get_ids(server->conn, base, &n, &some);
      if (status != 0) {
        std::free(some);
        return sv_keep_xerr(server, status);
      }
      next.insert(next.end(), some, some + n);
      std::free(some);
    }
    found.insert(found.end(), next.begin(), next.end());
    pass.swap(next);
  }
  if (found.empty()) return 0;
  *ids = static_cast<int32_t*>(std::malloc(found.size() * sizeof(int32_t)));
  if (*ids == nullptr) return TZE_OUT_OF_SVMEM;
  std::memcpy(*ids, found.data(), found.size() * sizeof(int32_t));
  *count = int(found.size());
  return 0;
}

int S_delete_view_layers(srvr_info* server, int layer_id, int unregister) {
  int count = 0;
  int32_t* ids = nullptr;
  int status = S_get_view_layer_ids(server, layer_id, &count, &ids);
  for (int i = 0; status == 0 && i < count; ++i) {
    _DB_LayerRecord* cached = nullptr;
    status = DB_layer_get_info(server->conn, nullptr, ids[i], &cached);
    if (status == TZE_NO_PERMISSIONS) {
      TZS_print_tzeerr(&server->errlog, 1,
                       "Check that table permisions (SELECT/UPDATE/INSERT/DELETE) have been granted to %s.\n",
                       sv_utf8(server->user_name).c_str());
      status = 0;
      continue;
    }
    if (status != 0) break;
    _DB_LayerRecord view_layer = *cached;
    view_layer.coordref = view_layer.sec_coordref = nullptr;
    if ((status = DB_layer_drop_views(server->conn, ids[i])) != 0) {
      sv_keep_xerr(server, status);
      break;
    }
    status = Hubctl_Layer_Delete_Def(server, ids[i]);
    if (status == TZE_NO_LAYERS) break;
    status = unregister ? register_layer_deletion(server->registry, &view_layer) : 0;
  }
  std::free(ids);
  return status;
}

int S_drop_layer_objects(srvr_info* server, int layer_id, int view) {
  int status = view ? DB_layer_drop_views(server->conn, layer_id) : DB_layer_drop_tables(server->conn, layer_id);
  const std::string who = sv_utf8(server->user_name), id = std::to_string(layer_id);
  const char* what = view ? "views" : "tables";
  if (status == TZE_NO_LAYERS || status == (view ? TZE_VIEW_NOEXIST : TZE_TABLE_NOEXIST)) {
    log_line(server, std::string("Warning::Some ") + what + " for layer " + id +
                         " do not exist, or are not visible to user " + who + ".\n");
    return 0;
  }
  if (status == TZE_NO_PERMISSIONS) {
    log_line(server, "Warning::User " + who + " did not have permissions drop some " + what + " for layer " + id +
                         ".\n");
    return 0;
  }
  return status;
}

int layer_remove(srvr_info* server, const char16_t* table, const char16_t* column, int drop) {
  if (int ro = sv_read_only(server)) return ro;
  _TZ_Registration reg{};
  int status = sv_registration_or_none(server, table, &reg);
  if (status != 0) {
    DB_trans_updt_rollback(server->conn);
    return status;
  }
  if (operation_restricted(server, &reg, TZ_REG_APP_RESTRICTED)) return TZE_OPERATION_RESTRICTED;
  if ((status = DB_trans_updt_start(server->conn)) != 0) return sv_keep_xerr(server, status);
  status = S_layer_remove(server, table, column, drop, &reg);
  if (status == 0 && (reg.object_flags & TZ_REG_ARCHIVING) != 0) {
    // The history table of an archive loses the same layer, in the same transaction.
    _TZ_Registration history;
    status = archive_get_history_registration(server, &reg, &history);
    if (status == 0) {
      char16_t name[DB_QUALIFIED_NAME_LEN];
      DB_table_make_name(history.database_name, history.owner, history.table_name, name);
      status = S_layer_remove(server, name, column, drop, &history);
    }
  }
  if (status != 0) {
    DB_trans_updt_rollback(server->conn);
    return status;
  }
  return 0;
}
}
