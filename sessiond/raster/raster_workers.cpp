// raster_workers.cpp: the workers of the raster catalogue requests (see raster_workers.h).
//
// The raster column catalogue, the band rows and the raster rows live in storage tables that this session does
// not keep yet: every step that would read or write them answers -83 (raster_storage_pending), after the checks
// that come before it, so that a client meets its read-only, history-table and restriction answers now and the
// storage's own answers once it is kept.
#include "raster/raster_workers.h"

#include <cstring>

#include "raster/server_operation.h"
#include "schema/raster_ids.h"
#include "schema/registration_lookup.h"
#include "server/request_args.h"
#include "services/worker_common.h"
#include "tze/tze_channel.h"
#include "tze/tze_channel_raster.h"
#include "tze/tze_errors.h"

namespace {

// What a step that needs the raster storage tables answers until they are kept.
int raster_storage_pending() { return TZE_NOT_IMPLEMENTED; }

// The raster column operations of a client: the checks every one of them runs before it touches anything.
class ServerRasterColumn : public ServerOperation {
 public:
  explicit ServerRasterColumn(srvr_info* server) : ServerOperation(server) {}
  ~ServerRasterColumn() override { CH_free_rastercolumn(&column_); }

  void create() {
    if (int rc = CH_read_rastercolumn(channel_, &column_)) throw rc;
    checkTableName(column_.table_name);
    checkIdentifier(column_.raster_column);
    checkHistory(column_.table_name, &registration_);
    checkReadOnly();
    throw raster_storage_pending();
  }

  void alter() {
    if (int rc = CH_read_rastercolumn(channel_, &column_)) throw rc;
    checkHistory(column_.table_name, &registration_);
    checkRestricted();
    checkReadOnly();
    throw raster_storage_pending();
  }

  void remove() {
    SvArgs args(server_);
    char16_t table[SV_NAME_ARG_LEN], column[SV_NAME_ARG_LEN];
    int32_t drop_flag = 0;
    args.name(table);
    args.name(column);
    args.long_value(&drop_flag);
    if (int rc = args.refusal()) throw rc;
    checkHistory(table, &registration_);
    checkRestricted();
    checkReadOnly();
    throw raster_storage_pending();
  }

 private:
  // -289 when the table's registration keeps raster column changes to its application.
  void checkRestricted() {
    if (operation_restricted(server_, &registration_, RASTER_RESTRICT_COLUMN)) throw int(TZE_OPERATION_RESTRICTED);
  }

  _TZ_RasterColumnRecord column_{};
  _TZ_Registration registration_{};
};

// Runs one operation of a fresh ServerRasterColumn and gives the int it threw, or 0.
template <typename Op>
int run_column_operation(srvr_info* server, Op op) {
  try {
    ServerRasterColumn operation(server);
    op(operation);
    return 0;
  } catch (int rc) {
    return rc;
  }
}

}  // namespace

extern "C" {

int RasterColumn_create(srvr_info* server) {
  return run_column_operation(server, [](ServerRasterColumn& c) { c.create(); });
}

int RasterColumn_alter(srvr_info* server) {
  return run_column_operation(server, [](ServerRasterColumn& c) { c.alter(); });
}

int RasterColumn_remove(srvr_info* server) {
  return run_column_operation(server, [](ServerRasterColumn& c) { c.remove(); });
}

int rastercolumn_get_by_id(srvr_info*, int32_t, _TZ_RasterColumnRecord*) { return raster_storage_pending(); }

int rastercolumn_get_by_name(srvr_info*, const char16_t*, const char16_t*, _TZ_RasterColumnRecord*) {
  return raster_storage_pending();
}

int rastercolumn_get_list(srvr_info*, _TZ_RasterColumnRecord** list, int* count) {
  *list = nullptr;
  *count = 0;
  return raster_storage_pending();
}

int rastercolumn_grant_access(srvr_info*, const char16_t*, const char16_t*, int32_t, int32_t, const char16_t*) {
  return raster_storage_pending();
}

int rastercolumn_revoke_access(srvr_info*, const char16_t*, const char16_t*, int32_t, const char16_t*) {
  return raster_storage_pending();
}

int rastercolumn_check_restricted(srvr_info* server, const _TZ_RasterColumnRecord* column, int bit) {
  if (server == nullptr || column == nullptr) return TZE_INVALID_POINTER;
  _TZ_Registration reg;
  std::memset(&reg, 0, sizeof reg);
  int rc = SM_registration_find(server->shared, column->database_name, column->owner, column->table_name, &reg);
  if (rc != 0) return rc;
  return operation_restricted(server, &reg, bit) ? TZE_OPERATION_RESTRICTED : 0;
}

int rasterband_alter(srvr_info* server, _TZ_RasterBandRecord*, const RasterBandObjects*) {
  if (int rc = sv_read_only(server)) return rc;
  return raster_storage_pending();
}

int rasterband_create(srvr_info* server, _TZ_RasterBandRecord*, const _TZ_RasterColumnRecord*, const void*,
                      int32_t) {
  if (int rc = sv_read_only(server)) return rc;
  return raster_storage_pending();
}

int rasterband_delete(srvr_info* server, int32_t, int32_t) {
  if (int rc = sv_read_only(server)) return rc;
  return raster_storage_pending();
}

int rasterband_get_by_id(srvr_info*, int32_t, int32_t, _TZ_RasterBandRecord*) { return raster_storage_pending(); }

int rasterband_get_list(srvr_info*, int32_t, int32_t, _TZ_RasterBandRecord** list, int* count) {
  *list = nullptr;
  *count = 0;
  return raster_storage_pending();
}

int rasterband_get_object(srvr_info* server) {
  SvArgs args(server);
  int32_t rastercolumn_id = 0, band_id = 0, kind = 0, raster_id = 0;
  for (int32_t* v : {&rastercolumn_id, &band_id, &kind, &raster_id}) args.long_value(v);
  int rc = args.refusal();
  if (rc == 0 && (kind < RASTER_OBJECT_STATISTICS || kind > RASTER_OBJECT_COMPRESSION)) rc = TZE_INVALID_PARAM_VALUE;
  if (rc == 0) rc = raster_storage_pending();
  return sv_answer(server, rc);
}

int raster_create(srvr_info* server, _TZ_RasterRecord*, const _TZ_RasterColumnRecord*) {
  if (int rc = sv_read_only(server)) return rc;
  return raster_storage_pending();
}

int raster_delete(srvr_info* server, int32_t, int32_t) {
  if (int rc = sv_read_only(server)) return rc;
  if (server->user_trans_open) return TZE_TRANSACTION_IN_PROGRESS;
  return raster_storage_pending();
}

int raster_get_by_id(srvr_info*, int32_t, int32_t, _TZ_RasterRecord*) { return raster_storage_pending(); }

int raster_add_band(srvr_info* server, int32_t, int32_t, int32_t, const _TZ_RasterColumnRecord*) {
  if (int rc = sv_read_only(server)) return rc;
  return raster_storage_pending();
}

int raster_drop_band(srvr_info* server, int32_t, int32_t, int32_t) {
  if (int rc = sv_read_only(server)) return rc;
  return raster_storage_pending();
}

int S_raster_get_id(srvr_info* server, const _TZ_RasterColumnRecord* column, int32_t* id) {
  return SM_raster_get_id(server->shared, column, S_raster_init_ids, server->conn, id, 0);
}

// The highest raster id in use is a read of the raster table.
int S_raster_init_ids(_DB_InstanceRecord*, const _TZ_RasterColumnRecord*) { return raster_storage_pending(); }

int S_raster_return_id(srvr_info* server, const _TZ_RasterColumnRecord* column, int32_t id) {
  return SM_raster_return_id(server->shared, column, id);
}
}
