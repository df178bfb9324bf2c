// query_execute.cpp: the one SELECT of a query stream described and executed (its prepare and parameter binds
// are query_binds.cpp's), its re-execution with fresh values after a reset, and its run on a held cursor of
// the connection's spatial cursor cache. The fetch buffers are built after each execution (fetch_buffers.cpp).
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "core/column_describe.h"
#include "core/cursor_cache.h"
#include "core/db_services.h"
#include "core/object_naming.h"
#include "core/describe_cache.h"
#include "core/describe_stream.h"
#include "core/error_report.h"
#include "core/layer_record.h"
#include "core/raw_statements.h"
#include "core/session_trace.h"
#include "core/state_select_params.h"
#include "core/stmt_api.h"
#include "features/query_stream.h"
#include "hx/hx.h"
#include "query_internal.h"
#include "tze/tze_errors.h"
#include "tze/tze_rows.h"
#include "tze/tze_string.h"

namespace {

// The layer codes of a failed prepare or describe: a missing table or column, a refused right, a syntax error,
// an existing trigger, kept with the database's words as the stream's error. 0 when the failure is none of these
// (the DBMS error is then the caller's to keep).
int statement_failure_code(_DB_StreamRecord* s, SQLHSTMT stmt, int status) {
  if (status == TZE_DBMS_CONNECTION_LOST) return status;
  _DB_OdbcErrorRecord e = odbc_error(s->conn, &stmt, SQL_ERROR);
  if (db_cli_connection_failed_err(e)) return TZE_DBMS_CONNECTION_LOST;
  int code = 0;
  if (db_sqlstate_is(e.sqlstate, "S0002")) code = TZE_TABLE_NOEXIST;
  else if (db_sqlstate_is(e.sqlstate, "42000")) code = TZE_NO_PERMISSIONS;
  else if (db_sqlstate_is(e.sqlstate, "S0022")) code = TZE_ATTR_NOEXIST;
  else if (db_sqlstate_is(e.sqlstate, "37000") || db_sqlstate_is(e.sqlstate, "42601") ||
           db_sqlstate_is(e.sqlstate, "42707"))
    code = TZE_INVALID_SQL;
  else if (e.native_code == -741) code = TZE_TABLE_EXISTS;
  if (code == 0) return 0;
  // The database's words stay with the stream: a client asking why its text failed reads where it failed.
  s->xerr.code = code;
  s->xerr.native_code = e.native_code;
  TZS_wstrlcpy(s->xerr.message, e.message, DB_MESSAGE_LEN);
  TZS_wstrlcpy(s->xerr.detail, e.sqlstate, DB_DETAIL_LEN);
  return code;
}

// The registration's row-id column among the described columns: its row-id type and position.
void type_rowid_columns(_DB_StreamRecord* s, const _TZ_Registration* reg, int16_t n, _DB_ColumnDefinition* defs) {
  bool registered = reg != nullptr && (reg->object_flags & TZ_REG_ROWID_COLUMN) != 0 && reg->rowid_column[0] != 0;
  for (int i = 0; i < n; ++i) {
    if (registered && db_name_equal(s->conn, defs[i].name, reg->rowid_column)) {
      defs[i].rowid_type = (reg->object_flags & TZ_REG_ROWID_SYSTEM) ? 1 : 2;
      s->query.rowid_column = int16_t(i);
    } else {
      defs[i].rowid_type = 3;
    }
  }
}

// A result column that is a PostGIS geometry itself (free SQL over a geometry column): a shape, which the
// session refuses, never a blob of the server's own encoding.
bool is_raw_geometry(_DB_StreamRecord* s, int column) {
  _DB_InstanceRecord* conn = s->conn;
  if (!conn->geometry_oid_read || conn->geometry_type_oid == 0) return false;
  uint32_t oid = 0;
  return SQL_SUCCEEDED(db_stmt_describe_col_type(s->query.stmt.hstmt, SQLUSMALLINT(column + 1), &oid, nullptr)) &&
         oid == conn->geometry_type_oid;
}

// Keeps the described columns in the query block: what the fetch buffers are made from.
int keep_columns(_DB_QueryBlock& q, int16_t n, const _DB_ColumnDefinition* defs, const int* lengths,
                 const SQLSMALLINT* c_types) {
  int slots = n + 4;  // room for the columns the stream may append
  if (slots > q.column_slots) {
    auto* grown = static_cast<_DB_FetchColumn*>(std::realloc(q.columns, sizeof(_DB_FetchColumn) * size_t(slots)));
    if (grown == nullptr) return TZE_OUT_OF_SVMEM;
    std::memset(grown + q.column_slots, 0, sizeof(_DB_FetchColumn) * size_t(slots - q.column_slots));
    q.columns = grown;
    q.column_slots = slots;
  }
  for (int i = 0; i < q.column_slots; ++i) {
    _DB_FetchColumn& c = q.columns[i];
    if (c.own_buffer) std::free(c.buffer);
    std::memset(&c, 0, sizeof c);
    if (i >= n) continue;
    c.type = defs[i].type;
    c.size = defs[i].size;
    c.c_type = c_types[i];
    c.capacity = lengths[i];
  }
  q.described_count = n;
  q.fetch_count = n;
  q.buffers_built = 0;
  return 0;
}

// The auto-log's key column among the described integer columns: the log's id column for kind 0x80 (the log
// column), the row-id column recorded in the log for kinds 0x2 and 0x4.
void autolog_positions(_DB_StreamRecord* s, int16_t n, const _DB_ColumnDefinition* defs) {
  if (s->auto_log_flags == 0) return;
  const _TZ_LogInfo& log = s->auto_log;
  for (int i = 0; i < n; ++i) {
    if (defs[i].type != 2) continue;
    if ((log.flags & TZ_LOG_NAMED_COLUMN) && db_name_equal(s->conn, defs[i].name, log.column_name))
      s->query.log_column = int16_t(i);
    else if (!(log.flags & TZ_LOG_NAMED_COLUMN) && (log.flags & (TZ_LOG_NEEDS_ROWID | TZ_LOG_LAYER)) &&
             db_name_equal(s->conn, defs[i].name, log.registration.rowid_column))
      s->query.rowid_column = int16_t(i);
  }
}

// Executes the prepared statement on its cursor (a result-less statement too).
int execute_statement(_DB_StreamRecord* s, const char* where) {
  // A query the builder made reads a layer's or table's rows, mostly to their end: without parameters its rows
  // come the cheaper way (COPY; the statement layer decides), and run again (a locator's candidate query at every
  // address) it is parsed and planned once. A client's own SQL is run as it stands.
  if (s->query.stmt.hstmt != nullptr) {
    db_stmt_set_attr(s->query.stmt.hstmt, DB_ATTR_MANY_ROWS, s->query.built ? 1 : 0);
    db_stmt_set_attr(s->query.stmt.hstmt, DB_ATTR_PREPARED_STREAM, s->query.built ? 1 : 0);
  }
  int status = db_cli_execute_stmt(&s->query.stmt, 1);
  if (status == TZE_NO_DATA) status = 0;
  if (status == 0) return 0;
  return db_query_execute_failure(s, where);
}

// Prepares the kept statement again when its cursor was dropped by a failure.
int ensure_prepared(_DB_StreamRecord* s) {
  if (s->query.prepared) return 0;
  if (s->query.statement == nullptr) return TZE_INVALID_POINTER;
  return db_query_prepare(s, s->query.statement);
}

}  // namespace

// ---- Statement and failures ----

int db_query_take_feature_record(_DB_StreamRecord* s, void** values) {
  _DB_QueryBlock& q = s->query;
  if (q.shape_column >= 0 && q.shape_column < q.described_count && values != nullptr &&
      values[q.shape_column] != nullptr) {
    q.feature = static_cast<HxShape*>(values[q.shape_column]);
  } else if (q.shape_column >= 0 || q.search_set) {
    if (q.own_feature == nullptr && HxShapeCreate(nullptr, &q.own_feature) != 0) return TZE_OUT_OF_SVMEM;
    q.feature = q.own_feature;
  }
  if (q.feature != nullptr) q.feature->fid = -1;
  return 0;
}

int db_query_execute_failure(_DB_StreamRecord* s, const char* where) {
  _DB_CliRecord& r = s->query.stmt;
  TZS_print_tzeerr(s->conn->errlog, 1, "%s Execute Error (%d).\n", where, r.native_code);
  db_cli_set_stream_err(&r, s);
  int code = TZE_DBMS_ERROR;
  if (db_cli_connection_failed(&r))
    code = TZE_DBMS_CONNECTION_LOST;
  else if (db_cli_current_error(&r, "S0002") || db_cli_current_error(&r, "42704"))
    code = TZE_TABLE_NOEXIST;
  else if (db_cli_current_error(&r, "S0001"))
    code = TZE_TABLE_EXISTS;
  else if (db_cli_current_error(&r, "37000"))
    code = TZE_INVALID_SQL;
  s->xerr.code = code;
  db_cli_free(&r);
  s->query.prepared = 0;
  s->query.buffers_built = 0;
  return code;
}

// ---- Execution ----

int db_execute_sql(_DB_StreamRecord* s, void** values) {
  _DB_QueryBlock& q = s->query;
  int status = ensure_prepared(s);
  if (status != 0) return status;
  if (q.fetch_count > 0) {
    status = db_query_take_feature_record(s, values);
    if (status == 0) status = db_init_attr_array(s);
    if (status != 0) return status;
  }
  int next = 1;
  status = db_bind_all_params(s, &next);
  if (status != 0) return status;
  if (db_cache_query_is_cacheable(s) == 1) {
    status = db_cache_add_query_to_cache(s);
    if (status != 0) return status;
  }
  s->conn->pending_log_bind = 0;
  q.rows_fetched = 0;
  q.at_end = 0;
  q.last_rejected = -1;
  return execute_statement(s, "db_execute_sql");
}

int db_stream_query_reset(_DB_StreamRecord* s, int log_descriptor) {
  _DB_QueryBlock& q = s->query;
  q.search_pending = 0;
  q.rows_fetched = 0;
  q.at_end = 0;
  q.last_rejected = -1;
  if (q.feature != nullptr) q.feature->fid = -1;
  if (log_descriptor >= 1 && s->auto_log_flags == 0) {
    int status = S_db_stream_reset_auto_log(s, log_descriptor);
    if (status != 0) return status;
  }
  if (q.built) S_check_version_query(s);
  db_cli_close(&q.stmt);
  int status = ensure_prepared(s);
  if (status == 0 && !q.buffers_built && q.fetch_count > 0) status = db_init_attr_array(s);
  int next = 1;
  if (status == 0) status = db_bind_all_params(s, &next);
  if (status != 0) return status;
  status = execute_statement(s, "db_stream_query_reset");
  if (status == 0) q.executed = 1;
  return status;
}

// ---- A held cursor of the cursor cache ----

// A stream run on a held cursor of the connection's spatial cursor cache: the statement, fetch buffers and
// columns an earlier stream left for the same search taken over, the search shape rebuilt from this stream's
// envelope, and the statement re-bound and re-executed without being prepared again.

namespace {

// The stream's own copy of the entry's state-select parameter records, in place of what it held. -12.
int S_cache_restore_state_select_binds(_DB_StreamRecord* s, const _DB_CachedQuery* e) {
  return db_copy_state_select_params(&s->state_select_params, &s->state_select_count, e->state_binds,
                                     e->state_bind_count);
}

// The search shape of the stream's envelope replaces the one the held statement was last bound with. Should
// the layer's srid, or the database's srid of its reference, have changed since the statement was made, its
// prefilter is made again.
int S_cache_reset_search_envelope(_DB_StreamRecord* s) {
  int srid = 0, postgis_srid = 0;
  int status = db_query_search_shape(s, &srid);
  if (status == 0) status = db_stream_postgis_srid(s, srid, &postgis_srid);
  if (status != 0) return status;
  return srid == s->query.search_srid && postgis_srid == s->query.search_postgis_srid ? 0
                                                                                      : S_adjust_query_for_search(s);
}

}  // namespace

int db_cache_execute_cached_query(_DB_StreamRecord* s, _DB_CachedQuery* e, int log_descriptor, void** values) {
  if (s == nullptr || e == nullptr) return TZE_INVALID_POINTER;
  if (s->attr.cache_entry != e) {
    int status = db_cache_take_query(e, s);
    if (status != 0) return status;
    // The statement names the same log-file data table as the stream's own (the builder's texts are equal);
    // the data id bound is the stream's, which tells its log file.
    if (s->filters.count > 0) {
      status = db_init_filters(&s->filters, s->spec[DB_STREAM_SPEC_ARRAY] > 0 ? s->spec[DB_STREAM_SPEC_ARRAY] : 1);
      if (status != 0) return status;
    }
    status = db_query_take_feature_record(s, values);
    if (status == 0) status = S_cache_restore_state_select_binds(s, e);
    if (status != 0) return status;
  }
  if (s->query.search_set) {
    int status = S_cache_reset_search_envelope(s);
    if (status != 0) return status;
  }
  return db_stream_query_reset(s, log_descriptor);
}

extern "C" {

int DB_stream_prepare_sql(_DB_StreamRecord* s, const char16_t* sql, int) {
  if (s == nullptr || s->conn == nullptr || sql == nullptr) return TZE_INVALID_POINTER;
  DB_stream_clear_xerr(s);
  // The session-trace commands become a harmless statement, with or without a trace.
  int traced = db_session_trace_parse_sql(s->conn, &sql);
  if (traced != 0) return traced;
  // Free SQL: nothing of an earlier built query stays (its filters do).
  db_stream_release_query(s);
  s->connection_flags[0] = s->connection_flags[1] = 0;
  int status = db_query_prepare(s, sql);
  if (status == 0) return 0;
  int code = statement_failure_code(s, s->query.stmt.hstmt, status);
  if (code != 0) return code;
  db_copy_dberrno_to_stream(s->conn, s);
  return TZE_DBMS_ERROR;
}

void DB_stream_take_column_types(_DB_StreamRecord* s, int16_t count, _DB_ColumnDefinition* defs) {
  if (s == nullptr || defs == nullptr) return;
  _DB_QueryBlock& q = s->query;
  const auto text = [](int32_t type) { return type == 5 || type == 14; };
  for (int i = 0; i < count && i < q.described_count; ++i) {
    _DB_FetchColumn& c = q.columns[i];
    _DB_ColumnDefinition& d = defs[i];
    if (d.type == c.type && d.size == c.size) continue;
    if (text(c.type) && d.type == 12) {
      c.type = 12;  // the fetch writes the UUID's 38 characters
      c.size = 38;
    } else if (text(c.type) && d.type == c.type && d.size > 0) {
      c.size = d.size;  // the fetch cuts the text at the caller's size
    } else {
      d.type = c.type;
      d.size = c.size;
    }
  }
}

int DB_stream_describe_sql(_DB_StreamRecord* s, const _TZ_Registration* reg, int16_t* count,
                           _DB_ColumnDefinition** defs, _DB_LayerRecord*** layers) {
  if (s == nullptr || s->conn == nullptr || count == nullptr || defs == nullptr) return TZE_INVALID_POINTER;
  db_clear_tze_error(s->conn);
  DB_stream_clear_xerr(s);
  *count = 0;
  *defs = nullptr;
  if (layers != nullptr) *layers = nullptr;
  _DB_QueryBlock& q = s->query;
  int16_t n = 0;
  int* lengths = nullptr;
  SQLSMALLINT* c_types = nullptr;
  int status = 0;
  const auto* entry = static_cast<const _DB_DescribeEntry*>(s->describe_entry);
  if (entry != nullptr) {
    // The cache's description; its lengths and C types went to the attribute handle.
    status = db_describe_cache_copy_entry(s, entry, &n, defs, nullptr);
    if (status == 0) {
      lengths = s->attr.buffer_lengths;
      c_types = s->attr.c_types;
      s->attr.buffer_lengths = nullptr;
      s->attr.c_types = nullptr;
    }
  } else {
    status = ensure_prepared(s);
    if (status == 0) status = db_describe_select(s->conn, s, q.stmt.hstmt, &n, defs, &lengths, &c_types);
  }
  if (status == TZE_DBMS_ERROR && entry == nullptr) {
    int code = statement_failure_code(s, q.stmt.hstmt, status);
    if (code != 0) status = code;
  }
  // The columns the stream appended itself are not the caller's.
  int own = q.shape_added + q.rowid_added + q.log_added + q.xml_added + q.annotation_column;
  if (status == 0 && n > own) n = int16_t(n - own);
  if (status == 0) {
    // Positions of the columns the stream appended stay; the described ones are found again.
    if (!q.shape_added) q.shape_column = -1;
    if (!q.log_added) q.log_column = -1;
    if (!q.rowid_added) q.rowid_column = -1;
    q.raster_column = -1;
    if (entry != nullptr) {
      // The cache marked the registered row-id column (row-id type 1 or 2) when it described the select.
      for (int i = 0; i < n && q.rowid_column < 0; ++i)
        if ((*defs)[i].rowid_type == 1 || (*defs)[i].rowid_type == 2) q.rowid_column = int16_t(i);
    } else {
      type_rowid_columns(s, reg, n, *defs);
    }
    autolog_positions(s, n, *defs);
    bool spatial = reg == nullptr || (reg->object_flags & (TZ_REG_LAYER | TZ_REG_RASTER | TZ_REG_XML)) != 0;
    for (int i = 0; i < n && spatial; ++i) {
      _DB_ColumnDefinition& d = (*defs)[i];
      if (d.type == 2 && db_is_rowid_column(s, &d)) {
        q.rowid_column = int16_t(i);
      } else if ((d.type == 5 || d.type == 6 || d.type == 14 || d.type == 8) &&
                 db_is_spatial_column(s, d.name) != 0 && q.shape_column < 0) {
        d.type = 8;
        q.shape_column = int16_t(i);
        c_types[i] = SQL_C_BINARY;
      }
    }
    for (int i = 0; i < n; ++i)
      if ((*defs)[i].type == 6 && is_raw_geometry(s, i)) (*defs)[i].type = 8;
    // The raster column a query names carries raster ids: each row fetched notes its raster, whose bands are read
    // when they are first asked for (DB_stream_get_row_bands).
    for (int i = 0; i < n && spatial && q.raster_column < 0; ++i) {
      _DB_ColumnDefinition& d = (*defs)[i];
      if ((d.type == 2 || d.type == 9) && i != q.rowid_column && db_is_raster_column(s, d.name) != 0) {
        d.type = 9;
        q.raster_column = int16_t(i);
      }
    }
    if (layers != nullptr) {
      *layers = static_cast<_DB_LayerRecord**>(std::calloc(size_t(n > 0 ? n : 1), sizeof(_DB_LayerRecord*)));
      if (*layers == nullptr) status = TZE_OUT_OF_SVMEM;
      else if (q.shape_column >= 0) (*layers)[q.shape_column] = s->current_layer;
    }
  }
  if (status == 0) status = keep_columns(q, n, *defs, lengths, c_types);
  if (status == 0) {
    if (q.rowid_added) db_query_append_column(&q, q.rowid_column, 2);
    if (q.shape_added) db_query_append_column(&q, q.shape_column, 8);
    if (q.log_added) db_query_append_column(&q, q.log_column, 2);
    status = db_query_add_xml_values(s, reg, n, *defs);
  }
  std::free(lengths);
  std::free(c_types);
  if (status != 0) {
    if (layers != nullptr) {
      std::free(*layers);
      *layers = nullptr;
    }
    return status;
  }
  // The stream's own copy of what it described: what the cursor cache compares queries by.
  auto* kept = static_cast<_DB_ColumnDefinition*>(std::malloc(sizeof(_DB_ColumnDefinition) * size_t(n > 0 ? n : 1)));
  if (kept == nullptr) {
    if (layers != nullptr) {
      std::free(*layers);
      *layers = nullptr;
    }
    return TZE_OUT_OF_SVMEM;
  }
  if (n > 0) std::memcpy(kept, *defs, sizeof(_DB_ColumnDefinition) * size_t(n));
  std::free(s->attr.columns);
  s->attr.columns = kept;
  s->attr.column_count = n;
  *count = n;
  _DB_SessionTrace* trace = s->conn->trace;
  if (trace != nullptr) trace->describes++;
  return 0;
}

int DB_stream_execute_query(_DB_StreamRecord* s, int log_descriptor, int flag, void*, void** values) {
  if (s == nullptr || s->conn == nullptr) return TZE_INVALID_POINTER;
  db_clear_tze_error(s->conn);
  DB_stream_clear_xerr(s);
  _DB_QueryBlock& q = s->query;
  if (q.executed) {
    int status = db_query_take_feature_record(s, values);
    if (status == 0) status = db_stream_query_reset(s, log_descriptor);
    return status;
  }
  // A held cursor of this query is taken over and re-executed. A stream with an auto-log keeps to its own
  // statement: a held one may lack the log's key column.
  _DB_CachedQuery* entry = nullptr;
  if (log_descriptor < 1 && s->auto_log_flags == 0 && db_cache_query_scan(s, &entry) == 0) {
    int status = db_cache_execute_cached_query(s, entry, log_descriptor, values);
    if (s->attr.cache_borrowed) q.executed = 1;
    return status;
  }
  if (log_descriptor >= 1) {
    int status = s->auto_log_flags == 0 ? S_db_stream_reset_auto_log(s, log_descriptor) : 0;
    int changed = 0;
    if (status == 0 && q.select_list != nullptr) status = S_maybe_add_autolog_column(s, &changed);
    if (status != 0 && status != -1) return status;
  }
  bool filters = s->filters.count > 0;
  if (filters) {
    if (s->keyset_id > 0) return TZE_KEYSET_WITH_FILTERS;
    int status = db_init_filters(&s->filters, s->spec[DB_STREAM_SPEC_ARRAY] > 0 ? s->spec[DB_STREAM_SPEC_ARRAY] : 1);
    if (status != 0) return status;
  }
  int status = 0;
  q.search_started = 0;
  if (q.search_set && q.built) {
    // The search runs at the first fetch, which may find a held cursor of the query by then.
    status = db_query_take_feature_record(s, values);
    if (status == 0) status = S_adjust_query_for_search(s);
    if (status == 0) {
      q.search_pending = 1;
      q.executed = 1;
    }
    return status;
  }
  // The statement may still carry an earlier search's prefilter, whose marker nothing binds now.
  if ((status = db_query_drop_prefilter(s)) != 0) return status;
  if (!filters || s->attr.table_count == 0) {
    if (s->current_layer != nullptr && q.shape_column >= 0 && q.rowid_column < 0) status = db_add_rowid_column(s, 1);
  } else {
    if (s->current_layer == nullptr) {
      status = db_construct_layers_cache(s->conn, s, s->query_build.query != nullptr ? s->query_build.query->column_count : 0,
                                         s->query_build.query != nullptr ? s->query_build.query->columns : nullptr,
                                         s->attr.table_count, s->attr.table_names);
      if (status == 0 && s->current_layer != nullptr && (s->current_layer->privileges & 0x2) == 0)
        status = TZE_NO_PERMISSIONS;
    }
    if (status == 0 && s->current_layer != nullptr && q.shape_column < 0)
      status = db_add_feature_column(s);
    else if (status == 0 && s->current_layer != nullptr && q.rowid_column < 0)
      status = db_add_rowid_column(s, 1);
  }
  if (status != 0) return status;
  if (flag != 0 && !filters && q.shape_column < 0) q.shape_selected = 0;
  status = db_query_take_feature_record(s, values);
  if (status == 0) status = db_execute_sql(s, values);
  // Executed also when the execution failed: the next call is a reset, which prepares again.
  if (status == 0 || q.statement != nullptr) q.executed = 1;
  return status;
}

int DB_release_attr_requests(_DB_InstanceRecord* conn) {
  if (conn == nullptr) return TZE_INVALID_POINTER;
  return db_commit_ddlsql(conn) == 0 ? 0 : TZE_DBMS_ERROR;
}

}  // extern "C"
