// raster_bridges.h: the C entry points through which the session's insert and update paths create, run, commit
// and roll back a raster insert or update for the raster value of the row they write (the query's entry points are in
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
// The same for a row of an update (pyramid work answers with the request's reply alone).
void RasterUpdate_refuse(_SV_StreamRecord* stream, int code);
// The update of the raster of the row (Row: one row by row id; Table: the row a where clause selects) that the
// stream's row of new values gives a value: none (*op null, 0) when the raster column has no value; otherwise run.
// *pyramid_only (set after a run that succeeded) is 1 when only the raster's pyramid changed: the row itself is
// then not written, unless the update writes a versioned table in a state. -12 when it cannot be made; a failure
// of the run is returned with *op still handed out.
int RasterUpdateRow_run(_SV_StreamRecord* stream, RasterOperation** op, int* pyramid_only);
int RasterUpdateTable_run(_SV_StreamRecord* stream, RasterOperation** op, int* pyramid_only);
// After the row was written: what the update replaced goes for good. Then the operation goes. 0, or the first
// failure of the commit (logged; what it could not delete stays hidden, reached by no row).
int RasterUpdate_commit(RasterOperation* op);
// After a failure (the transaction rolled back first): the raster is put back as it was, then the operation goes.
// 0, or the first failure of the rollback (logged).
int RasterUpdate_rollback(RasterOperation* op);
// Whether the stream's row gives its raster column the value 0, by which a client announces that the raster's
// exchange follows the row (any other value is a raster id, written as it is).
int RasterInsert_row_has_raster(_SV_StreamRecord* stream);
}
