// state_select_params.cpp: the connection's per-table lists of state-select parameter kinds and their binding
// to a versioned select. Values are bound by address: the lineage clauses' id arrays, the state log file and the
// keyset id stay in place until the statement has run.
#include "core/state_select_params.h"

#include <cstdlib>
#include <cstring>

#include "core/cli_record.h"
#include "core/stream_record.h"
#include "core/error_report.h"
#include "core/stmt_api.h"
#include "tze/tze_errors.h"
#include "tze/tze_string.h"

namespace {

// Keeps, for a connection, one list of parameter kinds per table key, and later turns that list
// into bound parameters of a statement. Building code appends kinds in the order of the markers in
// the select's text; binding walks the same list and gives out numbers through a shared `next`
// counter, so list order and marker order must agree. A stream takes a copy of the lists and binds
// from that, while the lineage clauses are still read from the connection. The keys are searched
// linearly, and a key without an entry simply binds nothing.
_DB_StateSelectParams* find_entry(_DB_StateSelectParams* entries, int count, int key) {
  for (int i = 0; entries != nullptr && i < count; ++i)
    if (entries[i].key == key) return &entries[i];
  return nullptr;
}

// The marker number is used first and then advanced: with `*next` at 2 this binds marker 2 and
// leaves 3, whether or not the bind succeeds.
SQLRETURN bind_int32(SQLHSTMT stmt, int* next, int32_t* value) {
  return db_stmt_bind_param(stmt, SQLUSMALLINT((*next)++), SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, value,
                            4, nullptr);
}

// Binds the states of clause record `clause` as one bigint[] value (its text, by address); a clause never filled
// selects no states.
int bind_ids(SQLHSTMT stmt, _DB_LineageClause* clause, int* next) {
  // Static because the bind keeps the address; a local array would be gone when the statement
  // runs.
  static char none[] = "{}";
  char* ids = clause->ids != nullptr ? clause->ids : none;
  const size_t length = std::strlen(ids);
  // With no indicator given, the value counts as a non-null string ended by its terminator, hence
  // the extra unit in the buffer length. "{0,11,12}" has column size 9 and buffer length 10.
  SQLRETURN rc = db_stmt_bind_param(stmt, SQLUSMALLINT((*next)++), SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, length,
                                    0, ids, SQLLEN(length + 1), nullptr);
  return SQL_SUCCEEDED(rc) ? 0 : rc;
}

// The binds of one entry, in order. Returns 0, -65 for a state log file that is missing, or the CLI code of
// a failed binding (positive side: a SQLRETURN below 0).
int bind_entry(_DB_InstanceRecord* conn, SQLHSTMT stmt, _DB_StateSelectParams* e, const _SV_StateSelectInfo* info,
               _DB_StreamRecord* stream, int* next, bool* cli_failed) {
  // The position in `kinds` decides the marker: kinds {LINEAGE_1, LINEAGE_2} starting at 2 bind
  // markers 2 and 3 and leave `*next` at 4.
  for (int k = 0; k < e->kind_count; ++k) {
    int rc = 0;
    switch (e->kinds[k]) {
      case DB_SSP_LINEAGE_1: rc = S_bind_state_lineage_params(stmt, &conn->lineage_clauses[DB_LINEAGE_FIRST], e, next); break;
      case DB_SSP_LINEAGE_2: rc = S_bind_state_lineage_params(stmt, &conn->lineage_clauses[DB_LINEAGE_SECOND], e, next); break;
      case DB_SSP_SUBLINEAGE_1:
        rc = S_bind_state_sublineage_params(stmt, &conn->lineage_clauses[DB_SUBLINEAGE_FIRST], e, next);
        break;
      case DB_SSP_SUBLINEAGE_2:
        rc = S_bind_state_sublineage_params(stmt, &conn->lineage_clauses[DB_SUBLINEAGE_SECOND], e, next);
        break;
      case DB_SSP_PAST_SUBLINEAGE:
        rc = S_bind_state_past_sublineage_params(stmt, &conn->lineage_clauses[DB_SUBLINEAGE_PAST], e, next);
        break;
      case DB_SSP_LOGFILE:
        // Returns without setting `cli_failed`, so the callers pass the code on as it is instead
        // of asking the statement handle for an error. Markers bound before this entry stay bound.
        if (info == nullptr || info->logfile == nullptr) return TZE_INVALID_POINTER;
        rc = bind_int32(stmt, next, &info->logfile->logfile_data_id);
        break;
      case DB_SSP_KEYSET:
        // The `continue` leaves `*next` alone, so the following kind takes the number the keyset
        // would have had. A select run without a stream must therefore have no marker for it.
        if (stream == nullptr) continue;  // the keyset belongs to a stream
        rc = bind_int32(stmt, next, &stream->keyset_id);
        break;
      // An unknown kind is passed over without using a number; appending does not check the kind
      // either.
      default: continue;
    }
    if (rc != 0) {
      *cli_failed = true;
      return rc;
    }
  }
  return 0;
}

}  // namespace

extern "C" {

// Leaves exactly one empty entry for the key: an existing one is cleared in place, otherwise the
// array grows by one.
int db_init_state_select_params(_DB_InstanceRecord* conn, int key) {
  if (conn == nullptr) return TZE_INVALID_POINTER;
  _DB_StateSelectParams* e = find_entry(conn->state_select_params, conn->state_select_count, key);
  if (e == nullptr) {
    size_t n = size_t(conn->state_select_count) + 1;
    // The array may move here, so pointers to entries taken earlier are no longer valid. If it
    // fails, the old array and its count are still in place.
    void* grown = std::realloc(conn->state_select_params, n * sizeof(_DB_StateSelectParams));
    if (grown == nullptr) return TZE_OUT_OF_SVMEM;
    conn->state_select_params = static_cast<_DB_StateSelectParams*>(grown);
    e = &conn->state_select_params[n - 1];
    conn->state_select_count = int(n);
  }
  // Serves both cases: it drops the kinds of an existing entry and clears the memory realloc
  // added, which holds arbitrary bytes.
  std::memset(e, 0, sizeof *e);
  e->key = key;
  return 0;
}

// Creates the entry on first use. Repeated kinds are kept and each takes its own marker.
int db_add_state_select_param(_DB_InstanceRecord* conn, int key, int kind) {
  if (conn == nullptr) return TZE_INVALID_POINTER;
  _DB_StateSelectParams* e = find_entry(conn->state_select_params, conn->state_select_count, key);
  if (e == nullptr) {
    int status = db_init_state_select_params(conn, key);
    if (status != 0) return status;
    // Searched again because the call above appended the entry and may have moved the array.
    e = find_entry(conn->state_select_params, conn->state_select_count, key);
  }
  // Tested before the write, so a full entry is refused unchanged.
  if (e->kind_count >= DB_STATE_SELECT_KINDS) return TZE_INVALID_PARAM_VALUE;
  e->kinds[e->kind_count++] = kind;
  return 0;
}

// Adds the kind for one lineage text when that text needs a bound value. The order in which a
// caller runs through the clause kinds becomes the order of the binds.
int db_add_state_select_lineage_params(_DB_InstanceRecord* conn, int key, const _SV_StateSelectInfo* info,
                                       int clause_kind) {
  if (info == nullptr) return 0;
  const char16_t* text = nullptr;
  int kind = 0;
  switch (clause_kind) {
    case 0: text = info->lineage_text; kind = DB_SSP_LINEAGE_1; break;
    case 1: text = info->second_lineage_text; kind = DB_SSP_LINEAGE_2; break;
    // The numbering crosses here: clause kind 2 reads the text at index 1 and clause kind 3 the
    // one at index 0. A caller going from 0 to 4 thus gets SUBLINEAGE_2 ahead of SUBLINEAGE_1.
    case 2: text = info->sublineage_text[1]; kind = DB_SSP_SUBLINEAGE_2; break;
    case 3: text = info->sublineage_text[0]; kind = DB_SSP_SUBLINEAGE_1; break;
    case 4: text = info->sublineage_text[2]; kind = DB_SSP_PAST_SUBLINEAGE; break;
    default: return 0;
  }
  // A text without a marker has its values written in it. Adding a kind for it would shift the
  // numbers of everything bound after it.
  if (text == nullptr || TZS_wstrchr(text, u'?') == nullptr) return 0;
  return db_add_state_select_param(conn, key, kind);
}

int db_get_num_state_select_params(_DB_InstanceRecord*, int, int* count) {
  if (count != nullptr) *count = 0;
  return 0;
}

int db_copy_state_select_params(_DB_StateSelectParams** to, int* to_count, const _DB_StateSelectParams* from,
                                int count) {
  // The old block goes before the source is read, so `from` must not be the block in `*to`, and
  // `*to` must be null or come from malloc.
  std::free(*to);
  *to = nullptr;
  *to_count = 0;
  // An empty source is a success that leaves the target null with count 0.
  if (count <= 0 || from == nullptr) return 0;
  size_t bytes = sizeof(_DB_StateSelectParams) * size_t(count);
  *to = static_cast<_DB_StateSelectParams*>(std::malloc(bytes));
  if (*to == nullptr) return TZE_OUT_OF_SVMEM;
  std::memcpy(*to, from, bytes);
  *to_count = count;
  return 0;
}

// This and the two functions below bind alike; what differs is the clause record that bind_entry
// hands them.
int S_bind_state_lineage_params(SQLHSTMT stmt, _DB_LineageClause* clause, _DB_StateSelectParams*, int* next) {
  return bind_ids(stmt, clause, next);
}

int S_bind_state_sublineage_params(SQLHSTMT stmt, _DB_LineageClause* clause, _DB_StateSelectParams*, int* next) {
  return bind_ids(stmt, clause, next);
}

int S_bind_state_past_sublineage_params(SQLHSTMT stmt, _DB_LineageClause* clause, _DB_StateSelectParams*,
                                        int* next) {
  return bind_ids(stmt, clause, next);
}

// Binds from the stream's own copy of the lists, so clearing the connection's entry after the copy
// was taken has no effect here.
int db_bind_state_select_params(_DB_StreamRecord* stream, int key, int* next) {
  if (stream == nullptr || stream->conn == nullptr || next == nullptr) return TZE_INVALID_POINTER;
  if (*next < 1) *next = 1;
  _DB_StateSelectParams* e = find_entry(stream->state_select_params, stream->state_select_count, key);
  if (e == nullptr) return 0;
  bool cli_failed = false;
  SQLHSTMT stmt = stream->attr.stmt[0];
  int rc = bind_entry(stream->conn, stmt, e, stream->state_select, stream, next, &cli_failed);
  if (!cli_failed) return rc;
  // Reported before the statement is freed, since the diagnostics belong to its handle.
  dberr(stream->conn, odbc_error(stream->conn, &stmt, rc));
  // The statement the failed binding left goes (the raw cursors above open it; this file calls none of them).
  db_stmt_free(stream->attr.stmt[0]);
  // Cleared so that nothing uses or frees the old handle again.
  stream->attr.stmt[0] = SQL_NULL_HSTMT;
  return TZE_DBMS_ERROR;
}

int db_bind_state_select_keys(_DB_InstanceRecord* conn, _DB_CliRecord* rec, const int* keys, int count,
                              const _SV_StateSelectInfo* info) {
  // A null `keys` is accepted when there is nothing to bind.
  if (conn == nullptr || rec == nullptr || (count > 0 && keys == nullptr)) return TZE_INVALID_POINTER;
  for (int i = 0; i < count; ++i) {
    // Read from the record on each turn, so a key continues after the parameters bound before it.
    // On a failure the loop stops and the failed key's position is not stored.
    int next = rec->bind_pos + 1;
    int status = db_bind_state_select_params_no_stream(conn, keys[i], rec->hstmt, info, 0, 0, &next);
    if (status != 0) return status;
    db_cli_set_bind_pos(rec, next);
  }
  return 0;
}

int db_state_select_takes_log(const _SV_StateSelectInfo* info, const _TZ_LogInfo* log) {
  if (info == nullptr || log == nullptr || info->kind == 0 || info->tables == nullptr) return 0;
  // A registration id of 0 never matches, so two logs without an id are not taken for the same
  // one.
  for (int i = 0; i < info->table_count; ++i)
    if (info->tables[i].registration_id != 0 && info->tables[i].registration_id == log->registration_id) return 1;
  return 0;
}

// The variant for a plain statement: it reads the connection's live entries, and passing no stream
// makes bind_entry skip the keyset.
int db_bind_state_select_params_no_stream(_DB_InstanceRecord* conn, int key, SQLHSTMT stmt,
                                          const _SV_StateSelectInfo* info, int, int, int* next) {
  if (conn == nullptr || next == nullptr) return TZE_INVALID_POINTER;
  if (*next < 1) *next = 1;
  _DB_StateSelectParams* e = find_entry(conn->state_select_params, conn->state_select_count, key);
  if (e == nullptr) return 0;
  bool cli_failed = false;
  int rc = bind_entry(conn, stmt, e, info, nullptr, next, &cli_failed);
  if (!cli_failed) return rc;
  // The handle is not freed here as it is in the stream variant; the statement belongs to the
  // caller.
  dberr(conn, odbc_error(conn, &stmt, rc));
  return TZE_DBMS_ERROR;
}

int db_stream_save_connection_flags(_DB_StreamRecord* s) {
  if (s == nullptr || s->conn == nullptr) return 0;
  _DB_InstanceRecord* conn = s->conn;
  // Without a pending log bind the stream's flags keep the values they had.
  if (conn->pending_log_bind) {
    s->connection_flags[0] = 1;
    s->connection_flags[1] = conn->pending_log_data_id;
  }
  return db_copy_state_select_params(&s->state_select_params, &s->state_select_count, conn->state_select_params,
                                     conn->state_select_count);
}
}
