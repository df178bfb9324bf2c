// query_requests.cpp: the handlers of the query road and the session settings. Each reads its arguments in
// request order, finds its stream, runs its worker (query_setup, query_engine, query_stats) and answers.
#include "server/query_requests.h"

#include <ctime>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/object_naming.h"
#include "features/column_stats.h"
#include "server/core_requests.h"
#include "server/plugin_host.h"
#include "server/query_engine.h"
#include "server/query_setup.h"
#include "server/query_stats.h"
#include "server/raster_query.h"
#include "server/request_args.h"
#include "server/request_errors.h"
#include "server/session_end.h"
#include "server/session_instance.h"
#include "server/stream_states.h"
#include "server/streams.h"
#include "services/query_results.h"
#include "tze/tze_bitmap.h"
#include "tze/tze_channel.h"
#include "tze/tze_channel_raster.h"
#include "tze/tze_errors.h"
#include "tze/tze_string.h"

namespace {

constexpr int kQueryInfoRelease = 89000;
constexpr int kUuidUnits = 39;
// Most UUIDs one request may name.
constexpr int32_t kMaxUuids = 100000;

int answer(srvr_info* server, int code) { return sv_answer(server, code); }
int text_failure(int rc) { return sv_text_failure(rc); }
using Texts = SvTexts;
int read_names(TZ_CHANNEL* ch, Texts* out) { return sv_read_names(ch, out); }

// The query description of requests 53 and 56 in the client's form; *q is freed by the caller.
int read_query_description(srvr_info* server, _TZ_QueryInfo* q) {
  TZS_initialize_queryinfo(q);
  if (server->client_release >= kQueryInfoRelease) {
    int rc = CH_read_query_info(server->channel, q);
    return rc == TZE_NO_MEMORY ? TZE_OUT_OF_SVMEM : rc;
  }
  // Older clients: the column names, then the construct.
  Texts names;
  int rc = read_names(server->channel, &names);
  if (rc == TZE_NET_FAILURE) return rc;
  auto* c = static_cast<_TZ_Construct*>(std::calloc(1, sizeof(_TZ_Construct)));
  _TZ_Construct scratch{};
  int r = CH_read_construct(server->channel, c != nullptr ? c : &scratch);
  TZS_free_construct_parts(&scratch);
  if (r == TZE_NET_FAILURE) {
    TZS_free_construct_parts(c);
    std::free(c);
    return r;
  }
  if (rc == 0) rc = r == TZE_NO_MEMORY ? TZE_OUT_OF_SVMEM : r;
  if (rc == 0 && c == nullptr) rc = TZE_OUT_OF_SVMEM;
  q->construct = c;
  if (rc == 0 && names.count() > 0) {
    q->columns = static_cast<char16_t**>(std::calloc(size_t(names.count()), sizeof(char16_t*)));
    if (q->columns == nullptr) return TZE_OUT_OF_SVMEM;
    for (int16_t i = 0; i < names.count(); ++i) q->columns[i] = names.items[size_t(i)];
    q->column_count = names.count();
    names.items.clear();
  }
  return rc;
}

// Finds the stream and clears its error; -107 answered by the caller.
int find_stream(srvr_info* server, int32_t id, _SV_StreamRecord** stream) {
  int rc = get_stream_handle(id, server, stream);
  if (rc == 0) stream_clear_error(*stream);
  return rc;
}

// Finds the stream a query is set up on, as find_stream: the set-up starts from what a fresh stream has, so what a
// server-side function left on it ends first.
int find_stream_to_set_up(srvr_info* server, int32_t id, _SV_StreamRecord** stream) {
  int rc = find_stream(server, id, stream);
  if (rc == 0) sv_ssa_end_for_setup(*stream, 0);
  return rc;
}

}  // namespace

extern "C" {

// 37: autocommit interval (long). Reply: code.
int SV_set_autocommit(srvr_info* server) {
  int32_t interval = 0;
  if (CH_read_long(server->channel, &interval) != 0) return answer(server, TZE_NET_FAILURE);
  return answer(server, set_autocommit(server, interval));
}

// 248: no arguments. Reply: code, then the interval whatever the code.
int SV_get_autocommit(srvr_info* server) {
  int32_t interval = 0;
  int rc = get_autocommit(server, &interval);
  clntret(server->channel, rc);
  if (CH_write_long(server->channel, interval) != 0 || CH_flush(server->channel) != 0) {
    clntret(server->channel, TZE_NET_FAILURE);
    return TZE_NET_FAILURE;
  }
  return rc;
}

// 42: no arguments. Reply: the release record alone.
int SV_get_release(srvr_info* server) {
  if (CH_write_release(server->channel, &server->release) != 0 || CH_flush(server->channel) != 0) {
    return TZE_NET_FAILURE;
  }
  return 0;
}

// 43: no arguments. Reply: the server's clock in seconds since 1970 (long) alone.
int SV_connection_get_server_time(srvr_info* server) {
  if (CH_write_long(server->channel, static_cast<int32_t>(time(nullptr))) != 0 || CH_flush(server->channel) != 0) {
    return TZE_NET_FAILURE;
  }
  return 0;
}

// 49: stream id (long), SQL text. Reply: code; on 0 the result columns.
int SV_prepare_sql(srvr_info* server) {
  int32_t id = 0;
  if (CH_read_long(server->channel, &id) != 0) return answer(server, TZE_NET_FAILURE);
  char16_t* sql = nullptr;
  int rc = CH_read_dynamic_string(server->channel, &sql);
  if (rc != 0) return answer(server, text_failure(rc));
  _SV_StreamRecord* stream = nullptr;
  rc = find_stream_to_set_up(server, id, &stream);
  if (rc == 0) rc = sql != nullptr ? prepare_sql(stream, sql) : TZE_INVALID_SQL;
  CH_free(sql);
  clntret_lead(server->channel, rc);
  if (rc == 0 && send_query_results(server->channel, stream, 0) != 0) return TZE_NET_FAILURE;
  return rc;
}

// 50: stream id (long) [, parameter values]. The engine answers.
int SV_execute_sql(srvr_info* server) {
  int32_t id = 0;
  if (CH_read_long(server->channel, &id) != 0) return answer(server, TZE_NET_FAILURE);
  _SV_StreamRecord* stream = nullptr;
  if (get_stream_handle(id, server, &stream) != 0) return answer(server, TZE_INVALID_STREAM);
  return execute_stream(server->channel, stream);
}

// 54: as 50.
int SV_execute_spatial_query(srvr_info* server) { return SV_execute_sql(server); }

// 51: stream id (long), column (short, from 0). The engine answers: code, segments, end record.
int SV_send_blob_on_socket(srvr_info* server) {
  int32_t id = 0;
  int16_t column = 0;
  if (CH_read_long(server->channel, &id) != 0 || CH_read_short(server->channel, &column) != 0) {
    return answer(server, TZE_NET_FAILURE);
  }
  _SV_StreamRecord* stream = nullptr;
  if (get_stream_handle(id, server, &stream) != 0) return answer(server, TZE_INVALID_STREAM);
  return send_blob_on_socket(stream, server->channel, column);
}

// 52: stream id (long). The engine answers: code, then the buffer. Once the database is gone the answer is -409
// alone: the session ends after it, so a buffer sent now would leave the client asking for the next one in vain.
int SV_next_buffer(srvr_info* server) {
  int32_t id = 0;
  if (CH_read_long(server->channel, &id) != 0) return answer(server, TZE_NET_FAILURE);
  if (server->database_lost_answer) return answer(server, TZE_DBMS_CONNECTION_LOST);
  _SV_StreamRecord* stream = nullptr;
  if (get_stream_handle(id, server, &stream) != 0) return answer(server, TZE_INVALID_STREAM);
  return next_buffer(server->channel, stream);
}

// 53: stream id (long), query description (or, below release 89000, column names and a construct). Reply:
// code; on 0 the result columns with the shape columns' descriptions and the raster column ids.
int SV_query(srvr_info* server) {
  int32_t id = 0;
  if (CH_read_long(server->channel, &id) != 0) return answer(server, TZE_NET_FAILURE);
  _TZ_QueryInfo q;
  int rc = read_query_description(server, &q);
  if (rc == TZE_NET_FAILURE) {
    TZS_free_queryinfo_parts(&q);
    return answer(server, rc);
  }
  _SV_StreamRecord* stream = nullptr;
  if (rc == 0) rc = find_stream_to_set_up(server, id, &stream);
  if (rc == 0) rc = stream_set_parameters(stream, &q);
  q.query_type = 4;
  if (rc == 0) rc = init_query(stream, &q);
  TZS_free_queryinfo_parts(&q);
  clntret_lead(server->channel, rc);
  if (rc == 0 && send_query_results(server->channel, stream, 1) != 0) return TZE_NET_FAILURE;
  return rc;
}

// 56: stream id (long), log-file name (text), then as 53. Reply: code; on 0 the result columns with the shape
// columns' descriptions.
int SV_query_logfile(srvr_info* server) {
  int32_t id = 0;
  if (CH_read_long(server->channel, &id) != 0) return answer(server, TZE_NET_FAILURE);
  char16_t* name = nullptr;
  int rc = CH_read_dynamic_string(server->channel, &name);
  if (rc != 0 && rc != TZE_NO_MEMORY) return answer(server, TZE_NET_FAILURE);
  _TZ_QueryInfo q;
  int r = read_query_description(server, &q);
  if (r == TZE_NET_FAILURE) {
    CH_free(name);
    TZS_free_queryinfo_parts(&q);
    return answer(server, r);
  }
  rc = rc != 0 ? TZE_OUT_OF_SVMEM : r;
  if (rc == 0 && name == nullptr) rc = TZE_LOG_NOEXIST;
  _SV_StreamRecord* stream = nullptr;
  if (rc == 0) rc = find_stream_to_set_up(server, id, &stream);
  // The name read on its own is the log file the query reads.
  CH_free(q.logfile_name);
  q.logfile_name = name;
  q.query_type = 4;
  if (rc == 0) rc = stream_set_parameters(stream, &q);
  if (rc == 0) rc = query_logfile(stream, &q);
  TZS_free_queryinfo_parts(&q);
  if (stream != nullptr) stream->query_by_session = 1;
  clntret_lead(server->channel, rc);
  if (rc == 0 && send_query_results(server->channel, stream, 0) != 0) return TZE_NET_FAILURE;
  return rc;
}

// 214: stream id (long), query description (which may name a log file to read). Reply: as request 53.
int SV_query_with_info(srvr_info* server) {
  int32_t id = 0;
  if (CH_read_long(server->channel, &id) != 0) return answer(server, TZE_NET_FAILURE);
  _TZ_QueryInfo q;
  TZS_initialize_queryinfo(&q);
  int rc = CH_read_query_info(server->channel, &q);
  if (rc == TZE_NET_FAILURE) {
    TZS_free_queryinfo_parts(&q);
    return answer(server, rc);
  }
  if (rc == TZE_NO_MEMORY) rc = TZE_OUT_OF_SVMEM;
  _SV_StreamRecord* stream = nullptr;
  if (rc == 0) rc = find_stream_to_set_up(server, id, &stream);
  if (rc == 0) rc = stream_set_parameters(stream, &q);
  q.query_type = 4;
  if (rc == 0) rc = q.logfile_name != nullptr && q.logfile_name[0] != 0 ? query_logfile(stream, &q) : init_query(stream, &q);
  TZS_free_queryinfo_parts(&q);
  clntret_lead(server->channel, rc);
  if (rc == 0 && send_query_results(server->channel, stream, 1) != 0) return TZE_NET_FAILURE;
  // The stream keeps its own column descriptions: its close hands none to a server-side function.
  if (stream != nullptr) stream->query_by_session = 1;
  return rc;
}

// 55: stream id (long), search method (short), search order (long), filters. Reply: code.
int SV_set_spatial_constraints(srvr_info* server) {
  int32_t id = 0, order = 0;
  int16_t method = 0;
  if (CH_read_long(server->channel, &id) != 0 || CH_read_short(server->channel, &method) != 0 ||
      CH_read_long(server->channel, &order) != 0) {
    return answer(server, TZE_NET_FAILURE);
  }
  int16_t count = 0;
  _TZ_SpatialFilter* filters = nullptr;
  int rc = CH_read_filter_array(server->channel, &count, &filters);
  if (rc == TZE_NET_FAILURE) return answer(server, rc);
  if (rc == TZE_NO_MEMORY) rc = TZE_OUT_OF_SVMEM;
  _SV_StreamRecord* stream = nullptr;
  if (rc == 0) rc = find_stream(server, id, &stream);
  if (rc == 0) {
    stream->search_order = order;
    rc = set_spatial_constraints(stream, method, count, filters);
  }
  if (rc != 0) TZS_free_filter_array(count, filters);
  return answer(server, rc);
}

// 57: stream id (long), table (name), row id (long), column names (short count, texts). Reply: code; on 0 the
// result columns with the shape columns' descriptions, then the row out of band.
int SV_fetch_row(srvr_info* server) {
  int32_t id = 0, row_id = 0;
  char16_t table[226];
  if (CH_read_long(server->channel, &id) != 0) return answer(server, TZE_NET_FAILURE);
  int rc = CH_read_string(server->channel, table, 226);
  if (rc != 0 && rc != TZE_INVALID_PARAM_VALUE) return answer(server, TZE_NET_FAILURE);
  if (rc == 0) sv_request_subject(server, table);
  if (CH_read_long(server->channel, &row_id) != 0) return answer(server, TZE_NET_FAILURE);
  Texts names;
  int r = read_names(server->channel, &names);
  if (r == TZE_NET_FAILURE) return answer(server, r);
  if (rc == 0) rc = r;
  _SV_StreamRecord* stream = nullptr;
  if (rc == 0) rc = get_stream_handle(id, server, &stream);
  if (rc == 0) sv_ssa_end_for_setup(stream, 0);
  if (rc == 0) rc = stream_set_parameters(stream, nullptr);
  if (rc == 0) rc = init_fetch_row(server->channel, stream, table, row_id, names.count(), names.data());
  clntret(server->channel, rc);
  if (rc != 0) return rc;
  if (send_query_results(server->channel, stream, 0) != 0) return TZE_NET_FAILURE;
  return send_fetch_row_data(server->channel, stream);
}

// 119: stream id (long), filter state, second state (each a state id: -2 the default version's current state),
// difference type (long, 0..11). Reply: code.
int SV_stream_set_state(srvr_info* server) {
  int32_t id = 0, difference = 0;
  int64_t first = 0, second = 0;
  if (CH_read_long(server->channel, &id) != 0 || sv_read_state_id(server, &first) != 0 ||
      sv_read_state_id(server, &second) != 0 || CH_read_long(server->channel, &difference) != 0) {
    return answer(server, TZE_NET_FAILURE);
  }
  _SV_StreamRecord* stream = nullptr;
  int rc = get_stream_handle(id, server, &stream);
  if (rc == 0) rc = set_state(stream, first, second, difference);
  return answer(server, rc);
}

// 147: stream id (long). Reply: the stream's next load of tiles (raster_query.h); a stream that is unknown or
// has no raster query gets a last, empty load carrying the code. A stream id that cannot be read ends the
// request without a reply.
int SV_next_raster_buffer(srvr_info* server) {
  int32_t id = 0;
  if (CH_read_long(server->channel, &id) != 0) return TZE_NET_FAILURE;
  _SV_StreamRecord* stream = nullptr;
  if (get_stream_handle(id, server, &stream) != 0) return sv_send_raster_refusal(server, TZE_INVALID_STREAM);
  return ServerRasterQuery_nextBuffer(stream);
}

// 148: no arguments, no reply. The constraint travels with request 149.
int SV_set_raster_constraint(srvr_info*) { return 0; }

// 149: stream id, raster id (long), raster constraint, column offset, row offset, tile size in bytes (long).
// Reply: code. Every argument is read before the stream is looked up, so a refusal leaves the session in step.
// A negative tile size (the streamed form): after the code 0, the largest load (long) and every load until the
// last, without a request 147 each.
int SV_query_raster_tile(srvr_info* server) {
  int32_t id = 0;
  if (CH_read_long(server->channel, &id) != 0) return answer(server, TZE_NET_FAILURE);
  SV_RasterQueryArgs args{};
  int rc = sv_read_raster_query_args(server, &args);
  if (rc != 0) return answer(server, rc);
  _SV_StreamRecord* stream = nullptr;
  if (get_stream_handle(id, server, &stream) != 0) {
    TZS_rasconstraint_free(&args.constraint);
    return answer(server, TZE_INVALID_STREAM);
  }
  const int32_t streamed = args.streamed;
  rc = ServerRasterQuery_run(stream, &args);
  if (rc != 0 || !streamed) return answer(server, rc);
  return ServerRasterQuery_stream(stream);
}

}  // extern "C"

namespace {

// Requests 189-191 close the stream's operation after the reply, whatever the outcome (a failed reply write
// ends the handler at once instead).
int close_operation(_SV_StreamRecord* stream, int rc) {
  if (stream != nullptr) stream_close(stream, 0);
  return rc;
}

// Requests 190 and 191: the stream id and a query description; `work` answers from them, `reply` writes what
// follows a 0. The stream's operation is closed after the reply.
template <typename Work, typename Reply>
int stream_query_request(srvr_info* server, Work work, Reply reply) {
  TZ_CHANNEL* ch = server->channel;
  int32_t id = 0;
  if (CH_read_long(ch, &id) != 0) return answer(server, TZE_NET_FAILURE);
  _TZ_QueryInfo q;
  int rc = CH_read_query_info(ch, &q);
  if (rc == TZE_NET_FAILURE) return answer(server, rc);
  if (rc == TZE_NO_MEMORY) rc = TZE_OUT_OF_SVMEM;
  _SV_StreamRecord* stream = nullptr;
  if (rc == 0) rc = find_stream(server, id, &stream);
  if (rc == 0) rc = work(stream, &q);
  TZS_free_queryinfo_parts(&q);
  clntret(ch, rc);
  if (rc == 0 && (reply(ch) != 0 || CH_flush(ch) != 0)) return TZE_NET_FAILURE;
  return close_operation(stream, rc);
}

}  // namespace

extern "C" {

// 189: stream id (long), column name (text), statistics mask (long), query description, distinct-value limit
// (long). Reply: code; on 0 or -1003 the statistics the mask selects. Then the stream's operation is closed.
int SV_stream_calculate_table_stats(srvr_info* server) {
  TZ_CHANNEL* ch = server->channel;
  int32_t id = 0, mask = 0, limit = 0;
  if (CH_read_long(ch, &id) != 0) return answer(server, TZE_NET_FAILURE);
  char16_t* column = nullptr;
  int rc = CH_read_dynamic_string(ch, &column);
  if (rc != 0 && rc != TZE_NO_MEMORY) return answer(server, TZE_NET_FAILURE);
  if (rc != 0) rc = TZE_OUT_OF_SVMEM;
  _TZ_QueryInfo q;
  int r = CH_read_long(ch, &mask) != 0 ? TZE_NET_FAILURE : CH_read_query_info(ch, &q);
  if (r == TZE_NET_FAILURE || CH_read_long(ch, &limit) != 0) {
    CH_free(column);
    if (r != TZE_NET_FAILURE) TZS_free_queryinfo_parts(&q);
    return answer(server, TZE_NET_FAILURE);
  }
  if (rc == 0) rc = r == TZE_NO_MEMORY ? TZE_OUT_OF_SVMEM : r;
  _SV_StreamRecord* stream = nullptr;
  if (rc == 0) rc = find_stream(server, id, &stream);
  _TZ_ColumnStats stats{};
  int32_t width = 0;
  if (rc == 0) rc = stream_calculate_table_stats(stream, column, mask, &q, limit, &width, &stats);
  CH_free(column);
  TZS_free_queryinfo_parts(&q);
  clntret(ch, rc);
  if (rc == 0 || rc == TZE_MAX_DISTINCT_REACHED) {
    int w = sv_write_column_stats(ch, mask, width, stats);
    if (w == 0) w = CH_flush(ch) == 0 ? 0 : TZE_NET_FAILURE;
    db_free_distinct_list(&stats);
    if (w != 0) return w;
  }
  db_free_distinct_list(&stats);
  return close_operation(stream, rc);
}

// 190: stream id (long), query description. Reply: code; on 0 six doubles: minimum x, minimum y, maximum x,
// maximum y, minimum z, maximum z. Then the stream's operation is closed.
int SV_stream_calculate_layer_envelope(srvr_info* server) {
  double env[6] = {0, 0, 0, 0, 0, 0};
  return stream_query_request(
      server,
      [&](_SV_StreamRecord* stream, _TZ_QueryInfo* q) {
        return stream_calculate_layer_envelope(stream, q, env, &env[4], &env[5]);
      },
      [&](TZ_CHANNEL* ch) { return CH_write_lfloat_array(ch, env, 6); });
}

// 191: stream id (long), query description. Reply: code; on 0 the layer statistics record. Then the stream's
// operation is closed.
int SV_stream_calculate_layer_stats(srvr_info* server) {
  _TZ_LayerStats stats{};
  return stream_query_request(
      server, [&](_SV_StreamRecord* stream, _TZ_QueryInfo* q) { return stream_calculate_layer_stats(stream, q, &stats); },
      [&](TZ_CHANNEL* ch) { return CH_write_tz_layer_stats(ch, &stats); });
}

// 256: stream id (long), table (name), UUID column (name), count (long), that many UUIDs (names). Reply: code;
// on 0 the new log file's record and the bit set of UUIDs without a row (one ulong per 32).
int SV_stream_query_rowid_by_uuid(srvr_info* server) {
  TZ_CHANNEL* ch = server->channel;
  int32_t id = 0, n = 0;
  char16_t table[226], column[32];
  if (CH_read_long(ch, &id) != 0) return answer(server, TZE_NET_FAILURE);
  int rc = CH_read_string(ch, table, 226);
  int r = rc == TZE_NET_FAILURE ? rc : CH_read_string(ch, column, 32);
  if (rc == 0) rc = r;
  if (rc == TZE_NET_FAILURE || r == TZE_NET_FAILURE || CH_read_long(ch, &n) != 0) {
    return answer(server, TZE_NET_FAILURE);
  }
  if (rc == 0) sv_request_subject_layer(server, table, column);
  if (n < 0 && rc == 0) rc = TZE_INVALID_PARAM_VALUE;
  // UUIDs past the limit, or that memory cannot hold, are read and dropped.
  std::vector<char> uuids;
  if (rc == 0 && n > kMaxUuids) rc = TZE_INVALID_PARAM_VALUE;
  if (rc == 0 && n > 0) {
    try {
      uuids.assign(size_t(n) * kUuidUnits, 0);
    } catch (...) {
      rc = TZE_OUT_OF_SVMEM;
    }
  }
  for (int32_t i = 0; i < n; ++i) {
    char16_t text[kUuidUnits];
    int read = CH_read_string(ch, text, kUuidUnits);
    if (read == TZE_NET_FAILURE) return answer(server, read);
    if (read != 0 && rc == 0) rc = TZE_INVALID_PARAM_VALUE;
    if (rc == 0) TZS_wstr_to_utf8(&uuids[size_t(i) * kUuidUnits], kUuidUnits, text);
  }
  if (rc == 0 && server->read_only) rc = server->read_only_code;
  std::vector<uint32_t> words(n > 0 && rc == 0 ? size_t(n + 31) / 32 : 0, 0);
  _SV_StreamRecord* stream = nullptr;
  if (rc == 0) rc = find_stream(server, id, &stream);
  _TZ_LogInfo log{};
  if (rc == 0) {
    std::vector<const char*> list;
    for (int32_t i = 0; i < n; ++i) list.push_back(&uuids[size_t(i) * kUuidUnits]);
    rc = query_rowid_by_uuid(stream, table, column, list.data(), n, &log, words.data());
  }
  clntret(ch, rc);
  if (rc != 0) return rc;
  if (CH_write_logfile(ch, &log) != 0) return TZE_NET_FAILURE;
  for (uint32_t w : words) {
    if (CH_write_ulong(ch, w) != 0) return TZE_NET_FAILURE;
  }
  return CH_flush(ch) == 0 ? 0 : TZE_NET_FAILURE;
}

// 270: stream id (long), table count n (long), n table names (the first used), query type (long). Reply:
// code; on 0 the stream's column definitions.
int SV_stream_query_predefined(srvr_info* server) {
  TZ_CHANNEL* ch = server->channel;
  int32_t id = 0, n = 0, type = 0;
  char16_t table[226];
  if (CH_read_long(ch, &id) != 0 || CH_read_long(ch, &n) != 0) return answer(server, TZE_NET_FAILURE);
  // Without a table nothing but the type follows.
  int rc = n < 1 ? TZE_INVALID_PARAM_VALUE : 0;
  for (int32_t i = 0; i < n; ++i) {
    char16_t other[226];
    int r = CH_read_string(ch, i == 0 ? table : other, 226);
    if (r == TZE_NET_FAILURE) return answer(server, r);
    if (i == 0) rc = r;
    if (i == 0 && r == 0) sv_request_subject(server, table);
  }
  if (CH_read_long(ch, &type) != 0) return answer(server, TZE_NET_FAILURE);
  _SV_StreamRecord* stream = nullptr;
  if (rc == 0) rc = find_stream_to_set_up(server, id, &stream);
  if (rc == 0) rc = query_predefined(stream, table, type);
  clntret_lead(ch, rc);
  if (rc == 0 && send_query_results(ch, stream, 0) != 0) return TZE_NET_FAILURE;
  return rc;
}

}  // extern "C"

extern "C" {

// Writes the statistics a mask selects, in bit order; with 0x20 the distinct-value list.
int sv_write_column_stats(TZ_CHANNEL* ch, int32_t mask, int32_t width, const _TZ_ColumnStats& st) {
  const struct {
    int32_t bit;
    double value;
  } doubles[] = {{TZ_STATS_MINIMUM, st.minimum}, {TZ_STATS_MEAN, st.mean}, {TZ_STATS_MAXIMUM, st.maximum},
                 {TZ_STATS_STDDEV, st.stddev}};
  for (const auto& d : doubles) {
    if ((mask & d.bit) != 0 && CH_write_lfloat(ch, d.value) != 0) return TZE_NET_FAILURE;
  }
  if ((mask & TZ_STATS_COUNT) != 0 && CH_write_long(ch, st.row_count) != 0) return TZE_NET_FAILURE;
  if ((mask & TZ_STATS_DISTINCT) == 0) return 0;
  const _TZ_DistinctList* list = st.distinct;
  // Without a list the count 0 still comes with a type word (0): an empty list and no list both read as two
  // words, so the client always knows where the reply ends.
  if (list == nullptr) return CH_write_long(ch, 0) == 0 && CH_write_long(ch, 0) == 0 ? 0 : TZE_NET_FAILURE;
  if (CH_write_long(ch, list->count) != 0 || CH_write_long(ch, list->type) != 0) return TZE_NET_FAILURE;
  const bool text = list->type == TZ_DISTINCT_STRING || list->type == TZ_DISTINCT_WSTRING;
  if (text && list->count > 0 && CH_write_long(ch, width) != 0) return TZE_NET_FAILURE;
  for (int32_t i = 0; i < list->count; ++i) {
    const _TZ_DistinctEntry& e = list->entries[i];
    int rc = CH_write_long(ch, e.count);
    if (rc == 0) {
      switch (list->type) {
        case TZ_DISTINCT_INTEGER: rc = CH_write_long(ch, e.value.integer); break;
        case TZ_DISTINCT_DOUBLE: rc = CH_write_lfloat(ch, e.value.real); break;
        case TZ_DISTINCT_STRING: rc = CH_write_string(ch, e.value.text); break;
        case TZ_DISTINCT_DATE: rc = CH_write_date(ch, &e.value.date); break;
        case TZ_DISTINCT_WSTRING: rc = CH_write_nstring(ch, e.value.text, -1); break;
        default: break;
      }
    }
    if (rc != 0) return TZE_NET_FAILURE;
  }
  return 0;
}
}
