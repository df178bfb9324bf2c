// raster_tables.h: the four tables of a raster column (raster tze_ras_<n>, band tze_bnd_<n>, auxiliary tze_aux_<n>,
// block tze_blk_<n>) with the block index, the views that stand in for them when the column is shown through a
// view, and the trigger function and three triggers that tie the business table's raster ids to the raster table.
//
// Shared rules: 0 = success, a negative TZ_ERROR_CODES value otherwise (-25 not allowed, -37 no such table,
// -51 with the diagnostics in the connection's extended error). Tables are made in the business table owner's
// schema. Requires: an open connection used by one thread at a time.
#pragma once

#include <string>

#include "core/db_records.h"
#include "tze/tze_raster_records.h"

struct _TZ_Registration;

extern "C" {

// Reads the stored record of rec's id and the DBTUNE raster parameters of its keyword (-313 unknown keyword),
// creates the four tables with their storage clauses and the block index (unique, except for a history column),
// and copies the business table's grants onto them. A failure drops what this call made.
int DB_rastercolumn_create_tables(_DB_InstanceRecord* conn, _TZ_RasterColumnRecord* rec);
// Drops the four tables of rec's id (the stored record names them). A missing table counts as dropped.
int DB_rastercolumn_drop_tables(_DB_InstanceRecord* conn, _TZ_RasterColumnRecord* rec);
// Empties the four tables and sets the column NULL; the user triggers are dropped for that and made again
// (neither for a multiversioned table; a history column gets them back never). Commits.
int DB_rastercolumn_truncate_tables(_DB_InstanceRecord* conn, _TZ_RasterColumnRecord* rec,
                                    const _TZ_Registration* reg);
// (Re)makes the trigger function raster_layer_sp_<n> and the triggers raster_layer_upd_<n>, _ins_<n> and _del_<n>
// on the business table: a row may only take a raster id of the raster table ('Invalid raster ID', native -746),
// may not switch to another id, and releases its raster (raster_flags = raster_id) when deleted or set NULL.
int DB_rastercolumn_create_user_trigger(_DB_InstanceRecord* conn, _TZ_RasterColumnRecord* rec);
// Drops the three triggers and the function of raster column n, wherever they are. Missing ones count as dropped.
int DB_rastercolumn_drop_user_trigger(_DB_InstanceRecord* conn, int rastercolumn_id);
// Drops and makes again the trigger function and triggers of rec (as the two above) on rec's business table,
// not committed: a table rename commits or rolls them back with the rename.
int db_rastercolumn_renew_user_trigger(_DB_InstanceRecord* conn, _TZ_RasterColumnRecord* rec);
// For a raster column shown through a view: its four names become views over the tables of its
// base_rastercolumn_id, with the business table's grants. A failure drops the views this call made.
int DB_rastercolumn_create_views(_DB_InstanceRecord* conn, _TZ_RasterColumnRecord* rec);
// Drops the four views; a missing view counts as dropped.
int DB_rastercolumn_drop_views(_DB_InstanceRecord* conn, _TZ_RasterColumnRecord* rec);
// Pyramids of the database's own raster type do not exist here: -296.
int DB_geor_update_pyramid(void);
}

// The band and block tables of a raster column record in SQL form (for the streams that read and write tiles).
// 0 or -322.
int db_raster_band_block_tables(_DB_InstanceRecord* conn, const _TZ_RasterColumnRecord& rec, std::u16string* band,
                                std::u16string* block);
// All four tables of a raster column record in SQL form (raster, band, auxiliary, block). 0 or -322.
int db_raster_storage_tables(_DB_InstanceRecord* conn, const _TZ_RasterColumnRecord& rec, std::u16string* raster,
                             std::u16string* band, std::u16string* aux, std::u16string* block);
