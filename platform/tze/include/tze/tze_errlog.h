// tze_errlog.h: the error log record (TZ_ERRLOG) and its printers, plus the debug printer.
// Every subsystem logs through one TZ_ERRLOG; texts are UTF-8 and formatted by tze_format.h (so %U works).
//
// Shared rules: a TZ_ERRLOG is zero-filled before first use. A null or unopened record writes to stderr.
// Each record serialises its writers with its own mutex, so several threads may print to one record; every
// text goes out in one write, whole, however long. Opening, closing and setting the capture hook must not
// run while other threads print to the same record.
#pragma once

#include <cstdarg>

extern "C" {

struct TZ_ERRLOG {
  char folder[1024];
  char file_name[256];
  char tag[256];  // free text for the caller (e.g. the client node name); the log does not print it
  void* impl;     // owned by the log; released by TZS_errlog_close / TZS_errlog_set_capture
  int is_open;
};

// Opens folder/file_name with fopen-style mode ("a+" normally; "a", "w", "r+" ... accepted), creating the
// file with mode 0600, and records folder and file name in the record. An open record is closed first.
// Returns 0 when open, -65 on a null argument, -59 (TZE_TEMP_IO_ERROR) when the file cannot be opened
// (also when the path does not fit or mode is not understood), -999 (TZE_NO_MEMORY).
int TZS_errlog_open_io(TZ_ERRLOG* log, const char* folder, const char* file_name, const char* mode);

// Formats and writes one text and flushes it. flag 1 prefixes "[YYYY-MM-DD HH:MM:SS pid/tid] " (local
// time); flag 0 writes the text as formatted (texts carry their own line ends). log may be null (stderr).
void TZS_print_tzeerr(TZ_ERRLOG* log, int flag, const char* fmt, ...);
void TZS_vprint_tzeerr(TZ_ERRLOG* log, int flag, const char* fmt, va_list ap);

// Closes the file; idempotent. The capture hook, when set, stays set.
void TZS_errlog_close(TZ_ERRLOG* log);

// Writes one formatted text to stderr.
void TZS_print_debug(const char* fmt, ...);

// Test hook: while sink is set, every text written to log (prefix included) is also passed to
// sink(ctx, text), under the record's mutex, whether or not the file is open. A null sink removes the hook;
// remove it before the record goes away (it holds memory when the file is closed).
void TZS_errlog_set_capture(TZ_ERRLOG* log, void (*sink)(void* ctx, const char* text), void* ctx);

}  // extern "C"
