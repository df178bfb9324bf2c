// state_trim.h: a chain of states collapsed into one kept state in the delta tables of a versioned table: the
// live rows and delete records of the relabelled states move to the kept state, what they superseded goes
// with the removal states' rows. The state tree itself is trimmed afterwards by the state routines
// (state_rows.h).
//
// State lists as in delta_rows.h (bound as one bigint[] value; -66 for any other text). The relabel list
// holds the chain's states including the kept one, the removal list the chain's states the trim drops.
#pragma once

#include <cstdint>

#include "core/db_records.h"
#include "tze/tze_records.h"

extern "C" {

// Commits the connection's open transaction, then rewrites the delta tables in one transaction on the
// current (primary) connection, committed by its last statement. An attempt that meets a lock conflict
// (a deadlock or serialization failure, SQLSTATE 40001, or a lock wait that timed out) is rolled back and
// tried again after 2 seconds, at most 5 attempts in all. A raster table's rasters that the dropped adds rows
// held go in the same transaction when no business or adds row holds them any more. 0; -25; -37; -49 or -51
// when the last attempt failed; -66; -83 for an XML table (its documents cannot be gathered here); -226 for a
// raster table without its raster column; -409.
int DB_registered_table_trim_states(_DB_InstanceRecord* conn, const _TZ_Registration* reg, int64_t kept_state,
                                    int unused1, int unused2, const char16_t* relabel_list,
                                    const char16_t* removal_list);

}  // extern "C"
