// raster_query.h: the raster query of a stream. Request 149 reads the raster, the tile constraint, the
// offsets and the tile size, and starts the stream's tile query; each request 147 sends the next load of
// tiles (still encoded, as stored) through the stream's raster buffer, the last load marked as such and carrying
// the error that ended the loading, if any.
//
// In the streamed form (a negative tile size) request 149 itself sends every load after its answer, so a window
// costs one request.
//
// The query is loaded by a loader thread of the stream while the request thread sends the previous load (the
// loader takes the session's database gate for each fetch: server/db_gate.h); a new request 149, the return of
// the stream's raster buffer and the stream's end join the loader first. A tile that does not fit a load waits
// and starts the next one. The last load carries the error that ended the loading; later requests 147 get it
// again, empty.
#pragma once

#include <stdint.h>

#include "server/raster_buffer_record.h"
#include "tze/tze_raster_records.h"

struct _SV_StreamRecord;
struct srvr_info;

// The arguments of request 149 after the stream id. The constraint's bands are owned (TZS_rasconstraint_free).
// A negative tile size asks for the streamed form: every load follows the answer without a request 147 each (a
// session that predates it refuses the size with -66, so such a client learns it and old clients never send it).
struct SV_RasterQueryArgs {
  int32_t raster_id;
  _TZ_RasConstraint constraint;
  int32_t col_offset;
  int32_t row_offset;
  int32_t tile_bytes;  // made positive when the form is streamed
  int32_t streamed;
};

extern "C" {

// Reads the arguments of request 149 in step with the channel. 0, -10 (the link broke), or a refused value's
// code (the arguments were still read whole). args->constraint is released on failure.
int sv_read_raster_query_args(srvr_info* server, SV_RasterQueryArgs* args);

// Takes the stream's raster buffer (kind 2 of the pool) and query when it has none, stores the constraint (which
// the call takes over) with the database stream and prepares the tile query. 0, -12, -66 for a tile size that is
// not positive or too large, -226 when the stream's query names no raster column, or the database layer's code.
int ServerRasterQuery_run(_SV_StreamRecord* stream, SV_RasterQueryArgs* args);
// Sends the next load of the stream's query. 0 or the channel's code; a stream without a query sends a last
// load carrying -14.
int ServerRasterQuery_nextBuffer(_SV_StreamRecord* stream);
// The streamed form, after a run that answered 0: the answer 0, the largest load (long), then every load of the
// query until the last, each as soon as the loader has it. 0 or the channel's code.
int ServerRasterQuery_stream(_SV_StreamRecord* stream);
// Stops and joins the query's loader (the query stays, its next request 149 starts another). Null: nothing.
void ServerRasterQuery_stop(SV_RasterBufferRecord* record);
// Sends a last, empty load carrying code (for a request 147 that cannot be served). The channel's code.
int sv_send_raster_refusal(srvr_info* server, int32_t code);

}
