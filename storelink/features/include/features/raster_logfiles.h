// raster_logfiles.h: deleted-raster log files for the multiversion operations: a new, closed log file (flags 0x2
// and 0x8, target `table`, the registration's id and copy) of the raster ids that the table's rows about to be
// deleted hold; and the removal of the rasters of such a file that no business or adds-table row holds any more.
//
// Shared rules: 0 = success, a negative TZ_ERROR_CODES value otherwise. A failure leaves no log file behind and
// keeps the extended error of what failed; -1 when no way to fill the file is given. The caller deletes the log
// file after use. Requires: log files started on the connection (DB_log_init); one thread per connection.
#pragma once

#include <cstdint>

#include "core/db_records.h"
#include "tze/tze_raster_records.h"

struct _TZ_LogInfo;
struct _TZ_Registration;

extern "C" {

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
// Deletes, committing each, the rasters of the log file that no business or adds-table row holds.
int db_rastercolumn_delete_orphan_rasters_by_log(_DB_InstanceRecord* conn, const _TZ_Registration* reg,
                                                 const _TZ_RasterColumnRecord* rc, const _TZ_LogInfo* log);
}
