// insert_streams.h: the session's insert streams: the set-up of an insert (rights, transaction, the database
// layer's insert with the automatic-lock hook, the column set), rows one per request or in buffers, and what the
// write workers share: the checks of a registration, the automatic layer lock and the failure kept for the client.
//
// Shared rules: 0 = success, a negative TZ_ERROR_CODES value otherwise. A buffered request's result stays in the
// stream's extended error as the code its next request answers first (the pending code). A failed row rolls the
// transaction back (DB_trans_updt_rollback; nothing while the client holds a user transaction) and leaves the
// database layer's extended error in the stream. A multiversion table is written in the stream's state when one is
// set (rows into its adds table, the table marked modified there: versioned_edits.h); without one -187, unless its
// delta tables are still empty (then the table itself is written).
// Requires: the session's thread; the stream's registration copy set by the handler (id 0: not registered).
#pragma once

#include <cstdint>

#include "hx/hx.h"
#include "server/streams.h"
#include "server/write_flags.h"

struct TZ_CHANNEL;

extern "C" {

// Prepares the stream for inserts into `table` (names: the columns, the handler may have appended the row-id
// column). -251 a view, -25 no INSERT right, -289 writing reserved, the database layer's codes.
int init_insert_table(_SV_StreamRecord* stream, const char16_t* table, int16_t count, char16_t** names);
// One row per request (read out of band); the handler answers the result.
int execute_insert_table(TZ_CHANNEL* channel, _SV_StreamRecord* stream);
// One buffer of rows: answers the pending code first, then (after 0) takes a buffer; flush 1 (request 68) also
// writes what the database layer gathered. Its result becomes the pending code. -10 when the channel failed.
int execute_buffered_insert_table(TZ_CHANNEL* channel, _SV_StreamRecord* stream, int flush);
// Takes the client's next buffer into the stream's receive buffer (after the pending code was answered 0). 0, or
// -14 (no receive buffer) / -10, kept as the stream's pending code.
int sv_receive_write_buffer(_SV_StreamRecord* stream);

// The automatic-lock hook of the database layer: mode 1 takes an automatic lock on the layer over the area (a
// refusal is answered; the writer rolls back what it must), another mode releases it (-48, none held, counts as
// success). Nothing while LAYERAUTOLOCKING is off.
int set_auto_lock(void* server, int layer_id, const HxSystemEnvelope* area, int mode);
// The automatic lock of an update or delete over `area`, taken only when the area is not empty: *taken says
// whether it was. A refusal is answered (the caller rolls back).
int sv_autolock_take(srvr_info* server, int layer_id, const HxSystemEnvelope* area, int* taken);
void sv_autolock_release(srvr_info* server, int layer_id, int taken);
// Whether rows of the stream's table take automatic layer locks for its first shape column: a registered layer,
// not multiversion, without row locking, not in load-only mode, and LAYERAUTOLOCKING on.
int sv_autolock_applies(const _SV_StreamRecord* stream);

// The checks of a registered table every write runs: -251 for a view (when refuse_view), -25 without every
// right of `rights`, -289 when writing is reserved to the table's application; then, for a versioned table, the
// state checks of versioned_edits.h (sv_edit_state_check: the stream's state locked, write access; -191, -187,
// -25, -395). On 0 the stream holds its state lock, which the caller lets go when it fails later.
int sv_write_checks(_SV_StreamRecord* stream, int rights, int refuse_view);
// Keeps the database stream's failure in the stream for the client (with the position of a failed row of an
// insert in the second text) and returns code.
int sv_keep_stream_failure(_SV_StreamRecord* stream, int code);
// Keeps the connection's extended error in the stream for the client under code, and returns code.
int sv_keep_connection_failure(_SV_StreamRecord* stream, int code);
// The registration the stream's set-up kept (zeros for an unregistered table).
_TZ_Registration sv_stream_registration(const _SV_StreamRecord* stream);
// Counts one written row in the process record.
void sv_count_write(_SV_StreamRecord* stream);
}
