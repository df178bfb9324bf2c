// metadata_workers.cpp: locator definitions and metadata rows for the session's requests (see metadata_workers.h).
// The checks come before any id is drawn; the definition writers commit, so each change is one writer call.
#include "services/metadata_workers.h"

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "catalog/locators.h"
#include "catalog/metadata.h"
#include "catalog/transactions.h"
#include "core/db_services.h"
#include "core/object_naming.h"
#include "instance/instance_init.h"
#include "schema/shared_state.h"
#include "services/definition_writers.h"
#include "services/registration_cache.h"
#include "services/worker_common.h"
#include "services/worker_support.h"
#include "tze/tze_channel.h"
#include "tze/tze_errors.h"
#include "tze/tze_string.h"

namespace {

// Serves the session's locator and metadata requests by checking the caller, drawing ids and
// passing the change to a definition writer. Table and locator changes first load the stored
// registration or locator and compare its owner with the session user, while instance changes ask
// for the administrator alone. Metadata adds, alters and lists run through three shared templates,
// and each caller supplies the small functions that tell a table's rows from the instance's.
// Locator changes also open an update transaction, and once it is open a failed step leaves
// through LocatorChange::fail so that it is rolled back. Database errors are recorded in the
// server record on the way out.
constexpr int kMetadataIdInfo = 16;
constexpr int kLocatorIdInfo = 17;

// A new id of the shared state, or 0 when none was handed out.
int draw_id(srvr_info* server, int info) {
  int id = SM_shared_info(server->shared, info);
  return id >= 1 ? id : 0;
}

// The update transaction of a locator change: started when the client runs none, rolled back on a failure.
struct LocatorChange {
  srvr_info* server;
  // Takes the code as an argument, so a call such as fail(sv_keep_xerr(...)) records the
  // connection's extended error before the rollback runs. The code comes back unchanged and can be
  // returned directly.
  int fail(int code) {
    DB_trans_updt_rollback(server->conn);
    return code;
  }
};

// The locator definition writers' id and property arrays, drawn for rec's properties.
struct LocatorProperties {
  std::vector<int> ids;
  std::vector<const char16_t*> names, values;
  // Fills three parallel vectors in which index i of each belongs to property i. With two
  // properties, two ids are drawn and every vector ends with two entries; with none, all stay
  // empty and the result is 0. A failed draw returns midway with the vectors partly filled, so
  // callers must not go on to the writer after a nonzero result.
  int draw(srvr_info* server, const _TZ_LocatorRecord* rec) {
    if (rec->property_count < 0) return TZE_INVALID_PARAM_VALUE;
    for (int i = 0; i < rec->property_count; ++i) {
      int id = draw_id(server, kMetadataIdInfo);
      if (id == 0) return TZE_FAILURE;
      ids.push_back(id);
      // The vectors hold the record's own pointers and not copies, so rec's property arrays must
      // outlive the writer call. A null name or value is passed on as an empty string.
      names.push_back(rec->property_names[i] != nullptr ? rec->property_names[i] : u"");
      values.push_back(rec->property_values[i] != nullptr ? rec->property_values[i] : u"");
    }
    return 0;
  }
};

// The stored locator of id, for a change by its owner or the administrator. 0, -275, -25 or the read's code.
int owned_locator(srvr_info* server, int locator_id, _TZ_LocatorRecord* stored) {
  int status = DB_locator_get_info_by_id(server->conn, locator_id, stored);
  // Only the fields inside the record are needed from here on, so the properties are released
  // before the status is looked at and no return path has to do it. The owner is an array within
  // the record and stays readable for the check below and for locator_alter.
  CH_free_locator(stored);
  if (status != 0) return sv_keep_xerr(server, status);
  if (!sv_user_is(server, stored->owner) && !sv_user_is_admin(server)) return TZE_NO_PERMISSIONS;
  return 0;
}

// The registration of a table whose metadata the session user may change (owner or administrator).
int table_for_change(srvr_info* server, const char16_t* table, _TZ_Registration* reg) {
  // The record is cleared first, so a caller's uninitialised registration holds no stray bytes. On
  // success it carries the stored table name, owner and database, which the callers use in place
  // of what the client sent.
  std::memset(reg, 0, sizeof *reg);
  int status = registration_get_by_name(server->registry, table, reg);
  if (status != 0) return sv_keep_code(server, status);
  if (!sv_user_is(server, reg->owner) && !sv_user_is_admin(server)) return TZE_NO_PERMISSIONS;
  return 0;
}

// All three parts must match: a table of the same name under another owner is a different object,
// and so is a row of another object type with the same name.
bool is_table_row(srvr_info* server, const _TZ_MetadataRecord& row, const _TZ_Registration& reg) {
  return row.object_type == DB_METADATA_TABLE && sv_same_name(server, row.object_name, reg.table_name) &&
         sv_same_name(server, row.object_owner, reg.owner);
}

std::u16string instance_name(const srvr_info* server) {
  char16_t name[TZ_METADATA_NAME_LEN] = {};
  TZS_utf8_to_wstr(name, TZ_METADATA_NAME_LEN, server->instance_name);
  return name;
}

// The name is compared exactly, unit by unit, unlike table names, which go through sv_same_name.
bool is_instance_row(const srvr_info* server, const _TZ_MetadataRecord& row) {
  return row.object_type == DB_METADATA_INSTANCE && instance_name(server) == row.object_name;
}

// Gives each record a new id and stamps it now, then stores them all in one call. fill() sets each record's object
// fields first.
template <typename Fill>
int add_rows(srvr_info* server, int count, _TZ_MetadataRecord* records, Fill fill) {
  // A null array is accepted only with a count of 0, which later returns success without calling
  // the writer.
  if (count < 0 || (count > 0 && records == nullptr)) return TZE_INVALID_PARAM_VALUE;
  // The time is taken once, so all records of one call carry the same creation date.
  const time_t now = std::time(nullptr);
  for (int i = 0; i < count; ++i) {
    records[i].record_id = draw_id(server, kMetadataIdInfo);
    // Nothing has been stored at this point, so a failed draw adds no rows, though records before
    // this one already carry their new ids.
    if (records[i].record_id == 0) return TZE_FAILURE;
    // The fill function runs after the id is set and before the date, so it should leave both
    // fields alone; the date would be overwritten anyway.
    fill(records[i]);
    records[i].creation_date = now;
  }
  if (count == 0) return 0;
  int status = DB_sp_metadata_def_insert(server->conn, records, count);
  // A missing table here means the metadata table itself, so the general code is exchanged for the
  // one the metadata requests report.
  if (status == TZE_TABLE_NOEXIST) status = TZE_METADATA_NOEXIST;
  return status != 0 ? sv_keep_xerr(server, status) : 0;
}

// Rewrites the texts of each given record that named() accepts and whose stored row owned() accepts; others are
// skipped, so that a record id cannot reach another object's row.
template <typename Named, typename Owned>
int alter_rows(srvr_info* server, int count, const _TZ_MetadataRecord* records, Named named, Owned owned) {
  // The records are handled one at a time without a transaction around the loop, so an error at
  // the third record does not undo the rewrites of the first two.
  if (count < 0 || (count > 0 && records == nullptr)) return TZE_INVALID_PARAM_VALUE;
  for (int i = 0; i < count; ++i) {
    // A record that does not name the object is passed over before its id is looked up, so an
    // unknown id in it causes no error. In a record that does name it, an unknown id ends the
    // whole call.
    if (!named(records[i])) continue;
    _TZ_MetadataRecord stored{};
    int status = DB_metadata_get_info_by_id(server->conn, records[i].record_id, &stored);
    if (status != 0) return sv_keep_xerr(server, status);
    // The decision rests on the stored row, not on the client's copy. A record that says "roads"
    // but carries the id of a "parcels" row passes the first test and is dropped here.
    if (!owned(stored)) continue;
    // Just the four texts are taken over; id, object name, owner, database and type keep their
    // stored values, so an alter cannot move a row to another object.
    std::memcpy(stored.class_name, records[i].class_name, sizeof stored.class_name);
    std::memcpy(stored.property, records[i].property, sizeof stored.property);
    std::memcpy(stored.value, records[i].value, sizeof stored.value);
    std::memcpy(stored.description, records[i].description, sizeof stored.description);
    // The arrays were copied whole and may arrive without a terminator, so the last unit of each
    // is forced to zero before the writer reads them as strings.
    stored.class_name[TZ_METADATA_TEXT_LEN - 1] = stored.property[TZ_METADATA_TEXT_LEN - 1] = 0;
    stored.value[TZ_METADATA_VALUE_LEN - 1] = stored.description[TZ_METADATA_DESCRIPTION_LEN - 1] = 0;
    stored.creation_date = std::time(nullptr);
    status = DB_sp_metadata_def_update(server->conn, &stored);
    if (status != 0) return sv_keep_xerr(server, status == TZE_NO_PERMISSIONS ? status : TZE_DBMS_ERROR);
  }
  return 0;
}

// "record_id IN (...)" of the ids, our own integers; "" for none.
std::u16string id_condition(int count, const int32_t* ids) {
  std::string text;
  // The ids 7 and 9 give "record_id IN (7,9)". The text holds only digits, commas and minus signs,
  // so widening it char by char is exact.
  for (int i = 0; i < count; ++i) text += (i == 0 ? "" : ",") + std::to_string(ids[i]);
  return text.empty() ? std::u16string() : u"record_id IN (" + std::u16string(text.begin(), text.end()) + u")";
}

// The rows count() counts, read with the metadata scan; rows the user may not read (-25) are left out, and rows
// beyond the count still go into the list.
template <typename Count>
int list_rows(srvr_info* server, const char16_t* where, const char16_t* object, Count count_rows,
              _TZ_MetadataRecord** list, int* count) {
  *list = nullptr;
  *count = 0;
  // The count serves as a shortcut and a size hint: zero skips the scan, and otherwise it sets how
  // much room is reserved. The length handed out is the number of rows actually read.
  int expected = 0;
  int status = count_rows(&expected);
  if (status != 0) return sv_keep_xerr(server, status);
  if (expected <= 0) return 0;
  std::vector<_TZ_MetadataRecord> rows;
  rows.reserve(size_t(expected));
  _TZ_MetadataRecord row{};
  for (status = DB_metadata_first(server->conn, &row, where, object); status != TZE_FINISHED;
       status = DB_metadata_next(server->conn, &row, where, object)) {
    // The loop's step still fetches the next row, so an unreadable row is left out without ending
    // the scan.
    if (status == TZE_NO_PERMISSIONS) continue;
    if (status != 0) {
      // Leaving before TZE_FINISHED abandons an open scan, so it is released here before the error
      // is recorded.
      db_metadata_release(server->conn);
      return sv_keep_xerr(server, status);
    }
    rows.push_back(row);
  }
  // Every row may have been unreadable even though the count was positive; the caller then gets a
  // null list and 0, as for no rows at all.
  if (rows.empty()) return 0;
  // The caller releases the list with free(), so the rows move from the vector into one malloc'ed
  // block. They are copied as raw bytes, which requires the record to stay free of members with
  // constructors or owned memory.
  auto* out = static_cast<_TZ_MetadataRecord*>(std::malloc(rows.size() * sizeof(_TZ_MetadataRecord)));
  if (out == nullptr) return TZE_OUT_OF_SVMEM;
  std::memcpy(out, rows.data(), rows.size() * sizeof(_TZ_MetadataRecord));
  *list = out;
  *count = int(rows.size());
  return 0;
}

}  // namespace

extern "C" {

int locator_create(srvr_info* server, _TZ_LocatorRecord* rec) {
  if (int ro = sv_read_only(server)) return ro;
  if (rec == nullptr) return TZE_INVALID_POINTER;
  if (int status = DB_trans_updt_start(server->conn)) return sv_keep_xerr(server, status);
  LocatorChange change{server};
  // Whatever owner the client filled in is replaced by the session user, so a locator cannot be
  // created in another user's name.
  TZS_wstrncpy(rec->owner, server->user_name, TZ_LOCATOR_TEXT_LEN - 1);
  const int id = draw_id(server, kLocatorIdInfo);
  if (id == 0) return change.fail(TZE_FAILURE);
  LocatorProperties props;
  if (int status = props.draw(server, rec)) return change.fail(status);
  // The id is written only after the property ids are drawn, so a failed draw leaves the caller's
  // locator_id untouched. If the insert then fails, it is set to 0 and no id of an unstored
  // locator remains.
  rec->locator_id = id;
  int status =
      DB_sp_tzelocators_def_insert(server->conn, rec, props.ids.data(), props.names.data(), props.values.data());
  if (status != 0) {
    rec->locator_id = 0;
    return change.fail(sv_keep_xerr(server, status));
  }
  return 0;
}

int locator_alter(srvr_info* server, _TZ_LocatorRecord* rec) {
  if (int ro = sv_read_only(server)) return ro;
  if (rec == nullptr) return TZE_INVALID_POINTER;
  _TZ_LocatorRecord stored{};
  // The ownership check comes before the transaction starts, so a refusal or an unknown id has
  // nothing to roll back.
  if (int status = owned_locator(server, rec->locator_id, &stored)) return status;
  if (int status = DB_trans_updt_start(server->conn)) return sv_keep_xerr(server, status);
  LocatorChange change{server};
  // The stored owner replaces the client's, so a change made by the administrator does not
  // transfer the locator.
  std::memcpy(rec->owner, stored.owner, sizeof rec->owner);
  LocatorProperties props;
  if (int status = props.draw(server, rec)) return change.fail(status);
  int status =
      DB_sp_tzelocators_def_update(server->conn, rec, props.ids.data(), props.names.data(), props.values.data());
  return status != 0 ? change.fail(sv_keep_xerr(server, status)) : 0;
}

int locator_remove(srvr_info* server, int locator_id) {
  if (int ro = sv_read_only(server)) return ro;
  _TZ_LocatorRecord stored{};
  if (int status = owned_locator(server, locator_id, &stored)) return status;
  if (int status = DB_trans_updt_start(server->conn)) return sv_keep_xerr(server, status);
  LocatorChange change{server};
  int* ids = nullptr;
  int count = 0;
  // The delete returns the registration ids of the tables that need their locator flag cleared.
  // The array belongs to this function and is freed once the registrations are read.
  int status = DB_sp_tzelocators_def_delete(server->conn, locator_id, &ids, &count);
  if (status != 0) return change.fail(sv_keep_xerr(server, status));
  // Every registration is read before the first rewrite, which commits the delete with it: a failed read still
  // undoes the whole removal.
  std::vector<_TZ_Registration> regs(static_cast<size_t>(count));
  // The loop stops at the first failed read. With a count of 0 neither loop runs and the function
  // goes straight to the commit.
  for (int i = 0; status == 0 && i < count; ++i)
    status = registration_get_by_id(server->registry, ids[i], &regs[size_t(i)]);
  std::free(ids);
  for (size_t i = 0; status == 0 && i < regs.size(); ++i) {
    // Clears this one bit and keeps the other flags as they were read.
    regs[i].object_flags &= ~TZ_REG_LOCATOR;
    status = Hubctl_Registry_Update_Def(server, &regs[i]);
  }
  if (status != 0) return change.fail(status);
  status = DB_trans_updt_commit(server->conn);
  return status != 0 ? sv_keep_xerr(server, status) : 0;
}

int locator_get_info(srvr_info* server, const char16_t* name, _TZ_LocatorRecord* out) {
  int status = DB_locator_get_info(server->conn, name, out);
  return status != 0 ? sv_keep_xerr(server, status) : 0;
}

int locator_get_info_by_id(srvr_info* server, int locator_id, _TZ_LocatorRecord* out) {
  int status = DB_locator_get_info_by_id(server->conn, locator_id, out);
  return status != 0 ? sv_keep_xerr(server, status) : 0;
}

int locator_get_info_list(srvr_info* server, const char16_t* where, _TZ_LocatorRecord** list, int* count) {
  int status = DB_locator_get_info_list(server->conn, where, list, count);
  return status != 0 ? sv_keep_xerr(server, status) : 0;
}

int metadata_get_list(srvr_info* server, const char16_t* where, _TZ_MetadataRecord** list, int* count) {
  std::u16string clause;
  // The count and the scan both use the checked clause built here, not the client's text. A
  // refused condition never reaches list_rows, so the outputs are reset by hand.
  if (db_sql_client_condition(where, &clause) != 0) {
    *list = nullptr;
    *count = 0;
    return TZE_INVALID_SQL;
  }
  return list_rows(
      server, clause.c_str(), nullptr,
      [&](int* n) { return DB_instance_get_metadata_count(server->conn, clause.c_str(), n); }, list, count);
}

int table_metadata_get_list(srvr_info* server, const char16_t* table, _TZ_MetadataRecord** list, int* count) {
  return list_rows(
      server, nullptr, table, [&](int* n) { return DB_instance_get_metadata_count_by_table(server->conn, table, n); },
      list, count);
}

int metadata_get_by_id(srvr_info* server, int record_id, _TZ_MetadataRecord* out) {
  int status = DB_metadata_get_info_by_id(server->conn, record_id, out);
  return status != 0 ? sv_keep_xerr(server, status) : 0;
}

int table_metadata_add(srvr_info* server, const char16_t* table, int count, _TZ_MetadataRecord* records) {
  if (int ro = sv_read_only(server)) return ro;
  _TZ_Registration reg;
  if (int status = table_for_change(server, table, &reg)) return status;
  // The object fields come from the registration and overwrite the client's, so a record with an
  // empty or different object name is still stored as a row of this table.
  return add_rows(server, count, records, [&](_TZ_MetadataRecord& r) {
    TZS_wstrncpy(r.object_name, reg.table_name, TZ_METADATA_NAME_LEN - 1);
    TZS_wstrncpy(r.object_owner, reg.owner, TZ_METADATA_TEXT_LEN - 1);
    TZS_wstrncpy(r.object_database, reg.database_name, TZ_METADATA_TEXT_LEN - 1);
    r.object_type = DB_METADATA_TABLE;
  });
}

int table_metadata_alter(srvr_info* server, const char16_t* table, int count, const _TZ_MetadataRecord* records) {
  if (int ro = sv_read_only(server)) return ro;
  _TZ_Registration reg;
  if (int status = table_for_change(server, table, &reg)) return status;
  return alter_rows(
      server, count, records,
      [&](const _TZ_MetadataRecord& r) { return sv_same_name(server, r.object_name, reg.table_name) != 0; },
      [&](const _TZ_MetadataRecord& r) { return is_table_row(server, r, reg); });
}

int table_metadata_remove(srvr_info* server, const char16_t* table, int count, const int32_t* record_ids) {
  if (int ro = sv_read_only(server)) return ro;
  _TZ_Registration reg;
  if (int status = table_for_change(server, table, &reg)) return status;
  if (count < 0 || (count > 0 && record_ids == nullptr)) return TZE_INVALID_PARAM_VALUE;
  // An empty id list would turn into an empty condition that no longer names any rows, so it ends
  // here as a success.
  if (count == 0) return 0;
  // Only the table's own rows among the ids go.
  int status = DB_sp_metadata_def_delete_by_where(server->conn, &reg, id_condition(count, record_ids).c_str());
  return status != 0 ? sv_keep_xerr(server, status) : 0;
}

int table_metadata_remove_where(srvr_info* server, const char16_t* table, const char16_t* where) {
  if (int ro = sv_read_only(server)) return ro;
  _TZ_Registration reg;
  if (int status = table_for_change(server, table, &reg)) return status;
  int status = DB_sp_metadata_def_delete_by_where(server->conn, &reg, where);
  return status != 0 ? sv_keep_xerr(server, status) : 0;
}

int connection_instance_metadata_add(srvr_info* server, int count, _TZ_MetadataRecord* records) {
  if (int ro = sv_read_only(server)) return ro;
  char16_t database[TZ_METADATA_NAME_LEN] = {};
  if (int status = DB_database_get_current(server->conn, database)) return status;
  if (!sv_user_is_admin(server)) return TZE_NO_PERMISSIONS;
  const std::u16string instance = instance_name(server);
  return add_rows(server, count, records, [&](_TZ_MetadataRecord& r) {
    // Only an empty name is filled in; a name the client gave is kept. Owner, database and type
    // are set regardless.
    if (r.object_name[0] == 0) TZS_wstrncpy(r.object_name, instance.c_str(), TZ_METADATA_NAME_LEN - 1);
    TZS_wstrncpy(r.object_owner, server->user_name, TZ_METADATA_TEXT_LEN - 1);
    TZS_wstrncpy(r.object_database, database, TZ_METADATA_TEXT_LEN - 1);
    r.object_type = DB_METADATA_INSTANCE;
  });
}

int connection_instance_metadata_alter(srvr_info* server, int count, const _TZ_MetadataRecord* records) {
  if (int ro = sv_read_only(server)) return ro;
  if (!sv_user_is_admin(server)) return TZE_NO_PERMISSIONS;
  auto instance_row = [&](const _TZ_MetadataRecord& r) { return is_instance_row(server, r); };
  // The same test serves twice: on the client's record and then on the stored row, so both must
  // name this instance.
  return alter_rows(server, count, records, instance_row, instance_row);
}

int connection_instance_metadata_remove(srvr_info* server, int count, const int32_t* record_ids) {
  if (int ro = sv_read_only(server)) return ro;
  if (!sv_user_is_admin(server)) return TZE_NO_PERMISSIONS;
  if (count < 0 || (count > 0 && record_ids == nullptr)) return TZE_INVALID_PARAM_VALUE;
  // Without this return the query below would end in a bare AND, because id_condition gives an
  // empty text for no ids.
  if (count == 0) return 0;
  // The instance's own rows among the ids, all deleted and committed at once.
  const std::u16string sql =
      u"SELECT record_id FROM tze.metadata WHERE object_type = 4 AND " + id_condition(count, record_ids);
  int status = db_metadata_delete_by_query(server->conn, sql.c_str());
  return status != 0 ? sv_keep_xerr(server, status) : 0;
}

// Works on the shared handle and the connection directly because it runs at service start and
// needs no session record.
int layer_ops_init(_SM_ServerHandle* handle, _DB_InstanceRecord* conn, TZS_Bitmap** work) {
  return db_instance_layer_ops_init(handle, conn, work);
}
}
