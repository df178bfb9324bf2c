// keyset_tables.cpp: the connection's keyset table made, its ids handed out, a keyset's rows deleted and the
// table dropped (see keyset_tables.h).
#include "catalog/keyset_tables.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "core/object_naming.h"
#include "core/raw_statements.h"
#include "catalog/transactions.h"
#include "core/statement.h"
#include "schema/dbtune.h"
#include "tze/tze_errlog.h"
#include "tze/tze_errors.h"
#include "tze/tze_string.h"

namespace {

bool has_table(const _DB_InstanceRecord* conn) {
  return conn->keyset != nullptr && conn->keyset->table_name[0] != 0;
}

void log_dbms_error(_DB_InstanceRecord* conn) {
  TZS_print_tzeerr(conn->errlog, 1, "DBMS error code: %d\n%U\n%U\n ", conn->xerr.native_code, conn->xerr.message,
                   conn->xerr.detail);
}

// The stored name as one quoted identifier; it stays unqualified, so it names the session's temporary table.
std::u16string quoted(const char16_t* name) { return u"\"" + std::u16string(name) + u"\""; }

void forget(_DB_KeysetRecord* k) {
  std::free(k->outstanding);
  k->outstanding = nullptr;
  k->outstanding_count = k->outstanding_cap = 0;
  k->next_id = 0;
  k->table_name[0] = 0;
}

}  // namespace

extern "C" {

int DB_keysettable_create(_DB_InstanceRecord* conn, char16_t* name) {
  if (name == nullptr) return TZE_FAILURE;
  if (conn == nullptr) return TZE_INVALID_POINTER;
  if (has_table(conn)) {
    TZS_wstrcpy(name, conn->keyset->table_name);
    return 0;
  }
  _DB_LogfileConfigRecord config;
  std::memset(&config, 0, sizeof config);
  int status = db_read_logfile_config(conn, &config, u"LOGFILE_DEFAULTS");
  if (status != 0) return status;
  char16_t sql_name[DB_SQL_NAME_LEN];
  if ((status = db_make_keyset_table_name(conn, sql_name)) != 0) return status;
  // The name clients see and give back is the bare one; the builder's SQL form is quoted.
  const std::u16string bare = db_name_client(db_name_exact(conn, sql_name));
  const char16_t* table = bare.c_str();
  if (conn->keyset == nullptr) {
    conn->keyset = static_cast<_DB_KeysetRecord*>(std::calloc(1, sizeof(_DB_KeysetRecord)));
    if (conn->keyset == nullptr) return TZE_OUT_OF_SVMEM;
  }
  const std::u16string t = sql_name;
  // A creation that failed half-way left what it made in the session: a retry makes only the rest.
  status = db_execute_ddlsql(conn,
                             (u"CREATE TEMP TABLE IF NOT EXISTS " + t +
                              u" (keyset_id INTEGER NOT NULL, long_val INTEGER, str_val VARCHAR(255), "
                              u"dbl_val DOUBLE PRECISION, date_val TIMESTAMP(0) WITHOUT TIME ZONE) " +
                              config.LD_STORAGE)
                                 .c_str(),
                             1, DB_DDL_COMMIT);
  if (status != 0) {
    // The first index then fails on the missing table, and its code is the answer.
    TZS_print_tzeerr(conn->errlog, 1, "Unable to create keyset table %U, error = %d.\n ", table, status);
    log_dbms_error(conn);
  }
  static const char16_t* const kColumns[] = {u"long_val", u"str_val", u"dbl_val", u"date_val"};
  for (int i = 0; i < 4; ++i) {
    const std::u16string index = quoted((bare + u"_idx" + char16_t(u'1' + i)).c_str());
    status = db_execute_ddlsql(
        conn, (u"CREATE INDEX IF NOT EXISTS " + index + u" ON " + t + u" (" + kColumns[i] + u")").c_str(), 1,
        DB_DDL_COMMIT);
    if (status != 0) return status;
  }
  forget(conn->keyset);
  conn->keyset->next_id = 1;
  TZS_wstrcpy(conn->keyset->table_name, table);
  TZS_wstrcpy(name, table);
  return 0;
}

int DB_keysettable_get_keyset_id(_DB_InstanceRecord* conn, int32_t* id) {
  if (conn == nullptr || id == nullptr) return TZE_INVALID_POINTER;
  if (!has_table(conn)) return TZE_KEYSET_TABLE_NOEXIST;
  _DB_KeysetRecord* k = conn->keyset;
  if (k->outstanding_count == k->outstanding_cap) {
    const int cap = k->outstanding_cap > 0 ? k->outstanding_cap * 2 : 16;
    auto* grown = static_cast<int32_t*>(std::realloc(k->outstanding, sizeof(int32_t) * size_t(cap)));
    if (grown == nullptr) return TZE_OUT_OF_SVMEM;
    k->outstanding = grown;
    k->outstanding_cap = cap;
  }
  *id = k->next_id++;
  k->outstanding[k->outstanding_count++] = *id;
  return 0;
}

int DB_keysettable_delete_keyset(_DB_InstanceRecord* conn, int32_t id) {
  if (conn == nullptr) return TZE_INVALID_POINTER;
  if (!has_table(conn)) return TZE_KEYSET_TABLE_NOEXIST;
  _DB_KeysetRecord* k = conn->keyset;
  if (k->outstanding_count == 0) return 0;
  db::Statement st(conn);
  st.prepare(u"DELETE FROM " + quoted(k->table_name) + u" WHERE keyset_id = ?");
  st.bind(id);
  if (st.execute() != 0) {
    log_dbms_error(conn);
    return conn->xerr.code == TZE_DBMS_CONNECTION_LOST ? TZE_DBMS_CONNECTION_LOST : TZE_DBMS_ERROR;
  }
  // Committed before the answer (inside a user transaction, with it): the id is forgotten only once its rows are
  // gone for good, so a failed commit (logged by it) leaves it to be deleted again.
  if (int status = DB_trans_updt_commit(conn)) return status;
  for (int i = 0; i < k->outstanding_count; ++i) {
    if (k->outstanding[i] != id) continue;
    std::memmove(&k->outstanding[i], &k->outstanding[i + 1], sizeof(int32_t) * size_t(k->outstanding_count - i - 1));
    --k->outstanding_count;
    break;
  }
  return 0;
}

int DB_keysettable_remove(_DB_InstanceRecord* conn, const char16_t* name) {
  if (name == nullptr || name[0] == 0) return TZE_FAILURE;
  if (conn == nullptr) return TZE_INVALID_POINTER;
  if (!has_table(conn)) return TZE_KEYSET_TABLE_NOEXIST;
  // Only the connection's own keyset table: any other name would drop whatever table the user may drop.
  if (!db_name_equal(conn, name, conn->keyset->table_name)) return TZE_INVALID_PARAM_VALUE;
  const char16_t* table = conn->keyset->table_name;
  int status = db_execute_ddlsql(conn, (u"DROP TABLE " + quoted(table)).c_str(), 1, DB_DDL_COMMIT);
  if (status != 0) {
    TZS_print_tzeerr(conn->errlog, 1, "Unable to drop keyset table %U, error = %d.\n ", table, status);
    log_dbms_error(conn);
  }
  forget(conn->keyset);
  return 0;
}

void db_keyset_release(_DB_InstanceRecord* conn) {
  if (conn == nullptr || conn->keyset == nullptr) return;
  if (has_table(conn) && conn->ready) {
    char16_t name[DB_KEYSET_NAME_LEN];
    TZS_wstrcpy(name, conn->keyset->table_name);
    DB_keysettable_remove(conn, name);
  }
  forget(conn->keyset);
  std::free(conn->keyset);
  conn->keyset = nullptr;
}
}
