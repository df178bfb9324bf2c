// stamps.cpp: catalogue and lineage stamps (tables_modified, lineages_modified), the touches and polls
// of the shared-state handle, the lineage stamp cache and the archive clock.
// Writes go through the stamp routines of schema tze, which lock the row they move.
#include "schema/stamps.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "core/dbms_properties.h"
#include "core/error_report.h"
#include "core/object_naming.h"
#include "core/raw_statements.h"
#include "core/statement.h"
#include "schema/id_generators.h"
#include "schema/handle_caches.h"
#include "schema/server_handle.h"
#include "tze/tze_errors.h"
#include "tze/tze_string.h"

namespace {

// A name's position is its SM_TLM_ index: the touches pick the name by that index and the table
// read stores a row's stamp there. The order here and the constants must change together, or a
// stamp lands in another table's slot.
const char16_t* const kStampRows[SM_TLM_COUNT] = {u"layers", u"table_registry", u"tze_xml_columns",
                                                   u"raster_columns", u"tze_archives"};

// The environment is read at each call, so a change takes effect on open handles too. Presence
// alone counts, whatever the value.
bool no_flagging() { return std::getenv("TZENOFLAGGING") != nullptr; }

// The low half goes through uint32_t so that its sign cannot spread into the high half: (1, 2)
// gives 4294967298, and (-1, -1) gives -1, the DEFAULT lineage.
int64_t join(int high, int low) { return int64_t((uint64_t(uint32_t(high)) << 32) | uint32_t(low)); }

// Splits "[db:]owner.table" into the owner (unquoted) and the table (lower-cased unless quoted).
bool split_name(const char16_t* name, std::u16string* owner, std::u16string* table) {
  if (name == nullptr) return false;
  std::u16string text(name);
  size_t colon = text.find(u':');
  if (colon != std::u16string::npos) text = text.substr(colon + 1);
  // Only a dot outside double quotes separates, and the last such dot wins: tze."a.b" splits into
  // tze and "a.b". A doubled quote inside a quoted name flips the flag twice and so changes
  // nothing.
  bool quoted = false;
  size_t dot = std::u16string::npos;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == u'"') quoted = !quoted;
    if (text[i] == u'.' && !quoted) dot = i;
  }
  *owner = dot == std::u16string::npos ? u"" : db_name_exact(nullptr, text.substr(0, dot));
  *table = db_name_exact(nullptr, dot == std::u16string::npos ? text : text.substr(dot + 1));
  // A name without a dot leaves the owner empty and still succeeds here; the stamp setter then
  // refuses it because the owner is not tze.
  return !table->empty();
}

// New entries are zeroed and go to the head of the handle's list, so pointers to older entries
// stay valid. With add set, null means that memory ran out; without it, null can also mean that
// the lineage has no entry.
_SM_LineageStampEntry* lineage_entry(_SM_ServerHandle* handle, int64_t lineage, bool add) {
  for (_SM_LineageStampEntry* e = handle->lineage_stamps; e != nullptr; e = e->next)
    if (e->lineage_id == lineage) return e;
  if (!add) return nullptr;
  auto* e = static_cast<_SM_LineageStampEntry*>(std::calloc(1, sizeof(_SM_LineageStampEntry)));
  if (e == nullptr) return nullptr;
  e->lineage_id = lineage;
  e->next = handle->lineage_stamps;
  handle->lineage_stamps = e;
  return e;
}

// Answers one table's stamp, but a read refreshes all of them, so polling any table can also drop
// the registration and archive caches.
time_t poll(_SM_ServerHandle* handle, int which) {
  if (handle == nullptr) return 0;
  time_t now = time(nullptr);
  if (no_flagging()) return now;
  time_t before[SM_TLM_COUNT];
  std::memcpy(before, handle->tlm_stamps, sizeof(before));
  // An interval of 0 reads at each poll and -1 never reads. The unsigned comparison makes a clock
  // that went backwards count as a huge gap, which forces a read. With interval 3600, a read 100
  // seconds ago still serves, while tlm_polled 0 makes the next poll read.
  if (!handle->read_only && !handle->tlm_check_disabled && handle->tlm_interval != -1 &&
      uint64_t(now - handle->tlm_polled) >= uint64_t(handle->tlm_interval)) {
    // Read into a local array first: a query that fails half way leaves the handle's stamps and
    // poll time as they were, so the caller gets the old stamp and the next poll tries again.
    time_t read[SM_TLM_COUNT];
    if (DBS_table_time_last_modified_get(handle->connection, read) == 0) {
      std::memcpy(handle->tlm_stamps, read, sizeof(read));
      handle->tlm_polled = now;
    }
  }
  // Any difference counts, not just a later stamp. The other three tables have no cache dropped
  // here; their callers compare the returned stamp themselves.
  if (before[SM_TLM_REGISTRATIONS] != handle->tlm_stamps[SM_TLM_REGISTRATIONS]) sm_registration_cache_release(handle);
  if (before[SM_TLM_ARCHIVES] != handle->tlm_stamps[SM_TLM_ARCHIVES]) sm_archive_cache_release(handle);
  return handle->tlm_stamps[which];
}

int touch(_SM_ServerHandle* handle, const char16_t* table) {
  if (no_flagging()) return 0;
  // The time comes from the database, so clients whose own clocks differ still stamp on one scale.
  time_t now = 0;
  int status = DB_dbms_current_time(handle->connection, &now);
  if (status != 0) return status;
  status = DBS_table_time_last_modified_set(handle->connection, (u"tze." + std::u16string(table)).c_str(), &now);
  // The new stamp is not copied into the handle. Clearing the poll time makes the next poll read
  // it even within the interval, and that poll then sees the change and drops the caches that
  // depend on it.
  if (status == 0) handle->tlm_polled = 0;
  return status;
}

}  // namespace

extern "C" {

// ---- Table layer ----

int DBS_table_time_last_modified_get(_DB_InstanceRecord* conn, time_t* stamps) {
  if (conn == nullptr || stamps == nullptr) return TZE_INVALID_POINTER;
  db::Statement st(conn);
  st.prepare(u"SELECT table_name, time_last_modified FROM tze.tables_modified");
  int status = st.execute();
  if (status == 0) {
    // Cleared only once the query has run, so a failed execute leaves the caller's array alone. A
    // table without a row reads as 0.
    for (int i = 0; i < SM_TLM_COUNT; ++i) stamps[i] = 0;
    while ((status = st.fetch()) == 0) {
      std::u16string name = st.text(1);
      // Rows of tables outside kStampRows match nothing and are skipped.
      for (int i = 0; i < SM_TLM_COUNT; ++i)
        if (TZS_wstrcasecmp(name.c_str(), kStampRows[i]) == 0) stamps[i] = dbs_timestamp_seconds(st.timestamp(2));
    }
    // TZE_FINISHED is the normal end of the rows. Another status is returned as it is, with the
    // array perhaps partly filled.
    if (status == TZE_FINISHED) status = 0;
  }
  return status;
}

// The time is both input and output: the caller proposes one and gets back the stamp the routine
// stored, which can be later.
int DBS_table_time_last_modified_set(_DB_InstanceRecord* conn, const char16_t* full_table_name, time_t* time) {
  if (conn == nullptr || time == nullptr) return TZE_INVALID_POINTER;
  std::u16string owner, table;
  if (!split_name(full_table_name, &owner, &table)) return TZE_INVALID_PARAM_VALUE;
  if (owner != u"tze") return TZE_TABLE_NOEXIST;
  db::Statement st(conn, db::On::Secondary);
  st.prepare(u"SELECT tze.update_last_modified(?, ?)");
  st.bind(table).bind(dbs_local_timestamp(*time));
  int status = st.fetch_one();
  // The result is taken from the statement before the secondary work is ended. A null result
  // leaves the caller's time unchanged, and the status is still 0.
  bool stamped = status == 0 && !st.is_null(1);
  SQL_TIMESTAMP_STRUCT out = st.timestamp(1);
  status = dbs_end_secondary(conn, status);
  if (status == 0 && stamped) *time = dbs_timestamp_seconds(out);
  return status;
}

int DBS_lineage_time_last_modified_set(_DB_InstanceRecord* conn, int lineage_high, int lineage_low, time_t time) {
  if (conn == nullptr) return TZE_INVALID_POINTER;
  db::Statement st(conn, db::On::Secondary);
  st.prepare(u"SELECT tze.ins_last_lineage_mod(?, ?)");
  st.bind(join(lineage_high, lineage_low)).bind(dbs_local_timestamp(time));
  // Each failure comes back as the one code TZE_DBMS_ERROR. The time is passed by value, so a
  // caller that needs the stamp really stored has to read it.
  return dbs_end_secondary(conn, st.execute()) == 0 ? 0 : TZE_DBMS_ERROR;
}

int DBS_lineage_time_last_modified_get(_DB_InstanceRecord* conn, int lineage_high, int lineage_low, time_t* time,
                                       time_t* default_time) {
  if (conn == nullptr || time == nullptr || default_time == nullptr) return TZE_INVALID_POINTER;
  *time = 0;
  *default_time = 0;
  int64_t wanted = join(lineage_high, lineage_low);
  db::Statement st(conn, db::On::Secondary);
  st.prepare(
      u"SELECT lineage_name, time_last_modified FROM tze.lineages_modified "
      u"WHERE lineage_name = ? OR lineage_name = ?");
  // At most two rows, read whole and committed in the same round trip: streams that follow the default version
  // read the DEFAULT lineage's stamp here in every request that uses it, and a COMMIT of its own would double the
  // cost.
  st.few_rows().ends_transaction();
  st.bind(wanted).bind(int64_t(-1));
  // Both rows are read: the requested lineage's and the DEFAULT lineage's.
  int status = st.for_each_row([&] {
    int64_t lineage = st.int64(1);
    time_t stamp = dbs_timestamp_seconds(st.timestamp(2));
    // Two separate tests, not an else: when the wanted lineage is -1, its single row must fill
    // both outputs. A lineage without a row keeps the 0 set above.
    if (lineage == wanted) *time = stamp;
    if (lineage == -1) *default_time = stamp;
    return 0;
  });
  if (status == TZE_DBMS_CONNECTION_LOST) return status;
  // The commit is also called after a failed query, except on a lost connection, and the query's
  // status takes precedence over the commit's.
  int committed = db_commit_ddlsql2(conn);
  return status != 0 ? status : committed;
}

// ---- Handle layer ----

int SM_layer_touch(_SM_ServerHandle* handle, int /*unused*/) {
  if (handle == nullptr) return TZE_INVALID_POINTER;
  return touch(handle, kStampRows[SM_TLM_LAYERS]);
}

int SM_shared_registration_touch(_SM_ServerHandle* handle, int /*unused*/) {
  if (handle == nullptr) return TZE_INVALID_POINTER;
  // The handle's own cache goes before the stamp moves, and so also when the touch fails or
  // TZENOFLAGGING turns it into a no-op.
  sm_registration_cache_release(handle);
  return touch(handle, kStampRows[SM_TLM_REGISTRATIONS]);
}

int SM_xml_touch(_SM_ServerHandle* handle) {
  if (handle == nullptr) return TZE_INVALID_POINTER;
  // A poll does not drop the XML ids when their stamp moves, so they are released here explicitly.
  sm_xml_ids_release(handle);
  return touch(handle, kStampRows[SM_TLM_XML_COLUMNS]);
}

int SM_rastercolumn_touch(_SM_ServerHandle* handle, int /*unused*/) {
  if (handle == nullptr) return TZE_INVALID_POINTER;
  return touch(handle, kStampRows[SM_TLM_RASTER_COLUMNS]);
}

int SM_archive_touch(_SM_ServerHandle* handle, int /*unused*/) {
  if (handle == nullptr) return TZE_INVALID_POINTER;
  sm_archive_cache_release(handle);
  return touch(handle, kStampRows[SM_TLM_ARCHIVES]);
}

time_t SM_layer_get_time_last_modified(_SM_ServerHandle* handle, int) { return poll(handle, SM_TLM_LAYERS); }
time_t SM_registration_time_last_modified(_SM_ServerHandle* handle, int) { return poll(handle, SM_TLM_REGISTRATIONS); }
time_t SM_xml_get_time_last_modified(_SM_ServerHandle* handle) { return poll(handle, SM_TLM_XML_COLUMNS); }
time_t SM_rastercolumn_get_time_last_modified(_SM_ServerHandle* handle, int) {
  return poll(handle, SM_TLM_RASTER_COLUMNS);
}
time_t SM_archive_time_last_modified(_SM_ServerHandle* handle, int) { return poll(handle, SM_TLM_ARCHIVES); }

int SM_disable_tlm_check(_SM_ServerHandle* handle) {
  if (handle == nullptr) return 0;
  // Polled before the flag is set, so the stamps that stay frozen are as recent as the interval
  // allows.
  poll(handle, SM_TLM_REGISTRATIONS);
  handle->tlm_check_disabled = 1;
  return 0;
}

int SM_enable_tlm_check(_SM_ServerHandle* handle) {
  if (handle == nullptr) return 0;
  // The flag must be cleared first, or the poll below would not read. That poll drops the caches
  // whose tables moved while checks were off.
  handle->tlm_check_disabled = 0;
  poll(handle, SM_TLM_REGISTRATIONS);
  return 0;
}

int SM_lineage_set_last_modified(_SM_ServerHandle* handle, int lineage_high, int lineage_low, time_t time) {
  if (handle == nullptr) return TZE_INVALID_POINTER;
  int status = DBS_lineage_time_last_modified_set(handle->connection, lineage_high, lineage_low, time);
  if (status != 0) return status;
  _SM_LineageStampEntry* e = lineage_entry(handle, join(lineage_high, lineage_low), true);
  if (e == nullptr) return TZE_OUT_OF_SVMEM;
  // The given time is not cached, because the routine may store a later one: the same time t set
  // twice is stored as t + 1. Resetting the round leaves it to a later get to read the real stamp.
  e->read_round = 0;
  return 0;
}

int SM_lineage_get_last_modified(_SM_ServerHandle* handle, int lineage_high, int lineage_low, time_t* time) {
  if (handle == nullptr || time == nullptr) return TZE_INVALID_POINTER;
  int64_t lineage = join(lineage_high, lineage_low);
  _SM_LineageStampEntry* entry = lineage_entry(handle, lineage, true);
  if (entry == nullptr) return TZE_OUT_OF_SVMEM;
  // For lineage -1 this finds the entry just made, so both pointers are the same.
  _SM_LineageStampEntry* default_entry = lineage_entry(handle, -1, true);
  if (default_entry == nullptr) return TZE_OUT_OF_SVMEM;
  time_t answer = 0, default_time = 0;
  bool read = false;
  // A stamp read in an earlier round (or in the same second, which is all a stamp tells) may have moved since.
  if (!handle->read_only && !sm_lineage_stamp_current(handle, entry)) {
    if (DBS_lineage_time_last_modified_get(handle->connection, lineage_high, lineage_low, &answer, &default_time) ==
        0) {
      // Marks the stamp as read in this round, so that later calls in the round can do without the
      // query.
      entry->read_round = handle->stamp_round;
      read = true;
    } else {
      // The failed call may already have filled in a value. Clearing it selects the cached stamp
      // below, and the caller still gets status 0.
      answer = 0;
    }
  }
  // Zero means that nothing was read or that the lineage has no row. The cached stamp then stands:
  // with 500 cached and no row found, the answer is 500.
  if (answer != 0)
    entry->stamp = answer;
  else
    answer = entry->stamp;
  // Only a read that took place may refresh the DEFAULT entry.
  if (read && default_entry != entry) {
    default_entry->read_round = entry->read_round;
    default_entry->stamp = default_time;
  }
  *time = answer;
  return 0;
}

void SM_lineage_stamps_new_round(_SM_ServerHandle* handle) {
  // No entry is touched; each one falls behind simply because its read_round no longer equals the
  // handle's round.
  if (handle != nullptr) ++handle->stamp_round;
}

int SM_default_state_id_set(_SM_ServerHandle* handle, int state_high, int state_low) {
  if (handle == nullptr) return TZE_INVALID_POINTER;
  if (no_flagging()) return 0;
  time_t now = 0;
  int status = DB_dbms_current_time(handle->connection, &now);
  if (status != 0) return status;
  status = SM_lineage_set_last_modified(handle, -1, -1, now);
  if (status != 0) return status;
  // The handle takes the new state only after the DEFAULT lineage's stamp is stored, so a failure
  // leaves both fields as they were.
  handle->default_state_id = join(state_high, state_low);
  handle->default_state_stamp = now;
  return 0;
}

int SM_archive_get_time(_SM_ServerHandle* handle, time_t* time) {
  if (handle == nullptr) return TZE_INVALID_POINTER;
  return db_archive_get_time(handle->connection, time);
}

int db_archive_get_time(_DB_InstanceRecord* conn, time_t* time) {
  if (conn == nullptr || time == nullptr) return TZE_INVALID_POINTER;
  int status = DB_dbms_current_time(conn, time);
  if (status != 0) return status;
  // The routine's answer replaces the clock time, which keeps two calls within one second apart:
  // 1000, then 1001. This table is not in kStampRows, so polls ignore its stamp.
  return DBS_table_time_last_modified_set(conn, u"tze.historical_archives", time);
}
}
