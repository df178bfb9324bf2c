// id_ranges.h: the row ids and layer feature ids a connection hands out from blocks it caches in its
// shared-state handle, the return of unused ids, and the resets of a registration's generators.
//
// Shared rules: 0 = success, a negative TZ_ERROR_CODES value otherwise. A block is taken from the table's row-id
// generator (id_generators.h, kind 2) with at least SM_ID_BLOCK ids; what the request does not use stays in
// the registration's cache entry (_SM_RegistrationCacheEntry) until it is used, given back at close or when the
// registrations change (sm_registration_cache_release), or dropped by a reset. Requires: a handle opened by
// SM_server_open, used by one thread at a time.
#pragma once

#include "schema/shared_state.h"

extern "C" {

// `count` row ids of registration `registration_id`: from the cached range when there is one (fewer than
// asked when the range ends first: *number says how many), else from a new block whose rest is cached. A
// block no larger than the count is handed out whole. *first_id and *number are 0 on failure.
// `unused1` and `unused2` are not read. Returns 0, -37 (no generator), -220 (no registration), -65, or the
// generator's code.
int SM_registration_get_rowid_range(_SM_ServerHandle* handle, int registration_id, int count, int unused1,
                                    int unused2, int* first_id, int* number);
// Gives `count` ids from first_id back. They join the cached range when they end where it starts or start
// where it ends; otherwise the higher range stays cached and the lower one goes back to the generator at once.
// Returns 0 (count 0 does nothing), -220, or the return routine's code.
int SM_registration_return_rowid_range(_SM_ServerHandle* handle, int registration_id, int first_id, int count);

// The next feature id of layer `layer_id` (the row ids of its registered table), count 0 or 1; with count 0 the
// answer is the next id + 1 and nothing is taken. When the table has no generator and the current user owns
// it, the generator is created past the table's highest id (at least the layer's minimum id).
// Returns the id, or -83 for count > 1 (logged), -51 when another user's table has no generator (logged),
// -20 (no layer), -220, or the generator's code.
int SM_layer_get_fid_range(_SM_ServerHandle* handle, int layer_id, int count);
// Callback of SM_layer_set_fid_start: the highest feature id in use, or a negative code.
typedef int (*SM_LayerFidStartFunc)(void* arg, int layer_id);
// Makes sure the layer's generator exists: when the handle knows no ids of the layer, the current user owns
// its table and there is no generator, creates one at start(arg, layer_id) + 1.
// Returns 0, the callback's negative answer, -62 (a generator table of another form), -20, -220, or the code.
int SM_layer_set_fid_start(_SM_ServerHandle* handle, int layer_id, SM_LayerFidStartFunc start, void* arg);
// Forgets what the handle knows of the layer's ids and touches the layers stamp. For a table the current user
// does not own, the registration is looked up again (its answer is returned).
int SM_layer_clear_fids(_SM_ServerHandle* handle, int layer_id);

// After a table's rows were removed: drops the cached row ids of registration `reg` and restarts its row-id
// generator at the registration's minimum id (flag 0x2), or, for a layer (flag 0x4), at the layer's minimum
// id, and (flag 0x2000) every XML column's document ids at the column's minimum id, the cached ones dropped.
// Stops at the first failure and returns it. `table` names the layer's table. A registration with a raster column
// (0x40) has its raster ids restarted at the column's minimum id last (sm_raster_ids_reset); band ids go on.
int SM_reset_ids(_SM_ServerHandle* handle, const char16_t* table, const _TZ_Registration* reg);
}
