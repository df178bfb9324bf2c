// catalog_common.h: what the table and layer files of catalog share: a client-form table reference split into
// the parts catalogue reads bind and the SQL form DDL writes, quoted identifiers, a keyword's storage clauses,
// the catalogue reads of a table's indexes, defaults and raster column, and index creation from key lists.
// Private to catalog.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/db_records.h"
#include "core/object_naming.h"
#include "schema/dbtune.h"

// One table reference, as the parsers read it.
struct DbTableName {
  char16_t database[DB_NAME_DATABASE_LEN];
  char16_t owner[DB_NAME_OWNER_LEN];  // exact name (db_name_exact): the schema, for binding
  char16_t table[DB_NAME_TABLE_LEN];  // exact name, for binding
  std::u16string sql;                 // "owner"."table"
  std::u16string schema_sql;          // "owner"
};

// Splits `name` ([database:][owner.]table; default owner `default_owner`, the session user when null) into
// *out. Returns 0, -65 (null name), -162 (another database), -322 (a part empty or over 63 bytes).
int db_catalog_table(_DB_InstanceRecord* conn, const char16_t* name, const char16_t* default_owner,
                     DbTableName* out);

// The client form "owner.name" of the exact name `name` in t's schema (db_name_client_qualified), so that a
// lookup by that text finds the same schema and name.
std::u16string db_catalog_client_name(const DbTableName& t, std::u16string_view name);

// `name` as one quoted identifier, folded to lower case unless double-quoted. 0 or -322.
int db_catalog_identifier(_DB_InstanceRecord* conn, const char16_t* name, std::u16string* out);

// The grantee of a GRANT or REVOKE: PUBLIC for "public" in any case, else the name as one quoted identifier.
// 0 or -322.
int db_catalog_grantee(_DB_InstanceRecord* conn, const char16_t* grantee, std::u16string* out);

// 1 when the session user is `owner` (an exact name, as db_catalog_table gives it), else 0.
int db_catalog_is_current_user(_DB_InstanceRecord* conn, const char16_t* owner);

// Whether a statement on t that answered `result` found no relation because t's owner has no schema here (DDL names
// that its own way, not as a missing relation): then the caller's "no such table" (or view) code is the answer.
bool db_catalog_schema_missing(_DB_InstanceRecord* conn, const DbTableName& t, int result);

// The raster column of owner.table (exact names; column in client form, any when null or empty) in
// tze.raster_columns: its id and name (client form).
// Returns 0, -226 when there is none, -51.
int db_catalog_raster_column(_DB_InstanceRecord* conn, const char16_t* owner, const char16_t* table,
                             const char16_t* column, int* id, std::u16string* name);

// The storage clauses of `keyword`: nothing is read for an empty or null keyword (*out stays null).
// Returns 0, the read's code (-472 for a refused clause), or -87 for a keyword the store does not hold.
int db_catalog_layer_config(_DB_InstanceRecord* conn, const char16_t* keyword,
                            std::unique_ptr<_DB_LayerConfigRecord>* out);
// The storage clause of a table of `kind` (1 A_STORAGE, 2 D_STORAGE, else B_STORAGE), or of an index on it
// (1 A_INDEX_USER, 2 D_INDEX_STATE_ROWID, else B_INDEX_USER); "" without a record.
std::u16string db_catalog_table_storage(const _DB_LayerConfigRecord* config, int kind);
std::u16string db_catalog_index_storage(const _DB_LayerConfigRecord* config, int kind);

// One index of a table: its name, unique (1) or not, its key columns in key order with their directions
// (1 ascending). The catalogue read gives exact names; index creation takes client forms.
struct DbIndexRows {
  std::u16string name;
  int unique = 0;
  std::vector<std::u16string> columns;
  std::vector<int> ascending;
};
// The B-tree indexes of owner.table (exact names) and, with with_spatial, its GiST indexes over one geometry column
// (gist_geometry_ops_2d), ordered by name. An index over an expression or with a predicate is left out: made
// again from its columns it would be another index. Returns 0, -12, -51.
int db_catalog_read_indexes(_DB_InstanceRecord* conn, const char16_t* owner, const char16_t* table, bool with_spatial,
                            std::vector<DbIndexRows>* out);

// One column default of a table: the column, the default as an SQL expression, the column's type text.
struct DbColumnDefault {
  std::u16string column, expression, type;
};
// The defaults of owner.table in column order that another table could take: not those of serial and identity
// columns (their default draws an id), generated columns, array and composite columns. Returns 0 (none for a
// table that does not exist), -51.
int db_catalog_read_defaults(_DB_InstanceRecord* conn, const char16_t* owner, const char16_t* table,
                             std::vector<DbColumnDefault>* out);

// Creates index `name` ([owner.]name; made in t's schema; names in client form) on the key columns of t with
// their directions:
// a GiST index when `spatial`, else a B-tree index (UNIQUE when unique is 1), with the index storage clause of
// the keyword for the table kind; ends the request's default transaction. Returns 0, -37, -38, -63, -87, -322,
// -472, else -51 (logged, `table_text` appended to the extended error's message).
int db_catalog_create_index(_DB_InstanceRecord* conn, const DbTableName& t, const DbIndexRows& index, bool spatial,
                            const char16_t* keyword, int kind, const char16_t* table_text);

// The revoke of a mask from a grantee who holds `held` on the table (client form): nothing asked answers 0;
// select is kept while the grantee keeps update, insert or delete that is not revoked; a request left empty
// answers -441; otherwise db_table_revoke_access.
int db_catalog_revoke(_DB_InstanceRecord* conn, const char16_t* table, int mask, const char16_t* grantee, int held);
