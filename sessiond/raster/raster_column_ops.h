// raster_column_ops.h: the raster column operations: create, alter and remove a raster column for a client, and
// the same operations for the table and archive services (a table's drop, emptying or column drop, a view's
// creation, an archive's history table). Nothing here calls those services' tables or grants back, so they include
// this header and not the raster workers' (whose grants go through the table services).
//
// Shared rules: 0 = success, a negative TZ_ERROR_CODES value otherwise.
#pragma once

#include <cstdint>

#include "server/srvr_info.h"
#include "tze/tze_records.h"

extern "C" {

// Requests 130, 129, 131: read their arguments from the client channel and answer 0 or the operation's code.
int RasterColumn_create(srvr_info* server);
int RasterColumn_alter(srvr_info* server);
int RasterColumn_remove(srvr_info* server);
// The same operations for the table services: the raster column of a table emptied (remove_flag 0) or removed
// (1), by table and column name (column null: whatever raster column the table has), for a table's drop,
// truncation or column drop and the undo of a failed view creation; the raster column of a view over base
// column base_id, for a view's creation. 0 or the operation's code.
int rastercolumn_remove(srvr_info* server, const char16_t* table, const char16_t* column, int32_t remove_flag);
int rastercolumn_view_create(srvr_info* server, const char16_t* view, const char16_t* column, int32_t base_id);
// An archive's history table given the raster column of its archiving table (its code returned).
int RasterColumn_create_history(srvr_info* server, const _TZ_Registration* archiving,
                                const _TZ_Registration* history);
// The history table's raster column removed with its tables (a failed archive creation's undo).
int RasterColumn_remove_history(srvr_info* server, const char16_t* history_table);
}
