// raster_repair_logfile.h: the log file of the rasters that the state-tree repair's dead adds rows hold, made
// before those rows go so that the rasters left without a row can be removed after them.
#pragma once

#include "core/db_records.h"

struct _TZ_LogInfo;
struct _TZ_Registration;

extern "C" {

// A new, closed log file (*log) of the distinct non-null raster ids of the registration's raster column in
// the rows of `adds_table` that `condition` (SQL text of the caller's own making) selects; *count := how many
// ids it holds. `raster_table` is the registered table whose rasters they are. 0; -65 a null argument; the
// raster-column lookup's or the log file's code (no log file is left). A failed count deletes the log file
// again and answers the count's code with the count's extended error kept. The caller deletes the log file.
// Requires: log files started on the connection (DB_log_init).
int S_raster_create_deleted_logfile_by_sql(_DB_InstanceRecord* conn, const _TZ_Registration* reg,
                                           const char16_t* raster_table, const char16_t* adds_table,
                                           const char16_t* condition, _TZ_LogInfo* log, int* count);

}  // extern "C"
