// raster_workers.h: the raster processing server's workers behind the raster catalogue requests: raster column
// operations, catalogue reads and grants, band and raster rows, and the raster id callbacks of the shared state.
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

// The band objects request 137 carries, each with its length: 0 when it did not come, -1 to remove it.
struct RasterBandObjects {
  void* colormap = nullptr;
  int32_t colormap_len = 0;
  void* statistics = nullptr;
  int32_t statistics_len = 0;
  void* transform = nullptr;
  int32_t transform_len = 0;
  void* metadata = nullptr;
  int32_t metadata_len = 0;
  // Statistics to compute (alter mask bit 1 with band flag 0x8000): bin function, bin count and, for function 5,
  // bin count - 1 break values.
  bool compute_stats = false;
  int32_t bin_function = 0;
  int32_t bin_count = 0;
  double* breaks = nullptr;
};

extern "C" {

// Requests 130, 129, 131: read their arguments from the client channel and answer 0 or the operation's code.
int RasterColumn_create(srvr_info* server);
int RasterColumn_alter(srvr_info* server);
int RasterColumn_remove(srvr_info* server);
// The same operations for the other services: a raster column emptied (drop_flag 0) or removed by table and
// column name, the raster column of a view over base column base_id, and an archive's history table given the
// raster column of its archiving table (its code returned).
int RasterColumn_remove_by_name(srvr_info* server, const char16_t* table, const char16_t* column, int32_t drop_flag);
int RasterColumn_create_view(srvr_info* server, const char16_t* view, const char16_t* column, int32_t base_id);
int RasterColumn_create_history(srvr_info* server, const _TZ_Registration* archiving,
                                const _TZ_Registration* history);
// The history table's raster column removed with its tables (a failed archive creation's undo).
int RasterColumn_remove_history(srvr_info* server, const char16_t* history_table);

int rastercolumn_get_by_id(srvr_info* server, int32_t rastercolumn_id, _TZ_RasterColumnRecord* column);
int rastercolumn_get_by_name(srvr_info* server, const char16_t* table, const char16_t* column_name,
                             _TZ_RasterColumnRecord* column);
// Every raster column the session user may read; free the list with rastercolumn_free_list.
int rastercolumn_get_list(srvr_info* server, _TZ_RasterColumnRecord** list, int* count);
void rastercolumn_free_list(_TZ_RasterColumnRecord* list, int count);
int rastercolumn_grant_access(srvr_info* server, const char16_t* table, const char16_t* column_name,
                              int32_t privileges, int32_t grant_option, const char16_t* user);
int rastercolumn_revoke_access(srvr_info* server, const char16_t* table, const char16_t* column_name,
                               int32_t privileges, const char16_t* user);
// -289 when the registration of the column's table reserves operation `bit` to its application and the session
// declared no application id; a failed lookup of the registration is answered as it is.
int rastercolumn_check_restricted(srvr_info* server, const _TZ_RasterColumnRecord* column, int bit);

int rasterband_alter(srvr_info* server, _TZ_RasterBandRecord* band, const RasterBandObjects* objects);
// A new band of the record's raster column, detached (raster id minus its band id); the record gets the band id.
// -66 before anything is stored for a band whose tiles could never exist (raster_band_check_sizes).
int rasterband_create(srvr_info* server, _TZ_RasterBandRecord* band, const _TZ_RasterColumnRecord* column,
                      const void* colormap, int32_t colormap_len);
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
