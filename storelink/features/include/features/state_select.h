// state_select.h: the state-select clause: the derived table that stands for a versioned table in a statement,
// reading it as it stands in a state (kinds 2, 4), the differences between two states (6 to 10), the inserts,
// updates and deletes between them (11 to 13), the rows to restore (14, 15) or no rows (17). While it writes
// the text it registers, for the table's registration id, the lineage values the statement binds, in marker
// order (core/state_select_params.h).
//
// Shared rules: 0 = success, otherwise a negative TZ_ERROR_CODES value; other kinds give an empty text and 0.
#pragma once

#include <cstdint>

#include "core/common_records.h"
#include "core/db_records.h"
#include "features/clause_helpers.h"

struct _DB_StreamRecord;

extern "C" {
// Appends the clause for entry `index` of the info to `sql`; without it, writes into the caller's buffer of
// `capacity` bytes (*text points to it; 2147483647: unchecked) or, with a capacity below 1, into a new text
// handed out in *text (null when nothing was written; the caller frees it). A spatial record is refused (-66):
// no caller has one, and the envelope form is not a whole clause.
int db_make_state_select_clause(_DB_InstanceRecord* conn, _DB_StreamRecord* stream, const _SV_StateSelectInfo* info,
                                const _DB_SpatialConstraint* spatial, const char16_t* table,
                                const char16_t* default_owner, int index, int capacity, char16_t** text, int, int,
                                _DB_SQLString* sql);
// Units the clause needs, terminator included (0 when it cannot be generated).
int db_sizeof_state_select_clause(_DB_InstanceRecord* conn, _DB_StreamRecord* stream, const _SV_StateSelectInfo* info,
                                  const _DB_SpatialConstraint* spatial, const char16_t* table,
                                  const char16_t* default_owner, int index);
// 1 when the clause of this info is a union of two SELECTs (kinds 2, 6 and 7 after state 0), else 0.
int db_state_select_has_set_operator(const _SV_StateSelectInfo* info);
// The name of a per-lineage routine. 0, or -66 for a null output or an unknown get type.
int db_make_lineage_proc_name(int number, char16_t* out, int type, int get);
}
