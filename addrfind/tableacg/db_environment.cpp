// db_environment.cpp: TzeDBEnv: the client connection taken from the engine instance, tables made and registered
// with the configuration keyword, single and composite indexes, names, transactions, grants, query engines, and
// locator storages kept in "<name>_lox" tables.
#include "tableacg/db_environment.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "placecore/le_engine.h"
#include "placecore/le_objects.h"
#include "placecore/le_properties.h"
#include "tze/tze_client.h"
#include "tze/tze_client_columns.h"
#include "tze/tze_client_info.h"
#include "tze/tze_client_registration.h"
#include "tze/tze_client_tables.h"
#include "tze/tze_errors.h"
#include "tze/tze_location.h"
#include "tze/tze_string.h"

// Carries out a locator's table, index, transaction and storage work through one client connection
// borrowed from the engine instance. The env_ functions stand behind IDBEnv and the mgr_ functions
// behind IStorageManager; both recover the same TzeDBEnv, so they share its Connection and
// Keyword. env_init must come first, because it fills in those two. Storage calls turn a storage
// name into a table name and then go on as ordinary table work. The functions after the class
// tables are called directly, not through an interface, and send their own SQL to guard, replace
// or compare stored rows.
int QuickCreate_TzeQueryEngine_as_IQueryEngine(IQueryEngine** out);

namespace {

enum { kSelectPrivilege = 2 };

// The number is the interface's position in the object, 0 for IDBEnv and 1 for IStorageManager,
// and must agree with the order in kInterfaces. The class is not checked here, so functions that
// may be given another environment class compare its function table first.
TzeDBEnv* E(IDBEnv* self) { return addrfind::object_of<TzeDBEnv, 0>(self); }
TzeDBEnv* M(IStorageManager* self) { return addrfind::object_of<TzeDBEnv, 1>(self); }
IDBEnv* env_of(TzeDBEnv* e) { return addrfind::interface_of<IDBEnv, 0>(e); }

// The instance's connection and a copy of its stream information.
int take_connection(TzeDBEnv* e, LE_INSTANCE* instance) {
  // Both attributes are read before the object is changed, so a failure on either leaves the
  // earlier connection and stream information in place. An attribute that is present but null
  // keeps the old stream_info.
  void* value = nullptr;
  int rc = LE_get_instance_attr(instance, &LE_ENV_CONNECTION, &value);
  if (rc != 0) return LE_FAIL_CALL(rc, "LE_get_instance_attr(LE_ENV_CONNECTION)");
  void* info = nullptr;
  rc = LE_get_instance_attr(instance, &LE_ENV_SSA_STREAM_INFO, &info);
  if (rc != 0) return LE_FAIL_CALL(rc, "LE_get_instance_attr(LE_ENV_SSA_STREAM_INFO)");
  e->Connection = static_cast<TZ_CONNECTION*>(value);
  if (info != nullptr) std::memcpy(&e->stream_info, info, sizeof e->stream_info);
  return 0;
}

// The storage's table: the name followed by "_lox".
int storage_table(const char* name, std::string* table) {
  // The name is checked here for every storage call, before the database is reached: "loc" becomes
  // "loc_lox", while null or "" gives LE_INVALID_VALUE and leaves *table untouched.
  if (name == nullptr || name[0] == 0) return LE_FAIL(LE_INVALID_VALUE, "storage name given");
  *table = std::string(name) + "_lox";
  return 0;
}

// Registration record of table read into *reg (made); non-zero: not registered, or the failure.
int read_registration(TzeDBEnv* e, const char* table, _TZ_Registration** reg) {
  // The record belongs to the caller even when the lookup below fails, so callers free it on both
  // outcomes.
  int rc = TZ_reginfo_create(reg);
  if (rc != 0) return LE_FAIL_CALL(rc, "TZ_reginfo_create(&reg)");
  return TZ_registration_get_info(e->Connection, table, *reg);
}

int env_init(IDBEnv* self, LE_INSTANCE* instance, int count, LE_PROPERTY** properties, const char*) {
  TzeDBEnv* e = E(self);
  int rc = take_connection(e, instance);
  if (rc != 0) return rc;
  char keyword[LE_MAX_PROP_VALUE + 1];
  // A property that is missing or given twice makes the lookup fail, and the keyword is then
  // "DEFAULTS". The copy is bounded by the size of the member, not by the larger property buffer.
  estrncpy(e->Keyword, _LE_get_single_property(count, properties, "ConfigKeyword", keyword) == 0 ? keyword : "DEFAULTS",
           TZE_KEYWORD_SIZE);
  return 0;
}

// Takes the connection and the stream information again but leaves Keyword as env_init set it.
int env_update_connection(IDBEnv* self, LE_INSTANCE* instance) { return take_connection(E(self), instance); }

int env_table_describe(IDBEnv* self, const char* table, int16_t* count, TZ_COLUMN_DEF** definitions) {
  if (count == nullptr || definitions == nullptr) return LE_FAIL(LE_INVALID_POINTER, "count && definitions");
  *definitions = nullptr;
  *count = 0;
  // The library counts columns in 32 bits and the interface in 16, so the count is taken into a
  // wider variable and checked before it is narrowed.
  int32_t n = 0;
  _DB_ColumnDefinition* wide = nullptr;
  int rc = TZ_table_describe(E(self)->Connection, table, &n, &wide);
  if (rc != 0) return rc;
  if (n < 0 || n > INT16_MAX) rc = LE_FAIL(-1, "column count of a table");
  // One element more than needed is allocated, so a table with no columns still gives a non-null
  // array and a null result can only mean lack of memory.
  if (rc == 0) {
    *definitions = static_cast<TZ_COLUMN_DEF*>(std::calloc(static_cast<size_t>(n) + 1, sizeof(TZ_COLUMN_DEF)));
    if (*definitions == nullptr) rc = LE_FAIL(LE_OUT_OF_MEMORY, "calloc(definitions)");
  }
  // From here on each step runs only while rc is 0, so that every path reaches the release of the
  // library's wide array below. *count is set last and stays 0 on failure.
  for (int32_t i = 0; rc == 0 && i < n; ++i) TZS_column_def_to_narrow(&wide[i], &(*definitions)[i]);
  if (rc == 0) *count = static_cast<int16_t>(n);
  TZ_table_free_descriptions(wide);
  return rc;
}

// Counterpart of the calloc in env_table_describe: the array must come back here and not go to
// TZ_table_free_descriptions, which takes the library's own wide array.
int env_free_descriptions(IDBEnv*, TZ_COLUMN_DEF* definitions) {
  std::free(definitions);
  return 0;
}

int env_table_create(IDBEnv* self, const char* table, int16_t count, const TZ_COLUMN_DEF* definitions) {
  TzeDBEnv* e = E(self);
  if (count < 0 || (count > 0 && definitions == nullptr)) return LE_FAIL(LE_INVALID_VALUE, "column definitions");
  // The extra element keeps wide.data() a real pointer when count is 0, a case the check above
  // lets through even with null definitions.
  std::vector<_DB_ColumnDefinition> wide(static_cast<size_t>(count) + 1);
  for (int i = 0; i < count; ++i) TZS_column_def_to_wide(&definitions[i], &wide[static_cast<size_t>(i)]);
  int rc = TZ_table_create(e->Connection, table, count, wide.data(), e->Keyword);
  if (rc != 0) return LE_check_error(e->Connection, nullptr, rc, "TZ_table_create");
  _TZ_Registration* reg = nullptr;
  // A non-zero result is not yet a failure: a table just made may have no registration. Only a
  // record that could not be made at all, seen as a null reg, ends the function here.
  const int registered = read_registration(e, table, &reg);
  rc = 0;
  if (reg == nullptr) return registered;
  // A table without a registration gets its record filled in here: the keyword, no row id column
  // and the table's name. One that is already registered keeps the values just read, and the alter
  // below writes them back.
  if (registered != 0) {
    rc = TZ_reginfo_set_creation_keyword(reg, e->Keyword);
    if (rc == 0) rc = TZ_reginfo_set_rowid_column(reg, "", TZ_REGISTRATION_ROW_ID_COLUMN_TYPE_NONE);
    if (rc == 0) rc = TZ_reginfo_set_table_name(reg, table);
  }
  if (rc == 0) rc = TZ_registration_alter(e->Connection, reg);
  TZ_reginfo_free(reg);
  return rc != 0 ? LE_FAIL_CALL(rc, "TZ_registration_alter(connection, reg)") : 0;
}

int env_table_delete(IDBEnv* self, const char* table) { return TZ_table_delete(E(self)->Connection, table, 1); }

// Unique ('U') only on a table that is not multiversioned; descending for 'D'.
int index_kind(TzeDBEnv* e, const char* table, const char* parameters, int32_t* unique, int32_t* ascending) {
  _TZ_Registration* reg = nullptr;
  int rc = read_registration(e, table, &reg);
  if (rc != 0) {
    // The record may have been made before the lookup failed, so it is freed on this path too.
    TZ_reginfo_free(reg);
    return LE_FAIL_CALL(rc, "TZ_registration_get_info(connection, table, reg)");
  }
  // The letters may stand anywhere in the text and in either case, and others are ignored. "UD" on
  // a table that is not multiversioned gives unique 1 and ascending 0; null or "" gives 0 and 1.
  // On a multiversioned table 'U' is dropped without an error.
  const char* p = parameters != nullptr ? parameters : "";
  *unique = (std::strpbrk(p, "Uu") != nullptr && !TZ_reginfo_is_multiversion(reg)) ? 1 : 0;
  *ascending = std::strpbrk(p, "Dd") == nullptr ? 1 : 0;
  TZ_reginfo_free(reg);
  return 0;
}

int env_table_create_index(IDBEnv* self, const char* table, const char* column, const char* index,
                           const char* parameters) {
  TzeDBEnv* e = E(self);
  int32_t unique = 0, ascending = 1;
  // The kind of index depends on the table's registration, so a table whose registration cannot be
  // read gets no index.
  int rc = index_kind(e, table, parameters, &unique, &ascending);
  if (rc != 0) return rc;
  return TZ_table_create_index(e->Connection, table, column, unique, ascending, index, e->Keyword);
}

int env_table_delete_index(IDBEnv* self, const char* table, const char* index) {
  return TZ_table_delete_index(E(self)->Connection, table, index);
}

int env_parse_name(IDBEnv*, const char* name, char* database, char* owner, char* table, char* column,
                   int32_t is_column) {
  if (database == nullptr || owner == nullptr || table == nullptr || column == nullptr)
    return LE_FAIL(LE_INVALID_POINTER, "name part buffers");
  // The parts are emptied first, so one that the name lacks reads as "": "owner.streets" leaves
  // database empty. The parser is given a null connection, so no database is needed.
  database[0] = owner[0] = table[0] = column[0] = 0;
  return TZ_table_parse_qualified_name(nullptr, name, database, owner, table, column, is_column);
}

int env_make_name(IDBEnv*, const char* database, const char* owner, const char* table, const char* column, char* name) {
  return TZ_table_make_qualified_name(nullptr, database, owner, table, column, name);
}

int env_return_query_engine(IDBEnv*, int, LE_PROPERTY**, IQueryEngine** engine) {
  int rc = QuickCreate_TzeQueryEngine_as_IQueryEngine(engine);
  return rc != 0 ? LE_FAIL_CALL(rc, "QuickCreate_TzeQueryEngine_as_IQueryEngine(engine)") : 0;
}

int env_start_transaction(IDBEnv* self) {
  TzeDBEnv* e = E(self);
  int rc = TZ_connection_start_transaction(e->Connection);
  if (rc == 0) rc = TZ_connection_set_transaction_autocommit(e->Connection, 0);
  // Only negative codes count as failures; a positive one from either call is turned into 0.
  return rc < 0 ? rc : 0;
}
int env_commit_transaction(IDBEnv* self) { return TZ_connection_commit_transaction(E(self)->Connection); }
int env_rollback_transaction(IDBEnv* self) { return TZ_connection_rollback_transaction(E(self)->Connection); }

int env_table_create_composite_index(IDBEnv* self, const char* table, int16_t count, char** columns, const char* index,
                                     const char* parameters) {
  TzeDBEnv* e = E(self);
  if (count < 1 || columns == nullptr || index == nullptr) return LE_FAIL(LE_INVALID_VALUE, "index columns");
  int32_t unique = 0, ascending = 1;
  int rc = index_kind(e, table, parameters, &unique, &ascending);
  if (rc != 0) return rc;
  // names owns the UTF-16 texts and name_ptrs points into them. Both vectors get their full size
  // at once, since growing names later could move short strings and leave the pointers dangling.
  // They must live until TZ_table_create_indexes returns.
  std::vector<std::u16string> names(static_cast<size_t>(count));
  std::vector<char16_t*> name_ptrs(static_cast<size_t>(count));
  // The parameters hold one direction for the whole index, so each column gets the same flag.
  std::vector<int32_t> flags(static_cast<size_t>(count), ascending);
  for (int i = 0; i < count; ++i) {
    // Room for one unit per byte and the terminator: a column "AB" gets three.
    names[static_cast<size_t>(i)].assign(std::strlen(columns[i]) + 1, u'\0');
    TZS_wastrcpy(names[static_cast<size_t>(i)].data(), columns[i], 0);
    name_ptrs[static_cast<size_t>(i)] = names[static_cast<size_t>(i)].data();
  }
  TZ_INDEX_DEF def{};
  def.column_count = count;
  def.column_names = name_ptrs.data();
  char cut[TZ_INDEX_NAME_LEN];
  // The name is bounded to TZ_INDEX_NAME_LEN while still narrow, before it is widened into the
  // definition.
  estrncpy(cut, index, TZ_INDEX_NAME_LEN);
  TZS_wastrcpy(def.index_name, cut, 0);
  def.unique = unique;
  def.ascending = flags.data();
  return TZ_table_create_indexes(e->Connection, table, 1, &def, e->Keyword);
}

int env_grant_table_permission(IDBEnv* self, const char* table, int32_t grant, int32_t permission, const char* user) {
  TzeDBEnv* e = E(self);
  int rc = grant != 0 ? TZ_table_grant_access(e->Connection, table, permission, 0, user)
                      : TZ_table_revoke_access(e->Connection, table, permission, user);
  return rc != 0 ? LE_FAIL_CALL(rc, "TZ_table_grant_access / TZ_table_revoke_access") : 0;
}

// Removes the rows and keeps the table itself, so its registration and indexes need not be made
// again.
int env_table_reset_content(IDBEnv* self, const char* table) {
  TZ_STREAM* stream = nullptr;
  int rc = TZ_stream_create(E(self)->Connection, &stream);
  if (rc != 0) return LE_FAIL_CALL(rc, "TZ_stream_create(connection, &stream)");
  rc = TZ_stream_delete_from_table(stream, table, "");
  TZ_stream_free(stream);
  // TZE_NO_DELETE is not reported as a failed call, but it is still returned, so a caller that
  // accepts it must test for it beside 0.
  if (rc != 0 && rc != TZE_NO_DELETE) return LE_FAIL_CALL(rc, "TZ_stream_delete_from_table(stream, table, \"\")");
  return rc;
}

int env_table_rename(IDBEnv* self, const char* table, const char* new_name) {
  return TZ_table_rename(E(self)->Connection, table, new_name);
}

// Runs one statement of this file's own text (numbers, and names as literals or as the server resolved them: never
// a client's text as SQL); the first row's columns as texts (a null value as "") into *row when given.
int run_statement(TZ_CONNECTION* connection, const std::string& sql, std::vector<std::string>* row, const char* step) {
  TZ_STREAM* stream = nullptr;
  int rc = TZ_stream_create(connection, &stream);
  if (rc == 0) rc = TZ_stream_prepare_sql(stream, sql.c_str());
  if (rc == 0) rc = TZ_stream_execute(stream);
  // The size of row on entry tells how many columns to read, so callers size the vector to match
  // their SELECT. The single fetch happens with the first column; a null or empty row means no
  // fetch at all. A query that yields no row ends with the fetch's code, not with empty texts.
  for (size_t i = 0; rc == 0 && row != nullptr && i < row->size(); ++i) {
    if (i == 0) rc = TZ_stream_fetch(stream);
    // The buffer starts empty for each column, so a null value gives "" and not the text of the
    // column before.
    char text[512] = "";
    if (rc == 0) {
      const int got = TZ_stream_get_string(stream, static_cast<int>(i) + 1, text, sizeof text);
      if (got != 0 && got != TZE_NULL_VALUE) rc = got;
    }
    if (rc == 0) (*row)[i] = text;
  }
  // The error is looked up while the stream still exists, because the stream is passed along with
  // the connection; it is freed only afterwards.
  if (rc != 0) LE_check_error(connection, stream, rc, step);
  TZ_stream_free(stream);
  return rc != 0 ? LE_FAIL_INFO(rc, step, sql.c_str()) : 0;
}

// The text as an SQL literal: quotes doubled (the server reads backslashes as they are).
std::string sql_literal(const char* text) {
  // The result includes the outer quotes: O'Neil becomes 'O''Neil'. The text must not be null.
  std::string out = "'";
  for (const char* c = text; *c != 0; ++c) out += *c == '\'' ? std::string("''") : std::string(1, *c);
  return out + "'";
}

int mgr_open_storage(IStorageManager* self, const char* name, int32_t mode, IStorage** storage) {
  if (storage == nullptr) return LE_FAIL(LE_INVALID_POINTER, "storage != NULL");
  *storage = nullptr;
  std::string table;
  int rc = storage_table(name, &table);
  if (rc != 0) return rc;
  // No properties are passed, so the storage is always a CLSID_TableStorage here.
  return _IDBEnv_return_storage_default_impl(env_of(M(self)), 0, nullptr, table.c_str(), mode, &CLSID_TableStorage,
                                             storage);
}

int mgr_delete_storage(IStorageManager* self, const char* name) {
  std::string table;
  int rc = storage_table(name, &table);
  if (rc != 0) return rc;
  TZ_CONNECTION* c = M(self)->Connection;
  // A new container a build left behind goes with the storage.
  const int shadow = TZ_table_delete(c, (table + TABLE_STORAGE_NEW_SUFFIX).c_str(), 1);
  (void)shadow;
  // Only this drop decides the result. The one above it may fail just because no table such as
  // "loc_lox_new" exists.
  return TZ_table_delete(c, table.c_str(), 1);
}

int mgr_rename_storage(IStorageManager* self, const char* name, const char* new_name) {
  std::string from, to;
  int rc = storage_table(name, &from);
  // Both names are checked before the rename, so an empty new name changes nothing.
  if (rc == 0) rc = storage_table(new_name, &to);
  if (rc != 0) return rc;
  return TZ_table_rename(M(self)->Connection, from.c_str(), to.c_str());
}

int mgr_grant_permission(IStorageManager* self, const char* name, int32_t grant, int32_t privilege, const char* user) {
  if (privilege != kSelectPrivilege) return LE_FAIL(LE_INVALID_VALUE, "privilege is TZ_SELECT_PRIVILEGE");
  std::string table;
  int rc = storage_table(name, &table);
  if (rc != 0) return rc;
  // Goes through the IDBEnv side of the same object, so storages and plain tables share one grant
  // and revoke path.
  return env_grant_table_permission(env_of(M(self)), table.c_str(), grant, privilege, user);
}

// The functions are matched to the table's slots by position alone. Commit and rollback have the
// same signature, so swapping them would compile and silently exchange their effects.
const IDBEnvVtbl g_env = {AF_FORWARDERS(TzeDBEnv, IDBEnv, 0),
                          env_init,
                          env_update_connection,
                          env_table_describe,
                          env_free_descriptions,
                          env_table_create,
                          env_table_delete,
                          env_table_create_index,
                          env_table_delete_index,
                          env_parse_name,
                          env_make_name,
                          env_return_query_engine,
                          env_start_transaction,
                          env_commit_transaction,
                          env_rollback_transaction,
                          env_table_create_composite_index,
                          env_grant_table_permission,
                          env_table_reset_content,
                          env_table_rename};
// The address of this table also serves as a class mark: TzeDBEnv_storage_stamp compares a
// manager's vtbl with it.
const IStorageManagerVtbl g_manager = {AF_FORWARDERS(TzeDBEnv, IStorageManager, 1), mgr_open_storage,
                                       mgr_delete_storage, mgr_rename_storage, mgr_grant_permission};

}  // namespace

// Position 0 must stay IDBEnv and position 1 IStorageManager in both lists, because E, M and
// env_of use these numbers.
const addrfind::ClassInterfaces<2> kInterfaces = {{&IID_IDBEnv, &IID_IStorageManager}, {&g_env, &g_manager}};
AF_CLASS_INTERFACES(TzeDBEnv, kInterfaces)
int TzeDBEnv::done(void*) { return 0; }

AF_CLASS_FUNCTIONS(TzeDBEnv, IDBEnv, IStorageManager)

int _IDBEnv_return_storage_default_impl(IDBEnv* environment, int count, LE_PROPERTY** properties, const char* table,
                                        int32_t mode, const GUID* default_clsid, IStorage** storage) {
  if (storage == nullptr) return LE_FAIL(LE_INVALID_POINTER, "storage != NULL");
  *storage = nullptr;
  const char* text = mode == 1 ? "rb" : mode == 2 ? "wb" : mode == 3 ? "r+b" : nullptr;
  if (text == nullptr) return LE_FAIL(-1, "storage mode 1, 2 or 3");
  IStorage* made = nullptr;
  if (count > 0) {
    GUID chosen{};
    // The check comes before anything is made, so a refused class is never instantiated and the
    // default class does not step in for it.
    if (LE_get_guid_property(count, properties, "Lox.StorageCLSID", &chosen) == 0 &&
        CO_guid_equal(&chosen, &CLSID_FileStorage))
      return LE_FAIL_INFO(LE_INVALID_PROPERTY_VALUE, "storage class a locator may choose", "Lox.StorageCLSID");
    // A failure here is not passed on: made is set back to null, and the default class is made
    // below.
    if (LE_instantiate_object(count, properties, "Lox.StorageLibrary", "Lox.StorageCLSID", &IID_IStorage,
                              reinterpret_cast<void**>(&made)) != 0)
      made = nullptr;
  }
  int rc = 0;
  if (made == nullptr) {
    rc = LE_create_instance_from_lib("addrfind", default_clsid, &IID_IStorage, reinterpret_cast<void**>(&made));
    if (rc != 0) return LE_FAIL_CALL(rc, "LE_create_instance_from_lib(addrfind, default class, IID_IStorage)");
  }
  // The query gives a second reference, needed only for the init call. It is released on success
  // and failure alike, while made is the reference handed to the caller.
  IStorageImpl* impl = addrfind::query<IStorageImpl>(made, &IID_IStorageImpl);
  if (impl == nullptr) rc = LE_FAIL(-1, "IStorageImpl of the storage");
  if (rc == 0) {
    rc = IStorageImpl_init(impl, environment, nullptr, nullptr, table, text);
    if (rc != 0) rc = LE_FAIL_CALL(rc, "IStorageImpl_init(storage, environment, NULL, NULL, table, mode)");
  }
  addrfind::release(impl);
  if (rc != 0) {
    addrfind::release(made);
    return rc;
  }
  *storage = made;
  return 0;
}

int TzeDBEnv_lock_storage(IDBEnv* environment, const char* table, int lock) {
  // The first word of an interface is its function table. Comparing it with this class's own table
  // must come before E, which would misread an object of another class.
  if (environment == nullptr || *reinterpret_cast<const void* const*>(environment) != TzeDBEnv::table(0))
    return LE_NOT_IMPLEMENTED;
  TzeDBEnv* e = E(environment);
  if (table == nullptr || table[0] == 0) return LE_FAIL(LE_INVALID_VALUE, "storage table named");
  // The key holds numbers alone: a class of its own and FNV-1a of the name as the session folds it.
  constexpr int32_t kLockClass = 0x4c4f5842;  // 'LOXB'
  // Letters are folded before hashing, so "Loc_lox" and "loc_lox" give the same key. Two different
  // names that happen to share a hash only wait for each other.
  uint32_t hash = 2166136261u;
  for (const char* c = table; *c != 0; ++c)
    hash = (hash ^ static_cast<unsigned char>(std::tolower(static_cast<unsigned char>(*c)))) * 16777619u;
  // PostgreSQL's two-key form takes signed 32-bit integers, so the hash is written as one:
  // 4294967295 goes out as -1. Taking and releasing must build the same pair of numbers.
  const std::string sql = std::string("SELECT ") + (lock ? "pg_advisory_lock" : "pg_advisory_unlock") + "(" +
                          std::to_string(kLockClass) + ", " + std::to_string(static_cast<int32_t>(hash)) + ")";
  // No row is asked for, so 0 tells that the statement ran, not what pg_advisory_unlock answered.
  return run_statement(e->Connection, sql, nullptr,
                       lock ? "the storage's build lock" : "the storage's build lock released");
}

int TzeDBEnv_replace_table_rows(IDBEnv* environment, const char* target, const char* source) {
  if (environment == nullptr || *reinterpret_cast<const void* const*>(environment) != TzeDBEnv::table(0))
    return LE_NOT_IMPLEMENTED;
  TzeDBEnv* e = E(environment);
  if (target == nullptr || source == nullptr) return LE_FAIL(LE_INVALID_VALUE, "tables named");
  // The two tables as the server names them in SQL (resolved from literals, quoted where they need it).
  std::vector<std::string> names(2);
  int rc = run_statement(e->Connection,
                         "SELECT CAST(to_regclass(" + sql_literal(target) + ") AS varchar(512)), CAST(to_regclass(" +
                             sql_literal(source) + ") AS varchar(512))",
                         &names, "the storage's tables");
  if (rc != 0) return rc;
  // to_regclass gives null for a table that does not exist, which run_statement turns into "". The
  // source is checked first, so a missing source is reported whether or not the target exists.
  if (names[1].empty()) return LE_FAIL_INFO(TZE_TABLE_NOEXIST, "the new table exists", source);
  if (names[0].empty()) {
    // No table to keep: the new one takes the name (one statement, with its registration).
    rc = TZ_table_rename(e->Connection, source, target);
    return rc != 0 ? LE_FAIL_INFO(rc, "TZ_table_rename(connection, source, target)", target) : 0;
  }
  // One statement: the old rows go and the new ones come, or nothing changes. Readers see one or the other.
  rc = run_statement(e->Connection,
                     "WITH gone AS (DELETE FROM " + names[0] + ") INSERT INTO " + names[0] +
                         " (fileid, segid, data) SELECT fileid, segid, data FROM " + names[1],
                     nullptr, "the storage's rows replaced");
  // PostgreSQL runs both halves of that statement on one snapshot, so the DELETE does not see the
  // rows the INSERT adds. On failure the source is kept; it is dropped only once its rows are in
  // the target.
  if (rc != 0) return rc;
  TZ_table_delete(e->Connection, source, 1);
  return 0;
}

int TzeDBEnv_storage_stamp(LE_INSTANCE* instance, int count, LE_PROPERTY** properties, int64_t* stamp) {
  if (stamp == nullptr) return LE_FAIL(LE_INVALID_POINTER, "stamp");
  *stamp = 0;
  char name[LE_MAX_PROP_VALUE + 1] = "";
  // No stamp is read without a single storage name; the result 1 then tells the caller there is
  // nothing to compare.
  if (_LE_get_single_property(count, properties, "SafeLocatorName", name) != 0) return 1;
  IStorageManager* manager = nullptr;
  int rc = LE_get_loc_storage_manager_from_props(instance, count, properties, &manager);
  if (rc != 0) return rc;
  // Another class of storage manager keeps its storages its own way: nothing to compare.
  if (manager->vtbl != &g_manager) {
    addrfind::release(manager);
    return 1;
  }
  // The connection is copied out before the manager is released, since the object may go with that
  // reference. The connection itself is only borrowed by the object and stays valid.
  TZ_CONNECTION* connection = M(manager)->Connection;
  addrfind::release(manager);
  std::string table;
  rc = storage_table(name, &table);
  if (rc != 0) return rc;
  // The name is the properties': a literal with its quotes doubled, read as a name by the server itself.
  std::string literal;
  // Unlike sql_literal, this leaves out the outer quotes, because the query text below already has
  // them.
  for (char c : table) literal += c == '\'' ? std::string("''") : std::string(1, c);
  const std::string sql =
      "SELECT c.oid::varchar(20), c.relfilenode::varchar(20), has_table_privilege(c.oid, 'SELECT')::integer, "
      "CAST(c.oid::regclass AS varchar(512)) FROM pg_catalog.pg_class c WHERE c.oid = to_regclass('" + literal + "')";
  TZ_STREAM* stream = nullptr;
  rc = TZ_stream_create(connection, &stream);
  if (rc != 0) return rc;
  rc = TZ_stream_prepare_sql(stream, sql.c_str());
  if (rc == 0) rc = TZ_stream_execute(stream);
  if (rc == 0) rc = TZ_stream_fetch(stream);
  // oid and file are cast to at most 20 characters in the query, so 24 bytes hold them with their
  // terminator.
  char oid[24] = "", file[24] = "", regclass[512] = "";
  int32_t readable = 0;
  if (rc == 0) rc = TZ_stream_get_string(stream, 1, oid, sizeof oid);
  if (rc == 0) rc = TZ_stream_get_string(stream, 2, file, sizeof file);
  if (rc == 0) rc = TZ_stream_get_integer(stream, 3, &readable);
  if (rc == 0) rc = TZ_stream_get_string(stream, 4, regclass, sizeof regclass);
  TZ_stream_free(stream);
  // The query finds no row when to_regclass gives null, so a finished fetch means that the table
  // is not there.
  if (rc == TZE_FINISHED) return TZE_TABLE_NOEXIST;
  if (rc != 0) return rc;
  // This must come before the next statement, which reads the table itself and would fail without
  // the right to select.
  if (readable == 0) return TZE_NO_PERMISSIONS;
  // A refresh replaces the rows in place (one statement): the rows' inserting transaction tells it, read from the
  // table as the server named it above (never the client's text).
  std::vector<std::string> rows(1);
  // One row is enough, because TzeDBEnv_replace_table_rows inserts all rows in one statement and
  // they share its transaction number. COALESCE lets an empty table give "" instead of no value,
  // so it still gets a stamp.
  rc = run_statement(connection,
                     std::string("SELECT CAST(COALESCE((SELECT CAST(xmin AS varchar(20)) FROM ") + regclass +
                         " LIMIT 1), '') AS varchar(20))",
                     &rows, "the locator storage's rows");
  if (rc != 0) return rc;
  // A table made anew has another oid, one rewritten in place another file, rows replaced another inserting
  // transaction: FNV-1a of the three.
  uint64_t h = 14695981039346656037ull;
  for (const std::string& part : {std::string(oid), std::string(file), rows[0]}) {
    for (char c : part) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    // The separator keeps the parts apart: without it "12" and "3" would hash the same as "1" and
    // "23". The mask below clears the top bit, so the stamp is never negative.
    h = (h ^ '/') * 1099511628211ull;
  }
  *stamp = static_cast<int64_t>(h & 0x7fffffffffffffffull);
  return 0;
}

int TzeDBEnv_rules_unchanged(LE_INSTANCE* instance, const std::vector<std::pair<std::string, std::string>>& rules) {
  // An empty list would also give "IN ()", which is not valid SQL.
  if (rules.empty()) return 1;
  void* connection = nullptr;
  // instance is a local copy of the pointer, so filling it in with the active instance does not
  // affect the caller.
  int rc = instance != nullptr ? 0 : LE_find_active_instance(&instance);
  if (rc == 0) rc = LE_get_instance_attr(instance, &LE_ENV_CONNECTION, &connection);
  if (rc != 0) return LE_FAIL_CALL(rc, "LE_get_instance_attr LE_ENV_CONNECTION");
  // Names the rule export accepted and hexadecimal digests, as literals; a rule no longer there is not counted.
  std::string names, pairs;
  for (const auto& [name, digest] : rules) {
    // Rules a and b with digests X and Y give names 'a', 'b' and pairs ('a', 'X'), ('b', 'Y'). The
    // query counts rows whose name is listed but whose name and digest together are not, that is,
    // the changed ones.
    names += (names.empty() ? "" : ", ") + sql_literal(name.c_str());
    pairs += std::string(pairs.empty() ? "" : ", ") + "(" + sql_literal(name.c_str()) + ", " +
             sql_literal(digest.c_str()) + ")";
  }
  std::vector<std::string> row(1);
  rc = run_statement(static_cast<TZ_CONNECTION*>(connection),
                     "SELECT CAST(count(*) AS varchar(20)) FROM tze.gcdrules WHERE rule_name IN (" + names +
                         ") AND (rule_name, md5(COALESCE(rule_data, ''::bytea))) NOT IN (" + pairs + ")",
                     &row, "the geocoding rule table's rows");
  if (rc != 0) return rc;
  // Here 0 means changed and not success, so callers must test for 1 and not for a zero result.
  return row[0] == "0" ? 1 : 0;
}
