// server_operation.cpp: the preconditions of catalogue operations (see server_operation.h).
#include "raster/server_operation.h"

#include <cstring>

#include "core/db_services.h"
#include "server/core_requests.h"
#include "services/registration_cache.h"
#include "services/worker_common.h"

// The connection and channel pointers are copied once, so a later change of server->conn is not
// seen here; server must not be null.
ServerOperation::ServerOperation(srvr_info* server)
    : server_(server), conn_(server->conn), channel_(server->channel) {}

void ServerOperation::checkIdentifier(const char16_t* name) {
  if (int rc = DB_check_identifier(conn_, name)) throw rc;
}

void ServerOperation::checkTableName(const char16_t* name) {
  if (int rc = S_check_table_name(server_, name)) throw rc;
}

void ServerOperation::checkHistory(const char16_t* table, _TZ_Registration* reg) {
  // With the check switched off *reg is not even zeroed, so the caller must not read it
  // afterwards.
  if (!history_check_) return;
  _TZ_Registration local;
  if (reg == nullptr) reg = &local;
  std::memset(reg, 0, sizeof *reg);
  if (server_->registry == nullptr || registration_get_by_name(server_->registry, table, reg) != 0) {
    // A failed lookup may have filled part of the record; clearing it again gives the caller all
    // zeros, not a partial registration.
    std::memset(reg, 0, sizeof *reg);
    return;
  }
  if (reg->object_flags & TZ_REG_HISTORY) throw int(TZE_HISTORY_TABLE_OPERATION);
}

void ServerOperation::checkReadOnly() {
  if (int rc = sv_read_only(server_)) throw rc;
}
