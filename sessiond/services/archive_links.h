// archive_links.h: an archive's link between its archiving and its history table: archiving turned off again,
// the record and the other table of an archive found, and the archive callback of the database layer. The
// registration, table, layer and raster workers call these; the archive workers that make history tables
// (archive_workers.h) sit above them.
//
// Shared rules: the worker contract (worker_common.h): 0 or a negative TZ_ERROR_CODES value, a database failure
// kept as the session's extended error. Requires: the session's connection, shared state and registration cache.
#pragma once

#include "schema/table_locks.h"
#include "server/srvr_info.h"
#include "services/worker_common.h"
#include "tze/tze_records.h"

extern "C" {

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
// The same for any registration: a zeroed record (id 0) for a table that is not archiving. 0 or the lookup's code.
int archive_history_or_none(srvr_info* server, const _TZ_Registration* reg, _TZ_Registration* history);
// The bare name of the other table of an archive (the history table of an archiving table, the archiving table
// of a history table) into table (TZ_REG_TABLE_LEN units). -414.
int archive_get_other_table(srvr_info* server, const _TZ_Registration* reg, char16_t* table);
// The archive record of a table named as its archiving table, or (archiving_table null) as its history table.
// -414 when it is no such table.
int archive_get_info(srvr_info* server, const char16_t* archiving_table, const char16_t* history_table,
                     _TZ_ArchiveInfo* info);
// The archive lookup of the database layer's callback record: the record of the table
// "database:owner.table" (archiving or history table) from the shared state. 0; -414; -66 without a record.
int CB_archive_find(void* server, const char16_t* database, const char16_t* owner, const char16_t* table,
                    _TZ_ArchiveInfo* archive);

}

// The restricted-operation bit of archiving a table and ending its archive (operation_restricted).
constexpr int kRestrictedArchive = 512;

// The exclusive table lock of the archive's archiving table, unless this connection holds one already (a drop
// of the table that takes its archive with it): then the holder releases it.
class ArchiveLock {
 public:
  explicit ArchiveLock(srvr_info* server) : lock_(server), server_(server) {}
  int take(int registration_id) {
    if (SM_table_lock_held(server_->shared, registration_id) != 0) return 0;
    return lock_.take(registration_id);
  }
  void release() { lock_.release(); }

 private:
  SvTableLock lock_;
  srvr_info* server_;
};
