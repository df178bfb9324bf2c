// layer_requests.cpp: the layer request handlers (see layer_requests.h).
#include "server/layer_requests.h"

#include <cstring>

#include "catalog/layer_stats.h"
#include "core/db_services.h"
#include "core/dbms_properties.h"
#include "core/layer_record.h"
#include "hx/hx.h"
#include "schema/shared_state.h"
#include "schema/stamps.h"
#include "server/core_requests.h"
#include "server/request_args.h"
#include "server/request_errors.h"
#include "server/session_end.h"
#include "services/layers.h"
#include "services/table_objects.h"
#include "services/worker_common.h"
#include "tze/tze_channel.h"
#include "tze/tze_errors.h"
#include "tze/tze_layer.h"
#include "tze/tze_string.h"

namespace {

// A layer record read from the client, with the two coordinate references it is read into.
struct ClientLayer {
  _DB_LayerRecord rec{};
  HxCoordRef* cr = nullptr;
  HxCoordRef* sec = nullptr;
  bool allocated = false;
  ClientLayer() {
    allocated = HxCoordRefCreate(&cr) == 0 && HxCoordRefCreate(&sec) == 0;
    rec.coordref = allocated ? cr : nullptr;
    rec.sec_coordref = allocated ? sec : nullptr;
  }
  ~ClientLayer() {
    HxCoordRefFree(cr);
    HxCoordRefFree(sec);
  }
  // Reads the record whole; without references it is read and dropped, and -12 answered.
  void read(SvArgs& args) {
    if (args.failed) return;
    int rc = CH_read_layer(args.server->channel, &rec);
    if (rc == 0) sv_request_subject_layer(args.server, rec.table_name, rec.spatial_column);
    args.record(!allocated && rc != TZE_NET_FAILURE ? TZE_OUT_OF_SVMEM : rc);
  }
};

// What the client gets of a layer: the record with its database as one blank and the first 30 characters.
int write_layer(TZ_CHANNEL* ch, const _DB_LayerRecord& layer) {
  _DB_LayerRecord copy = layer;
  sv_name_behind_blank(copy.database_name);
  return CH_write_layer(ch, &copy);
}

}  // namespace

extern "C" {

// 3: layer record, two sizing values (longs). Reply: code.
int SV_layer_create(srvr_info* server) {
  SvArgs args(server);
  ClientLayer layer;
  layer.read(args);
  int32_t storage1 = 0, storage2 = 0;
  args.long_value(&storage1);
  args.long_value(&storage2);
  int rc = args.refusal();
  if (rc == 0) rc = S_check_history(server, layer.rec.table_name);
  if (rc == 0) rc = DB_check_identifier(server->conn, layer.rec.spatial_column);
  if (rc == 0) rc = S_check_table_name(server, layer.rec.table_name);
  if (rc == 0) rc = layer_create(server, &layer.rec, storage1, storage2);
  return sv_answer(server, rc);
}

// 4: table, spatial column (names), removal flag (long; 0 empties the layer). Reply: code.
int SV_layer_delete(srvr_info* server) {
  SvArgs args(server);
  SvTableColumn tc(args);
  int32_t drop = 0;
  args.long_value(&drop);
  int rc = args.refusal();
  if (rc == 0) rc = S_check_history(server, tc.table);
  if (rc == 0) rc = layer_remove(server, tc.table, tc.column, drop);
  return sv_answer(server, rc);
}

// 5: layer record. Reply: code.
int SV_layer_alter(srvr_info* server) {
  SvArgs args(server);
  ClientLayer layer;
  layer.read(args);
  int rc = args.refusal();
  if (rc == 0) rc = S_check_history(server, layer.rec.table_name);
  if (rc == 0) rc = layer_alter(server, &layer.rec, 1);
  return sv_answer(server, rc);
}

// 6: layer id (long); 7: table, spatial column (names). Reply: code; on 0 the layer record.
int SV_get_layer_struct(srvr_info* server) {
  SvArgs args(server);
  int32_t id = 0;
  char16_t table[SV_NAME_ARG_LEN] = {}, column[SV_NAME_ARG_LEN] = {};
  if (server->command == 6) {
    args.long_value(&id);
  } else {
    args.name(table);
    args.name(column);
  }
  int rc = args.refusal();
  _DB_LayerRecord layer{};
  if (rc == 0)
    rc = server->command == 6 ? get_layer_info(server, id, &layer)
                              : get_layer_info_by_table_name(server, table, column, &layer);
  rc = sv_reply(server, rc, [&] { return write_layer(server->channel, layer); });
  free_layer_coordrefs(&layer);
  return rc;
}

// 8: no arguments. Reply: code; on 0 the count (long) and, when positive, the layer records.
int SV_get_all_layers(srvr_info* server) {
  _DB_LayerRecord* list = nullptr;
  int count = 0;
  int rc = get_all_layers_info(server, &list, &count);
  rc = sv_reply_list(server, rc, count, [&] { return sv_write_each(server->channel, list, count, write_layer); });
  free_layer_list(list, count);
  return rc;
}

// 69: table, spatial column (names), privilege mask (long), grant option (long), user (name). Reply: code.
int SV_layer_grant_access(srvr_info* server) {
  SvArgs args(server);
  SvTableColumn tc(args);
  int32_t mask = 0, grant_option = 0;
  char16_t user[SV_NAME_ARG_LEN];
  args.long_value(&mask);
  args.long_value(&grant_option);
  args.name(user);
  int rc = args.refusal();
  if (rc == 0) rc = layer_grant_access(server, tc.table, tc.column, mask, grant_option, user);
  return sv_answer(server, rc);
}

// 70: table, spatial column (names), privilege mask (long), user (name). Reply: code.
int SV_layer_revoke_access(srvr_info* server) {
  SvArgs args(server);
  SvTableColumn tc(args);
  int32_t mask = 0;
  char16_t user[SV_NAME_ARG_LEN];
  args.long_value(&mask);
  args.name(user);
  int rc = args.refusal();
  if (rc == 0) rc = layer_revoke_access(server, tc.table, tc.column, mask, user);
  return sv_answer(server, rc);
}

// 71: table, spatial column (names). Reply: code; on 0 the layer statistics record.
int SV_layer_statistics(srvr_info* server) {
  SvArgs args(server);
  SvTableColumn tc(args);
  int rc = args.refusal();
  _TZ_LayerStats stats{};
  if (rc == 0) rc = layer_statistics(server, tc.table, tc.column, &stats);
  return sv_reply(server, rc, [&] { return CH_write_tz_layer_stats(server->channel, &stats); });
}

// 72: table, spatial column (names). Reply: code. Spatial-index statistics are not available on this DBMS, so
// the worker never answers 0 and no record follows.
int SV_layer_si_statistics(srvr_info* server) {
  SvArgs args(server);
  SvTableColumn tc(args);
  int rc = args.refusal();
  if (rc == 0) rc = layer_si_statistics(server, tc.table, tc.column);
  return sv_answer(server, rc == 0 ? TZE_NOT_AVAILABLE_ON_DBMS : rc);
}

// 74: no arguments. Reply: code, the flag (long); unless the flag is 1 the count (long) and the names (texts).
int SV_layer_shape_attr_name(srvr_info* server) {
  int flag = 0, count = 0;
  char16_t names[14][DB_DBMS_NAME_UNITS] = {};
  int rc = DB_dbms_shape_attr_name(&flag, &count, names);
  return sv_reply(server, rc, [&] {
    int w = CH_write_long(server->channel, flag);
    if (w != 0 || flag == 1) return w;
    w = CH_write_long(server->channel, count);
    for (int i = 0; w == 0 && i < count && i < 14; ++i) w = CH_write_dynamic_string(server->channel, names[i]);
    return w;
  });
}

// 75: no arguments. Reply: the layers table's last change time (unsigned seconds) in place of the code; 0
// when the instance has no layers.
int SV_layers_table_last_modified(srvr_info* server) {
  const int highest = SM_shared_info(server->shared, 6);
  // Every layer shares one stamp here, so the latest over the layer numbers is that stamp.
  uint32_t latest = highest > 0 ? uint32_t(SM_layer_get_time_last_modified(server->shared, 0)) : 0;
  clntret(server->channel, int(latest));
  return 0;
}

// 165: table, spatial column (names), attribute number (long). Reply: code; on 0 the SQL that computes the shape
// attribute (text).
int SV_layer_shape_attr_name_resolve(srvr_info* server) {
  SvArgs args(server);
  SvTableColumn tc(args);
  int32_t attribute = 0;
  args.long_value(&attribute);
  int rc = args.refusal();
  char16_t sql[DB_SHAPE_ATTR_SQL_UNITS] = {};
  if (rc == 0) rc = DB_dbms_shape_attr_name_resolve(server->conn, tc.table, tc.column, attribute, sql);
  if (rc != 0 && rc != TZE_INVALID_PARAM_VALUE) sv_keep_xerr(server, rc);
  return sv_reply(server, rc, [&] { return CH_write_dynamic_string(server->channel, sql); });
}
}
