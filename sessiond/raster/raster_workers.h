// raster_workers.h: the raster processing server's workers behind the raster catalogue requests: catalogue reads
// and grants, band and raster rows, and the raster id callbacks of the shared state (the raster column operations
// are raster_column_ops.h's).
//
// Shared rules: 0 = success, a negative TZ_ERROR_CODES value otherwise. Workers that change data answer the
// session's read-only code first; a database failure is kept in the session (sv_keep_xerr) for requests 0 to 2.
// Records handed out are the caller's: a raster column's spatial reference is freed with CH_free_rastercolumn,
// band lists with free().
#pragma once

#include <cstdint>

#include "server/srvr_info.h"
#include "tze/tze_raster_records.h"
#include "tze/tze_records.h"

extern "C" {

int rastercolumn_get_by_id(srvr_info* server, int32_t rastercolumn_id, _TZ_RasterColumnRecord* column);
int rastercolumn_get_by_name(srvr_info* server, const char16_t* table, const char16_t* column_name,
                             _TZ_RasterColumnRecord* column);
// Every raster column the session user may read; free the list with rastercolumn_free_list.
int rastercolumn_get_list(srvr_info* server, _TZ_RasterColumnRecord** list, int* count);
void rastercolumn_free_list(_TZ_RasterColumnRecord* list, int count);
// Grant and revoke on the raster column's table (table_grant_access, table_revoke_access), whatever the column
// name: the table's rights cascade to its raster tables.
int rastercolumn_grant_access(srvr_info* server, const char16_t* table, const char16_t* column_name,
                              int32_t privileges, int32_t grant_option, const char16_t* user);
int rastercolumn_revoke_access(srvr_info* server, const char16_t* table, const char16_t* column_name,
                               int32_t privileges, const char16_t* user);
// -289 when the registration of the column's table (looked up in the session's registration cache by the
// record's database, owner and table) reserves operation `bit` to its application and the session declared no
// application id; a failed lookup (-37 an unregistered table) is answered as it is.
int rastercolumn_check_restricted(srvr_info* server, const _TZ_RasterColumnRecord* column, int bit);

// Rewrites a band and the band objects given, each a block and its length: colormap (kind 3, band flag 0x2000),
// statistics (kind 2, 0x8000), transform list (kind 4, 0x1000), metadata (kind 5, 0x400). An object is stored
// when the band has its flag and its length is positive. Statistics are computed from the band's stored tiles
// instead when band->references[0] points to statistics options (TZ_RASTERBAND_STATS, as RasterBandUtil takes
// them) and the band has flag 0x8000: the stored band must then have the record's width, height, tile size and
// tile origin (-296), and the statistics are computed over the stored band's pixel type and compression. The band
// row is rewritten last (DB_rasterband_def_update), keeping the stored band's raster id: a band is attached and
// detached by raster_add_band and raster_drop_band alone. A column kept in the database's own raster type has no
// band row: statistics and colormap are stored (a negative length removes the object), a transform list or
// metadata of positive length answers -296. Every block is checked before anything is written (-295: its leading
// length word is not its length). All of it is one transaction, committed at the end outside a user transaction
// and rolled back on failure; inside one, the objects written before a failure are put back as they were.
// Raster operations call it with null objects and 0 lengths to rewrite a band row. 0, the read-only code, -296,
// -295, RasterBandUtil's codes (-311 for statistics options that make no histogram or a band without a valid
// pixel), or the database layer's (-233 no such band, -258 a sequence number in use); a failure's extended error
// is kept for the client.
int rasterband_alter(srvr_info* server, _TZ_RasterBandRecord* band, const void* colormap, int32_t colormap_len,
                     const void* statistics, int32_t statistics_len, const void* transform, int32_t transform_len,
                     const void* metadata, int32_t metadata_len);
// A new band of the record's raster column (read by the band's raster column id when column is null), detached
// (raster id minus its band id); the record gets the band id. With band flag 0x2000 and a colormap of positive
// length the colormap is stored as its object (kind 3). The colormap and the band row are written together: a
// failure leaves neither (outside a user transaction both are rolled back, inside one the colormap is deleted
// again). -66 before anything is stored for a band whose tiles could never exist (raster_band_check_sizes);
// -236 when the band id generator gives no id; 0 and nothing made for a column kept in the database's own
// raster type. Raster operations call it for the bands of a new raster.
int rasterband_create(srvr_info* server, _TZ_RasterBandRecord* band, const _TZ_RasterColumnRecord* column,
                      const void* colormap, int32_t colormap_len);
// Deletes a band with its tiles, objects and row; -289 when the table's application restricts band edits (0x400).
int rasterband_delete(srvr_info* server, int32_t rastercolumn_id, int32_t band_id);
int rasterband_get_by_id(srvr_info* server, int32_t rastercolumn_id, int32_t band_id, _TZ_RasterBandRecord* band);
// The bands of a raster by band id (*list null and *count 0 for a column kept in the database's raster type).
int rasterband_get_list(srvr_info* server, int32_t rastercolumn_id, int32_t raster_id, _TZ_RasterBandRecord** list,
                        int* count);
// Request 249: reads its four longs and answers; returns the code it answered.
int rasterband_get_object(srvr_info* server);

int raster_create(srvr_info* server, _TZ_RasterRecord* raster, const _TZ_RasterColumnRecord* column);
int raster_delete(srvr_info* server, int32_t rastercolumn_id, int32_t raster_id);
int raster_get_by_id(srvr_info* server, int32_t rastercolumn_id, int32_t raster_id, _TZ_RasterRecord* raster);
int raster_add_band(srvr_info* server, int32_t rastercolumn_id, int32_t band_id, int32_t raster_id,
                    const _TZ_RasterColumnRecord* column);
int raster_drop_band(srvr_info* server, int32_t rastercolumn_id, int32_t band_id, int32_t raster_id);

// Raster ids of a column from the shared state: the next id, the seed of a new generator (the highest id in
// use), and an id given back unused (never handed out again).
int S_raster_get_id(srvr_info* server, const _TZ_RasterColumnRecord* column, int32_t* id);
int S_raster_init_ids(_DB_InstanceRecord* conn, const _TZ_RasterColumnRecord* column);
// The band ids' seed: the highest band id of the column's band table, or a negative code.
int RasterBandInitIDs(_DB_InstanceRecord* conn, const _TZ_RasterColumnRecord* column);
int S_raster_return_id(srvr_info* server, const _TZ_RasterColumnRecord* column, int32_t id);
}
