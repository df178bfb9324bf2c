// registry.h: the registration record, the registered-column record and the table registry: scans of
// all registrations, of id lists and bitmaps, of modified tables; the writers through the registry routines.
//
// Shared rules: 0 = success, a negative TZ_ERROR_CODES value on failure, -4 at the end of a scan. Records
// are zero-filled by the readers. Scans and the rename run on the secondary connection and commit there;
// the other writers run on the primary connection and commit it. A failure leaves the DBMS error in the
// connection's extended error (code -51) unless another code is named.
#pragma once

#include <cstdint>

#include "core/db_records.h"

// Sizes of the registration record's texts in UTF-16 units, terminator included.
constexpr int TZ_REG_DATABASE_LEN = 32;
constexpr int TZ_REG_OWNER_LEN = 32;
constexpr int TZ_REG_TABLE_LEN = 160;
constexpr int TZ_REG_COLUMN_LEN = 32;
constexpr int TZ_REG_DESCRIPTION_LEN = 64;
constexpr int TZ_REG_KEYWORD_LEN = 32;
constexpr int TZ_REG_VIEW_LEN = 160;

// One registration: a row of table_registry as it travels between the layer, the session and the client.
struct _TZ_Registration {
  char tag[4];                                   // "ReG"
  int32_t registration_id;
  char16_t database_name[TZ_REG_DATABASE_LEN];
  char16_t owner[TZ_REG_OWNER_LEN];
  char16_t table_name[TZ_REG_TABLE_LEN];
  char16_t rowid_column[TZ_REG_COLUMN_LEN];      // empty when none
  char16_t description[TZ_REG_DESCRIPTION_LEN];  // empty when NULL
  int32_t object_flags;                          // TZ_REGISTRATION_FLAGS
  int32_t registration_date;                     // seconds since 1970
  int32_t permissions;                           // user's privilege mask; -1 unknown; readers leave 0
  char16_t config_keyword[TZ_REG_KEYWORD_LEN];   // empty when NULL
  int32_t minimum_id;                            // 1 when NULL
  char16_t imv_view_name[TZ_REG_VIEW_LEN];       // empty when NULL
};
static_assert(sizeof(_TZ_Registration) == 1048, "registration record layout");

// Bits of _TZ_Registration::object_flags.
enum TZ_REGISTRATION_FLAGS : int32_t {
  TZ_REG_ROWID_COLUMN = 0x1,        // a row-id column is registered
  TZ_REG_ROWID_SYSTEM = 0x2,        // the system maintains the row ids
  TZ_REG_LAYER = 0x4,
  TZ_REG_MULTIVERSION = 0x8,        // adds table a<id> and deletes table d<id> exist
  TZ_REG_NO_UNREGISTER = 0x10,
  TZ_REG_ROW_LOCKING = 0x20,
  TZ_REG_RASTER = 0x40,
  TZ_REG_VIEW = 0x80,
  TZ_REG_LOCATOR = 0x100,
  TZ_REG_APP_RESTRICTED = 0x200,
  TZ_REG_HIDDEN = 0x800,
  TZ_REG_XML = 0x2000,
  TZ_REG_OLD_CLIENT_HIDDEN = 0x4000,
  TZ_REG_MV_EMPTY_DELTAS = 0x8000,
  TZ_REG_MV_UNIQUE_INDEXES = 0x10000,  // with 0x8: unique indexes may be copied onto the adds table
  TZ_REG_ARCHIVING = 0x40000,
  TZ_REG_LOAD_ONLY = 0x80000,
  TZ_REG_HISTORY = 0x100000,
};

// One column_registry row of a registered table.
struct _TZ_RegisteredColumn {
  char tag[4];                                   // "CoL"
  char16_t database_name[TZ_REG_DATABASE_LEN];
  char16_t owner[TZ_REG_OWNER_LEN];
  char16_t table_name[TZ_REG_TABLE_LEN];
  char16_t column_name[TZ_REG_COLUMN_LEN];
  int32_t column_type;                           // TZ_COLUMN_TYPES, stored as tze_type
  int32_t column_size;                           // 0 when NULL
  int32_t decimal_digits;                        // 0 when NULL
  int32_t object_flags;                          // 0x1 row-id column, 0x2 system values, 0x4 nullable, …
  int32_t object_id;                             // layer or raster column id; 0 otherwise
  char16_t description[TZ_REG_DESCRIPTION_LEN];
};
static_assert(sizeof(_TZ_RegisteredColumn) == 664, "registered-column record layout");

// Row ids of a registration id bitmap: bit i of words[i / 64] (least significant first) stands for id i + 1.
struct DB_RegistrationBitmap {
  const uint64_t* words;
  int word_count;
};

// One fetched table_registry row in select order (registration_id, database_name, table_name, owner,
// rowid_column, description, object_flags, registration_date, config_keyword, minimum_id, imv_view_name),
// with one indicator per column.
struct _DB_RegistryRow {
  SQLINTEGER registration_id;
  char16_t database_name[TZ_REG_DATABASE_LEN];
  char16_t table_name[TZ_REG_TABLE_LEN];
  char16_t owner[TZ_REG_OWNER_LEN];
  char16_t rowid_column[TZ_REG_COLUMN_LEN];
  char16_t description[TZ_REG_DESCRIPTION_LEN];
  SQLINTEGER object_flags;
  SQLINTEGER registration_date;
  char16_t config_keyword[TZ_REG_KEYWORD_LEN];
  SQLINTEGER minimum_id;
  char16_t imv_view_name[TZ_REG_VIEW_LEN];
  SQLLEN ind[11];
};

extern "C" {

// Binds the eleven registry columns of a prepared statement to the row. 0 or the define failure.
int db_registry_row_define(_DB_CliRecord* rec, _DB_RegistryRow* row);
// Clears *reg and fills it from the row: tag "ReG", NULL texts empty, NULL minimum_id 1, permissions 0.
void db_registry_row_copy(const _DB_RegistryRow* row, _TZ_Registration* reg);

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

// Obsolete entry points: log one line and answer -1.
int DB_registry_def_delete(_DB_InstanceRecord* conn);
int DB_registry_def_insert(_DB_InstanceRecord* conn);
int DB_registry_def_update(_DB_InstanceRecord* conn);
int DB_registry_def_change_table_name(_DB_InstanceRecord* conn);

// Runs one statement (db_execute_ddlsql, commit mode as given) and logs a failure with `context`.
// 0 (also when no row was touched), -37, -25 or -51.
int S_execute_dmlsql(_DB_InstanceRecord* conn, const char16_t* sql, int mode, const char16_t* context);
// "<table>_nextval" (8-bit) for a log-file table; null or empty table: the current user's
// "<user>_tze_logfiles". -66 without an out buffer. out must hold 256 bytes.
int S_make_next_serialid_spl_name(_DB_InstanceRecord* conn, const char16_t* table, char* out);

// Frees the connection's scan states and held registry statements (called by the instance close).
void db_registry_release(_DB_InstanceRecord* conn);
}
