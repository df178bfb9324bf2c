// name_compare.h: identifier comparison by the DBMS's case rules, the column properties of registered and
// pseudo columns, and the connection's numbered conversion pools (TOWSTR / TOASTR).
//
// Shared rules: 0 = success, negative TZ_ERROR_CODES otherwise. Identifiers are compared by the one name rule
// of object_naming.h (a quoted name keeps its case, a bare one folds). Pool slots are numbered from 1; a slot's text stays valid until the next conversion into that slot.
#pragma once

#include <cstddef>

#include "core/db_records.h"
#include "tze/tze_records.h"

extern "C" {

// ---- Names ----

// 0 when the two identifiers (client form) are the same name for the DBMS, else 1: db_name_equal. Both
// entry points answer alike.
int db_compare_names(_DB_InstanceRecord* conn, const char16_t* a, const char16_t* b);
int db_compare_wnames(_DB_InstanceRecord* conn, const char16_t* a, const char16_t* b);
// Case-blind comparison of the first n units (<0, 0, >0): for function-name prefixes, not for identifiers.
int db_compare_partial_names(_DB_InstanceRecord* conn, const char16_t* a, const char16_t* b, size_t n);
// *flag = 0 (identifiers are not case-sensitive); 0.
int S_get_case_sensitivity(_DB_InstanceRecord* conn, int* flag);

// ---- Column properties ----

// Fetch-buffer length and bind C type of a registered column of the given column type and size.
// Returns 0 or -53 for an unknown column type (outputs untouched).
int db_map_dbtype_and_dbsize(int column_type, int size, int* buffer_length, int* c_type);
// Fills the pseudo columns TZ_ROW_ID and TZE_STATE_ID (matched with db_compare_names); any other item leaves
// the outputs unchanged. int64_types: the server configuration's INT64TYPES.
void db_set_tze_col_info(_DB_InstanceRecord* conn, const char16_t* item, int int64_types,
                         _DB_ColumnDefinition* def, int* buffer_length, int* c_type);
// The SQL functions of the shape attributes 1..12 and the annotation text, in attribute order (13 names).
extern const char* const DB_ShapeAttrFunctions[13];
// 1 when the select item begins with one of the 13 shape-attribute function names (case-blind), else 0.
int db_column_is_shape_attribute(_DB_InstanceRecord* conn, const char16_t* item);
// Describes a shape-attribute select item: fills *def (name = the item, cut to 31 units) and, at `index`,
// buffer_lengths[] and c_types[]; sets bit 0x1 in *flags. Returns 0, or -1 when the item is no shape
// attribute (nothing written).
int db_describe_pseudo_shape_columns(_DB_InstanceRecord* conn, int index, const char16_t* item,
                                     _DB_ColumnDefinition* def, int* buffer_lengths, int* c_types, int* flags);
// The server's registered-column list of a table, through the connection's callback. Returns the
// callback's result, or -220 when the connection has no such callback.
int db_get_reg_cols_list(_DB_InstanceRecord* conn, const char16_t* table, _TZ_RegisteredColumn** list,
                         int16_t* count);
// *count = 0; 0 (nothing to count on this DBMS).
int db_get_num_cols_from_dbms_types(_DB_InstanceRecord* conn, int* count);
// Stores the connection's id among the instance's connections (conn->process_id).
void db_set_tze_id(_DB_InstanceRecord* conn, int id);
// *handle = the connection's SQL-text buffer pool; 0, or -65 for a null argument.
int db_get_string_pool_handle(_DB_InstanceRecord* conn, _DB_SQLStringNode** handle);

// ---- Conversion pools ----

// Makes slot n (1-based) of the wide / 8-bit pool hold at least `size` units / bytes. An empty pool grows
// to max(n, 10) slots, a short one to n; new slots get max(size, 1024). Returns 0, -66 for n < 1, or -12
// (the pool is left as it was, still usable).
int S_alloc_wstr_pool(_DB_InstanceRecord* conn, int n, int size);
int S_alloc_astr_pool(_DB_InstanceRecord* conn, int n, int size);
// Converts 8-bit text (windows-1252, as the SQL builders write it) to UTF-16 in wide slot n, and UTF-16 to
// the default 8-bit code page in 8-bit slot n. *out points into the pool. Returns 0, -65 for a null text
// or output, -66 for n < 1, -12 when the pool cannot grow (*out is then null).
int db_towstr(_DB_InstanceRecord* conn, const char* text, int n, char16_t** out);
int db_toastr(_DB_InstanceRecord* conn, const char16_t* text, int n, char** out);
// The pointer forms of the two above: the slot's text, or null on failure, with the connection's extended
// error set to the code (-12 when the pool could not grow). Callers must test for null.
char16_t* TOWSTR(_DB_InstanceRecord* conn, const char* text, int n);
char* TOASTR(_DB_InstanceRecord* conn, const char16_t* text, int n);
// Frees both pools and clears their fields; harmless twice. Called by the instance close.
void db_free_string_pools(_DB_InstanceRecord* conn);
// Test hook: after `after` more pool allocations succeed, the next one fails (then the hook disarms);
// -1 disarms. Process-wide.
void db_pool_test_fail_alloc_after(int after);
}
