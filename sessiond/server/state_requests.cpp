// state_requests.cpp: the state request handlers (see state_requests.h). Each reads its whole record before it
// refuses anything, runs its worker and answers.
#include "server/state_requests.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/object_naming.h"
#include "instance/instance_init.h"
#include "server/request_args.h"
#include "server/session_end.h"
#include "services/archive_workers.h"
#include "services/state_compress.h"
#include "services/state_merge.h"
#include "services/state_operations.h"
#include "services/state_support.h"
#include "services/state_trim_tree.h"
#include "services/states.h"
#include "services/worker_common.h"
#include "tze/tze_channel.h"
#include "tze/tze_errors.h"
#include "tze/tze_string.h"
#include "versions/states.h"

namespace {

// Clients below this release send a state id as 32 bits.
constexpr int kInt64StateRelease = 89100;

// A state id in the client's form.
void state_id(SvArgs& args, int64_t* id) {
  *id = 0;
  if (args.failed) return;
  TZ_CHANNEL* ch = args.server->channel;
  if (args.server->client_release >= kInt64StateRelease) {
    if (CH_read_int64(ch, id) != 0) args.failed = true;
    return;
  }
  int32_t narrow = 0;
  if (CH_read_long(ch, &narrow) != 0) args.failed = true;
  *id = narrow;  // widened with its sign
}

// A state record from the client; the session makes the lineage, so one the codec brought is dropped.
void state_record(SvArgs& args, _TZ_StateInfo* state) {
  *state = _TZ_StateInfo{};
  if (args.failed) return;
  args.record(CH_read_state(args.server->channel, state));
  std::free(state->lineage);
  state->lineage = nullptr;
  state->lineage_count = 0;
}

// Requests of state ids alone, answered with the worker's code.
template <int N, typename Work>
int ids_request(srvr_info* server, Work work) {
  SvArgs args(server);
  int64_t ids[N];
  for (int64_t& id : ids) state_id(args, &id);
  int rc = args.refusal();
  if (rc == 0) {
    if constexpr (N == 1)
      rc = work(ids[0]);
    else
      rc = work(ids[0], ids[1]);
  }
  return sv_answer(server, rc);
}

// Answers code and, after a 0, the state record; the record's lineage goes with it.
int reply_state(srvr_info* server, int rc, _TZ_StateInfo* state) {
  rc = sv_reply(server, rc, [&] { return CH_write_state(server->channel, state); });
  db_lineage_free(state->lineage);
  state->lineage = nullptr;
  return rc;
}

// Requests 108 and 254: a parent state id and a state record, answered with the state the worker made.
int state_record_request(srvr_info* server, int (*worker)(srvr_info*, _TZ_StateInfo*, int64_t)) {
  SvArgs args(server);
  int64_t parent = 0;
  _TZ_StateInfo state{};
  state_id(args, &parent);
  state_record(args, &state);
  int rc = args.refusal();
  if (rc == 0) rc = worker(server, &state, parent);
  return reply_state(server, rc, &state);
}

// The states a client's where clause selects, each with its lineage (state_get_list). The clause must be one
// condition, which may end in its own ordering (-42).
int states_by_clause(srvr_info* server, const char16_t* where, _TZ_StateInfo** list, int* count) {
  std::u16string condition;
  if (where != nullptr && where[0] != 0 &&
      db_sql_client_condition(where, &condition, DbClientSql::OrderedCondition) != 0)
    return sv_keep_code(server, TZE_INVALID_SQL);
  if (condition.empty()) condition = u"1 = 1";
  // A lineage cache loaded by an earlier full scan would hide states made since.
  db_free_lineage_cache(server->conn);
  return state_get_list(server, condition.c_str(), list, count);
}

}  // namespace

extern "C" {

// 106: state id. Reply: code.
int SV_state_close(srvr_info* server) {
  return ids_request<1>(server, [&](int64_t id) { return state_close(server, id); });
}

// 107: nothing. Reply: code.
int SV_state_compress_tree(srvr_info* server) { return sv_answer(server, state_compress_tree(server)); }

// 108: parent state id, state record. Reply: code; the new state with its lineage.
int SV_state_create(srvr_info* server) { return state_record_request(server, state_create); }

// 109: state id. Reply: code.
int SV_state_delete(srvr_info* server) {
  return ids_request<1>(server, [&](int64_t id) { return state_remove(server, id, 1); });
}

// 110: low state id, high state id. Reply: code.
int SV_state_delete_range(srvr_info* server) {
  return ids_request<2>(server, [&](int64_t low, int64_t high) { return state_delete_range(server, low, high); });
}

// 111: state id, lock type (long). Reply: code.
int SV_state_lock(srvr_info* server) {
  SvArgs args(server);
  int64_t id = 0;
  int32_t type = 0;
  state_id(args, &id);
  args.long_value(&type);
  int rc = args.refusal();
  if (rc == 0) rc = state_lock(server, id, type);
  return sv_answer(server, rc);
}

// 112: target state id, source state id. Reply: code; the merge state with its lineage.
int SV_state_merge(srvr_info* server) {
  SvArgs args(server);
  int64_t target = 0, source = 0;
  state_id(args, &target);
  state_id(args, &source);
  _TZ_StateInfo merged{};
  int rc = args.refusal();
  if (rc == 0) rc = state_merge(server, target, source, &merged);
  return reply_state(server, rc, &merged);
}

// 113: state id. Reply: code.
int SV_state_open(srvr_info* server) {
  return ids_request<1>(server, [&](int64_t id) { return state_open(server, id); });
}

// 114: low state id, high state id. Reply: code.
int SV_state_trim_tree(srvr_info* server) {
  return ids_request<2>(server, [&](int64_t low, int64_t high) { return state_trim_tree(server, low, high, 1); });
}

// 115: state id. Reply: code.
int SV_state_unlock(srvr_info* server) {
  return ids_request<1>(server, [&](int64_t id) { return state_unlock(server, id); });
}

// 116: state id (a negative id asks for its complement, without the lineage). Reply: code; the state.
int SV_state_get(srvr_info* server) {
  SvArgs args(server);
  int64_t id = 0;
  state_id(args, &id);
  SvState state;
  int rc = args.refusal();
  if (rc == 0) rc = id < 0 ? sv_state_read(server, ~id, 0, &state) : sv_state_read(server, id, 1, &state);
  return sv_reply(server, rc, [&] { return CH_write_state(server->channel, &state.rec); });
}

// 117: where clause (text). Reply: code; count n; n states with their lineages.
int SV_state_get_list(srvr_info* server) {
  SvArgs args(server);
  char16_t* where = nullptr;
  args.text(&where);
  _TZ_StateInfo* states = nullptr;
  int count = 0;
  int rc = args.refusal();
  if (rc == 0) rc = states_by_clause(server, where, &states, &count);
  CH_free(where);
  rc = sv_reply_list(server, rc, count, [&] { return CH_write_state_list(server->channel, states, count); });
  state_free_list(count, states);
  return rc;
}

// 254: parent state id, state record. Reply: code; the new edit state with its lineage.
int SV_state_new_edit(srvr_info* server) { return state_record_request(server, state_new_edit); }

// 260: state id, mode (long: 0 inside the user transaction, else commit table by table). Reply: code.
int SV_state_save_to_base(srvr_info* server) {
  SvArgs args(server);
  int64_t id = 0;
  int32_t mode = 0;
  state_id(args, &id);
  args.long_value(&mode);
  int rc = args.refusal();
  if (rc == 0) rc = state_save_to_base(server, id, mode != 0 ? 1 : 0);
  return sv_answer(server, rc);
}

// 271: first state id, second state id (int64 each). Reply: code; on success the archive time (int64).
int SV_state_archive_tables(srvr_info* server) {
  SvArgs args(server);
  int64_t first = 0, second = 0;
  for (int64_t* id : {&first, &second})
    if (!args.failed && CH_read_int64(server->channel, id) != 0) args.failed = true;
  int rc = args.refusal();
  time_t when = 0;
  if (rc == 0) rc = state_archive_tables(server, first, second, &when);
  return sv_reply(server, rc, [&] { return CH_write_int64(server->channel, int64_t(when)); });
}

// 277: selector (long: 1 the last successful compress, 2 the last). Reply: code; the compress-log record. A
// selector that cannot be read is answered -10 by the loop's end of the session, not by a reply.
int SV_statetree_get_compress_info(srvr_info* server) {
  int32_t selector = 0;
  if (CH_read_long(server->channel, &selector) != 0) return TZE_NET_FAILURE;
  _DB_CompressLogInfo info{};
  int rc = DB_instance_compress_log_get_info(server->conn, selector, &info);
  if (rc != 0 && rc != TZE_NO_COMPRESS_LOG) sv_keep_xerr(server, rc);
  _TZ_StateCompressInfo out{};
  std::memcpy(out.tag, "ScP", 4);
  out.tze_id = info.tze_id;
  out.server_id = info.server_id;
  out.direct_connect = info.direct_connect;
  out.compress_start = info.compress_start;
  out.start_state_count = info.start_state_count;
  out.compress_end = info.compress_end;
  out.end_state_count = info.end_state_count;
  TZS_wstrncpy(out.status, info.status, TZ_COMPRESS_STATUS_LEN - 1);
  return sv_reply(server, rc, [&] { return CH_write_statecompressinfo(server->channel, &out); });
}

}  // extern "C"
