// routine_call.cpp: the result-code mapping, transaction ends, time texts and retired entries of the state
// and version writers.
#include "routine_call.h"

#include <cstdio>

#include "core/error_report.h"
#include "core/raw_statements.h"
#include "schema/id_generators.h"
#include "tze/tze_errlog.h"
#include "tze/tze_errors.h"

namespace dbv {

// Success returns before the extended error is touched. Otherwise the mapping runs first and the
// routine's message is copied in after it, so that the mapping cannot overwrite the message. A
// result of -20025, for example, comes back as -25.
int routine_code(_DB_InstanceRecord* conn, int r, const char* label, const std::u16string* routine_msg) {
  if (r == 0) return 0;
  int code = db_routine_result_code(conn, r, label);
  if (routine_msg != nullptr && !routine_msg->empty()) copy_text(conn->xerr.detail, int(sizeof(conn->xerr.detail) / sizeof(char16_t)), *routine_msg);
  return code;
}

void rollback(_DB_InstanceRecord* conn, db::On on) {
  if (on == db::On::Secondary)
    db_rollback_ddlsql2(conn);
  else
    db_rollback_ddlsql(conn);
}

int commit(_DB_InstanceRecord* conn, db::On on) {
  return on == db::On::Secondary ? db_commit_ddlsql2(conn) : db_commit_ddlsql(conn);
}

int call_failed(_DB_InstanceRecord* conn, db::On on, bool rollback_it) {
  db_odbc_set_xerr(conn);
  if (rollback_it) {
    // The rollback must not replace the call's own diagnostics.
    _DB_ExtendedError saved = conn->xerr;
    rollback(conn, on);
    conn->xerr = saved;
  }
  return TZE_DBMS_ERROR;
}

// All six numbers must be read, or the answer is 0. Text after the seconds is ignored, so
// "2024-01-02 03:04:05.678" gives the same as without its fraction.
int32_t time_text_seconds(const std::u16string& text) {
  std::string narrow(text.begin(), text.end());
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
  if (std::sscanf(narrow.c_str(), "%4d-%2d-%2d %2d:%2d:%2d", &y, &mo, &d, &h, &mi, &sec) != 6) return 0;
  SQL_TIMESTAMP_STRUCT ts{};
  ts.year = SQLSMALLINT(y);
  ts.month = SQLUSMALLINT(mo);
  ts.day = SQLUSMALLINT(d);
  ts.hour = SQLUSMALLINT(h);
  ts.minute = SQLUSMALLINT(mi);
  ts.second = SQLUSMALLINT(sec);
  return int32_t(dbs_timestamp_seconds(ts));
}

// Without a connection there is no log to write to, but the answer is the same.
int obsolete_entry(_DB_InstanceRecord* conn, const char* name) {
  if (conn != nullptr) TZS_print_tzeerr(conn->errlog, 1, "Obsolete function %s() called!", name);
  return TZE_FAILURE;
}

// units counts the terminator and must be at least 1: with 8 units, a text of 10 is cut to 7 and
// the zero goes into the last one.
void copy_text(char16_t* field, int units, const std::u16string& text) {
  int n = 0;
  for (; n < units - 1 && n < int(text.size()); ++n) field[n] = text[size_t(n)];
  field[n] = 0;
}

}  // namespace dbv
