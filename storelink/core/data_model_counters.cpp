// data_model_counters.cpp: the two reads of the client data model's change counters
// (tze.kds_tables_last_modified), each on its held slot of the cursor cache: prepared once per connection,
// executed again on later calls, counted against the connection's maximum and listed at close.
#include <cstdlib>
#include <cstring>

#include "core/cli_record.h"
#include "core/cursor_cache.h"
#include "core/layer_cache.h"
#include "core/error_report.h"
#include "core/stmt_api.h"
#include "tze/tze_errlog.h"
#include "tze/tze_errors.h"
#include "tze/tze_string.h"

namespace {

constexpr int kNameUnits = 160;
constexpr int kListRows = 100;

const char16_t* const kOneSql = u"SELECT last_modified_count FROM tze.kds_tables_last_modified WHERE table_name = ?";
const char16_t* const kListSql = u"SELECT table_name, last_modified_count FROM tze.kds_tables_last_modified ";

// Output buffer of the one-table slot: the count with its indicator, and the bound name.
struct OneStamp {
  int32_t count;
  SQLLEN count_ind;
  char16_t name[kNameUnits];
  SQLLEN name_ind;
};

// Output buffer of the list slot: one batch of rows, column-wise.
struct StampRows {
  char16_t names[kListRows][kNameUnits];
  SQLLEN name_ind[kListRows];
  int32_t counts[kListRows];
  SQLLEN count_ind[kListRows];
};

// The slot ready for another execution: the cursor closed, the bindings cleared.
_DB_CliRecord* rewind(_DB_HeldCursor* slot) {
  _DB_CliRecord* rec = &slot->stmt;
  db_cli_close(rec);
  db_cli_reset_bind_params(rec);
  db_stmt_reset_params(rec->hstmt);
  return rec;
}

// The statement kind the session trace counts these reads under.
void trace_kind(_DB_InstanceRecord* conn) {
  if (conn->trace != nullptr && conn->trace->level == 2) conn->trace->stmt_kind = 1;
}

// A failed bind, define, execute or fetch: recorded and logged, the cursor closed; the statement stays held.
// A missing counter table is no DBMS failure: -37, as for a missing row.
int fail(_DB_InstanceRecord* conn, _DB_CliRecord* rec, int status, const char* what, const char16_t* sql) {
  if (status == TZE_TABLE_NOEXIST) {
    db_cli_close(rec);
    return status;
  }
  db_cli_set_xerr(conn, rec);
  TZS_print_tzeerr(conn->errlog, 1, "Error in %s(), SQL: %U\n", what, sql);
  TZS_print_tzeerr(conn->errlog, 1, "%s: %d, %U\n%s: %U\n", what, rec->native_code, rec->sqlstate, what,
                   rec->message);
  db_cli_close(rec);
  return status == TZE_DBMS_CONNECTION_LOST ? status : TZE_DBMS_ERROR;
}

}  // namespace

extern "C" {

int DB_kdstable_get_timestamp(_DB_InstanceRecord* conn, char16_t* table_name, int* count) {
  if (conn == nullptr || table_name == nullptr || count == nullptr || conn->cursor_cache == nullptr)
    return TZE_INVALID_POINTER;
  _DB_HeldCursor* slot = &conn->cursor_cache->held[DB_HC_KDS_TLM_BY_NAME];
  int status = db_held_cursor_prepare(conn, slot, kOneSql, sizeof(OneStamp));
  if (status != 0) return status;
  trace_kind(conn);
  auto* out = static_cast<OneStamp*>(slot->output);
  _DB_CliRecord* rec = rewind(slot);
  UPPERCASE(conn, table_name, kNameUnits);
  TZS_wstrncpy(out->name, table_name, kNameUnits - 1);
  out->name[kNameUnits - 1] = 0;
  size_t units = TZS_wstrlen(out->name);
  out->name_ind = SQLLEN(units * sizeof(char16_t));
  status = db_cli_bind_by_pos(rec, SQL_C_WCHAR, SQL_WVARCHAR, units + 1, out->name, SQLLEN(units + 1),
                              &out->name_ind);
  if (status == 0) status = db_cli_define_by_pos(rec, SQL_C_SLONG, &out->count, sizeof out->count, &out->count_ind);
  if (status == 0) status = db_cli_execute_stmt(rec, 1);
  if (status == 0) status = db_cli_fetch(rec);
  if (status == TZE_FINISHED || status == TZE_NO_DATA) {
    db_cli_close(rec);
    db_cache_check_max_cursors(conn, slot);
    return TZE_TABLE_NOEXIST;
  }
  if (status != 0) return fail(conn, rec, status, "DB_kdstable_get_timestamp", kOneSql);
  *count = out->count_ind == SQL_NULL_DATA ? 0 : out->count;
  db_cli_close(rec);
  db_cache_check_max_cursors(conn, slot);
  return 0;
}

int DB_kdstable_get_timestamp_list(_DB_InstanceRecord* conn, _DB_TableStampEntry** list, int* count) {
  if (conn == nullptr || list == nullptr || count == nullptr || conn->cursor_cache == nullptr)
    return TZE_INVALID_POINTER;
  _DB_HeldCursor* slot = &conn->cursor_cache->held[DB_HC_KDS_TLM_LIST];
  int status = db_held_cursor_prepare(conn, slot, kListSql, sizeof(StampRows));
  if (status != 0) return status;
  trace_kind(conn);
  auto* out = static_cast<StampRows*>(slot->output);
  _DB_CliRecord* rec = rewind(slot);
  std::memset(out->counts, 0, sizeof out->counts);
  status = db_cli_define_by_pos(rec, SQL_C_WCHAR, out->names, sizeof out->names[0], out->name_ind);
  if (status == 0) status = db_cli_define_by_pos(rec, SQL_C_SLONG, out->counts, sizeof out->counts[0], out->count_ind);
  if (status == 0) status = db_cli_execute_stmt(rec, kListRows);
  if (status == TZE_NO_DATA) {
    db_cli_close(rec);
    return TZE_TABLE_NOEXIST;
  }
  int total = 0;
  while (status == 0) {
    status = db_cli_fetch(rec);
    if (status != 0) break;
    int rows = db_cli_get_num_rows(rec);
    if (rows <= 0) break;
    auto* grown = static_cast<_DB_TableStampEntry*>(std::realloc(*list, sizeof(_DB_TableStampEntry) * size_t(total + rows)));
    if (grown == nullptr) {
      db_cli_close(rec);
      return TZE_OUT_OF_SVMEM;
    }
    *list = grown;
    for (int r = 0; r < rows; ++r) {
      _DB_TableStampEntry& e = grown[total + r];
      std::memset(&e, 0, sizeof e);
      if (out->name_ind[r] != SQL_NULL_DATA) TZS_wstrncpy(e.table_name, out->names[r], kNameUnits - 1);
      e.count = out->count_ind[r] == SQL_NULL_DATA ? 0 : out->counts[r];
    }
    total += rows;
    if (rows < kListRows) break;
  }
  if (status == TZE_FINISHED) status = 0;
  if (status != 0) return fail(conn, rec, status, "DB_kdstable_get_timestamp_list", kListSql);
  *count = total;
  db_cli_close(rec);
  db_cache_check_max_cursors(conn, slot);
  return 0;
}

}  // extern "C"
