// state_tree_repair.h: the administrator's diagnose and repair of versioned tables whose delta rows no longer
// agree with the state tree (rows of missing states, row ids visible twice, repeated delete entries), and of
// the state tree's own tables (versions, states, lineage entries and modified marks naming missing states).
//
// Shared rules: 0 = success, otherwise a negative TZ_ERROR_CODES value; -25 when the connection's user is not
// the administrator "tze" (nothing is read then). Repairs log to the connection's error log; diagnoses write
// their report to the caller's file. Table lists and version names are UTF-16.
// Requires: an open connection (an administration connection or a session's), one run at a time on it.
#pragma once

#include <cstdint>
#include <cstdio>

#include "core/db_records.h"
#include "tze/tze_errlog.h"

extern "C" {

// Repairs the multiversioned tables that `tables` names: one table ("[db:]owner.table"), "file=<path>" (one
// table name per line; lines beginning with "#" or "/*" and empty lines skipped), or null / empty for every
// multiversioned table. Rows of the adds and deletes tables that name missing states are removed; with a
// version ("owner.name", or "*" for the states of every version) repeated delete entries are removed and row
// ids visible twice in the version's state get the delete entry that hides their older copy. Each table is
// repaired under an exclusive table lock of a connection id drawn for the run (with its process row).
// 0; -25; -49 when another connection holds a lock on a table (the run ends there, later tables untouched);
// -126 / -172 an unknown version or its state; -79 an unreadable list file; -12; the code that stopped the run.
// A failure inside one table is logged and the run goes on.
int DB_instance_state_tree_repair_tables(_DB_InstanceRecord* conn, const char16_t* tables, const char16_t* version);
// Reports per table the rows naming missing states, the duplicate row ids and the redundant delete entries
// into `out`, and a two-line summary. A table another connection locks is logged and skipped. The result
// starts as `initial_result`. 0 (or initial_result); -25; the codes of the list and version as above.
int DB_instance_state_tree_diagnose_tables(_DB_InstanceRecord* conn, const char16_t* tables, const char16_t* version,
                                           FILE* out, int initial_result);
// Writes, for each version state (state_ids[i] with its lineage name lineage_names[i]), the delete entries that
// hide every older copy of a row id visible more than once there, so only the newest copy stays visible; the
// entries are committed together. *written: the entries written. adds and deletes are the registration's
// delta tables and table its business table, in SQL form. 0, -12, or the failing step's code (-51 with the
// extended error).
int db_fix_duplicate_rows(_DB_InstanceRecord* conn, const _TZ_Registration* reg, const char16_t* table,
                          const char16_t* adds, const char16_t* deletes, const int64_t* state_ids,
                          const int64_t* lineage_names, int count, int* written);

// Lists into `out` the versions, states, lineage entries and modified marks that name missing states. 0; -25;
// the code of a failed query.
int DB_instance_state_tree_diagnose_metadata(_DB_InstanceRecord* conn, FILE* out);
// Moves versions of missing states to their parent version's state (the default version to state 0), removes
// lineage entries and modified marks of missing states, and logs what it cannot mend (states whose parent is
// missing, versions whose parent is missing or broken). 0; -25; the code of a failed query or delete.
int DB_instance_state_tree_repair_metadata(_DB_InstanceRecord* conn);

// Planner statistics of the instance are PostgreSQL's own: -83.
int DB_instance_update_table_stats(_DB_InstanceRecord* conn);
// Nothing to delete on this DBMS: 0.
int DB_instance_delete_project_instance(_DB_InstanceRecord* conn);

// ---- Administration entries ----
// Each opens its own administration connection from the eight leading arguments (admin/admin_connection.h:
// service, owner prefix, DBMS kind, database, schema owner, user, password, home), starts log-file handling and
// runs the function above on it; diagnoses write their report to standard output. Connection failures are
// returned unprinted; every later failure is printed to `log` (print_conn_error) and returned. The repairs also
// take the administration lock of the database first: -49 while another administration run holds it.
int DB_server_state_tree_repair_tables(const char16_t* service, const char16_t* owner_prefix, const char* dbms_kind,
                                       const char16_t* database, const char16_t* schema_owner, const char16_t* user,
                                       const char16_t* password, const char16_t* home, const char16_t* tables,
                                       const char16_t* version, TZ_ERRLOG* log);
int DB_server_state_tree_diagnose_tables(const char16_t* service, const char16_t* owner_prefix,
                                         const char* dbms_kind, const char16_t* database,
                                         const char16_t* schema_owner, const char16_t* user,
                                         const char16_t* password, const char16_t* home, const char16_t* tables,
                                         const char16_t* version, TZ_ERRLOG* log);
int DB_server_state_tree_diagnose_metadata(const char16_t* service, const char16_t* owner_prefix,
                                           const char* dbms_kind, const char16_t* database,
                                           const char16_t* schema_owner, const char16_t* user,
                                           const char16_t* password, const char16_t* home, TZ_ERRLOG* log);
int DB_server_state_tree_repair_metadata(const char16_t* service, const char16_t* owner_prefix,
                                         const char* dbms_kind, const char16_t* database,
                                         const char16_t* schema_owner, const char16_t* user,
                                         const char16_t* password, const char16_t* home, TZ_ERRLOG* log);
// Enforces (enable non-zero) or disables the version tables' constraints (schema/version_constraints.h).
// Enforcing starts log-file handling and reads the index's storage texts from the DBTUNE keyword
// DATA_DICTIONARY first (a failure to read them is printed as a warning and the index gets no storage
// clause); recovery is handed on as the system-tables-only argument: non-zero skips the REFERENCES grant on
// states and the per-table tests. 0, the connection's codes (unprinted), or the printed failure: -25 for a
// login that is no DBA, -1 states or versions of missing states, -12, the failing statement's code.
int DB_version_constraints_enforce(const char16_t* service, const char16_t* owner_prefix, const char* dbms_kind,
                                   const char16_t* database, const char16_t* schema_owner, const char16_t* user,
                                   const char16_t* password, const char16_t* home, TZ_ERRLOG* log, int enable,
                                   int recovery);
// The connection is opened and closed; DB_instance_delete_project_instance's 0 is returned.
int DB_project_instance_delete(const char16_t* service, const char16_t* owner_prefix, const char* dbms_kind,
                               const char16_t* database, const char16_t* schema_owner, const char16_t* user,
                               const char16_t* password, const char16_t* home, TZ_ERRLOG* log);

}  // extern "C"
