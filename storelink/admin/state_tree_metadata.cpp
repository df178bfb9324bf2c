// state_tree_metadata.cpp: diagnose and repair of the state tree's own tables: versions, states, lineage entries
// and modified marks that name states which no longer exist.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "state_tree_common.h"
#include "admin/state_tree_repair.h"
#include "core/object_naming.h"
#include "core/raw_statements.h"
#include "core/statement.h"
#include "instance/instance_checks.h"
#include "schema/registration_lookup.h"
#include "tze/tze_errlog.h"
#include "tze/tze_errors.h"
#include "versions/versions.h"

namespace {

using U16 = std::u16string;

// Picks the query that read_check runs, and with it the meaning of the two columns in Rows. The
// first four values look for ids absent from the states table; kUnreachable tests version names
// instead, so a version it returns may well have a valid state.
enum Check { kVersions, kStates, kLineages, kMarks, kUnreachable };

// The rows of one check: two 64-bit columns each.
struct Rows {
  // Parallel columns: a[i] and b[i] belong to the same row. What they hold follows the query's
  // select list, for example version id and state id for kVersions, but state id and registration
  // id for kMarks.
  std::vector<int64_t> a, b;
  size_t size() const { return a.size(); }
};

// Reads the whole result into memory and then commits, so callers can run their own statements
// while they walk the rows. The status returned is that of the fetch.
int read_check(_DB_InstanceRecord* conn, Check check, Rows* rows) {
  const dbadmin::Names n(conn);
  // Begins with a space because it is appended straight after a column name, as in "WHERE
  // state_id" + missing. Under SQL's NOT IN rule a null id is not reported as long as the states
  // table has rows.
  const U16 missing = u" NOT IN   (SELECT state_id FROM " + n.states + u")";
  U16 sql;
  switch (check) {
    case kVersions: sql = u"SELECT version_id,state_id FROM   " + n.versions + u" WHERE  state_id" + missing; break;
    case kStates: sql = u"SELECT state_id,parent_state_id FROM   " + n.states + u" WHERE  parent_state_id" + missing; break;
    case kLineages: sql = u"SELECT lineage_id,lineage_name FROM   " + n.lineages + u" WHERE  lineage_id" + missing; break;
    case kMarks: sql = u"SELECT state_id,registration_id FROM   " + n.mvtables + u" WHERE  state_id" + missing; break;
    // Versions whose name holds a "." outside double quotes: every qualified name is split there, so no request
    // reaches them (an earlier release let them be made).
    case kUnreachable:
      sql = u"SELECT version_id,state_id FROM   " + n.versions + u" WHERE  tze.version_name_splits(name)";
      break;
  }
  db::Statement st(conn);
  st.prepare(sql + u" ORDER BY 1, 2");  // a report that reads the same on every run
  std::vector<int64_t>* cols[3] = {&rows->a, &rows->b, nullptr};
  int status = dbadmin::S_select_ids_into_arrays(st, 2, cols);
  db_commit_ddlsql(conn);
  return status;
}

// The null test has to come first because the next line reads conn->current_user. Only an answer
// of exactly 1 passes the administrator test, so an error code from that call refuses as well.
// Callbacks are installed only after both tests.
int prepare(_DB_InstanceRecord* conn, int callbacks) {
  if (conn == nullptr) return TZE_INVALID_POINTER;
  if (DB_instance_user_is_tze_admin(conn, conn->current_user) != 1) return TZE_NO_PERMISSIONS;
  dbadmin::install_clean_callbacks(conn, callbacks);
  return 0;
}

// The %lld format needs a long long, while int64_t is a plain long on some platforms.
long long ll(int64_t v) { return static_cast<long long>(v); }

std::string qualified(const char16_t* owner, const char16_t* name) {
  return dbadmin::narrow(owner) + "." + dbadmin::narrow(name);
}

// The two halves compare differently: the owner goes through the connection's name rule, while the
// name must match DEFAULT character for character.
bool is_default_version(_DB_InstanceRecord* conn, const _TZ_VersionInfo& v) {
  return db_name_equal(conn, v.owner, u"tze") && U16(v.name) == u"DEFAULT";
}

// Moves each version of a missing state to its parent version's state (the default version to state 0). A failed
// move ends this step only.
void repair_versions(_DB_InstanceRecord* conn, const Rows& rows) {
  TZ_ERRLOG* log = conn->errlog;
  if (rows.size() == 0) TZS_print_tzeerr(log, 0, "All versions already reference valid states.\n");
  for (size_t i = 0; i < rows.size(); ++i) {
    _TZ_VersionInfo v{};
    if (DB_version_get_by_id(conn, int32_t(rows.a[i]), &v) != 0) {
      TZS_print_tzeerr(log, 0, "Unable to fetch version description for version %lld.\n", ll(rows.a[i]));
      continue;
    }
    // Stays 0 for the default version; the other branch replaces it with the parent's state.
    int64_t target = 0;
    if (is_default_version(conn, v)) {
      // A default version that is listed as broken while already at state 0 means that state 0
      // itself is missing, so moving it there would change nothing.
      if (v.state_id == 0) {
        TZS_print_tzeerr(log, 0, "No base state id found!  Contact MOLV support.\n");
        continue;
      }
    } else {
      // The parent is fetched inside the loop, so one moved earlier shows its new state. Say
      // versions 5 and 9 both sit on missing state 40, 9 is a child of 5, and 5's parent is at 12:
      // version 5 moves to 12, then 9 follows it to 12. With the ids the other way round, the
      // child comes first, still sees 40 and is skipped until another run.
      _TZ_VersionInfo parent{};
      if (DB_version_get_by_id(conn, v.parent_version_id, &parent) != 0) {
        TZS_print_tzeerr(log, 0,
                         "Version %U.%U references state %lld, which does not exist, nor does its parent version "
                         "exist.\n",
                         v.owner, v.name, ll(v.state_id));
        continue;
      }
      // rows.b holds the missing states found by the check, so a lookup there tells whether the
      // parent's state is usable without another query.
      if (std::find(rows.b.begin(), rows.b.end(), parent.state_id) != rows.b.end()) {
        TZS_print_tzeerr(log, 0,
                         "Version %U.%U references state %lld, which does not exist, nor does its parent version "
                         "have a valid state id\n",
                         v.owner, v.name, ll(v.state_id));
        continue;
      }
      target = parent.state_id;
    }
    int status = DB_sp_versions_def_change_state(conn, &v, target, 0);
    if (status != 0) {
      TZS_print_tzeerr(log, 0,
                       "Unable to repair version %U.%U's state: attempted a change from %lld to %lld, but failed with "
                       "%d.\n",
                       v.owner, v.name, ll(v.state_id), ll(target), status);
      // There is no return value, so the failure shows only in the log and the caller goes on to
      // its next step.
      return;
    }
    TZS_print_tzeerr(log, 0, "Repaired version %U.%U's state from %lld to %lld.\n", v.owner, v.name, ll(v.state_id),
                     ll(target));
  }
}

// Removes the versions no qualified name reaches (kUnreachable), each logged; the versions made from one forget
// their parent. Their states stay (a compress takes those no version keeps). All in one transaction.
int remove_unreachable_versions(_DB_InstanceRecord* conn) {
  TZ_ERRLOG* log = conn->errlog;
  Rows rows;
  if (int status = read_check(conn, kUnreachable, &rows); status != 0) return status;
  const dbadmin::Names n(conn);
  for (size_t i = 0; i < rows.size(); ++i) {
    _TZ_VersionInfo v{};
    // Logged ahead of the delete, while the owner and name can still be read.
    if (DB_version_get_by_id(conn, int32_t(rows.a[i]), &v) == 0)
      TZS_print_tzeerr(log, 0, "Removing version %U.%U, whose name no request can reach.\n", v.owner, v.name);
  }
  int removed = 0;
  // Has to run before the delete: children are found by joining to the parent's row, which is gone
  // afterwards. They match on parent name and owner, not on the parent id. The false argument
  // leaves the transaction open, and the true of the delete commits both statements.
  int status = dbadmin::execute_counted(
      conn, u"UPDATE " + n.versions + u" c SET parent_name = NULL, parent_owner = NULL, parent_version_id = NULL "
            u"FROM " + n.versions + u" p WHERE tze.version_name_splits(p.name) AND c.parent_name = p.name "
            u"AND c.parent_owner = p.owner", false, "Unable to clear the parent of versions made from unreachable ones",
      &removed);
  if (status == 0)
    status = dbadmin::execute_counted(conn, u"DELETE FROM " + n.versions + u" WHERE  tze.version_name_splits(name)",
                                      true, "Unable to remove versions whose names no request can reach", &removed);
  if (status != 0) return status;
  TZS_print_tzeerr(log, 0, "%d versions whose names no request can reach removed.\n", removed);
  return 0;
}

}  // namespace

extern "C" {

// Runs the five checks in turn and writes a paragraph for each. Faults found do not change the
// result, which is 0 once every check could be read. A check that cannot be read ends the report
// there, with the earlier paragraphs already written.
int DB_instance_state_tree_diagnose_metadata(_DB_InstanceRecord* conn, FILE* out) {
  // Tested before prepare, so a call that has nowhere to report installs no callbacks.
  if (out == nullptr) return TZE_INVALID_POINTER;
  int status = prepare(conn, dbadmin::kByNameCallback | dbadmin::kRollbackCallback);
  if (status != 0) return status;
  Rows rows;
  if ((status = read_check(conn, kVersions, &rows)) != 0) return status;
  for (size_t i = 0; i < rows.size(); ++i) {
    _TZ_VersionInfo v{};
    int rc = DB_version_get_by_id(conn, int32_t(rows.a[i]), &v);
    if (rc != 0)
      std::fprintf(out, "Error %d when trying to read version %lld associated with missing state %lld\n", rc,
                   ll(int32_t(rows.a[i])), ll(rows.b[i]));
    else
      std::fprintf(out, "Version %s references state %lld, which does not exist.\n", qualified(v.owner, v.name).c_str(),
                   ll(v.state_id));
  }
  if (rows.size() == 0) std::fprintf(out, "All versions reference valid states.\n");
  std::fprintf(out, "\n");

  // A fresh Rows for each check, so that no row of the previous one is printed or counted here.
  rows = Rows();
  if ((status = read_check(conn, kStates, &rows)) != 0) return status;
  for (size_t i = 0; i < rows.size(); ++i)
    std::fprintf(out, "State %lld has a parent id of %lld, which is invalid.\n", ll(rows.a[i]), ll(rows.b[i]));
  if (rows.size() == 0) std::fprintf(out, "All states have valid parent ids.\n");
  std::fprintf(out, "\n");

  rows = Rows();
  if ((status = read_check(conn, kLineages, &rows)) != 0) return status;
  // The query puts the state id in a and the lineage name in b, hence the swapped order in the
  // message.
  for (size_t i = 0; i < rows.size(); ++i)
    std::fprintf(out, "Lineage entry for lineage %lld has a state id of %lld, which is invalid.\n", ll(rows.b[i]),
                 ll(rows.a[i]));
  if (rows.size() == 0) std::fprintf(out, "All lineage entries have valid state ids.\n");
  std::fprintf(out, "\n");

  rows = Rows();
  if ((status = read_check(conn, kMarks, &rows)) != 0) return status;
  for (size_t i = 0; i < rows.size(); ++i) {
    const int32_t id = int32_t(rows.b[i]);
    _TZ_Registration reg{};
    int rc = DBS_registration_get_by_id(conn, id, &reg);
    // Three outcomes: the table is registered and can be named, the registration is gone too and
    // only the ids can be shown, or the lookup itself failed.
    if (rc == 0)
      std::fprintf(out, "Table %s was reported modified in non-existing state %lld\n",
                   qualified(reg.owner, reg.table_name).c_str(), ll(rows.a[i]));
    else if (rc == TZE_TABLE_NOREGISTERED)
      std::fprintf(out, "Modification entry found for nonexistant table and state (%lld,%lld)", ll(id), ll(rows.a[i]));
    else
      std::fprintf(out, "Error %d when trying to read registration %lld associated with missing state %lld\n", rc,
                   ll(id), ll(rows.a[i]));
  }
  std::fprintf(out, "\n");

  rows = Rows();
  if ((status = read_check(conn, kUnreachable, &rows)) != 0) return status;
  for (size_t i = 0; i < rows.size(); ++i) {
    _TZ_VersionInfo v{};
    if (DB_version_get_by_id(conn, int32_t(rows.a[i]), &v) == 0)
      std::fprintf(out, "Version %s holds a '.' in its name: no request can name it (a repair removes it).\n",
                   qualified(v.owner, v.name).c_str());
  }
  if (rows.size() == 0) std::fprintf(out, "All version names can be named.\n");
  std::fprintf(out, "\n");
  db_commit_ddlsql2(conn);
  // Pushes the report out before returning; the stream stays open and belongs to the caller.
  std::fflush(out);
  return 0;
}

// Works in steps that commit separately, so an error in a later step leaves the earlier repairs in
// place.
int DB_instance_state_tree_repair_metadata(_DB_InstanceRecord* conn) {
  int status = prepare(conn, dbadmin::kRollbackCallback);
  if (status != 0) return status;
  TZ_ERRLOG* log = conn->errlog;
  Rows rows;
  if ((status = read_check(conn, kVersions, &rows)) != 0) return status;
  repair_versions(conn, rows);
  // Must follow repair_versions, which finds a version's new state through parent_version_id.
  // Removing unreachable versions clears that column in their children, and a child on a missing
  // state would then have no parent to take a state from.
  if ((status = remove_unreachable_versions(conn)) != 0) return status;

  rows = Rows();
  // Bad parent ids are only logged; nothing here writes to the states table.
  if ((status = read_check(conn, kStates, &rows)) != 0) return status;
  for (size_t i = 0; i < rows.size(); ++i)
    TZS_print_tzeerr(log, 0, "State %lld has a parent id of %lld, which is invalid -- contact MOLV support.\n",
                     ll(rows.a[i]), ll(rows.b[i]));
  if (rows.size() == 0) TZS_print_tzeerr(log, 0, "All states have valid parent ids.\n");

  const dbadmin::Names n(conn);
  // The same condition as in read_check, so the deletes below take the rows that the diagnose
  // lists.
  const U16 missing = u" NOT IN   (SELECT state_id FROM " + n.states + u")";
  int removed = 0;
  if ((status = dbadmin::execute_counted(conn, u"DELETE FROM " + n.lineages + u" WHERE  lineage_id" + missing, true,
                                         "Unable to remove state lineage rows with invalid state ids", &removed)) != 0)
    return status;
  TZS_print_tzeerr(log, 0, "%d lineage entries with invalid state ids removed.\n", removed);
  if ((status = dbadmin::execute_counted(conn, u"DELETE FROM " + n.mvtables + u" WHERE  state_id" + missing, true,
                                         "Unable to remove mvtables modified rows with invalid state ids", &removed)) != 0)
    return status;
  TZS_print_tzeerr(log, 0, "%d mvtables modified rows with invalid state ids removed.\n", removed);
  return 0;
}

}  // extern "C"
