// version_constraints.cpp: enforcing and disabling the foreign keys of the version tables, with the
// recovery that deletes the orphan rows that would stop two of them.
#include "schema/version_constraints.h"

#include <string>
#include <vector>

#include "core/error_report.h"
#include "core/layer_hooks.h"
#include "core/raw_statements.h"
#include "core/sql_string.h"
#include "core/statement.h"
#include "schema/registration_lookup.h"
#include "schema/system_tables.h"
#include "tze/tze_errlog.h"
#include "tze/tze_errors.h"

namespace {

// Constraint states as the existence test answers them (they stay inside this file).
constexpr int kPresent = 0;
// Not a failure for every caller: make_constraint_hold goes on to create the key, and disabling
// takes it as already done.
constexpr int kNotPresent = -5551;
// S_constraint_create answers this when existing rows break the key. make_constraint_hold either
// runs the recovery or turns it into TZE_FAILURE, so callers of the exported functions do not see
// it.
constexpr int kViolated = -5553;

// One record drives both the creation and the dropping of a key. The referenced side is fixed in
// S_constraint_create: tze.states (state_id).
struct VersionConstraint {
  const char16_t* name;
  const char16_t* table;
  const char16_t* column;
  // When true, deleting a state also deletes the rows that refer to it; when false, the server
  // refuses to delete a state that is still referred to.
  bool cascade;
  const char16_t* recovery;  // deletes the rows that stop the constraint; null: none is allowed
  const char* label;         // for the log when no recovery exists
  const char* orphans;
};

// The table refers to itself: a state's parent must be a state. The base state is its own parent
// and so satisfies the key. Orphans are reported and not deleted, since they are states
// themselves.
const VersionConstraint kStates{u"states_fk", u"tze.states", u"parent_state_id", false, nullptr, "States",
                                "States referencing nonexistent states found."};
// Lineage rows can be deleted when their state is gone. With states 0 and 5 present, rows of
// lineage_id 7 are removed and those of 5 stay.
const VersionConstraint kLineages{u"states_lineage_fk", u"tze.state_lineages", u"lineage_id", true,
                                  u"DELETE FROM tze.state_lineages WHERE  lineage_id NOT IN (SELECT state_id FROM   "
                                  u"tze.states)",
                                  "", ""};
const VersionConstraint kMvtables{u"states_mvtables_fk", u"tze.mvtables_modified", u"state_id", true,
                                  u"DELETE FROM tze.mvtables_modified WHERE  state_id NOT IN (SELECT state_id FROM   "
                                  u"tze.states)",
                                  "", ""};
// A version whose state is missing is reported and kept, so the key stays uncreated until those
// rows are dealt with.
const VersionConstraint kVersions{u"states_versions_fk", u"tze.versions", u"state_id", false, nullptr, "Versions",
                                  "Versions referencing nonexistent states found."};

// Looks the key up by name in schema tze, without checking which table or columns it covers. The
// name is lowered because the DDL writes it unquoted and the server folds such names to lower
// case. The read runs on the secondary and ends that transaction on both paths.
int S_constraint_exists(_DB_InstanceRecord* conn, const char16_t* name) {
  db::Statement st(conn, db::On::Secondary);
  st.prepare(u"SELECT 1 FROM pg_catalog.pg_constraint c JOIN pg_catalog.pg_namespace n ON n.oid = c.connamespace "
             u"WHERE n.nspname = 'tze' AND c.conname = lower(?)");
  st.bind(name);
  int status = st.fetch_one();
  // TZE_FINISHED means that no row was found, which is an answer and not an error.
  if (status != 0 && status != TZE_FINISHED) {
    TZS_print_tzeerr(conn->errlog, 1, "S_constraint_exists: %d, %U\nS_constraint_exists: %U\n",
                     st.record()->native_code, st.record()->sqlstate, st.record()->message);
    db_rollback_ddlsql2(conn);
    return TZE_DBMS_ERROR;
  }
  db_commit_ddlsql2(conn);
  return status == 0 ? kPresent : kNotPresent;
}

// For kLineages this builds ALTER TABLE tze.state_lineages ADD CONSTRAINT states_lineage_fk
// FOREIGN KEY (lineage_id) REFERENCES tze.states (state_id) ON DELETE CASCADE. The server checks
// the rows already in the table while adding the key, so orphans make the statement fail.
int S_constraint_create(_DB_InstanceRecord* conn, const VersionConstraint& c) {
  std::u16string sql = u"ALTER TABLE ";
  sql += c.table;
  sql += u" ADD CONSTRAINT ";
  sql += c.name;
  sql += u" FOREIGN KEY (";
  sql += c.column;
  sql += u") REFERENCES tze.states (state_id)";
  if (c.cascade) sql += u" ON DELETE CASCADE";
  int status = db_execute_ddlsql(conn, sql.c_str(), 1, DB_DDL_COMMIT);
  // Rows that break the key get a code of their own, so that the caller can tell them from other
  // failures and try the recovery.
  return status == TZE_INVALID_COLUMN_VALUE ? kViolated : status;
}

// Tests first, so a missing key comes back as kNotPresent instead of as a server error from DROP
// CONSTRAINT.
int S_constraint_disable(_DB_InstanceRecord* conn, const VersionConstraint& c) {
  int status = S_constraint_exists(conn, c.name);
  if (status != kPresent) return status;
  std::u16string sql = u"ALTER TABLE ";
  sql += c.table;
  sql += u" DROP CONSTRAINT ";
  sql += c.name;
  return db_execute_ddlsql(conn, sql.c_str(), 1, DB_DDL_COMMIT);
}

// Runs a statement as committed DDL; the results that only say "nothing to do" count as success.
int S_execute_sql(_DB_InstanceRecord* conn, const char16_t* sql, const char* failure_text, long* rows) {
  *rows = 0;
  int status = db_execute_ddlsql(conn, sql, 1, DB_DDL_COMMIT);
  switch (status) {
    case 0: case 100: case -25: case -37: case -38: case -42: case -62: case -68:
      *rows = conn->last_row_count;
      return 0;
    default:
      TZS_print_tzeerr(conn->errlog, 1, "S_execute_sql (\"%U\") Execute Immediate error (%d).\n%s\n", sql, status,
                       failure_text);
      S_connection_print_extended_error(conn);
      // Callers get one general code; the exact status is kept in the log line above.
      return TZE_DBMS_ERROR;
  }
}

// Registrations read from the registry on the connection itself, for a connection no session serves.
int registry_by_id(void* server, int registration_id, _TZ_Registration* reg) {
  return DBS_registration_get_by_id(static_cast<_DB_InstanceRecord*>(server), registration_id, reg);
}
int registry_by_name(void* server, const char16_t* table, _TZ_Registration* reg) {
  return DBS_registration_get_by_name(static_cast<_DB_InstanceRecord*>(server), table, reg);
}

// An administration program's connection has no session to ask for registrations: it answers them itself.
void install_registration_callbacks(_DB_InstanceRecord* conn) {
  SV_CallbackRecord& cb = conn->callbacks;
  // If even one of the three is set, the whole set is left alone, since a callback must be paired
  // with the server pointer it expects. This also makes a second call harmless.
  if (cb.server != nullptr || cb.registration_get_by_id != nullptr || cb.registration_get_by_name != nullptr) return;
  // The registry callbacks cast this pointer back to a connection record, so it has to be the
  // connection itself.
  cb.server = conn;
  cb.registration_get_by_id = registry_by_id;
  cb.registration_get_by_name = registry_by_name;
}

// Makes one constraint hold: created when missing, after its recovery when orphans stop it.
int make_constraint_hold(_DB_InstanceRecord* conn, const VersionConstraint& c) {
  int status = S_constraint_exists(conn, c.name);
  if (status == kPresent) return 0;
  if (status != kNotPresent) return status;
  status = S_constraint_create(conn, c);
  // The recovery runs once, and its deletion is committed before the key is tried again; a failure
  // of the second attempt does not bring the rows back.
  if (status == kViolated && c.recovery != nullptr) {
    long rows = 0;
    status = S_execute_sql(conn, c.recovery, "Unable to remove dead rows", &rows);
    if (status != 0) return status;
    // An empty recovery is only logged. The second attempt still decides the result.
    if (rows == 0)
      TZS_print_tzeerr(conn->errlog, 1, "Nothing found to remove in the recovery of %U??\n", c.name);
    status = S_constraint_create(conn, c);
  }
  // Reached with a violation when no recovery is allowed, or when orphans remain after it.
  if (status == kViolated) {
    TZS_print_tzeerr(conn->errlog, 1,
                     "Error in enabling referential integrity for the %s.%s table,\n%s\nPlease contact MOLV Technical "
                     "Support for assistance or review the\ndocumentation for additional information on how to "
                     "proceed.\n",
                     "tze", c.label, c.orphans);
    return TZE_FAILURE;
  }
  return status;
}

// A DBA directly or through a role: a superuser, the database's owner, or a member of the administrator's role.
int S_check_constraint_privileges(_DB_InstanceRecord* conn) {
  db_clear_tze_error(conn);
  db::Statement st(conn, db::On::Secondary);
  // session_user is the login itself, so a SET ROLE does not change the answer. The EXISTS test
  // stands before pg_has_role because that function raises an error when the role does not exist.
  st.prepare(u"SELECT (r.rolsuper OR r.oid = d.datdba OR (EXISTS (SELECT 1 FROM pg_catalog.pg_roles WHERE "
             u"rolname = 'tze') AND pg_catalog.pg_has_role(session_user, 'tze', 'MEMBER')))::integer "
             u"FROM pg_catalog.pg_roles r, pg_catalog.pg_database d "
             u"WHERE r.rolname = session_user AND d.datname = current_database()");
  int status = st.fetch_one();
  if (status != 0) {
    db_rollback_ddlsql2(conn);
    return TZE_DBMS_ERROR;
  }
  db_commit_ddlsql2(conn);
  if (st.int32(1) != 1) {
    TZS_print_tzeerr(conn->errlog, 1, "This operation requires DBA privilege which this connection lacks.\n");
    // Clearing comes before setting the code; the other way round would wipe it.
    db_clear_tze_error(conn);
    conn->xerr.code = TZE_NO_PERMISSIONS;
    return TZE_NO_PERMISSIONS;
  }
  return 0;
}

// PostgreSQL makes no index for the referencing side of a foreign key. This one lets the check
// made on deleting a state find its versions without reading the whole table. An index of this
// name is accepted as it is.
int S_versions_stateid_index(_DB_InstanceRecord* conn, const _DB_SystemStorageConfigRecord* storage) {
  db::Statement st(conn, db::On::Secondary);
  st.prepare(u"SELECT 1 FROM pg_catalog.pg_indexes WHERE schemaname = 'tze' AND tablename = 'versions' "
             u"AND indexname = 'versions_stateid_ix'");
  int status = st.fetch_one();
  db_commit_ddlsql2(conn);
  if (status == 0) return 0;
  if (status != TZE_FINISHED) return TZE_DBMS_ERROR;
  char16_t clause[TZ_SYSTEM_STORAGE_LEN];
  db_system_storage_clause(storage, DB_SYSSTORE_VERSIONS_INDEX, clause, TZ_SYSTEM_STORAGE_LEN);
  // The clause is appended to the SQL text, so it is checked first, and a refusal returns before
  // any DDL runs. An empty clause needs no check and leaves the index at the server's defaults.
  if (clause[0] != 0) {
    char why[160];
    if (TZS_dbtune_check_storage_clause(clause, why, sizeof why) != 0) {
      TZS_print_tzeerr(conn->errlog, 1, "S_index_create: storage clause refused: %s\n", why);
      return TZE_DBTUNE_INVALID_STORAGE;
    }
  }
  std::u16string sql = u"CREATE INDEX versions_stateid_ix ON tze.versions (state_id) ";
  sql += clause;
  status = db_execute_ddlsql(conn, sql.c_str(), 1, DB_DDL_COMMIT);
  if (status != 0)
    TZS_print_tzeerr(conn->errlog, 1, "S_index_create:Error creating index (%d)Error: << %U >>\nSql:  %U",
                     conn->xerr.native_code, conn->xerr.message, sql.c_str());
  return status;
}

// The per-table constraints of versioned tables are not made on this DBMS; only their presence is read, as
// the setup reports it.
int test_table_constraints(_DB_InstanceRecord* conn) {
  // Without the hook the exported functions answer TZE_NOT_IMPLEMENTED, although their work on the
  // system tables is already committed.
  if (db_layer_hooks.registration_scan == nullptr) return TZE_NOT_IMPLEMENTED;
  std::vector<int> ids;
  _TZ_Registration reg;
  int status = 0;
  // The first call passes 1 to start the scan and later ones pass 0 to continue it. The ids are
  // collected before the lookups begin.
  for (int start = 1; (status = db_layer_hooks.registration_scan(conn, start, &reg)) == 0; start = 0)
    if ((reg.object_flags & TZ_REG_MULTIVERSION) != 0) ids.push_back(reg.registration_id);
  if (status == TZE_FINISHED) status = 0;
  if (status != 0) {
    TZS_print_tzeerr(conn->errlog, 1, "Create Constraints: Registration Scan failed with error %d\n", status);
    if (status == TZE_DBMS_ERROR) S_connection_print_extended_error(conn);
    return 0;
  }
  for (int id : ids) {
    const std::string n = std::to_string(id);
    // Registration 12 gives a12_states_fk, d12_states_fk1 and d12_states_fk2.
    for (const std::string& name : {"a" + n + "_states_fk", "d" + n + "_states_fk1", "d" + n + "_states_fk2"}) {
      status = S_constraint_exists(conn, db_widen(name).c_str());
      // Present and absent are both accepted; only a failed lookup stops the loop.
      if (status != kPresent && status != kNotPresent) return status;
    }
  }
  return 0;
}

}  // namespace

extern "C" {

// Each step commits by itself, so a failure leaves the earlier keys in place. A repeated call
// finds those by name and carries on from the one that is missing.
int DB_instance_enforce_version_constraints(_DB_InstanceRecord* conn, const _DB_SystemStorageConfigRecord* storage,
                                            int system_tables_only) {
  if (conn == nullptr) return TZE_INVALID_POINTER;
  install_registration_callbacks(conn);
  int status = S_check_constraint_privileges(conn);
  if (status != 0) return status;
  for (const VersionConstraint* c : {&kStates, &kLineages, &kMvtables}) {
    status = make_constraint_hold(conn, *c);
    if (status != 0) return status;
  }
  // The index is in place before the versions key is added.
  status = S_versions_stateid_index(conn, storage);
  if (status != 0) return status;
  status = make_constraint_hold(conn, kVersions);
  if (status != 0) return status;
  if (!system_tables_only) {
    long rows = 0;
    // Owners of other tables need the REFERENCES privilege on this column to declare foreign keys
    // to it.
    status = S_execute_sql(conn, u"GRANT REFERENCES (state_id) ON tze.states TO PUBLIC",
                           "Unable to grant references privilege on tze.states.state_id", &rows);
    if (status != 0) return status;
    status = test_table_constraints(conn);
    if (status != 0) return status;
  }
  // UPDATE STATISTICS FOR PROCEDURE has no counterpart here.
  return 0;
}

// Drops the four keys in turn, passing over those already absent. The index on tze.versions and
// the granted privilege stay.
int DB_instance_disable_version_constraints(_DB_InstanceRecord* conn) {
  if (conn == nullptr) return TZE_INVALID_POINTER;
  int status = S_check_constraint_privileges(conn);
  if (status != 0) return status;
  for (const VersionConstraint* c : {&kStates, &kLineages, &kMvtables, &kVersions}) {
    status = S_constraint_disable(conn, *c);
    if (status != 0 && status != kNotPresent) return status;
  }
  return test_table_constraints(conn);
}

// Prints nothing when there is no message, even if a detail is set.
void S_connection_print_extended_error(_DB_InstanceRecord* conn) {
  if (conn == nullptr || conn->xerr.message[0] == 0) return;
  TZS_print_tzeerr(conn->errlog, 1, "EXTENDED ERROR:\n  %U\n", conn->xerr.message);
  if (conn->xerr.detail[0] != 0) TZS_print_tzeerr(conn->errlog, 1, "  %U\n", conn->xerr.detail);
}

}  // extern "C"
