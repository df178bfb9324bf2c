// logfile_requests.cpp: the log-file request handlers (see logfile_requests.h). Each reads its whole record before
// it refuses anything, runs its worker and answers.
#include "server/logfile_requests.h"

#include <cstdlib>
#include <new>

#include "features/logfile_interface.h"
#include "server/query_setup.h"
#include "server/request_args.h"
#include "server/request_errors.h"
#include "server/session_end.h"
#include "server/streams.h"
#include "services/logfiles.h"
#include "tze/tze_channel.h"
#include "tze/tze_errors.h"

namespace {

// Most ids request 158 sends in one reply.
constexpr int32_t kMaxIdsOut = 1000;
// Most ids requests 19 and 159 read into one array; a longer list is taken one id at a time.
constexpr int32_t kMaxIdsIn = CH_MAX_VALUE_BYTES / 4;

using IdWorker = int (*)(srvr_info*, int, const int32_t*, int);

// Requests 19 and 159: descriptor, count n, n ids, all handed to the worker at once. Without room for the array
// the ids are read one at a time and applied one by one until the first failure; the rest are still read.
int id_list_request(srvr_info* server, IdWorker worker) {
  TZ_CHANNEL* ch = server->channel;
  int32_t descriptor = 0, n = 0;
  if (CH_read_long(ch, &descriptor) != 0 || CH_read_long(ch, &n) != 0) return sv_answer(server, TZE_NET_FAILURE);
  if (n < 0) return sv_answer(server, TZE_INVALID_PARAM_VALUE);  // no ids follow
  if (n == 0) return sv_answer(server, 0);
  int32_t* ids = n <= kMaxIdsIn ? new (std::nothrow) int32_t[size_t(n)] : nullptr;
  if (ids != nullptr) {
    int rc = CH_read_fid_array(ch, ids, n) != 0 ? TZE_NET_FAILURE : worker(server, descriptor, ids, n);
    delete[] ids;
    return sv_answer(server, rc);
  }
  int rc = 0;
  for (int32_t i = 0; i < n; ++i) {
    int32_t id = 0;
    if (CH_read_long(ch, &id) != 0) return sv_answer(server, TZE_NET_FAILURE);
    if (rc == 0) rc = worker(server, descriptor, &id, 1);
  }
  return sv_answer(server, rc);
}

// A request of one descriptor (long) whose reply is the code alone.
int descriptor_request(srvr_info* server, int (*work)(srvr_info*, int)) {
  int32_t descriptor = 0;
  if (CH_read_long(server->channel, &descriptor) != 0) return sv_answer(server, TZE_NET_FAILURE);
  return sv_answer(server, work(server, descriptor));
}

// The code, then after a 0 a log-file record; a failed write is answered once more with its own code.
int record_reply(srvr_info* server, int rc, const _TZ_LogInfo& log) {
  sv_answer(server, rc);
  if (rc != 0) return rc;
  int w = CH_write_logfile(server->channel, &log);
  return w != 0 ? sv_answer(server, w) : 0;
}

// The code, then after a 0 the count and, when above 0, the records; the list is freed.
int list_reply(srvr_info* server, int rc, int count, _TZ_LogInfo* list) {
  rc = sv_reply_list(server, rc, count, [&] { return CH_write_logfile_list(server->channel, list, count); });
  std::free(list);
  return rc;
}

// The code, then after a 0 the result word as a second return code (a broken link then ends the session too).
int counted_answer(srvr_info* server, int rc, int count) {
  sv_answer(server, rc);
  if (rc == 0) clntret(server->channel, count);
  return rc;
}

// Requests 155 and 156: one record and the worker; *rc the code to answer.
template <typename Work>
int record_request(srvr_info* server, _TZ_LogInfo* log, Work work) {
  SvArgs args(server);
  args.record(CH_read_logfile(server->channel, log));
  if (!args.failed) sv_request_subject(server, log->name);
  int rc = args.refusal();
  return rc != 0 ? rc : work(log);
}

}  // namespace

extern "C" {

// 15: log-file name (name), open mode (long); for modes 1 and 3 the layer table (name); persistence (long).
// Reply: code; on 0 for mode 2 the log file's table (name), then the descriptor (long).
int SV_open_log(srvr_info* server) {
  SvArgs args(server);
  char16_t name[SV_NAME_ARG_LEN], table[SV_NAME_ARG_LEN] = {};
  int32_t mode = 0, persistent = 0;
  args.name(name);
  args.long_value(&mode);
  if (!args.failed && (mode == TZ_LOG_WRITE || mode == TZ_LOG_CREATE)) args.name(table);
  args.long_value(&persistent);
  int rc = args.refusal();
  int descriptor = 0;
  if (rc == 0) rc = open_logfile(server, name, table, mode, persistent, &descriptor);
  return sv_reply(server, rc, [&] {
    int w = mode == TZ_LOG_APPEND ? CH_write_string(server->channel, table) : 0;
    return w != 0 ? w : CH_write_long(server->channel, descriptor);
  });
}

// 16: descriptor (long). Reply: code.
int SV_close_log(srvr_info* server) { return descriptor_request(server, close_logfile); }

// 17: log-file name (name). Reply: code.
int SV_delete_log(srvr_info* server) {
  return sv_answer(server, sv_with_names<1>(server, [&](const char16_t* name) { return log_delete(server, name); }));
}

// 18: descriptor (long), one row id (long). Reply: code.
int SV_log_id(srvr_info* server) {
  int32_t descriptor = 0, id = 0;
  if (CH_read_long(server->channel, &descriptor) != 0 || CH_read_long(server->channel, &id) != 0)
    return sv_answer(server, TZE_NET_FAILURE);
  return sv_answer(server, log_id_list(server, descriptor, &id, 1));
}

// 19: descriptor (long), count n (long), n row ids. Reply: code.
int SV_log_id_list(srvr_info* server) { return id_list_request(server, log_id_list); }

// 33: log-file name (name). Reply: code; on 0 the number of distinct row ids left as a second code.
int SV_sort_log(srvr_info* server) {
  int count = 0;
  int rc = sv_with_names<1>(server, [&](const char16_t* name) { return sort_logfile(server, name, &count); });
  return counted_answer(server, rc, count);
}

// 34: descriptor (long). Reply: code; on 0 the number of distinct row ids as a second code.
int SV_count_log(srvr_info* server) {
  int32_t descriptor = 0;
  if (CH_read_long(server->channel, &descriptor) != 0) return sv_answer(server, TZE_NET_FAILURE);
  int count = 0;
  int rc = count_logfile(server, descriptor, &count);
  return counted_answer(server, rc, count);
}

// 36: log-file name (name), construct. Reply: code; on 0 six doubles: minimum x, minimum y, maximum x, maximum y,
// minimum z, maximum z.
int SV_get_envelope_by_log(srvr_info* server) {
  SvArgs args(server);
  char16_t name[SV_NAME_ARG_LEN];
  args.name(name);
  _TZ_Construct construct{};
  if (!args.failed) args.record(CH_read_construct(server->channel, &construct));
  int rc = args.refusal();
  double env[6] = {0, 0, 0, 0, 0, 0};
  if (rc == 0) rc = log_calculate_envelope(server, name, &construct, env, &env[4], &env[5]);
  TZS_free_construct_parts(&construct);
  return sv_reply(server, rc, [&] { return CH_write_lfloat_array(server->channel, env, 6); });
}

// 38: log-file name (name), type (long: 1 persistent, 2 temporary). Reply: code.
int SV_set_log_type(srvr_info* server) {
  return sv_answer(server, sv_with_name_and_long(server, [&](const char16_t* name, int32_t type) {
                     return set_log_type(server, name, type);
                   }));
}

// 39: first, second and result log-file names (names), set operation (long). Reply: the number of ids of the
// result (0 or more), or the failure's code.
int SV_log_combine(srvr_info* server) {
  SvArgs args(server);
  char16_t first[SV_NAME_ARG_LEN], second[SV_NAME_ARG_LEN], target[SV_NAME_ARG_LEN];
  int32_t op = 0;
  for (char16_t* name : {first, second, target}) args.name(name);
  args.long_value(&op);
  int rc = args.refusal();
  return sv_answer(server, rc != 0 ? rc : log_combine(server, first, second, target, op));
}

// 40: source and target log-file names (names). Reply: code.
int SV_log_copy(srvr_info* server) {
  return sv_answer(server, sv_with_names<2>(server, [&](const char16_t* source, const char16_t* target) {
                     return log_copy(server, source, target);
                   }));
}

// 41: nothing. Reply: code; on 0 a new log-file name (name).
int SV_make_log_name(srvr_info* server) {
  char16_t name[SV_NAME_ARG_LEN] = {};
  int rc = make_log_name(server, name);
  return sv_reply(server, rc, [&] { return CH_write_string(server->channel, name); });
}

// 58: stream id (long), descriptor (long), a mode kept with it (long). Reply: code.
int SV_set_logfile(srvr_info* server) {
  TZ_CHANNEL* ch = server->channel;
  int32_t id = 0, descriptor = 0, mode = 0;
  if (CH_read_long(ch, &id) != 0) return sv_answer(server, TZE_NET_FAILURE);
  _SV_StreamRecord* stream = nullptr;
  int rc = get_stream_handle(id, server, &stream);
  if (rc == 0) stream_clear_error(stream);
  if (CH_read_long(ch, &descriptor) != 0 || CH_read_long(ch, &mode) != 0) return sv_answer(server, TZE_NET_FAILURE);
  if (rc == 0) rc = set_logfile(stream, descriptor, mode);
  return sv_answer(server, rc);
}

// 150: log-file record, open mode (long). Reply: code; on 0 the record as now stored, then the descriptor (long).
int SV_log_open_by_loginfo(srvr_info* server) {
  SvArgs args(server);
  _TZ_LogInfo log{};
  int32_t mode = 0;
  args.record(CH_read_logfile(server->channel, &log));
  if (!args.failed) sv_request_subject(server, log.name);
  args.long_value(&mode);
  int rc = args.refusal();
  int descriptor = 0;
  if (rc == 0) rc = log_open_by_loginfo(server, &log, mode, &descriptor);
  sv_answer(server, rc);
  if (rc == 0 && (CH_write_logfile(server->channel, &log) != 0 || CH_write_long(server->channel, descriptor) != 0))
    return TZE_NET_FAILURE;
  return rc;
}

// 151: log-file name (name). Reply: code; on 0 the record.
int SV_log_get_by_name(srvr_info* server) {
  _TZ_LogInfo log{};
  int rc = sv_with_names<1>(server, [&](const char16_t* name) { return log_get_by_name(server, name, &log); });
  return record_reply(server, rc, log);
}

// 152: owner (name; empty: the session user). Reply: code; on 0 the count (long) and, when above 0, the records.
int SV_log_get_by_owner(srvr_info* server) {
  _TZ_LogInfo* list = nullptr;
  int count = 0;
  int rc = sv_with_names<1>(server, [&](const char16_t* owner) { return log_get_by_owner(server, owner, &list, &count); });
  return list_reply(server, rc, count, list);
}

// 153: table, column (names). Reply: as 152.
int SV_log_get_by_table(srvr_info* server) {
  _TZ_LogInfo* list = nullptr;
  int count = 0;
  int rc = sv_with_names<2>(server, [&](const char16_t* table, const char16_t* column) {
    return log_get_by_table(server, table, column, &list, &count);
  });
  return list_reply(server, rc, count, list);
}

// 154: descriptor (long). Reply: code; on 0 the record of the open log file.
int SV_log_get_open_loginfo(srvr_info* server) {
  int32_t descriptor = 0;
  if (CH_read_long(server->channel, &descriptor) != 0) return sv_answer(server, TZE_NET_FAILURE);
  _TZ_LogInfo log{};
  return record_reply(server, log_get_open_loginfo(server, descriptor, &log), log);
}

// 155: log-file record. Reply: code; on 0 the record as the worker completed it.
int SV_log_create(srvr_info* server) {
  _TZ_LogInfo log{};
  int rc = record_request(server, &log, [&](_TZ_LogInfo* l) { return log_create(server, l); });
  return record_reply(server, rc, log);
}

// 156: log-file record. Reply: code.
int SV_log_alter(srvr_info* server) {
  _TZ_LogInfo log{};
  return sv_answer(server, record_request(server, &log, [&](_TZ_LogInfo* l) { return log_alter(server, l); }));
}

// 157: log-file record (only its name is used). Reply: code; on 0 the number of distinct row ids (long).
int SV_log_count_ids(srvr_info* server) {
  _TZ_LogInfo log{};
  int count = 0;
  int rc = record_request(server, &log, [&](_TZ_LogInfo* l) { return log_count_ids(server, l, &count); });
  sv_answer(server, rc);
  return rc == 0 && CH_write_long(server->channel, count) != 0 ? TZE_NET_FAILURE : rc;
}

// 158: descriptor (long), maximum (long; above 1000 read as 1000). Reply: code (0, or -4 once the log file has no
// more ids); after either the count (long) and, when above 0, the row ids.
int SV_log_get_id_list(srvr_info* server) {
  int32_t descriptor = 0, maximum = 0;
  if (CH_read_long(server->channel, &descriptor) != 0 || CH_read_long(server->channel, &maximum) != 0)
    return sv_answer(server, TZE_NET_FAILURE);
  if (maximum > kMaxIdsOut) maximum = kMaxIdsOut;
  int32_t ids[kMaxIdsOut];
  int count = 0;
  int rc = log_get_id_list(server, descriptor, maximum, &count, ids);
  sv_answer(server, rc);
  if (rc != 0 && rc != TZE_FINISHED) return rc;
  int w = CH_write_long(server->channel, count);
  if (w == 0 && count > 0) w = CH_write_fid_array(server->channel, ids, count);
  return w != 0 ? TZE_NET_FAILURE : rc;
}

// 159: descriptor (long), count n (long), n row ids. Reply: code.
int SV_log_delete_id_list(srvr_info* server) { return id_list_request(server, log_delete_id_list); }

// 192 and 193: owner of the log files, user (names). Reply: code.
int SV_log_grant_access(srvr_info* server) {
  return sv_answer(server, sv_with_names<2>(server, [&](const char16_t* owner, const char16_t* user) {
                     return log_grant_access(server, owner, user);
                   }));
}

int SV_log_revoke_access(srvr_info* server) {
  return sv_answer(server, sv_with_names<2>(server, [&](const char16_t* owner, const char16_t* user) {
                     return log_revoke_access(server, owner, user);
                   }));
}
}
