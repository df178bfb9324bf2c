// pg_read_diag.cpp: a handle's condition as the layer reads it: the last failure of a statement or a connection,
// translated into the layer's SQLSTATE and native code. Above the connection and its statements: it asks the
// catalogue through a statement whether a violated name is a constraint.
#include <algorithm>
#include <string>

#include "core/pg_diag.h"
#include "core/stmt_api.h"
#include "pg_internal.h"
#include "tze/tze_string.h"

namespace {

using u16 = std::u16string;

// Is `name` a constraint (as opposed to a plain unique index)? Asked on the failing connection.
int lookup_constraint(SQLHDBC dbc, const u16& name) {
  if (dbc == SQL_NULL_HDBC || name.empty()) return 1;
  SQLHSTMT st = SQL_NULL_HSTMT;
  if (db_stmt_alloc(dbc, &st) != SQL_SUCCESS) return 1;
  int result = 1;
  u16 n = name;
  SQLINTEGER count = 1;
  SQLLEN ind = 0;
  if (db_stmt_prepare(st, u"SELECT count(*)::integer FROM pg_constraint WHERE conname = ?") == SQL_SUCCESS &&
      db_stmt_set_attr(st, DB_ATTR_WHOLE_RESULT, 1) == SQL_SUCCESS &&
      db_stmt_bind_param(st, 1, SQL_PARAM_INPUT, SQL_C_WCHAR, SQL_WVARCHAR, 128, 0, n.data(),
                         SQLLEN((n.size() + 1) * 2), nullptr) == SQL_SUCCESS &&
      db_stmt_bind_col(st, 1, SQL_C_SLONG, &count, 0, &ind) == SQL_SUCCESS && SQL_SUCCEEDED(db_stmt_execute(st)) &&
      SQL_SUCCEEDED(db_stmt_fetch(st)))
    result = count > 0;
  db_stmt_free(st);
  return result;
}

}  // namespace

int db_pg_diag(SQLHDBC conn, SQLHSTMT stmt, DB_PgDiag* out) {
  *out = DB_PgDiag{};
  bool has = false;
  if (stmt != nullptr) {
    has = stmt->has_diag;
    if (has) *out = stmt->diag;
    if (conn == nullptr) conn = stmt->conn;
  } else if (conn != nullptr) {
    has = conn->has_diag;
    if (has) *out = conn->diag;
  }
  // A dead connection reads as lost whatever the last condition said.
  if (conn != nullptr && conn->lost) {
    if (!has) *out = conn->diag;
    out->lost = true;
    has = true;
  }
  return has ? 1 : 0;
}

extern "C" {

SQLRETURN db_pg_read_diag(SQLHDBC dbc, SQLHSTMT stmt, int connect, char16_t* state, int* native, char16_t* message,
                          int message_units, char16_t* original_state) {
  state[0] = 0;
  *native = 0;
  if (message != nullptr && message_units > 0) message[0] = 0;
  if (original_state != nullptr) original_state[0] = 0;
  if (dbc == SQL_NULL_HDBC && stmt == SQL_NULL_HSTMT) return SQL_INVALID_HANDLE;
  DB_PgDiag d;
  if (!db_pg_diag(dbc, stmt, &d)) return SQL_NO_DATA;
  u16 st(d.sqlstate);
  // A dead connection is a lost connection whatever the condition says.
  if (d.lost && !connect && st.compare(0, 2, u"08") != 0 && st.compare(0, 3, u"57P") != 0) st = u"08S01";
  DB_PgStmtClass cls{};
  cls.kind = d.kind;
  std::copy_n(d.target, 64, cls.target);
  int is_constraint = 1;
  if (st == u"23505" && !d.lost)
    is_constraint = lookup_constraint(dbc != SQL_NULL_HDBC ? dbc : db_stmt_conn(stmt), d.constraint);
  db_pg_diag_translate(st.c_str(), d.message.c_str(), &cls, connect, is_constraint, state, native);
  if (original_state != nullptr) {
    TZS_wstrncpy(original_state, st.c_str(), 5);
    original_state[5] = 0;
  }
  if (message != nullptr && message_units > 0) {
    TZS_wstrncpy(message, d.message.c_str(), size_t(message_units - 1));
    message[message_units - 1] = 0;
  }
  return SQL_SUCCESS;
}
}
