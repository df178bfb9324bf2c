// registration_differences.h: which registered tables may differ between two states of the state tree: those
// modified in a state that lies on one state's path but not on the other's.
//
// Shared rules: 0 = success, otherwise a negative TZ_ERROR_CODES value. Requires: the session's thread, its
// connection, shared state and registration cache open.
#pragma once

#include "services/registration_cache.h"

extern "C" {

// The registrations modified between state 1 and state 2 (each given as its high and low words) into *list and
// *count, in the cache's list form (registration_free_list; count 0 gives a null list). Both states are held under
// an Auto Shared State lock while their lineages are compared, and released on every path. -191 when another
// connection is changing a state, -25 when the user may not read one, -172, -12, or a database code (its extended
// error kept in the server record).
int registration_get_difference_list(srvr_registry* cache, int state1_high, int state1_low, int state2_high,
                                     int state2_low, _TZ_Registration** list, int* count);
}
