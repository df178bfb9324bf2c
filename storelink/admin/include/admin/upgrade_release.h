// upgrade_release.h: the release upgrade of an installed instance: every system table verified in a fixed
// order and created or brought to the current layout, an old LAYERS table migrated into the layers /
// geometry-columns / table-registry layout, routines, configuration tables and shared state made current, the
// registered tables' id generators made, and the release row rewritten last; and the release query of an
// administration program.
//
// Shared rules: 0 = success, otherwise a negative TZ_ERROR_CODES value (-1 for a step that printed its own
// error). Messages go to the caller's log; "printed" ones (progress of the LAYERS migration, the new release)
// go to standard output unless quiet. Nothing is rolled back: each step tests before it acts, so a failed run
// is resumed by the next; the release row is written last, so an interrupted upgrade keeps the old number.
// Requires: an open connection of the administrator.
#pragma once

#include "core/db_records.h"
#include "tze/tze_errlog.h"
#include "tze/tze_records.h"

struct _DB_SystemStorageConfigRecord;

extern "C" {

// Upgrades the instance whose stored release is *stored (as DB_instance_get_release read it). dbms_kind is
// the administration connection's kind; schema_owner and reserved are not read. Returns 0; -1 (a step failed
// and printed why); -106 (TZEHOME not set); -209 (a listener is running on the instance); -49 / -51 (the
// instance lock); the code of a failed existence test, of the id sequences, of the release read or of the id
// generators' walk.
int ADM_upgrade_release(_DB_InstanceRecord* conn, const char* dbms_kind, const char16_t* schema_owner,
                        const _TZ_ReleaseInfo* stored, int quiet, int reserved,
                        const _DB_SystemStorageConfigRecord* storage, TZ_ERRLOG* log);

// The LAYERS migration alone: the storage clauses of DBTUNE keyword DATA_DICTIONARY (a warning when they
// cannot be read), the instance lock (any failure returned), then upgrade_table_schema. 0, -12, the lock's
// code, or the migration's result.
int ADM_upgrade_table_schema(_DB_InstanceRecord* conn, int quiet, int reserved, TZ_ERRLOG* log);

// Brings current_state_lineage, table_registry, spatial_references, geometry_columns and layers to the
// current layout. A layers table of the old layout is renamed layers_30 (kept) and its rows copied into a new
// one; a failed copy restores it. A new table_registry is filled from the layers; when registration_capacity
// (> 0) is exceeded, a warning says so. 0; -1 (printed); or a failed test's or column upgrade's code.
int upgrade_table_schema(_DB_InstanceRecord* conn, int registration_capacity,
                         const _DB_SystemStorageConfigRecord* storage, int quiet, int reserved, TZ_ERRLOG* log);

// Renames tze.<table> to new_name. 0 or the rename's code (printed).
int S_layers_table_rename(_DB_InstanceRecord* conn, const char16_t* table, const char* new_name, TZ_ERRLOG* log);
// Creates geometry_columns with its messages. 0 or -1.
int S_create_geocol_table(_DB_InstanceRecord* conn, const _DB_SystemStorageConfigRecord* storage, TZ_ERRLOG* log);

// This software's release (9.2, 92011, 92005, the DBMS layer's release text) into *release.
void adm_current_release(_TZ_ReleaseInfo* release);

// Opens its own administration connection from the eight leading arguments, reads the instance's release
// row into *instance and fills *software with this software's (its lowest-compatible field 0), closes the
// connection. 0; -66 when either record is null (nothing opened); the connection's or the read's code.
int DB_server_get_release(const char16_t* service, const char16_t* owner_prefix, const char* dbms_kind,
                          const char16_t* database, const char16_t* schema_owner, const char16_t* user,
                          const char16_t* password, const char16_t* home, TZ_ERRLOG* log, _TZ_ReleaseInfo* software,
                          _TZ_ReleaseInfo* instance);

// Entries for other DBMS kinds: nothing to do here, always 0.
int DB_GCDRULE_ChangeOwner(const char16_t* owner_prefix, const char16_t* schema_owner, const char16_t* database,
                           int reserved, const char16_t* user, const char16_t* password, TZ_ERRLOG* log);
int DB_FixKDSProcedures(const char16_t* owner_prefix, const char16_t* schema_owner, const char16_t* database,
                        const char16_t* user, const char16_t* password, TZ_ERRLOG* log);
}
