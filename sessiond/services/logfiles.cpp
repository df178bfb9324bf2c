// logfiles.cpp: the log-file workers (see logfiles.h). Most forward to the database layer's log files and keep
// its extended error for the client; the older name- and descriptor-based forms build or read the record first.
#include "services/logfiles.h"

#include <cstring>

#include "catalog/transactions.h"
#include "core/layer_record.h"
#include "features/layer_envelope.h"
#include "features/logfile_interface.h"
#include "server/request_errors.h"
#include "services/worker_common.h"
#include "tze/tze_errors.h"
#include "tze/tze_string.h"

namespace {

// A database-layer code as a worker answers it: the extended error kept on failure.
int kept(srvr_info* server, int code) { return code != 0 ? sv_keep_xerr(server, code) : 0; }

// The layer of table (its first one) in the session user's default schema.
int table_layer(srvr_info* server, const char16_t* table, const char16_t* column, _DB_LayerRecord** layer) {
  // A null column goes on as empty text, so open_logfile can ask by table alone while
  // log_calculate_envelope passes the column kept in the log's record.
  return DB_layer_get_info_by_table_name(server->conn, nullptr, table, column != nullptr ? column : u"",
                                         server->user_name, layer);
}

}  // namespace

extern "C" {

int log_create(srvr_info* server, _TZ_LogInfo* info) { return kept(server, DB_log_create(server->conn, info)); }

int log_delete(srvr_info* server, const char16_t* name) { return kept(server, DB_log_delete(server->conn, name)); }

int log_alter(srvr_info* server, _TZ_LogInfo* info) { return kept(server, DB_log_alter(server->conn, info)); }

int log_get_by_name(srvr_info* server, const char16_t* name, _TZ_LogInfo* out) {
  return kept(server, DB_log_get_by_name(server->conn, name, out));
}

int log_get_by_owner(srvr_info* server, const char16_t* owner, _TZ_LogInfo** out, int* count) {
  return kept(server, DB_log_get_by_owner(server->conn, owner, out, count));
}

// The third argument is unnamed and ignored: the list is selected by table alone, whatever column
// the caller gives.
int log_get_by_table(srvr_info* server, const char16_t* table, const char16_t*, _TZ_LogInfo** out, int* count) {
  return kept(server, DB_log_get_by_table(server->conn, nullptr, table, out, count));
}

int log_get_open_loginfo(srvr_info* server, int descriptor, _TZ_LogInfo* out) {
  return kept(server, DB_log_get_by_fdes(server->conn, descriptor, out));
}

int log_get_id_list(srvr_info* server, int descriptor, int maximum, int* count, int32_t* ids) {
  *count = 0;
  // TZE_FINISHED goes back to the caller as it is, without passing through kept, so reaching the
  // end of the ids does not record an extended error. Every other non-zero code does.
  int rc = DB_log_get_id_list(server->conn, descriptor, maximum, ids, count);
  return rc == TZE_FINISHED ? rc : kept(server, rc);
}

int log_delete_id_list(srvr_info* server, int descriptor, const int32_t* ids, int count) {
  return kept(server, DB_log_delete_id_list(server->conn, descriptor, ids, count));
}

int log_id_list(srvr_info* server, int descriptor, const int32_t* ids, int count) {
  return kept(server, DB_log_add_id_list(server->conn, descriptor, ids, count));
}

int close_logfile(srvr_info* server, int descriptor) { return kept(server, DB_log_close(server->conn, descriptor)); }

int log_copy(srvr_info* server, const char16_t* source, const char16_t* target) {
  return kept(server, DB_log_copy(server->conn, source, target));
}

int make_log_name(srvr_info* server, char16_t* out) { return kept(server, DB_log_make_name(server->conn, out)); }

int log_grant_access(srvr_info* server, const char16_t* owner, const char16_t* grantee) {
  return kept(server, DB_log_grant_access(server->conn, owner, grantee));
}

int log_revoke_access(srvr_info* server, const char16_t* owner, const char16_t* grantee) {
  return kept(server, DB_log_revoke_access(server->conn, owner, grantee));
}

// Only the name in info is used. The count runs on the record read back from the database, so
// stale or partly filled fields in the caller's copy cannot affect it.
int log_count_ids(srvr_info* server, const _TZ_LogInfo* info, int* count) {
  *count = 0;
  _TZ_LogInfo stored{};
  int rc = DB_log_get_by_name(server->conn, info->name, &stored);
  if (rc == 0) rc = DB_log_count(server->conn, &stored, count);
  return kept(server, rc);
}

int log_open_by_loginfo(srvr_info* server, _TZ_LogInfo* info, int mode, int* descriptor) {
  *descriptor = 0;
  int rc = DB_log_open(server->conn, info, mode, descriptor);
  // Once the open succeeds, the record is read again through the new descriptor, so info ends up
  // describing the log file as it is open, not as the caller filled it in.
  if (rc == 0) rc = DB_log_get_by_fdes(server->conn, *descriptor, info);
  return kept(server, rc);
}

// table works in both directions: for write and create it names the table whose layer the log file
// selects from, and for append it receives the stored target. The caller's buffer must therefore
// hold TZ_LOGNAME_LEN characters in append mode.
int open_logfile(srvr_info* server, const char16_t* name, char16_t* table, int mode, int persistent,
                 int* descriptor) {
  *descriptor = 0;
  _TZ_LogInfo log{};
  TZS_wstrlcpy(log.name, name, TZ_LOGNAME_LEN);
  // Only the value 1 asks for a persistent log file; any other value sets just the layer flag.
  log.flags = persistent == 1 ? TZ_LOG_LAYER | TZ_LOG_PERSISTENT : TZ_LOG_LAYER;
  // Write and create need a target, so the table's layer is looked up first, and a failed lookup
  // returns before any log file is opened. Other modes pass only the name and flags.
  if (mode == TZ_LOG_WRITE || mode == TZ_LOG_CREATE) {
    _DB_LayerRecord* layer = nullptr;
    int rc = table_layer(server, table, nullptr, &layer);
    if (rc != 0) {
      // The lookup's code alone; the kept error stays, and its words name the table, not the log file.
      sv_request_subject_replace(server, table);
      return rc;
    }
    TZS_wstrlcpy(log.target, table, TZ_LOGNAME_LEN);
    TZS_wstrlcpy(log.column_name, layer->spatial_column, TZ_LOGCOLUMN_LEN);
    // Kept with the log file, so that its envelope finds the layer without a second lookup.
    log.layer_id = layer->layer_id;
  }
  int rc = DB_log_open(server->conn, &log, mode, descriptor);
  // The open leaves the stored record in log.
  if (rc == 0 && mode == TZ_LOG_APPEND) TZS_wstrlcpy(table, log.target, TZ_LOGNAME_LEN);
  return kept(server, rc);
}

int count_logfile(srvr_info* server, int descriptor, int* count) {
  *count = 0;
  _TZ_LogInfo log{};
  int rc = DB_log_get_by_fdes(server->conn, descriptor, &log);
  if (rc == 0) rc = DB_log_count(server->conn, &log, count);
  // Only negative codes count as failures here; a positive one is answered as 0 and keeps no
  // extended error.
  return kept(server, rc < 0 ? rc : 0);
}

int sort_logfile(srvr_info* server, const char16_t* name, int* count) {
  *count = 0;
  int rc = DB_log_sort(server->conn, name, count);
  return kept(server, rc < 0 ? rc : 0);
}

int set_log_type(srvr_info* server, const char16_t* name, int type) {
  // Other types are refused before the database is read, and no extended error is kept for them.
  if (type != 1 && type != 2) return TZE_INVALID_PARAM_VALUE;
  _TZ_LogInfo log{};
  int rc = DB_log_get_by_name(server->conn, name, &log);
  if (rc != 0) return kept(server, rc);
  // Type 1 adds the persistent flag and leaves the others alone. Type 2 keeps only the three flags
  // listed and clears every other bit, the persistent one included.
  log.flags = type == 1 ? log.flags | TZ_LOG_PERSISTENT : log.flags & (TZ_LOG_NEEDS_ROWID | TZ_LOG_LAYER | TZ_LOG_DELETE_BY_ID);
  return kept(server, DB_log_alter(server->conn, &log));
}

int log_combine(srvr_info* server, const char16_t* first, const char16_t* second, const char16_t* target,
                int operation) {
  int count = 0;
  int rc = DB_log_combine(server->conn, first, second, target, operation, &count);
  // Success and failure share the return value: a combine that reports 12 ids answers 12, and one
  // that reports none answers 0. Callers must not read a positive result as an error.
  return rc != 0 ? kept(server, rc) : count;
}

int log_calculate_envelope(srvr_info* server, const char16_t* name, const _TZ_Construct* where, double envelope[4],
                           double* zmin, double* zmax) {
  int rc = DB_trans_def_start(server->conn);
  if (rc != 0) return kept(server, rc);
  _TZ_LogInfo log{};
  rc = DB_log_get_by_name(server->conn, name, &log);
  if (rc != 0) return kept(server, rc);
  _DB_LayerRecord* layer = nullptr;
  // A log file opened through open_logfile for writing carries its layer id, which leads straight
  // to the layer. Without the layer flag or a positive id, the layer is found by the stored target
  // table and column.
  if ((log.flags & TZ_LOG_LAYER) != 0 && log.layer_id > 0) {
    rc = DB_layer_get_info(server->conn, nullptr, log.layer_id, &layer);
  } else {
    rc = table_layer(server, log.target, log.column_name, &layer);
  }
  if (rc != 0) return rc;
  rc = DB_envelope_get_by_logfile(server->conn, layer, &log, where, nullptr, envelope, zmin, zmax);
  if (rc != 0) return kept(server, rc);
  // The commit's code is the worker's answer, so a failed commit is reported even though the
  // envelope and z range may already be filled in.
  return kept(server, DB_trans_def_commit(server->conn));
}
}
