// registration_lookup.cpp: the registry row's binding, registry reads by id and by name, and the handle's
// registration cache. Both reads stay prepared in the connection because nearly every request resolves a
// registration.
#include "schema/registration_lookup.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "core/error_report.h"
#include "core/object_naming.h"
#include "core/statement.h"
#include "schema/id_generators.h"
#include "schema/shared_state.h"
#include "schema/stamps.h"
#include "tze/tze_errors.h"
#include "tze/tze_string.h"

// The two held reads (prepared on first use, dropped after a failure) and the row both deliver into.
struct _DB_RegistrationLookup {
  std::unique_ptr<db::Statement> by_id;
  std::unique_ptr<db::Statement> by_name;
  char16_t database[DB_NAME_DATABASE_LEN];
  char16_t owner[DB_NAME_OWNER_LEN];
  char16_t table[DB_NAME_TABLE_LEN];
  // Both held reads deliver into this one row, so a result has to be copied out before the next
  // read runs.
  _DB_RegistryRow row;
};

// ---- Registry row ----

int db_registry_row_define(db::Statement& st, _DB_RegistryRow* r) {
  // Integers pass a size of 0; a text passes the size of its whole buffer in bytes, not in
  // characters.
  struct Col {
    SQLSMALLINT type;
    void* buf;
    SQLLEN size;
  } cols[] = {
      {SQL_C_SLONG, &r->registration_id, 0},     {SQL_C_WCHAR, r->database_name, sizeof r->database_name},
      {SQL_C_WCHAR, r->table_name, sizeof r->table_name}, {SQL_C_WCHAR, r->owner, sizeof r->owner},
      {SQL_C_WCHAR, r->rowid_column, sizeof r->rowid_column},
      {SQL_C_WCHAR, r->description, sizeof r->description}, {SQL_C_SLONG, &r->object_flags, 0},
      {SQL_C_SLONG, &r->registration_date, 0},
      {SQL_C_WCHAR, r->config_keyword, sizeof r->config_keyword}, {SQL_C_SLONG, &r->minimum_id, 0},
      {SQL_C_WCHAR, r->imv_view_name, sizeof r->imv_view_name},
  };
  // The position i ties three things together: the order of columns in kSelect, the order of cols,
  // and the indicators. db_registry_row_copy reads the indicators by number (ind[9] is
  // minimum_id), so a column added in the middle shifts all of them.
  for (int i = 0; i < 11; ++i) st.define(cols[i].type, cols[i].buf, cols[i].size, &r->ind[i]);
  return st.status();
}

// The row is only read. The record is rewritten as a whole, its permissions word included, so a
// caller who wants to keep that word must save it first, as run_read does.
extern "C" void db_registry_row_copy(const _DB_RegistryRow* row, _TZ_Registration* reg) {
  const _DB_RegistryRow& r = *row;
  std::memset(reg, 0, sizeof *reg);
  std::memcpy(reg->tag, "ReG", 4);
  reg->registration_id = r.registration_id;
  // The row's texts are terminated by the fetch and fit the record's; a NULL stays empty. The row holds exact
  // names; the record keeps their client form (quoted when they need quotes).
  const std::u16string owner = db_name_client(r.owner), table = db_name_client(r.table_name),
                       rowid = db_name_client(r.rowid_column), view = db_name_client(r.imv_view_name);
  struct Text {
    char16_t* to;
    const char16_t* from;
    size_t units;
    SQLLEN ind;
  } texts[] = {
      {reg->database_name, r.database_name, TZ_REG_DATABASE_LEN, r.ind[1]},
      {reg->table_name, table.c_str(), TZ_REG_TABLE_LEN, r.ind[2]},
      {reg->owner, owner.c_str(), TZ_REG_OWNER_LEN, r.ind[3]},
      {reg->rowid_column, rowid.c_str(), TZ_REG_COLUMN_LEN, r.ind[4]},
      {reg->description, r.description, TZ_REG_DESCRIPTION_LEN, r.ind[5]},
      {reg->config_keyword, r.config_keyword, TZ_REG_KEYWORD_LEN, r.ind[8]},
      {reg->imv_view_name, view.c_str(), TZ_REG_VIEW_LEN, r.ind[10]},
  };
  // A NULL text is passed over and stays empty from the memset. Copying at most units - 1
  // characters leaves the last one zero, so a text cut to fit is still terminated.
  for (const Text& t : texts)
    if (t.ind != SQL_NULL_DATA) TZS_wstrncpy(t.to, t.from, t.units - 1);
  reg->object_flags = r.object_flags;
  reg->registration_date = r.registration_date;
  // A NULL minimum id counts as 1, so a generator made for an empty table without a minimum starts
  // at max(0 + 1, 1) = 1.
  reg->minimum_id = r.ind[9] == SQL_NULL_DATA ? 1 : r.minimum_id;
}

// ---- Table layer ----

namespace {

// The columns stand in the order db_registry_row_define binds them. The text ends in a space
// because held_read appends the WHERE clause directly.
const char16_t kSelect[] =
    u"SELECT registration_id,database_name,table_name,owner,       rowid_column,description,object_flags,"
    u"       registration_date,config_keyword,       minimum_id,imv_view_name FROM  tze.table_registry ";

// Made at the connection's first lookup and kept there until db_registration_lookup_release. Null
// means memory ran out, which the callers answer as TZE_OUT_OF_SVMEM.
_DB_RegistrationLookup* lookup_state(_DB_InstanceRecord* conn) {
  if (conn->registration_lookup == nullptr) conn->registration_lookup = new (std::nothrow) _DB_RegistrationLookup{};
  return conn->registration_lookup;
}

// The held read of `where`, prepared on first use; null when memory runs out.
db::Statement* held_read(_DB_InstanceRecord* conn, std::unique_ptr<db::Statement>* held, const char16_t* where) {
  // The result of the prepare is not looked at here: a failure stays in the statement's status,
  // where run_read finds it and drops the statement.
  if (*held == nullptr) {
    held->reset(new (std::nothrow) db::Statement(conn));
    if (*held != nullptr) (*held)->prepare(std::u16string(kSelect) + where);
  }
  return held->get();
}

// Binds the row to a held read whose parameters are bound, executes it and copies its one row (if any) into
// *reg. A failure is logged (a define failure naming the binding of the columns) and recorded, and drops the
// held read so that the next call prepares it afresh. The read ends ready to be bound again.
int run_read(_DB_InstanceRecord* conn, std::unique_ptr<db::Statement>* held, _DB_RegistryRow* row,
             _TZ_Registration* reg, bool clear_first) {
  db::Statement& st = **held;
  // The row still holds the previous lookup's values, perhaps from the other read; clearing it
  // keeps them out of this answer.
  std::memset(row, 0, sizeof *row);
  // Remembers whether the statement was good before the columns were bound, so that an earlier
  // prepare or parameter failure is not logged as a failure of the column binding.
  bool bound = st.status() == 0;
  int status = db_registry_row_define(st, row);
  if (status != 0 && bound) {
    const _DB_CliRecord* failed = st.record();
    TZS_print_tzeerr(conn->errlog, 1, "S_bind_table_reg_cols: %d, %U\nS_bind_table_reg_cols: %U\n", failed->native_code,
                     failed->sqlstate, failed->message);
  }
  if (status == 0) status = st.fetch_one();
  if (status != 0 && status != TZE_FINISHED) {
    // This destroys the statement that st refers to, so st must not be used from here on. The
    // caller gets the one code TZE_DBMS_ERROR whatever the failure was.
    held->reset();
    return TZE_DBMS_ERROR;
  }
  // Done before the "no row" answer as well, so both outcomes leave the statement ready for new
  // parameters. The fetched values are not lost by it, since they lie in *row.
  st.reset();
  if (status == TZE_FINISHED) return TZE_TABLE_NOREGISTERED;
  if (clear_first) {
    db_registry_row_copy(row, reg);
  } else {
    // Only the fields of the row are written; the caller's permissions word stays.
    int32_t permissions = reg->permissions;
    db_registry_row_copy(row, reg);
    reg->permissions = permissions;
  }
  return 0;
}

}  // namespace

extern "C" {

// The record is cleared before the lookup, so an unknown id answers TZE_TABLE_NOREGISTERED with an
// empty record, not with what the caller had in it.
int DBS_registration_get_by_id(_DB_InstanceRecord* conn, int registration_id, _TZ_Registration* reg) {
  if (conn == nullptr || reg == nullptr) return TZE_INVALID_POINTER;
  std::memset(reg, 0, sizeof *reg);
  _DB_RegistrationLookup* st = lookup_state(conn);
  if (st == nullptr || held_read(conn, &st->by_id, u"WHERE registration_id = ?") == nullptr) return TZE_OUT_OF_SVMEM;
  st->by_id->bind(int32_t(registration_id));
  return run_read(conn, &st->by_id, &st->row, reg, true);
}

// Unlike the read by id, this one leaves *reg untouched when the name cannot be parsed or is not
// registered, and keeps the caller's permissions word on success.
int DBS_registration_get_by_name(_DB_InstanceRecord* conn, const char16_t* table, _TZ_Registration* reg) {
  if (conn == nullptr || table == nullptr || reg == nullptr) return TZE_INVALID_POINTER;
  _DB_RegistrationLookup* st = lookup_state(conn);
  if (st == nullptr) return TZE_OUT_OF_SVMEM;
  // Parsed before the read is prepared, so a malformed name costs no statement. The parts go into
  // the connection's lookup state, overwriting those of the previous name.
  int status = DB_table_parse_name(conn, table, st->database, st->owner, st->table);
  if (status != 0) return status;
  // The parse gives client forms; the registry holds exact names.
  if (held_read(conn, &st->by_name, u"WHERE database_name = ? AND owner = ? AND table_name = ?") == nullptr)
    return TZE_OUT_OF_SVMEM;
  // The order follows the question marks of the WHERE text. As bound values, names with a quote in
  // them, such as o'brien, cannot end a literal.
  st->by_name->bind(st->database).bind(db_name_exact(conn, st->owner)).bind(db_name_exact(conn, st->table));
  return run_read(conn, &st->by_name, &st->row, reg, false);
}

// On success the caller owns *list and releases it with one free(). A table without registered
// columns is a success too, with a null list and a count of 0.
int DBS_registered_column_get_list(_DB_InstanceRecord* conn, const _TZ_Registration* reg,
                                   _TZ_RegisteredColumn** list, int* count) {
  if (conn == nullptr || reg == nullptr || list == nullptr || count == nullptr) return TZE_INVALID_POINTER;
  *list = nullptr;
  *count = 0;
  db::Statement st(conn);
  // In the table's column order (a column the table no longer has goes last), as a describe reports them.
  st.few_rows().prepare(u"SELECT c.column_name, c.tze_type, c.column_size, c.decimal_digits, c.object_flags, "
                        u"c.object_id, c.description FROM tze.column_registry c LEFT JOIN pg_catalog.pg_attribute a "
                        u"ON a.attrelid = to_regclass(format('%I.%I', c.owner, c.table_name)) AND a.attnum > 0 "
                        u"AND NOT a.attisdropped AND a.attname = c.column_name WHERE c.database_name = ? AND "
                        u"c.owner = ? AND c.table_name = ? ORDER BY a.attnum NULLS LAST, c.column_name");
  // Owner and table are turned into exact names because the registry is compared byte for byte;
  // the record holds their client form.
  st.bind(reg->database_name).bind(db_name_exact(conn, reg->owner)).bind(db_name_exact(conn, reg->table_name));
  std::vector<_TZ_RegisteredColumn> rows;
  int status = st.for_each_row([&] {
    _TZ_RegisteredColumn c{};
    std::memcpy(c.tag, "CoL", 4);
    TZS_wstrncpy(c.database_name, reg->database_name, TZ_REG_DATABASE_LEN - 1);
    TZS_wstrncpy(c.owner, reg->owner, TZ_REG_OWNER_LEN - 1);
    TZS_wstrncpy(c.table_name, reg->table_name, TZ_REG_TABLE_LEN - 1);
    TZS_wstrncpy(c.column_name, db_name_client(st.text(1)).c_str(), TZ_REG_COLUMN_LEN - 1);
    c.column_type = st.int32(2);
    // A NULL number arrives as 0, so a column without a stored size reads the same as one of size
    // 0.
    c.column_size = st.int32(3);
    c.decimal_digits = st.int32(4);
    c.object_flags = st.int32(5);
    c.object_id = st.int32(6);
    TZS_wstrncpy(c.description, st.text(7).c_str(), TZ_REG_DESCRIPTION_LEN - 1);
    // Rows are gathered here first because their number is known only at the end. If the read
    // fails halfway, the outputs are still null and 0.
    rows.push_back(c);
    return 0;
  });
  if (status != 0) return status;
  if (rows.empty()) return 0;
  *list = static_cast<_TZ_RegisteredColumn*>(std::malloc(rows.size() * sizeof(_TZ_RegisteredColumn)));
  if (*list == nullptr) return TZE_OUT_OF_SVMEM;
  // The records hold their texts inside themselves, so a plain copy of the bytes makes one block
  // that needs no further cleanup.
  std::memcpy(*list, rows.data(), rows.size() * sizeof(_TZ_RegisteredColumn));
  *count = static_cast<int>(rows.size());
  return 0;
}

// Dropping the state destroys both held reads. The pointer is set to null so that a second call
// does nothing and a later lookup starts afresh.
void db_registration_lookup_release(_DB_InstanceRecord* conn) {
  if (conn == nullptr || conn->registration_lookup == nullptr) return;
  delete conn->registration_lookup;
  conn->registration_lookup = nullptr;
}

}  // extern "C"

// ---- Handle layer ----

namespace {

_SM_RegistrationCacheEntry* cache_find_id(_SM_ServerHandle* handle, int registration_id) {
  for (_SM_RegistrationCacheEntry* e = handle->registrations; e != nullptr; e = e->next)
    if (e->registration.registration_id == registration_id) return e;
  return nullptr;
}

// Adds a copy at the head; without memory the registration is answered uncached.
void cache_add(_SM_ServerHandle* handle, const _TZ_Registration* reg) {
  auto* e = static_cast<_SM_RegistrationCacheEntry*>(std::calloc(1, sizeof(_SM_RegistrationCacheEntry)));
  if (e == nullptr) return;
  // The permissions word is cached along with the rest; SM_registration_find replaces it with the
  // current stamp on each hit.
  e->registration = *reg;
  e->next = handle->registrations;
  handle->registrations = e;
}

// Decides who may create or delete a registration's generator. The comparison follows the name
// rule, so a bare name in another case is the same user.
bool user_owns(_DB_InstanceRecord* conn, const _TZ_Registration* reg) {
  return db_name_equal(conn, conn->current_user, reg->owner);
}

// The next id of the registration's row-id generator into *next_id (peek). 0, -37 when it is missing.
int peek_rowid_generator(_DB_InstanceRecord* conn, const _TZ_Registration* reg, int* next_id) {
  char16_t routine[DBS_GENERATOR_NAME_LEN];
  db_make_generator_get_range_name(reg->database_name, reg->owner, reg->registration_id, routine);
  int number = 0;
  *next_id = 0;
  // The count of 0 asks for no ids, so the generator stays where it is.
  return DBS_generator_get_range(conn, DBS_GENERATOR_ROWID, routine, 0, next_id, &number);
}

}  // namespace

extern "C" {

int SM_shared_registration_get(_SM_ServerHandle* handle, int registration_id, _TZ_Registration* reg) {
  if (handle == nullptr || reg == nullptr) return TZE_INVALID_POINTER;
  // Called for its effect, not its answer: it drops cached entries once the stamp has moved. It
  // must come before the search, or a registration changed by another connection would be answered
  // from the old copy.
  SM_registration_time_last_modified(handle, registration_id);
  if (_SM_RegistrationCacheEntry* e = cache_find_id(handle, registration_id)) {
    *reg = e->registration;
    return 0;
  }
  int status = DBS_registration_get_by_id(handle->connection, registration_id, reg);
  if (status != 0) return status;
  cache_add(handle, reg);
  return 0;
}

int SM_registration_find(_SM_ServerHandle* handle, const char16_t* database, const char16_t* owner,
                         const char16_t* table, _TZ_Registration* reg) {
  if (handle == nullptr || owner == nullptr || table == nullptr || reg == nullptr) return TZE_INVALID_POINTER;
  // Taken before the table is read, so a change landing in between leaves the record with the
  // older stamp, not with one newer than its contents.
  int stamp = int(SM_registration_time_last_modified(handle, 0));
  const char16_t* db = database != nullptr ? database : u"";
  for (_SM_RegistrationCacheEntry* e = handle->registrations; e != nullptr; e = e->next) {
    const _TZ_Registration& c = e->registration;
    // The database must match exactly, while owner and table follow the name rule: ALICE finds the
    // entry of alice, but "ALICE" in double quotes does not.
    if (TZS_wstrcmp(c.database_name, db) == 0 && db_name_equal(handle->connection, c.owner, owner) &&
        db_name_equal(handle->connection, c.table_name, table)) {
      *reg = c;
      reg->permissions = stamp;
      return 0;
    }
  }
  char16_t name[DB_QUALIFIED_NAME_LEN];
  DB_table_make_name(database, owner, table, name);
  int status = DBS_registration_get_by_name(handle->connection, name, reg);
  // Set even when the lookup failed. It also comes before cache_add, so the cached copy carries
  // the stamp.
  reg->permissions = stamp;
  if (status != 0) return status;
  cache_add(handle, reg);
  return 0;
}

// Brings the row-id generator in line with the record, then stamps the registration. No statement
// here writes the registry row itself. Without the row-id flag only the stamp is left to do.
int SM_shared_registration_set(_SM_ServerHandle* handle, int registration_id, const _TZ_Registration* reg) {
  if (handle == nullptr || reg == nullptr) return TZE_INVALID_POINTER;
  _DB_InstanceRecord* conn = handle->connection;
  if (reg->object_flags & TZ_REG_ROWID_SYSTEM) {
    int next_id = 0;
    int status = peek_rowid_generator(conn, reg, &next_id);
    if (status == 0) {
      // The generator is only ever raised: with 50 as its next id and a minimum of 100 it moves to
      // 100, but at 150 it stays, because going back would hand out ids already used.
      if (next_id < reg->minimum_id) {
        status = DBS_generator_set_nextval(conn, DBS_GENERATOR_ROWID, registration_id, reg->minimum_id);
        if (status != 0) return status;
      }
    } else if (status == TZE_TABLE_NOEXIST) {
      // For anyone but the owner a missing generator is left missing, and the call still goes on
      // to the stamp.
      if (user_owns(conn, reg)) {
        // Stays 0 when the registration names no row-id column, so the start then depends on the
        // minimum id alone.
        int64_t largest = 0;
        if (reg->rowid_column[0] != 0) {
          char16_t table[DB_QUALIFIED_NAME_LEN];
          DB_table_make_name(nullptr, reg->owner, reg->table_name, table);
          // Four bytes for each UTF-16 unit are ample, as UTF-8 needs at most three for one unit.
          char column[4 * TZ_REG_COLUMN_LEN];
          TZS_wstr_to_utf8(column, sizeof column, reg->rowid_column);
          status = DBS_table_get_max_id(conn, table, column, &largest);
          if (status != 0) return status;
        }
        // The first id lies past those in use and not below the minimum: a largest id of 41 with
        // minimum 1 gives 42, a largest of 5 with minimum 100 gives 100.
        int start = int(std::max<int64_t>(largest + 1, reg->minimum_id));
        status = DBS_generator_create(conn, DBS_GENERATOR_ROWID, reg, start);
        // TZE_TABLE_EXISTS is no failure: another connection made the generator after the peek,
        // and there is one now, which is all that was wanted.
        if (status != 0 && status != TZE_TABLE_EXISTS) return status;
      }
    } else {
      return status;
    }
  }
  // The stamp comes last, after the generator is in place; the error returns above leave the
  // registrations unstamped.
  return SM_shared_registration_touch(handle, registration_id);
}

// Reads the registry itself, not the cache, so the current flags and owner decide. Another user's
// generator is kept, but the registration is stamped all the same.
int SM_shared_registration_clear(_SM_ServerHandle* handle, int registration_id) {
  if (handle == nullptr) return TZE_INVALID_POINTER;
  _TZ_Registration reg;
  int status = DBS_registration_get_by_id(handle->connection, registration_id, &reg);
  if (status != 0) return status;
  if ((reg.object_flags & TZ_REG_ROWID_SYSTEM) && user_owns(handle->connection, &reg)) {
    status = DBS_generator_delete(handle->connection, DBS_GENERATOR_ROWID, registration_id);
    if (status != 0) return status;
  }
  return SM_shared_registration_touch(handle, registration_id);
}

// The callback works on a copy and on a proposed minimum id. A nonzero answer from it is returned
// as it is, with neither generator nor stamp changed.
int SM_shared_registration_operate(_SM_ServerHandle* handle, int registration_id,
                                   SM_RegistrationOperateFunc callback, void* arg) {
  if (handle == nullptr || callback == nullptr) return TZE_INVALID_POINTER;
  _TZ_Registration reg;
  int status = SM_shared_registration_get(handle, registration_id, &reg);
  if (status != 0) return status;
  int candidate = 0;
  if (reg.object_flags & TZ_REG_ROWID_SYSTEM) {
    int next_id = 0;
    status = peek_rowid_generator(handle->connection, &reg, &next_id);
    // A missing generator ends the call here, before the callback has run.
    if (status != 0) return status;
    candidate = next_id + 1;
  }
  _TZ_Registration copy = reg;
  status = callback(arg, &copy, &candidate);
  if (status != 0) return status;
  // What the callback leaves in candidate becomes the minimum id. Without the row-id flag it
  // starts at 0, so a callback that wants no change must write the record's own minimum into it.
  copy.minimum_id = candidate;
  // Compares whole records, so a callback that sets a field to the value it already had causes no
  // stamp, and other connections keep their cached entries.
  if (std::memcmp(&copy, &reg, sizeof reg) == 0) return 0;
  return SM_shared_registration_set(handle, registration_id, &copy);
}

}  // extern "C"
