// rowid_ranges.h: the blocks of row ids a connection was handed for its registered tables, kept in the
// registration cache's entries so that a block given back is checked against what was handed out.
//
// Shared rules: 0 = success, a negative TZ_ERROR_CODES value otherwise; -219 for a registration id below 1,
// -398 for a range this connection does not hold, -12. Blocks of an entry never overlap; the list is kept in
// descending order of first id (a split puts the upper part right after the lower one). Requires: the session's
// thread, its shared-state handle open.
#pragma once

#include "services/registration_cache.h"

extern "C" {

// `count` row ids of the registration from the shared state (fewer when its cached remainder is short; 0 fills
// that cache and hands out none) into *first_id / *given, remembered in the entry, which is marked initialised.
int registration_get_rowid_range(srvr_registry* cache, int registration_id, int count, int* first_id, int* given);
// Gives `count` ids from first_id back: removed from the entry's blocks (-398 when no block holds the whole
// range), then returned to the shared state; when that fails the blocks are as before and its code returned.
// count 0 checks nothing.
int registration_return_rowid_range(srvr_registry* cache, int registration_id, int count, int first_id);
// Makes sure the connection holds a block of the table (a request for 0 ids when it was not initialised).
int registration_initialize_rowids(srvr_registry* cache, int registration_id);
// After the table's ids were reset: the shared state's generators restart and the entry's blocks are dropped
// (not given back). An unregistered table answers 0.
int registration_reset_ids(srvr_registry* cache, const char16_t* table);

// The next row id to give for a registered table: the larger of the registration's stored next id (its minimum
// id) and the table's highest row id plus one. The id (1 or more), the database layer's code, or -66 when no id
// above the table's highest fits a row id. The shared state takes ids from the table's generator and does not ask.
int S_next_row_id(_DB_InstanceRecord* conn, const _TZ_Registration* reg);

// The block list operations; both answer 0 when the cache has no entry for the id.
int S_add_rowid_range(srvr_registry* cache, int registration_id, int first_id, int count);
int S_delete_rowid_range(srvr_registry* cache, int registration_id, int first_id, int count);
}
