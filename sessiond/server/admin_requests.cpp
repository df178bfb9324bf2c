// admin_requests.cpp: the administration and monitoring requests. Each handler reads its whole request before it
// refuses anything, so the channel stays in step with the client.
#include "server/admin_requests.h"

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>

#include "core/dbms_properties.h"
#include "instance/instance_misc.h"
#include "schema/stamps.h"
#include "server/request_args.h"
#include "services/admin_workers.h"
#include "services/worker_common.h"
#include "tze/tze_channel.h"
#include "tze/tze_dbtune.h"
#include "tze/tze_errors.h"
#include "tze/tze_string.h"

namespace {

constexpr int kDbtuneNameUnits = TZ_DBTUNE_NAME_LEN + 1;  // a stored keyword or parameter name and its terminator

// A DBTUNE name a client sends; "_NULL" stands for none when blank_null is set.
void read_dbtune_name(SvArgs& args, char16_t (&buf)[kDbtuneNameUnits], bool blank_null) {
  std::memset(buf, 0, sizeof buf);
  args.name(buf, kDbtuneNameUnits);
  if (blank_null && TZS_wstrcmp(buf, u"_NULL") == 0) buf[0] = 0;
}

// Sends code and, after a failure other than the channel's, what tail() writes. The code, or -10.
template <typename Write>
int answer_with_tail(srvr_info* server, int rc, Write tail) {
  sv_answer(server, rc);
  if (rc == 0 || rc == TZE_NET_FAILURE) return rc;
  return tail() != 0 ? sv_answer(server, TZE_NET_FAILURE) : rc;
}

// After a failure code: the DBTUNE row that could not be stored, as three strings (empty when none was named).
int answer_with_failed_row(srvr_info* server, int rc, const _DB_DbtuneFailedRow& row) {
  return answer_with_tail(server, rc, [&] {
    int w = CH_write_string(server->channel, row.keyword);
    if (w == 0) w = CH_write_string(server->channel, row.parameter_name);
    return w != 0 ? w : CH_write_string(server->channel, row.config_string);
  });
}

// 263, 264: a counted list of texts, then freed.
int text_list(srvr_info* server, int (*worker)(srvr_info*, int*, char16_t***), void (*release)(char16_t**, int)) {
  int count = 0;
  char16_t** list = nullptr;
  int rc = worker(server, &count, &list);
  rc = counted_reply(server, rc, count,
                     [&] { return sv_write_each(server->channel, list, count, CH_write_dynamic_string); });
  release(list, count);
  return rc;
}

// 215, 216: a file name of the etc folder.
int dbtune_file_request(srvr_info* server, bool import) {
  SvArgs args(server);
  char16_t name[SV_NAME_ARG_LEN];
  args.name(name);
  _DB_DbtuneFailedRow row{};
  int rc = args.refusal();
  if (rc == 0) rc = import ? import_dbtune(server, name, &row) : export_dbtune(server, name);
  return import ? answer_with_failed_row(server, rc, row) : sv_answer(server, rc);
}

}  // namespace

extern "C" {

// 215: file name (string). Reply: code; after a failure the keyword, parameter name and configuration string of
// the row that could not be stored (empty when the failure came earlier).
int SV_connection_import_dbtune(srvr_info* server) { return dbtune_file_request(server, true); }

// 216: file name (string). Reply: code.
int SV_connection_export_dbtune(srvr_info* server) { return dbtune_file_request(server, false); }

// 232: nothing. Reply: code; on 0 the configuration record.
int SV_serverconfig_get_info(srvr_info* server) {
  _DB_ServerConfigRecord rec;
  int rc = server_config_get_info(server, &rec);
  return sv_reply(server, rc, [&] { return CH_write_serverInfo(server->channel, &rec); });
}

// 233: the configuration record. Reply: code; after a failure the parameter that could not be stored: its name,
// its text value ("Numeric type data" for a numeric one) and its numeric value.
int SV_serverconfig_alter(srvr_info* server) {
  SvArgs args(server);
  _DB_ServerConfigRecord rec;
  args.record(CH_read_serverInfo(server->channel, &rec));
  _DB_ServerConfigError err{};
  int rc = args.refusal();
  if (rc == 0) rc = server_config_alter(server, &rec, &err);
  return answer_with_tail(server, rc, [&] {
    int w = CH_write_string(server->channel, err.name);
    if (w == 0) w = CH_write_string(server->channel, err.char_value[0] != 0 ? err.char_value : u"Numeric type data");
    return w != 0 ? w : CH_write_long(server->channel, err.num_value);
  });
}

// 243: nothing. Reply: code; on 0 the status record.
int SV_connection_get_instance_status(srvr_info* server) {
  _TZ_InstanceStatus status;
  int rc = get_status(server, &status);
  return sv_reply(server, rc, [&] { return CH_write_tz_instance_status(server->channel, &status); });
}

// 244: the new instance status (long). Reply: code.
int SV_connection_instance_control(srvr_info* server) {
  SvArgs args(server);
  int32_t status = 0;
  args.long_value(&status);
  int rc = args.refusal();
  if (rc == 0) rc = alter_instance_status(server, status);
  return sv_answer(server, rc);
}

// 250: a data-model table's name (string). Reply: code; on 0 its change stamp (ulong).
int SV_kdstable_get_timestamp(srvr_info* server) {
  SvArgs args(server);
  char16_t name[160];
  args.name(name, int(std::size(name)));
  int rc = args.refusal();
  uint32_t stamp = 0;
  if (rc == 0) rc = kdstable_get_timestamp(server, name, &stamp);
  return sv_reply(server, rc, [&] { return CH_write_ulong(server->channel, stamp); });
}

// 251: nothing. Reply: code; on 0 the count n, then per table its name (string) and change stamp (ulong).
int SV_kdstable_get_timestamp_list(srvr_info* server) {
  int count = 0;
  _DB_TableStampEntry* list = nullptr;
  int rc = kdstable_get_timestamp_list(server, &count, &list);
  rc = sv_reply(server, rc, [&] {
    int w = CH_write_long(server->channel, count);
    for (int i = 0; w == 0 && i < count; ++i) {
      w = CH_write_string(server->channel, list[i].table_name);
      if (w == 0) w = CH_write_ulong(server->channel, uint32_t(list[i].count));
    }
    return w;
  });
  std::free(list);
  return rc;
}

// 252, 253: nothing. Reply: code. The polling switch cannot fail; a failure would only be kept for requests 0, 1.
int SV_disable_tlm_check(srvr_info* server) {
  if (int rc = SM_disable_tlm_check(server->shared)) sv_keep_xerr(server, rc);
  return sv_answer(server, 0);
}

int SV_enable_tlm_check(srvr_info* server) {
  if (int rc = SM_enable_tlm_check(server->shared)) sv_keep_xerr(server, rc);
  return sv_answer(server, 0);
}

// 259: nothing. Reply: code (0 when the database answers).
int SV_server_test(srvr_info* server) {
  int rc = DB_instance_test_server(server->conn);
  if (rc != 0) sv_keep_xerr(server, rc);
  return sv_answer(server, rc);
}

// 261: keyword, parameter name (strings; "_NULL" for none). Reply: code; on 0 the matching keywords with their
// parameters (keyword list).
int SV_dbtune_get_list(srvr_info* server) {
  SvArgs args(server);
  char16_t keyword[kDbtuneNameUnits], parameter[kDbtuneNameUnits];
  read_dbtune_name(args, keyword, true);
  read_dbtune_name(args, parameter, true);
  int rc = args.refusal();
  int count = 0;
  _TZ_DbtuneKeywordInfo** list = nullptr;
  if (rc == 0) rc = dbtune_get_list(server, keyword, parameter, &count, &list);
  rc = sv_reply(server, rc, [&] { return CH_write_dbtuneKeywordInfo_list(server->channel, list, count); });
  TZS_dbtunekeywordinfo_free_list(list, count);
  return rc;
}

// 262: keyword list. Reply: code; after a failure the row that could not be stored (three strings). An empty list
// changes nothing and answers 0.
int SV_dbtune_alter(srvr_info* server) {
  SvArgs args(server);
  _TZ_DbtuneKeywordInfo** list = nullptr;
  int count = 0;
  args.record(CH_read_dbtuneKeywordInfo_list(server->channel, &list, &count));
  _DB_DbtuneFailedRow row{};
  int rc = args.refusal();
  if (rc == 0 && count > 0) rc = dbtune_alter(server, list, count, &row);
  TZS_dbtunekeywordinfo_free_list(list, count);
  return answer_with_failed_row(server, rc, row);
}

// 263: nothing. Reply: code, then after any code the count n (0 after a failure) and n keywords (texts).
int SV_dbtune_get_keyword_list(srvr_info* server) {
  return text_list(server, dbtune_get_keywords, TZS_dbtune_free_keyword_list);
}

// 264: nothing. Reply: as 263, with the parameter names.
int SV_dbtune_get_parameter_list(srvr_info* server) {
  return text_list(server, dbtune_get_parameters, TZS_dbtune_free_parameter_list);
}

// 265: keyword, parameter name (strings; a parameter "_NULL" for every parameter of the keyword). Reply: code.
int SV_dbtune_delete_data(srvr_info* server) {
  SvArgs args(server);
  char16_t keyword[kDbtuneNameUnits], parameter[kDbtuneNameUnits];
  read_dbtune_name(args, keyword, false);
  read_dbtune_name(args, parameter, true);
  int rc = args.refusal();
  if (rc == 0) rc = dbtune_delete_data(server, keyword, parameter);
  return sv_answer(server, rc);
}

// 268: nothing. Reply: code, then after any code the count: 0, as a database holds one instance here and the
// scan lists no other.
int SV_instance_get_list(srvr_info* server) {
  int count = 0;
  int rc = instance_get_list(server, &count);
  return counted_reply(server, rc, count, [] { return 0; });
}

// 276: property name, value (texts). No reply; a request that cannot be read is answered -10 (or its refusal).
int SV_connection_set_property(srvr_info* server) {
  SvArgs args(server);
  char16_t *name = nullptr, *value = nullptr;
  args.text(&name);
  args.text(&value);
  int rc = args.refusal();
  if (rc == 0) DB_instance_set_property(server->conn, name, value);
  CH_free(name);
  CH_free(value);
  return rc == 0 ? 0 : sv_answer(server, rc);
}

// 280: nothing. Reply: code; on 0 the database's time (int64, seconds since 1970).
int SV_connection_get_database_time(srvr_info* server) {
  time_t now = 0;
  int rc = DB_dbms_current_time(server->conn, &now);
  if (rc != 0) sv_keep_xerr(server, rc);
  return sv_reply(server, rc, [&] { return CH_write_int64(server->channel, int64_t(now)); });
}

// 283: table name (text). Reply: code: -83, as the database layer has no such statistics update on this DBMS.
int SV_connection_update_table_stats(srvr_info* server) {
  SvArgs args(server);
  char16_t* table = nullptr;
  args.text(&table);
  CH_free(table);
  int rc = args.refusal();
  return sv_answer(server, rc != 0 ? rc : TZE_NOT_IMPLEMENTED);
}

// 287: nothing. Reply: no code; 1 when the session user is the administrator, else 0 (long).
int SV_connection_is_admin(srvr_info* server) {
  if (CH_write_long(server->channel, sv_user_is_admin(server) ? 1 : 0) != 0) return sv_answer(server, TZE_NET_FAILURE);
  return 0;
}

}  // extern "C"
