// query_requests.h: handlers of the session settings and the query road: autocommit, release and server
// time, free SQL, query set-up (layer, table and log-file queries), spatial constraints, execution, buffers,
// large objects, single rows, the requests that compute over a query (column and layer statistics, envelope),
// row ids by UUID, predefined queries and the raster query requests.
//
// Each handler reads all its arguments first (a failed read answers -10; a text the codec could not allocate
// answers -12), then finds its stream (-107), works, answers with clntret and writes its records after a 0.
// Counts the client sends are read through when they are too large, so the session stays in step.
#pragma once

#include "server/srvr_info.h"

extern "C" {

int SV_set_autocommit(srvr_info* server);              // 37
int SV_get_release(srvr_info* server);                 // 42
int SV_connection_get_server_time(srvr_info* server);  // 43
int SV_prepare_sql(srvr_info* server);                 // 49
int SV_execute_sql(srvr_info* server);                 // 50
int SV_send_blob_on_socket(srvr_info* server);         // 51
int SV_next_buffer(srvr_info* server);                 // 52
int SV_query(srvr_info* server);                       // 53
int SV_execute_spatial_query(srvr_info* server);       // 54
int SV_set_spatial_constraints(srvr_info* server);     // 55
int SV_query_logfile(srvr_info* server);               // 56
int SV_query_with_info(srvr_info* server);             // 214
int SV_fetch_row(srvr_info* server);                   // 57
int SV_stream_set_state(srvr_info* server);            // 119
int SV_next_raster_buffer(srvr_info* server);          // 147
int SV_set_raster_constraint(srvr_info* server);       // 148
int SV_query_raster_tile(srvr_info* server);           // 149
int SV_stream_calculate_table_stats(srvr_info* server);     // 189
int SV_stream_calculate_layer_envelope(srvr_info* server);  // 190
int SV_stream_calculate_layer_stats(srvr_info* server);     // 191
int SV_get_autocommit(srvr_info* server);              // 248
int SV_stream_query_rowid_by_uuid(srvr_info* server);  // 256
int SV_stream_query_predefined(srvr_info* server);     // 270

// The column statistics a mask selects, in bit order (requests 14 and 189); with 0x20 the distinct-value list
// as its count and type (two words 0 when none was made), the width before text values, then the values.
// 0 or -10.
int sv_write_column_stats(struct TZ_CHANNEL* ch, int32_t mask, int32_t width, const struct _TZ_ColumnStats& st);
}
