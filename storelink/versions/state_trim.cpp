// state_trim.cpp: trimming a chain of states in the delta tables, one transaction per attempt, retried on
// lock conflicts.
#include "versions/state_trim.h"

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/cli_record.h"
#include "core/object_naming.h"
#include "core/raster_version_hooks.h"
#include "core/raw_statements.h"
#include "core/statement.h"
#include "delta_tables.h"
#include "tze/tze_errlog.h"
#include "tze/tze_errors.h"

using U16 = std::u16string;

namespace {

constexpr int kAttempts = 5;
constexpr auto kPause = std::chrono::seconds(2);

struct Attempt {
  int status = 0;
  bool conflict = false;  // the failure was a lock conflict worth another attempt
};

// One attempt: every statement in one transaction, the last one committing it; a failure rolls it back.
Attempt S_execute_trim_sql(_DB_InstanceRecord* conn, const _TZ_Registration* reg, int64_t kept, const U16& adds,
                           const U16& deletes, const U16& relabel, const U16& removal) {
  struct Step {
    U16 sql;
    const char* what;
    bool kept, first, second;  // binds: the kept state, then the first and second list
    const U16* list1;
    const U16* list2;
  };
  char16_t rowid[DB_SQL_NAME_LEN];
  Attempt out;
  if ((out.status = db_sql_identifier(conn, reg->rowid_column, 1, rowid, DB_SQL_NAME_LEN)) != 0) return out;
  U16 raster;
  std::vector<int32_t> rasters;  // raster ids the removed adds rows held
  if ((out.status = dbv::raster_column_sql(conn, reg, &raster)) != 0) return out;
  const char* adds_kept = "Error when updating kept rows in adds table.\n";
  const char* deletes_kept = "Error when updating kept rows in deletes table.\n";
  const char* deletes_gone = "Error when deleting unneeded rows from the deletes table.\n";
  const Step steps[] = {
      // Rows of the relabelled states not deleted within them now belong to the kept state.
      {u"UPDATE " + adds + u" SET tze_state_id = ? WHERE tze_state_id = ANY (CAST(? AS bigint[])) AND (" + rowid +
           u", tze_state_id) NOT IN (SELECT d.tze_deletes_row_id, d.tze_state_id FROM " + deletes +
           u" d WHERE d.deleted_at = ANY (CAST(? AS bigint[])))",
       adds_kept, true, true, true, &relabel, &relabel},
      {u"DELETE FROM " + adds + u" WHERE tze_state_id = ANY (CAST(? AS bigint[]))",
       "Error when deleting unneeded rows from the adds table.\n", false, true, false, &removal, nullptr},
      // A version from outside deleted at more than one chain state (a state's delete record below one that
      // already hides the version, as the save's repair of duplicate rows leaves them) keeps one record: moved
      // to the kept state they would be the same record twice.
      {u"DELETE FROM " + deletes + u" x USING (SELECT CAST(? AS bigint[]) AS ids) c "
           u"WHERE x.deleted_at = ANY (c.ids) AND NOT (x.tze_state_id = ANY (c.ids)) AND EXISTS (SELECT 1 FROM " +
           deletes + u" y WHERE y.tze_state_id = x.tze_state_id AND y.tze_deletes_row_id = x.tze_deletes_row_id "
           u"AND y.deleted_at = ANY (c.ids) AND y.deleted_at < x.deleted_at)",
       deletes_kept, false, true, false, &relabel, nullptr},
      // Deletes made in the chain of rows from outside it count as made in the kept state.
      {u"UPDATE " + deletes + u" SET deleted_at = ? WHERE deleted_at = ANY (CAST(? AS bigint[])) AND NOT "
           u"(tze_state_id = ANY (CAST(? AS bigint[])))",
       deletes_kept, true, true, true, &relabel, &relabel},
      // Deletes made elsewhere of versions from the chain name the kept state as the row's state.
      {u"UPDATE " + deletes + u" SET tze_state_id = ? WHERE NOT (deleted_at = ANY (CAST(? AS bigint[]))) AND "
           u"tze_state_id = ANY (CAST(? AS bigint[]))",
       deletes_kept, true, true, true, &relabel, &relabel},
      {u"DELETE FROM " + deletes + u" WHERE deleted_at = ANY (CAST(? AS bigint[]))", deletes_gone, false, true, false,
       &removal, nullptr},
      {u"DELETE FROM " + deletes + u" WHERE tze_state_id = ANY (CAST(? AS bigint[]))", deletes_gone, false, true,
       false, &removal, nullptr},
  };
  const int last = int(sizeof steps / sizeof steps[0]) - 1;
  for (int i = 0; i <= last; ++i) {
    const Step& s = steps[i];
    if ((i == 1 || i == last) && !raster.empty()) {
      // The rasters of the adds rows about to go, read after the relabelling that keeps some of them; those no
      // row holds any more go before the last statement commits the attempt.
      int status = i == 1 ? dbv::gather_ids(conn, u"SELECT " + raster + u" FROM " + adds + u" WHERE tze_state_id = "
                                            u"ANY (CAST(? AS bigint[])) AND " + raster + u" IS NOT NULL",
                                            &removal, &rasters)
                          : db_hook_raster_release(conn, reg, rasters.data(), int(rasters.size()));
      if (status != 0) {
        const _DB_ExtendedError saved = conn->xerr;
        db_rollback_ddlsql(conn);
        conn->xerr = saved;
        out.status = status;
        return out;
      }
    }
    db::Statement st(conn);
    if (i == last) st.ends_transaction();
    st.prepare(s.sql);
    if (s.kept) st.bind(kept);
    if (s.first) st.bind(*s.list1);
    if (s.second) st.bind(*s.list2);
    int status = st.execute();
    if (status == 0) continue;
    const std::string id = std::to_string(kept);
    char16_t table[DB_QUALIFIED_NAME_LEN];
    DB_table_make_name(reg->database_name, reg->owner, reg->table_name, table);
    TZS_print_tzeerr(conn->errlog, 1, "DB_registered_table_trim_state (%U,%s) Execute Immediate error (%d).\n", table,
                     id.c_str(), st.record()->native_code);
    TZS_print_tzeerr(conn->errlog, 1, "%s", s.what);
    out.conflict = status == TZE_LOCK_CONFLICT || db_sqlstate_is(st.record()->sqlstate, "40001");
    const _DB_ExtendedError saved = conn->xerr;
    db_rollback_ddlsql(conn);
    conn->xerr = saved;
    out.status = dbv::delta_code(status);
    return out;
  }
  return out;
}

}  // namespace

extern "C" {

int DB_registered_table_trim_states(_DB_InstanceRecord* conn, const _TZ_Registration* reg, int64_t kept_state, int,
                                    int, const char16_t* relabel_list, const char16_t* removal_list) {
  if (conn == nullptr || reg == nullptr) return TZE_INVALID_POINTER;
  U16 adds, deletes, relabel, removal;
  int status = dbv::delta_table_names(conn, reg, nullptr, &adds, &deletes);
  if (status == 0) status = dbv::state_list_array(relabel_list, &relabel);
  if (status == 0) status = dbv::state_list_array(removal_list, &removal);
  if (status != 0) return status;
  // The XML documents of the dropped rows cannot be gathered on this database.
  if ((reg->object_flags & TZ_REG_XML) != 0) return TZE_NOT_IMPLEMENTED;
  if ((status = db_commit_ddlsql(conn)) != 0) return status;
  Attempt a;
  for (int i = 0; i < kAttempts; ++i) {
    a = S_execute_trim_sql(conn, reg, kept_state, adds, deletes, relabel, removal);
    if (a.status == 0 || !a.conflict) break;
    TZS_print_tzeerr(conn->errlog, 1, "DB_registered_table_trim_states, TZE error: %d DBMS Error: %d  %U\n", a.status,
                     conn->xerr.native_code, conn->xerr.message);
    TZS_print_tzeerr(conn->errlog, 1, "DB_registered_table_trim_states, sleeping, iteration (%d).\n", i);
    // No pause after the last attempt: nothing follows it.
    if (i + 1 < kAttempts) std::this_thread::sleep_for(kPause);
  }
  if (a.status != 0) {
    TZS_print_tzeerr(conn->errlog, 1, "DB_registered_table_trim_states, TZE error: %d DBMS Error: %d  %U\n", a.status,
                     conn->xerr.native_code, conn->xerr.message);
    return a.status;
  }
  return 0;
}

}  // extern "C"
