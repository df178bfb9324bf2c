// transactions.cpp: the commit and rollback rules of the primary connection and the autocommit counting
// of user transactions. The transaction words live in the connection record.
#include "catalog/transactions.h"

#include <cstdlib>

#include "core/error_report.h"
#include "core/raw_statements.h"
#include "schema/dbtune.h"
#include "tze/tze_errors.h"
#include "tze/tze_string.h"

namespace {

// Outside a user transaction the step is ignored and the work is committed at once. Inside one,
// the step is added to op_counter and a commit follows only when the counter reaches the interval;
// an interval of zero or less means no batch commits. With interval 3 and step 2, the first call
// leaves 2 and returns 0, the second reaches 4 and commits.
int count_operation(_DB_InstanceRecord* conn, int step) {
  if (!conn->user_trans) return db_commit_ddlsql(conn);
  if (conn->autocommit_interval <= 0) return 0;
  conn->op_counter += step;
  if (conn->op_counter < conn->autocommit_interval) return 0;
  // The excess over the interval (4 against 3) is dropped, and counting starts afresh even if the
  // commit fails.
  conn->op_counter = 0;
  return db_commit_ddlsql(conn);
}

}  // namespace

extern "C" {

// Ends whatever is pending so that the update begins on a fresh transaction; inside a user
// transaction that would make the user's work permanent too early.
int DB_trans_updt_start(_DB_InstanceRecord* conn) { return conn->user_trans ? 0 : db_commit_ddlsql(conn); }
int DB_trans_def_start(_DB_InstanceRecord* conn) { return DB_trans_updt_start(conn); }
int DB_trans_defwr_start(_DB_InstanceRecord* conn) { return DB_trans_updt_start(conn); }

int DB_trans_updt_commit(_DB_InstanceRecord* conn) { return conn->user_trans ? 0 : db_commit_ddlsql(conn); }

int DB_trans_def_commit(_DB_InstanceRecord* conn) {
  // The old error is cleared even when an open user transaction turns the commit below into a
  // no-op.
  conn->xerr.code = 0;
  return DB_trans_updt_commit(conn);
}

int DB_trans_updt_rollback(_DB_InstanceRecord* conn) {
  // A connection whose open failed half way has no server session to roll back.
  if (conn->user_trans || !conn->ready) return 0;
  return db_rollback_ddlsql(conn);
}
int DB_trans_def_rollback(_DB_InstanceRecord* conn) { return DB_trans_updt_rollback(conn); }

int DB_trans_user_start(_DB_InstanceRecord* conn) {
  if (conn->user_trans) {
    // Starts do not nest: a second one only restarts the batch count, so a single commit or
    // rollback ends the transaction.
    conn->op_counter = 0;
    return 0;
  }
  // Earlier work is committed first, so a later user rollback cannot undo it. If this fails,
  // user_trans stays 0 and the caller gets the code.
  int status = db_commit_ddlsql(conn);
  if (status == 0) {
    conn->user_trans = 1;
    conn->op_counter = 0;
  }
  return status;
}

int DB_trans_user_commit(_DB_InstanceRecord* conn) {
  // The flag must be cleared first, since DB_trans_updt_commit does nothing while it is set. It
  // stays cleared even if the commit fails.
  conn->user_trans = 0;
  int status = DB_trans_updt_commit(conn);
  conn->op_counter = 0;
  return status;
}

int DB_trans_user_rollback(_DB_InstanceRecord* conn) {
  // Cleared first for the same reason as in the commit: DB_trans_updt_rollback skips the rollback
  // while the flag is set.
  conn->user_trans = 0;
  int status = DB_trans_updt_rollback(conn);
  conn->op_counter = 0;
  return status;
}

int DB_trans_set_autocommit(_DB_InstanceRecord* conn, int32_t interval) {
  // Autocommit is always off: the layer begins every transaction itself (stmt_api.h).
  conn->autocommit_interval = interval;
  return 0;
}

int DB_trans_get_autocommit(_DB_InstanceRecord* conn, int32_t* interval) {
  *interval = conn->autocommit_interval;
  return 0;
}

int DB_trans_auto_commit_control(_DB_InstanceRecord* conn) { return count_operation(conn, 1); }
// Counts as two operations, so with an interval of 2 a single versioned update commits by itself
// inside a user transaction.
int db_commit_versioned_update(_DB_InstanceRecord* conn) { return count_operation(conn, 2); }

// Only counts; an answer of 1 tells the caller that a commit is due and must be made by the
// caller. It does not look at user_trans, so it also counts outside a user transaction. Interval 3
// answers 0, 0, 1.
int db_auto_commit_buffers(_DB_InstanceRecord* conn) {
  if (conn->autocommit_interval <= 0) return 0;
  if (++conn->op_counter < conn->autocommit_interval) return 0;
  conn->op_counter = 0;
  return 1;
}

int db_is_user_trans(_DB_InstanceRecord* conn) { return conn->user_trans; }

// Commits even inside a user transaction, leaving user_trans and op_counter as they are.
int DB_trans_release_requests(_DB_InstanceRecord* conn) { return db_commit_ddlsql(conn); }
int db_release_layer_requests(_DB_InstanceRecord* conn) { return db_commit_ddlsql(conn); }

// Unlike DB_trans_updt_rollback, this rolls back whatever user_trans and ready say, and it leaves
// user_trans set.
int S_rollback_trans(_DB_InstanceRecord* conn) {
  int status = db_rollback_ddlsql(conn);
  if (status != 0) {
    TZS_print_tzeerr(conn->errlog, 0, "S_rollback_trans Rollback Error.\n");
    conn->xerr.code = TZE_DBMS_ERROR;
    return TZE_DBMS_ERROR;
  }
  return 0;
}

int DB_trans_set_rollback_notifier(int32_t value) { return value; }

int DB_trans_set_compress_mode(_DB_InstanceRecord* conn, int32_t mode) {
  if (mode != 0) {
    // Exclusive locking during a compress is asked for by the DEFAULTS keyword alone, its value as stored.
    auto* config = static_cast<_DB_LayerConfigRecord*>(std::calloc(1, sizeof(_DB_LayerConfigRecord)));
    if (config == nullptr) return TZE_OUT_OF_SVMEM;
    int status = db_read_layer_config(conn, config, u"DEFAULTS");
    // The flag is only ever raised here: with any other keyword value an earlier 1 stays 1, and
    // only a call with mode 0 clears it.
    if (status == 0 && config->marker >= 100 && TZS_wstrcmp(config->USE_EXCLUSIVE_LOCKING, u"TRUE") == 0)
      conn->compress_mode = 1;
    std::free(config);
    return status;
  }
  conn->compress_mode = 0;
  int status = db_execute_ddlsql(conn,
                                 u"DELETE FROM tze.state_lineages WHERE lineage_name NOT IN "
                                 u"(SELECT s.lineage_name FROM tze.states s)",
                                 1, DB_DDL_COMMIT);
  // 100 is the no-data answer of a DELETE that found no orphaned lineage, which counts as success.
  return status == 100 || status == 1 ? 0 : status;
}
}
