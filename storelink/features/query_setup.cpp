// query_setup.cpp: a client's query description becomes a prepared query on a stream: the query's tables,
// layer and log file checked against each other, the layer the stream reads resolved, the SELECT built and
// prepared with its version-state and keyset parameters; the log-id array and the re-execution of a log-file
// query.
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/db_services.h"
#include "core/describe_cache.h"
#include "core/describe_stream.h"
#include "core/error_report.h"
#include "core/layer_record.h"
#include "core/layer_cache.h"
#include "core/object_naming.h"
#include "core/state_select_params.h"
#include "features/query_stream.h"
#include "features/raster_streams.h"
#include "query_internal.h"
#include "tze/tze_errors.h"
#include "tze/tze_string.h"

namespace {

using U16 = std::u16string;

// Empties the connection's version-state parameter list and the stream's copy.
void S_init_version_state_id_binds(_DB_StreamRecord* s) {
  std::free(s->conn->state_select_params);
  s->conn->state_select_params = nullptr;
  s->conn->state_select_count = 0;
  std::free(s->state_select_params);
  s->state_select_params = nullptr;
  s->state_select_count = 0;
}

void free_statement_texts(_DB_QueryBlock& q) {
  for (char16_t** text :
       {&q.select_list, &q.from_text, &q.where_text, &q.trailing_text, &q.base_statement, &q.statement}) {
    std::free(*text);
    *text = nullptr;
  }
}

// Builds the statement and prepares it (unless the describe cache answered for it: then the execution
// prepares it), then binds its version-state and keyset parameters.
int S_init_non_spatial_query(_DB_StreamRecord* s, _SV_StateSelectInfo* ssi, _TZ_LogInfo* log, bool described) {
  S_init_version_state_id_binds(s);
  // The log-file bind of an earlier query of the stream is not this one's.
  s->connection_flags[0] = s->connection_flags[1] = 0;
  _DB_QueryBlock& q = s->query;
  char16_t* statement = nullptr;
  int shape_flag = 0;
  int status = S_make_sql_stmt(s, ssi, log, &statement, &shape_flag, 0);
  if (status == 0 && !described) status = db_query_prepare(s, statement);
  if (status == 0 && !described) status = db_bind_version_state_id(s);
  if (status == 0 && described) status = db_query_set_text(&q.statement, statement);
  std::free(statement);
  if (status != 0) {
    free_statement_texts(q);
    q.built = 0;
    db_copy_dberrno_to_stream(s->conn, s);
    return status;
  }
  q.shape_selected = shape_flag;
  q.shape_wkb = shape_flag;
  q.built = 1;
  _DB_SessionTrace* trace = s->conn->trace;
  if (trace != nullptr && trace->level != 0) trace->spatial_selects++;
  return 0;
}

// Every client text of the query (select items, where clause, trailing clauses) is a fragment of its kind
// before any of it reaches the server (the describe of a join sends the items and clauses, the builder all of
// them). -42 otherwise.
int check_client_texts(const _TZ_QueryInfo* query, const char16_t* where) {
  if (query == nullptr) return 0;
  for (int i = 0; i < query->column_count && query->columns != nullptr; ++i) {
    const char16_t* item = query->columns[i];
    if (db_sql_check_client_sql(DbClientSql::SelectItem, item != nullptr ? item : u"") != 0) return TZE_INVALID_SQL;
  }
  for (int i = 0; i < query->clause_count && query->clauses != nullptr; ++i) {
    const char16_t* clause = query->clauses[i];
    if (clause != nullptr && db_sql_check_client_sql(DbClientSql::Trailing, clause) != 0) return TZE_INVALID_SQL;
  }
  return db_sql_client_condition(where, nullptr);
}

}  // namespace

int db_verify_layer_compatibility(_DB_StreamRecord* s, const _DB_LayerRecord* layer) {
  if (layer == nullptr) return TZE_LAYER_MISMATCH;
  if (s->attr.table_count > 0 && s->attr.table_names != nullptr) {
    for (int i = 0; i < s->attr.table_count; ++i) {
      char16_t database[DB_NAME_DATABASE_LEN], owner[DB_NAME_OWNER_LEN], table[DB_NAME_TABLE_LEN];
      if (db_parse_table_name(s->conn, s->attr.table_names[i], s->user, database, owner, table) != 0) continue;
      if (db_are_tables_equal(owner, table, database, layer->owner, layer->table_name, layer->database_name) == 1)
        return 0;
    }
    return TZE_LAYER_MISMATCH;
  }
  if (s->attr.table[0] == 0) return 0;
  bool same = db_name_equal(s->conn, s->attr.owner, layer->owner) && db_name_equal(s->conn, s->attr.table, layer->table_name) &&
              (s->attr.database[0] == 0 || TZS_wstrcasecmp(s->attr.database, layer->database_name) == 0);
  return same ? 0 : TZE_LAYER_MISMATCH;
}

// Checks each filter's layer against the stream; the first makes itself current when the stream has none.
int db_verify_filter_layers(_DB_StreamRecord* s, int count, const _TZ_SpatialFilter* filters) {
  for (int i = 0; i < count; ++i) {
    const _TZ_SpatialFilter& f = filters[i];
    if (f.table[0] == 0) continue;
    _DB_LayerRecord* layer = nullptr;
    int status = DB_layer_get_info_by_table_name(s->conn, s, f.table, f.column[0] != 0 ? f.column : nullptr,
                                                 s->user, &layer);
    if (status != 0) return status;
    if (s->current_layer != nullptr) {
      if (s->current_layer != layer) return TZE_LAYER_MISMATCH;
      continue;
    }
    status = db_verify_layer_compatibility(s, layer);
    if (status != 0) return status;
    s->current_layer = layer;
    db_stream_take_layer_names(s, layer);
  }
  if (count > 0 && s->current_layer == nullptr) return TZE_FILTERS_WITHOUT_LAYER;
  return 0;
}

int db_bind_version_state_id(_DB_StreamRecord* s) {
  int next = 1;
  int status = 0;
  if (db_is_versioned_read(s->state_select))
    status = db_bind_state_select_entries(s, &next);
  else
    status = db_bind_keyset_id(s, &next);
  if (status != 0) return status;
  if (s->attr.param_count > 0) {
    s->query.params_bound = 0;
    s->query.first_param = next;
  }
  return 0;
}

extern "C" {

int DB_stream_init_query_layer(_DB_StreamRecord* s, const _TZ_QueryInfo* query, _SV_StateSelectInfo* ssi,
                               _TZ_LogInfo* log, _DB_LayerRecord* layer) {
  if (s == nullptr || s->conn == nullptr) return TZE_INVALID_POINTER;
  _DB_InstanceRecord* conn = s->conn;
  db_clear_tze_error(conn);
  DB_stream_clear_xerr(s);
  int status = db_set_queryinfo(s, query);
  if (status == 0) status = check_client_texts(s->query_build.query, s->attr.where);
  if (status != 0) return status;
  // A new query: whatever the stream ran before is forgotten (a held cursor it ran on goes back to the cursor
  // cache), the filters stay.
  db_stream_release_query(s);
  s->state_select = ssi;

  const int table_count = s->attr.table_count;
  char16_t** tables = s->attr.table_names;
  bool raster = true, xml = true, layers = true;
  _TZ_Registration reg{};
  if (table_count == 1) {
    if (db_registration_get_by_name(conn, tables[0], &reg) != 0) {
      raster = xml = layers = false;
    } else {
      raster = (reg.object_flags & TZ_REG_RASTER) != 0;
      xml = (reg.object_flags & TZ_REG_XML) != 0;
      layers = (reg.object_flags & TZ_REG_LAYER) != 0;
    }
  }
  _DB_LayerRecord* before = s->current_layer;
  s->current_layer = nullptr;
  if (layers) {
    status = db_construct_layers_cache(conn, s, query->column_count, s->query_build.query->columns, table_count,
                                       tables);
    if (status != 0 && status != TZE_TABLE_NOEXIST) return status;
  }
  if (before != nullptr) {
    status = 0;
    if (s->current_layer == nullptr) {
      status = db_verify_layer_compatibility(s, before);
      if (status == 0) s->current_layer = before;
    } else if (s->current_layer->layer_id != before->layer_id) {
      status = TZE_LAYER_MISMATCH;
    }
    if (status != 0 && status != TZE_TABLE_NOREGISTERED) return status;
  }
  if (log != nullptr) {
    char16_t database[DB_NAME_DATABASE_LEN], owner[DB_NAME_OWNER_LEN], table[DB_NAME_TABLE_LEN];
    status = db_parse_table_name(conn, log->target, s->user, database, owner, table);
    if (status != 0) return status;
    bool listed = false;
    for (int i = 0; i < table_count; ++i)
      listed = listed || db_equal_table_names(conn, tables[i], database, owner, table) != 0;
    if (!listed) return TZE_LAYER_MISMATCH;
    if (s->current_layer == nullptr && layer != nullptr) s->current_layer = layer;
    if (log->flags & TZ_LOG_LAYER) {
      // A layer log file needs the layer it belongs to.
      if (s->current_layer == nullptr) return TZE_LAYER_MISMATCH;
      if (s->current_layer->layer_id != log->layer_id) return TZE_MULTIPLE_SPATIAL_COLS;
    }
  }
  if (s->filters.count > 0) {
    status = db_verify_filter_layers(s, s->filters.count, s->filters.filters);
    if (status != 0) return status;
  }
  if (s->current_layer != nullptr && (s->current_layer->privileges & 0x2) == 0) return TZE_NO_PERMISSIONS;
  db_stream_take_layer_names(s, s->current_layer);
  // The raster column the query names becomes the stream's (its tiles are read through the tile queries).
  if (raster) {
    status = db_raster_column_init(s, query->column_count, s->query_build.query->columns, table_count, tables, 0x2);
    if (status != 0) return status;
  }
  // XML columns attach nothing here (their storage answers -83), so the statement carries no XML parts.
  (void)xml;
  s->query.setup_mark = 1;
  // A select the describe cache knows is described from it; its statement is then prepared at execution.
  s->describe_entry = nullptr;
  if (!conn->direct_connect_off) {
    status = db_describe_cache_get_select_info(s, s->query_build.query);
    if (status != 0 && status != TZE_FAILURE) return status;
  }
  return S_init_non_spatial_query(s, ssi, log, s->describe_entry != nullptr);
}

void DB_reset_search_query(_DB_StreamRecord* s) {
  if (s != nullptr) s->query.search_set = 0;
}

int DB_set_log_id_array(_DB_StreamRecord* s, int count, const int32_t* ids) {
  if (s == nullptr || (count > 0 && ids == nullptr)) return TZE_INVALID_POINTER;
  if (s->query.log_ids == nullptr) {
    s->query.log_ids = static_cast<int32_t*>(std::calloc(DB_LOG_ID_COUNT, sizeof(int32_t)));
    if (s->query.log_ids == nullptr) return TZE_OUT_OF_SVMEM;
  }
  if (count <= 0) return 0;
  int n = count < DB_LOG_ID_COUNT ? count : DB_LOG_ID_COUNT;
  std::memcpy(s->query.log_ids, ids, sizeof(int32_t) * size_t(n));
  for (int i = n; i < DB_LOG_ID_COUNT; ++i) s->query.log_ids[i] = ids[n - 1];
  return 0;
}

int DB_reexecute_logfile_query(_DB_StreamRecord* s) {
  if (s == nullptr || !s->query.prepared) return TZE_INVALID_POINTER;
  // The fetch starts afresh: the end mark of the last pass would otherwise end it before its first row.
  s->query.rows_fetched = 0;
  s->query.at_end = 0;
  s->query.last_rejected = -1;
  if (s->query.feature != nullptr) s->query.feature->fid = -1;
  db_cli_close(&s->query.stmt);
  int status = db_cli_execute_stmt(&s->query.stmt, 1);
  if (status == 0 || status == TZE_NO_DATA) return 0;
  TZS_print_tzeerr(s->conn->errlog, 1, "DB_reexecute_logfile_query Execute Error (%d).\n", status);
  db_cli_set_stream_err(&s->query.stmt, s);
  db_cli_free(&s->query.stmt);
  s->query.prepared = 0;
  return TZE_DBMS_ERROR;
}

}  // extern "C"

void db_stream_take_layer_names(_DB_StreamRecord* s, const _DB_LayerRecord* layer) {
  TZS_wstrlcpy(s->attr.database, layer != nullptr ? layer->database_name : nullptr);
  TZS_wstrlcpy(s->attr.owner, layer != nullptr ? layer->owner : nullptr);
  TZS_wstrlcpy(s->attr.table, layer != nullptr ? layer->table_name : nullptr);
  TZS_wstrlcpy(s->attr.spatial_column, layer != nullptr ? layer->spatial_column : nullptr);
}
