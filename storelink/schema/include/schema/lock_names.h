// lock_names.h: the one table of display names that serves every kind of lock of the shared state (layer,
// state, table and object locks), in that order, with the entry where each kind's types begin.
#pragma once

// Entry of a lock type in the table: layer lock type t at t, state lock type t at 5 + t, table lock type t
// (1 or 2) at 11 + t, object lock type t at 14 + t.
constexpr int SM_LOCK_NAMES_LAYER = 0;
constexpr int SM_LOCK_NAMES_STATE = 5;
constexpr int SM_LOCK_NAMES_TABLE = 11;
constexpr int SM_LOCK_NAMES_OBJECT = 14;
constexpr int SM_LOCK_NAME_COUNT = 17;

extern "C" {
extern const char* const SM_lock_type_names[SM_LOCK_NAME_COUNT];
// The name of an entry of the table; "Unknown" for an entry outside it.
const char* SM_lock_type_name(int entry);
}
