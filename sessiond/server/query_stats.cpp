// query_stats.cpp: computations over a stream's query description (envelope, layer and column statistics,
// with the automatic log file of the filtered path), row ids by UUID and the predefined queries.
#include "server/query_stats.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "catalog/transactions.h"
#include "core/layer_record.h"
#include "core/object_naming.h"
#include "features/layer_envelope.h"
#include "features/logfile_interface.h"
#include "features/predefined_queries.h"
#include "features/query_stream.h"
#include "schema/process_info.h"
#include "schema/shared_state.h"
#include "server/query_setup.h"
#include "server/stream_states.h"
#include "services/registration_cache.h"
#include "tze/tze_bitmap.h"
#include "tze/tze_errors.h"
#include "tze/tze_streambuf.h"
#include "versions/archive_rows.h"
#include "versions/states.h"

namespace {

constexpr int kDifferenceOfPredefinedQueries = 11;

void set_error(_SV_StreamRecord* s, int code, int native = 0) {
  std::memset(&s->xerr, 0, sizeof s->xerr);
  s->xerr.code = code;
  s->xerr.native_code = native;
}

// A failure at the database: the connection's extended error is kept for requests 0 to 2.
int keep_connection_error(_SV_StreamRecord* s, int rc) {
  if (rc != 0 && s->owner->conn != nullptr) s->owner->xerr = s->owner->conn->xerr;
  return rc;
}

// The filters are applied row by row (through an automatic log file) when the stream has filters and a search
// order; otherwise the computation runs over the tables and log file directly.
bool filtered_path(const _SV_StreamRecord* s) { return s->filter_count > 0 && s->search_order != 0; }

// The one layer among the description's tables. -133 for a second, -20 for none: both are also the stream's
// error (DBMS code 0); other lookup failures keep the database stream's error.
int single_layer(_SV_StreamRecord* s, const _TZ_QueryInfo* q, _DB_LayerRecord** out) {
  srvr_info* server = s->owner;
  *out = nullptr;
  const _TZ_Construct* c = q->construct;
  for (int32_t i = 0; c != nullptr && i < c->table_count; ++i) {
    _DB_LayerRecord* layer = nullptr;
    int rc = DB_layer_get_info_by_table_name(server->conn, s->db_stream, c->tables[i], nullptr, server->user_name,
                                             &layer);
    if (rc == TZE_NO_LAYERS) continue;
    if (rc != 0) return rc;
    if (*out != nullptr) {
      set_error(s, TZE_MULTIPLE_SPATIAL_COLS);
      return TZE_MULTIPLE_SPATIAL_COLS;
    }
    *out = layer;
  }
  if (*out == nullptr) {
    set_error(s, TZE_NO_LAYERS);
    return TZE_NO_LAYERS;
  }
  return 0;
}

// The log file the description names, into *log; *named is false when it names none.
int described_log(_SV_StreamRecord* s, const _TZ_QueryInfo* q, _TZ_LogInfo* log, bool* named) {
  *named = q->logfile_name != nullptr && q->logfile_name[0] != 0;
  if (!*named) return 0;
  int rc = DB_log_get_by_name(s->owner->conn, q->logfile_name, log);
  if (rc != 0) set_error(s, rc, errno);
  return rc;
}

// The filtered path's temporary log file: made by S_autolog_query, read back, deleted by the destructor.
struct TemporaryLog {
  _SV_StreamRecord* s;
  char16_t name[TZ_LOGNAME_LEN] = {0};
  _TZ_LogInfo record{};
  bool made = false;
  explicit TemporaryLog(_SV_StreamRecord* stream) : s(stream) {}
  int make(const _TZ_QueryInfo* q, _TZ_LogInfo* log, _DB_LayerRecord* layer) {
    int rc = S_autolog_query(s, q, nullptr, log, layer, name);
    made = rc == 0;
    if (rc == 0) rc = DB_log_get_by_name(s->owner->conn, name, &record);
    // A versioned read over the log file restricts its table to the logged rows.
    _SV_StateSelectInfo* i = s->state_select;
    if (rc == 0 && i != nullptr) {
      if (i->logfile == nullptr) i->logfile = static_cast<_TZ_LogInfo*>(std::malloc(sizeof(_TZ_LogInfo)));
      if (i->logfile == nullptr) return TZE_OUT_OF_SVMEM;
      *i->logfile = record;
    }
    return rc;
  }
  ~TemporaryLog() {
    if (made) DB_log_delete(s->owner->conn, name);
  }
};

// The rows of the query's one layer for its envelope or statistics: `read(layer, log)` runs on a temporary log
// file of the rows the stream's filters choose, else under the query's state select on the log file the
// description names (null: the whole layer). Committed when it succeeds; a failure is kept in the stream.
template <typename Read>
int read_layer_rows(_SV_StreamRecord* s, const _TZ_QueryInfo* q, Read read) {
  _DB_InstanceRecord* conn = s->owner->conn;
  int rc = DB_trans_def_start(conn);
  if (rc != 0) return keep_connection_error(s, rc);
  _DB_LayerRecord* layer = nullptr;
  if ((rc = single_layer(s, q, &layer)) != 0) return rc;
  _TZ_LogInfo log{};
  bool named = false;
  if ((rc = described_log(s, q, &log, &named)) != 0) return rc;
  if (filtered_path(s)) {
    TemporaryLog temp(s);
    rc = temp.make(q, named ? &log : nullptr, layer);
    if (rc == 0) rc = read(layer, &temp.record);
  } else {
    rc = S_init_state_select(s, q, named ? &log : nullptr);
    if (rc == 0) rc = read(layer, named ? &log : nullptr);
  }
  if (rc == 0) rc = DB_trans_def_commit(conn);
  return keep_connection_error(s, rc);
}

// The last state both lineages share, walking the filter state's ancestors beside the second state's ancestors,
// the second state itself and then -1.
int lineages_common_state(_SV_StreamRecord* s, int64_t* common) {
  stream_default_state_ready(s);
  _DB_InstanceRecord* conn = s->owner->conn;
  for (SV_StreamState* st : {&s->filter_state, &s->second_state}) {
    if (st->record.lineage == nullptr) {
      int rc = DB_state_lineage_get(conn, &st->record);
      if (rc != 0) return keep_connection_error(s, rc);
    }
  }
  const std::vector<int64_t> first = db_lineage_ids(s->filter_state.record.lineage);
  std::vector<int64_t> second = db_lineage_ids(s->second_state.record.lineage);
  second.push_back(s->second_state.record.state_id);
  *common = 0;
  for (size_t i = 0; i < first.size(); ++i) {
    const int64_t other = i < second.size() ? second[i] : -1;
    if (first[i] != other) break;
    *common = first[i];
  }
  return 0;
}

}  // namespace

extern "C" {

int S_autolog_query_fetch_results(_SV_StreamRecord* s, int descriptor) {
  (void)descriptor;
  SB_BUFFER* sb = s->transfer_buffer != nullptr ? s->transfer_buffer->buffer : nullptr;
  if (sb != nullptr) SB_reset(sb);
  s->continuation = 0;
  int rc = 0;
  int rows = 0;
  while (rc == 0) {
    int32_t id = 0;
    rc = DB_stream_fetch_row(s->db_stream, 1, s->values, s->indicators, s->filter_hits, &id);
    if (rc == 0) ++rows;
  }
  srvr_info* server = s->owner;
  if (server->pinfo != nullptr && rows > 0) {
    server->pinfo->rcount += rows;
    if (server->shared != nullptr) SM_pinfo_update(server->shared, server->pinfo);
  }
  if (rc == TZE_FINISHED) return 0;
  _DB_ExtendedError xerr{};
  DB_stream_get_xerr(s->db_stream, &xerr);
  if (sb != nullptr) SB_set_error(sb, rc, &xerr);
  TZS_print_tzeerr(&server->errlog, 0, "load_buffer error %d \n", rc);
  return rc;
}

int S_autolog_query_execute(_SV_StreamRecord* s, int32_t column_count, char16_t** columns, const _TZ_QueryInfo* q,
                            _TZ_LogInfo* log, _DB_LayerRecord* layer, int descriptor) {
  if (s->ssa_active) return TZE_FAILURE;
  _TZ_QueryInfo query = *q;
  query.column_count = column_count;
  query.columns = columns;
  query.logfile_name = log != nullptr ? log->name : nullptr;
  int rc = S_init_layer_or_logfile_query(s, &query, log, layer);
  if (rc != 0) return rc;
  if (s->filter_count > 0 && s->search_order != 0) {
    s->filter_hits = static_cast<int*>(std::calloc(size_t(s->filter_count), sizeof(int)));
    if (s->filter_hits == nullptr) return TZE_OUT_OF_SVMEM;
    s->filter_hit_count = s->filter_count;
  }
  // Filters that prove no row can pass leave the log file empty.
  if (s->filter_analysis.no_rows) return 0;
  rc = DB_stream_execute_query(s->db_stream, descriptor, 1, s->state_select, s->values);
  if (rc == TZE_NO_ROWS_POSSIBLE) return 0;
  if (rc != 0) return rc;
  s->query_executed = 1;
  return S_autolog_query_fetch_results(s, descriptor);
}

int S_autolog_query(_SV_StreamRecord* s, const _TZ_QueryInfo* q, const char16_t* table, _TZ_LogInfo* log,
                    _DB_LayerRecord* layer, char16_t* name) {
  _DB_InstanceRecord* conn = s->owner->conn;
  int rc = DB_log_make_name(conn, name);
  if (rc != 0) return keep_connection_error(s, rc);
  const _TZ_Construct* c = q->construct;
  if (table == nullptr) table = c != nullptr && c->table_count > 0 ? c->tables[0] : nullptr;
  if (table == nullptr) return TZE_INVALID_PARAM_VALUE;
  _TZ_LogInfo rec{};
  std::memcpy(rec.name, name, sizeof rec.name);
  std::u16string target(table);
  target.copy(rec.target, TZ_LOGNAME_LEN - 1);
  rec.flags = TZ_LOG_NEEDS_ROWID;
  int descriptor = 0;
  rc = DB_log_open(conn, &rec, TZ_LOG_CREATE, &descriptor);
  if (rc == TZE_NO_ROWID_COLUMN && layer != nullptr) {
    // A table without row ids of its own: the log file names the layer's rows instead.
    rec = _TZ_LogInfo{};
    std::memcpy(rec.name, name, sizeof rec.name);
    target.copy(rec.target, TZ_LOGNAME_LEN - 1);
    rec.flags = TZ_LOG_LAYER;
    rec.layer_id = layer->layer_id;
    std::memcpy(rec.column_name, layer->spatial_column, sizeof rec.column_name);
    rc = DB_log_open(conn, &rec, TZ_LOG_CREATE, &descriptor);
  }
  if (rc != 0) return keep_connection_error(s, rc);
  char16_t one[] = u"1";
  char16_t* columns[] = {one};
  rc = S_autolog_query_execute(s, 1, columns, q, log, layer, descriptor);
  int closed = DB_log_close(conn, descriptor);
  if (rc == 0) rc = closed;
  if (rc != 0) {
    keep_connection_error(s, rc);
    DB_log_delete(conn, name);
  }
  return rc;
}

int stream_calculate_layer_envelope(_SV_StreamRecord* s, const _TZ_QueryInfo* q, double envelope[4], double* zmin,
                                    double* zmax) {
  _DB_InstanceRecord* conn = s->owner->conn;
  return read_layer_rows(s, q, [&](_DB_LayerRecord* layer, _TZ_LogInfo* log) {
    return log != nullptr
               ? DB_envelope_get_by_logfile(conn, layer, log, q->construct, s->state_select, envelope, zmin, zmax)
               : DB_layer_calculate_envelope(conn, layer, q->construct, s->state_select, 0, envelope, zmin, zmax);
  });
}

int stream_calculate_layer_stats(_SV_StreamRecord* s, const _TZ_QueryInfo* q, _TZ_LayerStats* stats) {
  _DB_InstanceRecord* conn = s->owner->conn;
  return read_layer_rows(s, q, [&](_DB_LayerRecord* layer, _TZ_LogInfo* log) {
    return DB_layer_get_stats_by_logfile(conn, layer->layer_id, q->construct, s->state_select, log, stats);
  });
}

int stream_calculate_table_stats(_SV_StreamRecord* s, const char16_t* column, int32_t mask, const _TZ_QueryInfo* q,
                                 int32_t max_distinct, int32_t* width, _TZ_ColumnStats* stats) {
  srvr_info* server = s->owner;
  _DB_InstanceRecord* conn = server->conn;
  int rc = DB_trans_def_start(conn);
  if (rc != 0) return keep_connection_error(s, rc);
  _TZ_LogInfo log{};
  bool named = false;
  if ((rc = described_log(s, q, &log, &named)) != 0) return rc;
  if (server->max_distinct > 0 && (max_distinct == 0 || max_distinct > server->max_distinct)) {
    max_distinct = server->max_distinct;
  }
  if (filtered_path(s)) {
    _DB_LayerRecord* layer = nullptr;
    if ((rc = single_layer(s, q, &layer)) != 0) return rc;
    TemporaryLog temp(s);
    rc = temp.make(q, named ? &log : nullptr, layer);
    if (rc == 0) {
      rc = DB_table_calculate_stats_by_logfile(conn, column, mask, q->construct, s->state_select, &temp.record,
                                               max_distinct, width, stats);
    }
  } else {
    rc = S_init_state_select(s, q, named ? &log : nullptr);
    if (rc == 0) {
      rc = DB_table_calculate_stats_by_logfile(conn, column, mask, q->construct, s->state_select,
                                               named ? &log : nullptr, max_distinct, width, stats);
    }
  }
  // The distinct-value limit reached is a partial result: the rest is complete and the work is committed.
  const int kept = rc;
  if (rc == TZE_MAX_DISTINCT_REACHED) rc = 0;
  if (rc == 0) rc = DB_trans_def_commit(conn);
  if (rc != 0) return keep_connection_error(s, rc);
  return kept;
}

int query_rowid_by_uuid(_SV_StreamRecord* s, const char16_t* table, const char16_t* uuid_column,
                        const char* const* uuids, int32_t count, _TZ_LogInfo* log, uint32_t* unmatched) {
  _TZ_Registration reg;
  int rc = stream_take_registration(s, table, &reg);
  if (rc != 0) return rc;
  // A multiversioned table's rows are those of the stream's filter state.
  if ((reg.object_flags & TZ_REG_MULTIVERSION) != 0) {
    char16_t* tables[] = {const_cast<char16_t*>(table)};
    if ((rc = state_select_initialize(s, 1, tables, 0, nullptr, 1)) != 0) return rc;
  }
  _SV_StateSelectInfo* kept = s->db_stream->state_select;
  s->db_stream->state_select = s->state_select;
  TZS_Bitmap* bits = nullptr;
  rc = DB_stream_query_rowid_by_uuid(s->db_stream, &reg, table, uuid_column, uuids, count, &bits, log);
  s->db_stream->state_select = kept;
  state_select_free(s);
  for (int32_t i = 0; rc == 0 && bits != nullptr && i < count; ++i) {
    if (TZS_Bitmap_Test(bits, i)) unmatched[i / 32] |= uint32_t{1} << (i % 32);
  }
  TZS_Bitmap_Destroy(bits);
  return rc;
}

int query_predefined(_SV_StreamRecord* s, const char16_t* table, int32_t type) {
  if (type < 1 || type > 3) return TZE_INVALID_PARAM_VALUE;
  if (type != 3 && s->difference_type != kDifferenceOfPredefinedQueries) return TZE_NO_DIFFERENCE_STATES;
  int64_t common = 0;
  int rc = 0;
  if (type != 3) {
    // The states' records as they stand now (a state that follows the default version is read again).
    rc = stream_lock_filter_state(s);
    if (rc == 0 && (!s->filter_state.in_use || !s->second_state.in_use)) rc = TZE_NO_DIFFERENCE_STATES;
    if (rc == 0) rc = lineages_common_state(s, &common);
    if (rc != 0) return rc;
  }
  _DB_InstanceRecord* conn = s->owner->conn;
  rc = DB_trans_defwr_start(conn);
  if (rc != 0) return keep_connection_error(s, rc);
  _TZ_Registration reg;
  rc = stream_take_registration(s, table, &reg);
  if (rc != 0) return rc;
  _TZ_ArchiveInfo archive;
  std::memset(&archive, 0, sizeof archive);
  if (type != 3) {
    if ((reg.object_flags & TZ_REG_MULTIVERSION) == 0) return TZE_TABLE_NOT_MULTIVERSION;
  } else {
    // The archive query reads a history table.
    if ((reg.object_flags & TZ_REG_HISTORY) == 0) return TZE_TABLE_NOT_ARCHIVED;
    char16_t name[DB_QUALIFIED_NAME_LEN];
    DB_table_make_name(reg.database_name, reg.owner, reg.table_name, name);
    rc = SM_archive_find(s->owner->shared, nullptr, name, &archive);
    if (rc != 0) return rc;
  }
  char16_t* sql = nullptr;
  rc = DB_registered_table_make_predefined_query(s->db_stream, &reg, &archive, type, &sql);
  if (rc != 0) return keep_connection_error(s, rc);
  if (type == 3) {
    // Four times (64-bit seconds, as archive times travel) the client sends with the execute: the from-date
    // window, then the to-date window.
    _TZ_ParamInfo dates[4] = {{11, 8}, {11, 8}, {11, 8}, {11, 8}};
    _TZ_QueryInfo q{};
    q.param_count = 4;
    q.params = dates;
    rc = stream_set_parameters(s, &q);
    if (rc == 0) rc = sv_prepare_statement(s, sql);
    std::free(sql);
    s->params_read = 0;
    return rc;
  }
  // Three 64-bit parameters, bound here: the filter state's lineage, the common state (excluded) and the filter
  // state (included).
  _TZ_ParamInfo params[3] = {{11, 8}, {11, 8}, {11, 8}};
  _TZ_QueryInfo q{};
  q.param_count = 3;
  q.params = params;
  rc = stream_set_parameters(s, &q);
  if (rc == 0) {
    const int64_t values[3] = {s->filter_state.record.lineage_name, common, s->filter_state.record.state_id};
    for (int i = 0; i < 3; ++i) std::memcpy(s->param_values[i], &values[i], sizeof values[i]);
    rc = sv_prepare_statement(s, sql);
  }
  std::free(sql);
  s->params_read = rc == 0 ? 1 : 0;
  return rc;
}
}
