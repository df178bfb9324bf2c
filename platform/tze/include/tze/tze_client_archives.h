// tze_client_archives.h: the client calls of the archive requests: a multiversion table made archiving into a
// history table and back, and an archive's record read by either of its tables. The archive run over a state
// range is TZ_state_archive_tables (tze_client_states.h). The rules of tze_client.h hold: table names are UTF-8
// here; the archive record travels as it is (UTF-16 names). Results are the session's codes (-414: not archived;
// -413: archived already; -432: a history table; -96: not the owner), -10 a broken link.
#pragma once

#include "tze/tze_client.h"
#include "tze/tze_records.h"

extern "C" {

// Request 266: makes archive->archiving_table archiving into archive->history_table, with the record's from-date,
// to-date and history row-id column names (the archive date, when set and in the past, dates the first rows).
int TZ_archive_create(TZ_CONNECTION* conn, const _TZ_ArchiveInfo* archive);
// Request 267: ends the archiving of the table; its history table stays as an ordinary table.
int TZ_archive_delete(TZ_CONNECTION* conn, const char* archiving_table);
// Requests 281 and 282: the archive record of an archiving table, or of a history table (*archive zeroed first).
int TZ_archive_get_info_by_archiving_table(TZ_CONNECTION* conn, const char* table, _TZ_ArchiveInfo* archive);
int TZ_archive_get_info_by_history_table(TZ_CONNECTION* conn, const char* table, _TZ_ArchiveInfo* archive);
}
