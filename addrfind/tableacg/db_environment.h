// db_environment.h: TzeDBEnv, the database environment of a locator (IDBEnv, IStorageManager) over the client
// connection of the calling server function (the engine instance's LE_ENV_CONNECTION): tables, indexes,
// registrations, qualified names, transactions and grants through the client library, the table query engines it
// hands out, and the locator storages it keeps in tables named after the storage with "_lox" appended.
//
// The connection is borrowed, never freed; every stream an operation makes is freed before it returns. Results: 0,
// -1 (a missing instance attribute, a bad storage mode), -12, -65, -66 (an empty storage name, a privilege other
// than select for a storage), LE_INVALID_PROPERTY_VALUE (a storage class a locator's properties may not choose), or
// the client library's code. One environment belongs to one thread's engine instance.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "library/af_class_tables.h"
#include "server/plugin_api.h"
#include "tze/tze_client.h"

enum { TZE_KEYWORD_SIZE = 256 };

struct TzeDBEnv {
  CO_OBJECT_HEADER header;
  const IDBEnvVtbl* env_vtbl;
  const IStorageManagerVtbl* manager_vtbl;
  TZ_CONNECTION* Connection;  // borrowed
  SV_SSAStreamInfo stream_info;
  char Keyword[TZE_KEYWORD_SIZE];  // configuration keyword of every table and index made

  AF_CLASS_MEMBERS(TzeDBEnv, 2);
};

AF_CLASS_DECLARATIONS(TzeDBEnv, IDBEnv, IStorageManager)

// Makes and opens a storage over the table: mode 1 "rb", 2 "wb", 3 "r+b" (else -1). With properties, the class
// "Lox.StorageLibrary" / "Lox.StorageCLSID" names (the file storage excepted: a locator's properties never choose
// a file of the server's), else or when that cannot be made the default class of this library; then its
// IStorageImpl init(environment, null, null, table, mode). On failure nothing is handed out.
int _IDBEnv_return_storage_default_impl(IDBEnv* environment, int count, LE_PROPERTY** properties, const char* table,
                                        int32_t mode, const GUID* default_clsid, IStorage** storage);

// A storage's build lock, taken (lock 1) or released (lock 0) on the environment's connection: a session-level lock
// of the database keyed by the storage table's name (letter case aside), so that two sessions writing one storage
// follow one another; it ends with the session that holds it, also when that session is killed. A lock is taken
// once per holder: take and release in pairs. 0, the client library's code, or LE_NOT_IMPLEMENTED for an
// environment of another class (which has no such lock).
int TzeDBEnv_lock_storage(IDBEnv* environment, const char* table, int lock);

// The table a storage container opened "wb" is written into: the storage's table with this appended (deleting
// the storage deletes a new one a build left behind).
#define TABLE_STORAGE_NEW_SUFFIX "_new"

// Replaces the rows of table `target` by those of table `source` (both of a storage's three columns) in one
// statement, so that a failure or a kill leaves target as it was; a target that does not exist yet is source
// renamed. Then source is dropped (a failure of that drop is not reported: the next build empties the table).
// 0, -37 (source missing), the client library's code, or LE_NOT_IMPLEMENTED for an environment of another class.
int TzeDBEnv_replace_table_rows(IDBEnv* environment, const char* target, const char* source);

// The identity of the locator storage the properties name ("SafeLocatorName", through the storage manager of their
// database environment) as this session sees it now, read in one catalogue query: its table's oid and file, which a
// rebuild (a new table renamed over the old) or a rewrite changes, and whether the session user may read it. 0 with
// *stamp; TZE_TABLE_NOEXIST when the table is gone (renamed or deleted), TZE_NO_PERMISSIONS when the user may not read
// it, or the query's code; 1 with *stamp 0 when no storage is named or its manager is not of this class (nothing to
// compare).
int TzeDBEnv_storage_stamp(LE_INSTANCE* instance, int count, LE_PROPERTY** properties, int64_t* stamp);

// Whether the rows of the instance's geocoding rule table (tze.gcdrules) named in rules still hold the bytes whose
// MD5 digests (lower-case hexadecimal, a null rule_data as no bytes) rules gives beside each name, read in one query
// through the connection of the instance (the calling thread's when null): 1 when none differs (a rule no longer
// there counts as unchanged: nothing newer to read; no rules: 1), 0 when one does, or the query's code. Names are
// those the rule export accepted (letters, digits, '.', '_', '-').
int TzeDBEnv_rules_unchanged(LE_INSTANCE* instance, const std::vector<std::pair<std::string, std::string>>& rules);
