// archives.h: archiving a multiversion table into its history table: the history table made and filled from
// the table as one state shows it, the edits of a range of states moved into it (closing the versions they
// replace or delete, adding the new ones as open rows), and the tze_archives row that links the two tables.
//
// Shared rules: 0 = success, a negative TZ_ERROR_CODES value otherwise. A history row is open while its
// to-date is '9999-12-31 23:59:59'. Row copies and closing updates run on the primary connection and are the
// caller's to commit or roll back; the tze_archives row is written and committed on the secondary connection.
// When the history registration has a raster column (0x40), the rasters of the rows copied in (with their bands,
// band objects and tiles) are copied first from the archiving table's raster column into the history column's
// four tables, each raster once (the raster columns' lookup codes, -226 when either column is missing). XML
// columns (0x2000) are not kept here: an XML archiving table answers -83 before anything is read. Requires: an
// open connection used by one thread.
#pragma once

#include <cstdint>
#include <ctime>

#include "core/db_records.h"
#include "features/lineage_strings.h"

struct _DB_ColumnDefinition;

extern "C" {

// The history table of the archiving registration: its business columns, then the from-date and to-date
// columns (timestamp(0) NOT NULL). -162 when the registration lies in another database; the table maker's codes.
int DB_archive_create_history(_DB_InstanceRecord* conn, const _TZ_Registration* reg, const char16_t* history_table,
                              const char16_t* from_date, const char16_t* to_date);

// Fills the new history table with the archiving table's rows as state `state_id` shows them (each an open row
// from the archive time, under a new id of the history table's row-id generator) and writes the tze_archives
// row. The archive time is the archive clock's, or info->archive_date when that is set and earlier. The to-date
// index "R<id>_tze_todate" is made first (one that exists already is kept). `column_count` and `columns` are
// not read: the history table's own columns say what is copied. -87 (unknown keyword); -172 (no such state);
// -83 (XML columns); -414 is never answered; the procedure's codes (-51 with its DBMS code).
int DB_archive_init_history(_DB_InstanceRecord* conn, int column_count, const _DB_ColumnDefinition* columns,
                            const _TZ_Registration* archiving, const _TZ_Registration* history,
                            const _TZ_ArchiveInfo* info, int64_t state_id);

// Moves the edits of a state range into the archiving table's history table at `archive_time`: subquery 1
// selects the states whose adds rows are new, 2 the states whose deletes undo them, 3 the states whose deletes
// close rows (each a partial sublineage subquery with "?" markers, bound as lineage name, later state, earlier
// state). Open rows of the rows replaced or deleted get the archive time as to-date; the new versions are added
// as open rows; the rasters of the new versions that the history does not hold yet are copied in first.
// Runs of one archiving table follow each other: a run first waits for another run's transaction to end and
// then sees its rows (a transaction-level advisory lock on the registration id, held until the caller ends the
// transaction).
// -414 when the table has no archive; -83 (XML columns); the statements' codes.
// Requires: the caller's transaction on the primary connection, which it commits or rolls back.
int DB_registered_table_archive_table(_DB_InstanceRecord* conn, const _TZ_Registration* archiving, time_t archive_time,
                                      const _DB_LineageSubquery* subqueries);

// Deletes the tze_archives row of the archiving registration (none there is no failure). The procedure's codes.
int DB_archive_delete(_DB_InstanceRecord* conn, int archiving_id);

// The archive record by archiving registration id when it is 1 or more, else by history registration id. -414.
int DB_archive_get_info(_DB_InstanceRecord* conn, int archiving_id, int history_id, _TZ_ArchiveInfo* info);
}
