// session_requests.cpp: handlers of the session requests (194, 195, 205, 206, 211-213): application ids, planner
// statistics, row-id blocks by table name, dependent tables and the user names.
#include "server/session_requests.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/db_services.h"
#include "core/object_naming.h"
#include "instance/instance_checks.h"
#include "server/core_requests.h"
#include "server/request_args.h"
#include "services/admin_workers.h"
#include "services/registration_cache.h"
#include "services/registration_changes.h"
#include "services/rowid_ranges.h"
#include "services/tables.h"
#include "tze/tze_channel.h"
#include "tze/tze_errors.h"

namespace {

// The registration id of a table named by a client. 0, or the lookup's code (-220, -37 ...).
int registration_id_of(srvr_info* server, const char16_t* table, int* id) {
  _TZ_Registration reg{};
  int rc = registration_get_by_name(server->registry, table, &reg);
  *id = rc == 0 ? reg.registration_id : 0;
  return rc;
}

// A user name as the whole reply; a failed write ends the request with -10.
int reply_user_name(srvr_info* server, void (*get)(_DB_InstanceRecord*, char16_t*)) {
  char16_t name[DB_USER_LEN] = {0};
  get(server->conn, name);
  if (CH_write_string(server->channel, name) != 0 || CH_flush(server->channel) != 0)
    return sv_answer(server, TZE_NET_FAILURE);
  return 0;
}

}  // namespace

extern "C" {

// 194: long n; when n is at least 1, n ids. Reply: code. n of 0 or less clears the connection's ids.
int SV_application_ids_set(srvr_info* server) {
  int32_t n = 0;
  if (CH_read_long(server->channel, &n) != 0) return sv_answer(server, TZE_NET_FAILURE);
  std::vector<int32_t> ids;
  int rc = sv_read_id_array(server->channel, n, &ids);
  if (rc != 0) return sv_answer(server, rc);
  // The worker takes the array over.
  int32_t* taken = nullptr;
  if (!ids.empty()) {
    taken = static_cast<int32_t*>(std::malloc(ids.size() * sizeof(int32_t)));
    if (taken == nullptr) return sv_answer(server, TZE_OUT_OF_SVMEM);
    std::memcpy(taken, ids.data(), ids.size() * sizeof(int32_t));
  }
  return sv_answer(server, application_ids_set(server, taken, int(ids.size())));
}

// 195: name (table); text (index name: empty, "ALL" or one index); text (mode keyword); long (option mask).
// Reply: code.
int SV_update_dbms_stats(srvr_info* server) {
  SvArgs args(server);
  char16_t table[SV_NAME_ARG_LEN];
  char16_t *index = nullptr, *mode = nullptr;
  int32_t options = 0;
  args.name(table);
  args.text(&index);
  args.text(&mode);
  args.long_value(&options);
  int rc = args.refusal();
  if (rc == 0) rc = S_check_table_name(server, table);
  // Empty (the whole table) and "ALL" (every index) pass the identifier check too.
  if (rc == 0) rc = DB_check_identifier(server->conn, index);
  if (rc == 0) rc = table_update_dbms_stats(server, table, index != nullptr ? index : u"", mode != nullptr ? mode : u"",
                                            options);
  CH_free(index);
  CH_free(mode);
  return sv_answer(server, rc);
}

// 205: name (table); long (ids wanted). Reply: code; on 0 the block's first id and the number granted (longs).
int SV_rowids_get_range_by_name(srvr_info* server) {
  int first = 0, given = 0;
  const int rc = sv_with_name_and_long(server, [&](const char16_t* table, int32_t wanted) {
    int id = 0;
    int status = registration_id_of(server, table, &id);
    return status != 0 ? status : registration_get_rowid_range(server->registry, id, wanted, &first, &given);
  });
  return sv_reply(server, rc, [&] {
    return CH_write_long(server->channel, first) != 0 || CH_write_long(server->channel, given) != 0 ? TZE_NET_FAILURE
                                                                                                    : 0;
  });
}

// 206: name (table); long (first id); long (number of ids). Reply: code.
int SV_rowids_return_range_by_name(srvr_info* server) {
  SvArgs args(server);
  char16_t table[SV_NAME_ARG_LEN];
  int32_t first = 0, count = 0;
  args.name(table);
  args.long_value(&first);
  args.long_value(&count);
  int rc = args.refusal();
  int id = 0;
  if (rc == 0) rc = registration_id_of(server, table, &id);
  if (rc == 0) rc = registration_return_rowid_range(server->registry, id, count, first);
  return sv_answer(server, rc);
}

// 211: name (table). Reply: code; on 0 the count and the bare table names (texts).
int SV_registration_get_dependent_tables(srvr_info* server) {
  char16_t** names = nullptr;
  int count = 0;
  int rc = sv_with_names<1>(server, [&](const char16_t* table) {
    return registration_get_dependent_tables(server->registry, table, &names, &count);
  });
  rc = sv_reply_list(server, rc, count,
                     [&] { return sv_write_each(server->channel, names, count, CH_write_dynamic_string); });
  registration_free_dependent_tables(names, count);
  return rc;
}

// 212: nothing. Reply: the current user's name alone (no code).
int SV_get_user_name(srvr_info* server) { return reply_user_name(server, &DB_instance_get_current_user); }

// 213: nothing. Reply: the administrator's user name alone (no code).
int SV_get_tzedba_name(srvr_info* server) { return reply_user_name(server, &DB_instance_get_admin_user); }

}  // extern "C"
