// archive_links.cpp: an archive's link ended, its record and other table found, and the archive callback of the
// database layer (see archive_links.h).
#include "services/archive_links.h"

#include <cstring>

#include "core/object_naming.h"
#include "features/archives.h"
#include "schema/shared_state.h"
#include "schema/stamps.h"
#include "services/definition_writers.h"
#include "services/registration_cache.h"
#include "services/worker_common.h"
#include "services/worker_support.h"
#include "tze/tze_errors.h"
#include "tze/tze_string.h"
#include "versions/archive_rows.h"

namespace {

// units is the whole size of `to`, terminator included. With 5 units "parcels" becomes "parc" and
// a terminator, which is written explicitly because a bounded copy may end without one.
void copy_name(char16_t* to, const char16_t* from, int units) {
  TZS_wstrncpy(to, from, size_t(units - 1));
  to[units - 1] = 0;
}

// Builds the "database:owner.table" form by which the shared state finds archive records. out must
// hold DB_QUALIFIED_NAME_LEN units.
void qualified_name(const _TZ_Registration& reg, char16_t* out) {
  DB_table_make_name(reg.database_name, reg.owner, reg.table_name, out);
}

}  // namespace

extern "C" {

int archive_delete(srvr_info* server, const char16_t* table) {
  if (server == nullptr || table == nullptr) return TZE_INVALID_POINTER;
  _TZ_Registration reg;
  std::memset(&reg, 0, sizeof reg);
  int status = registration_get_by_name(server->registry, table, &reg);
  if (status != 0) return sv_keep_code(server, status);
  if ((status = sv_owner_here(server, reg.database_name, reg.owner)) != 0) return status;
  // Checked before the restriction and the read-only code, so a table that is not archiving
  // answers -414 on a read-only server too.
  if (!(reg.object_flags & TZ_REG_ARCHIVING)) return TZE_ARCHIVE_NOT_ENABLED;
  if (operation_restricted(server, &reg, kRestrictedArchive)) return TZE_OPERATION_RESTRICTED;
  if ((status = sv_read_only(server)) != 0) return status;
  ArchiveLock lock(server);
  if ((status = lock.take(reg.registration_id)) != 0) return status;
  // The link goes first. If that fails, the archiving table's own registration has not been
  // written and still carries its flag.
  status = archive_drop_link(server, &reg);
  if (status == 0) {
    // Only this bit is cleared, in the local copy. The update writes the other flags back as they
    // were read.
    reg.object_flags &= ~TZ_REG_ARCHIVING;
    status = Hubctl_Registry_Update_Def(server, &reg);
    // A registration that is no longer there has no flag left to lose, so this counts as done.
    if (status == TZE_TABLE_NOREGISTERED) status = 0;
  }
  if (status != 0) return sv_keep_xerr(server, status);
  lock.release();
  // archive_drop_link has already stamped the archives once. This stamp comes after the archiving
  // registration has lost its flag as well.
  return SM_archive_touch(server->shared, 0);
}

int archive_drop_link(srvr_info* server, const _TZ_Registration* reg) {
  if (server == nullptr || reg == nullptr) return TZE_INVALID_POINTER;
  _TZ_Registration history;
  // The history table is looked up before the row is deleted, because the lookup goes through the
  // archive's record.
  int status = archive_get_history_registration(server, reg, &history);
  if (status == 0) {
    history.object_flags &= ~TZ_REG_HISTORY;
    status = Hubctl_Registry_Update_Def(server, &history);
  }
  // The row is found by the archiving table's registration id, not the history table's. Each step
  // here runs only if the one before it succeeded.
  if (status == 0) status = DB_archive_delete(server->conn, reg->registration_id);
  if (status == 0) status = SM_archive_touch(server->shared, 0);
  return status != 0 ? sv_keep_xerr(server, status) : 0;
}

int archive_get_history_registration(srvr_info* server, const _TZ_Registration* reg, _TZ_Registration* history) {
  if (server == nullptr || reg == nullptr || history == nullptr) return TZE_INVALID_POINTER;
  // Zeroed before the search, so a table without an archive leaves the caller a record with id 0.
  std::memset(history, 0, sizeof *history);
  char16_t name[DB_QUALIFIED_NAME_LEN];
  qualified_name(*reg, name);
  _TZ_ArchiveInfo info;
  int status = SM_archive_find(server->shared, name, nullptr, &info);
  if (status != 0) return sv_keep_code(server, status);
  // The lookup's code is returned without being kept here; archive_drop_link keeps it for its own
  // callers.
  return registration_get_by_name(server->registry, info.history_table, history);
}

int archive_history_or_none(srvr_info* server, const _TZ_Registration* reg, _TZ_Registration* history) {
  if (server == nullptr || reg == nullptr || history == nullptr) return TZE_INVALID_POINTER;
  std::memset(history, 0, sizeof *history);
  // Not archiving is no error here: the answer is 0 with a zeroed record and no search, so callers
  // tell the cases apart by the id.
  if ((reg->object_flags & TZ_REG_ARCHIVING) == 0) return 0;
  return archive_get_history_registration(server, reg, history);
}

int archive_get_other_table(srvr_info* server, const _TZ_Registration* reg, char16_t* table) {
  if (server == nullptr || reg == nullptr || table == nullptr) return TZE_INVALID_POINTER;
  char16_t name[DB_QUALIFIED_NAME_LEN];
  qualified_name(*reg, name);
  // The flag decides which side of the record to search and which to return. An archiving table is
  // sought as such and yields the history name; any other table is sought as a history table, and
  // one that is neither answers -414.
  const bool archiving = (reg->object_flags & TZ_REG_ARCHIVING) != 0;
  _TZ_ArchiveInfo info;
  int status = archiving ? SM_archive_find(server->shared, name, nullptr, &info)
                         : SM_archive_find(server->shared, nullptr, name, &info);
  if (status != 0) return sv_keep_code(server, status);
  SvTableName other{};
  status = sv_parse_table_name(server, archiving ? info.history_table : info.archiving_table, &other);
  // The record's name is split first and only its table part is copied. On a failure `table` is
  // left unwritten.
  if (status == 0) copy_name(table, other.table, TZ_REG_TABLE_LEN);
  return status;
}

int archive_get_info(srvr_info* server, const char16_t* archiving_table, const char16_t* history_table,
                     _TZ_ArchiveInfo* info) {
  if (server == nullptr || info == nullptr) return TZE_INVALID_POINTER;
  // When both names are given the archiving table wins and the history name is ignored, so the two
  // are never matched together.
  int status = SM_archive_find(server->shared, archiving_table, archiving_table != nullptr ? nullptr : history_table,
                               info);
  return status != 0 ? sv_keep_code(server, status) : 0;
}

int CB_archive_find(void* server, const char16_t* database, const char16_t* owner, const char16_t* table,
                    _TZ_ArchiveInfo* archive) {
  auto* s = static_cast<srvr_info*>(server);
  if (archive == nullptr) return TZE_INVALID_PARAM_VALUE;
  // Without a session, shared state or table name the answer is the same -414 as for a table
  // without an archive.
  if (s == nullptr || s->shared == nullptr || table == nullptr) return TZE_ARCHIVE_NOT_ENABLED;
  char16_t name[DB_QUALIFIED_NAME_LEN];
  DB_table_make_name(database, owner, table, name);
  int status = SM_archive_find(s->shared, name, nullptr, archive);
  // The second search, as a history table, runs only after -414. Any other failure of the first
  // goes straight back to the caller.
  if (status == TZE_ARCHIVE_NOT_ENABLED) status = SM_archive_find(s->shared, nullptr, name, archive);
  return status;
}

}  // extern "C"
