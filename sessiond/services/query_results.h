// query_results.h: the replies that follow a query or write set-up: the stream's result columns and, for each shape
// column, what a client needs to read its shapes (the layer's flag words and coordinate references).
#pragma once

#include "server/streams.h"

struct TZ_CHANNEL;

extern "C" {

// The layer mask bit (8) on which a shape column's secondary coordinate reference follows its primary one.
constexpr int32_t SV_LAYER_MASK_SECONDARY_COORDREF = 0x8;

// Writes the column count (long) and the column definitions, then in column order: per shape column (types 8,
// 20..31) the layer's entity flags (long), for clients of release 89103 or more the layer's mask word (long),
// the coordinate reference, and with mask bit 0x8 (same clients) the secondary reference (the primary when the
// layer has none); with raster_ids, per raster column (type 9) the stream's raster column id (long). A shape
// column without a known layer sends flags 0 and an empty reference. 0, or -10 when a write fails.
int send_query_results(TZ_CHANNEL* ch, _SV_StreamRecord* stream, int raster_ids);

// The mask bit that lets the connection's DEFAULTPRECISION set a layer's precision flag, and that flag.
constexpr int32_t SV_LAYER_MASK_PRECISION = 0x4;
constexpr int32_t SV_LAYER_PRECISION_FLAG = 0x80;
// The reply of a write set-up: the column count and definitions, then per shape column the layer's entity flags
// (the precision flag set when the mask lets DEFAULTPRECISION decide and it is 64, else cleared) and its
// coordinate reference, whatever the client's release. 0, or -10.
int send_write_columns(TZ_CHANNEL* ch, _SV_StreamRecord* stream);
}
