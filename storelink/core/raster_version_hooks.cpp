// raster_version_hooks.cpp: the raster hook record of versioned-table work (raster_version_hooks.h), zero-filled
// before any constructor runs so that the feature folder's load-time setting stays.
#include "core/raster_version_hooks.h"

DB_RasterVersionHooks db_raster_version_hooks{};
