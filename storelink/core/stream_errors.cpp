// stream_errors.cpp: the stream forms of error reporting, over the connection's forms (error_report.h) and the
// statement record's (cli_record.h).
#include "core/stream_errors.h"

#include "core/cli_record.h"
#include "core/error_report.h"

extern "C" {

void db_stream_err(_DB_StreamRecord* s, _DB_OdbcErrorRecord err) {
  // A stream without a connection passes a null log, while the error still goes to the stream's
  // own xerr.
  db_stream_err_x(s->conn != nullptr ? s->conn->errlog : nullptr, &s->xerr, err);
}

void DB_stream_clear_xerr(_DB_StreamRecord* s) {
  if (s != nullptr) db_clear_xerr(&s->xerr);
}

// The returned pointer aims into the stream record, so it shows later errors and lives only as
// long as the record; *out is a copy. Here s must not be null.
_DB_ExtendedError* DB_stream_get_xerr(_DB_StreamRecord* s, _DB_ExtendedError* out) {
  if (out != nullptr) *out = s->xerr;
  return &s->xerr;
}

// A null xerr leaves the stream's error as it was; it does not clear it.
void DB_stream_set_xerr(_DB_StreamRecord* s, const _DB_ExtendedError* xerr) {
  if (xerr != nullptr) s->xerr = *xerr;
}

void db_copy_dberrno_to_stream(_DB_InstanceRecord* conn, _DB_StreamRecord* s) {
  db_copy_xerr_without_detail(&conn->xerr, &s->xerr);
}

void db_cli_set_stream_err(_DB_CliRecord* rec, _DB_StreamRecord* s) {
  if (s != nullptr) db_cli_set_stream_err_x(rec, &s->xerr);
}
}
