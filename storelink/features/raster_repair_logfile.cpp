// raster_repair_logfile.cpp: the deleted-raster log file of the rows a condition selects from an adds table,
// counted, for the state-tree repair's removal of dead adds rows.
#include "features/raster_repair_logfile.h"

#include "features/logfile_interface.h"
#include "features/raster_logfiles.h"
#include "tze/tze_errors.h"

extern "C" {

int S_raster_create_deleted_logfile_by_sql(_DB_InstanceRecord* conn, const _TZ_Registration* reg,
                                           const char16_t* raster_table, const char16_t* adds_table,
                                           const char16_t* condition, _TZ_LogInfo* log, int* count) {
  if (count != nullptr) *count = 0;
  if (conn == nullptr || reg == nullptr || raster_table == nullptr || adds_table == nullptr ||
      condition == nullptr || log == nullptr || count == nullptr)
    return TZE_INVALID_POINTER;
  // A failed fill leaves no log file: counting a file that is not there would only hide what failed.
  int status = db_raster_create_deleted_logfile_by_sql(conn, reg, adds_table, condition, log);
  if (status != 0) return status;
  status = DB_log_count(conn, log, count);
  if (status == 0) return 0;
  *count = 0;
  const _DB_ExtendedError kept = conn->xerr;
  DB_log_delete(conn, log->name);
  conn->xerr = kept;
  return status;
}

}  // extern "C"
