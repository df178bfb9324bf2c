// dbms_properties.h: what clients ask about the DBMS behind the server: its name, its spelling of generic SQL
// functions, its reserved words, name qualification rules, property mask, and the DBMS clock.
//
// Shared rules: 0 = success; -66 for a missing output where stated; -12 when memory runs out (lists built so
// far are freed and their count set to 0). UTF-16 lists are arrays of malloc'ed strings of 32 units;
// release them with DB_dbms_free_name_list.
#pragma once

#include <ctime>

#include "core/db_records.h"
#include "core/db_services.h"  // DB_DBMS_NAME_UNITS

constexpr int DB_FUNCTION_NAME_COUNT = 57;
constexpr int DB_DBMS_CLOCK_UNKNOWN = 2147483647;

extern "C" {

// The reserved words sent to clients: the DBMS's own list in its order, then the PostgreSQL reserved words it
// lacks, in alphabetical order. 8-bit, upper case.
extern const char* const SQLKeywords[];
extern const int KeywordCount;
// The DBMS spellings of the 57 generic SQL functions, by position ("NONE" where there is none).
extern const char* const DB_FunctionNames[DB_FUNCTION_NAME_COUNT];

// Writes the DBMS name into buf (at least 16 bytes); 0.
int DB_dbms_get_name(char* buf);
// *count = 57 first; *list = a new array of 57 new strings. -66 without a list pointer, -12.
int DB_dbms_get_function_name(int* count, char16_t*** list);
// *count = KeywordCount; *list = a new array of the reserved words. -66 when either pointer is null, -12.
int DB_dbms_get_reserved_keyword_list(int* count, char16_t*** list);
// Frees a list of the two functions above (null is fine).
void DB_dbms_free_name_list(char16_t** list, int count);
// *mask = 63; separators = ":.." (database, owner, column separators; 4 units). -66 when either is null.
int DB_dbms_get_qualify_rules(int* mask, char16_t* separators);
// The property mask: 107.
int DB_dbms_get_properties(void);
// 0: identifiers are not case-sensitive.
int DB_dbms_is_case_sensitive(_DB_InstanceRecord* conn);
// *word = 0, *count = 14, every name of names[14][32] empty; 0.
int DB_dbms_shape_attr_name(int* word, int* count, char16_t (*names)[DB_DBMS_NAME_UNITS]);
// Units of the text DB_dbms_shape_attr_name_resolve writes: a function of the shape-attribute table around a
// column name, or a row-id column name.
constexpr int DB_SHAPE_ATTR_SQL_UNITS = 2 * DB_NAME_UNITS;
// The SQL that computes shape attribute `attribute` of the layer on table's spatial column into out
// (DB_SHAPE_ATTR_SQL_UNITS units): attributes 1 to 12 "<function>(<spatial column>)" with function attribute - 1
// of the shape-attribute table (TZ_Area(shape) for 11), 13 the table's registered row-id column (empty when it
// has none). The connection's user is the table's owner when it names none. 0; -66 for an attribute outside 1..13
// or a null argument; the layer lookup's codes (-20: the table has no such layer); for 13 the registration's.
int DB_dbms_shape_attr_name_resolve(_DB_InstanceRecord* conn, const char16_t* table, const char16_t* column,
                                    int attribute, char16_t* out);
// Write the names of the environment variables that carry the DBMS client locale (buf: 32 bytes); 0.
int DB_get_dbms_nlsenv(char* buf);
int DB_dbms_get_nlsenv(char* buf);
// Writes "To be implemented." (out: 32 units); 0.
int DB_database_version_get(_DB_InstanceRecord* conn, char16_t* out);
int DB_open_super_security(void);          // 0, no effect
int DB_connected_w_super_password(void);   // 1

// The DBMS clock in seconds since the epoch. The first call on a connection reads LOCALTIMESTAMP(0) and keeps
// the difference to the local clock in conn->dbms_clock_offset (DB_DBMS_CLOCK_UNKNOWN until then); later
// calls add it to the local clock without asking the DBMS. *now is 0 on failure.
// Returns 0, -65 for a null argument, or -51 (the connection's extended error holds the details; the
// offset stays unknown, so the next call asks again). Requires: an open connection.
int DB_dbms_current_time(_DB_InstanceRecord* conn, time_t* now);
}
