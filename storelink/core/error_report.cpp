// error_report.cpp: the log lines and extended-error records of DBMS failures.
// The stream forms take the stream's record and log, so they serve every stream record of the layer.
#include "core/error_report.h"

#include <cstring>
#include <string>

#include "svrsys/codepage.h"
#include "tze/tze_errors.h"
#include "tze/tze_string.h"

extern "C" {

// Turns a DBMS failure into log text and into the extended error a caller reads afterwards.
// Failures with driver diagnostics share one conversion, for the connection's record and a
// stream's alike; the other routines build the record from a routine's result or from given words.
// Appended text extends whatever message is already there. Code 0 stands for no error, so the last
// function can supply a default without replacing a code set earlier.
void db_xerr_from_record(_DB_ExtendedError* xerr, const _DB_OdbcErrorRecord* err) {
  xerr->code = TZE_DBMS_ERROR;
  xerr->native_code = err->native_code;
  // The diagnostics' message is longer than the record's: cut, and always ended.
  TZS_wstrncpy(xerr->message, err->message, DB_MESSAGE_LEN - 1);
  xerr->message[DB_MESSAGE_LEN - 1] = 0;
  TZS_wstrncpy(xerr->detail, err->sqlstate, DB_SQLSTATE_LEN);
  xerr->detail[DB_SQLSTATE_LEN] = 0;
}

void dberr(_DB_InstanceRecord* conn, _DB_OdbcErrorRecord err) {
  TZ_ERRLOG* log = conn->errlog;
  TZS_print_tzeerr(log, 1, "TZE_Database Error: %d  %U\n", err.code, err.sqlstate);
  TZS_print_tzeerr(log, 1, "ODBC Error: %U\n", err.sqlstate);
  TZS_print_tzeerr(log, 1, "Database Error: %ld\n", long(err.native_code));
  TZS_print_tzeerr(log, 1, "Error Message: %U\n", err.message);
  // An original SQLSTATE that is present and differs from the reported one adds a fifth line, so
  // the server's own state stays traceable.
  if (err.original_sqlstate[0] != 0 && std::memcmp(err.original_sqlstate, err.sqlstate, sizeof err.sqlstate) != 0)
    TZS_print_tzeerr(log, 1, "PostgreSQL SQLSTATE: %U\n", err.original_sqlstate);
  db_xerr_from_record(&conn->xerr, &err);
}

void db_stream_err_x(TZ_ERRLOG* errlog, _DB_ExtendedError* stream_xerr, _DB_OdbcErrorRecord err) {
  TZS_print_tzeerr(errlog, 1, "TZE_ODBC_STREAM Error: %d  %U\n", err.code, err.message);
  db_xerr_from_record(stream_xerr, &err);
}

int dberr_append_msg(_DB_InstanceRecord* conn, const char16_t* text) {
  if (text == nullptr) return TZE_INVALID_POINTER;
  char16_t* msg = conn->xerr.message;
  int used = 0;
  while (used < DB_MESSAGE_LEN - 1 && msg[used] != 0) ++used;
  // Room for "(", the text and ")": the text is cut so the closing parenthesis always fits.
  int room = DB_MESSAGE_LEN - 1 - used;
  // With two free units only "()" fits; with fewer the message stays as it is and the result is
  // still 0. With ten, up to eight units of text go in.
  if (room < 2) return 0;
  msg[used++] = u'(';
  int i = 0;
  for (; text[i] != 0 && i < room - 2; ++i) msg[used++] = text[i];
  msg[used++] = u')';
  msg[used] = 0;
  return 0;
}

void db_clear_xerr(_DB_ExtendedError* xerr) {
  if (xerr == nullptr) return;
  xerr->code = 0;
  xerr->native_code = 0;
  xerr->message[0] = 0;
  xerr->detail[0] = 0;
}

void db_clear_tze_error(_DB_InstanceRecord* conn) { db_clear_xerr(&conn->xerr); }

void db_xerr_words(_DB_ExtendedError* xerr, int code, const char16_t* words, const char16_t* name) {
  if (xerr == nullptr) return;
  // Clearing first drops the native code and SQLSTATE of an earlier failure, which nothing below
  // overwrites.
  db_clear_xerr(xerr);
  xerr->code = code;
  std::u16string text = words != nullptr ? words : u"";
  if (name != nullptr) text += std::u16string(name) + u".";
  TZS_wstrlcpy(xerr->message, text.c_str(), sizeof xerr->message / sizeof(char16_t));
}

int db_routine_result_code(_DB_InstanceRecord* conn, int result, const char* routine) {
  // Results from -20998 to -20001 carry a code shifted by 20000: -20123 becomes -123. Others, such
  // as -20000 or -20999, become TZE_DBMS_ERROR, and only then is the raw result kept as native
  // code.
  int code = (result >= -20998 && result < -20000) ? result + 20000 : TZE_DBMS_ERROR;
  db_clear_tze_error(conn);
  conn->xerr.code = code;
  conn->xerr.native_code = code == TZE_DBMS_ERROR ? result : 0;
  std::string text = std::string("Error executing stored procedure ") + routine;
  TZS_utf8_to_wstr(conn->xerr.message, DB_MESSAGE_LEN, text.c_str());
  return code;
}

void db_copy_xerr_without_detail(const _DB_ExtendedError* from, _DB_ExtendedError* to) {
  to->code = from->code;
  to->native_code = from->native_code;
  TZS_wstrncpy(to->message, from->message, DB_MESSAGE_LEN - 1);
  to->message[DB_MESSAGE_LEN - 1] = 0;
  // An old SQLSTATE in the target must not survive beside the copied message.
  to->detail[0] = 0;
}

char16_t* UPPERCASE(_DB_InstanceRecord* conn, char16_t* text, int capacity_units) {
  // Folds in place; an empty connection locale falls back to en_US.
  TZS_wstrToUpper(text, capacity_units, conn->icu_locale[0] != 0 ? conn->icu_locale : "en_US", nullptr);
  return text;
}

char16_t* LOWERCASE(_DB_InstanceRecord* conn, char16_t* text, int capacity_units) {
  TZS_wstrToLower(text, capacity_units, conn->icu_locale[0] != 0 ? conn->icu_locale : "en_US", nullptr);
  return text;
}

void db_odbc_set_xerr(_DB_InstanceRecord* conn) {
  if (conn != nullptr && conn->xerr.code == 0) conn->xerr.code = TZE_DBMS_ERROR;
}
}
