// storage_conversion.cpp: the storage conversions of a layer and of a registered table, each under its lock.
#include "services/storage_conversion.h"

#include "catalog/transactions.h"
#include "core/db_services.h"
#include "core/layer_record.h"
#include "services/layers.h"
#include "services/registration_cache.h"
#include "services/worker_common.h"
#include "tze/tze_errors.h"

namespace {

// Entity-flag bits that say how a layer's shapes are stored.
constexpr int32_t kStorageFlags = 0x11000000;

// A refusal before the conversion: the code kept alone, the update transaction rolled back unless the client
// runs one.
int refuse(srvr_info* server, int code) {
  sv_keep_code(server, code);
  DB_trans_updt_rollback(server->conn);
  return code;
}

}  // namespace

extern "C" {

int convert_binary_layer(srvr_info* server, const char16_t* table, const char16_t* column, int option) {
  if (server == nullptr || table == nullptr || column == nullptr) return TZE_INVALID_POINTER;
  _DB_LayerRecord* cached = nullptr;
  int status =
      DB_layer_get_info_by_table_name(server->conn, nullptr, table, column, server->conn->current_user, &cached);
  if (status != 0) return sv_keep_xerr(server, status);
  _DB_LayerRecord layer = *cached;
  // A conversion changes how the layer is stored: its owner's or the administrator's to ask for.
  if (!sv_user_is(server, layer.owner) && !sv_user_is_admin(server)) return refuse(server, TZE_NO_PERMISSIONS);
  if ((status = stream_check_active_layers(server, layer.layer_id)) != 0) return refuse(server, status);
  SvLayerLock lock(server);
  if ((status = lock.take(layer.layer_id)) != 0) return refuse(server, status);
  _TZ_Registration reg{};
  status = registration_get_by_name(server->registry, table, &reg);
  if (status != 0 && status != TZE_TABLE_NOREGISTERED) return sv_keep_code(server, status);
  int storage = 0, word = 0, changed = 0;
  status = DB_convert_binary_layer(server->conn, &layer, option, &reg, &storage, &word, &changed);
  if (status != 0) return sv_keep_xerr(server, status);
  if (changed) {
    layer.eflags = (layer.eflags & ~kStorageFlags) | storage;
    status = layer_alter(server, &layer, 0);
  }
  return status;
}

int convert_binary_table(srvr_info* server, const char16_t* table, int option) {
  if (server == nullptr || table == nullptr) return TZE_INVALID_POINTER;
  _TZ_Registration reg{};
  int status = registration_get_by_name(server->registry, table, &reg);
  if (status != 0) return status;
  if (!sv_user_is(server, reg.owner) && !sv_user_is_admin(server)) return sv_keep_code(server, TZE_NO_PERMISSIONS);
  if (operation_restricted(server, &reg, TZ_REG_APP_RESTRICTED)) return TZE_OPERATION_RESTRICTED;
  SvTableLock lock(server);
  if ((status = lock.take(reg.registration_id)) != 0) return status;
  status = DB_convert_binary_table(server->conn, &reg, option);
  return status != 0 ? sv_keep_xerr(server, status) : 0;
}
}
