// archive_rows.h: the rows of tze_archives read back as archive records, and the shared-state handle's archive
// lookup by the name of either table of an archive (with the handle's cache of the records it found).
//
// Shared rules: 0 = success, a negative TZ_ERROR_CODES value otherwise; -414 when no archive matches. Records
// are the caller's and are cleared first. Reads run on the primary connection and commit nothing. Requires: an
// open connection, used by one thread at a time.
#pragma once

#include "core/db_records.h"

struct _SM_ServerHandle;

extern "C" {

// The archive of registration `archiving_id` when it is 1 or more, else the archive whose history table is
// registration `history_id`: both tables' qualified names ("database:owner.table"), the date columns, the
// history table's row-id column, the archive date (seconds, read as local time) and the flags. -414; -51.
int db_archive_read(_DB_InstanceRecord* conn, int archiving_id, int history_id, _TZ_ArchiveInfo* info);

// Closes every open row of the archiving registration's history table at the archive clock's time (the table is
// being emptied). Not committed. -414 when the table has no archive; the statement's code.
int db_archive_close_history(_DB_InstanceRecord* conn, const _TZ_Registration* reg);

// The archive of a table named "[db:][owner.]table": by its archiving table when `archiving_table` is given,
// else by its history table. Records found are cached in the handle until the archives stamp moves. -414 also
// for a table that is not registered; -322 for a bad name; -65 without a name or an output.
int SM_archive_find(_SM_ServerHandle* handle, const char16_t* archiving_table, const char16_t* history_table,
                    _TZ_ArchiveInfo* info);
}
