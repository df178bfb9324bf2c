// tze_dbtune.h: the DBTUNE file (etc/dbtune.tze) and the keyword records it is read into and written from,
// the system-storage record filled from one keyword of the file, the storage-clause check, and the home path.
//
// Shared rules: 0 = success, a negative TZ_ERROR_CODES value otherwise. Names (keywords, parameter names)
// are at most TZ_DBTUNE_NAME_LEN - 1 units. File syntax (UTF-8 text, one item per line):
//   # comment                 a line whose first non-blank character is '#'
//   [KEYWORD]                 opens a keyword; blanks around the name are ignored
//   NAME "value"              one parameter of the open keyword; escapes \\ \" \n inside the quotes
// Blank lines are ignored. A keyword appears once; a parameter once per keyword. Any other line, a value of
// a storage parameter that is not a storage clause of this DBMS (TZS_dbtune_check_storage_clause), or a
// repeated name makes the whole read fail (-470) with the line number logged; nothing is returned then.
#pragma once

#include <cstdint>

#include "tze/tze_errlog.h"

extern "C" {

constexpr int TZ_DBTUNE_NAME_LEN = 32;        // keyword and parameter name, terminator included
constexpr int TZ_DBTUNE_CONFIG_LEN = 2048;    // configuration string as stored in the table, terminator incl.
constexpr int TZ_SYSTEM_STORAGE_LEN = 8001;   // each text of _DB_SystemStorageConfigRecord, terminator incl.

// One parameter of a keyword: the name, and the configuration string in a block of its own (may be null).
struct _TZ_DbtuneParamInfo {
  char16_t parameter_name[TZ_DBTUNE_NAME_LEN];
  char16_t* config_string;
};

// One keyword with its parameters; the parameter array is a block of its own.
struct _TZ_DbtuneKeywordInfo {
  char16_t keyword[TZ_DBTUNE_NAME_LEN];
  int32_t param_count;
  _TZ_DbtuneParamInfo* params;
};

// Storage clauses of the system tables. marker: 0 empty, 100 or more once filled. The reader of the dbtune
// table fills all but STATE_LINEAGES_INDEX, SYSTEM_TABLES_STORAGE and SYSTEM_INDEX_STORAGE, which only the
// file reader fills (from the parameters of those names); nothing reads those three.
struct _DB_SystemStorageConfigRecord {
  int16_t marker;
  char16_t B_STORAGE[TZ_SYSTEM_STORAGE_LEN];
  char16_t B_INDEX_USER[TZ_SYSTEM_STORAGE_LEN];
  char16_t B_INDEX_ROWID[TZ_SYSTEM_STORAGE_LEN];
  char16_t STATES_TABLE[TZ_SYSTEM_STORAGE_LEN];
  char16_t STATES_INDEX[TZ_SYSTEM_STORAGE_LEN];
  char16_t STATE_LINEAGES_TABLE[TZ_SYSTEM_STORAGE_LEN];
  char16_t STATE_LINEAGES_INDEX[TZ_SYSTEM_STORAGE_LEN];
  char16_t VERSIONS_TABLE[TZ_SYSTEM_STORAGE_LEN];
  char16_t VERSIONS_INDEX[TZ_SYSTEM_STORAGE_LEN];
  char16_t MVTABLES_MODIFIED_TABLE[TZ_SYSTEM_STORAGE_LEN];
  char16_t MVTABLES_MODIFIED_INDEX[TZ_SYSTEM_STORAGE_LEN];
  char16_t SYSTEM_TABLES_STORAGE[TZ_SYSTEM_STORAGE_LEN];
  char16_t SYSTEM_INDEX_STORAGE[TZ_SYSTEM_STORAGE_LEN];
};

// Reads the DBTUNE file at path into a new keyword list.
// *list: one block holding *count pointers followed by the records (room rounded up to an even count);
// each parameter array and each configuration string is a block of its own. Free with
// TZS_dbtunekeywordinfo_free_list(*list, *count). An empty file gives 0 with *list null and *count 0.
// errlog: where a syntax error is logged ("line N: ..."); null = stderr.
// Returns 0, -65 (null argument), -280 (the file does not exist), -471 (the file cannot be read),
// -470 (syntax error; nothing is returned), -999 (no memory).
int TZS_dbtuneinfo_read_file(_TZ_DbtuneKeywordInfo*** list, int* count, const char* path, TZ_ERRLOG* errlog);

// Writes count keywords to the DBTUNE file at path (created or replaced, mode 0644), in the syntax above,
// values escaped so that reading the file gives the same list (a null string is written as "").
// Returns 0, -65 (null list with count > 0, or null path), -471 (the file cannot be written).
int TZS_dbtuneinfo_write_file(_TZ_DbtuneKeywordInfo** list, int count, const char* path);

// Fills *rec from the parameters of `keyword` (case-blind) in the DBTUNE file at path: each text field takes
// the parameter of the field's name when the keyword has it (empty otherwise), and the marker becomes 100.
// The record is cleared first. Returns 0, -87 (the file has no such keyword), the codes of the file
// reader, -393 (a value longer than a field), -65 (null argument).
int TZS_dbtuneFile_read_sysconfig(const char16_t* keyword, const char* path, _DB_SystemStorageConfigRecord* rec);

// A new list block for count keywords as the reader builds it: count pointers, each to its own zeroed record
// (room rounded up to an even count); the caller fills the records, giving each parameter array and string a
// block of its own, and frees the list with TZS_dbtunekeywordinfo_free_list. count 0 gives a null list.
// Returns 0, -65 (null list or count < 0), -999 (no memory).
int TZS_dbtunekeywordinfo_alloc_list(int count, _TZ_DbtuneKeywordInfo*** list);
// Releases a list from the file reader (or built the same way): every string, every parameter array and the
// block. Null is harmless.
void TZS_dbtunekeywordinfo_free_list(_TZ_DbtuneKeywordInfo** list, int count);
// Releases an array of count texts, each a block of its own, and the array. Null is harmless.
void TZS_dbtune_free_keyword_list(char16_t** list, int count);
void TZS_dbtune_free_parameter_list(char16_t** list, int count);

// 1 when the parameter holds a storage clause (everything except MAX_CACHED_CURSORS, USE_EXCLUSIVE_LOCKING,
// SESSION_TEMP_TABLE, COMMENT and UI_*), else 0. Case-blind.
int TZS_dbtune_is_storage_parameter(const char16_t* parameter_name);
// Checks a storage clause before it is appended to CREATE TABLE or CREATE INDEX. Accepted: empty or blank,
// or "WITH (name = value [, ...])" and/or "TABLESPACE name" in that order (names plain identifiers,
// tablespaces plain or double-quoted identifiers, values identifiers or numbers), case-blind.
// Returns 0, or -472 with a short reason in why (when given; at least 128 bytes), e.g. the Informix word met.
int TZS_dbtune_check_storage_clause(const char16_t* clause, char* why, int why_bytes);

// The installation's home path: the environment variable TZEHOME copied into home (cap bytes incl. the
// terminator). Returns 0, -95 (TZEHOME is not set or empty), -393 (it does not fit), -65 (null argument).
int get_home_path(char* home, int cap);

}  // extern "C"
