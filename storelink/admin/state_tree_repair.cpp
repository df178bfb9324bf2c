// state_tree_repair.cpp: diagnose and repair of versioned tables whose delta rows disagree with the state tree:
// rows of missing states, row ids visible twice in a version's state, delete entries repeating an earlier one.
#include "admin/state_tree_repair.h"

#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "state_tree_common.h"
#include "core/db_services.h"
#include "core/layer_cache.h"
#include "core/object_naming.h"
#include "core/raw_statements.h"
#include "core/sql_string.h"
#include "core/statement.h"
#include "features/logfile_interface.h"
#include "features/raster_logfiles.h"
#include "features/raster_repair_logfile.h"
#include "instance/instance_checks.h"
#include "instance/instance_init.h"
#include "raster/raster_columns.h"
#include "schema/process_info.h"
#include "schema/table_locks.h"
#include "schema/version_constraints.h"
#include "tze/tze_errlog.h"
#include "tze/tze_errors.h"
#include "tze/tze_string.h"
#include "versions/registry.h"
#include "versions/states.h"
#include "versions/versions.h"

namespace {

using U16 = std::u16string;
using dbadmin::Names;
using dbadmin::narrow;

// ---- Version states and the list of tables ----

struct VersionStates {
  // Parallel arrays: lineages[i] is the lineage name of state ids[i], and the two are bound
  // together as a pair in the duplicate queries.
  std::vector<int64_t> ids, lineages;
  bool empty() const { return ids.empty(); }
};

// The states the version argument names: none, "*" (every state a version points at, above 0), or one version.
int S_get_version_states(_DB_InstanceRecord* conn, const char16_t* version, VersionStates* out) {
  // No version is not an error. The list stays empty, and the table work then stops after the rows
  // of missing states, because the duplicate and redundant checks need a state to look from.
  if (version == nullptr || version[0] == 0) return 0;
  if (U16(version) == u"*") {
    db::Statement st(conn);
    // DISTINCT because several versions can share a state; the join drops versions whose state row
    // is missing. Versions at states 0, 7, 7 and 9, with 9 missing, yield 7 alone.
    st.prepare(u"SELECT DISTINCT v.state_id,s.lineage_name FROM " + Names(conn).versions + u" v," +
               Names(conn).states + u" s WHERE v.state_id > 0 AND v.state_id = s.state_id ORDER BY v.state_id");
    std::vector<int64_t>* cols[3] = {&out->ids, &out->lineages, nullptr};
    int status = dbadmin::S_select_ids_into_arrays(st, 2, cols);
    db_commit_ddlsql(conn);
    if (status != 0)
      TZS_print_tzeerr(conn->errlog, 0, "S_get_version_states(): Error getting version states = %d.\n", status);
    return status;
  }
  char16_t owner[DB_NAME_OWNER_LEN], name[DB_NAME_TABLE_LEN];
  int status = DB_version_parse_name(conn, version, owner, name);
  if (status != 0) return status;
  _TZ_VersionInfo v{};
  status = DB_version_get_by_name(conn, owner, name, &v);
  if (status == TZE_VERSION_NOEXIST) {
    TZS_print_tzeerr(conn->errlog, 0, "Mvdata Repair: Version '%U' not found.\n", version);
    return status;
  }
  if (status != 0) {
    TZS_print_tzeerr(conn->errlog, 0, "Mvdata Repair: Error %d encountered when trying to fetch Version '%U'\n ",
                     status, version);
    return status;
  }
  // The state record is needed for its lineage name, which the later queries bind beside the state
  // id.
  _TZ_StateInfo s{};
  status = DB_state_get_by_id(conn, v.state_id, 0, &s);
  if (status == TZE_STATE_NOEXIST) {
    TZS_print_tzeerr(conn->errlog, 0, "Mvdata Repair: State %lld for Version '%U' not found.\n",
                     static_cast<long long>(v.state_id), version);
    return status;
  }
  if (status != 0) {
    TZS_print_tzeerr(conn->errlog, 0,
                     "Mvdata Repair: Error %d encountered when trying to fetch state %lld for Version '%U.\n ", status,
                     static_cast<long long>(v.state_id), version);
    return status;
  }
  // Agrees with the "above 0" rule of the "*" query: a version at state 0 succeeds with an empty
  // list.
  if (v.state_id == 0) return 0;
  out->ids.push_back(v.state_id);
  out->lineages.push_back(s.lineage_name);
  return 0;
}

// A name split into its parts. An empty database part means that none was given, and
// S_OK_to_repair then accepts any database.
struct TableName {
  char16_t database[DB_NAME_DATABASE_LEN], owner[DB_NAME_OWNER_LEN], table[DB_NAME_TABLE_LEN];
};

// The record starts zeroed, so a part that the parser does not fill reads as empty. Nothing is
// added to the list when parsing fails.
int add_table_name(_DB_InstanceRecord* conn, const char16_t* text, std::vector<TableName>* list) {
  TableName t{};
  int status = DB_table_parse_name(conn, text, t.database, t.owner, t.table);
  if (status == 0) list->push_back(t);
  return status;
}

// One table, or "file=<path>" / "file =<path>" naming a file of table names.
int S_instantiate_repair_list(_DB_InstanceRecord* conn, const char16_t* tables, std::vector<TableName>* list) {
  // Leaves the list empty, which S_OK_to_repair reads as every table.
  if (tables == nullptr || tables[0] == 0) return 0;
  char text[1024];
  TZS_wstr_to_utf8(text, sizeof text, tables);
  // The lengths 5 and 6 take in the "=", so a table that is merely called "file" is still parsed
  // as a table name. Letter case does not matter.
  const bool file = strncasecmp(text, "file=", 5) == 0 || strncasecmp(text, "file =", 6) == 0;
  if (!file) return add_table_name(conn, tables, list);
  // strchr cannot return null here, since both prefixes contain "=". Blanks after it are skipped,
  // so "file = names.txt" opens "names.txt".
  const char* path = std::strchr(text, '=') + 1;
  while (*path == ' ' || *path == '\t') ++path;
  std::ifstream in(path);
  if (!in) {
    TZS_print_tzeerr(conn->errlog, 0, "Mvdata Clean: Unable to open table name file '%s'.\n", path);
    return TZE_FILE_IO_ERROR;
  }
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() > 1024) line.resize(1024);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
    // The marks count only at the very start of a line; a "#" after a leading blank is parsed as
    // part of a name.
    if (line.empty() || line[0] == '#' || line.compare(0, 2, "/*") == 0) continue;
    char16_t name[DB_QUALIFIED_NAME_LEN];
    TZS_utf8_to_wstr(name, DB_QUALIFIED_NAME_LEN, line.c_str());
    int status = add_table_name(conn, name, list);
    // One bad name ends the whole read. Run::start then returns the error before a connection id
    // is opened or a table locked.
    if (status != 0) return status;
  }
  // A file that holds no names leaves the list empty, with the same meaning as no argument: every
  // multiversioned table.
  return 0;
}

// Database names compare without regard to case (as the connection compares them); owners and tables by the
// one name rule.
bool same_database(const char16_t* a, const char16_t* b) {
  // Only ASCII letters are folded. Characters from 128 up all become 0 for the folded test, so the
  // last condition compares them exactly: "A" matches "a", but an accented capital does not match
  // its small letter.
  for (; *a != 0 && *b != 0; ++a, ++b)
    if (std::tolower(*a < 128 ? int(*a) : 0) != std::tolower(*b < 128 ? int(*b) : 0) || (*a >= 128 && *a != *b))
      return false;
  // The loop stops at the end of the shorter name, so both must end here: "gis" does not match
  // "gis2".
  return *a == *b;
}

// An empty list accepts every registration; otherwise one entry must name it.
bool S_OK_to_repair(_DB_InstanceRecord* conn, const std::vector<TableName>& list, const _TZ_Registration& reg) {
  if (list.empty()) return true;
  // Owner and table must both match. The database is compared only when the entry and the
  // registration each give one.
  for (const TableName& t : list)
    if (db_name_equal(conn, t.owner, reg.owner) && db_name_equal(conn, t.table, reg.table_name) &&
        (t.database[0] == 0 || reg.database_name[0] == 0 || same_database(t.database, reg.database_name)))
      return true;
  return false;
}

// ---- The run's connection id and its table locks ----

// Table locks belong to a connection id with a live process row: the connection's own when it has one, else
// one drawn for the run and removed at its end.
class RunConnectionId {
 public:
  explicit RunConnectionId(_DB_InstanceRecord* conn) : conn_(conn) {}
  ~RunConnectionId() {
    // Removes only a row that open() added; the connection's own row is left alone. This runs on
    // every way out of the caller, early returns included.
    if (added_) DBS_pinfo_delete(conn_, id_);
  }
  int open() {
    _SM_PinfoRecord own{};
    // A process id alone is not enough: its row must still be found, or the locks would hang on an
    // id without a process.
    if (conn_->process_id > 0 && DBS_pinfo_get(conn_, conn_->process_id, &own) == 0) {
      id_ = conn_->process_id;
      return 0;
    }
    int id = DBS_tze_id_get(conn_);
    // A negative value is the error code itself, not an id.
    if (id < 0) return id;
    int status = DBS_pinfo_add(conn_, id, int(getpid()), 1, u"tzeadm", u"", 0);
    if (status != 0) return status;
    // Set only once the row exists, so the destructor does not try to delete a row that was never
    // added.
    id_ = id;
    added_ = true;
    return 0;
  }
  int id() const { return id_; }

 private:
  // Not owned. The connection must outlive this object, because the destructor uses it.
  _DB_InstanceRecord* conn_;
  int id_ = 0;
  bool added_ = false;
};

// The registrations to work on, read whole first: the work commits between tables.
int multiversioned_registrations(_DB_InstanceRecord* conn, const std::vector<TableName>& list,
                                 std::vector<_TZ_Registration>* out);

// What a repair and a diagnose prepare alike: the version states, the run's connection id and the tables.
struct Run {
  // Holds the connection id for as long as the tables are worked on. Callers keep the Run alive
  // until they return, after the last unlock.
  explicit Run(_DB_InstanceRecord* conn) : id(conn) {}
  VersionStates states;
  RunConnectionId id;
  std::vector<_TZ_Registration> tables;
  // Kept apart from start()'s status: the tables gathered before a scan failed are still worked
  // on, and the callers report the failure at the end.
  int scan = 0;  // the registration scan's end: -4, or its failure
  // Each step runs only if the one before succeeded. The arguments are resolved before the id is
  // opened, so a bad version or table name leaves no process row behind.
  int start(_DB_InstanceRecord* conn, const char16_t* table_list, const char16_t* version) {
    std::vector<TableName> list;
    int status = S_get_version_states(conn, version, &states);
    if (status == 0) status = S_instantiate_repair_list(conn, table_list, &list);
    if (status == 0) status = id.open();
    if (status == 0) scan = multiversioned_registrations(conn, list, &tables);
    return status;
  }
};

int multiversioned_registrations(_DB_InstanceRecord* conn, const std::vector<TableName>& list,
                                 std::vector<_TZ_Registration>* out) {
  _TZ_Registration reg{};
  int status = 0;
  // A start of 1 opens the scan and 0 continues it. The loop leaves only on a non-zero status, so
  // the value returned is never 0; TZE_FINISHED is the normal end.
  for (int start = 1; (status = DB_registration_scan(conn, start, &reg)) == 0; start = 0)
    if ((reg.object_flags & TZ_REG_MULTIVERSION) != 0 && S_OK_to_repair(conn, list, reg)) out->push_back(reg);
  return status;
}

// Takes the table lock; logs a refusal as the run's kind ("Repair" / "Diagnose") says.
int lock_table(_DB_InstanceRecord* conn, int id, const _TZ_Registration& reg, int type, const char* kind) {
  // Only reports and returns the status; what a refusal means is up to the caller. The repair ends
  // its run on it, while the diagnose skips the table.
  int status = DBS_table_lock_add(conn, id, reg.registration_id, type);
  if (status == 0) return 0;
  if (status == TZE_LOCK_CONFLICT) {
    TZS_print_tzeerr(conn->errlog, 0, "Mvdata %s: Lock Conflict when attempting to examine %U.%U\n", kind, reg.owner,
                     reg.table_name);
  } else if (status == TZE_DBMS_ERROR) {
    TZS_print_tzeerr(conn->errlog, 0, "Mvdata %s: Database error when attempting to lock %U.%U\n", kind, reg.owner,
                     reg.table_name);
    S_connection_print_extended_error(conn);
  } else {
    TZS_print_tzeerr(conn->errlog, 0, "Mvdata %s: Error %d when attempting to lock %U.%U\n", kind, status, reg.owner,
                     reg.table_name);
  }
  return status;
}

int unlock_table(_DB_InstanceRecord* conn, int id, const _TZ_Registration& reg, const char* kind) {
  int status = DBS_table_lock_delete(conn, id, reg.registration_id);
  // Having no lock to delete counts as success, since the table ends up unlocked either way.
  if (status == 0 || status == TZE_NO_LOCKS) return 0;
  if (status == TZE_DBMS_ERROR) {
    TZS_print_tzeerr(conn->errlog, 0, "Mvdata %s: Database error when attempting to unlock %U.%U\n", kind, reg.owner,
                     reg.table_name);
    S_connection_print_extended_error(conn);
  } else {
    TZS_print_tzeerr(conn->errlog, 0, "Mvdata %s: Error %d when attempting to unlock %U.%U\n", kind, status,
                     reg.owner, reg.table_name);
  }
  return status;
}

void log_scan_failure(_DB_InstanceRecord* conn, const char* text, int status) {
  // The text is used as a format and must hold exactly one %d, for the status.
  TZS_print_tzeerr(conn->errlog, 0, text, status);
  if (status == TZE_DBMS_ERROR) S_connection_print_extended_error(conn);
}

// The checks every entry makes first: the administrator, then the callbacks an administration connection lacks.
int prepare_run(_DB_InstanceRecord* conn) {
  if (conn == nullptr) return TZE_INVALID_POINTER;
  if (DB_instance_user_is_tze_admin(conn, conn->current_user) != 1) return TZE_NO_PERMISSIONS;
  dbadmin::install_clean_callbacks(conn, dbadmin::kAllCallbacks);
  return 0;
}

// ---- One table ----

struct RepairCounters {
  // Filled step by step for one table. any() decides whether the table is logged as cleaned and
  // counted as updated, so a count must not keep work that was undone.
  int adds_removed = 0, deletes_removed = 0, deletes_recreated = 0, redundant_removed = 0;
  bool any() const { return adds_removed || deletes_removed || deletes_recreated || redundant_removed; }
};

int S_delete_redundant_deletes(_DB_InstanceRecord* conn, const dbadmin::TableNames& t, const VersionStates& vs,
                               int* removed);

int S_registered_table_clean_mvdata(_DB_InstanceRecord* conn, const _TZ_Registration& reg, const VersionStates& vs,
                                    RepairCounters* n) {
  // Order of the work: rows of missing states go first, adds and deletes in one transaction; then
  // the rasters those rows held; then, if there are version states, the redundant delete entries
  // and last the duplicate rows. A failure in one step keeps the later ones from running.
  dbadmin::TableNames t;
  int status = dbadmin::table_names(conn, reg, &t);
  if (status != 0) return status;
  const U16 states = Names(conn).states;
  // Shared by the count, the raster log and both deletes, so they agree on which rows are dead. A
  // deletes row has a second state to check: an entry with tze_state_id 5 and deleted_at 8 goes
  // when either 5 or 8 is missing.
  const U16 dead = u"tze_state_id NOT IN (SELECT state_id FROM " + states + u")";
  int dead_adds = 0;
  status = db_fetch_int(conn, (u"SELECT COUNT(*)::integer FROM " + t.adds + u" WHERE " + dead).c_str(), &dead_adds);
  db_commit_ddlsql(conn);
  // A fetch that ends with 100 or TZE_FINISHED is not a failure here; dead_adds then keeps its 0
  // unless a value was read.
  if (status != 0 && status != 100 && status != TZE_FINISHED) return status;
  // The rasters of the dead adds rows, gathered before the rows go; removed once their removal is committed.
  _TZ_LogInfo rasters{};
  int raster_count = 0;
  bool have_rasters = false;
  const auto drop_rasters = [&] {
    // The flag lets each exit path call this freely: without a log, or on a second call, it does
    // nothing.
    if (!have_rasters) return;
    // Deleting the log can overwrite the connection's extended error, which may describe the
    // failure about to be returned, so it is saved and put back.
    const _DB_ExtendedError kept = conn->xerr;
    DB_log_delete(conn, rasters.name);
    conn->xerr = kept;
    have_rasters = false;
  };
  if (dead_adds > 0) {
    if ((reg.object_flags & TZ_REG_RASTER) != 0) {
      // Uses the same condition as the delete below and must run before it, since the raster ids
      // are read from the rows that are about to go.
      status = S_raster_create_deleted_logfile_by_sql(conn, &reg, t.table.c_str(), t.adds.c_str(), dead.c_str(),
                                                      &rasters, &raster_count);
      if (status != 0) return status;
      have_rasters = true;
    }
    if ((reg.object_flags & TZ_REG_XML) != 0) {  // XML log files of dead rows: none here
      drop_rasters();
      return TZE_NOT_IMPLEMENTED;
    }
    // The false argument holds the commit back, so these rows and the dead deletes rows go
    // together or not at all.
    status = dbadmin::execute_counted(conn, u"DELETE FROM " + t.adds + u" WHERE " + dead, false,
                             "Unable to remove dead adds rows", &n->adds_removed);
    if (status != 0) {
      drop_rasters();
      return status;
    }
  }
  // Removed together with the dead adds rows: both commit here.
  status = dbadmin::execute_counted(conn, u"DELETE FROM " + t.deletes + u" WHERE deleted_at NOT IN (SELECT state_id FROM " +
                                     states + u") OR " + dead,
                           true, "Unable to remove dead deletes rows", &n->deletes_removed);
  if (status != 0) {
    // The shared commit was not reached, so the adds rows counted above do not count as removed.
    n->adds_removed = 0;
    drop_rasters();
    return status;
  }
  // Each raster delete commits, so they wait for the rows' removal to be committed: a raster never goes
  // while a row that holds it may still come back.
  if (have_rasters && raster_count > 0) {
    // The raster column is looked up by the table's full name, built here from the registration.
    // If the lookup fails, no raster is deleted, but the log is still dropped before the error is
    // returned.
    char16_t business[DB_QUALIFIED_NAME_LEN];
    DB_table_make_name(reg.database_name, reg.owner, reg.table_name, business);
    _TZ_RasterColumnRecord rc{};
    status = DB_rastercolumn_get_info_by_name(conn, nullptr, business, nullptr, reg.owner, &rc);
    if (status == 0) status = db_rastercolumn_delete_orphan_rasters_by_log(conn, &reg, &rc, &rasters);
  }
  drop_rasters();
  if (status != 0) return status;
  // The remaining two steps look at a table as one version's state sees it, so without a state
  // there is nothing to do.
  if (vs.empty()) return 0;
  status = S_delete_redundant_deletes(conn, t, vs, &n->redundant_removed);
  if (status != 0) return status;
  return db_fix_duplicate_rows(conn, &reg, t.table.c_str(), t.adds.c_str(), t.deletes.c_str(), vs.ids.data(),
                               vs.lineages.data(), int(vs.ids.size()), &n->deletes_recreated);
}

// Redundant delete entries of every version state gathered in a temporary table, then deleted by one statement.
int S_delete_redundant_deletes(_DB_InstanceRecord* conn, const dbadmin::TableNames& t, const VersionStates& vs,
                               int* removed) {
  *removed = 0;
  // The name joins process and registration id: process 12 and registration 345 give "t12_345", so
  // each table of a run has its own.
  const U16 temp = db_widen("t" + std::to_string(conn->process_id) + "_" + std::to_string(t.registration_id));
  const U16 create = u"CREATE TEMP TABLE " + temp + u" (deleted_at int8, tze_deletes_row_id integer, tze_state_id int8) ";
  // Created with its own commit, so the rollback further down undoes only the data changes and
  // leaves the table for the final drop.
  int status = db_execute_ddlsql(conn, create.c_str(), 1, DB_DDL_COMMIT);
  if (status != 0) {
    TZS_print_tzeerr(conn->errlog, 0,
                     "S_delete_redundant_deletes (): Error creating temporary table with SQL (%U).\n", create.c_str());
    return status;
  }
  {
    db::Statement st(conn);
    st.prepare(u"INSERT INTO " + temp + u" (deleted_at, tze_deletes_row_id, tze_state_id) " +
               dbadmin::S_make_duplicate_query(conn, t, dbadmin::kRedundantDeletes));
    // One insert per version state. Versions with common ancestors can gather the same entry more
    // than once, which does no harm because the delete only asks whether a match exists.
    for (size_t i = 0; i < vs.ids.size() && status == 0; ++i) {
      st.reset();
      // The query has eight parameters: the same lineage name and state id four times over,
      // lineage first.
      for (int pair = 0; pair < 4; ++pair) st.bind(vs.lineages[i]).bind(vs.ids[i]);
      status = st.execute();
      // An insert that found nothing to add is a success, and the loop goes on to the next state.
      if (status == 100 || status == TZE_FINISHED) status = 0;
    }
  }
  if (status == 0) {
    // All three columns must match, so another entry for the same row id with a different state or
    // deletion point is kept.
    U16 sql = u"DELETE FROM " + t.deletes + u" WHERE EXISTS (SELECT deleted_at, tze_deletes_row_id, tze_state_id FROM " +
              temp + u" t WHERE " + t.deletes + u".deleted_at = t.deleted_at AND " + t.deletes +
              u".tze_deletes_row_id = t.tze_deletes_row_id AND " + t.deletes + u".tze_state_id = t.tze_state_id)";
    db::Statement st(conn);
    st.prepare(sql);
    status = st.execute();
    if (status == 0 || status == 100 || status == TZE_FINISHED) {
      *removed = int(st.row_count());
      // The count was taken before this commit; if the commit fails, the block below sets it back
      // to 0.
      status = db_commit_ddlsql(conn);
      if (status != 0)
        TZS_print_tzeerr(conn->errlog, 0,
                         "S_delete_redundant_deletes Error (%d) when commiting changes to deletes table (%U).\n",
                         status, t.deletes.c_str());
    } else {
      TZS_print_tzeerr(conn->errlog, 0,
                       "S_delete_redundant_deletes Error(%d)  whendeleting redundant data from deletes table (%U).\n",
                       status, t.deletes.c_str());
    }
  }
  if (status != 0) {
    *removed = 0;
    // Must come before the drop: after a failed statement PostgreSQL refuses further commands in
    // the same transaction until it is rolled back.
    db_rollback_ddlsql(conn);
  }
  // Runs on success and failure alike. Its own result is not looked at, so the status of the real
  // work is what the caller gets.
  db_execute_ddlsql(conn, (u"DROP TABLE IF EXISTS " + temp).c_str(), 1, DB_DDL_COMMIT);
  return status;
}

// ---- Diagnose of one table ----

int count_rows(_DB_InstanceRecord* conn, const U16& sql, int* count) {
  *count = 0;
  int status = db_fetch_int(conn, sql.c_str(), count);
  db_commit_ddlsql(conn);
  // Treats the two end-of-data codes as success, with the count staying at 0 if no value arrived.
  return status == 100 || status == TZE_FINISHED ? 0 : status;
}

// Distinct (deleted at, row id, state id) entries that form 4 finds over every version state.
int S_check_for_redundant_deletes(_DB_InstanceRecord* conn, const dbadmin::TableNames& t, const VersionStates& vs,
                                  int* count) {
  db::Statement st(conn);
  st.prepare(dbadmin::S_make_duplicate_query(conn, t, dbadmin::kRedundantDeletes));
  // A set, because versions that share ancestors find the same entry again: if states 20 and 30
  // both descend from 10, an entry seen from both counts once.
  std::set<std::tuple<int64_t, int64_t, int64_t>> found;
  int status = 0;
  for (size_t i = 0; i < vs.ids.size() && status == 0; ++i) {
    st.reset();
    // Four pairs, bound exactly as in S_delete_redundant_deletes, so the diagnose finds the
    // entries that the repair would remove.
    for (int pair = 0; pair < 4; ++pair) st.bind(vs.lineages[i]).bind(vs.ids[i]);
    std::vector<int64_t> a, b, c;
    std::vector<int64_t>* cols[3] = {&a, &b, &c};
    status = dbadmin::S_select_ids_into_arrays(st, 3, cols);
    for (size_t k = 0; k < a.size(); ++k) found.insert({a[k], b[k], c[k]});
  }
  db_commit_ddlsql(conn);
  *count = int(found.size());
  return status;
}

int S_registered_table_list_orphans(_DB_InstanceRecord* conn, const _TZ_Registration& reg, const VersionStates& vs,
                                    FILE* out, bool* faulty) {
  // Only reads the tables and writes to the report. faulty is set as soon as the adds rows are
  // counted, so it can already be true when a later query fails.
  dbadmin::TableNames t;
  int status = dbadmin::table_names(conn, reg, &t);
  if (status != 0) return status;
  const U16 states = Names(conn).states;
  const std::string table = narrow(t.table), adds = narrow(t.adds), deletes = narrow(t.deletes);
  // Rows, as the report says and as the repair removes them (not their distinct states).
  int n = 0;
  if ((status = count_rows(conn, u"SELECT COUNT(*)::integer FROM " + t.adds + u" WHERE tze_state_id NOT IN (SELECT "
                                     u"state_id FROM " + states + u")",
                           &n)) != 0)
    return status;
  if (n > 0) std::fprintf(out, "%d rows referencing nonexistent states found in %s (%s)\n", n, adds.c_str(), table.c_str());
  *faulty = n > 0;
  // A deletes row counts once even if both of its states are missing, because the two tests are
  // joined by OR in one query.
  if ((status = count_rows(conn, u"SELECT COUNT(*)::integer FROM " + t.deletes + u" WHERE deleted_at NOT IN (SELECT "
                                     u"state_id FROM " + states + u") OR tze_state_id NOT IN (SELECT state_id FROM " +
                                     states + u")",
                           &n)) != 0)
    return status;
  if (n > 0)
    std::fprintf(out, "%d rows referencing nonexistent states found in %s (%s)\n", n, deletes.c_str(), table.c_str());
  *faulty = *faulty || n > 0;
  // The dead rows are already reflected in faulty; the checks below need a version state.
  if (vs.empty()) return 0;
  // A sum over the version states, not a count of distinct rows: row id 7 duplicated in both state
  // 20 and state 30 adds 2. The redundant entries further down are counted distinct.
  int duplicates = 0;
  {
    db::Statement st(conn);
    // The same form as in db_fix_duplicate_rows, so both see the same duplicates. It takes five
    // lineage and state pairs, where the redundant form takes four.
    st.prepare(dbadmin::S_make_duplicate_query(conn, t, dbadmin::duplicates_form()));
    for (size_t i = 0; i < vs.ids.size() && status == 0; ++i) {
      std::vector<int64_t> ids, counts;
      std::vector<int64_t>* cols[3] = {&ids, &counts, nullptr};
      st.reset();
      for (int pair = 0; pair < 5; ++pair) st.bind(vs.lineages[i]).bind(vs.ids[i]);
      status = dbadmin::S_select_ids_into_arrays(st, 2, cols);
      // One for each row id returned, however many copies it has; the counts column is read only
      // because the query returns it.
      duplicates += int(ids.size());
    }
  }
  db_commit_ddlsql(conn);
  if (status != 0) return status;
  if (duplicates > 0) std::fprintf(out, "%d duplicate rows found in %s\n", duplicates, table.c_str());
  int redundant = 0;
  if ((status = S_check_for_redundant_deletes(conn, t, vs, &redundant)) != 0) return status;
  if (redundant > 0)
    std::fprintf(out, "%d redundant deletes entries found in %s (%s)\n", redundant, deletes.c_str(), table.c_str());
  *faulty = *faulty || duplicates > 0 || redundant > 0;
  return 0;
}

// ---- The duplicate fix's pieces ----

struct Triple {
  // One delete entry to write: the copy of the row made in state "earlier" is hidden from state
  // "later" on. The ordering covers all three fields, so a set treats only identical entries as
  // the same.
  int64_t row, earlier, later;
  bool operator<(const Triple& o) const {
    return std::tie(row, earlier, later) < std::tie(o.row, o.earlier, o.later);
  }
};

// Builds a PostgreSQL array literal: ids 4, 7 and 9 become "{4,7,9}", and an empty list becomes
// "{}".
U16 id_array(const std::vector<int64_t>& ids) {
  std::string s = "{";
  for (size_t i = 0; i < ids.size(); ++i) s += (i ? "," : "") + std::to_string(ids[i]);
  return db_widen(s + "}");
}

int S_insert_delete_entries(_DB_InstanceRecord* conn, const char16_t* deletes, const std::vector<Triple>& triples) {
  db::Statement st(conn);
  if (st.prepare(u"INSERT INTO " + U16(deletes) + u" (tze_state_id, tze_deletes_row_id, deleted_at) VALUES (?,?,?)") !=
      0) {
    TZS_print_tzeerr(conn->errlog, 0, "S_insert_deletes_entries.\n");
    return TZE_DBMS_ERROR;
  }
  // One array per column, filled completely before binding: bind_buffer is given their addresses,
  // and a later push_back could move the data.
  std::vector<int64_t> earlier, rows, later;
  for (const Triple& x : triples) {
    earlier.push_back(x.earlier);
    rows.push_back(x.row);
    later.push_back(x.later);
  }
  // Must follow the column order of the INSERT, which differs from the field order of Triple:
  // earlier state, row id, later state. The 8 is the size of one element in bytes.
  st.bind_buffer(SQL_C_SBIGINT, SQL_BIGINT, 0, earlier.data(), 8, nullptr)
      .bind_buffer(SQL_C_SBIGINT, SQL_BIGINT, 0, rows.data(), 8, nullptr)
      .bind_buffer(SQL_C_SBIGINT, SQL_BIGINT, 0, later.data(), 8, nullptr);
  int status = st.execute_array(triples.size());
  if (status != 0) {
    TZS_print_tzeerr(conn->errlog, 0, "S_insert_deletes_entries CLI Execute error (%d).\n", status);
    // Clears whatever part of the batch went in before the error, so the entries are written as a
    // whole or not at all.
    db_rollback_ddlsql(conn);
    return status;
  }
  status = db_commit_ddlsql(conn);
  if (status != 0)
    TZS_print_tzeerr(conn->errlog, 0, "S_insert_delete_entries Error (%d) when commiting changes to %U.\n", status,
                     deletes);
  return status;
}

}  // namespace

extern "C" {

// Works in two phases: it first collects the missing delete entries over all the given states,
// then writes them in one batch. The two arrays run in parallel, and may be null only when count
// is not above 0.
int db_fix_duplicate_rows(_DB_InstanceRecord* conn, const _TZ_Registration* reg, const char16_t* table,
                          const char16_t* adds, const char16_t* deletes, const int64_t* state_ids,
                          const int64_t* lineage_names, int count, int* written) {
  if (conn == nullptr || reg == nullptr || table == nullptr || adds == nullptr || deletes == nullptr ||
      written == nullptr || (count > 0 && (state_ids == nullptr || lineage_names == nullptr)))
    return TZE_INVALID_POINTER;
  *written = 0;
  // Fills in the names from the registration first; the three the caller passed then replace
  // theirs, so the queries and the insert use the same tables.
  dbadmin::TableNames t;
  int status = dbadmin::table_names(conn, *reg, &t);
  if (status != 0) return status;
  t.table = table;
  t.adds = adds;
  t.deletes = deletes;
  // triples is what gets written, in the order found; recorded only keeps an entry that several
  // version states lead to from being added twice.
  std::vector<Triple> triples;
  std::set<Triple> recorded;
  {
    db::Statement find(conn);
    find.prepare(dbadmin::S_make_duplicate_query(conn, t, dbadmin::duplicates_form()));
    // The second query is limited to the duplicate ids, bound as one array (64-bit ids end to end).
    db::Statement versions(conn);
    versions.prepare(dbadmin::S_make_duplicate_query(conn, t, dbadmin::kVersionsOfRows));
    for (int i = 0; i < count && status == 0; ++i) {
      const int64_t s = state_ids[i], n = lineage_names[i];
      std::vector<int64_t> ids, counts;
      std::vector<int64_t>* found[3] = {&ids, &counts, nullptr};
      find.reset();
      for (int pair = 0; pair < 5; ++pair) find.bind(n).bind(s);
      // Serves two cases: after an error the loop condition ends the loop, and without duplicates
      // the next state follows.
      if ((status = dbadmin::S_select_ids_into_arrays(find, 2, found)) != 0 || ids.empty()) continue;
      TZS_print_tzeerr(conn->errlog, 0, "Mvdata Repair: %d duplicates found in %U at state %lld, lineage name %lld.\n",
                       int(ids.size()), table, static_cast<long long>(s), static_cast<long long>(n));
      const U16 array = id_array(ids);
      std::vector<int64_t> rows, row_states;
      std::vector<int64_t>* cols[3] = {&rows, &row_states, nullptr};
      versions.reset();
      // Eight parameters in the order of the query: array, lineage and state twice, then a last
      // lineage and state without the array.
      versions.bind(array).bind(n).bind(s).bind(array).bind(n).bind(s).bind(n).bind(s);
      if ((status = dbadmin::S_select_ids_into_arrays(versions, 2, cols)) != 0) continue;
      // Rows come by row id, newest state first: each older copy is deleted at the state of the next newer one.
      for (size_t k = 1; k < rows.size(); ++k) {
        // For row 7 in states 30, 20 and 10 the list reads (7,30), (7,20), (7,10). It gives the
        // entries 20 deleted at 30 and 10 deleted at 20, so only the copy of state 30 stays
        // visible. A change of row id starts a new group and gives no entry.
        if (rows[k] != rows[k - 1]) continue;
        Triple x{rows[k], row_states[k], row_states[k - 1]};
        if (recorded.insert(x).second) triples.push_back(x);
      }
    }
  }
  db_commit_ddlsql(conn);
  // Nothing is written unless every state could be read.
  if (status != 0 || triples.empty()) return status;
  status = S_insert_delete_entries(conn, deletes, triples);
  // Set only after the insert has been committed; on a failure the caller sees 0.
  if (status == 0) *written = int(triples.size());
  return status;
}

int DB_instance_state_tree_repair_tables(_DB_InstanceRecord* conn, const char16_t* tables, const char16_t* version) {
  int status = prepare_run(conn);
  if (status != 0) return status;
  int layers = 0;
  if ((status = DB_instance_get_layer_count(conn, &layers)) != 0) {
    TZS_print_tzeerr(conn->errlog, 0, "Error %d in getting layer count for instance.\n", status);
    return status;
  }
  // Rounds down to a multiple of five and adds ten, which leaves 6 to 10 spare places: 12 layers
  // give 12 + 10 - 2 = 20, and 15 give 25.
  const int room = layers + 10 - layers % 5;
  if ((status = db_layers_cache_create(conn, room)) != 0) {
    TZS_print_tzeerr(conn->errlog, 0, "Error %d when trying to create layer cache for %d layers (rounded up).\n",
                     status, room);
    return status;
  }
  Run run(conn);
  if ((status = run.start(conn, tables, version)) != 0) return status;
  const VersionStates& vs = run.states;
  const int scan = run.scan;
  int result = 0, examined = 0, updated = 0;
  for (const _TZ_Registration& reg : run.tables) {
    // The lock is exclusive because rows are about to be deleted and added. A refusal ends the
    // run, and the tables already done stay repaired.
    if ((status = lock_table(conn, run.id.id(), reg, SM_TABLE_LOCK_EXCLUSIVE, "Repair")) != 0) {
      TZS_print_tzeerr(conn->errlog, 0, "Exiting...\n");
      result = status;
      break;
    }
    RepairCounters n;
    status = S_registered_table_clean_mvdata(conn, reg, vs, &n);
    // A failed table is logged and the run goes on. The returned result comes from lock, unlock
    // and scan errors, so the log is where a table's own error is found.
    if (status != 0) {
      TZS_print_tzeerr(conn->errlog, 0, "Mvdata Repair: Error %d encountered when repairing %U.%U\n", status,
                       reg.owner, reg.table_name);
    } else if (n.any()) {
      TZS_print_tzeerr(conn->errlog, 0, "Mvdata Repair: Successfully cleaned %U.%U\n", reg.owner, reg.table_name);
    } else {
      TZS_print_tzeerr(conn->errlog, 0, "Mvdata Repair: Nothing to fix for %U.%U\n", reg.owner, reg.table_name);
    }
    if (status == 0 && n.adds_removed != 0)
      TZS_print_tzeerr(conn->errlog, 0, "Mvdata Repair: %d adds rows removed.\n", n.adds_removed);
    if (n.deletes_removed != 0 || n.deletes_recreated != 0)
      TZS_print_tzeerr(conn->errlog, 0, "Mvdata Repair: %d delete rows removed, %d delete rows recreated.\n",
                       n.deletes_removed, n.deletes_recreated);
    if (n.redundant_removed != 0)
      TZS_print_tzeerr(conn->errlog, 0, "Mvdata Repair: %d redundant deletes rows removed.\n", n.redundant_removed);
    // Reached after a failed cleaning too, so the lock does not outlast the work on its table. If
    // it cannot be released the run ends, and this table is not counted as examined.
    if ((status = unlock_table(conn, run.id.id(), reg, "Repair")) != 0) {
      result = status;
      break;
    }
    ++examined;
    if (n.any()) ++updated;
  }
  if (scan != 0 && scan != TZE_FINISHED) {
    log_scan_failure(conn, "Mvdata Repair: Registration Scan failed with error %d\n", scan);
    // An earlier lock or unlock error takes precedence over the scan's.
    if (result == 0) result = scan;
  }
  TZS_print_tzeerr(conn->errlog, 1, "Clean: %d multiversioned tables examined, %d multiversioned tables updated.\n",
                   examined, updated);
  return result;
}

int DB_instance_state_tree_diagnose_tables(_DB_InstanceRecord* conn, const char16_t* tables, const char16_t* version,
                                           FILE* out, int initial_result) {
  if (out == nullptr) return TZE_INVALID_POINTER;
  int status = prepare_run(conn);
  if (status != 0) return status;
  Run run(conn);
  if ((status = run.start(conn, tables, version)) != 0) return status;
  const VersionStates& vs = run.states;
  const int scan = run.scan;
  // Starts from the result the caller brings along, so an error from an earlier step is returned
  // even if all goes well here.
  int result = initial_result, examined = 0, faulty = 0;
  for (const _TZ_Registration& reg : run.tables) {
    // A shared lock is enough for reading. Unlike in the repair, a refusal skips only this table
    // and does not change the result.
    if (lock_table(conn, run.id.id(), reg, SM_TABLE_LOCK_SHARED, "Diagnose") != 0) {
      TZS_print_tzeerr(conn->errlog, 0, "skipping table...\n");
      continue;
    }
    bool bad = false;
    status = S_registered_table_list_orphans(conn, reg, vs, out, &bad);
    if (status != 0)
      TZS_print_tzeerr(conn->errlog, 0, "Mvdata Diagnose: Error %d encountered when examining %U.%U\n", status,
                       reg.owner, reg.table_name);
    if ((status = unlock_table(conn, run.id.id(), reg, "Diagnose")) != 0) {
      // Keeps the first error, which may be the one passed in.
      if (result == 0) result = status;
      break;
    }
    ++examined;
    if (bad) ++faulty;
  }
  if (scan != 0 && scan != TZE_FINISHED) {
    log_scan_failure(conn, "Diagnose Tables: Registration Scan failed with error %d\n", scan);
    if (result == 0) result = scan;
  }
  // Written even when the loop ended early, so the counts then cover only the tables reached;
  // skipped ones are not among those examined.
  std::fprintf(out,
               "Diagnose Tables: %d multiversioned tables examined,\n                 %d multiversioned tables had "
               "orphaned, duplicate, missing or redundant rows.\n",
               examined, faulty);
  std::fflush(out);
  return result;
}

int DB_instance_update_table_stats(_DB_InstanceRecord*) { return TZE_NOT_IMPLEMENTED; }

int DB_instance_delete_project_instance(_DB_InstanceRecord*) { return 0; }

}  // extern "C"
