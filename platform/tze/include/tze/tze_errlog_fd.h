// tze_errlog_fd.h: an error log written through a descriptor a process was handed, for a process that may not
// write the log's file itself (a session run as another operating-system user hands its lines to the listener,
// which writes them into the session log).
#pragma once

#include "tze/tze_errlog.h"

#ifdef __cplusplus
extern "C" {
#endif

// Makes log write its texts to a duplicate of fd (close-on-exec, the log's own: closed by TZS_errlog_close; fd
// itself is left as it is), which must be a pipe or a socket open for writing whose reader appends what it reads
// to folder/file_name; records folder and file name. An open record is closed first. 0; -65 on a null argument;
// -59 (TZE_TEMP_IO_ERROR) when fd is not such a descriptor; -999 (TZE_NO_MEMORY).
int TZS_errlog_open_relay(TZ_ERRLOG* log, int fd, const char* folder, const char* file_name);

#ifdef __cplusplus
}
#endif
