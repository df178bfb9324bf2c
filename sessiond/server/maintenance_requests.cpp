// maintenance_requests.cpp: the table maintenance and keyset table handlers (see maintenance_requests.h).
#include "server/maintenance_requests.h"

#include <cstdint>

#include "catalog/keyset_tables.h"
#include "core/db_services.h"
#include "server/core_requests.h"
#include "server/request_args.h"
#include "server/session_end.h"
#include "services/registration_changes.h"
#include "services/table_objects.h"
#include "services/tables.h"
#include "services/worker_common.h"
#include "tze/tze_channel.h"
#include "tze/tze_errors.h"

namespace {

// A keyset operation's code; a failure keeps the connection's extended error for requests 0 and 1.
int keyset_answer(srvr_info* server, int rc) { return rc != 0 ? sv_keep_xerr(server, rc) : 0; }

}  // namespace

extern "C" {

// 231: version name, registration record. Reply: code.
int SV_registration_alter_make_single_version(srvr_info* server) {
  SvArgs args(server);
  char16_t version[SV_NAME_ARG_LEN];
  _TZ_Registration reg{};
  args.name(version);
  if (!args.failed) args.record(CH_read_registration(server->channel, &reg));
  int rc = args.refusal();
  if (rc == 0) rc = sv_read_only(server);
  // The row-id column goes into the statements that fold the edits back.
  if (rc == 0 && reg.rowid_column[0] != 0) rc = DB_check_identifier(server->conn, reg.rowid_column);
  if (rc == 0) rc = registration_make_single_version(server->registry, version, &reg);
  return sv_answer(server, rc);
}

// 246: table, UUID column (names). Reply: code.
int SV_table_populate_uuid_column(srvr_info* server) {
  return sv_answer(server, sv_with_names<2>(server, [&](const char16_t* table, const char16_t* column) {
    int rc = S_check_history(server, table);
    return rc != 0 ? rc : populate_uuid_column(server, table, column);
  }));
}

// 247: table (name), index kind (long), and when the kind is not 0 a registration record. Reply: code.
int SV_table_rebuild_index(srvr_info* server) {
  SvArgs args(server);
  char16_t table[SV_NAME_ARG_LEN];
  int32_t kind = 0;
  _TZ_Registration reg{};
  args.name(table);
  args.long_value(&kind);
  if (!args.failed && kind != 0) args.record(CH_read_registration(server->channel, &reg));
  int rc = args.refusal();
  if (rc == 0) rc = sv_read_only(server);
  if (rc == 0) rc = table_rebuild_index(server, table, nullptr, kind != 0 ? &reg : nullptr);
  return sv_answer(server, rc);
}

// 272: no arguments. Reply: code; on 0 the keyset table's name.
int SV_keysettable_create(srvr_info* server) {
  char16_t name[DB_KEYSET_NAME_LEN] = {0};
  int rc = keyset_answer(server, DB_keysettable_create(server->conn, name));
  return sv_reply(server, rc, [&] { return CH_write_string(server->channel, name); });
}

// 273: keyset table name. Reply: code. A name that is not the connection's keyset table is refused (-66).
int SV_keysettable_remove(srvr_info* server) {
  return sv_answer(server, sv_with_names<1>(server, [&](const char16_t* name) {
    return keyset_answer(server, DB_keysettable_remove(server->conn, name));
  }));
}

// 274: keyset id (long). Reply: code.
int SV_keysettable_delete_keyset_id(srvr_info* server) {
  SvArgs args(server);
  int32_t id = 0;
  args.long_value(&id);
  int rc = args.refusal();
  if (rc == 0) rc = keyset_answer(server, DB_keysettable_delete_keyset(server->conn, id));
  return sv_answer(server, rc);
}

// 275: no arguments. Reply: code; on 0 the new keyset id (long).
int SV_keysettable_get_keyset_id(srvr_info* server) {
  int32_t id = 0;
  int rc = keyset_answer(server, DB_keysettable_get_keyset_id(server->conn, &id));
  return sv_reply(server, rc, [&] { return CH_write_long(server->channel, id); });
}

// 278: table, user (names). Reply: code; on 0 the user's privilege mask (long).
int SV_table_get_user_permissions(srvr_info* server) {
  int rights = 0;
  int rc = sv_with_names<2>(server, [&](const char16_t* table, const char16_t* user) {
    return table_get_user_permissions(server, user, table, &rights);
  });
  return sv_reply(server, rc, [&] { return CH_write_long(server->channel, rights); });
}
}
