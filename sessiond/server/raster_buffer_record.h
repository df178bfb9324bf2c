// raster_buffer_record.h: the record a stream's raster pool buffer carries. The pool (buffer_pool.cpp), the raster
// operations that read a stream's tile loads (raster/raster_pipeline.*) and the stream's raster query
// (raster_query.*) all reach it here, so none of them needs another's header for it.
#pragma once

#include "tze/tze_raster_records.h"
#include "tze/tze_raster_threads.h"

class RasterOperation;

// The buffer, the tile waiting for the next load (null data: none) and the stream's query (created by the first
// request 149, kept for later ones; the pool deletes it through the raster operation's virtual destructor, which
// joins its loader, when the buffer is given back or freed).
struct SV_RasterBufferRecord {
  TzeRasterBuffer* buffer;
  _TZ_RasterTileRecord tile;
  RasterOperation* query;
};
