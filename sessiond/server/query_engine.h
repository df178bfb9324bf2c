// query_engine.h: running a set-up stream: execution, the send buffers filled one ahead of the client, rows
// too large for a buffer sent out of band, large objects in 60000-byte chunks across buffers or on request,
// and the single row fetched by its row id.
//
// The functions that answer the client themselves say so; the others leave the reply to their handler.
// Rows travel in the byte form of tze/tze_rows.h (one int32 per filter after the values, then their count as
// int16); a large object that is whole in its row area and small (at most a quarter of the buffer) travels
// inside its row, any other follows in chunks. Shared rules: 0 = success, a negative TZ_ERROR_CODES value
// otherwise; a database failure stays as the database stream's extended error.
// Requires: the stream's session has an open connection and runs on the calling thread.
#pragma once

#include <cstdint>

#include "server/streams.h"

struct TZ_CHANNEL;

extern "C" {

// Requests 50 and 54. Answers the client (0, or the failure: a buffer that cannot be had, parameter values
// that do not read, the execution's code, -14 for a stream not set up), then fills the first buffer. -369 from
// the database (no rows possible) and filters that prove the result empty answer 0 and leave one empty last
// buffer. A statement without result columns is committed before the answer, which is the commit's code.
int execute_stream(TZ_CHANNEL* ch, _SV_StreamRecord* stream);

// Fills the stream's send buffer: the large-object chunks that continue first, or the row left over from the
// last buffer, then rows until the buffer is full (with `first`, or when the client already waits, from its
// minimum size on) or the rows end (the buffer is then the last). A failure is carried by the buffer itself
// (its error and the database stream's extended error) and ends the rows; it is also returned.
int load_buffer(TZ_CHANNEL* ch, _SV_StreamRecord* stream, int first);

// Request 52. Answers 0 and the filled buffer (an out-of-band buffer's row follows it on the channel), then
// fills the next one ahead; after the last buffer the stream gives its buffers back. Answers -14 (and nothing
// else) for a stream that was not executed and -4 after its last buffer went. The send's code: a failure of the
// load ahead is not this request's, it reaches the client with the buffer it spoilt.
int next_buffer(TZ_CHANNEL* ch, _SV_StreamRecord* stream);

// Writes the row in hand out of band; *lobs_pending counts its large objects that follow in chunks.
int S_send_out_of_band_row(TZ_CHANNEL* ch, _SV_StreamRecord* stream, int32_t* lobs_pending);

// Puts the chunks of the row in hand's large objects that did not go inside it, from the column where the
// last buffer stopped. 0 when all are in; -3001 when the buffer filled (the stream notes where it stopped);
// SB_ codes; the database stream's code for a segment that cannot be read.
int S_put_blobs_in_chunks(_SV_StreamRecord* stream);

// Request 51: the large object of `column` (from 0) of the stream's current row. Answers the code first (-66
// for a column that is not one; -14 without a current row), then the segments (CH_write_blob_seg, at most
// 60000 bytes, the last flagged) and always the end record: the total and 1, or the failure's code and 0 when
// a segment could not be read (an empty last segment then closes the segments). A null or empty value sends
// one empty last segment.
int send_blob_on_socket(_SV_StreamRecord* stream, TZ_CHANNEL* ch, int column);

// Request 57's work: sets the stream up for `row_id` of table with the columns named, executes and fetches
// that row. -22 no such row (the stream is then closed without reset); -427 a table in load-only mode; -77 a
// layer in load-only mode; -186 a table without a row-id column; the registration, layer and set-up codes.
int init_fetch_row(TZ_CHANNEL* ch, _SV_StreamRecord* stream, const char16_t* table, int32_t row_id, int16_t count,
                   char16_t* const* columns);
// Writes the fetched row out of band (nothing when an automatic log file takes the row ids instead).
int send_fetch_row_data(TZ_CHANNEL* ch, _SV_StreamRecord* stream);
}
