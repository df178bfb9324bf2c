// table_objects.cpp: grants, indexes, views, multiversion views and locator links of tables (see
// table_objects.h). A registered table's structural changes run under its exclusive table lock.
#include "services/table_objects.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "catalog/layer_ddl.h"
#include "catalog/locators.h"
#include "catalog/metadata.h"
#include "catalog/table_describe.h"
#include "catalog/table_grants.h"
#include "catalog/table_indexes.h"
#include "catalog/table_views.h"
#include "catalog/view_checks.h"
#include "core/layer_record.h"
#include "core/object_naming.h"
#include "features/multiversion.h"
#include "instance/instance_checks.h"
#include "raster/raster_column_ops.h"
#include "raster/raster_columns.h"
#include "schema/registration_lookup.h"
#include "schema/shared_state.h"
#include "schema/stamps.h"
#include "schema/table_locks.h"
#include "services/archive_links.h"
#include "services/definition_writers.h"
#include "services/layers.h"
#include "services/metadata_workers.h"
#include "services/registered_columns.h"
#include "services/registration_cache.h"
#include "services/registration_hooks.h"
#include "services/worker_common.h"
#include "services/worker_support.h"
#include "tze/tze_channel.h"
#include "tze/tze_errors.h"
#include "tze/tze_string.h"
#include "versions/registered_tables.h"

namespace {

// Two rules share this limit: S_check_complex_columns looks up only column names of up to 31
// characters, and create_indexes_on cuts an unregistered table's keyword to 31. Changing it moves
// both.
constexpr int kCaseBlindLen = 31;

// 1 and the registration for a registered table, 0 for one that is not registered, or the lookup's code.
int lookup(srvr_info* server, const char16_t* table, _TZ_Registration* reg) {
  // The record is cleared first, so after an answer of 0 the caller holds a registration with no
  // flags and an id of 0.
  std::memset(reg, 0, sizeof *reg);
  int status = registration_get_by_name(server->registry, table, reg);
  // The lookup's success code 0 is turned into 1 so that 0 can mean "not registered". Callers must
  // therefore test for a negative answer before they use the result as a yes or no.
  if (status == 0) return 1;
  if (status == TZE_TABLE_NOREGISTERED) return 0;
  return status;
}

// Makes (create, under `view`) or drops a multiversion table's view, the table's owner alone: the checks in the
// requests' order, the view, then the registry row that names it.
int imv_view_change(srvr_info* server, const char16_t* table, const char16_t* view, bool create) {
  if (int ro = sv_read_only(server)) return ro;
  _TZ_Registration reg;
  int registered = lookup(server, table, &reg);
  if (registered < 0) return registered;
  if (!registered) return TZE_TABLE_NOREGISTERED;
  if ((reg.object_flags & TZ_REG_MULTIVERSION) == 0) return TZE_TABLE_NOT_MULTIVERSION;
  // The name in the registration is what tells whether the view exists: an empty string means
  // there is none.
  const bool exists = reg.imv_view_name[0] != 0;
  if (create && exists) return TZE_VIEW_EXISTS;
  if (!create && !exists) return TZE_VIEW_NOEXIST;
  // Only the owner passes here, not the administrator. The state of the view is tested earlier, so
  // another user asking to create a view that already exists gets TZE_VIEW_EXISTS rather than the
  // ownership code.
  if (!sv_user_is(server, reg.owner)) return TZE_NOT_TABLE_OWNER;
  int status = 0;
  if (create) {
    // The capacity is counted in characters and includes the terminator, so the longest accepted
    // name has cap - 1 of them. A longer one is refused instead of being cut to a name the client
    // did not ask for.
    constexpr size_t cap = sizeof reg.imv_view_name / sizeof reg.imv_view_name[0];
    if (view == nullptr || view[0] == 0 || TZS_wstrlen(view) >= cap) return TZE_INVALID_PARAM_VALUE;
    TZS_wstrlcpy(reg.imv_view_name, view, cap);
    status = DB_registered_table_create_imv_view(server->conn, &reg);
  } else {
    status = DB_registered_table_delete_imv_view(server->conn, &reg);
    // A view that is already gone counts as dropped, so the registration can still be cleared of
    // its name.
    if (status == TZE_TABLE_NOEXIST) status = 0;
    if (status == 0) reg.imv_view_name[0] = 0;
  }
  if (status != 0) return sv_keep_xerr(server, status);
  // Creating and dropping both end here: the record carries the new name or an emptied one, and
  // the row is written only after the database has accepted the change.
  return register_imv_view_creation(server->registry, &reg);
}

// Stamps what depends on a registered table's rights: its layer or raster column, then the registration itself.
void stamp_rights(srvr_info* server, const _TZ_Registration& reg) {
  // Called only once the rights have changed in the database; a failed grant or revoke returns
  // before any stamp.
  if ((reg.object_flags & TZ_REG_LAYER) != 0) SM_layer_touch(server->shared, 0);
  if ((reg.object_flags & TZ_REG_RASTER) != 0) SM_rastercolumn_touch(server->shared, 0);
  registration_touch(server->registry, reg.registration_id);
}

// Takes the first name of a comma-separated list without its surrounding spaces: " shape , id" is
// cut at the comma to " shape " and trimmed to "shape". A null list gives an empty string. The cut
// comes before the trimming so that spaces in front of the comma go too.
std::u16string first_column(const char16_t* columns) {
  std::u16string c(columns != nullptr ? columns : u"");
  size_t comma = c.find(u',');
  if (comma != std::u16string::npos) c.resize(comma);
  while (!c.empty() && c.back() == u' ') c.pop_back();
  while (!c.empty() && c.front() == u' ') c.erase(c.begin());
  return c;
}

// The checks and the lock before a registered table's index changes; 0 or the refusal.
int registered_index_checks(srvr_info* server, const _TZ_Registration& reg, SvTableLock& lock, bool creating) {
  // Only creation is refused on a view; table_delete_index passes false and goes on to the other
  // checks.
  if (creating && (reg.object_flags & TZ_REG_VIEW) != 0) return TZE_OPERATION_ON_VIEW;
  if (operation_restricted(server, &reg, TZ_REG_APP_RESTRICTED)) return TZE_OPERATION_RESTRICTED;
  // The lock comes last, so a refused request never takes it. The guard belongs to the caller,
  // which keeps the table locked after this function returns and while the index changes.
  return lock.take(reg.registration_id);
}

// Indexes made on a table by make(registration or null, keyword): on a registered table after its checks, under its
// lock, with its registration (a versioned table's adds table gets the index too); on another with the keyword cut
// to its length, DEFAULTS when empty.
template <typename Make>
int create_indexes_on(srvr_info* server, const char16_t* table, const char16_t* keyword, Make make) {
  _TZ_Registration reg;
  int registered = lookup(server, table, &reg);
  if (registered < 0) return registered;
  // Declared outside the branch so that a lock taken for a registered table is still held when
  // make() runs. For an unregistered table it is never taken.
  SvTableLock lock(server);
  std::u16string kw = keyword != nullptr ? keyword : u"";
  if (registered) {
    if (int status = registered_index_checks(server, reg, lock, true); status != 0) return status;
  } else {
    // Only an unregistered table's keyword is adjusted: one of 40 characters keeps its first 31,
    // and an empty one becomes DEFAULTS. A registered table's keyword is passed on as given, even
    // when empty.
    if (kw.size() > size_t(kCaseBlindLen)) kw.resize(kCaseBlindLen);
    if (kw.empty()) kw = u"DEFAULTS";
  }
  // The pointer tells make() which database call to use: a registration selects the
  // registered-table call, null the plain one.
  int status = make(registered ? &reg : nullptr, kw.c_str());
  return status != 0 ? sv_keep_xerr(server, status) : 0;
}

}  // namespace

extern "C" {

// Takes no lock and does not test the application restriction; table_grant_access makes that test
// before calling, while table_create_view calls directly for the view it has just registered.
int S_registered_table_grant_access(srvr_info* server, const _TZ_Registration* reg, int privileges, int grant_option,
                                    const char16_t* user) {
  // A grant reaches the table's side objects too (a versioned table's delta tables and a raster column's tables
  // are the database layer's); XML columns are not kept yet.
  if ((reg->object_flags & TZ_REG_XML) != 0) return TZE_NOT_IMPLEMENTED;
  // A registration_id of 0 after the lookup means the table has no history table; each later step
  // on the history tests for that.
  _TZ_Registration history;
  int status = archive_history_or_none(server, reg, &history);
  if (status != 0) return status;
  // An archiving table's history table takes the same rights first; a failure of the table's own grant takes
  // them back.
  if (history.registration_id != 0 &&
      (status = DB_registered_table_grant_access(server->conn, &history, privileges, grant_option, user)) != 0)
    return sv_keep_xerr(server, status);
  status = DB_registered_table_grant_access(server->conn, reg, privileges, grant_option, user);
  if (status != 0) {
    // The saved error must be set up before the compensating revoke, which makes a database call
    // of its own. The result of that revoke is ignored, and the client gets the code of the grant
    // that failed.
    SvSavedError keep(server);
    if (history.registration_id != 0) DB_registered_table_revoke_access(server->conn, &history, privileges, user);
    return sv_keep_xerr(server, status);
  }
  if (history.registration_id != 0) stamp_rights(server, history);
  stamp_rights(server, *reg);
  return 0;
}

// Works in the opposite order to a grant: the table's own rights go first, so if that fails the
// history table has not been touched. The caller, table_revoke_access, holds the table's lock
// around this call.
int S_registered_table_revoke_access(srvr_info* server, const _TZ_Registration* reg, int privileges,
                                     const char16_t* user) {
  if ((reg->object_flags & TZ_REG_XML) != 0) return TZE_NOT_IMPLEMENTED;
  _TZ_Registration history;
  int status = archive_history_or_none(server, reg, &history);
  if (status != 0) return status;
  status = DB_registered_table_revoke_access(server->conn, reg, privileges, user);
  if (status != 0) return sv_keep_xerr(server, status);
  if (history.registration_id != 0 &&
      (status = DB_registered_table_revoke_access(server->conn, &history, privileges, user)) != 0)
    return sv_keep_xerr(server, status);
  // Row locks are not kept on this DBMS, so a row-locking table has none of the user's to remove.
  if (history.registration_id != 0) stamp_rights(server, history);
  stamp_rights(server, *reg);
  return 0;
}

int table_grant_access(srvr_info* server, const char16_t* table, int privileges, int grant_option,
                       const char16_t* user) {
  if (int ro = sv_read_only(server)) return ro;
  _TZ_Registration reg;
  int registered = lookup(server, table, &reg);
  if (registered < 0) return registered;
  // Without a registration there is no history table to follow and nothing to stamp, so the
  // database call is the whole grant.
  if (!registered) {
    int status = DB_table_grant_access(server->conn, table, privileges, grant_option, user);
    return status != 0 ? sv_keep_xerr(server, status) : 0;
  }
  if (operation_restricted(server, &reg, TZ_REG_APP_RESTRICTED)) return TZE_OPERATION_RESTRICTED;
  return S_registered_table_grant_access(server, &reg, privileges, grant_option, user);
}

int table_revoke_access(srvr_info* server, const char16_t* table, int privileges, const char16_t* user) {
  if (int ro = sv_read_only(server)) return ro;
  _TZ_Registration reg;
  int registered = lookup(server, table, &reg);
  if (registered < 0) return registered;
  if (!registered) {
    int status = DB_table_revoke_access(server->conn, table, privileges, user);
    return status != 0 ? sv_keep_xerr(server, status) : 0;
  }
  if (operation_restricted(server, &reg, TZ_REG_APP_RESTRICTED)) return TZE_OPERATION_RESTRICTED;
  // The guard lives to the end of the function, so the lock covers the revokes on the table and
  // its history as well as the stamps.
  SvTableLock lock(server);
  int status = lock.take(reg.registration_id);
  if (status != 0) return status;
  return S_registered_table_revoke_access(server, &reg, privileges, user);
}

// The layer lookup only confirms that the column has a layer; its record is not used afterwards.
// The rights are granted on the whole table, through the same path as a plain table grant.
int layer_grant_access(srvr_info* server, const char16_t* table, const char16_t* column, int privileges,
                       int grant_option, const char16_t* user) {
  if (int ro = sv_read_only(server)) return ro;
  _DB_LayerRecord layer;
  int status = sv_find_layer(server, table, column, &layer);
  return status != 0 ? status : table_grant_access(server, table, privileges, grant_option, user);
}

// As with a layer grant, the column only has to name an existing layer: the revoke itself applies
// to the whole table and takes its lock there.
int layer_revoke_access(srvr_info* server, const char16_t* table, const char16_t* column, int privileges,
                        const char16_t* user) {
  if (int ro = sv_read_only(server)) return ro;
  _DB_LayerRecord layer;
  int status = sv_find_layer(server, table, column, &layer);
  return status != 0 ? status : table_revoke_access(server, table, privileges, user);
}

int S_check_complex_columns(srvr_info* server, const char16_t* table, const char16_t* column) {
  // Qualifiers are cut at the last dot, so "gis.roads.shape" is looked up as "shape".
  const char16_t* bare = TZS_wstrrchr(column, u'.');
  bare = bare != nullptr ? bare + 1 : column;
  // A name of 32 characters or more is accepted without a lookup; one of exactly 31 is still
  // checked.
  if (TZS_wstrlen(bare) > size_t(kCaseBlindLen)) return 0;
  _DB_LayerRecord* layer = nullptr;
  if (DB_layer_get_info_by_table_name(server->conn, nullptr, table, bare, server->user_name, &layer) == 0 &&
      layer != nullptr) {
    TZS_print_tzeerr(&server->errlog, 1, "Error: Index creation not allowed on shape column %s.%s.\n",
                     sv_utf8(table).c_str(), sv_utf8(bare).c_str());
    return TZE_INDEX_ON_COMPLEX_COLUMN;
  }
  // XML columns are not kept yet, so no other column can be one.
  _TZ_RasterColumnRecord raster{};
  const int found = DB_rastercolumn_get_info_by_name(server->conn, nullptr, table, bare, server->user_name, &raster);
  // A permission refusal also counts as a match, since it too means a raster column was found
  // under that name. The other codes let the index go ahead.
  if (found == 0 || found == TZE_NO_PERMISSIONS) {
    TZS_print_tzeerr(&server->errlog, 1, "Error: Index creation not allowed on raster column %s.%s.\n",
                     sv_utf8(table).c_str(), sv_utf8(bare).c_str());
    return TZE_INDEX_ON_COMPLEX_COLUMN;
  }
  return 0;
}

int table_create_index(srvr_info* server, const char16_t* table, const char16_t* column, int unique, int ascending,
                       const char16_t* index_name, const char16_t* keyword) {
  if (int ro = sv_read_only(server)) return ro;
  // The column argument may be a list; its first name is the one tested, while the database call
  // below receives the list unchanged.
  int status = S_check_complex_columns(server, table, first_column(column).c_str());
  if (status != 0) return status;
  return create_indexes_on(server, table, keyword, [&](const _TZ_Registration* reg, const char16_t* kw) {
    return reg != nullptr
               ? DB_registered_table_create_index(server->conn, reg, column, unique, ascending, index_name, kw)
               : DB_table_create_index(server->conn, table, column, unique, ascending, index_name, kw, 0);
  });
}

int table_create_indexes(srvr_info* server, const char16_t* table, int16_t count, const TZ_INDEX_DEF* defs,
                         const char16_t* keyword) {
  if (int ro = sv_read_only(server)) return ro;
  // Every definition is checked before the first index is made, so a bad third definition leaves
  // the first two uncreated. Within a definition, the first column is the one tested for shape or
  // raster storage.
  for (int i = 0; i < count; ++i) {
    if (defs[i].column_count < 1 || defs[i].column_names == nullptr) return TZE_INVALID_PARAM_VALUE;
    int status = S_check_complex_columns(server, table, defs[i].column_names[0]);
    if (status != 0) return status;
  }
  return create_indexes_on(server, table, keyword, [&](const _TZ_Registration* reg, const char16_t* kw) {
    return reg != nullptr ? DB_registered_table_create_indexes(server->conn, reg, count, defs, kw)
                          : DB_table_create_indexes(server->conn, table, count, defs, kw, 0);
  });
}

int table_delete_index(srvr_info* server, const char16_t* table, const char16_t* index_name) {
  if (int ro = sv_read_only(server)) return ro;
  std::u16string name;
  // Spaces are removed wherever they stand in the name, so a name made only of spaces counts as no
  // table and is resolved from the index below.
  for (const char16_t* p = table != nullptr ? table : u""; *p != 0; ++p)
    if (*p != u' ') name += *p;
  if (name.empty()) {
    char16_t found[TZ_INDEX_NAME_LEN] = {};
    int status = DB_table_get_name_from_index_name(server->conn, index_name, found);
    if (status != 0) return sv_keep_xerr(server, status);
    // The index lives in its table's schema: the owner written with the index name, else the session user.
    std::u16string index(index_name);
    size_t dot = index.rfind(u'.');
    // With the table found as "roads", index "gis.ix1" gives "gis.roads" and plain "ix1" gives
    // "roads". Everything up to the last dot is kept, so a database part in front of the owner
    // survives as well.
    name = dot != std::u16string::npos ? index.substr(0, dot + 1) + found : std::u16string(found);
  }
  _TZ_Registration reg;
  int registered = lookup(server, name.c_str(), &reg);
  if (registered < 0) return registered;
  SvTableLock lock(server);
  int status = 0;
  if (registered) {
    if ((status = registered_index_checks(server, reg, lock, false)) != 0) return status;
    // The registered table's call names the index in the table's schema (and its adds index beside it).
    const char16_t* dot = TZS_wstrrchr(index_name, u'.');
    // Here "gis.ix1" is passed as "ix1"; the plain drop below gets the index name exactly as the
    // client wrote it.
    status = DB_registered_table_drop_index(server->conn, &reg, dot != nullptr ? dot + 1 : index_name);
  } else {
    status = DB_table_drop_index(server->conn, nullptr, index_name);
  }
  return status != 0 ? sv_keep_xerr(server, status) : 0;
}

int table_describe_indexes(srvr_info* server, const char16_t* table, int16_t* count, TZ_INDEX_DEF** defs) {
  int status = DB_table_describe_indexes(server->conn, table, count, defs);
  // Only a DBMS error has extended details to keep in the session. Every code, this one included,
  // is returned unchanged.
  if (status == TZE_DBMS_ERROR) sv_keep_xerr(server, status);
  return status;
}

// A plain pass to the database layer: the caller supplies the registration, and a failure code
// comes back without the extended error being kept in the session.
int table_rebuild_index(srvr_info* server, const char16_t* table, const char16_t* index,
                        const _TZ_Registration* reg) {
  return DB_table_rebuild_index(server->conn, table, index, reg);
}

// Builds a view in steps that depend on each other: the database view, its registration, its layer
// and raster column, its column rows, then the administrator's rights. A failure up to the column
// rows undoes the steps already made.
int table_create_view(srvr_info* server, const char16_t* view, int16_t view_column_count,
                      int16_t select_column_count, const char16_t* const* view_columns,
                      const char16_t* const* select_columns, const _TZ_Construct* tables) {
  if (int ro = sv_read_only(server)) return ro;
  // These start at 0 and are filled while the view is created. An id above 0 means the view needs
  // a layer or raster column of its own, made from that source under the column name returned
  // beside it.
  int32_t layer_id = 0, raster_id = 0;
  char16_t spatial_column[DB_NAME_COLUMN_LEN] = {}, raster_column[DB_NAME_COLUMN_LEN] = {};
  int status = DB_table_create_view(server->conn, view, view_column_count, select_column_count, view_columns,
                                    select_columns, tables, &layer_id, spatial_column, &raster_id, raster_column);
  if (status != 0) return sv_keep_xerr(server, status);
  status = register_view_creation(server->registry, view, nullptr, nullptr);
  if (status != 0) {
    SvSavedError keep(server);
    // At this point the view is the only thing made, so dropping it is the whole undo.
    DB_view_drop(server->conn, view);
    TZS_print_tzeerr(&server->errlog, 1, "Error %d occured when attempting to register view %s", status,
                     sv_utf8(view).c_str());
    return status;
  }
  // Each flag is set only when its step succeeded, so the undo below never removes a layer or
  // raster column that this request did not make.
  bool layered = false, rastered = false;
  if (layer_id > 0) {
    status = layer_view_create(server, view, spatial_column, layer_id);
    layered = status == 0;
  }
  if (status == 0 && raster_id > 0) {
    // A failed creation has undone its own steps.
    status = rastercolumn_view_create(server, view, raster_column, raster_id);
    rastered = status == 0;
  }
  // The view's column rows come from its sources' registered columns (a UUID stays a UUID, a selected row-id
  // column makes the view's), not from the server's description of the view.
  if (status == 0)
    status = register_view_columns_created(server->registry, view, view_column_count, select_column_count,
                                           const_cast<char16_t* const*>(view_columns),
                                           const_cast<char16_t* const*>(select_columns),
                                           tables != nullptr ? tables->tables : nullptr,
                                           tables != nullptr ? tables->table_count : 0);
  if (status != 0) {
    // The status of the step that failed is returned; the results of the undo calls are ignored.
    // The layer and raster column are removed while the view and its registration still exist, and
    // the registration goes last.
    SvSavedError keep(server);
    if (layered) layer_remove(server, view, spatial_column, 1);
    if (rastered) rastercolumn_remove(server, view, raster_column, 1);
    DB_view_drop(server->conn, view);
    register_table_deletion(server->registry, view);
    return status;
  }
  SvTableName parts;
  _TZ_Registration reg{};
  status = sv_parse_table_name(server, view, &parts);
  // The grant below needs the full registration, which is read back from the shared state by the
  // parsed database, owner and table names. From here on the view stays in place, and a failure
  // only returns its code.
  if (status == 0) status = SM_registration_find(server->shared, parts.database, parts.owner, parts.table, &reg);
  if (status != 0) return status;
  char16_t admin[DB_NAME_OWNER_LEN] = {0};
  DB_instance_get_admin_user(server->conn, admin);
  // 0x2 is the bit that table_object_locks.cpp names the select right; the administrator gets it
  // with the option to grant it on.
  return S_registered_table_grant_access(server, &reg, 0x2, 1, admin);
}

int table_create_imv_view(srvr_info* server, const char16_t* table, const char16_t* view) {
  return imv_view_change(server, table, view, true);
}

// The null view name is never read, because imv_view_change looks at that argument only when
// creating.
int table_delete_imv_view(srvr_info* server, const char16_t* table) {
  return imv_view_change(server, table, nullptr, false);
}

int table_add_locator(srvr_info* server, const char16_t* table, _TZ_LocatorRecord* locator) {
  if (int ro = sv_read_only(server)) return ro;
  _TZ_Registration reg{};
  int status = registration_get_by_name(server->registry, table, &reg);
  if (status != 0) return status;
  if (!sv_user_is(server, reg.owner) && !sv_user_is_admin(server)) return TZE_NO_PERMISSIONS;
  // An id of 0 or less asks for a new locator, and locator_create must then leave the new id in
  // the record, because the link below is built from it. A positive id must name an existing
  // locator.
  const bool created = locator->locator_id <= 0;
  if (created) {
    if ((status = locator_create(server, locator)) != 0) return status;
  } else {
    _TZ_LocatorRecord found{};
    status = locator_get_info_by_id(server, locator->locator_id, &found);
    // The lookup only proves that the locator exists. Its record is freed before the status is
    // tested, so both outcomes release it.
    CH_free_locator(&found);
    if (status != 0) return status;
  }
  _TZ_MetadataRecord link{};
  TZS_wstrcpy(link.class_name, DB_METADATA_INTERNAL_CLASS);
  TZS_wstrcpy(link.property, DB_METADATA_LOCATOR_ID);
  const std::string id = std::to_string(locator->locator_id);
  // The id is stored as decimal text: 42 becomes the characters 4 and 2. The record was zeroed
  // above, so the copied digits are already followed by a terminator.
  std::copy(id.begin(), id.end(), link.value);
  status = table_metadata_add(server, table, 1, &link);
  if (status == 0) {
    // The flag is set only after the link exists, because table_get_locator and
    // table_delete_locator answer TZE_NO_LOCATOR for a table without it.
    reg.object_flags |= TZ_REG_LOCATOR;
    status = Hubctl_Registry_Update_Def(server, &reg);
  }
  if (status == 0) return 0;
  // The link and a locator made here were committed: take them back, so that a failure changes nothing.
  SvSavedError keep(server);
  // A record id above 0 shows that the link row was written. The link is removed before the
  // locator it names, and a locator that existed before the request is left alone.
  if (link.record_id > 0) DB_sp_metadata_def_delete(server->conn, 1, &link.record_id);
  if (created) locator_remove(server, locator->locator_id);
  return status;
}

int table_delete_locator(srvr_info* server, const char16_t* table, int locator_id) {
  if (int ro = sv_read_only(server)) return ro;
  _TZ_Registration reg{};
  int status = registration_get_by_name(server->registry, table, &reg);
  if (status != 0) return status;
  // Tested before ownership, so a table without locators gives the same answer to any user.
  if ((reg.object_flags & TZ_REG_LOCATOR) == 0) return TZE_NO_LOCATOR;
  if (!sv_user_is(server, reg.owner) && !sv_user_is_admin(server)) return TZE_NO_PERMISSIONS;
  // Starts as "still linked", so the flag stays unless the database layer reports that no link
  // remains.
  int still_linked = 1;
  status = DB_registered_table_delete_locator(server->conn, &reg, locator_id, &still_linked);
  if (status != 0) return sv_keep_xerr(server, status);
  if (still_linked) return 0;
  // With two locators linked, deleting one returns above with the flag still set; deleting the
  // second reaches this line and clears it.
  reg.object_flags &= ~TZ_REG_LOCATOR;
  return Hubctl_Registry_Update_Def(server, &reg);
}

int table_get_locator(srvr_info* server, const char16_t* table, int32_t** ids, int* count) {
  *ids = nullptr;
  *count = 0;
  _TZ_Registration reg{};
  int status = registration_get_by_name(server->registry, table, &reg);
  if (status != 0) return status;
  // The registration's flag settles the answer for a table without locators, with no query to the
  // database.
  if ((reg.object_flags & TZ_REG_LOCATOR) == 0) return TZE_NO_LOCATOR;
  status = DB_registered_table_get_locator(server->conn, &reg, ids, count);
  return status != 0 ? sv_keep_xerr(server, status) : 0;
}
}
