// message_file.h: a language's message file read into a table of error and warning texts, the release
// record of this build and its identification text. Used by the session at start-up and by outside programs.
//
// (TZS_set_status, the instance status for administration programs, opens a connection and so lives with
// the instance entry points: instance/instance_misc.h.)
//
// Message file: <home>/locale/msg/<language>/<name>_error.msg, lines ending with a line feed. A line that
// begins with '#' is a comment; the first comment whose first 80 characters hold "WARNING MESSAGE" ends the
// error section and begins the warning section. An empty line, or one that begins with '+' or a blank,
// continues the message above it; every other line begins the next message of the current section.
#pragma once

#include "tze/tze_errlog.h"
#include "tze/tze_records.h"

extern "C" {

// The identification every part of libstorelink carries, what-string marker included.
extern const char molv_qfeid_text[];

// A parsed message file; zero-filled by read_message before use, freed with svr_free_message_table.
// Message i of a section runs from lines[i] to lines[i + 1]; each array holds count + 1 pointers into text
// (the last one is the warning marker line for the errors and the end of the text otherwise).
struct _SVR_MessageTable {
  char* text;            // the whole file, terminated by a zero byte
  char** error_lines;    // null when the file was empty
  char** warning_lines;  // null when the file was empty
  int error_count;
  int warning_count;
  int error_room;    // pointers the error array has room for: 500, growing by 500
  int warning_room;  // pointers the warning array has room for: 20, growing by 20
};

// Reads <home>/locale/msg/<language>/<file_name>_error.msg into *table (which it zero-fills first).
// Returns 0; -1011 when the file cannot be examined, opened or read (also for an empty file, and for a
// file name or language that holds '/' or a language "." or ".."), with one line in log (null: stderr);
// -12 when memory fails. On failure *table holds nothing. Free a filled table with svr_free_message_table.
int read_message(const char* home, const char* file_name, const char* language, _SVR_MessageTable* table,
                 TZ_ERRLOG* log);

// Splits text (terminated, owned by table afterwards) into the two arrays of *table. An empty text leaves both
// arrays null. Returns 0 or -12 (then text is still owned by the caller and the table holds nothing).
int S_ParseMsg(char* text, _SVR_MessageTable* table);

// Frees what *table holds and zero-fills it. A null or empty table is accepted.
void svr_free_message_table(_SVR_MessageTable* table);

// Fills the major and minor release, the release number (tze/tze_release.h) and the description "<release>
// <build> <build date>" ("9.2 Build 1271 Dec 14 2026"); the patch level is not written (callers pass a
// zero-filled record). Always returns 0 (-65 for a null record).
int TZS_get_release(_TZ_ReleaseInfo* release);

// Prints molv_qfeid_text and a line feed on the standard output.
void molv_qfeid(void);
}
