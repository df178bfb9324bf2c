// raster_bridges.h: the C entry points through which the session's insert path creates, runs, commits and rolls
// back a raster insert for the raster value of the row it writes (the query's entry points are in
// server/raster_query.h). A thrown code is answered to the client on the raster exchange (RasterOperation::close)
// and returned.
#pragma once

struct _SV_StreamRecord;
class RasterOperation;

extern "C" {

// A raster insert for the stream's row: none (*op null, 0) when its raster column has no value; otherwise run.
// -12 when it cannot be made; a failure of the run is returned with *op still handed out, so that the caller rolls
// it back.
int RasterInsert_run(_SV_StreamRecord* stream, RasterOperation** op);
// After the row was written: the operation goes (its tiles are stored).
void RasterInsert_commit(RasterOperation* op);
// After a failure: the new raster, its bands and tiles are deleted, then the operation goes.
void RasterInsert_rollback(RasterOperation* op);
// A row whose raster exchange cannot start (the row was refused after it was read): the raster's attribute record
// is read past and `code` answered on the exchange, so the client and the session stay in step.
void RasterInsert_refuse(_SV_StreamRecord* stream, int code);
// Whether the stream's row gives its raster column a value.
int RasterInsert_row_has_raster(_SV_StreamRecord* stream);
}
