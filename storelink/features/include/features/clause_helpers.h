// clause_helpers.h: the pieces of a state-select clause that do not depend on its kind: a table's select list
// under an alias, the log-file and keyset sources that restrict a read to a set of rows and their where
// elements, the envelope test; and two where-clause normalisers for the rest of the layer.
//
// Shared rules: the builders append to a _DB_SQLString and return 0 or the first failing append's code (-250
// for a full fixed buffer, -12 for memory); what was appended stays. Identifiers are written quoted.
#pragma once

#include <cstdint>

#include "core/common_records.h"
#include "core/db_records.h"

struct _DB_StreamRecord;

// An envelope search on a spatial column: the column and its bounds in system units.
struct _DB_SpatialConstraint {
  char16_t column[TZ_REG_COLUMN_LEN * 4];
  int32_t minx, miny, maxx, maxy;
};

extern "C" {
// The entry's columns under the alias, comma-separated with a blank after the last, then the line end. An
// alias beginning with a blank writes bare names; "TZE_STATE_ID" under an alias beginning with b or B is the
// constant 0 (the business table has no state column).
int S_add_column_list(_DB_InstanceRecord* conn, _DB_StreamRecord* stream, const _SV_StateSelectTable* entry,
                      const char16_t* alias, _DB_SQLString* sql);
int S_add_spatial_column_list(_DB_InstanceRecord* conn, const _DB_SpatialConstraint* spatial, const char16_t* alias,
                              _DB_SQLString* sql);
// The place of a FROM element for the envelope test: nothing.
int S_add_spatial_table_expression(_DB_InstanceRecord* conn, const _DB_SpatialConstraint* spatial,
                                   _DB_SQLString* sql);
int S_add_spatial_where_element(_DB_InstanceRecord* conn, const _DB_SpatialConstraint* spatial, const char16_t* alias,
                                _DB_SQLString* sql);
// " ( SELECT DISTINCT tze_row_id FROM <data table> [WHERE <data table>.logfile_data_id = <id>] ) LF,".
int S_add_logfile_query_expression(_DB_InstanceRecord* conn, const _TZ_LogInfo* log, _DB_SQLString* sql, int,
                                   int);
// " ( SELECT DISTINCT <keyset column> FROM <keyset table> WHERE keyset_id = ? ) KS," and the keyset id's
// parameter kind (8) registered for the registration id.
int S_add_keyset_query_expression(_DB_InstanceRecord* conn, int registration_id, const _TZ_KeysetRef* keyset,
                                  _DB_SQLString* sql);
int S_add_logfile_where_element(_DB_InstanceRecord* conn, const _TZ_LogInfo* log, const char16_t* alias,
                                const char16_t* rowid_column, _DB_SQLString* sql);
int S_add_keyset_where_element(_DB_InstanceRecord* conn, const _TZ_KeysetRef* keyset, const char16_t* alias,
                               _DB_SQLString* sql);
// The condition of a where clause: leading blanks and tabs and a leading "where " keyword skipped; null
// when nothing is left.
const char16_t* db_leftjust_where_clause(const char16_t* where);
// Appends the constraint to the where text (room assumed): " and <condition>", or " <constraint>" when it
// begins with ORDER, GROUP or UNION; a blank constraint leaves the text alone. 0.
int DB_sql_append_constraint(char16_t* where, const char16_t* constraint);
}
