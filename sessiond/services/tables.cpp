// tables.cpp: the table workers (see tables.h): a table's life cycle kept in step with its registration and
// layer, under the instance-wide table and layer locks of the shared state.
#include "services/tables.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "catalog/layer_ddl.h"
#include "catalog/layer_indexes.h"
#include "catalog/table_create.h"
#include "catalog/table_describe.h"
#include "catalog/table_drop.h"
#include "catalog/table_grants.h"
#include "catalog/table_indexes.h"
#include "catalog/table_views.h"
#include "catalog/uuid_columns.h"
#include "catalog/transactions.h"
#include "core/db_services.h"
#include "core/object_naming.h"
#include "core/raw_statements.h"
#include "features/multiversion.h"
#include "schema/id_ranges.h"
#include "schema/layer_locks.h"
#include "schema/registration_lookup.h"
#include "schema/stamps.h"
#include "raster/raster_column_ops.h"
#include "raster/raster_columns.h"
#include "schema/table_locks.h"
#include "services/archive_links.h"
#include "services/definition_writers.h"
#include "services/layers.h"
#include "services/registered_columns.h"
#include "services/registration_cache.h"
#include "services/registration_hooks.h"
#include "services/rowid_ranges.h"
#include "services/table_objects.h"
#include "services/xml_workers.h"
#include "services/worker_common.h"
#include "services/worker_support.h"
#include "tze/tze_errors.h"
#include "tze/tze_string.h"

namespace {

// The layer lookups hand out cache records: keep what the worker needs, without the coordinate references,
// which the cache may refresh.
_DB_LayerRecord scalar_copy(const _DB_LayerRecord* rec) {
  _DB_LayerRecord copy = *rec;
  copy.coordref = nullptr;
  copy.sec_coordref = nullptr;
  return copy;
}

// The registration of `table`: *registered 1 when it has one (a table hidden from older clients answers -37
// with its id), else 0 for a table that is not registered (-220, -37 without id, -239). Other codes returned.
// Whether the table has a raster column in the catalogue, registered or not (a lookup refused for lack of
// rights still found one).
bool raster_column_of(srvr_info* server, const char16_t* table) {
  _TZ_RasterColumnRecord column{};
  const int status = DB_rastercolumn_get_info_by_name(server->conn, nullptr, table, nullptr, server->user_name, &column);
  return status == 0 || status == TZE_NO_PERMISSIONS;
}

// The table's raster column removed (drop 1) or emptied (0). A registration whose raster flag outlived its
// raster column has none to remove.
int raster_removal(srvr_info* server, const char16_t* table, int drop) {
  const int status = rastercolumn_remove(server, table, nullptr, drop);
  return status == TZE_RASTER_COLUMN_NOEXIST ? 0 : status;
}

int lookup(srvr_info* server, const char16_t* table, _TZ_Registration* reg, int* registered) {
  std::memset(reg, 0, sizeof *reg);
  int status = registration_get_by_name(server->registry, table, reg);
  *registered = status == 0 || (status == TZE_TABLE_NOEXIST && reg->registration_id > 0);
  if (*registered) return 0;
  if (status == TZE_TABLE_NOREGISTERED || status == TZE_TABLE_NOEXIST || status == TZE_VIEW_NOEXIST) {
    std::memset(reg, 0, sizeof *reg);
    return 0;
  }
  return status;
}

// The table whose multiversion view `name` is: such views live in the registrations of multiversion tables.
bool is_mv_view(srvr_info* server, const char16_t* name, _TZ_Registration* table_reg) {
  SvTableName parts;
  if (sv_parse_table_name(server, name, &parts) != 0) return false;
  _TZ_Registration* list = nullptr;
  int count = 0;
  if (registration_get_masked_list(server->registry, TZ_REG_MULTIVERSION, 1, 0, &list, &count) != 0) return false;
  bool found = false;
  for (int i = 0; i < count && !found; ++i) {
    if (list[i].imv_view_name[0] != 0 && db_name_equal(server->conn, list[i].owner, parts.owner) &&
        db_name_equal(server->conn, list[i].imv_view_name, parts.table)) {
      *table_reg = list[i];
      found = true;
    }
  }
  registration_free_list(count, list);
  return found;
}

// The owner the table name gives (the session user when it names none) is the user, or the user administers.
bool may_change(srvr_info* server, const char16_t* table) {
  SvTableName parts;
  if (sv_parse_table_name(server, table, &parts) != 0) return false;
  return sv_user_is(server, parts.owner) || sv_user_is_admin(server);
}

// What a column change checks first: the read-only answer, the registration (*registered), and for a registered
// table that it is no view and not reserved to its application.
int column_change_checks(srvr_info* server, const char16_t* table, _TZ_Registration* reg, int* registered) {
  if (int ro = sv_read_only(server)) return ro;
  int status = lookup(server, table, reg, registered);
  if (status != 0 || !*registered) return status;
  if ((reg->object_flags & TZ_REG_VIEW) != 0) return TZE_OPERATION_ON_VIEW;
  if (operation_restricted(server, reg, TZ_REG_APP_RESTRICTED)) return TZE_OPERATION_RESTRICTED;
  return 0;
}

}  // namespace

extern "C" {

int table_create(srvr_info* server, const char16_t* table, int count, const _DB_ColumnDefinition* defs,
                 const char16_t* keyword) {
  if (int ro = sv_read_only(server)) return ro;
  for (int i = 0; i < count; ++i)
    if (defs[i].type == 10) return TZE_INVALID_COLUMN_TYPE;  // XML columns are made by their own request
  // The table, its registration and its registered columns are one transaction. No other session sees the table
  // before its registration, so none can register it in between; a create of the same name waits for this one
  // and is then told the table exists; and a failure undoes all of it by the rollback, never by a drop that could
  // take a table another session has since been told exists.
  int status = db_one_transaction_begin(server->conn);
  if (status != 0) return sv_keep_xerr(server, status);
  bool registering = false;
  int registration_id = 0;
  status = DB_table_create(server->conn, table, count, defs, keyword, DB_TABLE_KIND_BUSINESS);
  if (status == -999) status = TZE_OUT_OF_SVMEM;
  else if (status != 0) sv_keep_xerr(server, status);
  if (status == 0) {
    registering = true;
    if ((status = register_table_creation(server->registry, table, keyword)) == 0) {
      _TZ_Registration reg;
      if (sv_find_registration(server, table, &reg) == 0) registration_id = reg.registration_id;
      status = register_columns_created(server->registry, table, defs, count);
    }
  }
  const int steps = status;
  // A commit that failed is the request's failure: its words are kept.
  if ((status = db_one_transaction_end(server->conn, steps)) != steps) sv_keep_xerr(server, status);
  if (status != 0 && registering) {
    // The rolled-back registration leaves this session's copies: the shared state's and the cache entry.
    const _DB_ExtendedError kept = server->xerr;
    SM_shared_registration_touch(server->shared, 0);
    if (registration_id > 0) S_entry_remove(server->registry, registration_id);
    server->xerr = kept;
  }
  return status;
}

int S_table_delete_layer(srvr_info* server, const _DB_LayerRecord* layer, int del) {
  if (!sv_user_is(server, layer->owner) && !sv_user_is_admin(server)) return TZE_NO_PERMISSIONS;
  SvLayerLock lock(server);
  int status = stream_check_active_layers(server, layer->layer_id);
  if (status == 0) status = lock.take(layer->layer_id);
  if (status != 0) {
    sv_keep_code(server, status);
    DB_trans_updt_rollback(server->conn);
    return status;
  }
  const bool view_layer = (layer->eflags & DB_LAYER_IS_VIEW) != 0;
  if (del) {
    status = S_drop_layer_objects(server, layer->layer_id, view_layer);
    if (status != 0) {
      sv_keep_xerr(server, status);
      DB_trans_updt_rollback(server->conn);
      return status;
    }
    SM_layer_clear_fids(server->shared, layer->layer_id);
    status = Hubctl_Layer_Delete_Def(server, layer->layer_id);
    if (status == TZE_NO_LAYERS) {
      DB_trans_updt_rollback(server->conn);
      return status;
    }
    return view_layer ? 0 : S_delete_view_layers(server, layer->layer_id, 1);
  }
  if (view_layer) return TZE_OPERATION_ON_VIEW;
  char16_t name[DB_QUALIFIED_NAME_LEN];
  DB_table_make_name(layer->database_name, layer->owner, layer->table_name, name);
  _TZ_Registration reg{};
  if ((status = sv_registration_or_none(server, name, &reg)) != 0) {
    DB_trans_updt_rollback(server->conn);
    return status;
  }
  status = DB_layer_truncate(server->conn, layer->layer_id, &reg);
  if (status != 0) {
    sv_keep_xerr(server, status);
    DB_trans_updt_rollback(server->conn);
  }
  S_layer_uninitialize_fid(server, layer->layer_id);
  SM_layer_set_fid_start(server->shared, layer->layer_id, S_layer_get_minimum_id, const_cast<_DB_LayerRecord*>(layer));
  return status;
}

int table_delete(srvr_info* server, const char16_t* table, int drop) {
  if (int ro = sv_read_only(server)) return ro;
  _DB_LayerRecord* cached = nullptr;
  int status = DB_layer_get_info_by_table_name(server->conn, nullptr, table, u"", server->user_name, &cached);
  const bool has_layer = cached != nullptr && (status == 0 || status == TZE_NO_LAYERS || status == TZE_NO_PERMISSIONS);
  if (!has_layer && status != 0 && status != TZE_NO_LAYERS && status != TZE_NO_PERMISSIONS)
    return sv_keep_xerr(server, status);
  _DB_LayerRecord layer = has_layer ? scalar_copy(cached) : _DB_LayerRecord{};

  _TZ_Registration reg;
  int registered = 0;
  if ((status = lookup(server, table, &reg, &registered)) != 0) return sv_keep_code(server, status);
  if (registered && operation_restricted(server, &reg, TZ_REG_APP_RESTRICTED)) return TZE_OPERATION_RESTRICTED;
  const bool has_raster = (registered && (reg.object_flags & TZ_REG_RASTER) != 0) || raster_column_of(server, table);

  SvLayerLock layer_lock(server);
  SvTableLock table_lock(server);
  if (registered) {
    if (has_layer && (status = layer_lock.take(layer.layer_id)) != 0)
      return sv_keep_code(server, status == TZE_LOCK_CONFLICT ? TZE_LAYER_LOCKED : status);
    if (drop && (status = table_lock.take(reg.registration_id)) != 0) return status;
    if (!may_change(server, table))
      return sv_keep_words(server, TZE_NO_PERMISSIONS, u"Only its owner or the administrator may delete ", table);
  }

  // The XML columns' storage goes before the table's rows, which are committed as they go: a refusal of the XML
  // storage leaves the table as it was.
  if (registered && (reg.object_flags & TZ_REG_XML) != 0 && (reg.object_flags & TZ_REG_VIEW) == 0) {
    if ((status = xml_columns_delete(server, drop, &reg)) != 0) return status;
  }

  int result = 0;
  bool table_gone = false;  // dropped now, or no table of the name was left to drop
  auto note = [&result](int code) {
    if (result == 0) result = code;
  };
  if (!drop) {
    if (registered && (reg.object_flags & TZ_REG_VIEW) != 0) return TZE_OPERATION_ON_VIEW;
    result = DB_table_truncate(server->conn, table);
    // The rows went first: a failure of the raster tables' emptying leaves rasters no row holds, never rows
    // without their rasters.
    if (result == 0 && has_raster) note(raster_removal(server, table, 0));
    if (result == 0) note(register_table_truncation(server->registry, table));
  } else {
    _TZ_Registration owner_reg;
    if (!registered && is_mv_view(server, table, &owner_reg)) return table_delete_imv_view(server, table);
    result = DB_table_drop(server->conn, table);
    if (result == TZE_TABLE_NOEXIST) {
      // No table of the name: a view of the name goes instead; one that cannot go keeps what hangs on it.
      const int view = DB_view_drop(server->conn, table);
      if (view != TZE_VIEW_NOEXIST) result = view;
    }
    // The drop records no words of its own: a refusal by the database names the table.
    if (result == TZE_NO_PERMISSIONS && server->conn->xerr.code == 0)
      sv_keep_words(server, result, u"The database refused this login the drop of ", table);
    table_gone = result == 0 || result == TZE_TABLE_NOEXIST;
    if (table_gone) {
      if (has_raster) {
        const int rc = raster_removal(server, table, 1);
        if (rc != TZE_TABLE_NOEXIST) note(rc);
      }
      if (has_layer && (layer.eflags & DB_LAYER_DBMS_GEOMETRY) != 0) {
        // No metadata of its own here; only a failure would count.
        int rc = DB_layer_delete_sqltype_metadata(server->conn, &layer);
        if (rc != 0) {
          sv_keep_xerr(server, rc);
          DB_trans_updt_rollback(server->conn);
          return rc;
        }
      }
      note(register_table_deletion(server->registry, table));
    }
  }
  table_lock.release();
  const bool cleaned = result == 0 || result == TZE_TABLE_NOEXIST || result == TZE_VIEW_NOEXIST;
  // Once the table is gone its layer goes too, even when a clean-up step of the registration failed: a layer row
  // without its table would refuse the table's layer made again. That step's failure stays the answer.
  if (has_layer && (cleaned || table_gone)) {
    const _DB_ExtendedError first_words = server->xerr;  // the failure answered keeps its words
    int rc = S_table_delete_layer(server, &layer, result == TZE_TABLE_NOEXIST || table_gone ? 1 : drop);
    layer_lock.forget();  // the layer's removal took and released it
    if (cleaned) {
      if (rc != 0) result = rc;
    } else {
      server->xerr = first_words;
    }
  }
  if (!drop && result == 0) result = registration_reset_ids(server->registry, table);
  if (result != 0 && server->xerr.code == 0) sv_keep_xerr(server, result);
  return result;
}

int table_describe(srvr_info* server, const char16_t* table, int16_t* count, _DB_ColumnDefinition** defs) {
  *count = 0;
  *defs = nullptr;
  _TZ_Registration reg{};
  int status = registration_get_by_name(server->registry, table, &reg);
  if (status != 0 && status != TZE_TABLE_NOREGISTERED) return status;
  status = DB_table_describe(server->conn, table, status == 0 ? &reg : nullptr, count, defs);
  if (status != 0) return sv_keep_xerr(server, status);
  if (server->client_release < 89000) {
    for (int i = 0; i < *count; ++i) {
      if ((*defs)[i].type == 11) (*defs)[i].type = 4;
      if ((*defs)[i].type == 12) (*defs)[i].type = 5;
    }
  }
  return 0;
}

int table_list(srvr_info* server, int kind, int* count, char16_t*** names) {
  *count = 0;
  *names = nullptr;
  std::vector<_TZ_Registration> hidden;
  auto collect = [&](int mask) {
    _TZ_Registration* list = nullptr;
    int n = 0;
    int rc = registration_get_masked_list(server->registry, mask, 1, 0, &list, &n);
    for (int i = 0; rc == 0 && i < n; ++i) hidden.push_back(list[i]);
    registration_free_list(n, list);
    return rc;
  };
  int status = collect(TZ_REG_HIDDEN);
  if (status == 0 && server->client_release < REGISTRY_HIDDEN_RELEASE) status = collect(TZ_REG_OLD_CLIENT_HIDDEN);
  if (status != 0) return status;
  status = DB_table_list(server->conn, kind, server->user_name, count, names);
  if (status != 0) return sv_keep_xerr(server, status);
  int kept = 0;
  for (int i = 0; i < *count; ++i) {
    SvTableName parts;
    bool drop = false;
    if (sv_parse_table_name(server, (*names)[i], &parts) == 0) {
      for (_TZ_Registration& h : hidden) {
        if (h.registration_id > 0 && TZS_wstrcmp(h.database_name, parts.database) == 0 &&
            db_name_equal(server->conn, h.owner, parts.owner) && db_name_equal(server->conn, h.table_name, parts.table)) {
          h.registration_id = 0;  // used up: one hidden registration removes one name
          drop = true;
          break;
        }
      }
    }
    if (drop)
      std::free((*names)[i]);
    else
      (*names)[kept++] = (*names)[i];
  }
  *count = kept;
  if (kept == 0) {
    std::free(*names);
    *names = nullptr;
  }
  // The first listing of a session also registers the spatial tables other tools made.
  if (kept > 0 && !server->config_record.DISABLEAUTOREG) {
    _DB_LayerRecord* layers = nullptr;
    int layer_count = 0;
    if (get_all_layers_info(server, &layers, &layer_count) == 0) free_layer_list(layers, layer_count);
  }
  return 0;
}

int database_list(srvr_info* server, int* count, char16_t*** names) {
  int status = DB_database_list(server->conn, count, names);
  return status != 0 ? sv_keep_xerr(server, status) : 0;
}

int database_use(srvr_info* server, const char16_t* name) {
  int status = DB_database_use(server->conn, name);
  return status != 0 ? sv_keep_xerr(server, status) : 0;
}

int table_get_permissions(srvr_info* server, const char16_t* table, int* rights) {
  int status = DB_table_get_permissions(server->conn, server->user_name, table, rights);
  return status != 0 ? sv_keep_xerr(server, status) : 0;
}

int table_get_user_permissions(srvr_info* server, const char16_t* user, const char16_t* table, int* rights) {
  int status = DB_table_get_user_permissions(server->conn, user, table, rights);
  return status != 0 ? sv_keep_xerr(server, status) : 0;
}

int table_add_column(srvr_info* server, const char16_t* table, const _DB_ColumnDefinition* def) {
  _TZ_Registration reg;
  int registered = 0;
  int status = column_change_checks(server, table, &reg, &registered);
  if (status != 0) return status;
  if (!registered) {
    status = DB_table_add_column(server->conn, table, def, nullptr);
    return status != 0 ? sv_keep_xerr(server, status) : 0;
  }
  if (def->type == 10) return TZE_INVALID_COLUMN_TYPE;
  SvTableLock lock(server);
  if ((status = lock.take(reg.registration_id)) != 0) return status;
  // An archiving table's history table takes the column too, so that its rows keep the table's columns.
  _TZ_Registration history;
  if ((status = archive_history_or_none(server, &reg, &history)) != 0) return status;
  status = DB_registered_table_add_column(server->conn, &reg, def);
  if (status != 0) return sv_keep_xerr(server, status);
  if (history.registration_id != 0) {
    status = DB_registered_table_add_column(server->conn, &history, def);
    if (status != 0) {
      SvSavedError keep(server);
      DB_registered_table_drop_column(server->conn, &reg, def->name);
      return sv_keep_xerr(server, status);
    }
    char16_t name[DB_QUALIFIED_NAME_LEN];
    DB_table_make_name(history.database_name, history.owner, history.table_name, name);
    if ((status = register_columns_updated(server->registry, name, def)) != 0) return status;
  }
  return register_columns_updated(server->registry, table, def);
}

int table_drop_column(srvr_info* server, const char16_t* table, const char16_t* column) {
  _TZ_Registration reg;
  int registered = 0;
  int status = column_change_checks(server, table, &reg, &registered);
  if (status != 0) return status;
  if (!registered) {
    status = DB_table_drop_column(server->conn, table, column);
    return status != 0 ? sv_keep_xerr(server, status) : 0;
  }
  SvTableLock lock(server);
  if ((status = lock.take(reg.registration_id)) != 0) return status;
  int16_t count = 0;
  _DB_ColumnDefinition* defs = nullptr;
  if ((status = table_describe(server, table, &count, &defs)) != 0) return status;
  int type = 0;
  for (int i = 0; i < count; ++i)
    if (db_name_equal(server->conn, defs[i].name, column)) type = defs[i].type;
  std::free(defs);
  if (type == 8 || (type >= 20 && type <= 31)) {
    lock.release();  // the layer's removal locks the layer, then the table's lock order is kept
    if ((status = layer_remove(server, table, column, 1)) != 0) return status;
    if ((status = lock.take(reg.registration_id)) != 0) return status;
  } else if (type == 9) {
    if ((status = rastercolumn_remove(server, table, column, 1)) != 0) return status;
  } else if (type == 10) {
    return TZE_NOT_IMPLEMENTED;  // XML columns are not kept yet
  }
  _TZ_Registration history;
  if ((status = archive_history_or_none(server, &reg, &history)) != 0) return status;
  status = DB_registered_table_drop_column(server->conn, &reg, column);
  if (status != 0) return sv_keep_xerr(server, status);
  if (history.registration_id != 0) {
    // The history table follows the table's columns: its copies of the column go as well.
    if ((status = DB_registered_table_drop_column(server->conn, &history, column)) != 0)
      return sv_keep_xerr(server, status);
    char16_t name[DB_QUALIFIED_NAME_LEN];
    DB_table_make_name(history.database_name, history.owner, history.table_name, name);
    if ((status = register_columns_updated(server->registry, name, nullptr)) != 0) return status;
  }
  return register_columns_updated(server->registry, table, nullptr);
}

int table_set_mode(srvr_info* server, const _TZ_Registration* reg, int mode) {
  // The XML columns go first: a refusal of theirs leaves the layer's mode as it was.
  if ((reg->object_flags & TZ_REG_XML) != 0) {
    if (int status = xml_columns_set_mode(server, reg, mode); status != 0) return status;
  }
  if ((reg->object_flags & TZ_REG_LAYER) != 0) {
    char16_t name[DB_QUALIFIED_NAME_LEN];
    DB_table_make_name(reg->database_name, reg->owner, reg->table_name, name);
    _DB_LayerRecord* cached = nullptr;
    int status = DB_layer_get_info_by_table_name(server->conn, nullptr, name, u"", server->user_name, &cached);
    if (status != 0) return sv_keep_xerr(server, status);
    _DB_LayerRecord layer = *cached;
    _TZ_Registration copy = *reg;
    const bool load_only = (layer.eflags & SV_LAYER_LOAD_ONLY) != 0;
    if (mode == 1 && !load_only) {
      status = DB_layer_set_load_only_mode(server->conn, &layer, &copy);
      layer.eflags |= SV_LAYER_LOAD_ONLY;
    } else if (mode == 2 && load_only) {
      status = DB_layer_set_normal_io_mode(server->conn, &layer, &copy);
      layer.eflags &= ~SV_LAYER_LOAD_ONLY;
    }
    if (status != 0) return sv_keep_xerr(server, status);
    if ((status = Hubctl_Layer_Update_Def(server, &layer)) != 0) return status;
  }
  SM_xml_touch(server->shared);
  return 0;
}

int table_update_dbms_stats(srvr_info* server, const char16_t* table, const char16_t* index_name,
                            const char16_t* option_text, int scope) {
  if (int ro = sv_read_only(server)) return ro;
  int status = DB_table_update_dbms_stats(server->conn, table, index_name, option_text, scope);
  // The statistics are committed before the answer (inside a user transaction, with it).
  if (status == 0) status = DB_trans_updt_commit(server->conn);
  return status != 0 ? sv_keep_xerr(server, status) : 0;
}

int populate_uuid_column(srvr_info* server, const char16_t* table, const char16_t* column) {
  if (int ro = sv_read_only(server)) return ro;
  int16_t count = 0;
  _DB_ColumnDefinition* defs = nullptr;
  int status = table_describe(server, table, &count, &defs);
  if (status != 0) return status;
  const _DB_ColumnDefinition* found = nullptr;
  for (int i = 0; i < count && found == nullptr; ++i)
    if (defs[i].type == 12 && (column[0] == 0 || db_name_equal(server->conn, defs[i].name, column))) found = &defs[i];
  if (found == nullptr) status = column[0] != 0 ? TZE_UUID_COLUMN_NOEXIST : TZE_NO_UUID_COLUMN;
  _TZ_Registration reg{};
  if (status == 0) {
    status = registration_get_by_name(server->registry, table, &reg);
    if (status == TZE_TABLE_NOREGISTERED) std::memset(&reg, 0, sizeof reg), status = 0;
    if (status == 0 && (reg.object_flags & TZ_REG_ROWID_COLUMN) == 0) status = TZE_ROWID_COLUMN_MISSING;
  }
  if (status == 0) {
    // No other session writes the table while every row gets its UUID.
    SvTableLock lock(server);
    status = lock.take(reg.registration_id);
    if (status == 0) status = DB_table_populate_uuid_column(server->conn, &reg, found->name);
    if (status != 0) sv_keep_xerr(server, status);
  }
  std::free(defs);
  return status;
}

}
