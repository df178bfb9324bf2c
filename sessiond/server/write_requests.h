// write_requests.h: the handlers of the write road: insert, update and row set-ups and their executes (59-65),
// deletes by row id, id list and where clause (66, 121, 122), the copy of rows between states (118), the write
// mode and the flush (67, 68), the prepared delete by where clause and its executes (234, 235), a stream's
// invalid-shape mode (245), and the row-id blocks a client takes for the rows it builds (83, 84). Each reads
// its arguments in request order, finds its stream, runs its worker (insert_streams, update_streams, delete_rows,
// services/rowid_ranges) and answers; the buffered executes leave the answer to the worker. Every set-up, delete,
// copy, mode and flush request answers the connection's read-only code once its arguments are read.
#pragma once

#include "server/srvr_info.h"

extern "C" {
int SV_insert_table(srvr_info* server);
int SV_execute_insert_table(srvr_info* server);
int SV_update_table(srvr_info* server);
int SV_execute_update_table(srvr_info* server);
int SV_execute_update_row(srvr_info* server);
int SV_set_row(srvr_info* server);
int SV_update_row(srvr_info* server);
int SV_update_ordered(srvr_info* server);  // 204
int SV_delete_row(srvr_info* server);
int SV_set_write_mode(srvr_info* server);
int SV_flush_buffered_writes(srvr_info* server);
int SV_rowids_get_range(srvr_info* server);
int SV_rowids_return_range(srvr_info* server);
int SV_stream_delete_by_ids(srvr_info* server);
int SV_stream_copy_state_rows(srvr_info* server);
int SV_stream_restore_rows(srvr_info* server);
int SV_stream_restore_rows_from_lineage_by_rowid(srvr_info* server);
int SV_stream_delete_where(srvr_info* server);
int SV_stream_delete_table(srvr_info* server);    // 234
int SV_execute_delete_table(srvr_info* server);   // 235
int SV_set_invalidshape_mode(srvr_info* server);  // 245
}
