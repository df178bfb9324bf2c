// layer_stats.h: the statistics of a layer's shapes (counts per entity type, extent, id range, points, area
// and length per shape), for the whole layer or the rows a query and a log file select; and the largest
// feature id of a layer's table.
//
// Shared rules: 0 = success, a negative TZ_ERROR_CODES value otherwise; database failures are the
// connection's extended error. The layer comes from the connection's layer cache, its row-id column from the
// table's registration (the session's callback). Requires: an open connection used by one thread.
#pragma once

#include <cstdint>

#include "core/db_records.h"
#include "tze/tze_records.h"

struct _SV_StateSelectInfo;

extern "C" {

// Statistics of every row of the layer's table.
int DB_layer_get_stats(_DB_InstanceRecord* conn, int layer_id, _TZ_LayerStats* stats);
// Statistics of the rows a query selects: construct (may be null) adds its other tables to the FROM list and
// its where clause (a client's clause: parentheses balanced outside literals, no ';', no comments; else
// -42); log (may be null) restricts the rows to the ids of that log file. A state select of kind 0 (or none)
// reads the tables as they are; a versioned read (any other kind) reads each table an entry names through its
// state-select clause (the entry's columns, under its alias; a log file of that table restricts the clause),
// -83 for a kind without a clause. 0; -66 for a null output; -186 when the table has no registered row-id
// column; -220 when it is not registered; -12; -51; the layer lookup's codes.
int DB_layer_get_stats_by_logfile(_DB_InstanceRecord* conn, int layer_id, const _TZ_Construct* construct,
                                  const _SV_StateSelectInfo* state_select, const _TZ_LogInfo* log,
                                  _TZ_LayerStats* stats);
// The largest row id of the layer's table, 0 for an empty table. 0; -186 without a row-id column; -51.
int DB_layer_get_max_fid(_DB_InstanceRecord* conn, int layer_id, int32_t* max_id);
}
