// update_streams.h: the session's update streams: an update by where clause (request 61, run by 62), a set row
// (64), an update by row (65) and an ordered update (204), run by 63 one row per request or in buffers; the write
// mode (67) and the flush of buffered writes (68).
//
// Shared rules: those of insert_streams.h. -220 for the row-addressed kinds on an unregistered table; -1005 (a
// warning: no row updated) from an update by where clause keeps the transaction. Operation modes: 4 update by
// where clause, 2 set row, update by row and ordered update.
#pragma once

#include <cstdint>

#include "server/streams.h"

struct TZ_CHANNEL;

extern "C" {

// Prepares an update of the named columns of the rows `where` selects; the stream takes `where` (malloc'ed, or
// null) in every case. -25 without UPDATE, -251 a view, -289, the database layer's codes.
int init_update_table(_SV_StreamRecord* stream, const char16_t* table, int16_t count, char16_t** names, char16_t* where);
// Prepares the update of the row `row_id` (request 64). -220, -25 without UPDATE and SELECT, -289.
int init_set_row(_SV_StreamRecord* stream, const char16_t* table, int32_t row_id, int16_t count, char16_t** names);
// Prepares updates of rows whose row id is each row's last value; names[count - 1] is the slot the handler added
// for it (at least 32 units), which takes the registration's row-id column.
int init_update_row(_SV_StreamRecord* stream, const char16_t* table, int16_t count, char16_t** names);
// Prepares an ordered update (request 204): as init_update_row. Outside a version state the rows are taken in the
// order they arrive and the ids are not kept; in a state the stream keeps the listed rows the state sees, in
// ascending order, and each row must be the next of them: another answers -301 (logged), one past the last -1005.
int init_update_ordered(_SV_StreamRecord* stream, const char16_t* table, const int32_t* ids, int32_t id_count,
                        int16_t count, char16_t** names);

// One execute of an update by where clause (parameters, then the row of new values).
int execute_update_table(TZ_CHANNEL* channel, _SV_StreamRecord* stream);
// One row of a set-row or update-by-row stream (read out of band).
int execute_update_row(TZ_CHANNEL* channel, _SV_StreamRecord* stream);
// One buffer of rows of a set-row or update-by-row stream, with the pending-code protocol of buffered inserts.
// A row sent on its own (out of band) runs no autocommit step. In a buffer of rows, a row that fails or cannot
// be taken ends the buffer (rollback, the rest drained); a failed autocommit becomes the pending code and ends
// the buffer at its next row.
int execute_buffered_update_row(TZ_CHANNEL* channel, _SV_StreamRecord* stream, int flush);

// Stores the write mode (1 buffered; anything else one row per request). 0.
int set_write_mode(_SV_StreamRecord* stream, int32_t mode);
// Request 68's worker: an insert or row-update stream answers its pending code and takes one last buffer; the
// result is then the pending code. An update by where clause only answers its pending code. A failed run is
// returned without a rollback: what earlier requests wrote stays in the transaction.
int flush_buffered_writes(TZ_CHANNEL* channel, _SV_StreamRecord* stream);
}
