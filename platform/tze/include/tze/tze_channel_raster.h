// tze_channel_raster.h: the raster column, band and raster records on the channel (records in
// tze_raster_records.h), one at a time and as lists.
//
// Readers follow the channel's record rules: every field is read even after one was refused, the first failure
// is the result, a transport failure (-10) ends the read at once, and list counts are checked before anything is
// allocated. A text longer than its field is read whole and refused with -66 (a cut table or column name would
// name another object).
#pragma once

#include <stdint.h>

#include "tze/tze_channel.h"
#include "tze/tze_raster_records.h"

extern "C" {

// Raster column: id, description, database, owner, table, column (strings), cdate, permissions (long), config
// keyword (string), minimum id (ulong), base raster column id, mask (long), then a presence word and, when it is
// 1, the spatial reference. The reader zero-fills the record and, when a reference comes, allocates it into
// rec->coordref; free what it allocated with CH_free_rastercolumn (also after a failure).
int CH_write_rastercolumn(TZ_CHANNEL* ch, const _TZ_RasterColumnRecord* rec);
int CH_read_rastercolumn(TZ_CHANNEL* ch, _TZ_RasterColumnRecord* rec);
void CH_free_rastercolumn(_TZ_RasterColumnRecord* rec);
// count records (the count travels before them, sent by the caller). The reader allocates the array (null for
// none); free it with CH_free_rastercolumn_list. A count below 0 or above CH_MAX_LIST_ITEMS reads nothing and
// answers -66; after any failure nothing is handed out.
int CH_write_rastercolumn_list(TZ_CHANNEL* ch, const _TZ_RasterColumnRecord* list, int count);
int CH_read_rastercolumn_list(TZ_CHANNEL* ch, int count, _TZ_RasterColumnRecord** list);
void CH_free_rastercolumn_list(_TZ_RasterColumnRecord* list, int count);

// Band: id, sequence, cdate, mdate, flags, types, width, height, block width, block height (long), block origin
// x and y (double), raster id, raster column id (long), extent (four doubles), name (string). The references of
// the record do not travel; the reader zero-fills the record.
int CH_write_rasterband(TZ_CHANNEL* ch, const _TZ_RasterBandRecord* rec);
int CH_read_rasterband(TZ_CHANNEL* ch, _TZ_RasterBandRecord* rec);
// As the raster column lists; the array is freed with free().
int CH_write_rasterband_list(TZ_CHANNEL* ch, const _TZ_RasterBandRecord* list, int count);
int CH_read_rasterband_list(TZ_CHANNEL* ch, int count, _TZ_RasterBandRecord** list);

// Raster: raster id, raster column id (long), description (string).
int CH_write_raster(TZ_CHANNEL* ch, const _TZ_RasterRecord* rec);
int CH_read_raster(TZ_CHANNEL* ch, _TZ_RasterRecord* rec);

// Raster constraint: level, band count, that many band sequence numbers, range flag, minimum column, minimum
// row, maximum column, maximum row, interleave word (long each). The reader zero-fills the record and allocates
// the bands. A band count of 0 is read in step and refused (-66); one below 0 or above TZ_RASCONSTRAINT_MAX_BANDS
// cannot be read past: the input breaks (-10). Free what it allocated with TZS_rasconstraint_free.
int CH_write_rasconstraint(TZ_CHANNEL* ch, const _TZ_RasConstraint* rec);
int CH_read_rasconstraint(TZ_CHANNEL* ch, _TZ_RasConstraint* rec);
void TZS_rasconstraint_free(_TZ_RasConstraint* rec);

// Raster attribute record: its 26 int32 words in order, then its 8 doubles; the colormap and band pointers do not
// travel (the colormap follows as a block of colormap_length bytes, sent by the caller). The reader zero-fills the
// record and leaves both pointers null and band_capacity 0.
int CH_write_rasterattr(TZ_CHANNEL* ch, const _TZ_RasterAttrRecord* rec);
int CH_read_rasterattr(TZ_CHANNEL* ch, _TZ_RasterAttrRecord* rec);

}
