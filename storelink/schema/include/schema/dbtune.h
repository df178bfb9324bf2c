// dbtune.h: the DBTUNE keyword store: the tze.dbtune table, the compiled parameters and their defaults,
// and the reads of one keyword into the configuration records that the table and index creators use.
//
// Shared rules: 0 = success, a negative TZ_ERROR_CODES value otherwise. Keywords and parameter names are
// case-blind (stored upper case). A value is the keyword's row, else the DEFAULTS row (LOGFILE_DEFAULTS for
// log files), else the compiled default. Compiled storage defaults are PostgreSQL clauses: empty for tables,
// "WITH (fillfactor=90)" for indexes. A storage value read from the table must pass
// TZS_dbtune_check_storage_clause (Informix words are refused): otherwise the read fails with -472.
// Requires: an open connection; every read runs on the primary connection and leaves its transaction open.
#pragma once

#include "core/db_records.h"
#include "tze/tze_dbtune.h"

constexpr int DB_DBTUNE_PARAM_COUNT = 46;
constexpr int DB_DBTUNE_NAME_UNITS = 33;     // VARCHAR(32) plus the terminator
constexpr int DB_CONFIG_TEXT_UNITS = 2048;   // each text of the configuration records, terminator included

// One compiled parameter with its values for a keyword read. Texts are heap blocks owned by the entry.
struct _DB_DbtuneParam {
  char16_t name[DB_DBTUNE_NAME_UNITS];
  int id;
  int kind;             // 0 text, 1 integer (every compiled parameter is text)
  char16_t* value;      // the keyword's value
  int int_value;
  int value_set;
  char16_t* default_value;  // DEFAULTS value; starts as the compiled default, flag clear
  int int_default;
  int default_set;
  int hidden;
};

// The default keywords: each sets a fixed list of parameters (by id), some with a text of their own in
// place of the compiled default (override_text, null when none). Eleven, in a fixed order.
constexpr int DB_DBTUNE_DEFAULT_KEYWORD_COUNT = 11;
struct _DB_DbtuneDefaultParam {
  int id;
  const char* override_text;
};
struct _DB_DbtuneDefaultKeyword {
  const char* keyword;
  int count;
  const _DB_DbtuneDefaultParam* params;
};

// Storage clauses of a keyword for layer and multiversion tables (marker 100 once filled).
struct _DB_LayerConfigRecord {
  int16_t marker;
  char16_t B_STORAGE[DB_CONFIG_TEXT_UNITS];
  char16_t B_INDEX_ROWID[DB_CONFIG_TEXT_UNITS];
  char16_t B_INDEX_SHAPE[DB_CONFIG_TEXT_UNITS];
  char16_t B_RTREE[DB_CONFIG_TEXT_UNITS];
  char16_t B_INDEX_USER[DB_CONFIG_TEXT_UNITS];
  char16_t B_INDEX_TO_DATE[DB_CONFIG_TEXT_UNITS];
  char16_t A_STORAGE[DB_CONFIG_TEXT_UNITS];
  char16_t A_INDEX_ROWID[DB_CONFIG_TEXT_UNITS];
  char16_t A_INDEX_SHAPE[DB_CONFIG_TEXT_UNITS];
  char16_t A_INDEX_STATEID[DB_CONFIG_TEXT_UNITS];
  char16_t A_INDEX_USER[DB_CONFIG_TEXT_UNITS];
  char16_t A_RTREE[DB_CONFIG_TEXT_UNITS];
  char16_t D_STORAGE[DB_CONFIG_TEXT_UNITS];
  char16_t D_INDEX_STATE_ROWID[DB_CONFIG_TEXT_UNITS];
  char16_t D_INDEX_DELETED_AT[DB_CONFIG_TEXT_UNITS];
  char16_t S_STORAGE[DB_CONFIG_TEXT_UNITS];
  char16_t STATES_TABLE[DB_CONFIG_TEXT_UNITS];
  char16_t STATES_INDEX[DB_CONFIG_TEXT_UNITS];
  char16_t STATE_LINEAGES_TABLE[DB_CONFIG_TEXT_UNITS];
  char16_t VERSIONS_TABLE[DB_CONFIG_TEXT_UNITS];
  char16_t VERSIONS_INDEX[DB_CONFIG_TEXT_UNITS];
  char16_t MVTABLES_MODIFIED_TABLE[DB_CONFIG_TEXT_UNITS];
  char16_t MVTABLES_MODIFIED_INDEX[DB_CONFIG_TEXT_UNITS];
  char16_t MAX_CACHED_CURSORS[DB_CONFIG_TEXT_UNITS];
  char16_t USE_EXCLUSIVE_LOCKING[DB_CONFIG_TEXT_UNITS];
};

// The same for log-file tables.
struct _DB_LogfileConfigRecord {
  int16_t marker;
  char16_t LF_STORAGE[DB_CONFIG_TEXT_UNITS];
  char16_t LD_STORAGE[DB_CONFIG_TEXT_UNITS];
  char16_t LD_INDEX_DATA_ID[DB_CONFIG_TEXT_UNITS];
  char16_t LD_INDEX_ROWID[DB_CONFIG_TEXT_UNITS];
  char16_t SESSION_TEMP_TABLE[DB_CONFIG_TEXT_UNITS];
  char16_t SESSION_STORAGE[DB_CONFIG_TEXT_UNITS];
  char16_t SESSION_INDEX[DB_CONFIG_TEXT_UNITS];
};

// The same for raster tables (no marker).
struct _DB_RasterConfigRecord {
  char16_t RAS_STORAGE[DB_CONFIG_TEXT_UNITS];
  char16_t RAS_INDEX_ID[DB_CONFIG_TEXT_UNITS];
  char16_t BND_STORAGE[DB_CONFIG_TEXT_UNITS];
  char16_t BND_INDEX_ID[DB_CONFIG_TEXT_UNITS];
  char16_t BND_INDEX_COMPOSITE[DB_CONFIG_TEXT_UNITS];
  char16_t AUX_STORAGE[DB_CONFIG_TEXT_UNITS];
  char16_t AUX_INDEX_COMPOSITE[DB_CONFIG_TEXT_UNITS];
  char16_t BLK_STORAGE[DB_CONFIG_TEXT_UNITS];
  char16_t BLK_INDEX_COMPOSITE[DB_CONFIG_TEXT_UNITS];
};

extern "C" {

// Name and compiled default (8-bit) of parameter id 0..45; null outside that range.
const char* db_dbtune_param_name(int id);
const char* db_dbtune_param_default(int id);

// Default keyword at position 0..10 (DEFAULTS first); null outside that range.
const _DB_DbtuneDefaultKeyword* db_dbtune_default_keyword(int position);
// Position of keyword (case-blind) among the default keywords, -1 when it is none of them.
int db_dbtune_default_keyword_position(const char16_t* keyword);
// A new parameter array and its id index for keyword (the caller frees them with db_dbtune_free and free):
// the compiled defaults as DEFAULTS values, and for a default keyword its override texts in place of the
// compiled defaults of its listed parameters; no value flag set. Returns 0, -65 (null argument) or -12.
int db_dbtune_keyword_params(_DB_InstanceRecord* conn, const char16_t* keyword, _DB_DbtuneParam** out,
                             int** out_index);

// Tests tze.dbtune through the catalogue: 0 present, -37 missing, -38 a column missing. When present,
// rows of the parameter UI_TERRAINS_TEXT of earlier releases are deleted and the transaction committed.
// Other failures: the DBMS code, recorded as the connection's extended error.
int DB_instance_dbtune_table_exists(_DB_InstanceRecord* conn);

// Creates tze.dbtune (with storage's B_STORAGE appended when storage is given, its marker is 100 or more,
// and the clause passes the storage check), grants SELECT to PUBLIC and commits.
// Returns 0, -472 (storage clause refused), or the failing statement's code (logged).
int DB_instance_dbtune_table_create(_DB_InstanceRecord* conn, const _DB_SystemStorageConfigRecord* storage);

// Fills *rec with the 25 layer parameters of keyword (fallback DEFAULTS); marker 100.
// Returns 0, -87 (the table has no row of the keyword; *rec stays cleared), -65, -12, -472, DBMS codes.
int db_read_layer_config(_DB_InstanceRecord* conn, _DB_LayerConfigRecord* rec, const char16_t* keyword);

// Fills *rec with the 7 log-file parameters (fallback LOGFILE_DEFAULTS); a keyword without rows is no
// error. The last record read is cached per connection by keyword: a second read of that keyword runs no
// query. Returns 0, -65, -12, -472, DBMS codes.
int db_read_logfile_config(_DB_InstanceRecord* conn, _DB_LogfileConfigRecord* rec, const char16_t* keyword);

// Fills *rec with the 9 raster parameters (fallback DEFAULTS).
// Returns 0, -65 (no record or keyword), -313 (no row of the keyword), -12, -472, DBMS codes.
int db_read_raster_config(_DB_InstanceRecord* conn, _DB_RasterConfigRecord* rec, const char16_t* keyword);

// Storage clauses of the system tables for keyword: from tze.dbtune when it exists, else from the file
// $TZEHOME/etc/dbtune.tze. Returns 0 (also without the file: no clauses, marker 0), -37 (no table and no
// TZEHOME; a warning goes to stderr), -87, the file reader's codes (logged), or the table test's code (logged).
int DB_read_system_tab_storage_config(_DB_InstanceRecord* conn, const char16_t* keyword,
                                      _DB_SystemStorageConfigRecord* rec);

// The effective value of one parameter for keyword (null or empty: DEFAULTS) into out (out_units units,
// terminator included): the keyword's row, else the DEFAULTS row, else the compiled default. A keyword
// without rows is no error here. For the creators of tables and indexes: the text is a checked storage
// clause, ready to append after " ". Returns 0, -65 (null argument), -66 (unknown parameter), -393 (out
// too small), -12, -472, -37 (no table), DBMS codes.
int db_dbtune_storage_clause(_DB_InstanceRecord* conn, const char16_t* keyword, const char16_t* parameter,
                             char16_t* out, int out_units);

// Position of the parameter called name (case-blind) in a parameter array, -1 when it is none of the 46.
int db_dbtune_find_param(const _DB_DbtuneParam* array, const char16_t* name);
// Drops trailing blanks, line feeds and tabs of s in place (an all-blank text becomes empty); returns s.
char16_t* db_dbtune_rightjust(char16_t* s);

// Frees the texts of every entry and the array, and clears *array. Null is harmless.
void db_dbtune_free(_DB_DbtuneParam** array);
// Releases the connection's DBTUNE caches (defaults and log-file record). Called by the instance close.
void db_dbtune_release_caches(_DB_InstanceRecord* conn);
}
