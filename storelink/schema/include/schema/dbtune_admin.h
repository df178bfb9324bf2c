// dbtune_admin.h: administration of the DBTUNE keywords: listing rows, keywords and parameter names; inserting
// or changing keywords (completed with the default keywords' compiled values when loading); deleting; loading the
// table from a DBTUNE file of the home path's etc folder and writing it back to one; and bringing the rows of an
// older release up to the current vocabulary.
//
// Shared rules: 0 = success, a negative TZ_ERROR_CODES value otherwise. Rows change only through the routines
// tze.insert_dbtune, update_dbtune, delete_dbtune and truncate_dbtune, which run with the caller's rights: a user
// who may not change the table gets -25. A routine's failure is the connection's extended error ("Error executing
// stored procedure ..."). Keywords and parameter names are stored upper case and compared case-blind; they are
// bound as values, never written into statements. Writers run on the primary connection in its transaction and
// end it: committed on success, rolled back on a failed write. File names are plain names inside
// $TZEHOME/etc: a name that is empty, holds '/', is "." or "..", or begins with '~' is refused with -66.
// Requires: an open connection; the routines of sql/dbtune.sql installed.
#pragma once

#include <string>

#include "core/db_records.h"
#include "tze/tze_dbtune.h"

// The row an insertion or update could not store, reported to the client.
struct _DB_DbtuneFailedRow {
  char16_t keyword[TZ_DBTUNE_NAME_LEN];
  char16_t parameter_name[TZ_DBTUNE_NAME_LEN];
  char16_t config_string[TZ_DBTUNE_CONFIG_LEN];  // the last unit is always 0
};

extern "C" {

// Rows of tze.dbtune as a keyword list: those of keyword and parameter (both given and not empty), of keyword,
// or every row (keyword null or empty; then the parameter is not looked at), grouped by keyword in keyword and
// parameter order, values trimmed of trailing blanks. *list is built as the DBTUNE file reader builds one; free it
// with TZS_dbtunekeywordinfo_free_list(*list, *count). No row: 0 with *list null and *count 0.
// Returns 0, -12 (no memory), or the query's code.
int DB_dbtune_get_list(_DB_InstanceRecord* conn, const char16_t* keyword, const char16_t* parameter,
                       _TZ_DbtuneKeywordInfo*** list, int* count);

// The distinct keywords of the table, in order, each a block of its own; free with TZS_dbtune_free_keyword_list.
// Returns 0, -12, or the query's code.
int DB_dbtune_get_keywords(_DB_InstanceRecord* conn, char16_t*** list, int* count);

// The names of the 46 parameters in id order (hidden ones left out), each a block of its own; free with
// TZS_dbtune_free_parameter_list. conn is not used. Returns 0 or -12.
int DB_dbtune_get_parameters(_DB_InstanceRecord* conn, char16_t*** list, int* count);

// Writes the parameters of count keyword records, laid one after another (as a list block holds them). A record
// of keyword DEFAULTS sets DEFAULTS values; names that are not among the 46 are dropped. A parameter's row is
// inserted, or updated when it exists. change_flag 0 (loading) also writes, for a default keyword, every listed
// parameter that its record does not set (its compiled value, with a warning in the error log when records were
// given), and every default keyword that no record names. A value of a storage parameter must pass
// TZS_dbtune_check_storage_clause. failed (may be null) names the row that could not be stored; the transaction
// is then rolled back and nothing is kept. Returns 0, -472 (storage clause refused), -25, -12, or the code of
// the failing routine call.
int DB_dbtune_insert(_DB_InstanceRecord* conn, const _TZ_DbtuneKeywordInfo* records, int count, int change_flag,
                     _DB_DbtuneFailedRow* failed);

// Deletes the row of keyword's parameter, or every row of keyword when parameter is null or empty; no such row is
// no error. Returns 0 (committed), -66 (no keyword), -25, or the routine's code (logged, not committed).
int DB_dbtune_delete_data(_DB_InstanceRecord* conn, const char16_t* keyword, const char16_t* parameter);

// Upgrade of an older release's rows: rows of parameters this release dropped (XML_TAGS_*, UI_TERRAINS_TEXT,
// keywords WMX_METADATA*) are deleted; each default keyword gets the rows it lacks of its listed parameters (its
// compiled values, each with a warning), and a default keyword without rows gets all of them. Rows present keep
// their values. storage is not read. Returns 0 (committed) or the first failure (rolled back; failed names it).
int DB_dbtune_table_migrate(_DB_InstanceRecord* conn, const _DB_SystemStorageConfigRecord* storage,
                            _DB_DbtuneFailedRow* failed);

// Replaces the table's rows with those of the DBTUNE file $TZEHOME/etc/<file_name> (completed as loading does);
// creates the table when it does not exist. The file is read first: a file that cannot be read changes nothing
// and its code is returned. Returns 0, -66 (file name refused), -95 (no TZEHOME), the file reader's codes (-280,
// -470, -471), -37 / -25 (mapped from the truncation), or the insertion's codes (everything rolled back).
int DB_instance_import_dbtune(_DB_InstanceRecord* conn, const char16_t* file_name, _DB_DbtuneFailedRow* failed);

// Inserts the keywords of the DBTUNE file $TZEHOME/etc/<file_name> with change flag 0. A file that cannot be read
// is only a warning: the default keywords are still written. Returns 0, -66, -95, or the insertion's codes.
int DB_instance_load_dbtune_table(_DB_InstanceRecord* conn, const char16_t* file_name, _DB_DbtuneFailedRow* failed);

// Writes every keyword of the table to the DBTUNE file $TZEHOME/etc/<file_name> (created or replaced). An empty
// table writes nothing. Returns 0, -66, -95, the listing's codes, or the writer's (-471).
int DB_instance_export_dbtune(_DB_InstanceRecord* conn, const char16_t* file_name);
}

// The path of the DBTUNE file a caller names, $TZEHOME/etc/<file_name>, as import and export take it: 0, or -66
// (not a plain file name: nothing outside etc/), -95 (no TZEHOME, logged).
int db_dbtune_file_path(_DB_InstanceRecord* conn, const char16_t* file_name, std::string* path);
