// plugin_requests.h: the requests that run server-side functions through a stream (126 invoke, 127 filter, 128
// execute), the two equivalence requests that have nothing to do (123, 124), and the insert workers of a stream
// whose rows go to a plug-in.
//
// Shared rules: each handler reads its whole request before it refuses anything and sends one answer (request
// 128 on a plug-in query stream leaves the answer and the rows to the query engine). 0 = success, a negative
// TZ_ERROR_CODES value otherwise.
#pragma once

#include "server/srvr_info.h"

struct TZ_CHANNEL;
struct _SV_StreamRecord;

extern "C" {

// 123, 124: nothing is read, nothing is sent; 0.
int SV_stream_equivalence_rows(srvr_info* server);
int SV_stream_unequivalence_rows(srvr_info* server);
// 126: long stream id; short direction (1 query, 2 insert); input description (short count, type and size per
// input); the values by type; name (plug-in library). Reply: code; on 0 long count, the column definitions and the
// coordinate reference of the plug-in's shapes.
int SV_stream_invoke_ssa(srvr_info* server);
// 127: long stream id; name (plug-in library); text (filter). Reply: code.
int SV_stream_set_ssa_filter(srvr_info* server);
// 128: long stream id. Direction 1: the query engine's answer and rows; direction 2 row by row: code; buffered:
// the pending code, then (after 0) the client's buffer is taken. A stream without a plug-in direction: -14.
int SV_stream_execute_ssa(srvr_info* server);
// A message outside the request table (tze_channel.h), read by the request loop in place of a request; nothing
// is answered. CH_MSG_PROGRESS_WANTED: long stream id; the stream's next 128 sends progress messages (an unknown
// stream is ignored). CH_MSG_CANCEL: long stream id; it reaches the loop only after the execute it was meant for
// answered (a running one reads its own), so it is dropped. 0, or -10 when the id could not be read.
int SV_stream_message(srvr_info* server, int code);

// One row out of band handed to the plug-in: 0, or the plug-in's failure (-188 with its text kept).
int execute_insert_ssa(TZ_CHANNEL* channel, _SV_StreamRecord* stream);
// One buffer of rows for the plug-in: the pending code first, then (after 0) the buffer; every row goes to the
// plug-in. The result becomes the pending code. flush has no effect.
int execute_buffered_insert_ssa(TZ_CHANNEL* channel, _SV_StreamRecord* stream, int flush);
}
