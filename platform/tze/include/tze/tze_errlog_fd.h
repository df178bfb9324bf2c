// tze_errlog_fd.h: an error log on a descriptor a process was handed open, for a process that may not open the
// log's file itself (a session run as another operating-system user writes the listener's session log).
#pragma once

#include "tze/tze_errlog.h"

#ifdef __cplusplus
extern "C" {
#endif

// Makes log write to fd, which must be folder/file_name (as /proc/self/fd names it) open for appending; the log
// then owns fd (close-on-exec from now on; closed by TZS_errlog_close) and records folder and file name. An open
// record is closed first. 0; -65 on a null argument; -59 (TZE_TEMP_IO_ERROR) when fd is not that file open for
// appending (fd is left alone); -999 (TZE_NO_MEMORY).
int TZS_errlog_adopt_fd(TZ_ERRLOG* log, int fd, const char* folder, const char* file_name);

#ifdef __cplusplus
}
#endif
