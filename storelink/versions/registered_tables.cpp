// registered_tables.cpp: checks and small reads around registered tables: rights of a list, the read test and
// view test, the highest row id, the registry rebuilt from the layers, dependent tables, and locator links
// (metadata rows of object type 1, written and tested through the table catalogue's entry points).
#include "versions/registered_tables.h"

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/error_report.h"
#include "core/fixed_text.h"
#include "core/layer_hooks.h"
#include "core/layer_record.h"
#include "core/object_naming.h"
#include "core/raster_version_hooks.h"
#include "core/raw_statements.h"
#include "core/sql_string.h"
#include "core/statement.h"
#include "schema/id_generators.h"
#include "schema/system_tables.h"
#include "tze/tze_errlog.h"
#include "tze/tze_errors.h"
#include "tze/tze_raster_records.h"
#include "tze/tze_string.h"

namespace {

// Row ids from here up belong to the versioned edits of other states; the highest row id ignores them.
constexpr int32_t kReservedRowidBase = 2136997887;

// Class and property of the metadata rows that hold a table's locator ids. The locator read binds
// both texts, but the locator delete splices them between single quotes, so neither may contain a
// quote.
const char16_t kInternalClass[] = u"TZE internal";
const char16_t kLocatorId[] = u"Locator ID";

// Copying unit by unit is enough, as the digits and a minus sign are ASCII: 31 gives u"31".
std::u16string decimal(int value) {
  std::string s = std::to_string(value);
  return std::u16string(s.begin(), s.end());
}

// MAX(column) of one table (the extra condition binds the reserved base) into *max, unsigned; -38 and no row
// count 0.
int max_of(_DB_InstanceRecord* conn, const _TZ_Registration* reg, const std::u16string& table,
           const std::u16string& column, bool below_reserved, uint32_t* max) {
  db::Statement st(conn);
  std::u16string sql = u"SELECT MAX(" + column + u") FROM   " + table;
  if (below_reserved) sql += u" WHERE  " + column + u" < ?";
  st.few_rows().prepare(sql);
  if (below_reserved) st.bind(kReservedRowidBase);
  int status = st.fetch_one();
  // Both codes leave *max as the caller set it, so a missing column counts as having no row ids.
  if (status == TZE_FINISHED || status == TZE_ATTR_NOEXIST) return 0;
  // These two pass through unchanged so that a caller can tell them apart; every other failure is
  // logged and becomes -51.
  if (status == TZE_TABLE_NOEXIST || status == TZE_DBMS_CONNECTION_LOST) return status;
  if (status != 0) {
    TZS_print_tzeerr(conn->errlog, 1, "DB_registered_table_get_max_rowid(%U,%U) ODBC Exec/Fet Error(%d)\n",
                     table.c_str(), reg->rowid_column, status);
    return TZE_DBMS_ERROR;
  }
  // MAX over no rows still returns one row, holding NULL, which must not be read as a number.
  // Taking the larger of old and new lets two calls share one result: 120 from the first table and
  // 135 from the second leave 135.
  if (!st.is_null(1)) *max = std::max(*max, uint32_t(st.int32(1)));
  return 0;
}

// A new copy of a name for the caller's list; null when memory runs out.
char16_t* copy_name(const std::u16string& name) {
  // The zero fill supplies the terminator. The block comes from calloc because the dependent-table
  // list releases its names with free().
  auto* out = static_cast<char16_t*>(std::calloc(name.size() + 1, sizeof(char16_t)));
  if (out != nullptr) std::copy(name.begin(), name.end(), out);
  return out;
}

// Appends bare to the list when the table (SQL form) exists. 0 or -12.
int S_table_exists_add_to_list(_DB_InstanceRecord* conn, const char16_t* table, const std::u16string& bare,
                               std::vector<char16_t*>* list) {
  // A non-zero answer is taken as an absent table: its error is cleared from the connection and
  // the list stays as it was, so optional tables do not fail the caller.
  if (S_table_exists(conn, u"*", table) != 0) {
    db_clear_tze_error(conn);
    return 0;
  }
  char16_t* copy = copy_name(bare);
  if (copy == nullptr) return TZE_OUT_OF_SVMEM;
  list->push_back(copy);
  return 0;
}

}  // namespace

extern "C" {

// Fills in only the records whose permissions are still -1, with one access query per such table.
// Records that already carry a mask keep it, so a list may be passed again after part of it was
// filled.
int DB_registration_list_get_permissions(_DB_InstanceRecord* conn, _TZ_Registration* regs, int count) {
  if (conn == nullptr || (count > 0 && regs == nullptr)) return TZE_INVALID_POINTER;
  for (int i = 0; i < count; ++i) {
    _TZ_Registration& r = regs[i];
    if (r.permissions != -1) continue;
    char16_t table[DB_QUALIFIED_NAME_LEN];
    DB_table_make_name(r.database_name, r.owner, r.table_name, table);
    int mask = 0;
    int status = db_hook_get_access_info_table(conn, nullptr, table, &mask);
    // Only these two codes stop the loop. After any other one the record gets the mask as the hook
    // left it, which is 0 when the hook did not touch it, and the next record is tried.
    if (status == TZE_DBMS_ERROR || status == TZE_DBMS_CONNECTION_LOST) {
      db_hook_get_access_info_clear(conn);
      return status;
    }
    r.permissions = mask;
  }
  db_hook_get_access_info_clear(conn);
  return 0;
}

int DB_registration_verify_table(_DB_InstanceRecord* conn, _TZ_Registration* reg) {
  if (conn == nullptr || reg == nullptr) return TZE_INVALID_POINTER;
  // The row-id column is selected by name only when the user keeps it; a table without one, or
  // with system-kept ids, is tested with "*".
  bool user_rowid = (reg->object_flags & TZ_REG_ROWID_COLUMN) != 0 && (reg->object_flags & TZ_REG_ROWID_SYSTEM) == 0;
  if (TZS_wstrcasecmp(reg->database_name, conn->database_name) != 0) return TZE_OTHER_DATABASE;
  char16_t table[DB_SQL_NAME_LEN], column[DB_SQL_NAME_LEN] = u"*";
  int status = db_sql_table_name(conn, reg->database_name, reg->owner, reg->table_name, table, DB_SQL_NAME_LEN);
  if (status == 0 && user_rowid) status = db_sql_identifier(conn, reg->rowid_column, 1, column, DB_SQL_NAME_LEN);
  if (status != 0) return status;
  // The server checks table, column and rights when the statement runs; LIMIT 0 reads nothing.
  db::Statement st(conn);
  st.few_rows().prepare(u"SELECT " + std::u16string(column) + u" FROM " + table + u" LIMIT 0");
  status = st.execute();
  if (status != 0) return status;
  // A registration already marked as a view is done once the select has run; for any other, the
  // hook's view test decides the result.
  if ((reg->object_flags & TZ_REG_VIEW) != 0) return 0;
  return db_hook_is_object_view(conn, reg);
}

// Takes the highest id of the business table and, for a multiversioned table, raises it by the
// highest ordinary id of its adds table. The result is 0 when neither holds a row id.
int DB_registered_table_get_max_rowid(_DB_InstanceRecord* conn, const _TZ_Registration* reg, uint32_t* max_rowid) {
  if (conn == nullptr || reg == nullptr || max_rowid == nullptr) return TZE_INVALID_POINTER;
  *max_rowid = 0;
  char16_t table[DB_SQL_NAME_LEN], column[DB_SQL_NAME_LEN];
  int status = db_sql_table_name(conn, reg->database_name, reg->owner, reg->table_name, table, DB_SQL_NAME_LEN);
  if (status == 0) status = db_sql_identifier(conn, reg->rowid_column, 1, column, DB_SQL_NAME_LEN);
  if (status != 0) return status;
  status = max_of(conn, reg, table, column, false, max_rowid);
  if (status != 0 || (reg->object_flags & TZ_REG_MULTIVERSION) == 0) return status;
  char16_t adds[DB_SQL_NAME_LEN];
  status = db_make_adds_table_name(conn, reg->registration_id, reg->database_name, reg->owner, adds);
  if (status != 0) return status;
  // The adds table is read below the reserved base only: with ids 57 and 2136997890 in it, 57 is
  // the one compared with the business table's maximum.
  return max_of(conn, reg, adds, column, true, max_rowid);
}

// Makes one registration per layer, with the layer id as registration id. Without truncate the new
// rows join those already in the registry.
int DB_registry_load_from_layers(_DB_InstanceRecord* conn, int truncate, int* layer_count) {
  if (conn == nullptr || layer_count == nullptr) return TZE_INVALID_POINTER;
  db_clear_tze_error(conn);
  if (truncate) {
    // The registrations' id generators go with them: the layers' ids become registration ids anew.
    std::vector<std::pair<int, std::u16string>> gone;
    db::Statement st(conn);
    // The ids and owners are collected before anything is dropped, since the registry rows that
    // name the generators are deleted further down.
    st.prepare(u"SELECT registration_id, owner FROM tze.table_registry");
    int status = st.for_each_row([&] {
      gone.emplace_back(st.int32(1), st.text(2));
      return 0;
    });
    for (size_t i = 0; status == 0 && i < gone.size(); ++i) {
      status = dbs_generator_drop(conn, gone[i].second.c_str(), gone[i].first);
      if (status == TZE_NO_PERMISSIONS) status = 0;  // another owner's schema: that generator stays
    }
    // Left uncommitted so that the insert below, which commits, ends both together. A failure up
    // to this point is rolled back; an already empty registry (TZE_NO_DATA) is not a failure.
    if (status == 0) status = db_execute_ddlsql(conn, u"DELETE FROM tze.table_registry", 1, DB_DDL_NO_COMMIT);
    if (status != 0 && status != TZE_NO_DATA) {
      db_rollback_ddlsql(conn);
      return status;
    }
  }
  int status = db_execute_ddlsql(
      conn,
      u"INSERT INTO tze.table_registry (registration_id,database_name,owner,table_name,description,object_flags,"
      u"registration_date,config_keyword) SELECT layer_id,database_name,owner,table_name,description,4,cdate,"
      u"layer_config FROM tze.layers",
      1, DB_DDL_COMMIT);
  // An instance without layers inserts nothing, which is accepted. The count handed out comes from
  // the hook, not from the number of rows inserted.
  if (status != 0 && status != TZE_NO_DATA) return TZE_DBMS_ERROR;
  return db_hook_get_layer_count(conn, layer_count);
}

// Collects the bare names of the tables that exist beside the registered one: the layer's feature
// table, the adds and deletes tables, then the raster tables, each group chosen by a registration
// flag. Names and array are separate blocks, and the caller frees both. On failure the outputs
// stay null and 0.
int DB_registration_get_dependent_tables(_DB_InstanceRecord* conn, const _TZ_Registration* reg,
                                         const char16_t* table, char16_t*** names, int* count) {
  if (conn == nullptr || reg == nullptr || names == nullptr || count == nullptr) return TZE_INVALID_POINTER;
  *names = nullptr;
  *count = 0;
  std::vector<char16_t*> list;
  // Every failure after this point leaves through here, because the names gathered so far belong
  // to nobody else until the array is handed over.
  auto give_up = [&](int status) {
    for (char16_t* n : list) std::free(n);
    return status;
  };
  char16_t name[DB_SQL_NAME_LEN];
  int status = 0;
  if ((reg->object_flags & TZ_REG_LAYER) != 0) {
    _DB_LayerRecord* layer = nullptr;
    // A non-empty table argument replaces the registration's own name in the layer lookup.
    std::u16string bare = table != nullptr && table[0] != 0 ? table : db_fixed_text(reg->table_name);
    status = DB_layer_get_info_by_table_name(conn, nullptr, bare.c_str(), u"", reg->owner, &layer);
    // A layer flag without a layer row is tolerated: no feature table is listed and the other
    // groups are still examined.
    if (status != 0 && status != TZE_NO_LAYERS) return give_up(status);
    if (status == 0) {
      // Layer 12 gives "f12". The quoted, owner-qualified form serves the existence test, the bare
      // form goes into the list.
      std::u16string feature = u"f" + decimal(layer->layer_id);
      status = db_sql_table_name(conn, nullptr, reg->owner, feature.c_str(), name, DB_SQL_NAME_LEN);
      if (status == 0) status = S_table_exists_add_to_list(conn, name, feature, &list);
      if (status != 0) return give_up(status);
    }
  }
  if ((reg->object_flags & TZ_REG_MULTIVERSION) != 0) {
    // Registration 31 gives "a31" and "d31". Each step runs only while status is 0, so one check
    // at the end covers all four.
    const std::u16string id = decimal(reg->registration_id);
    status = db_make_adds_table_name(conn, reg->registration_id, reg->database_name, reg->owner, name);
    if (status == 0) status = S_table_exists_add_to_list(conn, name, u"a" + id, &list);
    if (status == 0) status = db_make_deletes_table_name(conn, reg->registration_id, reg->database_name, reg->owner, name);
    if (status == 0) status = S_table_exists_add_to_list(conn, name, u"d" + id, &list);
    if (status != 0) return give_up(status);
  }
  if ((reg->object_flags & TZ_REG_RASTER) != 0) {
    char16_t column[TZ_RASTER_COLUMN_LEN] = {};
    int id = 0;
    if ((status = db_hook_raster_column(conn, reg, column, &id)) != 0) return give_up(status);
    // These names carry the id the hook returned for the raster column, not the registration id: 7
    // gives "tze_ras_7", "tze_bnd_7" and so on.
    for (const char* prefix : {"tze_ras_", "tze_bnd_", "tze_blk_", "tze_aux_"}) {
      const std::u16string bare = db_widen(prefix) + decimal(id);
      status = db_sql_table_name(conn, nullptr, reg->owner, bare.c_str(), name, DB_SQL_NAME_LEN);
      if (status == 0) status = S_table_exists_add_to_list(conn, name, bare, &list);
      if (status != 0) return give_up(status);
    }
  }
  if (list.empty()) return 0;
  *names = static_cast<char16_t**>(std::malloc(list.size() * sizeof(char16_t*)));
  if (*names == nullptr) return give_up(TZE_OUT_OF_SVMEM);
  // From here the caller owns the names, so give_up must not be used any more.
  std::copy(list.begin(), list.end(), *names);
  *count = int(list.size());
  return 0;
}

// Returns the linked locator ids in record_id order, duplicates included, in a malloc block the
// caller frees. No link gives null, 0 and success.
int DB_registered_table_get_locator(_DB_InstanceRecord* conn, const _TZ_Registration* reg, int32_t** ids,
                                    int* count) {
  if (conn == nullptr || reg == nullptr || ids == nullptr || count == nullptr) return TZE_INVALID_POINTER;
  *ids = nullptr;
  *count = 0;
  db::Statement st(conn);
  // Property values are stored as text. The inner select turns them into numbers once; the CASE
  // then makes one outside the 32-bit range, such as 3000000000, NULL, where a plain cast would
  // fail the whole query.
  st.prepare(
      u"SELECT CASE WHEN v.n BETWEEN -2147483648 AND 2147483647 THEN CAST(v.n AS integer) END "
      u"FROM (SELECT tze.tz_tonumber(prop_value) AS n, record_id FROM tze.metadata WHERE object_name = ? "
      u"AND object_database = ? AND object_owner = ? AND object_type = 1 AND class_name = ? AND property = ?) v "
      u"ORDER BY v.record_id");
  st.bind(db_fixed_text(reg->table_name))
      .bind(db_fixed_text(reg->database_name))
      .bind(db_name_exact(conn, db_fixed_text(reg->owner)))
      .bind(kInternalClass)
      .bind(kLocatorId);
  std::vector<int32_t> found;
  int status = st.for_each_row([&] {
    // Values that gave no usable number are left out, so the count can be lower than the number of
    // matching rows.
    if (!st.is_null(1)) found.push_back(st.int32(1));
    return 0;
  });
  if (status != 0) {
    TZS_print_tzeerr(conn->errlog, 1, "DB_registered_table_get_locator() Fetch Error(%d)\n", status);
    return status == TZE_DBMS_CONNECTION_LOST || status == TZE_OUT_OF_SVMEM ? status : TZE_DBMS_ERROR;
  }
  if (found.empty()) return 0;
  *ids = static_cast<int32_t*>(std::malloc(found.size() * sizeof(int32_t)));
  if (*ids == nullptr) return TZE_OUT_OF_SVMEM;
  std::copy(found.begin(), found.end(), *ids);
  *count = int(found.size());
  return 0;
}

int DB_registered_table_delete_locator(_DB_InstanceRecord* conn, const _TZ_Registration* reg, int locator_id,
                                       int* still_linked) {
  if (conn == nullptr || reg == nullptr || still_linked == nullptr) return TZE_INVALID_POINTER;
  *still_linked = 0;
  // The table's own rows are chosen by the delete itself (its database, owner and name, bound); the
  // condition holds only fixed texts and a number.
  std::u16string where = std::u16string(u"class_name = '") + kInternalClass + u"' AND property = '" + kLocatorId +
                         u"' AND prop_value = '" + decimal(locator_id) + u"'";
  // The value is compared as text, so locator 42 matches only a row that stores exactly '42'.
  int status = db_hook_metadata_delete_by_where(conn, reg, where.c_str());
  if (status != 0) return status;
  int no_other = 0;
  // Asked after the delete, so that the link just removed no longer counts. The flag works in
  // reverse: non-zero means that no link to the locator is left, hence the inversion below.
  status = db_hook_table_has_any_locator(conn, db_fixed_text(reg->table_name).c_str(),
                                         db_fixed_text(reg->database_name).c_str(), db_fixed_text(reg->owner).c_str(),
                                         locator_id, &no_other);
  // The delete has already run when this fails, and *still_linked is then still 0, so it means
  // something only when the call returns 0.
  if (status != 0) return status == TZE_NOT_IMPLEMENTED ? status : TZE_DBMS_ERROR;
  *still_linked = no_other ? 0 : 1;
  return 0;
}

}  // extern "C"
