// registration_requests.cpp: the registration request handlers (see registration_requests.h). Each reads its
// arguments, checks, calls its worker on the registration cache and answers; records go out as clients see them.
#include "server/registration_requests.h"

#include <cstring>

#include "core/db_services.h"
#include "server/core_requests.h"
#include "server/request_args.h"
#include "server/request_errors.h"
#include "server/session_end.h"
#include "services/admin_workers.h"
#include "services/registration_cache.h"
#include "services/registration_changes.h"
#include "services/registration_differences.h"
#include "tze/tze_channel.h"
#include "tze/tze_errors.h"

namespace {

// Registrations flagged so are hidden from the lists of every client; those below kHiddenRelease also lose
// the ones flagged for newer clients only.
constexpr int32_t kListHidden = TZ_REG_HIDDEN;
constexpr int kHiddenRelease = 89001;

// What a failed record read answers: the channel's failure, or the code of a text it could not take whole.
int read_failure(int rc) { return rc == TZE_NET_FAILURE || rc == TZE_NO_MEMORY ? TZE_NET_FAILURE : rc; }


// The code, the count (long) and the registrations as the client sees them; the list is freed. -10 when the reply
// cannot be written.
int send_registration_list(srvr_info* server, _TZ_Registration* list, int count) {
  clntret(server->channel, 0);
  int rc = CH_write_long(server->channel, count) != 0 ? TZE_NET_FAILURE : 0;
  for (int i = 0; rc == 0 && i < count; ++i) sv_registration_for_client(&list[i]);
  if (rc == 0) rc = CH_write_registration_list(server->channel, list, count);
  registration_free_list(count, list);
  return rc;
}

// The code, then one registration as the client sees it. -10 when the record cannot be written.
int send_registration(srvr_info* server, _TZ_Registration* reg) {
  clntret(server->channel, 0);
  sv_registration_for_client(reg);
  if (CH_write_registration(server->channel, reg) != 0) return TZE_NET_FAILURE;
  return 0;
}

// Requests 76 and 77 after their record: the read-only answer, then the row-id column's name check.
int check_written_registration(srvr_info* server, const _TZ_Registration& reg) {
  if (server->read_only) return server->read_only_code;
  return DB_check_identifier(server->conn, reg.rowid_column);
}

}  // namespace

extern "C" {

void sv_registration_for_client(_TZ_Registration* reg) {
  sv_name_behind_blank(reg->database_name, TZ_REG_DATABASE_LEN);
}

// 76: registration record. Reply: code.
int SV_registration_alter(srvr_info* server) {
  _TZ_Registration reg;
  int rc = CH_read_registration(server->channel, &reg);
  if (rc != 0) return sv_answer(server, read_failure(rc));
  sv_request_subject(server, reg.table_name);
  rc = check_written_registration(server, reg);
  if (rc == 0) rc = S_check_history(server, reg.table_name);
  if (rc == 0) rc = registration_alter(server->registry, &reg);
  return sv_answer(server, rc);
}

// 77: registration record. Reply: code.
int SV_registration_create(srvr_info* server) {
  _TZ_Registration reg;
  int rc = CH_read_registration(server->channel, &reg);
  if (rc != 0) return sv_answer(server, read_failure(rc));
  sv_request_subject(server, reg.table_name);
  rc = check_written_registration(server, reg);
  if (rc == 0) rc = DB_check_identifier(server->conn, reg.table_name);
  if (rc == 0) rc = registration_create(server->registry, &reg);
  return sv_answer(server, rc);
}

// 78: table name. Reply: code.
int SV_registration_delete(srvr_info* server) {
  SvArgs args(server);
  char16_t table[SV_NAME_ARG_LEN];
  args.name(table);
  int rc = args.refusal();
  if (rc != 0) return sv_answer(server, rc);
  if (server->read_only) return sv_answer(server, server->read_only_code);
  rc = S_check_history(server, table);
  if (rc == 0) rc = registration_delete(server->registry, table);
  return sv_answer(server, rc);
}

// 79: registration id (long). Reply: code; on 0 the registration.
int SV_registration_get_by_id(srvr_info* server) {
  int32_t id = 0;
  if (CH_read_long(server->channel, &id) != 0) return sv_answer(server, TZE_NET_FAILURE);
  _TZ_Registration reg;
  std::memset(&reg, 0, sizeof reg);
  int rc = registration_get_by_id(server->registry, id, &reg);
  return rc != 0 ? sv_answer(server, rc) : send_registration(server, &reg);
}

// 80: table name. Reply: code; on 0 the registration.
int SV_registration_get_by_name(srvr_info* server) {
  SvArgs args(server);
  char16_t table[SV_NAME_ARG_LEN];
  args.name(table);
  int rc = args.refusal();
  if (rc != 0) return sv_answer(server, rc);
  _TZ_Registration reg;
  std::memset(&reg, 0, sizeof reg);
  rc = registration_get_by_name(server->registry, table, &reg);
  return rc != 0 ? sv_answer(server, rc) : send_registration(server, &reg);
}

// 81: first state id, second state id (long or int64 by release). Reply: code; on 0 the count (long) and the
// registrations modified between the two states.
int SV_registration_get_difference_list(srvr_info* server) {
  SvArgs args(server);
  int64_t first = 0, second = 0;
  args.state_id(&first);
  args.state_id(&second);
  if (int rc = args.refusal(); rc != 0) return sv_answer(server, rc);
  _TZ_Registration* list = nullptr;
  int count = 0;
  int rc = registration_get_difference_list(server->registry, int(first >> 32), int(uint32_t(uint64_t(first))),
                                            int(second >> 32), int(uint32_t(uint64_t(second))), &list, &count);
  return rc != 0 ? sv_answer(server, rc) : send_registration_list(server, list, count);
}

// 82: no arguments. Reply: code; on 0 the count (long) and, when at least one, the registrations the user may
// use, less those hidden from lists (and, for clients below 89001, those hidden from them).
int SV_registration_get_list(srvr_info* server) {
  const int32_t mask = server->client_release >= kHiddenRelease ? kListHidden : kListHidden | TZ_REG_OLD_CLIENT_HIDDEN;
  _TZ_Registration* list = nullptr;
  int count = 0;
  int rc = registration_get_masked_list(server->registry, mask, 0, 1, &list, &count);
  return rc != 0 ? sv_answer(server, rc) : send_registration_list(server, list, count);
}
}
