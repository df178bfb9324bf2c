// raster_rows.h: rasters, the rows of a raster column's raster table (tze_ras_<n>): insert, read, delete with
// their bands, band objects and tiles, the highest id, the multiversion test of a raster id used twice, the
// deleted-raster log files of the multiversion operations and the removal of rasters no row references.
//
// Shared rules: 0 = success, a negative TZ_ERROR_CODES value otherwise (-234 raster exists, -235 no such raster,
// -51 with the diagnostics in the connection's extended error). Commits are DB_trans_def_commit's and rollbacks
// DB_trans_def_rollback's (none inside a user transaction). Requires: an open connection used by one thread.
#pragma once

#include <cstdint>

#include "core/db_records.h"
#include "tze/tze_raster_records.h"

struct _DB_StreamRecord;
struct _TZ_LogInfo;
struct _TZ_Registration;

extern "C" {

// Inserts the raster row (an empty description NULL) and commits. 0, -234, or the statement's code.
int DB_raster_def_insert(_DB_InstanceRecord* conn, _TZ_RasterRecord* raster);
// Deletes the raster's tiles, band objects, bands and row; commits with the commit flag. A raster id that does
// not exist deletes nothing. 0, a tile deletion's code, -51.
int DB_raster_def_delete(_DB_InstanceRecord* conn, int rastercolumn_id, int raster_id, int commit);
// The raster of that id (a NULL description reads empty). 0, -235, -51.
int DB_raster_get_info_by_id(_DB_InstanceRecord* conn, _DB_StreamRecord* stream, int rastercolumn_id,
                             int raster_id, _TZ_RasterRecord* raster);
// Highest raster_id of the raster table; 0 when it is empty.
int DB_raster_get_max_id(_DB_InstanceRecord* conn, int rastercolumn_id, uint32_t* value);
// *flag = 1 when two or more rows of the business and adds tables (client-form names) hold the raster id in
// their raster column, else 0.
int db_is_raster_multiply_used(_DB_InstanceRecord* conn, const char16_t* business_table, const char16_t* adds_table,
                               const char16_t* rowid_column, const char16_t* raster_column, int raster_id,
                               int* flag);

// Deleted-raster log files: a new, closed log file (*log, flags 0x2 and 0x8, target `table`) of the raster ids
// held by the table's rows that a multiversion delete is about to release. The caller deletes it after use.
// A failure leaves no log file behind and keeps the failure's extended error.
// Rows of state `state` whose row ids the log file `rowids` holds.
int db_raster_create_deleted_logfile(_DB_InstanceRecord* conn, const _TZ_Registration* reg, const char16_t* table,
                                     const _TZ_LogInfo* rowids, int64_t state, _TZ_LogInfo* log);
// Business rows deleted in the delete states and adds rows of the adds states.
int db_raster_create_deleted_logfile_by_query(_DB_InstanceRecord* conn, const _TZ_Registration* reg,
                                              const char16_t* adds_table, const char16_t* deletes_table,
                                              const int64_t* delete_states, int delete_count,
                                              const int64_t* adds_states, int adds_count, _TZ_LogInfo* log);
// Rows the where clause (the layer's own condition text) selects.
int db_raster_create_deleted_logfile_by_sql(_DB_InstanceRecord* conn, const _TZ_Registration* reg,
                                            const char16_t* table, const char16_t* where, _TZ_LogInfo* log);
// Rows of the states.
int db_raster_create_deleted_logfile_by_state(_DB_InstanceRecord* conn, const _TZ_Registration* reg,
                                              const char16_t* table, const int64_t* states, int count,
                                              _TZ_LogInfo* log);

// Deletes, committing each, every raster that no business row (and with adds_too no adds-table row) holds.
int db_rastercolumn_delete_orphan_rasters(_DB_InstanceRecord* conn, const _TZ_Registration* reg,
                                          const _TZ_RasterColumnRecord* rc, int adds_too);
// The same for the raster ids a log file holds (a multiversioned table: business and adds tables).
int db_rastercolumn_delete_orphan_rasters_by_log(_DB_InstanceRecord* conn, const _TZ_Registration* reg,
                                                 const _TZ_RasterColumnRecord* rc, const _TZ_LogInfo* log);
}
