// layer_maintenance.cpp: the layer workers besides creation and alteration (see layers.h): layer records and
// the list of every layer, column and layer statistics, layer grants, feature-id ranges, view layers and the
// rename of a table with what is defined on it.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "catalog/layer_ddl.h"
#include "catalog/layer_rows.h"
#include "catalog/layer_stats.h"
#include "catalog/layer_verify.h"
#include "catalog/spatial_tables.h"
#include "catalog/table_drop.h"
#include "catalog/transactions.h"
#include "core/db_services.h"
#include "core/layer_coordref.h"
#include "core/object_naming.h"
#include "core/raw_statements.h"
#include "features/column_stats.h"
#include "features/layer_envelope.h"
#include "features/multiversion.h"
#include "features/spatial_index.h"
#include "instance/instance_checks.h"
#include "instance/instance_init.h"
#include "raster/raster_columns.h"
#include "raster/raster_tables.h"
#include "schema/id_ranges.h"
#include "schema/shared_state.h"
#include "schema/stamps.h"
#include "schema/table_locks.h"
#include "server/streams.h"
#include "services/definition_writers.h"
#include "services/layers.h"
#include "services/registered_columns.h"
#include "services/registration_cache.h"
#include "services/registration_hooks.h"
#include "services/table_objects.h"
#include "services/worker_common.h"
#include "tze/tze_errors.h"
#include "tze/tze_string.h"

namespace {

// A cache record copied into the caller's, whose coordinate references stay its own (made when missing).
int copy_layer(const _DB_LayerRecord* from, _DB_LayerRecord* out) {
  // The caller's two pointers are set aside because the struct assignment below overwrites them
  // with the cache's. Without this the caller would lose its own references and later free ones
  // the cache still uses.
  void* cr = out->coordref;
  void* sec = out->sec_coordref;
  // Only the primary reference is made on demand. The caller's record must therefore be zeroed or
  // already filled, since an uninitialised pointer would be taken for a reference to write into.
  if (cr == nullptr) {
    if (int rc = db_coordref_create(&cr); rc != 0) return rc;
  }
  *out = *from;
  out->coordref = cr;
  out->sec_coordref = sec;
  if (from->coordref != nullptr) db_coordref_copy(cr, from->coordref, 1);
  // The secondary reference is filled only when the caller brought one. If the source has none it
  // is reset, so that a reused record does not keep the values of the layer it held before; a
  // caller without one keeps null.
  if (sec != nullptr) {
    if (from->sec_coordref != nullptr)
      db_coordref_copy(sec, from->sec_coordref, 1);
    else
      db_coordref_reset(sec);
  }
  return 0;
}

// The database name is compared as it stands, while owner and table go through db_name_equal,
// which takes the connection to decide whether two spellings name the same object.
bool same_table(srvr_info* server, const _DB_LayerRecord& layer, const _TZ_Registration& reg) {
  return TZS_wstrcmp(layer.database_name, reg.database_name) == 0 &&
         db_name_equal(server->conn, layer.owner, reg.owner) && db_name_equal(server->conn, layer.table_name, reg.table_name);
}


// The raster column's definition takes the table's name, and its triggers are made again on the renamed table
// (a multiversioned table and a history table's column have none), all in the rename's open transaction.
int raster_rename(srvr_info* server, const _TZ_Registration& reg, _TZ_RasterColumnRecord* raster,
                  const char16_t* table) {
  // The definition row is renamed for every raster column, including the multiversioned and
  // history ones that leave early below with no trigger work.
  int status = Hubctl_RasterColumn_Rename(server, raster->rastercolumn_id, table);
  if (status != 0) return status;
  if ((reg.object_flags & TZ_REG_MULTIVERSION) != 0 || (raster->rastercolumn_mask & RASTER_MASK_HISTORY) != 0)
    return 0;
  // The trigger call works from the record, so the record must carry the new name first; otherwise
  // the triggers would be made for the old one.
  TZS_wstrlcpy(raster->table_name, table, TZ_RASTER_TABLE_LEN);
  status = db_rastercolumn_renew_user_trigger(server->conn, raster);
  return status != 0 ? sv_keep_xerr(server, status) : 0;
}

}  // namespace

extern "C" {

// The layer of table/column read through the cache, scalars only (its coordinate references stay the cache's).
int sv_find_layer(srvr_info* server, const char16_t* table, const char16_t* column, _DB_LayerRecord* out) {
  _DB_LayerRecord* cached = nullptr;
  int status = DB_layer_get_info_by_table_name(server->conn, nullptr, table, column, server->user_name, &cached);
  if (status != 0) return sv_keep_xerr(server, status);
  *out = *cached;
  // The struct copy brought the cache's pointers along. They are nulled so that a caller can
  // neither free nor change them, which also means that a record filled here needs no
  // free_layer_coordrefs.
  out->coordref = out->sec_coordref = nullptr;
  return 0;
}

// The record must come in zeroed or filled by an earlier call, because copy_layer reads its
// reference pointers. On success the references belong to the caller, who releases them with
// free_layer_coordrefs; a failed lookup leaves the record untouched.
int get_layer_info(srvr_info* server, int layer_id, _DB_LayerRecord* out) {
  _DB_LayerRecord* cached = nullptr;
  int status = DB_layer_get_info(server->conn, nullptr, layer_id, &cached);
  if (status != 0) return sv_keep_xerr(server, status);
  return copy_layer(cached, out);
}

// Works like get_layer_info, with the same ownership of the references, but resolves the name with
// the session's user passed along.
int get_layer_info_by_table_name(srvr_info* server, const char16_t* table, const char16_t* column,
                                 _DB_LayerRecord* out) {
  _DB_LayerRecord* cached = nullptr;
  int status = DB_layer_get_info_by_table_name(server->conn, nullptr, table, column, server->user_name, &cached);
  if (status != 0) return sv_keep_xerr(server, status);
  return copy_layer(cached, out);
}

// Releases the references inside the record and not the record itself, which may live on the
// caller's stack.
void free_layer_coordrefs(_DB_LayerRecord* layer) {
  if (layer != nullptr) db_layer_record_free_coordrefs(layer);
}

// Counterpart of get_all_layers_info: each record's references go first, since the array that
// holds their pointers is freed last.
void free_layer_list(_DB_LayerRecord* list, int count) {
  if (list == nullptr) return;
  for (int i = 0; i < count; ++i) db_layer_record_free_coordrefs(&list[i]);
  std::free(list);
}

// Walks all layers and keeps deep copies of those whose table is among the registrations visible
// to this client, then turns spatial tables without a layer into layers and adds them. The caller
// frees the result with free_layer_list; an empty result is answered as 0 with a null list.
int get_all_layers_info(srvr_info* server, _DB_LayerRecord** list, int* count) {
  *list = nullptr;
  *count = 0;
  int instance_count = 0;
  int status = DB_instance_get_layer_count(server->conn, &instance_count);
  if (status != 0) return sv_keep_xerr(server, status);
  // The tables a client may see: registrations without the hidden bits of its release.
  const int hidden = server->client_release > 89000 ? TZ_REG_HIDDEN : TZ_REG_HIDDEN | TZ_REG_OLD_CLIENT_HIDDEN;
  _TZ_Registration* visible = nullptr;
  int visible_count = 0;
  if ((status = registration_get_masked_list(server->registry, hidden, 0, 0, &visible, &visible_count)) != 0)
    return status;
  std::vector<_DB_LayerRecord> kept;
  // Failure exit for the walk: the copies gathered so far own their references, and destroying the
  // vector would not release them.
  auto release = [&](int code) {
    for (_DB_LayerRecord& l : kept) db_layer_record_free_coordrefs(&l);
    registration_free_list(visible_count, visible);
    return code;
  };
  int walked = 0;
  _DB_LayerRecord rec{};
  for (status = DB_layer_first(server->conn, &rec); status == 0 || status == TZE_NO_PERMISSIONS;
       status = DB_layer_next(server->conn, &rec)) {
    // Layers the user may not see and layers of hidden tables are counted too. The total is
    // compared with the instance's count below, and skipping them here would make them look like
    // tables that have no layer yet.
    ++walked;
    if (status == TZE_NO_PERMISSIONS) continue;
    for (int i = 0; i < visible_count; ++i) {
      if (!same_table(server, rec, visible[i])) continue;
      // The walk passes the same record to each step, so a kept layer needs references of its own.
      // The zeroed copy makes copy_layer create a primary one and leave the secondary null.
      _DB_LayerRecord copy{};
      if (copy_layer(&rec, &copy) != 0) {
        db_layer_record_free_coordrefs(&rec);
        return release(TZE_OUT_OF_SVMEM);
      }
      kept.push_back(copy);
      // One matching registration is enough; going on could list the same layer twice.
      break;
    }
  }
  // The walk's own record still holds references after the last step; the kept copies do not share
  // them.
  db_layer_record_free_coordrefs(&rec);
  // TZE_FINISHED and 100 both mean that the walk reached its end; any other code is a real failure
  // and discards the list.
  if (status != TZE_FINISHED && status != 100) return release(sv_keep_xerr(server, status));
  // Spatial tables other tools made have no layer yet (the instance counts them, the walk does not): every one
  // of them becomes a layer now.
  const size_t unlayered = instance_count > walked ? size_t(instance_count - walked) : 0;
  std::vector<_DB_LayerRecord> found(unlayered);
  // Goes in as the room in both arrays and is read afterwards as the number of tables found. With
  // 10 counted and 8 walked there is room for 2; with 7 counted and 8 walked the guard above gives
  // 0 instead of an unsigned wrap-around.
  int found_count = int(found.size());
  std::vector<HxCoordRef> ref_store(found.size());
  if (unlayered > 0 && !server->config_record.DISABLEAUTOREG) {
    DB_layer_discover_spatial_tables(server->conn, found.data(), ref_store.data(), &found_count);
    for (int i = 0; i < found_count; ++i) {
      _DB_LayerRecord created = found[i];
      // The discovered references live in ref_store, which ends with this function, so each new
      // layer gets one of its own that can be handed to the caller.
      void* own = nullptr;
      if (db_coordref_create(&own) != 0) break;
      db_coordref_copy(own, &ref_store[i], 1);
      created.coordref = own;
      created.sec_coordref = nullptr;
      // A table that cannot become a layer stays out of the list; the others are still made layers.
      if (int rc = layer_create(server, &created, 0, 0); rc != 0) {
        TZS_print_tzeerr(&server->errlog, 1, "(AUTOREG) Error creating a layer for %U.%U.%U (%d).\n", created.owner,
                         created.table_name, created.spatial_column, rc);
        db_layer_record_free_coordrefs(&created);
        continue;
      }
      kept.push_back(created);
    }
  }
  registration_free_list(visible_count, visible);
  if (kept.empty()) return 0;
  *list = static_cast<_DB_LayerRecord*>(std::calloc(kept.size(), sizeof(_DB_LayerRecord)));
  if (*list == nullptr) return release(TZE_OUT_OF_SVMEM);
  // A flat copy is enough: the reference pointers move to the caller's array, and the vector's end
  // releases only its own storage.
  std::memcpy(*list, kept.data(), kept.size() * sizeof(_DB_LayerRecord));
  *count = int(kept.size());
  return 0;
}

int table_calculate_stats(srvr_info* server, const char16_t* column, int mask, const _TZ_Construct* tables,
                          int distinct_limit, int32_t* width, _TZ_ColumnStats* stats) {
  DB_trans_def_start(server->conn);
  // The server's limit applies when it is set and the client asks for no limit or a higher one.
  // With a maximum of 1000, requests of 0 and 5000 both become 1000 and 200 stays 200; with a
  // maximum of 0 the client's value passes unchanged.
  if (server->max_distinct > 0 && (distinct_limit <= 0 || distinct_limit > server->max_distinct))
    distinct_limit = server->max_distinct;
  int status = DB_table_calculate_stats(server->conn, column, mask, tables, distinct_limit, width, stats);
  // Reaching the distinct limit counts as a result, not a failure: the transaction is still
  // committed and the code is passed on, so that the caller knows the limit was met. Only a failed
  // commit replaces it.
  if (status != 0 && status != TZE_MAX_DISTINCT_REACHED) return sv_keep_xerr(server, status);
  int commit = DB_trans_def_commit(server->conn);
  return commit != 0 ? sv_keep_xerr(server, commit) : status;
}

int layer_calculate_envelope(srvr_info* server, const char16_t* table, const char16_t* column, int use_spatial_index,
                             const _TZ_Construct* tables, double envelope[4], double* zmin, double* zmax) {
  int status = DB_trans_def_start(server->conn);
  if (status != 0) return sv_keep_xerr(server, status);
  _DB_LayerRecord* layer = nullptr;
  status = DB_layer_get_info_by_table_name(server->conn, nullptr, table, column, server->user_name, &layer);
  if (status != 0) return status;  // the lookup's code alone; the kept error stays
  // The layer is the cache's own record, used in place, so there is nothing to free afterwards.
  status = DB_layer_calculate_envelope(server->conn, layer, tables, nullptr, use_spatial_index, envelope, zmin, zmax);
  if (status != 0) return sv_keep_xerr(server, status);
  int commit = DB_trans_def_commit(server->conn);
  return commit != 0 ? sv_keep_xerr(server, commit) : 0;
}

int layer_statistics(srvr_info* server, const char16_t* table, const char16_t* column, _TZ_LayerStats* stats) {
  DB_trans_def_start(server->conn);
  _DB_LayerRecord layer;
  int status = sv_find_layer(server, table, column, &layer);
  if (status != 0) return status;
  std::memset(stats, 0, sizeof *stats);
  if ((status = DB_layer_get_stats(server->conn, layer.layer_id, stats)) != 0) return sv_keep_xerr(server, status);
  // A zero date means that the statistics carry none, which works because the record was cleared
  // before the call; the layer's own creation date then stands in.
  if (stats->creation_date == 0) stats->creation_date = layer.cdate;
  DB_trans_def_commit(server->conn);
  return 0;
}

int layer_si_statistics(srvr_info* server, const char16_t* table, const char16_t* column) {
  DB_trans_def_start(server->conn);
  _DB_LayerRecord layer;
  int status = sv_find_layer(server, table, column, &layer);
  if (status != 0) return status;
  // The check comes before the statistics call, so a layer without a usable spatial index gets a
  // clear code instead of a DBMS error.
  if (sv_spatial_index(&layer) != 1) return TZE_INDEX_NOEXIST;
  status = DB_layer_sp_stats(server->conn, &layer);
  DB_trans_def_commit(server->conn);
  return status;
}

// Callback that layer_set_fid_start hands to the shared state. Its single result carries both
// outcomes: a negative value is an error, anything else the highest id in use.
int S_layer_get_max_fid(void* arg, int layer_id) {
  auto* stream = static_cast<_SV_StreamRecord*>(arg);
  _DB_InstanceRecord* conn = stream->owner->conn;
  int32_t highest = 0;
  int status = DB_layer_get_max_fid(conn, layer_id, &highest);
  if (status != 0) {
    // The error is stored in the stream, the only context this callback gets. If the connection
    // has no code of its own the status is used, so that a failure is not recorded with code 0.
    stream->xerr = DB_instance_get_xerr(conn);
    if (stream->xerr.code == 0) stream->xerr.code = status;
    return status;
  }
  for (int i = 0; stream->column_layers != nullptr && i < stream->column_count; ++i) {
    // The layer's minimum id raises the answer, so that an id one above it is never below the
    // minimum. With a highest id of 40 and a minimum of 1000 the answer is 999; with a highest id
    // of 5000 it stays 5000.
    const _DB_LayerRecord* layer = stream->column_layers[i];
    if (layer != nullptr && layer->layer_id == layer_id && layer->minimum_id - 1 > highest)
      highest = layer->minimum_id - 1;
  }
  return highest;
}

int layer_set_fid_start(srvr_info* server, _SV_StreamRecord* stream) {
  for (int i = 0; stream->column_layers != nullptr && i < stream->column_count; ++i) {
    const int type = stream->columns[i].type;
    const _DB_LayerRecord* layer = stream->column_layers[i];
    // Columns without a layer record and columns of other types have no id range to start and are
    // passed over.
    if (layer == nullptr || !(type == 8 || (type >= 20 && type <= 31))) continue;
    // The stream travels as the callback's argument, so an error met while reading the highest id
    // ends up in the stream's record. The first failure ends the loop, and later columns are not
    // started.
    int status = SM_layer_set_fid_start(server->shared, layer->layer_id, S_layer_get_max_fid, stream);
    if (status != 0) return status;
  }
  return 0;
}

// Makes a layer over a view by copying the base layer's record and replacing its identity.
// Verification comes first, then the number, the definition row, the layer's views and the grants;
// the commit follows, and only then is the layer registered.
int layer_view_create(srvr_info* server, const char16_t* view, const char16_t* column, int base_layer_id) {
  int status = DB_trans_updt_start(server->conn);
  if (status != 0) return sv_keep_xerr(server, status);
  _DB_LayerRecord layer{};
  if ((status = get_layer_info(server, base_layer_id, &layer)) != 0) return status;
  SM_layer_touch(server->shared, base_layer_id);
  const _DB_LayerRecord base = layer;
  // From here the copy stops describing the base layer: database, owner, table and column become
  // the view's, while the coordinate references and all other settings stay inherited.
  DB_database_get_current(server->conn, layer.database_name);
  TZS_wstrncpy(layer.owner, server->user_name, TZ_REG_OWNER_LEN - 1);
  TZS_wstrncpy(layer.table_name, view, TZ_REG_TABLE_LEN - 1);
  TZS_wstrncpy(layer.spatial_column, column, TZ_REG_COLUMN_LEN - 1);
  layer.base_layer_id = base_layer_id;
  layer.eflags |= DB_LAYER_IS_VIEW;
  // Frees the references get_layer_info made for the copy; every exit below has to pass through
  // here.
  auto finish = [&](int code) {
    db_layer_record_free_coordrefs(&layer);
    return code;
  };
  if ((status = DB_layer_verify_table(server->conn, &layer, nullptr)) != 0) return finish(sv_keep_xerr(server, status));
  int multiversion = 0;
  if ((status = register_layer_verify(server->registry, &layer, &multiversion)) != 0) return finish(status);
  // A negative answer is an error code and 0 means that no number was available, so only a
  // positive value may become the layer's id.
  int id = Hubctl_Layer_Obtain_Number(server);
  if (id < 0) return finish(id);
  if (id == 0) return finish(TZE_NO_LAYER_NUMBER);
  layer.layer_id = id;
  if ((status = Hubctl_Layer_Insert_Def(server, &layer)) != 0) {
    if (status == TZE_NO_PERMISSIONS)
      TZS_print_tzeerr(&server->errlog, 1, "Check that table permisions (SELECT/UPDATE/INSERT/DELETE)\nhave been granted to %s.\n",
                       sv_utf8(server->user_name).c_str());
    return finish(status);
  }
  // Takes back the steps in reverse, views before the definition row they belong to, and then
  // rolls back. The saved error keeps these calls from replacing the one that caused the undo.
  auto undo = [&](int code) {
    SvSavedError keep(server);
    DB_layer_drop_views(server->conn, id);
    Hubctl_Layer_Delete_Def(server, id);
    DB_trans_updt_rollback(server->conn);
    return finish(code);
  };
  if ((status = DB_layer_create_views(server->conn, id, nullptr)) != 0) return undo(sv_keep_xerr(server, status));
  if ((status = DB_layer_grant_tze_privileges(server->conn, &layer, 1)) != 0) {
    if (status != TZE_TABLE_NOEXIST) sv_keep_xerr(server, status);
    return undo(status);
  }
  if ((status = DB_trans_updt_commit(server->conn)) != 0) {
    sv_keep_xerr(server, status);
    {
      // The braces end the saved error's scope before undo takes its own. The same call with 0
      // instead of 1 withdraws the grants made above.
      SvSavedError keep(server);
      DB_layer_grant_tze_privileges(server->conn, &layer, 0);
    }
    return undo(status);
  }
  (void)base;
  // The layer is already committed at this point, so a failed registration is only logged and the
  // call still answers 0.
  if ((status = register_layer_creation(server->registry, &layer)) != 0)
    TZS_print_tzeerr(&server->errlog, 1, "Error %d occured when attempting to register layer %s.%s/%s.\n", status,
                     sv_utf8(layer.table_name).c_str(), sv_utf8(layer.owner).c_str(),
                     sv_utf8(layer.spatial_column).c_str());
  return finish(0);
}

// An unregistered table is simply renamed in the DBMS. For a registered one everything that can
// refuse the rename is checked first, then the table lock is taken, all names change in one
// transaction, and other sessions are told after the commit.
int table_rename(srvr_info* server, const char16_t* old_name, const char16_t* new_name) {
  if (int ro = sv_read_only(server)) return ro;
  // A delimiting quote left open would be read as closed: the table would get a name the client never wrote.
  if (!db_name_reference_well_formed(new_name))
    return sv_keep_words(server, TZE_INVALID_IDENTIFIER, u"Not a valid table name: ", new_name);
  _TZ_Registration reg{};
  int status = registration_get_by_name(server->registry, old_name, &reg);
  const bool registered = status == 0;
  if (!registered && status != TZE_TABLE_NOREGISTERED) return status;
  if (!registered) {
    status = DB_table_rename(server->conn, old_name, new_name);
    return status != 0 ? sv_keep_xerr(server, status) : 0;
  }
  _DB_LayerRecord layer{};
  const bool has_layer = (reg.object_flags & TZ_REG_LAYER) != 0;
  if (has_layer && (status = sv_find_layer(server, old_name, u"", &layer)) != 0) return status;
  _TZ_RasterColumnRecord raster{};
  const bool has_raster = (reg.object_flags & TZ_REG_RASTER) != 0;
  if (has_raster) {
    status = DB_rastercolumn_get_info_by_name(server->conn, nullptr, old_name, nullptr, server->user_name, &raster);
    if (status != 0 && status != TZE_NO_PERMISSIONS) return sv_keep_xerr(server, status);
    // Refused here, while nothing has been changed yet.
    if (raster_mask_storage_kind(raster.rastercolumn_mask) == 2) return TZE_RASTER_STORAGE_UNSUPPORTED;
  }
  if (operation_restricted(server, &reg, TZ_REG_APP_RESTRICTED)) return TZE_OPERATION_RESTRICTED;
  // The new name's table part in client form (a quoted name keeps its quotes and case), as the writers take it.
  SvTableName to;
  if ((status = sv_parse_table_name(server, new_name, &to)) != 0) return status;
  // Held from before the first change until the new name is published, so that the rename does not
  // run alongside work that needs the same table lock.
  SvTableLock lock(server);
  if ((status = lock.take(reg.registration_id)) != 0) return status;
  // The table, its registration's rows, its layer rows and its raster column's row and triggers change in one
  // transaction of the primary connection, so that a failure or a kill leaves the old name everywhere. A rename is
  // DDL that commits: what the client's transaction holds so far is committed first, as before.
  if ((status = db_commit_ddlsql(server->conn)) != 0) return sv_keep_xerr(server, status);
  // The rollback is itself a DBMS call, so the error that led here is saved around it and remains
  // the one the client sees.
  auto fail = [&](int code) {
    SvSavedError keep(server);
    db_rollback_ddlsql(server->conn);
    return code;
  };
  // The table itself goes first, because the raster step makes its triggers on the table under its
  // new name.
  if ((status = db_table_rename_held(server->conn, old_name, new_name)) != 0) return fail(sv_keep_xerr(server, status));
  if ((status = sv_registry_rename_held(server, reg.registration_id, to.table)) != 0) return fail(status);
  if (has_layer && (status = Hubctl_Layer_Rename(server, layer.layer_id, to.table)) != 0) return fail(status);
  if (has_raster && (status = raster_rename(server, reg, &raster, to.table)) != 0) return fail(status);
  if ((status = db_commit_ddlsql(server->conn)) != 0) return fail(sv_keep_xerr(server, status));
  // Other sessions reload what they cached only now that the new name is there to read.
  if ((status = sv_registry_rename_publish(server, reg.registration_id, to.table)) != 0) return status;
  // The rename is committed by now, so an error answered from the publishing step onwards does not
  // mean that the old name is still in place.
  if (has_layer) SM_layer_touch(server->shared, layer.layer_id);
  if (has_raster) SM_rastercolumn_touch(server->shared, 0);
  lock.release();
  // A multiversion table's view reads the table by name: it is made again over the new one.
  if ((reg.object_flags & TZ_REG_MULTIVERSION) != 0 && reg.imv_view_name[0] != 0) {
    // The record was read before the rename and still holds the old name, from which the view
    // would otherwise be built.
    TZS_wstrlcpy(reg.table_name, to.table, TZ_REG_TABLE_LEN);
    DB_registered_table_delete_imv_view(server->conn, &reg);
    if ((status = DB_registered_table_create_imv_view(server->conn, &reg)) != 0) return sv_keep_xerr(server, status);
  }
  return 0;
}
}
