// locators.cpp: locator definitions: the locators row through the routines of schema/sql/locators.sql and the
// property and link rows through the metadata writers. A write is one transaction, so a failed routine never
// leaves a locator without its properties; reads join the properties in record-id order.
#include "catalog/locators.h"

#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "catalog/metadata.h"
#include "core/db_services.h"
#include "core/error_report.h"
#include "core/fixed_text.h"
#include "core/layer_hooks.h"
#include "core/object_naming.h"
#include "core/raw_statements.h"
#include "core/statement.h"
#include "metadata_internal.h"
#include "tze/tze_errlog.h"
#include "tze/tze_channel.h"
#include "tze/tze_errors.h"
#include "tze/tze_string.h"

namespace {

// The select list of every read: the locator's columns, then its property (NULL without one).
const char16_t kSelect[] =
    u"SELECT l.locator_id, l.name, l.owner, l.category, l.type, l.description, m.property, m.prop_value, "
    u"m.record_id FROM tze.locators l LEFT JOIN tze.metadata m ON l.name = m.object_name "
    u"AND l.owner = m.object_owner AND m.object_type = 2 ";

// Connection loss and memory exhaustion keep their codes so that callers can tell them apart;
// other statuses become TZE_DBMS_ERROR. That includes TZE_FINISHED, so a routine call that yields
// no row counts as a failure in the write paths.
int dbms_failure(int status) {
  return status == TZE_DBMS_CONNECTION_LOST || status == TZE_OUT_OF_SVMEM ? status : TZE_DBMS_ERROR;
}

// Link rows in tze.metadata hold the locator id as text in prop_value, so queries bind it in this
// form: 42 becomes u"42". Digits and the minus sign are ASCII, so widening char by char is enough.
std::u16string decimal(int value) {
  std::string s = std::to_string(value);
  return std::u16string(s.begin(), s.end());
}

// A locator as the rows deliver it: the record's fixed fields and its properties in row order.
struct Collected {
  _TZ_LocatorRecord record{};
  // The two lists run in parallel: names[i] belongs to values[i], and take_row pushes to both or
  // to neither. The record's own property arrays stay null until give_properties fills them.
  std::vector<std::u16string> names, values;
};

// The fixed fields of the current row, and its property when it has one.
void take_row(db::Statement& st, Collected* c) {
  // Column numbers follow the order of kSelect, so a change there must be made here too. The
  // locator's columns repeat on each joined row, and writing them again is harmless.
  c->record.locator_id = st.int32(1);
  db_put_fixed_text(c->record.name, st.text(2));
  db_put_fixed_text(c->record.owner, db_name_client(st.text(3)));
  db_put_fixed_text(c->record.category, st.text(4));
  c->record.type = st.int32(5);
  db_put_fixed_text(c->record.description, st.text(6));
  // The left join yields one row with a NULL record_id for a locator without properties. Testing
  // that column, not the property or value, keeps such a row from adding an empty property.
  if (!st.is_null(9)) {
    c->names.push_back(st.text(7));
    c->values.push_back(st.text(8));
  }
}

// A new text of `units` units (terminator included) holding s cut to fit; null when memory runs out.
char16_t* new_text(const std::u16string& s, size_t units) {
  // calloc zeroes the buffer and at most units - 1 units are copied, so the terminator is already
  // in place: "abcdef" with units 4 becomes "abc". A units of 0 would wrap in the subtraction and
  // must not be passed.
  auto* t = static_cast<char16_t*>(std::calloc(units, sizeof(char16_t)));
  if (t != nullptr) std::copy_n(s.data(), std::min(s.size(), units - 1), t);
  return t;
}

// Hands the collected properties to the record's arrays. 0 or -12 (the record then owns nothing).
int give_properties(Collected* c) {
  _TZ_LocatorRecord& r = c->record;
  r.property_count = 0;
  r.property_names = r.property_values = nullptr;
  size_t n = c->names.size();
  // A locator without properties gets a count of 0 and null arrays, with no allocation to release.
  if (n == 0) return 0;
  // Both pointer arrays start zeroed, so if a text fails to allocate at index i, the slots after
  // it are null rather than garbage when the record is released.
  r.property_names = static_cast<char16_t**>(std::calloc(n, sizeof(char16_t*)));
  r.property_values = static_cast<char16_t**>(std::calloc(n, sizeof(char16_t*)));
  r.property_count = int32_t(n);
  if (r.property_names == nullptr || r.property_values == nullptr) {
    db_locator_free_properties(&r);
    return TZE_OUT_OF_SVMEM;
  }
  for (size_t i = 0; i < n; ++i) {
    r.property_names[i] = new_text(c->names[i], TZ_LOCATOR_PROPERTY_NAME_LEN);
    r.property_values[i] = new_text(c->values[i], TZ_LOCATOR_PROPERTY_VALUE_LEN);
    if (r.property_names[i] == nullptr || r.property_values[i] == nullptr) {
      db_locator_free_properties(&r);
      return TZE_OUT_OF_SVMEM;
    }
  }
  return 0;
}

// Runs a read of one locator (prepared and bound) into *out.
int read_one(_DB_InstanceRecord* conn, db::Statement& st, _TZ_LocatorRecord* out) {
  *out = _TZ_LocatorRecord{};
  // Every row of the result belongs to the same locator, so they all fold into one Collected, one
  // property per row.
  Collected c;
  bool found = false;
  int status = st.for_each_row([&] {
    found = true;
    take_row(st, &c);
    return 0;
  });
  if (status != 0) {
    TZS_print_tzeerr(conn->errlog, 1, "DB_locator_get_info Fetch error (%d).\n", status);
    return dbms_failure(status);
  }
  // An empty result is no error to for_each_row, so the found flag is what tells a missing locator
  // from one without properties.
  if (!found) return TZE_LOCATOR_NOEXIST;
  status = give_properties(&c);
  // The struct copy hands the property arrays to the caller, who must release them with
  // db_locator_free_properties. On any failure *out stays zeroed, as set at the start.
  if (status == 0) *out = c.record;
  return status;
}

// Writes the locators row of rec through insert_locator or update_locator, then its property rows. Nothing is
// committed; a failure has rolled the connection back.
int write_locator(_DB_InstanceRecord* conn, const _TZ_LocatorRecord* rec, bool insert, const int* ids,
                  const char16_t* const* names, const char16_t* const* values) {
  // The caller ends the transaction on success: insert and update commit after this returns 0. The
  // metadata writer gets false as its last argument so that the locators row and its properties
  // stay in one transaction.
  db::Statement st(conn);
  st.prepare(insert ? u"SELECT * FROM tze.insert_locator(?,?,?,?,?,?)"
                    : u"SELECT * FROM tze.update_locator(?,?,?,?,?)");
  // An empty description is an empty text: the column takes no NULL.
  st.bind(rec->locator_id)
      .bind(db_fixed_text(rec->name))
      .bind(db_fixed_text(rec->category))
      .bind(rec->type)
      .bind(db_fixed_text(rec->description));
  // Owner is the sixth placeholder, which insert_locator has and update_locator lacks. The record
  // holds the owner's client form, while the table holds the exact name.
  if (insert) st.bind(db_name_exact(conn, db_fixed_text(rec->owner)));
  int status = st.fetch_one();
  if (status != 0) {
    db_rollback_ddlsql(conn);
    return dbms_failure(status);
  }
  // The routine reports its own refusals in the first column of a row that was fetched
  // successfully, so a fetch status of 0 alone does not mean the locator was written.
  if (int32_t result = st.int32(1); result != 0) {
    int code = db_routine_result_code(conn, result, insert ? "tze.insert_locator" : "tze.update_locator");
    db_rollback_ddlsql(conn);
    return code;
  }
  int n = rec->property_count;
  if (n == 0) return 0;
  auto* rows = static_cast<_TZ_MetadataRecord*>(std::calloc(size_t(n), sizeof(_TZ_MetadataRecord)));
  if (rows == nullptr) {
    db_rollback_ddlsql(conn);
    return TZE_OUT_OF_SVMEM;
  }
  for (int i = 0; i < n; ++i) {
    // Each property becomes a metadata row tied to the locator by name and owner, the same keys
    // the join in kSelect uses. Record ids come from the caller and decide the order in which
    // properties are read back. A null name or value is stored as an empty text.
    _TZ_MetadataRecord& m = rows[i];
    m.record_id = ids[i];
    db_put_fixed_text(m.object_name, db_fixed_text(rec->name));
    db_put_fixed_text(m.object_owner, db_fixed_text(rec->owner));
    m.object_type = DB_METADATA_LOCATOR;
    db_put_fixed_text(m.class_name, DB_METADATA_INTERNAL_CLASS);
    db_put_fixed_text(m.property, names[i] != nullptr ? names[i] : u"");
    db_put_fixed_text(m.value, values[i] != nullptr ? values[i] : u"");
  }
  status = db_metadata_insert_rows(conn, rows, n, false);
  std::free(rows);
  return status;
}

// The three arrays may be null when property_count is 0. A negative count is refused here because
// write_locator converts it to size_t for calloc, where -1 would become a huge number.
int check_write_args(_DB_InstanceRecord* conn, const _TZ_LocatorRecord* rec, const int* ids,
                     const char16_t* const* names, const char16_t* const* values) {
  if (conn == nullptr || rec == nullptr) return TZE_INVALID_POINTER;
  if (rec->property_count < 0) return TZE_INVALID_PARAM_VALUE;
  if (rec->property_count > 0 && (ids == nullptr || names == nullptr || values == nullptr))
    return TZE_INVALID_POINTER;
  return 0;
}

}  // namespace

extern "C" {

int DB_sp_tzelocators_def_insert(_DB_InstanceRecord* conn, const _TZ_LocatorRecord* rec, const int* property_ids,
                                 const char16_t* const* property_names, const char16_t* const* property_values) {
  int status = check_write_args(conn, rec, property_ids, property_names, property_values);
  if (status != 0) return status;
  db_clear_tze_error(conn);
  status = write_locator(conn, rec, true, property_ids, property_names, property_values);
  // The commit is tried only after a successful write, since a failed write has already rolled
  // back. A commit failure is reported as TZE_DBMS_ERROR.
  return status == 0 && db_commit_ddlsql(conn) != 0 ? TZE_DBMS_ERROR : status;
}

int DB_sp_tzelocators_def_update(_DB_InstanceRecord* conn, const _TZ_LocatorRecord* rec, const int* property_ids,
                                 const char16_t* const* property_names, const char16_t* const* property_values) {
  int status = check_write_args(conn, rec, property_ids, property_names, property_values);
  if (status != 0) return status;
  db_clear_tze_error(conn);
  // The old property set goes in the same transaction as the new one comes: a failure keeps the old one.
  db::Statement old_rows(conn);
  // This must run before write_locator. The subquery finds the stored name by id, so the old rows
  // are found even when rec carries a new name; run afterwards, it would also pick up the rows
  // just inserted. The owner comes from rec, so it has to be the locator's present owner or the
  // old rows are not matched.
  old_rows.prepare(
      u"SELECT record_id FROM tze.metadata WHERE object_type = 2 AND object_name = "
      u"(SELECT name FROM tze.locators WHERE locator_id = ?) AND object_owner = ?");
  old_rows.bind(rec->locator_id).bind(db_name_exact(conn, db_fixed_text(rec->owner)));
  status = db_metadata_delete_selected(conn, old_rows, false);
  if (status != 0) {
    TZS_print_tzeerr(conn->errlog, 1, "S_execute_procedure metadata_delete_by_query error.\n");
    return status;
  }
  status = write_locator(conn, rec, false, property_ids, property_names, property_values);
  return status == 0 && db_commit_ddlsql(conn) != 0 ? TZE_DBMS_ERROR : status;
}

// Deletes a locator, its properties and the tables' links to it, and returns the registration ids
// of tables left with no locator at all. Unlike insert and update it makes no commit call of its
// own, so ending the transaction falls to the caller. The id array comes from malloc and is the
// caller's to free; without such tables it stays null with a count of 0.
int DB_sp_tzelocators_def_delete(_DB_InstanceRecord* conn, int locator_id, int** registration_ids, int* count) {
  if (conn == nullptr || registration_ids == nullptr || count == nullptr) return TZE_INVALID_POINTER;
  *registration_ids = nullptr;
  *count = 0;
  db_clear_tze_error(conn);
  std::u16string id_text = decimal(locator_id);

  // The registered tables linked to this locator, read whole before the checks run.
  struct Linked {
    int32_t id;
    std::u16string table, owner, database;
  };
  std::vector<Linked> linked;
  db::Statement tables(conn);
  // The link rows read here are deleted further down, so the affected tables have to be collected
  // first.
  tables.prepare(
      u"SELECT r.registration_id, r.table_name, r.owner, r.database_name FROM tze.table_registry r "
      u"WHERE EXISTS (SELECT 1 FROM tze.metadata m WHERE m.object_type = 1 AND m.class_name = ? "
      u"AND m.property = ? AND m.prop_value = ? AND m.object_name = r.table_name AND m.object_owner = r.owner "
      u"AND m.object_database = r.database_name) ORDER BY r.registration_id");
  tables.bind(DB_METADATA_INTERNAL_CLASS).bind(DB_METADATA_LOCATOR_ID).bind(id_text);
  int status = tables.for_each_row([&] {
    linked.push_back({tables.int32(1), tables.text(2), tables.text(3), tables.text(4)});
    return 0;
  });
  if (status != 0) return dbms_failure(status);
  std::vector<int> orphans;
  for (const Linked& l : linked) {
    int flag = 0;
    // The rows hold exact names; the test takes their client form.
    status = db_table_has_any_locator(conn, db_name_client(l.table).c_str(), l.database.c_str(),
                                      db_name_client(l.owner).c_str(), locator_id, &flag);
    if (status != 0) return status;
    // A flag of 1 means that no other locator is linked. When locator 4 is deleted, a table linked
    // to 4 and 9 gives 0 and is left out, while a table linked only to 4 gives 1 and is reported.
    if (flag == 1) orphans.push_back(l.id);
  }

  db::Statement rows(conn);
  // Two kinds of rows go: the locator's own properties (object_type 2) and the links held by
  // registered tables (object_type 1). The first half looks the locator up by id in tze.locators,
  // so it would match nothing once delete_locator had removed that row.
  rows.prepare(
      u"SELECT m.record_id FROM tze.metadata m WHERE (m.object_type = 2 AND EXISTS (SELECT 1 FROM tze.locators l "
      u"WHERE l.locator_id = ? AND m.object_name = l.name AND m.object_owner = l.owner)) "
      u"OR (m.object_type = 1 AND m.class_name = ? AND m.property = ? AND m.prop_value = ?)");
  rows.bind(int32_t(locator_id)).bind(DB_METADATA_INTERNAL_CLASS).bind(DB_METADATA_LOCATOR_ID).bind(id_text);
  status = db_metadata_delete_selected(conn, rows, false);
  if (status != 0) {
    TZS_print_tzeerr(conn->errlog, 1, "DB_sp_tzelocators_def_delete Metadata Execute error (%d).\n", status);
    return status;
  }

  db::Statement call(conn);
  call.prepare(u"SELECT * FROM tze.delete_locator(?)");
  call.bind(int32_t(locator_id));
  status = call.fetch_one();
  if (status != 0) {
    db_rollback_ddlsql(conn);
    return dbms_failure(status);
  }
  if (int32_t result = call.int32(1); result != 0) {
    int code = db_routine_result_code(conn, result, "delete_locator");
    db_rollback_ddlsql(conn);
    return code;
  }
  if (!orphans.empty()) {
    *registration_ids = static_cast<int*>(std::malloc(orphans.size() * sizeof(int)));
    // Running out of memory here undoes the deletion as well, so the caller never loses the list
    // of affected tables while the locator is gone.
    if (*registration_ids == nullptr) {
      db_rollback_ddlsql(conn);
      return TZE_OUT_OF_SVMEM;
    }
    std::copy(orphans.begin(), orphans.end(), *registration_ids);
    *count = int(orphans.size());
  }
  return 0;
}

int DB_locator_get_info(_DB_InstanceRecord* conn, const char16_t* name, _TZ_LocatorRecord* out) {
  if (conn == nullptr || name == nullptr || out == nullptr) return TZE_INVALID_POINTER;
  db_clear_tze_error(conn);
  std::u16string full(name), owner, bare;
  // The split is at the last dot, so "a.b.roads" gives owner "a.b" and name "roads". A name
  // without a dot is looked up under the current user. Only the owner is turned into its exact
  // form; the locator name is compared as given.
  size_t dot = full.rfind(u'.');
  if (dot == std::u16string::npos) {
    owner = conn->current_user;
    bare = full;
  } else {
    owner = full.substr(0, dot);
    bare = full.substr(dot + 1);
  }
  owner = db_name_exact(conn, owner);
  db::Statement st(conn);
  st.prepare(std::u16string(kSelect) + u"WHERE l.name = ? AND l.owner = ? ORDER BY m.record_id");
  st.bind(bare).bind(owner);
  return read_one(conn, st, out);
}

int DB_locator_get_info_by_id(_DB_InstanceRecord* conn, int locator_id, _TZ_LocatorRecord* out) {
  if (conn == nullptr || out == nullptr) return TZE_INVALID_POINTER;
  db_clear_tze_error(conn);
  db::Statement st(conn);
  st.prepare(std::u16string(kSelect) + u"WHERE l.locator_id = ? ORDER BY m.record_id");
  st.bind(int32_t(locator_id));
  return read_one(conn, st, out);
}

int DB_locator_get_info_list(_DB_InstanceRecord* conn, const char16_t* where, _TZ_LocatorRecord** out, int* count) {
  if (conn == nullptr || out == nullptr || count == nullptr) return TZE_INVALID_POINTER;
  *out = nullptr;
  *count = 0;
  db_clear_tze_error(conn);
  std::u16string clause;
  // The outputs are already cleared here, so a refused condition leaves the caller with null and
  // 0.
  if (db_sql_client_condition(where, &clause) != 0) return TZE_INVALID_SQL;
  std::u16string sql = kSelect;
  // The condition applies to the joined rows, so one on the metadata columns also drops the
  // properties that fail it, not just whole locators.
  if (!clause.empty()) sql += u"WHERE (" + clause + u") ";
  sql += u"ORDER BY l.locator_id, m.record_id";
  db::Statement st(conn);
  st.prepare(sql);
  // Rows come grouped by locator id; a new id starts a new record.
  std::vector<Collected> found;
  int status = st.for_each_row([&] {
    // This relies on locator_id leading the ORDER BY: ids 3, 3, 5 give two records, the first with
    // two properties. In another order one locator would be split over several records.
    if (found.empty() || found.back().record.locator_id != st.int32(1)) found.emplace_back();
    take_row(st, &found.back());
    return 0;
  });
  if (status != 0) {
    TZS_print_tzeerr(conn->errlog, 1, "DB_locator_get_info_list Fetch error (%d).\n", status);
    return dbms_failure(status);
  }
  if (found.empty()) return 0;
  auto* records = static_cast<_TZ_LocatorRecord*>(std::calloc(found.size(), sizeof(_TZ_LocatorRecord)));
  if (records == nullptr) return TZE_OUT_OF_SVMEM;
  for (size_t i = 0; i < found.size(); ++i) {
    status = give_properties(&found[i]);
    if (status != 0) {
      // Records 0 to i - 1 already own their arrays and are released here. Entry i was cleaned up
      // by give_properties, and later entries have allocated nothing yet.
      db_locator_free_list(records, int(i));
      return status;
    }
    // A shallow copy that passes the property arrays on to the list. Collected frees nothing when
    // found is destroyed, so each array keeps a single owner.
    records[i] = found[i].record;
  }
  *out = records;
  *count = int(found.size());
  return 0;
}

// Despite the name, *flag becomes 1 when the table has no locator other than locator_id, and 0
// when it has one. Table and owner are taken in client form and converted, while the database name
// is bound as given. On failure *flag is left untouched.
int db_table_has_any_locator(_DB_InstanceRecord* conn, const char16_t* table, const char16_t* database,
                             const char16_t* owner, int locator_id, int* flag) {
  if (conn == nullptr || table == nullptr || database == nullptr || owner == nullptr || flag == nullptr)
    return TZE_INVALID_POINTER;
  db::Statement st(conn);
  st.few_rows().prepare(
      u"SELECT record_id FROM tze.metadata WHERE object_name = ? AND object_database = ? AND object_owner = ? "
      u"AND object_type = 1 AND class_name = ? AND property = ? AND prop_value <> ? LIMIT 1");
  st.bind(db_name_exact(conn, table)).bind(database).bind(db_name_exact(conn, owner)).bind(DB_METADATA_INTERNAL_CLASS)
      .bind(DB_METADATA_LOCATOR_ID)
      .bind(decimal(locator_id));
  int status = st.fetch_one();
  // TZE_FINISHED is the ordinary answer for "no other locator" and must not be treated as an
  // error.
  if (status != 0 && status != TZE_FINISHED) return dbms_failure(status);
  *flag = status == TZE_FINISHED ? 1 : 0;
  return 0;
}

// The records are the channel's; one set of free functions serves both.
void db_locator_free_properties(_TZ_LocatorRecord* rec) { CH_free_locator(rec); }

void db_locator_free_list(_TZ_LocatorRecord* records, int count) { CH_free_locator_list(records, count); }

}  // extern "C"

namespace {

// The comma expression stores the function pointer during static initialization and yields true;
// the bool exists only to give that assignment a place to run. Code that calls through
// db_layer_hooks thus needs no direct reference to this function.
[[maybe_unused]] const bool hooks_set = (db_layer_hooks.table_has_any_locator = db_table_has_any_locator, true);

}  // namespace
