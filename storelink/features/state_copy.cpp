// state_copy.cpp: row versions moved between states by set statements over the adds and deletes tables.
// Listed rows travel as one bound integer array instead of a temporary log file, so nothing is left to clean
// up when a statement fails.
#include "features/state_copy.h"

#include <functional>

#include "core/db_services.h"
#include "raster_versions.h"
#include "state_edits.h"
#include "tze/tze_errors.h"

using state_edits::U16;

namespace {

constexpr char kCopy[] = "DB_registered_table_copy_changes";
constexpr char kRows[] = "DB_registered_table_copy_state_rows";
constexpr char kRestore[] = "DB_registered_table_restore_rows";
constexpr char kLineage[] = "DB_registered_table_restore_rows_from_lineage_by_rowid";

// Both deletes of a restore run in one statement, from one reading of the two tables.
const U16 kCount = u"SELECT (SELECT count(*) FROM gone) + (SELECT count(*) FROM undone)";

bool empty(const char16_t* s) { return s == nullptr || s[0] == 0; }

int check_ids(const int32_t* rowids, int count) {
  if (count < 0) return TZE_INVALID_PARAM_VALUE;
  if (count > 0 && rowids == nullptr) return TZE_INVALID_POINTER;
  return 0;
}

using Bind = std::function<void(db::Statement&)>;

// A restore's one statement (`sql`) over both tables: the rasters of the adds rows that `candidates` selects are
// gathered first, and those no row keeps afterwards are released.
int restore(_DB_InstanceRecord* conn, const _TZ_Registration* reg, const state_edits::Table& t, const char* who,
            int64_t state, const U16& candidates, const Bind& bind_candidates, const U16& sql, const Bind& bind) {
  raster_versions::Rasters rasters;
  int status = raster_versions::open(conn, reg, &rasters);
  if (status == 0)
    status = raster_versions::gather(conn, &rasters, u"SELECT " + rasters.column + u" FROM " + t.A + candidates,
                                     bind_candidates);
  if (status == 0)
    status = state_edits::run(conn, who, t.B, state, "Error when removing rows from the adds and deletes tables",
                              sql, bind);
  if (status == 0) status = raster_versions::release(conn, reg, &rasters);
  return status;
}

}  // namespace

extern "C" {

int DB_registered_table_copy_changes(_DB_InstanceRecord* conn, const _TZ_Registration* reg, int64_t target, int,
                                     const char16_t* deletes_lineage, const char16_t* changed,
                                     const char16_t* adds_lineage) {
  if (deletes_lineage == nullptr || changed == nullptr || adds_lineage == nullptr) return TZE_INVALID_POINTER;
  if (empty(deletes_lineage) || empty(changed) || empty(adds_lineage)) return TZE_INVALID_PARAM_VALUE;
  state_edits::Table t;
  if (int status = state_edits::open_table(conn, reg, &t); status != 0) return status;
  const U16 ch = changed, dl = deletes_lineage, al = adds_lineage;
  auto bind_target = [&](db::Statement& st) { st.bind(target); };
  // The live versions of the changed states: an update there leaves its new version, a delete none.
  U16 adds = u"INSERT INTO " + t.A + u" (" + t.list() + u",TZE_STATE_ID) SELECT " + t.list(u"a") +
             u",CAST(? AS bigint) FROM " + t.A + u" a WHERE a.TZE_STATE_ID IN (" + ch +
             u") AND NOT EXISTS (SELECT TZE_DELETES_ROW_ID,TZE_STATE_ID FROM " + t.D + u" d WHERE DELETED_AT IN (" +
             ch + u") AND a.TZE_STATE_ID = d.TZE_STATE_ID AND a." + t.R + u" = d.TZE_DELETES_ROW_ID)";
  // Each row deleted (or replaced) in a changed state is deleted at the receiver in the version it sees; so is
  // a row the changed states wrote under an id the receiver holds too (an earlier merge or copy put it on both
  // sides), whose version from the changed states replaces the receiver's.
  U16 deletes = u"INSERT INTO " + t.D + u" (TZE_STATE_ID,TZE_DELETES_ROW_ID,DELETED_AT) SELECT a.TZE_STATE_ID, "
                u"d.TZE_DELETES_ROW_ID,CAST(? AS bigint) FROM (SELECT a2." + t.R + u" AS r,a2.TZE_STATE_ID FROM " +
                t.A + u" a2 WHERE a2.TZE_STATE_ID IN (" + al +
                u") AND NOT EXISTS (SELECT TZE_DELETES_ROW_ID,TZE_STATE_ID FROM " + t.D +
                u" d2 WHERE d2.DELETED_AT IN (" + dl + u") AND a2.TZE_STATE_ID = d2.TZE_STATE_ID AND a2." + t.R +
                u" = d2.TZE_DELETES_ROW_ID ) UNION ALL SELECT b." + t.R + u",0 FROM " + t.B +
                u" b WHERE NOT EXISTS (SELECT TZE_DELETES_ROW_ID,TZE_STATE_ID FROM " + t.D +
                u" d3 WHERE d3.DELETED_AT IN (" + dl + u") AND b." + t.R +
                u" = d3.TZE_DELETES_ROW_ID)) a, (SELECT TZE_DELETES_ROW_ID FROM " + t.D + u" WHERE DELETED_AT IN (" + ch +
                u") UNION SELECT a3." + t.R + u" FROM " + t.A + u" a3 WHERE a3.TZE_STATE_ID IN (" + ch +
                u")) d WHERE a.r = d.TZE_DELETES_ROW_ID";
  int status = state_edits::run(conn, kCopy, t.B, target, "Error when copying rows into the adds table.", adds,
                                bind_target);
  if (status == 0)
    status = state_edits::run(conn, kCopy, t.B, target, "Error when copying deletes into the deletes table.",
                              deletes, bind_target);
  if (status == 0) status = db_transaction_commit(conn);
  return status == 0 ? 0 : state_edits::undo(conn, status);
}

int DB_registered_table_copy_state_rows(_DB_InstanceRecord* conn, const _TZ_Registration* reg, int64_t source,
                                        const char16_t* source_lineage, int64_t, int64_t target,
                                        const char16_t* target_lineage, int64_t, const int32_t* rowids,
                                        int count) {
  if (source_lineage == nullptr || target_lineage == nullptr) return TZE_INVALID_POINTER;
  if (empty(source_lineage) || empty(target_lineage)) return TZE_INVALID_PARAM_VALUE;
  if (int status = check_ids(rowids, count); status != 0) return status;
  state_edits::Table t;
  if (int status = state_edits::open_table(conn, reg, &t); status != 0) return status;
  if (count == 0) return 0;
  const U16 sl = source_lineage, tl = target_lineage, ids = state_edits::array_text(rowids, count);
  // The source's versions of the listed rows, read before the target changes: when the source lies below the
  // target, the target's edits are part of what it sees. Rows whose version the source takes from the target
  // itself are already the target's.
  U16 take = u"CREATE TEMP TABLE tze_copy_rows ON COMMIT DROP AS SELECT " + t.list(u"v") + u" FROM (" +
             state_edits::visible_rows(t, sl) + u") v WHERE v." + t.R +
             u" = ANY (CAST(? AS integer[])) AND v.TZE_STATE_ID <> ?";
  const U16 listed = u" IN (SELECT c." + t.R + u" FROM tze_copy_rows c)";
  U16 drop = u"DELETE FROM " + t.A + u" WHERE TZE_STATE_ID = ? AND " + t.R + listed;
  U16 hide = u"INSERT INTO " + t.D + u" (TZE_STATE_ID,TZE_DELETES_ROW_ID,DELETED_AT) SELECT v.TZE_STATE_ID, v." + t.R +
             u", CAST(? AS bigint) FROM (" + state_edits::visible_rows(t, tl) + u") v WHERE v." + t.R + listed;
  U16 copy = u"INSERT INTO " + t.A + u" (" + t.list() + u",TZE_STATE_ID) SELECT " + t.list(u"c") +
             u", CAST(? AS bigint) FROM tze_copy_rows c";
  auto bind_target = [&](db::Statement& st) { st.bind(target); };
  raster_versions::Rasters rasters;
  int status = raster_versions::open(conn, reg, &rasters);
  if (status == 0)
    status = state_edits::run(conn, kRows, t.B, source, "Error when reading the rows the source state sees.", take,
                              [&](db::Statement& st) { st.bind(ids).bind(target); });
  // The rasters of the target's versions that the copy replaces.
  if (status == 0)
    status = raster_versions::gather(conn, &rasters,
                                     u"SELECT " + rasters.column + u" FROM " + t.A + u" WHERE TZE_STATE_ID = ? AND " +
                                         t.R + listed,
                                     bind_target);
  if (status == 0)
    status = state_edits::run(conn, kRows, t.B, target, "Error when deleting new rows before copy between states.",
                              drop, bind_target);
  if (status == 0)
    status = state_edits::run(conn, kRows, t.B, target, "Error when adding delete entries for copy between states.",
                              hide, bind_target);
  if (status == 0)
    status = state_edits::run(conn, kRows, t.B, target, "Error when copying rows between states.", copy, bind_target);
  if (status == 0) status = raster_versions::release(conn, reg, &rasters);
  if (status == 0) status = db_transaction_commit(conn);
  return status == 0 ? 0 : state_edits::undo(conn, status);
}

int DB_registered_table_restore_rows(_DB_InstanceRecord* conn, const _TZ_Registration* reg, int64_t state,
                                     const int32_t* rowids, int count) {
  if (int status = check_ids(rowids, count); status != 0) return status;
  state_edits::Table t;
  if (int status = state_edits::open_table(conn, reg, &t); status != 0) return status;
  if (count == 0) return 0;
  U16 sql = u"WITH gone AS (DELETE FROM " + t.A + u" WHERE TZE_STATE_ID = ? AND " + t.R +
            u" = ANY (CAST(? AS integer[])) RETURNING 1), undone AS (DELETE FROM " + t.D +
            u" WHERE DELETED_AT = ? AND TZE_DELETES_ROW_ID = ANY (CAST(? AS integer[])) RETURNING 1) " + kCount;
  const U16 ids = state_edits::array_text(rowids, count);
  return restore(conn, reg, t, kRestore, state,
                 u" WHERE TZE_STATE_ID = ? AND " + t.R + u" = ANY (CAST(? AS integer[]))",
                 [&](db::Statement& st) { st.bind(state).bind(ids); }, sql,
                 [&](db::Statement& st) { st.bind(state).bind(ids).bind(state).bind(ids); });
}

int DB_registered_table_restore_rows_from_lineage_by_rowid(_DB_InstanceRecord* conn, const _TZ_Registration* reg,
                                                           int64_t state, int64_t lineage_name, const int32_t* rowids,
                                                           int count) {
  if (int status = check_ids(rowids, count); status != 0) return status;
  state_edits::Table t;
  if (int status = state_edits::open_table(conn, reg, &t); status != 0) return status;
  if (count == 0) return 0;
  // Each listed row's latest event in the lineage (state ids grow along a lineage): the adds row written there,
  // or the delete record made there. Both tables are changed from the same reading.
  U16 sql = u"WITH lin AS (SELECT lineage_id FROM tze.state_lineages WHERE lineage_name = ? AND lineage_id <= ?), "
            u"ids AS (SELECT unnest(CAST(? AS integer[])) AS r), "
            u"ev AS (SELECT a." + t.R + u" AS r, a.TZE_STATE_ID AS s FROM " + t.A +
            u" a WHERE a." + t.R + u" IN (SELECT r FROM ids) AND a.TZE_STATE_ID IN (SELECT lineage_id FROM lin) "
            u"UNION ALL SELECT d.TZE_DELETES_ROW_ID, d.DELETED_AT FROM " + t.D +
            u" d WHERE d.TZE_DELETES_ROW_ID IN (SELECT r FROM ids) AND d.DELETED_AT IN (SELECT lineage_id FROM lin)), "
            u"latest AS (SELECT r, MAX(s) AS s FROM ev GROUP BY r), "
            u"gone AS (DELETE FROM " + t.A + u" WHERE (" + t.R +
            u", TZE_STATE_ID) IN (SELECT r, s FROM latest) RETURNING 1), undone AS (DELETE FROM " + t.D +
            u" WHERE (TZE_DELETES_ROW_ID, DELETED_AT) IN (SELECT r, s FROM latest) RETURNING 1) " + kCount;
  const U16 ids = state_edits::array_text(rowids, count);
  // Every adds row of the listed rows is a candidate: those the restore leaves keep their rasters.
  return restore(conn, reg, t, kLineage, state, u" WHERE " + t.R + u" = ANY (CAST(? AS integer[]))",
                 [&](db::Statement& st) { st.bind(ids); }, sql,
                 [&](db::Statement& st) { st.bind(lineage_name).bind(state).bind(ids); });
}

}  // extern "C"
