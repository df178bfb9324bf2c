// raster_version_hooks.h: the raster side of the versioned-table work that the registry folder (versions)
// starts and the feature folder does, since only it sees the raster column catalogue and deletes rasters. The
// feature folder sets the entries when the library loads.
//
// Set once, before any connection exists, and only read afterwards: no lock.
#pragma once

#include <cstdint>

#include "core/db_records.h"
#include "tze/tze_errors.h"

struct _TZ_Registration;

struct DB_RasterVersionHooks {
  // The raster column of a raster registration: its name (client form; column holds TZ_RASTER_COLUMN_LEN units)
  // and id. 0, -226, or the lookup's code.
  int (*raster_column)(_DB_InstanceRecord* conn, const _TZ_Registration* reg, char16_t* column, int* rastercolumn_id);
  // Deletes, with their bands, band objects and tiles, the rasters among ids that no row of the business or the
  // adds table holds any more, inside the caller's transaction (nothing committed). 0 or the deletion's code.
  int (*release)(_DB_InstanceRecord* conn, const _TZ_Registration* reg, const int32_t* ids, int count);
};

extern DB_RasterVersionHooks db_raster_version_hooks;

// Without the feature folder rasters cannot be reached: -83.
inline int db_hook_raster_column(_DB_InstanceRecord* conn, const _TZ_Registration* reg, char16_t* column,
                                 int* rastercolumn_id) {
  if (db_raster_version_hooks.raster_column == nullptr) return TZE_NOT_IMPLEMENTED;
  return db_raster_version_hooks.raster_column(conn, reg, column, rastercolumn_id);
}
inline int db_hook_raster_release(_DB_InstanceRecord* conn, const _TZ_Registration* reg, const int32_t* ids,
                                  int count) {
  if (count <= 0) return 0;
  if (db_raster_version_hooks.release == nullptr) return TZE_NOT_IMPLEMENTED;
  return db_raster_version_hooks.release(conn, reg, ids, count);
}
