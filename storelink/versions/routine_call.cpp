// routine_call.cpp: the result-code mapping, transaction ends and time conversions of the state and version
// writers.
#include "routine_call.h"

#include <cstdio>
#include <ctime>

#include "core/error_report.h"
#include "core/raw_statements.h"
#include "tze/tze_errors.h"

namespace dbv {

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

int32_t time_text_seconds(const std::u16string& text) {
  std::string narrow(text.begin(), text.end());
  std::tm tm{};
  if (std::sscanf(narrow.c_str(), "%4d-%2d-%2d %2d:%2d:%2d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                  &tm.tm_min, &tm.tm_sec) != 6)
    return 0;
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  tm.tm_isdst = -1;
  return int32_t(std::mktime(&tm));
}

SQL_TIMESTAMP_STRUCT seconds_timestamp(int32_t seconds) {
  std::time_t t = seconds;
  std::tm tm{};
  localtime_r(&t, &tm);
  SQL_TIMESTAMP_STRUCT ts{};
  ts.year = SQLSMALLINT(tm.tm_year + 1900);
  ts.month = SQLUSMALLINT(tm.tm_mon + 1);
  ts.day = SQLUSMALLINT(tm.tm_mday);
  ts.hour = SQLUSMALLINT(tm.tm_hour);
  ts.minute = SQLUSMALLINT(tm.tm_min);
  ts.second = SQLUSMALLINT(tm.tm_sec);
  return ts;
}

int32_t timestamp_seconds(const SQL_TIMESTAMP_STRUCT& ts) {
  if (ts.year == 0) return 0;
  std::tm tm{};
  tm.tm_year = ts.year - 1900;
  tm.tm_mon = ts.month - 1;
  tm.tm_mday = ts.day;
  tm.tm_hour = ts.hour;
  tm.tm_min = ts.minute;
  tm.tm_sec = ts.second;
  tm.tm_isdst = -1;
  return int32_t(std::mktime(&tm));
}

void copy_text(char16_t* field, int units, const std::u16string& text) {
  int n = 0;
  for (; n < units - 1 && n < int(text.size()); ++n) field[n] = text[size_t(n)];
  field[n] = 0;
}

}  // namespace dbv
