// archive_workers.cpp: archiving turned on for a table (its history table made, registered, indexed and filled) and the
// archive run of a state range (see archive_workers.h).
#include "services/archive_workers.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "catalog/table_describe.h"
#include "catalog/table_indexes.h"
#include "catalog/transactions.h"
#include "core/db_services.h"
#include "core/layer_record.h"
#include "core/object_naming.h"
#include "features/archives.h"
#include "features/lineage_strings.h"
#include "raster/raster_column_ops.h"
#include "schema/registration_lookup.h"
#include "schema/shared_state.h"
#include "schema/stamps.h"
#include "schema/state_locks.h"
#include "schema/table_locks.h"
#include "services/archive_links.h"
#include "services/definition_writers.h"
#include "services/layers.h"
#include "services/registration_cache.h"
#include "services/registration_changes.h"
#include "services/states.h"
#include "services/tables.h"
#include "services/worker_common.h"
#include "services/worker_support.h"
#include "tze/tze_bitmap.h"
#include "tze/tze_errlog.h"
#include "tze/tze_errors.h"
#include "tze/tze_string.h"
#include "versions/archive_rows.h"
#include "versions/states.h"

namespace {

// Both places that take a state lock in this mode, make_history and ArchiveRun, report
// TZE_LOCK_CONFLICT as TZE_STATE_INUSE and pair a successful add with one SM_state_lock_delete.
constexpr int kAutoSharedState = 4;
constexpr int kDefaultStateInfo = 21;
constexpr int kHighestRegistrationInfo = 8;
// Tested as a whole mask: a history registration with permissions 0x4 gives 0x4 & 0xC = 0x4, which
// is not 0xC, so one right without the other is refused.
constexpr int kArchiveRights = 0x4 | 0x8;  // update and insert on the history table

// units is the full size of the target, terminator included. A longer name is cut to units - 1
// characters, and the last unit is set to zero, so the result is terminated whatever the source
// length.
void copy_name(char16_t* to, const char16_t* from, int units) {
  TZS_wstrncpy(to, from, size_t(units - 1));
  to[units - 1] = 0;
}

// Widens byte by byte, which is right for 7-bit text such as the digits of std::to_string, but
// would garble multi-byte UTF-8.
std::u16string ascii(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// out needs room for DB_QUALIFIED_NAME_LEN units; the callers here pass arrays of that size.
void qualified_name(const _TZ_Registration& reg, char16_t* out) {
  DB_table_make_name(reg.database_name, reg.owner, reg.table_name, out);
}

// The checks of archive_create on the archiving table and the history table's name, in their order.
int check_create(srvr_info* server, const _TZ_ArchiveInfo& info, const _TZ_Registration& reg, SvTableName* history) {
  int status = sv_owner_here(server, reg.database_name, reg.owner);
  if (status != 0) return status;
  if (!(reg.object_flags & TZ_REG_MULTIVERSION)) return TZE_TABLE_NOT_MULTIVERSION;
  if (reg.object_flags & TZ_REG_ARCHIVING) return TZE_ALREADY_ARCHIVING;
  // Both bits must be set. Comparing with the full mask, and not with zero, refuses a table that
  // has a row-id column without the system flag.
  if ((reg.object_flags & (TZ_REG_ROWID_COLUMN | TZ_REG_ROWID_SYSTEM)) != (TZ_REG_ROWID_COLUMN | TZ_REG_ROWID_SYSTEM))
    return TZE_ROWID_COLUMN_MISSING;
  if (reg.object_flags & TZ_REG_VIEW) return TZE_OPERATION_ON_VIEW;
  if (reg.object_flags & TZ_REG_HISTORY) return TZE_HISTORY_TABLE_OPERATION;
  // The parse fills the caller's history parts, which the owner check below needs and from which
  // archive_create later builds the qualified name.
  if ((status = sv_parse_table_name(server, info.history_table, history)) != 0) return status;
  if ((status = sv_owner_here(server, history->database, history->owner)) != 0) return status;
  if (operation_restricted(server, &reg, kRestrictedArchive)) return TZE_OPERATION_RESTRICTED;
  if ((status = sv_read_only(server)) != 0) return status;
  // XML documents are not copied into history tables yet.
  if (reg.object_flags & TZ_REG_XML) return TZE_NOT_IMPLEMENTED;
  return 0;
}

// The history table's date and row-id columns must be three new names beside the table's columns: the history
// rows keep the table's row ids, and their own ids go into the history row-id column.
int check_columns(srvr_info* server, const char16_t* table, const _TZ_ArchiveInfo& info) {
  // archive_create has already folded these names in its copy of the record, so they are compared
  // here in the form in which they are used to make the table.
  const char16_t* added[] = {info.from_date_column, info.to_date_column, info.rowid_column};
  // Compares the pairs (1,0), (2,0) and (2,1), so two equal names in the record are found before
  // the database is asked.
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < i; ++j)
      if (sv_same_name(server, added[i], added[j])) return TZE_COLUMN_EXISTS;
  int16_t count = 0;
  _DB_ColumnDefinition* defs = nullptr;
  int status = DB_table_describe(server->conn, table, nullptr, &count, &defs);
  if (status != 0) return sv_keep_xerr(server, status);
  // A clash sets status and ends the outer loop instead of returning, so that defs is freed on the
  // way out.
  for (int c = 0; c < count && status == 0; ++c)
    for (const char16_t* name : added)
      if (sv_same_name(server, defs[c].name, name)) status = TZE_COLUMN_EXISTS;
  std::free(defs);
  return status;
}

// Registers, indexes and fills the new history table; the caller undoes it all on a failure (*raster: the
// history table got a raster column, which goes first).
int make_history(srvr_info* server, const _TZ_ArchiveInfo& info, const _TZ_Registration& reg,
                 const SvTableName& name, _TZ_Registration* history, bool* raster) {
  // The history registration starts as a copy of the archiving table's, so what is not overwritten
  // below, such as the configuration keyword, carries over.
  _TZ_Registration copy = reg;
  copy.registration_id = 0;
  copy_name(copy.database_name, name.database, TZ_REG_DATABASE_LEN);
  copy_name(copy.owner, name.owner, TZ_REG_OWNER_LEN);
  copy_name(copy.table_name, name.table, TZ_REG_TABLE_LEN);
  copy_name(copy.rowid_column, info.rowid_column, TZ_REG_COLUMN_LEN);
  copy.imv_view_name[0] = 0;
  // The layer and raster bits are cleared even when the archiving table has them. The history
  // table has neither yet; the steps below that test reg, not copy, add them once the layer or
  // raster column is really made.
  copy.object_flags &= ~(TZ_REG_MULTIVERSION | TZ_REG_MV_UNIQUE_INDEXES | TZ_REG_ARCHIVING | TZ_REG_LAYER |
                         TZ_REG_XML | TZ_REG_RASTER);
  copy.object_flags |= TZ_REG_HISTORY | TZ_REG_ROWID_COLUMN | TZ_REG_ROWID_SYSTEM;
  int status = registration_create_history(server->registry, &copy);
  if (status != 0) return status;
  // Read back because copy still has id 0 and the index name below needs the assigned one.
  if ((status = SM_registration_find(server->shared, name.database, name.owner, name.table, history)) != 0)
    return sv_keep_code(server, status);

  // The index definition takes pointers to writable names while info is const, hence these copies.
  // They must outlive the DB_table_create_indexes call.
  char16_t from[TZ_ARCHIVE_COLUMN_LEN], to[TZ_ARCHIVE_COLUMN_LEN];
  copy_name(from, info.from_date_column, TZ_ARCHIVE_COLUMN_LEN);
  copy_name(to, info.to_date_column, TZ_ARCHIVE_COLUMN_LEN);
  char16_t* columns[] = {from, to};
  int32_t ascending[] = {1, 1};
  TZ_INDEX_DEF def{};
  def.column_count = 2;
  def.column_names = columns;
  def.ascending = ascending;
  // The registration id keeps the names of different history tables apart: id 57 gives
  // H57_TZE_ARCH_IDX.
  const std::string index = "H" + std::to_string(history->registration_id) + "_TZE_ARCH_IDX";
  TZS_utf8_to_wstr(def.index_name, TZ_INDEX_NAME_LEN, index.c_str());
  char16_t table[DB_QUALIFIED_NAME_LEN];
  qualified_name(*history, table);
  status = DB_table_create_indexes(server->conn, table, 1, &def, history->config_keyword, 3);
  if (status != 0) return sv_keep_xerr(server, status);
  if (reg.object_flags & TZ_REG_LAYER) {
    char16_t archiving_table[DB_QUALIFIED_NAME_LEN];
    qualified_name(reg, archiving_table);
    _DB_LayerRecord* layer = nullptr;
    status = DB_layer_get_info_by_table_name(server->conn, nullptr, archiving_table, u"", server->user_name, &layer);
    // A successful lookup that yields no record is an error too, reported as TZE_NO_LAYERS, since
    // the registration says the table is a layer.
    if (status != 0 || layer == nullptr) return sv_keep_xerr(server, status != 0 ? status : TZE_NO_LAYERS);
    if ((status = archive_create_history_layer(server, layer, history)) != 0) return status;
    // The layer's creation changes the stored registration, so the caller's copy is read again.
    // archive_create later tests its layer flag to decide whether to touch the layers.
    if ((status = SM_registration_find(server->shared, name.database, name.owner, name.table, history)) != 0)
      return sv_keep_code(server, status);
  }
  if (reg.object_flags & TZ_REG_RASTER) {
    // The history's raster column has tables of its own, which the archive's rasters are copied into; its
    // creation registers it (0x40) or undoes itself.
    if ((status = RasterColumn_create_history(server, &reg, history)) != 0) return status;
    *raster = true;
    if ((status = SM_registration_find(server->shared, name.database, name.owner, name.table, history)) != 0)
      return sv_keep_code(server, status);
  }

  // The history is filled from this state, which stays locked while its rows are copied.
  const int64_t state = SM_shared_info64(server->shared, kDefaultStateInfo);
  status = SM_state_lock_add(server->shared, state, kAutoSharedState);
  if (status != 0) return sv_keep_code(server, status == TZE_LOCK_CONFLICT ? TZE_STATE_INUSE : status);
  status = DB_archive_init_history(server->conn, 0, nullptr, &reg, history, &info, state);
  // Released before status is looked at, so a failed fill does not leave the state locked.
  SM_state_lock_delete(server->shared, state, 1);
  return status != 0 ? sv_keep_xerr(server, status) : 0;
}

// The three subqueries of an archive run and the lineages of its two states, freed on every exit.
struct ArchiveRun {
  srvr_info* server;
  _TZ_StateInfo earlier{}, later{};
  // Holds one entry per lock obtained, not per distinct state: when both ends of the range are the
  // same id, it appears twice and is unlocked twice.
  std::vector<int64_t> locked;
  // Zeroed so that the destructor can free the texts after an early exit; an unfilled entry is a
  // free of null.
  _DB_LineageSubquery sq[3]{};
  explicit ArchiveRun(srvr_info* s) : server(s) {}
  ~ArchiveRun() {
    for (auto& q : sq) std::free(q.text);
    db_lineage_free(earlier.lineage);
    db_lineage_free(later.lineage);
    for (int64_t id : locked) SM_state_lock_delete(server->shared, id, 1);
  }
  int lock_and_read(int64_t id, _TZ_StateInfo* state) {
    int status = SM_state_lock_add(server->shared, id, kAutoSharedState);
    if (status != 0) return sv_keep_code(server, status == TZE_LOCK_CONFLICT ? TZE_STATE_INUSE : status);
    // Noted before the state is read, so that a failing state_get still has its lock released by
    // the destructor.
    locked.push_back(id);
    status = state_get(server, id, 1, state);
    return status != 0 ? sv_keep_xerr(server, status) : 0;
  }
};

// The archiving registrations changed in the states of the later state's path above the earlier one.
int changed_archiving_tables(ArchiveRun& run, std::vector<_TZ_Registration>* out) {
  srvr_info* server = run.server;
  std::vector<int64_t> path;
  int status = db_state_path_ids(server->conn, &run.later, &path);
  if (status != 0) return sv_keep_xerr(server, status);
  std::u16string list;
  // Keeps the ids above the earlier state's: a path of 3, 7, 9, 12 with earlier state 7 gives
  // "9,12". This relies on a descendant having a higher id than its ancestors.
  for (int64_t id : path)
    if (id > run.earlier.state_id) list += (list.empty() ? u"" : u",") + ascii(std::to_string(id));
  // No states above the earlier one means no changed tables: success, with out left as it was.
  if (list.empty()) return 0;
  TZS_Bitmap* bitmap = nullptr;
  if (TZS_Bitmap_Create(int64_t(SM_shared_info(server->shared, kHighestRegistrationInfo)) + 1, &bitmap) != 0)
    return TZE_OUT_OF_SVMEM;
  // Owns the bitmap from here on, so the error returns inside the loop below destroy it too.
  std::unique_ptr<TZS_Bitmap, void (*)(TZS_Bitmap*)> keep(bitmap, [](TZS_Bitmap* b) { TZS_Bitmap_Destroy(b); });
  if ((status = DB_state_list_get_modified_mvtables(server->conn, nullptr, list.c_str(), 0, bitmap)) != 0)
    return sv_keep_xerr(server, status);
  // Bit n stands for registration n + 1, so bit 0 is registration 1. A negative result from the
  // search ends the loop.
  for (int64_t bit = TZS_Bitmap_Next_Set(bitmap, 0); bit >= 0; bit = TZS_Bitmap_Next_Set(bitmap, bit + 1)) {
    _TZ_Registration reg;
    std::memset(&reg, 0, sizeof reg);
    status = registration_get_by_id(server->registry, int(bit + 1), &reg);
    if (status == TZE_TABLE_NOREGISTERED) continue;  // dropped since
    if (status != 0) return sv_keep_code(server, status);
    if (reg.object_flags & TZ_REG_ARCHIVING) out->push_back(reg);
  }
  return 0;
}

}  // namespace

extern "C" {

int archive_create(srvr_info* server, const _TZ_ArchiveInfo* in) {
  if (server == nullptr || in == nullptr) return TZE_INVALID_POINTER;
  // A private copy, because the column names are folded in place below and the caller's record is
  // const.
  _TZ_ArchiveInfo info = *in;
  _TZ_Registration reg;
  std::memset(&reg, 0, sizeof reg);
  int status = registration_get_by_name(server->registry, info.archiving_table, &reg);
  if (status != 0) return sv_keep_code(server, status);
  SvTableName history_name{};
  if ((status = check_create(server, info, reg, &history_name)) != 0) return status;
  char16_t history_table[DB_QUALIFIED_NAME_LEN];
  sv_make_table_name(history_name.database, history_name.owner, history_name.table, history_table);
  int16_t count = 0;
  _DB_ColumnDefinition* defs = nullptr;
  // Used as an existence test: success means the name is taken. The column list itself is not
  // needed and is freed before the status is tested.
  status = DB_table_describe(server->conn, history_table, nullptr, &count, &defs);
  std::free(defs);
  if (status == 0) return TZE_TABLE_EXISTS;
  char16_t archiving_table[DB_QUALIFIED_NAME_LEN];
  qualified_name(reg, archiving_table);
  // All three names are folded before check_columns and the table's creation, so the check and the
  // new columns use the same spelling.
  for (char16_t* column : {info.from_date_column, info.to_date_column, info.rowid_column})
    sv_fold_name(server, column, TZ_ARCHIVE_COLUMN_LEN);
  if ((status = check_columns(server, archiving_table, info)) != 0) return status;

  // The table lock is taken before the transaction starts and released by hand on both later
  // paths, ahead of the undoing table_delete or the closing touches.
  ArchiveLock lock(server);
  if ((status = lock.take(reg.registration_id)) != 0) return status;
  DB_trans_updt_start(server->conn);
  status = DB_archive_create_history(server->conn, &reg, history_table, info.from_date_column,
                                     info.to_date_column);
  // A failure here needs no more than the rollback; the fuller undo below is for failures after
  // the history table was made.
  if (status != 0) {
    DB_trans_updt_rollback(server->conn);
    return sv_keep_xerr(server, status);
  }
  _TZ_Registration history;
  std::memset(&history, 0, sizeof history);
  bool archived = false, raster = false;
  status = make_history(server, info, reg, history_name, &history, &raster);
  if (status == 0) {
    // Set once make_history has succeeded; it tells the undo below that there is an archive row to
    // delete.
    archived = true;
    // The table is marked as archiving after its history is complete. The flag is set in the local
    // registration, which is then written back.
    reg.object_flags |= TZ_REG_ARCHIVING;
    status = Hubctl_Registry_Update_Def(server, &reg);
    if (status != 0) sv_keep_xerr(server, status);
  }
  // The commit runs only when the registry update succeeded; its own failure falls into the same
  // undo.
  if (status == 0 && (status = DB_trans_updt_commit(server->conn)) != 0) sv_keep_xerr(server, status);
  if (status != 0) {
    // The results of the undo calls below are dropped, so the caller gets the status of the
    // failure that started the undo.
    SvSavedError keep(server);
    DB_trans_updt_rollback(server->conn);
    // The archive row is committed apart: it goes before the history registration it names.
    if (archived) DB_archive_delete(server->conn, reg.registration_id);
    lock.release();
    if (raster) RasterColumn_remove_history(server, history_table);
    table_delete(server, history_table, 1);
    return status;
  }
  lock.release();
  if (history.object_flags & TZ_REG_LAYER) SM_layer_touch(server->shared, 0);
  // The archive is committed by now, so a failing touch is returned to the caller but undoes
  // nothing.
  return SM_archive_touch(server->shared, 0);
}

int state_archive_tables(srvr_info* server, int64_t earlier, int64_t later, time_t* archive_time) {
  if (server == nullptr || archive_time == nullptr) return TZE_INVALID_POINTER;
  *archive_time = 0;
  int status = sv_read_only(server);
  if (status != 0) return status;
  time_t when = 0;
  // One time is read up front and used for every table of the run. The caller sees it only on
  // success; on the error returns *archive_time stays 0.
  if ((status = SM_archive_get_time(server->shared, &when)) != 0) return sv_keep_xerr(server, status);
  // From here on each return, early or not, goes through the destructor that releases the locks
  // and frees the subqueries.
  ArchiveRun run(server);
  if ((status = run.lock_and_read(earlier, &run.earlier)) != 0) return status;
  if ((status = run.lock_and_read(later, &run.later)) != 0) return status;
  // A state range of one state holds no edits to archive.
  if (earlier == later) {
    *archive_time = when;
    return 0;
  }
  // Builds kinds '1', '2' and '3' of the subquery over the same range; the set is built once and
  // shared by the tables archived below.
  for (int i = 0; i < 3; ++i) {
    run.sq[i].kind = '1' + i;
    run.sq[i].bind = 1;
    status = DB_state_partial_sublineage_subquery(server->conn, &run.later, earlier, &run.sq[i]);
    if (status != 0) return sv_keep_xerr(server, status);
  }
  std::vector<_TZ_Registration> tables;
  if ((status = changed_archiving_tables(run, &tables)) != 0) return status;
  bool layers = false;  // a history layer's widened extent is read again by every session
  // Rights on the history tables are checked in a pass of its own before the transaction starts,
  // so a refusal on the last table leaves the earlier ones untouched.
  for (const _TZ_Registration& reg : tables) {
    _TZ_Registration history;
    if ((status = archive_get_history_registration(server, &reg, &history)) != 0) return status;
    layers = layers || (history.object_flags & TZ_REG_LAYER) != 0;
    if ((history.permissions & kArchiveRights) != kArchiveRights) {
      TZS_print_tzeerr(&server->errlog, 0, "%U lacks sufficent rights to archive on table %U.\n",
                       server->conn->current_user, reg.table_name);
      return sv_keep_code(server, TZE_NO_PERMISSIONS);
    }
  }
  DB_trans_def_start(server->conn);
  for (const _TZ_Registration& reg : tables) {
    status = DB_registered_table_archive_table(server->conn, &reg, when, run.sq);
    if (status != 0) {
      // The error is kept before the rollback, which also takes back the tables archived earlier
      // in this loop.
      sv_keep_xerr(server, status);
      DB_trans_updt_rollback(server->conn);
      return status;
    }
  }
  if ((status = DB_trans_def_commit(server->conn)) != 0) return sv_keep_xerr(server, status);
  if (layers) SM_layer_touch(server->shared, 0);
  *archive_time = when;
  return 0;
}

}  // extern "C"
