// instance_init.cpp: counts over the instance's system tables and the instance status row.
// System tables are always named tze.<table>; caller values are bound, never spliced.
#include "core/instance_init.h"

#include <string>
#include <vector>

#include "catalog/transactions.h"
#include "core/cli_record.h"
#include "core/error_report.h"
#include "core/raw_statements.h"
#include "tze/tze_errors.h"
#include "schema/server_config.h"
#include "tze/tze_string.h"

namespace {

// One count(*) as a 32-bit integer, with up to two bound text parameters. No row leaves 0.
int count_rows(_DB_InstanceRecord* conn, const char16_t* sql, int* count, const char16_t* p1 = nullptr,
               const char16_t* p2 = nullptr) {
  // Clearing the old error and zeroing the count come before the first step that can fail, so a
  // failed statement leaves 0 in *count and not the caller's earlier value.
  db_clear_tze_error(conn);
  *count = 0;
  SQLINTEGER value = 0;
  SQLLEN ind = 0;
  _DB_CliRecord rec;
  db_cli_init(conn, &rec);
  int status = db_cli_prepare_stmt(&rec, sql);
  // Parameters are bound in argument order, p1 to the first question mark and p2 to the second,
  // and a null one is skipped. The binding takes the address of the text, so the strings must stay
  // alive until the statement has run.
  for (const char16_t* p : {p1, p2}) {
    if (status == 0 && p != nullptr) {
      // An empty text has length 0; its column size is raised to 1, since ODBC drivers may refuse
      // a varchar parameter of size 0.
      SQLULEN units = TZS_wstrlen(p);
      status = db_cli_bind_by_pos(&rec, SQL_C_WCHAR, SQL_WVARCHAR, units > 0 ? units : 1,
                                  const_cast<char16_t*>(p), SQLLEN(units + 1), nullptr);
    }
  }
  if (status == 0) status = db_cli_define_by_pos(&rec, SQL_C_SLONG, &value, sizeof value, &ind);
  if (status == 0) status = db_cli_execute_stmt(&rec, 1);
  // 100 is ODBC's SQL_NO_DATA. The fetch is still tried, and its end-of-rows code -4 turns into
  // success with the count left at 0.
  if (status == 0 || status == 100) {
    status = db_cli_fetch(&rec);
    if (status == 0 && ind != SQL_NULL_DATA) *count = int(value);
    if (status == -4) status = 0;
  }
  if (status != 0) {
    // The diagnostics come out of rec, so they are saved before db_cli_free. A missing table and a
    // lost connection keep their own codes for the caller; other failures become TZE_DBMS_ERROR.
    db_cli_set_xerr(conn, &rec);
    if (status != TZE_TABLE_NOEXIST && status != TZE_DBMS_CONNECTION_LOST) status = TZE_DBMS_ERROR;
  }
  db_cli_free(&rec);
  return status;
}

// True for "a" followed by digits that are not all zero: "a123" and "a007" match, while "a", "a0"
// and "a123x" do not. An empty name fails the first test, so name[1] is not read past its end.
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
  char16_t owner[33 * 2] = {0}, table[161 * 2] = {0};
  SQLLEN i1 = 0, i2 = 0;
  _DB_CliRecord rec;
  db_cli_init(conn, &rec);
  // The join yields one row per live geometry column, so HAVING count(*) = 1 keeps tables with a
  // single one. Relation kinds r and p are ordinary and partitioned tables, which leaves views
  // out. The backslash makes the underscore literal: a schema "pg_x" is excluded, "pgdata" is not.
  int status = db_cli_prepare_stmt(
      &rec,
      u"SELECT n.nspname::varchar(63), c.relname::varchar(160) FROM pg_catalog.pg_class c "
      u"JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace "
      u"JOIN pg_catalog.pg_attribute a ON a.attrelid = c.oid AND a.attnum > 0 AND NOT a.attisdropped "
      u"WHERE c.relkind IN ('r', 'p') AND a.atttypid = 'geometry'::regtype "
      u"AND n.nspname NOT IN ('pg_catalog', 'information_schema', 'tze') AND n.nspname NOT LIKE 'pg\\_%' "
      u"AND NOT EXISTS (SELECT 1 FROM tze.layers l WHERE l.owner = n.nspname AND l.table_name = c.relname) "
      u"GROUP BY n.nspname, c.relname HAVING count(*) = 1");
  if (status == 0) status = db_cli_define_by_pos(&rec, SQL_C_WCHAR, owner, 64, &i1);
  if (status == 0) status = db_cli_define_by_pos(&rec, SQL_C_WCHAR, table, 320, &i2);
  if (status == 0) status = db_cli_execute_stmt(&rec, 1);
  // The loop runs until the fetch returns something other than 0: -4 after the last row, or an
  // error. The adds-table rule is applied here to the fetched name, not in the SQL.
  while (status == 0) {
    status = db_cli_fetch(&rec);
    if (status == 0 && !is_adds_table_name(table)) ++*added;
  }
  if (status == -4 || status == 100) status = 0;
  if (status != 0) {
    db_cli_set_xerr(conn, &rec);
    if (status != TZE_TABLE_NOEXIST && status != TZE_DBMS_CONNECTION_LOST) status = TZE_DBMS_ERROR;
  }
  db_cli_free(&rec);
  return status;
}

// The failure of a status statement: diagnostics into the extended error, two log lines.
void log_status_failure(_DB_InstanceRecord* conn, _DB_CliRecord* rec, const char* fn) {
  db_cli_set_xerr(conn, rec);
  TZS_print_tzeerr(conn->errlog, 0, "%s: %d, %U\n%s: %U\n", fn, rec->native_code, rec->sqlstate, fn, rec->message);
}

}  // namespace

extern "C" {

int DB_instance_init(_DB_InstanceRecord** connp, _DB_ServerConfigRecord* config) {
  if (connp == nullptr || *connp == nullptr || config == nullptr) return TZE_INVALID_POINTER;
  _DB_InstanceRecord* conn = *connp;
  // The pointer is stored, not a copy of the record, so the connection keeps reading the caller's
  // configuration.
  conn->server_config = config;
  conn->autocommit_interval = config->AUTOCOMMIT;
  if (config->AUTOCOMMIT != 0) {
    // A failure here returns with the configuration and the interval already set but none of the
    // fields below copied.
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
  // The shared state answers its mode query with 2, which always switches the instance lock off.
  conn->instance_lock_off = 1;
  return 0;
}

int DB_instance_get_layer_count(_DB_InstanceRecord* conn, int* count) {
  int status = count_rows(conn, u"SELECT count(*)::int FROM tze.layers", count);
  // With auto-registration off the registered rows are the whole answer, and the catalog query is
  // not run.
  if (status != 0 || conn->auto_registration_off) return status;
  int added = 0;
  status = count_unregistered(conn, &added);
  // The unregistered tables are added after a complete scan; if the scan fails, *count still holds
  // the registered rows alone.
  if (status == 0) *count += added;
  return status;
}

int DB_instance_get_metadata_count(_DB_InstanceRecord* conn, const char16_t* where_clause, int* count) {
  std::u16string clause;
  if (where_clause != nullptr) {
    const char16_t* p = where_clause;
    while (*p == u' ' || *p == u'\t' || *p == u'\n' || *p == u'\r') ++p;
    // The character after "where" must be a blank or a parenthesis, so a condition on a column
    // named "whereabouts" keeps its first word. It is read after five characters have matched,
    // hence inside the string. "WHERE  object_owner = 'bob'" becomes "object_owner = 'bob'".
    if (TZS_wa_strncasecmp(p, "where", 5) == 0 && (p[5] == u' ' || p[5] == u'\t' || p[5] == u'\n' || p[5] == u'(')) {
      p += 5;
      while (*p == u' ' || *p == u'\t' || *p == u'\n' || *p == u'\r') ++p;
    }
    // A null clause, blanks alone, or "where " with nothing behind it leave this empty, and then
    // the whole table is counted.
    clause = p;
  }
  std::u16string sql = u"SELECT count(*)::int FROM tze.metadata";
  // The clause is the caller's SQL by nature; parentheses keep it one condition, and a prepared
  // statement refuses a second statement behind it.
  if (!clause.empty()) sql += u" WHERE (" + clause + u")";
  return count_rows(conn, sql.c_str(), count);
}

int DB_instance_get_metadata_count_by_table(_DB_InstanceRecord* conn, const char16_t* object_name, int* count) {
  if (object_name == nullptr) return TZE_INVALID_POINTER;
  std::u16string owner, table;
  // Splits owner from table at the last dot, with the double quote given as the quoting character:
  // "bob.rivers" gives owner "bob" and table "rivers". Without a dot the owner is the connection's
  // current user.
  const char16_t* dot = TZS_dstrrchr(object_name, u'.', u'"', u'"');
  if (dot != nullptr) {
    owner.assign(object_name, size_t(dot - object_name));
    table = dot + 1;
  } else {
    owner = conn->current_user;
    table = object_name;
  }
  // The length test keeps a lone quote from counting as both ends, which would make size() - 2
  // wrap around.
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
  db_clear_tze_error(conn);
  *status_out = 0;
  SQLINTEGER value = 0;
  SQLLEN ind = 0;
  _DB_CliRecord rec;
  db_cli_init(conn, &rec);
  int status = db_cli_prepare_stmt(&rec, u"SELECT num_prop_value FROM tze.server_config WHERE prop_name = 'STATUS'");
  if (status == 0) status = db_cli_define_by_pos(&rec, SQL_C_SLONG, &value, sizeof value, &ind);
  if (status == 0) status = db_cli_execute_stmt(&rec, 1);
  if (status == 0 || status == 100) {
    status = db_cli_fetch(&rec);
    // A NULL value reads as status 1, the same answer as a missing row below.
    if (status == 0) *status_out = ind == SQL_NULL_DATA ? 1 : int(value);
    if (status == -4) {
      *status_out = 1;
      status = 0;
    }
  }
  // A missing table is returned as it is, unlogged and with *status_out still 0; the caller tells
  // it by the code.
  if (status != 0 && status != TZE_TABLE_NOEXIST) {
    log_status_failure(conn, &rec, "DB_instance_get_status");
    // The record is asked as well as the code, because a lost connection may surface as another
    // error. This must precede db_cli_free.
    if (db_cli_connection_failed(&rec) || status == TZE_DBMS_CONNECTION_LOST) {
      *status_out = 3;
      status = TZE_DBMS_CONNECTION_LOST;
    } else {
      status = TZE_DBMS_ERROR;
    }
  }
  db_cli_free(&rec);
  return status;
}

int DB_instance_set_status(_DB_InstanceRecord* conn, int value) {
  // The statement is bound to this local's address and reads it at execution, so it must outlive
  // db_cli_execute_stmt.
  SQLINTEGER v = value;
  _DB_CliRecord rec;
  db_cli_init(conn, &rec);
  int status = db_cli_prepare_stmt(&rec, u"UPDATE tze.server_config SET num_prop_value = ? WHERE prop_name = 'STATUS'");
  if (status == 0) status = db_cli_bind_by_pos(&rec, SQL_C_SLONG, SQL_INTEGER, 0, &v, 0, nullptr);
  if (status == 0) status = db_cli_execute_stmt(&rec, 1);
  // An UPDATE that matches no row returns SQL_NO_DATA (100). That counts as success: the STATUS
  // row is not created, and a later read still gives 1.
  if (status == 100) status = 0;
  if (status == TZE_TABLE_NOEXIST) {
    TZS_print_tzeerr(conn->errlog, 0, "DB_instance_set_status()\nSERVER_CONFIG table does not exist.\n");
    db_cli_free(&rec);
    return TZE_INSTANCE_NOT_AVAILABLE;
  }
  if (status != 0) {
    log_status_failure(conn, &rec, "DB_instance_set_status");
    db_cli_free(&rec);
    return TZE_DBMS_ERROR;
  }
  db_cli_free(&rec);
  // The update takes effect for other sessions with this commit, whose result is the function's
  // result. The error paths above return without committing.
  return db_commit_ddlsql(conn);
}
}
