// stream_errors.h: the stream forms of error reporting: a failure kept as the stream's extended error (and
// logged in its connection's log), read, set and cleared there.
#pragma once

#include "core/stream_record.h"

extern "C" {
void db_stream_err(_DB_StreamRecord* stream, _DB_OdbcErrorRecord err);
void DB_stream_clear_xerr(_DB_StreamRecord* stream);
_DB_ExtendedError* DB_stream_get_xerr(_DB_StreamRecord* stream, _DB_ExtendedError* out);
void DB_stream_set_xerr(_DB_StreamRecord* stream, const _DB_ExtendedError* xerr);
void db_copy_dberrno_to_stream(_DB_InstanceRecord* conn, _DB_StreamRecord* stream);
void db_cli_set_stream_err(_DB_CliRecord* rec, _DB_StreamRecord* stream);
}
