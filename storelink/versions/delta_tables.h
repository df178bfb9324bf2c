// delta_tables.h: what the delta-table writers share (private to this folder): the names of a versioned
// table's business, adds and deletes tables, a state list turned into one bound bigint[] value, and the
// mapping of a failed delta statement's code.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/db_records.h"
#include "tze/tze_records.h"

namespace dbv {

// "1,2,3" (digits, commas, blanks) or the lineage strings' long form " SELECT unnest(CAST('{1,2,3}' AS
// bigint[])) " into "{1,2,3}": 0, or -66 for any other text (a state list is never spliced into SQL).
int state_list_array(const char16_t* list, std::u16string* array);

// The business table, adds table a<id> and deletes table d<id> in SQL form; any may be null. 0 or the
// naming code.
int delta_table_names(_DB_InstanceRecord* conn, const _TZ_Registration* reg, std::u16string* business,
                      std::u16string* adds, std::u16string* deletes);

// The raster column of a raster registration as one quoted identifier; empty for another table. 0 or the
// lookup's code.
int raster_column_sql(_DB_InstanceRecord* conn, const _TZ_Registration* reg, std::u16string* out);
// Appends the non-NULL integers of the first column that sql selects, its one marker bound to *array (a null
// array: sql has no marker). 0 or the mapped code.
int gather_ids(_DB_InstanceRecord* conn, const std::u16string& sql, const std::u16string* array,
               std::vector<int32_t>* ids);

// A failed delta statement's code as callers see it: -25, -37, -49 and -409 pass through, everything else is
// -51 (the diagnostics stay in the extended error).
int delta_code(int status);

}  // namespace dbv
