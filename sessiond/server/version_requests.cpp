// version_requests.cpp: the version request handlers (see version_requests.h). State ids travel as one long from
// clients below release 89100, else as an int64 (SvArgs::state_id).
#include "server/version_requests.h"

#include <cstdlib>

#include "server/request_args.h"
#include "services/versions.h"
#include "tze/tze_channel.h"
#include "tze/tze_errors.h"

namespace {

// Requests 100 and 269: version record, state id. Reply: code.
int change_state(srvr_info* server, int in_transaction) {
  SvArgs args(server);
  _TZ_VersionInfo v{};
  args.record(CH_read_version(server->channel, &v));
  int64_t state_id = 0;
  args.state_id(&state_id);
  int rc = args.refusal();
  if (rc == 0) rc = version_alter_state(server, &v, state_id, in_transaction);
  return sv_answer(server, rc);
}

// Requests 101 and 288: version record, name option (short). Reply: code; on 0 the version as stored.
int create(srvr_info* server, int in_transaction) {
  SvArgs args(server);
  _TZ_VersionInfo v{};
  args.record(CH_read_version(server->channel, &v));
  int16_t name_rule = 0;
  args.short_value(&name_rule);
  int rc = args.refusal();
  if (rc == 0) rc = version_create(server, &v, name_rule, in_transaction);
  return sv_reply(server, rc, [&] { return CH_write_version(server->channel, &v); });
}

// A version record after a 0.
int reply_version(srvr_info* server, int rc, const _TZ_VersionInfo* v) {
  return sv_reply(server, rc, [&] { return CH_write_version(server->channel, v); });
}

}  // namespace

extern "C" {

// 99: version record (owner, name, new status and description). Reply: code.
int SV_version_alter(srvr_info* server) {
  SvArgs args(server);
  _TZ_VersionInfo v{};
  args.record(CH_read_version(server->channel, &v));
  int rc = args.refusal();
  if (rc == 0) rc = version_alter(server, &v);
  return sv_answer(server, rc);
}

int SV_version_change_state(srvr_info* server) { return change_state(server, 0); }
int SV_version_change_state_in_trans(srvr_info* server) { return change_state(server, 1); }
int SV_version_create(srvr_info* server) { return create(server, 0); }
int SV_version_create_in_trans(srvr_info* server) { return create(server, 1); }

// 102: version name. Reply: code.
int SV_version_delete(srvr_info* server) {
  return sv_answer(server, sv_with_names<1>(server, [&](const char16_t* name) { return version_remove(server, name); }));
}

// 103: current version name, new name. Reply: code.
int SV_version_rename(srvr_info* server) {
  return sv_answer(server, sv_with_names<2>(server, [&](const char16_t* old_name, const char16_t* new_name) {
                     return version_alter_name(server, old_name, new_name);
                   }));
}

// 104: version name. Reply: code; on 0 the version.
int SV_version_get(srvr_info* server) {
  _TZ_VersionInfo v{};
  int rc = sv_with_names<1>(server, [&](const char16_t* name) { return version_get(server, name, &v); });
  return reply_version(server, rc, &v);
}

// 202: version id (long). Reply: code; on 0 the version.
int SV_version_get_by_id(srvr_info* server) {
  SvArgs args(server);
  int32_t id = 0;
  args.long_value(&id);
  _TZ_VersionInfo v{};
  int rc = args.refusal();
  if (rc == 0) rc = version_get_by_id(server, id, &v);
  return reply_version(server, rc, &v);
}

// 105: where clause (text). Reply: code; on 0 the count (long) and, when at least one, the versions.
int SV_version_get_list(srvr_info* server) {
  SvArgs args(server);
  char16_t* where = nullptr;
  args.text(&where);
  _TZ_VersionInfo* list = nullptr;
  int count = 0;
  int rc = args.refusal();
  if (rc == 0) rc = version_get_list(server, where, &list, &count);
  CH_free(where);
  rc = sv_reply_list(server, rc, count, [&] { return CH_write_version_list(server->channel, list, count); });
  version_free_list(count, list);
  return rc;
}

// 199: version name, lock type (short). Reply: code.
int SV_version_lock(srvr_info* server) {
  SvArgs args(server);
  char16_t name[SV_NAME_ARG_LEN];
  args.name(name);
  int16_t type = 0;
  args.short_value(&type);
  int rc = args.refusal();
  if (rc == 0) rc = version_lock(server, name, type);
  return sv_answer(server, rc);
}

// 200: version name. Reply: code.
int SV_version_unlock(srvr_info* server) {
  return sv_answer(server, sv_with_names<1>(server, [&](const char16_t* name) { return version_unlock(server, name); }));
}

// 201: version name. Reply: code; on 0 the count (long) and, when at least one, each holder and lock type.
int SV_version_get_locks(srvr_info* server) {
  SV_VersionLock* list = nullptr;
  int count = 0;
  int rc = sv_with_names<1>(server, [&](const char16_t* name) { return version_get_locks(server, name, &list, &count); });
  rc = sv_reply_list(server, rc, count, [&] { return CH_write_tz_table_lock_list(server->channel, list, count); });
  version_free_lock_list(count, list);
  return rc;
}

}  // extern "C"
