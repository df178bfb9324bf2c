// archives.h: the archive workers: archiving turned on for a multiversion table (its history table made,
// registered, indexed and filled from the default version's state) and off again, an archive's record and its
// other table found, and the edits of a state range archived into the history tables of every archiving table
// that changed in it.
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
// Ends the archiving of a table: both registrations lose their archive flags and the tze_archives row goes; the
// history table stays as an ordinary registered table. -96, -162, -414 (not archiving), -289, the read-only
// code, -248.
int archive_delete(srvr_info* server, const char16_t* table);
// The link of an archive, without the checks of archive_delete (a table that goes takes its archive with it):
// the history registration loses its flag and the tze_archives row goes; the archiving registration is the
// caller's. -414 when the table has no archive.
int archive_drop_link(srvr_info* server, const _TZ_Registration* reg);
// The registration of the archiving table's history table (*history zeroed first). -414, or the lookup's code.
int archive_get_history_registration(srvr_info* server, const _TZ_Registration* reg, _TZ_Registration* history);
// The layer of an archiving table made on its history table too (the same column, kind and coordinate
// reference). layer_create's codes.
int archive_create_history_layer(srvr_info* server, const _DB_LayerRecord* layer, const _TZ_Registration* history);
// The same for any registration: a zeroed record (id 0) for a table that is not archiving. 0 or the lookup's code.
int archive_history_or_none(srvr_info* server, const _TZ_Registration* reg, _TZ_Registration* history);
// The bare name of the other table of an archive (the history table of an archiving table, the archiving table
// of a history table) into table (TZ_REG_TABLE_LEN units). -414.
int archive_get_other_table(srvr_info* server, const _TZ_Registration* reg, char16_t* table);
// The archive record of a table named as its archiving table, or (archiving_table null) as its history table.
// -414 when it is no such table.
int archive_get_info(srvr_info* server, const char16_t* archiving_table, const char16_t* history_table,
                     _TZ_ArchiveInfo* info);
// Archives the edits between state `earlier` and its descendant `later` into the history tables of the
// archiving tables changed there, all or nothing; *archive_time gets the archive's time. The read-only code;
// -191 (state lock); -172; -190 (later does not descend from earlier); -25 (the user may not update and insert
// into a history table), -12.
int state_archive_tables(srvr_info* server, int64_t earlier, int64_t later, time_t* archive_time);

// The archive lookup of the database layer's callback record: the record of the table
// "database:owner.table" (archiving or history table) from the shared state. 0; -414; -66 without a record.
int CB_archive_find(void* server, const char16_t* database, const char16_t* owner, const char16_t* table,
                    _TZ_ArchiveInfo* archive);
}
