// raster_bands.h: band rows of a raster column's band table (tze_bnd_<n>) and the serialized band objects of its
// auxiliary table (tze_aux_<n>: statistics, colormap, transform list, metadata, compression parameters).
//
// Shared rules: 0 = success, a negative TZ_ERROR_CODES value otherwise (-194 duplicate band, -258 duplicate
// sequence number, -233 no such band, -66 an object kind outside 2..6, -295 a stored object whose own length
// does not fit its bytes, -4 end of a scan). The band record's rastercolumn_id selects the tables. Commits are
// DB_trans_def_commit's (nothing is committed inside a user transaction). Requires: an open connection used by
// one thread at a time.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/db_records.h"
#include "core/statement.h"
#include "tze/tze_raster_records.h"

struct _DB_StreamRecord;

extern "C" {

// INSERT of the band row (cdate and mdate the current time, an empty name NULL), then commit.
int DB_rasterband_def_insert(_DB_InstanceRecord* conn, _TZ_RasterBandRecord* band);
// UPDATE of the band row by rasterband_id (mdate the current time), then commit; no row matched is success.
int DB_rasterband_def_update(_DB_InstanceRecord* conn, _TZ_RasterBandRecord* band);
// Deletes the band's tiles, objects and row and commits; any failure rolls back.
int DB_rasterband_def_delete(_DB_InstanceRecord* conn, _TZ_RasterBandRecord* band);
// The band of that id. 0, -233, -51.
int DB_rasterband_get_info_by_id(_DB_InstanceRecord* conn, _DB_StreamRecord* stream, int rastercolumn_id,
                                 int rasterband_id, _TZ_RasterBandRecord* band);
// Band scan on the connection's band cursor, in rasterband_id order: every band of the raster column for a
// raster id below 1, else the bands of that raster. 0 per band, -4 after the last.
int db_rasterband_First(_DB_InstanceRecord* conn, int rastercolumn_id, int raster_id, _TZ_RasterBandRecord* band);
int db_rasterband_Next(_DB_InstanceRecord* conn, int rastercolumn_id, _TZ_RasterBandRecord* band);
// The scan as one array (*list, *count; the caller frees *list with free(), also after a failure). No bands: 0,
// null, 0.
int DB_rasterband_get_info_list(_DB_InstanceRecord* conn, int rastercolumn_id, int raster_id,
                                _TZ_RasterBandRecord** list, int* count);
// Highest rasterband_id of the band table; 0 when it is empty.
int DB_rasterband_get_max_id(_DB_InstanceRecord* conn, int rastercolumn_id, uint32_t* value);
// The band's object of that kind in a new buffer (*data, freed with free()) of the object's own length: the
// big-endian int32 that starts it, checked against the stored bytes (-295). None: null and 0, result 0.
// -65 for a null output.
int DB_rasterband_get_serialized_object(_DB_InstanceRecord* conn, int rastercolumn_id, int raster_id,
                                        int rasterband_id, int kind, char** data, int32_t* length);
// Stores the object (update when the band has one of that kind, else insert); commits with the commit flag.
// The object's leading length word must be its length (-295).
int DB_rasterband_set_serialized_object(_DB_InstanceRecord* conn, int rastercolumn_id, int raster_id,
                                        int rasterband_id, int kind, const char* data, int32_t length,
                                        int commit);
// Deletes the band's object of that kind, if it has one; commits nothing (the caller's transaction decides).
// 0, -66 for a kind outside 2..6, or the statement's code.
int DB_rasterband_delete_serialized_object(_DB_InstanceRecord* conn, int rastercolumn_id, int rasterband_id,
                                           int kind);
}

// The band query of a query stream's raster rows: prepared once on the stream's statement `st` over the band
// table (SQL form), then run for each row's raster. The bands of one raster in sequence order into *bands
// (emptied first). 0 or the statement's code.
int db_rasterband_prepare_row_query(db::Statement& st, const std::u16string& band_table);
int db_rasterband_read_row_bands(db::Statement& st, int rastercolumn_id, int raster_id,
                                 std::vector<_TZ_RasterBandRecord>* bands);
