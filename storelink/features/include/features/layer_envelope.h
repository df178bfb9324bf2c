// layer_envelope.h: the extent of a layer's shapes over the rows a table list selects, optionally only the rows
// of a log file, read by SQL (or from the spatial index's estimate): the two entries of the session's envelope
// request.
//
// Shared rules: 0 = success, a negative TZ_ERROR_CODES value otherwise; DBMS failures are the connection's
// extended error. The envelope is minx, miny, maxx, maxy in layer coordinates; it starts empty (minx = miny =
// 2^63, maxx = maxy = 0.0, z minimum and maximum 0.0), so rows without shapes, or no rows, leave it empty and
// shapes without z leave the z range 0.0. The table list's where clause is the client's own SQL and must stay
// one condition (-42 otherwise). Statements run on the primary connection in the caller's transaction.
// Requires: an open connection used by one thread.
#pragma once

#include "core/db_records.h"
#include "tze/tze_records.h"

struct _DB_LayerRecord;

extern "C" {

// The extent of the layer's shapes over the rows tables (may be null: the layer's whole table) selects; the
// listed tables other than the layer's join its table through the where clause. use_spatial_index with an
// unversioned read: the extent the spatial index gives for the whole layer (PostgreSQL's estimate when the
// table has statistics, else the exact extent; z 0.0). state_select of a kind other than 0: each table an
// entry names (the layer's included) is read as its state-select clause gives it, under the entry's alias, and
// the where clause sees the clause's columns; a kind without a clause answers -83. Returns 0; -20 the layer's table (or a listed one) is missing; -42 an
// invalid statement (syntax, a column that does not exist); -51 other DBMS failures; -65 a null argument;
// -12; the naming codes (-162, -322); the layer lookup's codes.
int DB_layer_calculate_envelope(_DB_InstanceRecord* conn, _DB_LayerRecord* layer, const _TZ_Construct* tables,
                                const _SV_StateSelectInfo* state_select, int use_spatial_index,
                                double envelope[4], double* zmin, double* zmax);

// The same over the rows whose id the log file holds (joined by the log's id column or its table's row-id
// column); -186 when that table has no id column, -220 when the record names no registered table, -66 when it
// names no data table.
int DB_envelope_get_by_logfile(_DB_InstanceRecord* conn, _DB_LayerRecord* layer, const _TZ_LogInfo* log,
                               const _TZ_Construct* tables, const _SV_StateSelectInfo* state_select,
                               double envelope[4], double* zmin, double* zmax);
}
