// connection_end.cpp: what commits a session's connections through the raw statements: their close (kept for the
// next client of the login or not) and the end of the phase in which the primary stands in for the secondary.
// Below it, connect.cpp opens, probes and releases the connections and commits nothing itself.
#include "core/connect.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "core/raw_statements.h"
#include "core/stmt_api.h"
#include "tze/tze_errors.h"

extern "C" {

int db_secondary_on_primary(_DB_InstanceRecord* conn, int on) {
  if (conn == nullptr) return TZE_INVALID_POINTER;
  if (on == 0) {
    if (!conn->secondary_on_primary) return 0;
    conn->secondary_on_primary = 0;
    // The phase's work committed as it went; what a step left open ends here, before the setting goes.
    int status = db_commit_ddlsql(conn);
    db_conn_set_begin_command(conn->primary.hdbc, nullptr);
    return status == 1 ? 0 : status;
  }
  if (conn->secondary.hdbc != SQL_NULL_HDBC || conn->primary.hdbc == SQL_NULL_HDBC) return 0;
  // The phase's transactions start fresh and wait on locks as the secondary's would. Should the commit fail
  // (a lost connection), the phase still holds: its work fails there rather than open another connection.
  int status = db_commit_ddlsql(conn);
  const std::string wait = db_secondary_lock_wait_text();
  db_conn_set_begin_command(conn->primary.hdbc, wait.c_str());
  conn->secondary_on_primary = 1;
  return status == 1 ? 0 : status;
}
_DB_OdbcErrorRecord db_disconnect(_DB_InstanceRecord* conn) {
  _DB_OdbcErrorRecord result;
  std::memset(&result, 0, sizeof result);
  bool commit_failed = false;
  // A failed commit still ends the transaction and closes the connection: leaving it open would keep
  // its locks and report the close as a success.
  auto close_pair = [&](_DB_HandlePair* pair, bool secondary) {
    if (pair->hdbc == SQL_NULL_HDBC) return;
    int status = secondary ? db_commit_ddlsql2(conn) : db_commit_ddlsql(conn);
    if (status != 0) {
      commit_failed = true;
      db_conn_end_tran(pair->hdbc, 0);
    }
    db_conn_free(pair->hdbc);
    pair->hdbc = SQL_NULL_HDBC;
  };
  close_pair(&conn->primary, false);
  close_pair(&conn->secondary, true);
  conn->current = conn->primary;
  if (commit_failed) result.code = TZE_DBMS_ERROR;
  return result;
}

int db_disconnect_keeping(_DB_InstanceRecord* conn, DB_KeptConnections* kept) {
  std::memset(kept, 0, sizeof *kept);
  SQLHDBC primary = conn->primary.hdbc;
  bool ok = primary != SQL_NULL_HDBC && conn->current.hdbc == primary && !db_conn_lost(primary);
  // The end commits what the client left, as the close does; a commit that fails keeps nothing.
  ok = ok && db_commit_ddlsql(conn) == 0;
  if (ok && conn->secondary.hdbc != SQL_NULL_HDBC) ok = db_commit_ddlsql2(conn) == 0;
  ok = ok && db_conn_reset(primary) == SQL_SUCCESS;
  if (ok && conn->secondary.hdbc != SQL_NULL_HDBC) ok = db_conn_reset(conn->secondary.hdbc) == SQL_SUCCESS;
  if (ok) {
    std::snprintf(kept->database, sizeof kept->database, "%s", db_conn_database(primary));
    std::snprintf(kept->user, sizeof kept->user, "%s", db_conn_user(primary));
    kept->primary = db_conn_detach(primary);
    conn->primary.hdbc = conn->current.hdbc = SQL_NULL_HDBC;
    if (conn->secondary.hdbc != SQL_NULL_HDBC) {
      kept->secondary = db_conn_detach(conn->secondary.hdbc);
      conn->secondary.hdbc = SQL_NULL_HDBC;
      ok = kept->secondary != nullptr;
    }
    ok = ok && kept->primary != nullptr;
  }
  if (ok) return 0;
  db_kept_close(kept);
  if (conn->primary.hdbc != SQL_NULL_HDBC) {
    conn->current = conn->primary;
    db_disconnect(conn);
  }
  db_release_handles(conn);
  return TZE_DBMS_ERROR;
}

}
