// archive_rows.cpp: reads of tze_archives with the names of both tables, and the handle's archive lookup (see
// archive_rows.h).
#include "versions/archive_rows.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "core/object_naming.h"
#include "core/statement.h"
#include "schema/registration_lookup.h"
#include "schema/shared_state.h"
#include "schema/stamps.h"
#include "tze/tze_errors.h"
#include "tze/tze_records.h"
#include "tze/tze_string.h"

namespace {

// Cuts text that is too long: at most units - 1 units are copied and the last unit is set to 0, so
// a 40-unit name going into a 33-unit field keeps 32. The size must be at least 1.
void copy_text(char16_t* to, const std::u16string& from, size_t units) {
  TZS_wstrncpy(to, from.c_str(), units - 1);
  to[units - 1] = 0;
}

// The cached record of the table (compared as the lookup built both names), or null.
const _TZ_ArchiveInfo* cached(_SM_ServerHandle* handle, const char16_t* table, bool archiving) {
  // Walks the list from its newest entry. One record serves both directions, so the flag picks
  // which of its two table names is compared.
  for (_SM_ArchiveCacheEntry* e = handle->archives; e != nullptr; e = e->next) {
    const char16_t* name = archiving ? e->info->archiving_table : e->info->history_table;
    if (TZS_wstrcmp(name, table) == 0) return e->info;
  }
  return nullptr;
}

void remember(_SM_ServerHandle* handle, const _TZ_ArchiveInfo& info) {
  // The handle's list gets a heap copy of its own, so the caller's record may go away afterwards.
  // Both blocks are allocated before the list is touched, and a failure of either leaves the list
  // as it was.
  auto* copy = static_cast<_TZ_ArchiveInfo*>(std::malloc(sizeof info));
  auto* entry = static_cast<_SM_ArchiveCacheEntry*>(std::malloc(sizeof(_SM_ArchiveCacheEntry)));
  if (copy == nullptr || entry == nullptr) {  // the cache is only a shortcut
    std::free(copy);
    std::free(entry);
    return;
  }
  *copy = info;
  entry->info = copy;
  entry->next = handle->archives;
  handle->archives = entry;
}

}  // namespace

extern "C" {

// The archiving id wins when it is 1 or more; otherwise the history id is searched, so callers
// pass 0 for the side they do not know. The record is zeroed first and filled only when a row is
// found.
int db_archive_read(_DB_InstanceRecord* conn, int archiving_id, int history_id, _TZ_ArchiveInfo* info) {
  if (conn == nullptr || info == nullptr) return TZE_INVALID_POINTER;
  std::memset(info, 0, sizeof *info);
  db::Statement st(conn);
  st.prepare(std::u16string(
                 u"SELECT x.from_date, x.to_date, CAST(EXTRACT(EPOCH FROM CAST(x.archive_date AS timestamptz)) AS "
                 u"bigint), x.archive_flags, a.database_name, a.owner, a.table_name, h.database_name, h.owner, "
                 u"h.table_name, h.rowid_column FROM tze.tze_archives x "
                 u"JOIN tze.table_registry a ON a.registration_id = x.archiving_regid "
                 u"JOIN tze.table_registry h ON h.registration_id = x.history_regid WHERE ") +
             (archiving_id >= 1 ? u"x.archiving_regid = ?" : u"x.history_regid = ?"));
  // One placeholder serves both forms of the WHERE clause, and the same test chooses the column
  // above and the id here. The two must stay in step, or an id would be matched against the wrong
  // side.
  int status = st.few_rows().bind(int32_t(archiving_id >= 1 ? archiving_id : history_id)).fetch_one();
  if (status == TZE_FINISHED) return TZE_ARCHIVE_NOT_ENABLED;
  if (status != 0) return status;
  copy_text(info->from_date_column, st.text(1), TZ_ARCHIVE_COLUMN_LEN);
  copy_text(info->to_date_column, st.text(2), TZ_ARCHIVE_COLUMN_LEN);
  info->archive_date = st.int64(3);
  info->archive_flags = st.int64(4);
  char16_t name[DB_QUALIFIED_NAME_LEN];
  // SM_archive_find builds its search key with the same routine from the registration's name
  // parts. A name built differently here would never match in the cache.
  DB_table_make_name(st.text(5).c_str(), st.text(6).c_str(), st.text(7).c_str(), name);
  copy_text(info->archiving_table, name, TZ_ARCHIVE_TABLE_LEN);
  DB_table_make_name(st.text(8).c_str(), st.text(9).c_str(), st.text(10).c_str(), name);
  copy_text(info->history_table, name, TZ_ARCHIVE_TABLE_LEN);
  copy_text(info->rowid_column, st.text(11), TZ_ARCHIVE_COLUMN_LEN);
  return 0;
}

// Stamps the current archive time into the end-date column of the history rows that are still
// open. The history table and the column come from the archive record found by the archiving
// table's registration id.
int db_archive_close_history(_DB_InstanceRecord* conn, const _TZ_Registration* reg) {
  if (conn == nullptr || reg == nullptr) return TZE_INVALID_POINTER;
  _TZ_ArchiveInfo info;
  int status = db_archive_read(conn, reg->registration_id, 0, &info);
  if (status != 0) return status;
  char16_t history[DB_SQL_NAME_LEN], to[DB_SQL_NAME_LEN];
  // Names cannot be bound as parameters, so the table and column are turned into SQL names before
  // they are joined into the statement. Only the time is bound.
  if ((status = db_sql_table_name_from_reference(conn, info.history_table, history, DB_SQL_NAME_LEN)) != 0)
    return status;
  if ((status = db_sql_identifier(conn, info.to_date_column, 1, to, DB_SQL_NAME_LEN)) != 0) return status;
  time_t now = 0;
  if ((status = db_archive_get_time(conn, &now)) != 0) return status;
  db::Statement st(conn);
  // An open row is one whose end date equals 9999-12-31 23:59:59, so rows closed earlier keep
  // their dates. The cast to timestamp(0) stores whole seconds.
  st.prepare(std::u16string(u"UPDATE ") + history + u" SET " + to + u" = CAST(to_timestamp(?) AS timestamp(0)) WHERE " +
             to + u" = '9999-12-31 23:59:59'");
  status = st.bind(int64_t(now)).execute();
  // No open rows is a normal outcome and counts as success.
  return status == TZE_FINISHED ? 0 : status;
}

int SM_archive_find(_SM_ServerHandle* handle, const char16_t* archiving_table, const char16_t* history_table,
                    _TZ_ArchiveInfo* info) {
  // When both names are given, the archiving table decides and the history name is not looked at.
  const char16_t* table = archiving_table != nullptr ? archiving_table : history_table;
  if (handle == nullptr || handle->connection == nullptr || table == nullptr || info == nullptr)
    return TZE_INVALID_POINTER;
  std::memset(info, 0, sizeof *info);
  _DB_InstanceRecord* conn = handle->connection;
  char16_t database[DB_NAME_DATABASE_LEN], owner[DB_NAME_OWNER_LEN], name[DB_NAME_TABLE_LEN];
  int status = DB_table_parse_name(conn, table, database, owner, name);
  if (status != 0) return status;
  _TZ_Registration reg;
  std::memset(&reg, 0, sizeof reg);
  status = SM_registration_find(handle, database, owner, name, &reg);
  if (status == TZE_TABLE_NOREGISTERED) return TZE_ARCHIVE_NOT_ENABLED;
  if (status != 0) return status;
  const bool archiving = archiving_table != nullptr;
  // The registration's flag for the wanted side is tested first, so a table without archiving is
  // answered without searching the cache or reading tze_archives.
  if ((reg.object_flags & (archiving ? TZ_REG_ARCHIVING : TZ_REG_HISTORY)) == 0) return TZE_ARCHIVE_NOT_ENABLED;
  // A moved archives stamp empties the cache before it is searched.
  SM_archive_time_last_modified(handle, 0);
  char16_t qualified[DB_QUALIFIED_NAME_LEN];
  DB_table_make_name(reg.database_name, reg.owner, reg.table_name, qualified);
  if (const _TZ_ArchiveInfo* hit = cached(handle, qualified, archiving)) {
    *info = *hit;
    return 0;
  }
  status = archiving ? db_archive_read(conn, reg.registration_id, 0, info)
                     : db_archive_read(conn, 0, reg.registration_id, info);
  // Only successful reads are remembered. A "not enabled" answer or an error is looked up again on
  // the next call.
  if (status == 0) remember(handle, *info);
  return status;
}

}  // extern "C"
