// session_trace.cpp: statement counters of the session trace, its two tables and their row writers, and
// the client's ON/OFF commands. The statement functions bump the counters; close writes the final row.
#include "core/stmt_api.h"
#include "core/session_trace.h"
#include "core/trace_counters.h"

#include <cstdarg>
#include <cstdlib>
#include <ctime>
#include <vector>

#include "core/cli_record.h"
#include "core/db_services.h"
#include "core/dbms_properties.h"
#include "core/describe_cache.h"
#include "core/object_naming.h"
#include "core/raw_statements.h"
#include "tze/tze_errors.h"
#include "tze/tze_format.h"
#include "tze/tze_string.h"

namespace {

// "fetch" is reserved in PostgreSQL, so that column is quoted wherever it is named.
const char16_t kSessionTableDdl[] =
    u"CREATE TABLE %U (tze_id INTEGER, session_id INTEGER, user_tag VARCHAR(32), user_id INTEGER, "
    u"start_time timestamp(0) DEFAULT LOCALTIMESTAMP(0), selects INTEGER, inserts INTEGER, updates INTEGER, "
    u"deletes INTEGER, parse INTEGER, execute INTEGER, \"fetch\" INTEGER, rows_fetched INTEGER, commits INTEGER, "
    u"describes INTEGER, desc_hits INTEGER, desc_misses INTEGER, desc_tables INTEGER, desc_columns INTEGER, "
    u"desc_bytes INTEGER, spatial_selects INTEGER, sp_hits INTEGER, sp_misses INTEGER, sp_layers INTEGER, "
    u"sp_cursors INTEGER, sp_bytes INTEGER, cursors_allocated INTEGER, cursors_free INTEGER, "
    u"held_cursors INTEGER, elapsed_time INTEGER)";
const char16_t kSqlTableDdl[] =
    u"CREATE TABLE %U (tze_id INTEGER, user_id INTEGER, sql_id INTEGER, sql_type INTEGER, text %U)";
// The server's long-text type.
const char16_t kLongTextType[] = u"text";
const char16_t kDeleteOwnRows[] = u"DELETE FROM %U WHERE tze_id = %d";
const char16_t kDropTable[] = u"DROP TABLE %U";
const char16_t kSessionInsert[] =
    u"INSERT INTO %U (tze_id,session_id,user_tag,user_id,start_time,selects,inserts,updates,deletes,parse,"
    u"execute,\"fetch\",rows_fetched,commits,describes,desc_hits,desc_misses,desc_tables,desc_columns,"
    u"desc_bytes,spatial_selects,sp_hits,sp_misses,sp_layers,sp_cursors,sp_bytes,cursors_allocated,"
    u"cursors_free,held_cursors,elapsed_time) VALUES "
    u"(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)";
const char16_t kSqlInsert[] = u"INSERT INTO %U (tze_id,user_id,sql_id,sql_type,text) VALUES (?,?,?,?,?)";
const char16_t kCommandOn[] = u"TZESESSIONTRACE ON";
const char16_t kCommandOff[] = u"TZESESSIONTRACE OFF";
const char16_t kCommandReplacement[] = u"SELECT 1";
constexpr int kSqlTextColumnSize = 8000;
constexpr int kSqlCommitEvery = 1000;

bool cli_ok(SQLRETURN rc) { return rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO; }

// Formats an SQL text whose only variable parts are generated (quoted) names and integers.
std::vector<char16_t> format_sql(const char16_t* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  va_list again;
  va_copy(again, ap);
  int need = TZS_vwsnprintf(nullptr, 0, fmt, ap);
  va_end(ap);
  std::vector<char16_t> out(size_t(need < 0 ? 0 : need) + 1, 0);
  TZS_vwsnprintf(out.data(), out.size(), fmt, again);
  va_end(again);
  return out;
}

struct DdlOutcome {
  int code;
  int native;
  char16_t message[DB_ODBC_MESSAGE_LEN];
};

// One statement on the primary, committed. A failure is rolled back and kept here with its native code and
// message for the trace's own log line; the layer's ordinary report (the extended error and its four log
// lines) would flag the expected "table exists" of every open as a failure.
DdlOutcome run_ddl(_DB_InstanceRecord* conn, const char16_t* sql) {
  DdlOutcome out{};
  SQLHSTMT cursor = SQL_NULL_HSTMT;
  int status = db_open_cursor(conn, nullptr, &cursor);
  if (status != 0) {
    out.code = status;
    out.native = conn->xerr.native_code;
    TZS_wstrncpy(out.message, conn->xerr.message, DB_ODBC_MESSAGE_LEN - 1);
    return out;
  }
  SQLRETURN rc = SQLRETURN(db_parse_cursor(conn, nullptr, &cursor, sql));
  if (rc == SQL_SUCCESS) rc = db_stmt_execute(cursor);
  // An empty DELETE may answer no data; it still succeeded.
  if (cli_ok(rc) || rc == SQL_NO_DATA) {
    db_close_cursor(&cursor);
    out.code = db_commit_ddlsql(conn);
    return out;
  }
  _DB_OdbcErrorRecord err = odbc_error(conn, &cursor, rc);
  db_close_cursor(&cursor);
  db_rollback_ddlsql(conn);
  out.code = S_map_ddlsql_error(err.sqlstate, err.native_code, conn->errlog, sql);
  if (out.code == 0) out.code = TZE_DBMS_ERROR;
  out.native = err.native_code;
  TZS_wstrncpy(out.message, err.message, DB_ODBC_MESSAGE_LEN - 1);
  return out;
}

void log_abort(_DB_InstanceRecord* conn, bool creating, const char16_t* table, const DdlOutcome& r) {
  TZS_print_tzeerr(conn->errlog, 0,
                   creating ? "db_session_trace_init:Error creating table %U (%d)Error: << %U >>\n"
                              "Pelmar Session Trace Aborted\n\n"
                            : "db_session_trace_init:Error truncating table %U (%d)Error: << %U >>\n"
                              "Pelmar Session Trace Aborted\n\n",
                   table, r.native, r.message);
}

// Creates the table, or cleans this connection's rows out of an existing one; a table without tze_id is
// of another layout and is made again. false (logged) when the table cannot be used.
bool prepare_table(_DB_InstanceRecord* conn, const char16_t* table, const char16_t* create_sql) {
  DdlOutcome r = run_ddl(conn, create_sql);
  if (r.code == 0) return true;
  if (r.code != TZE_TABLE_EXISTS) {
    log_abort(conn, true, table, r);
    return false;
  }
  std::vector<char16_t> del = format_sql(kDeleteOwnRows, table, conn->process_id);
  r = run_ddl(conn, del.data());
  if (r.code == 0) return true;
  if (r.code == TZE_ATTR_NOEXIST) {
    std::vector<char16_t> drop = format_sql(kDropTable, table);
    r = run_ddl(conn, drop.data());
    if (r.code == 0) {
      r = run_ddl(conn, create_sql);
      if (r.code == 0) return true;
      log_abort(conn, true, table, r);
      return false;
    }
  }
  log_abort(conn, false, table, r);
  return false;
}

void clear_interval(_DB_SessionTrace* t) {
  t->interval = _DB_TraceCounters{};
  t->describes = 0;
  t->desc_hits = 0;
  t->desc_misses = 0;
  t->spatial_selects = 0;
  t->sp_hits = 0;
  t->sp_misses = 0;
}

// Answer of a failed trace row: the lost connection stays visible, everything else is a DBMS error.
int row_failure(_DB_InstanceRecord* conn, _DB_CliRecord* rec, int* prepared, int status) {
  if (rec->native_code != 0 || rec->sqlstate[0] != 0) db_cli_set_xerr(conn, rec);
  else db_odbc_set_xerr(conn);
  db_cli_free(rec);
  db_cli_init2(conn, rec);
  *prepared = 0;
  return status == TZE_DBMS_CONNECTION_LOST ? status : TZE_DBMS_ERROR;
}

// Executes a bound trace row and closes it; a failure drops the statement (see row_failure).
int execute_row(_DB_InstanceRecord* conn, _DB_CliRecord* rec, int* prepared, int status) {
  if (status == 0) status = db_cli_execute_stmt(rec, 1);
  if (status != 0) return row_failure(conn, rec, prepared, status);
  db_cli_close(rec);
  return 0;
}

// Prepares `fmt` (naming the table made by `make_name`) once on the secondary connection; later calls
// only reset the bindings.
int prepare_once(_DB_InstanceRecord* conn, _DB_CliRecord* rec, int* prepared, const char16_t* fmt,
                 int (*make_name)(_DB_InstanceRecord*, char16_t*)) {
  if (*prepared) {
    db_cli_reset_bind_params(rec);
    return 0;
  }
  char16_t table[DB_SQL_NAME_LEN];
  int status = make_name(conn, table);
  if (status != 0) return status;
  std::vector<char16_t> sql = format_sql(fmt, table);
  db_cli_init2(conn, rec);
  status = db_cli_prepare_stmt(rec, sql.data());
  if (status == 0) *prepared = 1;
  return status;
}

int bind_int(_DB_CliRecord* rec, int* value) {
  return db_cli_bind_by_pos(rec, SQL_C_SLONG, SQL_INTEGER, 0, value, 0, nullptr);
}

}  // namespace

extern "C" {

int db_session_trace_init(_DB_InstanceRecord** connp, int level) {
  if (connp == nullptr || *connp == nullptr) return TZE_INVALID_POINTER;
  _DB_InstanceRecord* conn = *connp;
  if (level < 0 || level > 2) return TZE_INVALID_PARAM_VALUE;
  if (conn->trace != nullptr) return 0;

  char16_t session_table[DB_SQL_NAME_LEN];
  char16_t sql_table[DB_SQL_NAME_LEN];
  int status = db_make_session_trace_table_name(conn, session_table);
  if (status == 0) status = db_make_sql_trace_table_name(conn, sql_table);
  if (status != 0) {
    TZS_print_tzeerr(conn->errlog, 0,
                     "db_session_trace_init: no trace table name for user %U (%d)\nPelmar Session Trace Aborted\n\n",
                     conn->current_user, status);
    return 0;
  }
  std::vector<char16_t> ddl = format_sql(kSessionTableDdl, session_table);
  if (!prepare_table(conn, session_table, ddl.data())) return 0;
  ddl = format_sql(kSqlTableDdl, sql_table, kLongTextType);
  if (!prepare_table(conn, sql_table, ddl.data())) return 0;

  auto* t = static_cast<_DB_SessionTrace*>(std::calloc(1, sizeof(_DB_SessionTrace)));
  if (t == nullptr) return TZE_OUT_OF_SVMEM;
  time_t now = 0;
  status = DB_dbms_current_time(conn, &now);
  if (status != 0) {
    std::free(t);
    return status;
  }
  // The clock read may have opened a transaction; the caller starts clean.
  db_commit_ddlsql(conn);
  t->level = level;
  t->start_time = int64_t(now);
  t->session_id = 1;
  db_cli_init2(conn, &t->session_stmt);
  db_cli_init2(conn, &t->sql_stmt);
  t->write_sql_row = db_sql_trace_insert;
  conn->trace = t;
  return 0;
}

void db_session_trace_free(_DB_InstanceRecord* conn) {
  if (conn == nullptr || conn->trace == nullptr) return;
  _DB_SessionTrace* t = conn->trace;
  db_cli_free(&t->session_stmt);
  db_cli_free(&t->sql_stmt);
  conn->trace = nullptr;
  std::free(t);
}

int db_sql_trace_insert(_DB_InstanceRecord* conn) {
  if (conn == nullptr || conn->trace == nullptr) return 0;
  _DB_SessionTrace* t = conn->trace;
  const int level = t->level;
  t->level = 0;
  _DB_CliRecord* rec = &t->sql_stmt;
  int status = prepare_once(conn, rec, &t->sql_stmt_prepared, kSqlInsert, db_make_sql_trace_table_name);
  SQLLEN text_ind = SQL_NTS;
  if (status == 0) status = bind_int(rec, &t->sql_tze_id);
  if (status == 0) status = bind_int(rec, &t->user_id);
  if (status == 0) status = bind_int(rec, &t->sql_id);
  if (status == 0) status = bind_int(rec, &t->stmt_kind);
  if (status == 0)
    status = db_cli_bind_by_pos(rec, SQL_C_WCHAR, SQL_WVARCHAR, kSqlTextColumnSize, t->last_sql,
                                SQLLEN(TZS_wstrlen(t->last_sql) + 1), &text_ind);
  status = execute_row(conn, rec, &t->sql_stmt_prepared, status);
  t->level = level;
  if (status != 0) return status;
  // The kind stays: the execute that called us counts by it right after this row.
  t->last_sql[0] = 0;
  t->sql_id++;
  if (t->sql_id % kSqlCommitEvery == 0 && db_commit_ddlsql2(conn) != 0) {
    db_odbc_set_xerr(conn);
    return TZE_DBMS_ERROR;
  }
  return 0;
}

int db_session_trace_insert(_DB_InstanceRecord* conn, _DB_SessionTrace** trace) {
  if (conn == nullptr || trace == nullptr || *trace == nullptr) return 0;
  _DB_SessionTrace* t = *trace;
  const int level = t->level;
  t->level = 0;

  SQL_TIMESTAMP_STRUCT start{};
  time_t start_time = time_t(t->start_time);
  struct tm local {};
  localtime_r(&start_time, &local);
  db_tze_date_to_dbms(&local, &start, SQL_C_TYPE_TIMESTAMP);
  time_t now = 0;
  int status = DB_dbms_current_time(conn, &now);
  if (status != 0) {
    t->level = level;
    return status;
  }
  t->elapsed_time = int(now - start_time);
  t->tze_id = conn->process_id;
  // Every table the describe cache holds was described once: that many tables, that many misses.
  t->desc_tables = conn->describe_cache.slots_used;
  t->desc_misses = conn->describe_cache.slots_used;

  _DB_CliRecord* rec = &t->session_stmt;
  status = prepare_once(conn, rec, &t->session_stmt_prepared, kSessionInsert, db_make_session_trace_table_name);

  // The live counters keep interval and total side by side; a level-2 row reports the interval.
  const _DB_TraceCounters& c = level == 2 ? t->interval : t->total;
  int desc_misses = level == 2 ? t->desc_misses : t->total_desc_misses;
  int sp_misses = level == 2 ? t->sp_misses : t->total_sp_misses;
  int head[2] = {t->tze_id, t->session_id};
  int user_id = t->user_id;
  int figures[25] = {c.selects,        c.inserts,         c.updates,     c.deletes,       c.parses,
                     c.executes,       c.fetches,         c.rows_fetched, c.commits,      t->describes,
                     t->desc_hits,     desc_misses,       t->desc_tables, t->desc_columns, t->desc_bytes,
                     t->spatial_selects, t->sp_hits,      sp_misses,     t->sp_layers,    t->sp_cursors,
                     t->sp_bytes,      t->stmts_allocated, t->stmts_freed, t->held_stmts,  t->elapsed_time};
  SQLLEN tag_ind = (level == 1 || t->user_tag[0] == 0) ? SQL_NULL_DATA : SQL_NTS;

  if (status == 0) status = bind_int(rec, &head[0]);
  if (status == 0) status = bind_int(rec, &head[1]);
  if (status == 0)
    status = db_cli_bind_by_pos(rec, SQL_C_WCHAR, SQL_WVARCHAR, DB_TRACE_TAG_UNITS, t->user_tag,
                                DB_TRACE_TAG_UNITS + 1, &tag_ind);
  if (status == 0) status = bind_int(rec, &user_id);
  if (status == 0)
    status = db_cli_bind_by_pos(rec, SQL_C_TYPE_TIMESTAMP, SQL_TYPE_TIMESTAMP, 19, &start, sizeof start, nullptr);
  for (int i = 0; status == 0 && i < 25; ++i) status = bind_int(rec, &figures[i]);
  status = execute_row(conn, rec, &t->session_stmt_prepared, status);
  if (status != 0) {
    t->level = level;
    return status;
  }
  if (db_commit_ddlsql2(conn) != 0) {
    db_odbc_set_xerr(conn);
    t->level = level;
    return TZE_DBMS_ERROR;
  }
  clear_interval(t);
  t->session_id++;
  t->level = level;
  return 0;
}

int db_sql_trace_start(_DB_InstanceRecord* conn) {
  if (conn == nullptr || conn->trace == nullptr) return TZE_INVALID_POINTER;
  _DB_SessionTrace* t = conn->trace;
  t->level = 2;
  t->sql_tze_id = conn->process_id;
  t->sql_id = 1;
  t->last_sql[0] = 0;
  clear_interval(t);
  t->user_id = t->session_id == 1 ? 100 : t->user_id + 1;
  return 0;
}

int db_sql_trace_stop(_DB_InstanceRecord* conn) {
  if (conn == nullptr || conn->trace == nullptr) return 0;
  int status = db_session_trace_insert(conn, &conn->trace);
  conn->trace->level = 1;
  return status;
}

int db_session_trace_parse_sql(_DB_InstanceRecord* conn, const char16_t** sql) {
  if (sql == nullptr || *sql == nullptr) return 0;
  _DB_SessionTrace* t = conn != nullptr ? conn->trace : nullptr;
  int status = 0;
  if (const char16_t* on = TZS_wstrstr(*sql, kCommandOn); on != nullptr) {
    if (t != nullptr) {
      const char16_t* tag = on + (sizeof kCommandOn / sizeof(char16_t) - 1);
      if (*tag != 0) ++tag;  // the blank between the command and its tag
      size_t n = 0;
      while (n < size_t(DB_TRACE_TAG_UNITS) && tag[n] != 0) ++n;
      // A cut that would leave half of a surrogate pair drops the whole character.
      if (n == size_t(DB_TRACE_TAG_UNITS) && tag[n] != 0 && tag[n - 1] >= 0xD800 && tag[n - 1] <= 0xDBFF) --n;
      TZS_wstrncpy(t->user_tag, tag, n);
      t->user_tag[n] = 0;
      db_sql_trace_start(conn);
    }
  } else if (TZS_wstrstr(*sql, kCommandOff) != nullptr) {
    if (t != nullptr) status = db_sql_trace_stop(conn);
  } else {
    return 0;
  }
  *sql = kCommandReplacement;
  return status;
}

void S_set_session_trace_info(_DB_InstanceRecord* conn) {
  if (conn == nullptr || conn->trace == nullptr) return;
  _DB_SessionTrace* t = conn->trace;
  const _DB_DescribeCache& cache = conn->describe_cache;
  t->desc_tables = cache.slots_used;
  t->total_desc_misses = cache.slots_used;
  // The slots' hits are every hit of the connection; the lookups counted the same hits as they went, so the
  // total replaces that count rather than adding to it.
  t->desc_hits = 0;
  for (int i = 0; cache.slots != nullptr && i < cache.slots_used; ++i) {
    const _DB_DescribeSlot& slot = cache.slots[i];
    if (slot.registration_id == 0) continue;
    t->desc_hits += slot.hits;
    for (const _DB_DescribeEntry* e = slot.first; e != nullptr; e = e->next) t->desc_columns += e->column_count;
  }
  // The session-trace statement is always held by the time the final row is bound; the SQL-trace one
  // only when statements were traced.
  t->stmts_freed += 1 + (t->sql_stmt.hstmt != SQL_NULL_HSTMT ? 1 : 0);
}
}
