// registry.h: the table registry: scans of all registrations, of id lists and bitmaps, of modified tables;
// the writers through the registry routines. The records it reads and writes are in core/common_records.h.
//
// Shared rules: 0 = success, a negative TZ_ERROR_CODES value on failure, -4 at the end of a scan. Records
// are zero-filled by the readers. Scans and the rename run on the secondary connection and commit there;
// the other writers run on the primary connection and commit it. A failure leaves the DBMS error in the
// connection's extended error (code -51) unless another code is named.
#pragma once

#include <cstdint>

#include "core/db_records.h"

extern "C" {

// Hands out the registrations one per call in id order. start != 0 begins a new scan (dropping an
// unfinished one); later calls pass 0 until -4. -14 when no scan is active; -12; -51.
int DB_registration_scan(_DB_InstanceRecord* conn, int start, _TZ_Registration* reg);
// The same over the ids listed (count > 0), ordered by id; ids without a registration are skipped.
int S_registration_scan(_DB_InstanceRecord* conn, int start, int id_count, const int* ids, _TZ_Registration* reg);
// The same over the ids set in the bitmap, 150 ids per statement; a null bitmap scans everything.
// A bitmap without a set bit answers -4 at start.
int db_registration_scan_by_bitmap(_DB_InstanceRecord* conn, int start, const DB_RegistrationBitmap* bitmap,
                                   _TZ_Registration* reg);
// Registrations of the tables that mvtables_modified records for states whose lineage entry of lineage
// `lineage_name` lies in [lower_state_id, upper_state_id), ordered by id. Same protocol as the scans.
int db_registration_modified_scan(_DB_InstanceRecord* conn, int start, int64_t lower_state_id,
                                  int64_t upper_state_id, int64_t lineage_name, _TZ_Registration* reg);

// Writers. Each runs one registry routine and maps its result: 0 commits; -20998..-20001 become the layer
// code (+20000, DBMS code 0); any other result -51 with the result as DBMS code; a non-zero result
// rolls back and leaves "Error executing stored procedure <name>" in the extended error.
// The insert lower-cases the record's database and table names in place and stores the DBMS clock as
// the registration date. With auto_registration set, a duplicate registration answers -218 (logged as a
// warning, extended error -218/-268, committed) instead of -51.
int DB_sp_registry_def_insert(_DB_InstanceRecord* conn, _TZ_Registration* reg);
int db_sp_registry_def_insert(_DB_InstanceRecord* conn, _TZ_Registration* reg, int auto_registration);
// Stores rowid_column (flag 0x1), description, flags, keyword, minimum_id (flag 0x2) and view name.
int DB_sp_registry_def_update(_DB_InstanceRecord* conn, const _TZ_Registration* reg);
// Deletes the registration and its column_registry rows.
int DB_sp_registry_def_delete(_DB_InstanceRecord* conn, int registration_id);
// Renames the registered table in column_registry, metadata (object type 1) and table_registry.
int DB_sp_registry_def_change_table_name(_DB_InstanceRecord* conn, int registration_id,
                                         const char16_t* new_table_name);
// The same rename on the primary connection, not committed: a table rename commits or rolls it back together
// with the table and its other rows. Returns 0, -25, -220, -51 (nothing rolled back: the caller ends the
// transaction).
int db_sp_registry_def_change_table_name_held(_DB_InstanceRecord* conn, int registration_id,
                                              const char16_t* new_table_name);

// Obsolete entry points: log one line and answer -1.
int DB_registry_def_delete(_DB_InstanceRecord* conn);
int DB_registry_def_insert(_DB_InstanceRecord* conn);
int DB_registry_def_update(_DB_InstanceRecord* conn);
int DB_registry_def_change_table_name(_DB_InstanceRecord* conn);

// Runs one statement (db_execute_ddlsql, commit mode as given) and logs a failure with `context`.
// 0 (also when no row was touched), -37, -25 or -51.
int S_execute_dmlsql(_DB_InstanceRecord* conn, const char16_t* sql, int mode, const char16_t* context);
// "<table>_nextval" (8-bit) for a log-file table; null or empty table: the current user's
// "<user>_tze_logfiles". Each base is cut at a whole character so that its suffix fits in 63 bytes.
// -66 without an out buffer, or without a table and a connection. out must hold 256 bytes.
int S_make_next_serialid_spl_name(_DB_InstanceRecord* conn, const char16_t* table, char* out);

// Frees the connection's scan states and held registry statements (called by the instance close).
void db_registry_release(_DB_InstanceRecord* conn);
}
