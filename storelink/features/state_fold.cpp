// state_fold.cpp: edits of states folded into the base table by set statements over the business, adds and
// deletes tables, each operation one transaction that a failure rolls back whole.
#include "features/state_fold.h"

#include <functional>
#include <vector>

#include "core/db_services.h"
#include "raster_versions.h"
#include "state_edits.h"
#include "tze/tze_errors.h"
#include "tze/tze_string.h"

using state_edits::U16;

namespace {

constexpr char kBase[] = "DB_registered_table_make_state_base";
constexpr char kSave[] = "DB_registered_table_save_to_base";
constexpr char kSingle[] = "DB_registered_table_make_single_version";

// The lineage's ids as the subquery record selects them, its markers bound in the order lineage name, state
// id, lower id; state 0 is the base and never one of the saved states.
int lineage_ids(_DB_InstanceRecord* conn, const _DB_LineageSubquery* sq, std::vector<int64_t>* ids) {
  db::Statement st(conn);
  st.prepare(sq->text);
  if (sq->bind) {
    const int64_t values[3] = {sq->lineage_name, sq->state_id, sq->lower_state_id};
    int markers = 0;
    for (const char16_t* p = sq->text; *p != 0; ++p) markers += *p == u'?';
    if (markers > 3) return TZE_INVALID_PARAM_VALUE;
    for (int i = 0; i < markers; ++i) st.bind(values[i]);
  }
  return st.for_each_row([&] {
    if (int64_t id = st.int64(1); id > 0) ids->push_back(id);
    return 0;
  });
}

// Branches keep their own versions of rows that have just become base rows: each adds row of a row id the
// base table holds, with no delete record of the base row in its state's lineage, gets one at its own state,
// which every state below inherits. The record pairs with the adds row it guards, so undoing that state's edit
// of the row (a restore) takes both. Run once the folded states' delta rows are gone.
U16 duplicate_repair(const state_edits::Table& t) {
  return u"INSERT INTO " + t.D + u" (TZE_STATE_ID,TZE_DELETES_ROW_ID,DELETED_AT) SELECT DISTINCT 0, a." + t.R +
         u", a.TZE_STATE_ID FROM " + t.A + u" a JOIN tze.states s ON s.state_id = a.TZE_STATE_ID WHERE EXISTS "
         u"(SELECT 1 FROM " + t.B + u" b WHERE b." + t.R + u" = a." + t.R + u") AND NOT EXISTS (SELECT 1 FROM " + t.D +
         u" d JOIN tze.state_lineages sl ON sl.lineage_id = d.DELETED_AT WHERE sl.lineage_name = s.lineage_name "
         u"AND sl.lineage_id <= s.state_id AND d.TZE_STATE_ID = 0 AND d.TZE_DELETES_ROW_ID = a." + t.R + u")";
}

// Delete records naming a version of the lineage name its base row once the version becomes one: where the same
// state already holds a record of that base row (or of another lineage version of the row), the record would
// be the same twice and goes instead.
U16 drop_repointed_twins(const state_edits::Table& t, const U16& lin) {
  return u"DELETE FROM " + t.D + u" x WHERE x.TZE_STATE_ID IN (" + lin + u") AND x.TZE_STATE_ID <> 0 AND EXISTS "
         u"(SELECT 1 FROM " + t.D + u" y WHERE y.TZE_DELETES_ROW_ID = x.TZE_DELETES_ROW_ID AND y.DELETED_AT = "
         u"x.DELETED_AT AND (y.TZE_STATE_ID = 0 OR (y.TZE_STATE_ID < x.TZE_STATE_ID AND y.TZE_STATE_ID IN (" + lin +
         u"))))";
}

// The rasters a fold may release, read before it: those of the base rows deleted in the lineage `lin` and, with
// a condition `adds` on alias a, of the adds rows it picks. bind() binds the markers of both, in order. A table
// without a raster column reads nothing.
int gather_folded(_DB_InstanceRecord* conn, const state_edits::Table& t, const U16& lin, const U16& adds,
                  const std::function<void(db::Statement&)>& bind, raster_versions::Rasters* r) {
  if (!r->any()) return 0;
  U16 sql = u"SELECT b." + r->column + u" FROM " + t.B + u" b WHERE b." + t.R +
            u" IN (SELECT d.TZE_DELETES_ROW_ID FROM " + t.D + u" d WHERE d.DELETED_AT IN (" + lin + u"))";
  if (!adds.empty()) sql += u" UNION SELECT a." + r->column + u" FROM " + t.A + u" a WHERE " + adds;
  return raster_versions::gather(conn, r, sql, bind);
}

}  // namespace

extern "C" {

int DB_registered_table_make_state_base(_DB_InstanceRecord* conn, const _TZ_Registration* reg, int64_t state, int,
                                        int, const char16_t* lineage, const char16_t* folded) {
  if (lineage == nullptr || folded == nullptr) return TZE_INVALID_POINTER;
  if (lineage[0] == 0 || folded[0] == 0) return TZE_INVALID_PARAM_VALUE;
  state_edits::Table t;
  if (int status = state_edits::open_table(conn, reg, &t); status != 0) return status;
  const U16 lin = lineage, fo = folded;
  raster_versions::Rasters rasters;
  int status = raster_versions::open(conn, reg, &rasters);
  // Compress mode keeps every other access out until the transaction ends; a lock not granted ends the fold,
  // which would otherwise run unserialised.
  if (conn->compress_mode)
    for (const U16* name : {&t.B, &t.A, &t.D})
      if (status == 0)
        status = state_edits::run(conn, kBase, t.B, state, "Error when locking the table.",
                                  u"LOCK TABLE " + *name + u" IN ACCESS EXCLUSIVE MODE");
  auto bind_state = [&](db::Statement& st) { st.bind(state); };
  // The rasters of the base rows deleted in the lineage and of the folded states' adds rows.
  if (status == 0)
    status = gather_folded(conn, t, lin, u"a.TZE_STATE_ID IN (" + fo + u") OR a.TZE_STATE_ID = ?", bind_state,
                           &rasters);
  if (status == 0)
    status = state_edits::run(conn, kBase, t.B, state, "Error when deleting replaced rows from base table.",
                              u"DELETE FROM " + t.B + u" WHERE " + t.R + u" IN (SELECT DISTINCT TZE_DELETES_ROW_ID FROM " +
                                  t.D + u" WHERE DELETED_AT IN (" + lin + u"))");
  if (status == 0)
    status = state_edits::run(conn, kBase, t.B, state, "Error when copying rows between states.",
                              u"INSERT INTO " + t.B + u" (" + t.list() + u") SELECT " + t.list(u"a") + u" FROM " + t.A +
                                  u" a WHERE a.TZE_STATE_ID IN (" + lin + u") AND NOT EXISTS (SELECT * FROM " + t.D +
                                  u" d WHERE a." + t.R + u" = d.TZE_DELETES_ROW_ID AND a.TZE_STATE_ID = d.TZE_STATE_ID "
                                  u"AND EXISTS(" + lin + u" AND d.DELETED_AT=l.lineage_id))");
  if (status == 0)
    status = state_edits::run(conn, kBase, t.B, state, "Error when deleting unneeded rows from adds table.",
                              u"DELETE FROM " + t.A + u" WHERE tze_state_id IN (" + fo + u") OR tze_state_id = ?",
                              bind_state);
  if (status == 0)
    status = state_edits::run(conn, kBase, t.B, state, "Error when deleting unneeded rows from deletes table.",
                              u"DELETE FROM " + t.D + u" WHERE deleted_at IN (" + fo + u") OR deleted_at = ?",
                              bind_state);
  if (status == 0)
    status = state_edits::run(conn, kBase, t.B, state, "Error when updating rows in deletes table.",
                              drop_repointed_twins(t, lin));
  if (status == 0)
    status = state_edits::run(conn, kBase, t.B, state, "Error when updating rows in deletes table.",
                              u"UPDATE " + t.D + u" SET TZE_STATE_ID = 0 WHERE TZE_STATE_ID IN (" + lin + u")");
  if (status == 0)
    status = state_edits::run(conn, kBase, t.B, state, "Error when creating missing deletes entries.",
                              duplicate_repair(t));
  if (status == 0) status = raster_versions::release(conn, reg, &rasters);
  if (status == 0) status = db_transaction_commit(conn);
  return status == 0 ? 0 : state_edits::undo(conn, status);
}

int DB_registered_table_save_to_base(_DB_InstanceRecord* conn, const _TZ_Registration* reg, int64_t state, int64_t,
                                     const _DB_LineageSubquery* sq, const char16_t*, const _DB_LineageSubquery*) {
  if (sq == nullptr || sq->text == nullptr) return TZE_INVALID_POINTER;
  state_edits::Table t;
  if (int status = state_edits::open_table(conn, reg, &t); status != 0) return status;
  std::vector<int64_t> ids;
  if (int status = lineage_ids(conn, sq, &ids); status != 0) return state_edits::undo(conn, status);
  if (ids.empty()) return 0;
  const U16 L = state_edits::array_text(ids);
  const U16 lin = u"SELECT unnest(CAST(? AS bigint[]))";
  auto bind_l = [&](int n) {
    return [&, n](db::Statement& st) {
      for (int i = 0; i < n; ++i) st.bind(L);
    };
  };
  const U16 live = u"SELECT " + t.list(u"a") + u" " + state_edits::live_adds(t, lin);
  U16 set;
  for (const U16& c : t.cols)
    if (c != t.R) set += (set.empty() ? u"" : u",") + c + u" = v." + c;
  struct Step {
    const char* what;
    U16 sql;
    int lists;
  };
  std::vector<Step> steps = {
      // Rows deleted in the lineage and not written again there.
      {"DB_registered_table_save_to_base: Error writing deletes to base table, rc = %d\n\n",
       u"DELETE FROM " + t.B + u" b WHERE EXISTS (SELECT 1 FROM " + t.D +
           u" d WHERE d.TZE_STATE_ID = 0 AND d.TZE_DELETES_ROW_ID = b." + t.R + u" AND d.DELETED_AT IN (" + lin +
           u")) AND NOT EXISTS (SELECT 1 FROM (" + live + u") v WHERE v." + t.R + u" = b." + t.R + u")",
       3},
      // Rows whose live version in the lineage replaces the base row, written over it in place.
      {"DB_registered_table_save_to_base: Error writing updates to base table, rc = %d\n\n",
       set.empty() ? U16()
                   : u"UPDATE " + t.B + u" b SET " + set + u" FROM (" + live + u") v WHERE b." + t.R + u" = v." + t.R,
       2},
      // New rows, and updated rows whose base row is gone.
      {"DB_registered_table_save_to_base: Error writing inserts to base table, rc = %d\n\n",
       u"INSERT INTO " + t.B + u" (" + t.list() + u") SELECT " + t.list(u"v") + u" FROM (" + live +
           u") v WHERE NOT EXISTS (SELECT 1 FROM " + t.B + u" b WHERE b." + t.R + u" = v." + t.R + u")",
       2},
      // Delete records made below the lineage of its versions now hide the base row those versions became.
      {"DB_registered_table_save_to_base: Error creating missing deletes entries, rc = %d\n\n",
       drop_repointed_twins(t, lin), 2},
      {"DB_registered_table_save_to_base: Error creating missing deletes entries, rc = %d\n\n",
       u"UPDATE " + t.D + u" SET TZE_STATE_ID = 0 WHERE TZE_STATE_ID IN (" + lin + u") AND DELETED_AT NOT IN (" + lin +
           u")",
       2},
      {"DB_registered_table_save_to_base: Error deleting from adds table, rc = %d\n\n",
       u"DELETE FROM " + t.A + u" WHERE TZE_STATE_ID IN (" + lin + u")", 1},
      {"DB_registered_table_save_to_base: Error deleting from deletes table, rc = %d\n\n",
       u"DELETE FROM " + t.D + u" WHERE DELETED_AT IN (" + lin + u")", 1},
      {"DB_registered_table_save_to_base: Error creating missing deletes entries, rc = %d\n\n", duplicate_repair(t), 0},
  };
  // The rasters of the base rows the lineage deleted or replaced and of the lineage's adds rows.
  raster_versions::Rasters rasters;
  int status = raster_versions::open(conn, reg, &rasters);
  if (status == 0) status = gather_folded(conn, t, lin, u"a.TZE_STATE_ID IN (" + lin + u")", bind_l(2), &rasters);
  if (status != 0) return state_edits::undo(conn, status);
  for (const Step& s : steps) {
    if (s.sql.empty()) continue;
    status = state_edits::run(conn, kSave, t.B, state, "", s.sql, bind_l(s.lists));
    if (status != 0) {
      TZS_print_tzeerr(conn->errlog, 1, s.what, status);
      return state_edits::undo(conn, status);
    }
  }
  if ((status = raster_versions::release(conn, reg, &rasters)) != 0) return state_edits::undo(conn, status);
  return 0;
}

int DB_registered_table_make_single_version(_DB_InstanceRecord* conn, const _TZ_Registration* reg, int64_t state,
                                            int64_t lineage_name) {
  state_edits::Table t;
  if (int status = state_edits::open_table(conn, reg, &t); status != 0) return status;
  const U16 lin = u"SELECT l.lineage_id FROM tze.state_lineages l WHERE l.lineage_name = ? AND l.lineage_id <= ?";
  auto bind_lin = [&](int n) {
    return [&, n](db::Statement& st) {
      for (int i = 0; i < n; ++i) st.bind(lineage_name).bind(state);
    };
  };
  // The rasters of the base rows the lineage deleted: those no adds row holds go with them.
  raster_versions::Rasters rasters;
  int status = raster_versions::open(conn, reg, &rasters);
  if (status == 0) status = gather_folded(conn, t, lin, U16(), bind_lin(1), &rasters);
  if (status == 0)
    status = state_edits::run(conn, kSingle, t.B, state, "Error when deleting replaced rows from base table.",
                              u"DELETE FROM " + t.B + u" WHERE " + t.R + u" IN (SELECT d.TZE_DELETES_ROW_ID FROM " +
                                  t.D + u" d WHERE d.DELETED_AT IN (" + lin + u"))",
                              bind_lin(1));
  if (status == 0)
    status = state_edits::run(conn, kSingle, t.B, state, "Error when inserting the lineage's rows into base table.",
                              u"INSERT INTO " + t.B + u" (" + t.list() + u") SELECT " + t.list(u"a") + u" " +
                                  state_edits::live_adds(t, lin),
                              bind_lin(2));
  if (status == 0) status = raster_versions::release(conn, reg, &rasters);
  return status == 0 ? 0 : state_edits::undo(conn, status);
}

}  // extern "C"
