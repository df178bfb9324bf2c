// version_constraints.h: the referential integrity of the version tables, enforced or disabled by an
// administrator: every state's parent, lineage row, modified mark and version refers to an existing state.
//
//   states_fk            states (parent_state_id)        -> states (state_id)
//   states_lineage_fk    state_lineages (lineage_id)     -> states (state_id), on delete cascade
//   states_mvtables_fk   mvtables_modified (state_id)    -> states (state_id), on delete cascade
//   states_versions_fk   versions (state_id)             -> states (state_id)
// and the index versions_stateid_ix on versions (state_id).
//
// PostgreSQL has no disabled constraint: disabling drops the constraint, enforcing creates it again.
// Orphan lineage rows and modified marks are deleted when they stop their constraint; orphan states and
// versions are not, and enforcement stops there with -1 (logged). Each statement commits on its own, so the
// constraints handled before a failure stay as they were made.
#pragma once

#include "core/db_records.h"
#include "tze/tze_dbtune.h"

extern "C" {

// 0; -25 when the caller is not a DBA (a superuser, the database's owner or a member of the administrator's
// role); -1 states or versions that reference missing states; -51 or the failing statement's code. The
// storage record (read, marker 100 or more) gives the index's storage clause. With system_tables_only the
// grant of REFERENCES on states and the per-table tests are skipped. A connection that no session serves
// (callbacks.server null, no registration callbacks) is first made to answer registrations itself from the
// registry (server = the connection); the callbacks stay installed.
int DB_instance_enforce_version_constraints(_DB_InstanceRecord* conn, const _DB_SystemStorageConfigRecord* storage,
                                            int system_tables_only);
// Drops the four constraints (a missing one is no failure); the index stays. 0; -25; the failing code.
int DB_instance_disable_version_constraints(_DB_InstanceRecord* conn);

// Logs the connection's extended error ("EXTENDED ERROR:" with its message, then its detail when it has
// one); nothing when it has no message.
void S_connection_print_extended_error(_DB_InstanceRecord* conn);

}  // extern "C"
