// db_services.h: small database services: the current database, ODBC date structures against broken-down
// time, commit and rollback, EXECUTE grants, identifier checks, integer IN lists turned into bound
// parameters, single-integer queries, statistics and query-plan switches, a stream's copy of its query
// description, a layer's row-id column, and the entry points that have no work on this DBMS.
//
// Shared rules: 0 = success, negative TZ_ERROR_CODES otherwise; -4 when a query returned no row. DBMS
// failures are recorded in the connection's extended error before they are answered.
#pragma once

#include <ctime>

#include "core/db_records.h"
#include "tze/tze_records.h"

// Units of each string of the name lists handed to clients (the databases here, the DBMS's words in
// dbms_properties.h), terminator included.
constexpr int DB_DBMS_NAME_UNITS = 32;

struct _DB_StreamRecord;
struct _DB_LayerRecord;

extern "C" {

// *count = 1 and *list = a new array of one new 32-unit name (the current database); free it with
// DB_dbms_free_name_list. -65 for a null argument, -12.
int DB_database_list(_DB_InstanceRecord* conn, int* count, char16_t*** list);
// Databases are not switched here: 0 when `name` is the connection's database (compared without case, one
// leading blank skipped, as clients receive database names), "null=database" or empty; else -162.
int DB_database_use(_DB_InstanceRecord* conn, const char16_t* name);
// Copies the connection's current database into out (DB_DATABASE_LEN units). 0, or -65.
int DB_database_get_current(_DB_InstanceRecord* conn, char16_t* out);

// ODBC structure -> broken-down time. c_type 9 or 91: SQL_DATE_STRUCT; 10 or 92: SQL_TIME_STRUCT (date
// fields 0); anything else: SQL_TIMESTAMP_STRUCT (fraction ignored). The output is zeroed first;
// tm_isdst = -1, tm_wday and tm_yday computed for dates. 0, or -65.
int db_dbms_to_tze_date(const void* odbc, struct tm* out, int c_type);
// Broken-down time -> ODBC structure by the same c_type rule (fraction 0). 0, or -65.
int db_tze_date_to_dbms(const struct tm* in, void* odbc, int c_type);

// db_commit_ddlsql / db_rollback_ddlsql of the current connection.
int db_transaction_commit(_DB_InstanceRecord* conn);
int db_transaction_rollback(_DB_InstanceRecord* conn);

// GRANT EXECUTE ON FUNCTION (kind 1) or ROUTINE (2 specific, 3 procedure, 4 routine) <routine> TO <grantee>
// [WITH GRANT OPTION], committed. routine: [owner.]name[(argument types)]; names are quoted (folded unless
// double-quoted), argument types may hold only letters, digits, blanks, '_', ',', '.', '(', ')', '[', ']'.
// grantee: PUBLIC (any case) or a role name. Returns the statement's result, -66 for another kind or a
// malformed routine, -322 for a name that is not a usable identifier; nothing runs on -66 / -322.
int db_routine_grant_access(_DB_InstanceRecord* conn, const char16_t* routine, int kind, const char16_t* grantee,
                            int grant_option);

// 0 when name is a regular identifier (a letter or '_', then letters, digits, U+0E01..U+0E7F, the
// directional and zero-width marks U+200B..U+200F and U+202A..U+202E, and _ : $ @ # .) of at most 63
// UTF-8 bytes; -322 otherwise. A null or empty name answers 0. conn is not read.
int DB_check_identifier(_DB_InstanceRecord* conn, const char16_t* name);

// Reads a comma-separated list of decimal integers (each piece by its leading digits, like atoi).
// *values: new int array; *markers: new array of count new 10-unit texts "?". Free both with
// db_free_integer_bind_array. Returns 0, -1 for a null text, -66 for a value outside int, -12.
int db_gen_integer_bind_array(const char* text, int* count, int** values, char16_t*** markers);
// Replaces the literal list of "<column> IN (v1,v2,...)" in sql by parameter markers: *new_sql (new, free
// with free()) is sql up to "IN (", then "?,?,..?", ") " and the text after the list's ')'. A list that
// starts with a letter (a subquery) is skipped for the next occurrence. No list: 0 with every output
// untouched. Returns 0, -65, -66 (no ')' after the list, or a value outside int), -12.
int db_gen_bind_string(const char16_t* sql, const char16_t* column, int* count, int** values,
                       char16_t*** markers, char16_t** new_sql);
// Frees what the two above made; *values becomes null.
void db_free_integer_bind_array(int** values, char16_t** markers, int count);

// Runs sql and reads column 1 of its first row as a 32-bit integer into *out.
// Returns 0, -37 (table missing), -4 (no row), or the failing step's code; the extended error is set.
int db_fetch_int(_DB_InstanceRecord* conn, const char16_t* sql, int* out);
// Query-plan output has no statement here: logs "SQL Trace Facility On/Off..." and answers 0.
int db_analyze_sql(_DB_InstanceRecord* conn, int on);
// Refreshes planner statistics: ANALYZE of the table reference (client form, current user as default
// owner) and the given columns, or of the whole database when table is null. mode: DB_DDL_COMMIT or not.
// Returns 0, the naming codes (-162, -322), or the statement's code.
int db_update_statistics(_DB_InstanceRecord* conn, const char16_t* table, const char16_t* const* columns,
                         int column_count, int mode);
// The part of a column reference after its last '.', or the whole reference (null for null).
const char16_t* db_unqualified_spatial_column(const char16_t* reference);

// Copies the client's query description into the stream (replacing an earlier copy, which
// db_free_queryinfo_copy releases): tables (259 units each at least), select items (260), where clause,
// log-file name, the second optional text upper-cased, trailing clauses (1025; null entries stay empty),
// the two words and the keyset reference. The attribute handle then reads the copy's table count, table names
// and where clause; with a keyset reference the stream's keyset id is its id (else -1), its position -1.
// Returns 0; -259 for a null description; -65 for a null stream; -442 when the description names a keyset
// and the connection has made no keyset table (conn->keyset, catalog/keyset_tables.h); -12. On failure the
// stream keeps its earlier copy.
int db_set_queryinfo(_DB_StreamRecord* stream, const _TZ_QueryInfo* query);

// The session's registration of `table` (qualified "owner.table" or client form) through the connection's
// registration callback. The callback's result; -220 when the connection has no server context (an
// administration connection) or the server gave no callback; -65 for a null argument.
int db_registration_get_by_name(_DB_InstanceRecord* conn, const char16_t* table, _TZ_Registration* reg);
// The registered row-id column of the layer's table ("owner.table") copied into out (TZ_REG_COLUMN_LEN
// units; empty when the registration names none). Returns out, or null when the table has no registration
// or an argument is null. The connection is the one whose session registrations are asked.
char16_t* DB_get_feature_identifier(_DB_InstanceRecord* conn, const _DB_LayerRecord* layer, char16_t* out);

// Operations with no work on this DBMS: each answers 0 and writes nothing.
int DB_initialize_new_thread(_DB_InstanceRecord* conn);
int DB_check_special_privileges(_DB_InstanceRecord* conn);
// Binary shape storage is not converted here: the outputs (storage flags, a second word, the changed flag)
// are left as they are.
int DB_convert_binary_layer(_DB_InstanceRecord* conn, _DB_LayerRecord* layer, int option, _TZ_Registration* reg,
                            int* storage_flags, int* word, int* changed);
int DB_convert_binary_table(_DB_InstanceRecord* conn, _TZ_Registration* reg, int option);
int DB_stgeom_check_metadata(_DB_InstanceRecord* conn, _DB_LayerRecord* layer);
int DB_stgeom_create_index(_DB_InstanceRecord* conn, _DB_LayerRecord* layer);
int S_fetch_and_discard_blobs(_DB_StreamRecord* stream);
}
