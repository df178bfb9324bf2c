// query_binds.cpp: the one SELECT of a query stream prepared on its cursor and its parameters bound, every
// marker from 1 in the order it stands in the text (the stream's own values in the client's select items, the
// keyset id, the version-state entries, the stream's own values in the client's where clause, the log file's
// data id, the search shape, the stream's own values in the client's trailing clause). Execution, the search
// prefilter and the auto-log's column build on these.
#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <string>

#include "core/db_services.h"
#include "core/error_report.h"
#include "core/raw_statements.h"
#include "core/state_select_params.h"
#include "core/stmt_api.h"
#include "query_internal.h"
#include "tze/tze_errors.h"
#include "tze/tze_string.h"

namespace {

// Where the stream's own parameter markers stand: how many in the client's select items, where clause and
// trailing clause. Free SQL is the client's text throughout.
struct ClientMarkers {
  int select = 0, where = 0, trailing = 0;
};

ClientMarkers client_markers(const _DB_StreamRecord* s) {
  ClientMarkers m;
  const int n = s->attr.param_count > 0 ? s->attr.param_count : 0;
  const _DB_QueryBlock& q = s->query;
  if (n == 0 || !q.built) {
    m.where = n;
    return m;
  }
  // The builder writes no marker of its own into the select list.
  m.select = std::min(n, db_stmt_count_markers(q.select_list));
  const _TZ_QueryInfo* info = s->query_build.query;
  if (info != nullptr && info->clause_count > 0 && info->clauses != nullptr)
    m.trailing = std::min(n - m.select, db_stmt_count_markers(info->clauses[0]));
  m.where = n - m.select - m.trailing;
  return m;
}

// Binds the stream's own values [begin, end) from *next on.
int bind_own(_DB_StreamRecord* s, int begin, int end, int* next) {
  if (begin >= end) return 0;
  int status = db_stream_bind_parameter_range(s, &s->query.stmt, begin, end, *next);
  if (status == 0) *next += end - begin;
  return status;
}

}  // namespace

// ---- Statement ----

namespace {

// What a statement prepared (or kept) for a new run starts with: nothing bound, and the connection's pending
// log-file data id and state-select values taken into the stream.
int start_prepared(_DB_StreamRecord* s) {
  s->query.prepared = 1;
  s->query.params_bound = 0;
  // A log-file query's data id went to its own stream when its statement was built (S_make_sql_stmt); the
  // connection's pending copy is spent here, never handed to a statement that did not build it.
  _DB_InstanceRecord* conn = s->conn;
  conn->pending_log_bind = 0;
  if (conn->state_select_count > 0) return db_stream_save_connection_flags(s);
  return 0;
}

}  // namespace

int db_query_prepare(_DB_StreamRecord* s, const std::u16string& sql) {
  _DB_QueryBlock& q = s->query;
  if (q.statement == nullptr || q.statement != sql) {
    int status = db_query_set_text(&q.statement, sql);
    if (status != 0) return status;
  }
  if (q.stmt.hdbc == SQL_NULL_HDBC) db_cli_init(s->conn, &q.stmt);
  q.prepared = 0;
  int status = db_cli_prepare_stmt(&q.stmt, q.statement);
  if (status != 0) {
    db_cli_set_xerr(s->conn, &q.stmt);
    db_cli_free(&q.stmt);
    return status;
  }
  return start_prepared(s);
}

int db_query_prepare_again(_DB_StreamRecord* s, const std::u16string& sql) {
  _DB_QueryBlock& q = s->query;
  if (!q.prepared || q.statement == nullptr || q.statement != sql || q.stmt.hstmt == SQL_NULL_HSTMT)
    return db_query_prepare(s, sql);
  int status = db_cli_close(&q.stmt);
  if (status != 0) {
    db_cli_set_xerr(s->conn, &q.stmt);
    return status;
  }
  return start_prepared(s);
}

// ---- Parameters ----

int db_stream_set_parameter_values(_DB_StreamRecord* s, int first) {
  if (s->attr.param_count <= 0) return 0;
  int status = db_stream_bind_parameter_range(s, &s->query.stmt, 0, s->attr.param_count, first);
  if (status != 0) return status;
  s->query.params_bound = 1;
  s->query.first_param = first;
  return 0;
}

int db_stream_bind_parameter_values(_DB_StreamRecord* s, _DB_CliRecord* rec, int first) {
  return db_stream_bind_parameter_range(s, rec, 0, s->attr.param_count, first);
}

int db_stream_bind_parameter_range(_DB_StreamRecord* s, _DB_CliRecord* rec, int begin, int end, int first) {
  _DB_AttrHandle& a = s->attr;
  _DB_QueryBlock& q = s->query;
  _DB_CliRecord& r = *rec;
  if (a.param_count <= 0 || begin >= end) return 0;
  if (a.params == nullptr) return TZE_INVALID_POINTER;
  if (q.param_ind_slots < a.param_count) {
    void* grown = std::realloc(q.param_inds, sizeof(SQLLEN) * size_t(a.param_count));
    if (grown == nullptr) return TZE_OUT_OF_SVMEM;
    q.param_inds = static_cast<SQLLEN*>(grown);
    q.param_ind_slots = a.param_count;
  }
  db_cli_set_bind_pos(&r, first);
  for (int i = begin; i < end && i < a.param_count; ++i) {
    const _DB_ParamPair& p = a.params[i];
    bool null = a.param_indicators != nullptr && a.param_indicators[i] == TZ_IND_NULL;
    void* value = a.param_values != nullptr ? a.param_values[i] : nullptr;
    if (value == nullptr && !null) return TZE_INVALID_POINTER;
    SQLLEN* ind = &q.param_inds[i];
    *ind = null ? SQL_NULL_DATA : 0;
    int status = 0;
    switch (p.type) {
      case 1: status = db_cli_bind_by_pos(&r, SQL_C_SHORT, SQL_SMALLINT, 0, value, 2, ind); break;
      case 2: status = db_cli_bind_by_pos(&r, SQL_C_LONG, SQL_INTEGER, 0, value, 4, ind); break;
      case 3: status = db_cli_bind_by_pos(&r, SQL_C_FLOAT, SQL_REAL, 0, value, 4, ind); break;
      case 4: status = db_cli_bind_by_pos(&r, SQL_C_DOUBLE, SQL_DOUBLE, 0, value, 8, ind); break;
      case 11: status = db_cli_bind_by_pos(&r, SQL_C_SBIGINT, SQL_BIGINT, 0, value, 8, ind); break;
      case 5:
      case 12: {
        SQLLEN units = null ? 0 : SQLLEN(TZS_wstrlen(static_cast<const char16_t*>(value)));
        if (!null) *ind = units * 2;
        status = db_cli_bind_by_pos(&r, SQL_C_WCHAR, SQL_WVARCHAR, SQLULEN(units), value, units, ind);
        break;
      }
      case 7: {
        void* buffer = a.date_buffers != nullptr && i < a.date_slots ? a.date_buffers[i] : nullptr;
        if (!null) {
          if (buffer == nullptr) return TZE_INVALID_POINTER;
          const auto* d = static_cast<const TZ_DATE*>(value);
          struct tm t {};
          t.tm_sec = d->tm_sec, t.tm_min = d->tm_min, t.tm_hour = d->tm_hour, t.tm_mday = d->tm_mday;
          t.tm_mon = d->tm_mon, t.tm_year = d->tm_year;
          db_tze_date_to_dbms(&t, buffer, SQL_C_TIMESTAMP);
        }
        status = db_cli_bind_by_pos(&r, SQL_C_TIMESTAMP, SQL_TYPE_TIMESTAMP, 0, buffer, 16, ind);
        break;
      }
      default:
        TZS_print_tzeerr(s->conn->errlog, 1, "db_stream_set_parameter_values::Invalid column data type (%d)\n",
                         p.type);
        return TZE_WRONG_COLUMN_TYPE;
    }
    if (status != 0) {
      TZS_print_tzeerr(s->conn->errlog, 1, "db_stream_set_parameter_values error (%d).\n", status);
      db_cli_set_xerr(s->conn, &r);
      db_cli_set_stream_err(&r, s);
      if (db_cli_current_error(&r, "S0002") || db_cli_current_error(&r, "42704")) return TZE_TABLE_NOEXIST;
      if (db_cli_current_error(&r, "37000")) return TZE_INVALID_SQL;
      return TZE_DBMS_ERROR;
    }
  }
  return 0;
}

int S_bind_logfile_data_id(_DB_StreamRecord* s, int* next) {
  if (s->connection_flags[0] == 0) return 0;
  _DB_CliRecord& r = s->query.stmt;
  db_cli_set_bind_pos(&r, *next);
  if (db_cli_bind_by_pos(&r, SQL_C_LONG, SQL_INTEGER, 0, &s->connection_flags[1], 4, nullptr) != 0) {
    db_cli_set_xerr(s->conn, &r);
    return TZE_DBMS_ERROR;
  }
  ++*next;
  return 0;
}

int db_bind_keyset_id(_DB_StreamRecord* s, int* next) {
  // A keyset read through a versioned entry is bound by that entry's clause.
  if (db_is_versioned_read(s->state_select) || s->keyset_id <= 0 || s->query.keyset_entry >= 0) return 0;
  _DB_CliRecord& r = s->query.stmt;
  db_cli_set_bind_pos(&r, *next);
  if (db_cli_bind_by_pos(&r, SQL_C_LONG, SQL_INTEGER, 0, &s->keyset_id, 4, nullptr) != 0) {
    db_cli_set_xerr(s->conn, &r);
    return TZE_DBMS_ERROR;
  }
  ++*next;
  return 0;
}

int db_bind_state_select_entries(_DB_StreamRecord* s, int* next) {
  const _SV_StateSelectInfo* ssi = s->state_select;
  if (!db_is_versioned_read(ssi)) return 0;
  // The binds of the state-select entries go to the stream's main statement.
  s->attr.stmt[0] = s->query.stmt.hstmt;
  int status = 0;
  for (int i = 0; i < ssi->table_count && status == 0; ++i)
    if (ssi->tables[i].registration_id != 0) status = db_bind_state_select_params(s, ssi->tables[i].registration_id, next);
  if (s->attr.stmt[0] == SQL_NULL_HSTMT && s->query.stmt.hstmt != SQL_NULL_HSTMT) {
    // A failed bind dropped the statement: the record must not free it again.
    s->query.stmt.hstmt = SQL_NULL_HSTMT;
    s->query.prepared = 0;
  }
  s->attr.stmt[0] = SQL_NULL_HSTMT;
  return status;
}

int db_bind_all_params(_DB_StreamRecord* s, int* next) {
  _DB_CliRecord& r = s->query.stmt;
  db_stmt_reset_params(r.hstmt);
  *next = 1;
  // Markers are numbered in the order of the text: the client's select items, the keyset source and the
  // version-state derived tables (FROM), the client's where clause, the log file's condition, the prefilter's
  // search shape, the client's trailing clause. The stream's own values go where their markers stand.
  const ClientMarkers own = client_markers(s);
  int status = bind_own(s, 0, own.select, next);
  if (status == 0) status = db_bind_keyset_id(s, next);
  if (status == 0) status = db_bind_state_select_entries(s, next);
  if (status == 0) status = bind_own(s, own.select, own.select + own.where, next);
  if (status == 0) status = S_bind_logfile_data_id(s, next);
  if (status == 0 && s->query.search_started && s->query.search_shape_length > 0) {
    // The search shape, always the last parameter.
    _DB_QueryBlock& q = s->query;
    q.search_shape_ind = q.search_shape_length;
    db_cli_set_bind_pos(&r, *next);
    if (db_cli_bind_by_pos(&r, SQL_C_BINARY, SQL_VARBINARY, SQLULEN(q.search_shape_length), q.search_shape,
                           q.search_shape_length, &q.search_shape_ind) != 0) {
      db_cli_set_stream_err(&r, s);
      return TZE_DBMS_ERROR;
    }
    ++*next;
  }
  if (status == 0) status = bind_own(s, own.select + own.where, s->attr.param_count, next);
  if (status == 0 && s->attr.param_count > 0) {
    s->query.params_bound = 1;
    s->query.first_param = 1;
  }
  return status;
}
