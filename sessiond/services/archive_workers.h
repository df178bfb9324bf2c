// archive_workers.h: the archive workers above the tables they make: archiving turned on for a multiversion table (its
// history table made, registered, indexed and filled from the default version's state), and the edits of a state
// range archived into the history tables of every archiving table that changed in it. Archiving turned off, an
// archive's record and its other table are archive_links.h's, which the registration, table and layer workers
// below call.
//
// Shared rules: the worker contract (worker_common.h): 0 or a negative TZ_ERROR_CODES value, a database failure
// kept as the session's extended error. A layer's history table is a layer too; a raster table's history table
// gets a raster column of its own (0x40), into whose tables the archived rows' rasters are copied. XML (0x2000)
// tables are not archived: -83 before anything changes. Requires: the session's connection, shared state and
// registration cache.
#pragma once

#include <cstdint>
#include <ctime>

#include "server/srvr_info.h"
#include "tze/tze_layer.h"
#include "tze/tze_records.h"

extern "C" {

// Makes info->archiving_table archiving into info->history_table (the date columns and the history table's own
// row-id column named by the record; from-date and to-date folded). -96 (not the owner of either table), -162
// (another database), -178, -413 (archiving already), -169 (no row ids the system keeps), -251 (a view), -432
// (the table is a history table itself), -289, the read-only code, -62 (the history table exists), -291 (a
// date or row-id column name the table or the record already uses), -248 (table lock), -191 (state lock); a
// failure after the history table was made drops it again with its registration and archive row.
int archive_create(srvr_info* server, const _TZ_ArchiveInfo* info);
// Archives the edits between state `earlier` and its descendant `later` into the history tables of the
// archiving tables changed there, all or nothing; *archive_time gets the archive's time. The read-only code;
// -191 (state lock); -172; -190 (later does not descend from earlier); -25 (the user may not update and insert
// into a history table), -12.
int state_archive_tables(srvr_info* server, int64_t earlier, int64_t later, time_t* archive_time);

}
