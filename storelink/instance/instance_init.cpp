// instance_init.cpp: counts and id bitmaps over the instance's system tables, the compress log and the
// instance status row. System tables are always named tze.<table>; caller values are bound, never spliced.
#include "instance/instance_init.h"

#include <cstring>
#include <string>
#include <vector>

#include "catalog/transactions.h"
#include "core/error_report.h"
#include "core/layer_cache.h"
#include "core/layer_hooks.h"
#include "core/raw_statements.h"
#include "core/sql_string.h"
#include "core/statement.h"
#include "schema/id_generators.h"
#include "schema/process_info.h"
#include "schema/server_config.h"
#include "schema/shared_state.h"
#include "schema/stamps.h"
#include "tze/tze_errors.h"
#include "tze/tze_string.h"

namespace {

// A failed read of the system tables answers its own code only when the table is missing or the connection
// lost; anything else is a DBMS error. The extended error holds the details either way.
int read_failure(int status) {
  return status == TZE_TABLE_NOEXIST || status == TZE_DBMS_CONNECTION_LOST ? status : TZE_DBMS_ERROR;
}

// One count(*) as a 32-bit integer, with up to two bound text parameters. No row leaves 0.
int count_rows(_DB_InstanceRecord* conn, const char16_t* sql, int* count, const char16_t* p1 = nullptr,
               const char16_t* p2 = nullptr) {
  if (conn == nullptr || count == nullptr) return TZE_INVALID_POINTER;
  db_clear_tze_error(conn);
  *count = 0;
  db::Statement st(conn);
  st.prepare(sql);
  for (const char16_t* p : {p1, p2})
    if (p != nullptr) st.bind(p);
  int status = st.fetch_one();
  if (status == 0) *count = st.int32(1);
  return status == 0 || status == TZE_FINISHED ? 0 : read_failure(status);
}

bool is_adds_table_name(const char16_t* name) {
  if (name[0] != u'a' || name[1] == 0) return false;
  bool all_zero = true;
  for (const char16_t* p = name + 1; *p != 0; ++p) {
    if (*p < u'0' || *p > u'9') return false;
    if (*p != u'0') all_zero = false;
  }
  return !all_zero;
}

// The unregistered spatial tables: one geometry column, no layers row, outside the system schemas.
int count_unregistered(_DB_InstanceRecord* conn, int* added) {
  *added = 0;
  db::Statement st(conn);
  st.prepare(u"SELECT n.nspname::varchar(63), c.relname::varchar(160) FROM pg_catalog.pg_class c "
             u"JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace "
             u"JOIN pg_catalog.pg_attribute a ON a.attrelid = c.oid AND a.attnum > 0 AND NOT a.attisdropped "
             u"WHERE c.relkind IN ('r', 'p') AND a.atttypid = 'geometry'::regtype "
             u"AND n.nspname NOT IN ('pg_catalog', 'information_schema', 'tze') AND n.nspname NOT LIKE 'pg\\_%' "
             u"AND NOT EXISTS (SELECT 1 FROM tze.layers l WHERE l.owner = n.nspname AND l.table_name = c.relname) "
             u"GROUP BY n.nspname, c.relname HAVING count(*) = 1");
  int status = st.for_each_row([&] {
    if (!is_adds_table_name(st.text(2).c_str())) ++*added;
    return 0;
  });
  return status == 0 ? 0 : read_failure(status);
}

// The failure of a status statement: two log lines with the statement's diagnostics.
void log_status_failure(_DB_InstanceRecord* conn, _DB_CliRecord* rec, const char* fn) {
  TZS_print_tzeerr(conn->errlog, 0, "%s: %d, %U\n%s: %U\n", fn, rec->native_code, rec->sqlstate, fn, rec->message);
}

// Fills a bitmap of n bits from the one integer column of `sql`, read 100 rows at a time on the secondary
// connection. An id outside [1, n] answers bad_id_code.
int id_bitmap(_DB_InstanceRecord* conn, const char16_t* sql, const char* fn, int bad_id_code, int n,
              TZS_Bitmap** out) {
  if (conn == nullptr || out == nullptr) return TZE_INVALID_POINTER;
  *out = nullptr;
  db_clear_tze_error(conn);
  TZS_Bitmap* bitmap = nullptr;
  int status = TZS_Bitmap_Create(n, &bitmap);
  if (status != 0) return status;
  *out = bitmap;

  constexpr int kRows = 100;
  SQLINTEGER ids[kRows] = {0};
  SQLLEN inds[kRows] = {0};
  bool bad_id = false;
  {
    db::Statement st(conn, db::On::Secondary);
    st.prepare(sql);
    st.define(SQL_C_SLONG, ids, sizeof(SQLINTEGER), inds);
    status = st.execute_rows(kRows);
    while (status == 0 && !bad_id) {
      status = st.fetch();
      for (int i = 0; status == 0 && i < st.rows() && i < kRows; ++i) {
        // A NULL id is as unusable as 0.
        if (inds[i] == SQL_NULL_DATA || ids[i] < 1 || ids[i] > n) {
          bad_id = true;
          break;
        }
        TZS_Bitmap_Set(bitmap, int64_t(ids[i]) - 1);
      }
    }
    if (status != TZE_FINISHED && !bad_id) log_status_failure(conn, st.record(), fn);
  }
  if (status == TZE_FINISHED && !bad_id) {
    status = db_commit_ddlsql2(conn);
    if (status == 0) return 0;
    TZS_Bitmap_Destroy(bitmap);
    *out = nullptr;
    return status;
  }
  // The read ends its transaction either way, so the secondary holds no lock on the table afterwards.
  db_rollback_ddlsql2(conn);
  TZS_Bitmap_Destroy(bitmap);
  *out = nullptr;
  return bad_id ? bad_id_code : TZE_DBMS_ERROR;
}

constexpr const char16_t* kCreateCompressLog =
    u"CREATE TABLE tze.compress_log ("
    u"compress_id integer GENERATED BY DEFAULT AS IDENTITY NOT NULL, "
    u"tze_id integer NOT NULL, "
    u"server_id integer NOT NULL, "
    u"direct_connect varchar(1) NOT NULL, "
    u"compress_start timestamp(0) without time zone NOT NULL, "
    u"start_state_count integer NOT NULL, "
    u"compress_end timestamp(0) without time zone, "
    u"end_state_count integer, "
    u"compress_status varchar(20), "
    u"CONSTRAINT compress_log_pk PRIMARY KEY (compress_id))";

// Inserts the 'IN PROGRESS' row and reads back the id the table drew for it. Leaves the transaction open.
// A missing table is reported only when report_missing is set (the first attempt creates it instead).
int insert_compress_row(_DB_InstanceRecord* conn, const _SM_PinfoRecord& pinfo, const char16_t* direct_connect,
                        int state_count, int* compress_id, bool report_missing) {
  db::Statement st(conn);
  if (!report_missing) st.expect_failure(TZE_TABLE_NOEXIST);
  st.prepare(u"INSERT INTO tze.compress_log (tze_id, server_id, direct_connect, compress_start, start_state_count, "
             u"compress_status) VALUES (?, ?, ?, LOCALTIMESTAMP(0), ?, 'IN PROGRESS') RETURNING compress_id");
  st.bind(int32_t(pinfo.tze_id)).bind(int32_t(pinfo.server_id)).bind(direct_connect).bind(int32_t(state_count));
  int status = st.fetch_one();
  if (status == TZE_FINISHED) {
    // An insert that returns no row did not insert.
    db_cli_set_xerr(conn, st.record());
    status = TZE_DBMS_ERROR;
  }
  if (status == 0) {
    *compress_id = st.int32(1);
  } else if (status != TZE_TABLE_NOEXIST || report_missing) {
    _DB_CliRecord* rec = st.record();
    TZS_print_tzeerr(conn->errlog, 0, "DB_instance_compress_log_start: %d, %U\nDB_instance_compress_log_start: %U\n",
                     rec->native_code, rec->sqlstate, rec->message);
  }
  return status;
}

}  // namespace

extern "C" {

int DB_instance_get_layer_number_bitmap(_DB_InstanceRecord* conn, int n, TZS_Bitmap** bitmap) {
  return id_bitmap(conn, u"SELECT layer_id FROM tze.layers", "DB_instance_get_layer_number_bitmap",
                   TZE_INVALID_LAYER_NUMBER, n, bitmap);
}

int DB_instance_get_rascol_number_bitmap(_DB_InstanceRecord* conn, int n, TZS_Bitmap** bitmap) {
  return id_bitmap(conn, u"SELECT rastercolumn_id FROM tze.raster_columns", "DB_instance_get_rascol_number_bitmap",
                   TZE_INVALID_RASTERCOLUMN_NUMBER, n, bitmap);
}

int db_instance_layer_ops_init(_SM_ServerHandle* handle, _DB_InstanceRecord* conn, TZS_Bitmap** work) {
  if (handle == nullptr || conn == nullptr || work == nullptr) return TZE_INVALID_POINTER;
  const int highest = SM_shared_info(handle, 6);
  if (highest > 0) {
    if (int rc = DB_instance_get_layer_number_bitmap(conn, highest, work)) return rc;
    // Every used id n (bit n - 1) marks the layer catalogue modified. The stamp is one per catalogue and each
    // touch moves it a second on, so one touch stands for all of them.
    if (TZS_Bitmap_Next_Set(*work, 0) >= 0) {
      if (int rc = SM_layer_touch(handle, 0)) return rc;
    }
  }
  return SM_available_layer_ids_set(handle, *work);
}

int DB_instance_compress_log_start(_DB_InstanceRecord* conn, int direct_connect) {
  if (conn == nullptr) return TZE_INVALID_POINTER;
  conn->compress_id = 0;
  if (conn->callbacks.proc_info_get_ours == nullptr) return TZE_FAILURE;
  _SM_PinfoRecord* pinfo = nullptr;
  int status = conn->callbacks.proc_info_get_ours(conn->callbacks.server, &pinfo);
  if (status != 0) return status;
  if (pinfo == nullptr) return TZE_FAILURE;
  int state_count = 0;
  status = DB_instance_get_state_count(conn, &state_count);
  if (status != 0) return status;
  const char16_t* letter = direct_connect != 0 ? u"Y" : u"N";
  int id = 0;
  status = insert_compress_row(conn, *pinfo, letter, state_count, &id, false);
  if (status == TZE_TABLE_NOEXIST) {
    status = db_execute_ddlsql(conn, kCreateCompressLog, 1, DB_DDL_COMMIT);
    if (status == 100) status = 0;
    if (status != 0) return status;
    status = insert_compress_row(conn, *pinfo, letter, state_count, &id, true);
  }
  if (status != 0) return status;
  status = db_commit_ddlsql(conn);
  if (status != 0) return status;
  conn->compress_id = id;
  conn->compress_log_started = 1;
  return 0;
}

int DB_instance_compress_log_finish(_DB_InstanceRecord* conn, const char* status_text) {
  if (conn == nullptr) return TZE_INVALID_POINTER;
  if (!conn->compress_log_started) return TZE_OUT_OF_CONTEXT;
  if (status_text == nullptr) return TZE_INVALID_POINTER;
  // The error that ended the compress must survive the logging of its end.
  _DB_ExtendedError kept = conn->xerr;
  int status = 0;
  {
    db::Statement st(conn);
    st.prepare(u"UPDATE tze.compress_log SET compress_end = LOCALTIMESTAMP(0), "
               u"end_state_count = (SELECT count(*) FROM tze.states), compress_status = ? WHERE compress_id = ?");
    st.bind(db_widen(status_text)).bind(int32_t(conn->compress_id));
    status = st.execute();
    if (status != 0) log_status_failure(conn, st.record(), "DB_instance_compress_log_finish");
  }
  if (status == 0) status = db_commit_ddlsql(conn);
  conn->xerr = kept;
  if (status == 0) conn->compress_log_started = 0;
  return status;
}

int DB_instance_compress_log_get_info(_DB_InstanceRecord* conn, int kind, _DB_CompressLogInfo* info) {
  if (conn == nullptr || info == nullptr) return TZE_INVALID_POINTER;
  std::memcpy(info->tag, "ScP", 4);
  db_clear_tze_error(conn);
  const char16_t* sql = nullptr;
  // Two runs may end within the same second: the later one decides.
  if (kind == 1)
    sql = u"SELECT tze_id, server_id, direct_connect, start_state_count, compress_start, end_state_count, "
          u"compress_end, compress_status FROM tze.compress_log WHERE compress_end = (SELECT max(compress_end) "
          u"FROM tze.compress_log WHERE compress_status = 'SUCCESS') AND compress_status = 'SUCCESS' "
          u"ORDER BY compress_id DESC LIMIT 1";
  else if (kind == 2)
    sql = u"SELECT tze_id, server_id, direct_connect, start_state_count, compress_start, end_state_count, "
          u"compress_end, compress_status FROM tze.compress_log WHERE compress_end = (SELECT max(compress_end) "
          u"FROM tze.compress_log) ORDER BY compress_id DESC LIMIT 1";
  else
    return TZE_INVALID_PARAM_VALUE;
  db::Statement st(conn);
  st.expect_failure(TZE_TABLE_NOEXIST);
  st.prepare(sql);
  int status = st.fetch_one();
  if (status == 0) {
    info->tze_id = st.int32(1);
    info->server_id = st.int32(2);
    std::u16string letter = st.text(3);
    info->direct_connect = !letter.empty() && (letter[0] == u'Y' || letter[0] == u'y') ? 1 : 0;
    info->start_state_count = st.int32(4);
    info->compress_start = st.is_null(5) ? 0 : int64_t(dbs_timestamp_seconds(st.timestamp(5)));
    info->end_state_count = st.int32(6);
    info->compress_end = st.is_null(7) ? 0 : int64_t(dbs_timestamp_seconds(st.timestamp(7)));
    std::memset(info->status, 0, sizeof info->status);
    TZS_wstrncpy(info->status, st.text(8).c_str(), 19);
  } else if (status == TZE_FINISHED || status == TZE_TABLE_NOEXIST) {
    status = TZE_NO_COMPRESS_LOG;
  } else {
    _DB_CliRecord* rec = st.record();
    TZS_print_tzeerr(conn->errlog, 0, "DB_instance_compress_log_get_info : %d:%U:%U\n", rec->native_code,
                     rec->sqlstate, rec->message);
    status = TZE_DBMS_ERROR;
  }
  return status;
}

int DB_instance_init(_DB_InstanceRecord** connp, _DB_ServerConfigRecord* config) {
  if (connp == nullptr || *connp == nullptr || config == nullptr) return TZE_INVALID_POINTER;
  _DB_InstanceRecord* conn = *connp;
  conn->server_config = config;
  conn->autocommit_interval = config->AUTOCOMMIT;
  if (config->AUTOCOMMIT != 0) {
    int status = DB_trans_set_autocommit(conn, config->AUTOCOMMIT);
    if (status != 0) return status;
  }
  conn->compress_mode = 0;
  conn->state_caching = config->STATECACHING;
  conn->max_standalone_logs = config->MAXSTANDALONELOGS;
  conn->allow_session_logfile = config->ALLOWSESSIONLOGFILE;
  conn->hold_logpool_tables = config->HOLDLOGPOOLTABLES;
  conn->auto_registration_off = config->DISABLEAUTOREG;
  conn->direct_connect_off = config->DISABLEDC;
  conn->int64_types = config->INT64TYPES;
  // The shared state answers its mode query with 2, which always switches the instance lock off.
  conn->instance_lock_off = 1;
  if (config->layer_cache_size != 0) return db_layers_cache_create(conn, config->layer_cache_size);
  return 0;
}

int DB_instance_get_layer_count(_DB_InstanceRecord* conn, int* count) {
  int status = count_rows(conn, u"SELECT count(*)::int FROM tze.layers", count);
  if (status != 0 || conn->auto_registration_off) return status;
  int added = 0;
  status = count_unregistered(conn, &added);
  if (status == 0) *count += added;
  return status;
}

int DB_instance_get_metadata_count(_DB_InstanceRecord* conn, const char16_t* where_clause, int* count) {
  std::u16string clause;
  if (where_clause != nullptr) {
    const char16_t* p = where_clause;
    while (*p == u' ' || *p == u'\t' || *p == u'\n' || *p == u'\r') ++p;
    if (TZS_wa_strncasecmp(p, "where", 5) == 0 && (p[5] == u' ' || p[5] == u'\t' || p[5] == u'\n' || p[5] == u'(')) {
      p += 5;
      while (*p == u' ' || *p == u'\t' || *p == u'\n' || *p == u'\r') ++p;
    }
    clause = p;
  }
  std::u16string sql = u"SELECT count(*)::int FROM tze.metadata";
  // The clause is the caller's SQL by nature; parentheses keep it one condition, and a prepared
  // statement refuses a second statement behind it.
  if (!clause.empty()) sql += u" WHERE (" + clause + u")";
  return count_rows(conn, sql.c_str(), count);
}

int DB_instance_get_metadata_count_by_table(_DB_InstanceRecord* conn, const char16_t* object_name, int* count) {
  if (conn == nullptr || object_name == nullptr) return TZE_INVALID_POINTER;
  std::u16string owner, table;
  const char16_t* dot = TZS_dstrrchr(object_name, u'.', u'"', u'"');
  if (dot != nullptr) {
    owner.assign(object_name, size_t(dot - object_name));
    table = dot + 1;
  } else {
    owner = conn->current_user;
    table = object_name;
  }
  if (owner.size() >= 2 && owner.front() == u'"' && owner.back() == u'"') owner = owner.substr(1, owner.size() - 2);
  return count_rows(conn, u"SELECT count(*)::int FROM tze.metadata WHERE object_name = ? AND object_owner = ?", count,
                    table.c_str(), owner.c_str());
}

int DB_instance_get_rascol_count(_DB_InstanceRecord* conn, int* count) {
  return count_rows(conn, u"SELECT count(*)::int FROM tze.raster_columns", count);
}

int DB_instance_get_state_count(_DB_InstanceRecord* conn, int* count) {
  return count_rows(conn, u"SELECT count(*)::int FROM tze.states", count);
}

int DB_instance_get_status(_DB_InstanceRecord* conn, int* status_out) {
  if (conn == nullptr || status_out == nullptr) return TZE_INVALID_POINTER;
  db_clear_tze_error(conn);
  *status_out = 0;
  db::Statement st(conn);
  st.expect_failure(TZE_TABLE_NOEXIST);
  st.prepare(u"SELECT num_prop_value FROM tze.server_config WHERE prop_name = 'STATUS'");
  int status = st.fetch_one();
  // No row, or a NULL value, reads as status 1.
  if (status == 0 || status == TZE_FINISHED) {
    *status_out = status == 0 && !st.is_null(1) ? st.int32(1) : 1;
    return 0;
  }
  if (status == TZE_TABLE_NOEXIST) return status;
  log_status_failure(conn, st.record(), "DB_instance_get_status");
  if (db_cli_connection_failed(st.record()) || status == TZE_DBMS_CONNECTION_LOST) {
    *status_out = 3;
    return TZE_DBMS_CONNECTION_LOST;
  }
  return TZE_DBMS_ERROR;
}

int DB_instance_set_status(_DB_InstanceRecord* conn, int value) {
  if (conn == nullptr) return TZE_INVALID_POINTER;
  {
    db::Statement st(conn);
    st.expect_failure(TZE_TABLE_NOEXIST);
    // The row may not exist yet (its value then reads as 1): an update alone would store nothing and answer 0.
    st.prepare(u"INSERT INTO tze.server_config (prop_name, num_prop_value) VALUES ('STATUS', ?) "
               u"ON CONFLICT (prop_name) DO UPDATE SET num_prop_value = EXCLUDED.num_prop_value");
    st.bind(int32_t(value));
    int status = st.execute();
    if (status == TZE_TABLE_NOEXIST) {
      TZS_print_tzeerr(conn->errlog, 0, "DB_instance_set_status()\nSERVER_CONFIG table does not exist.\n");
      return TZE_INSTANCE_NOT_AVAILABLE;
    }
    if (status != 0) {
      log_status_failure(conn, st.record(), "DB_instance_set_status");
      return TZE_DBMS_ERROR;
    }
  }
  return db_commit_ddlsql(conn);
}
}

namespace {

// schema's server-configuration read sizes the layer cache from the layer count but sits below this folder:
// it reaches the count through core's hook record, set here when the library loads.
[[maybe_unused]] const bool layer_count_hook_set =
    (db_layer_hooks.get_layer_count = DB_instance_get_layer_count, true);

}  // namespace
