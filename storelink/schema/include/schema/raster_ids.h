// raster_ids.h: raster and band ids of a raster column, one per call, from the generator of the raster column's
// registered table (id_generators.h, kinds 3 and 4), and the reset of those generators when a column is emptied
// or removed.
//
// Shared rules: 0 = success, a negative TZ_ERROR_CODES value otherwise. Requires: a handle opened by
// SM_server_open, used by one thread at a time; the raster column's table is registered.
#pragma once

#include "schema/shared_state.h"
#include "tze/tze_raster_records.h"

extern "C" {

// Seeds a generator that does not exist yet: the highest id in use (0 when none), or a negative code.
typedef int (*SM_RasterMaxIdFunc)(_DB_InstanceRecord* conn, const _TZ_RasterColumnRecord* column);

// The next raster (band) id of the column into *id. A table without a generator gets one when the current user
// owns it, starting past max_id's answer (raster ids at least the column's minimum id); for another user's table,
// or when the generator still gives nothing, the failure is logged and -1 answered. Other failures (the table's
// registration, the generator) are answered as they are; *id is 0 then.
int SM_raster_get_id(_SM_ServerHandle* handle, const _TZ_RasterColumnRecord* column, SM_RasterMaxIdFunc max_id,
                     _DB_InstanceRecord* conn, int32_t* id, int unused);
int SM_rasterband_get_id(_SM_ServerHandle* handle, const _TZ_RasterColumnRecord* column, SM_RasterMaxIdFunc max_id,
                         _DB_InstanceRecord* conn, int32_t* id, int unused);

// Drops the column's raster (band) id generator, so that the next id is seeded from the ids still in use. Only
// the table's owner can: for anyone else nothing changes and 0 is answered. 0, or the registration's or the
// drop's code.
int SM_raster_clear_ids(_SM_ServerHandle* handle, const _TZ_RasterColumnRecord* column);
int SM_rasterband_clear_ids(_SM_ServerHandle* handle, const _TZ_RasterColumnRecord* column);

// Restarts the raster id generator of the registered table's raster column at the column's minimum id (band ids
// go on). A table whose generator was never made has nothing to restart: its next id is seeded from the ids in
// use, and so has a registration whose raster column is gone. 0 or a statement's code.
int sm_raster_ids_reset(_SM_ServerHandle* handle, const _TZ_Registration* reg);
}
