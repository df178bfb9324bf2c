// catalog_common.cpp: table references, identifiers and the raster-column read shared by catalog's DDL files,
// and the containment test of a client's where clause.
#include "catalog_common.h"

#include "core/name_compare.h"
#include "core/statement.h"
#include "tze/tze_errors.h"
#include "tze/tze_string.h"

// Fills both forms of a reference: quoted text for DDL and exact names for binding. The steps
// depend on their order, since the quoted forms are made from the parsed owner and table, which
// are overwritten with exact names at the end.
int db_catalog_table(_DB_InstanceRecord* conn, const char16_t* name, const char16_t* default_owner,
                     DbTableName* out) {
  if (conn == nullptr || name == nullptr || out == nullptr) return TZE_INVALID_POINTER;
  out->sql.clear();
  int status = db_parse_table_name(conn, name, default_owner != nullptr ? default_owner : conn->current_user,
                                   out->database, out->owner, out->table);
  if (status != 0) return status;
  char16_t sql[DB_SQL_NAME_LEN];
  // The SQL form is built before the owner loses its delimiters: a double-quoted owner keeps its case.
  status = db_sql_table_name(conn, out->database, out->owner, out->table, sql, DB_SQL_NAME_LEN);
  if (status != 0) return status;
  out->sql = sql;
  // Reads the owner while it still has its delimiters, for the same reason as the full name above.
  status = db_sql_identifier(conn, out->owner, 1, sql, DB_SQL_NAME_LEN);
  if (status != 0) return status;
  out->schema_sql = sql;
  TZS_wstrcpy(out->owner, db_name_exact(conn, out->owner).c_str());
  TZS_wstrcpy(out->table, db_name_exact(conn, out->table).c_str());
  return 0;
}

std::u16string db_catalog_client_name(const DbTableName& t, std::u16string_view name) {
  return db_name_client_qualified(t.owner, name);
}

int db_catalog_identifier(_DB_InstanceRecord* conn, const char16_t* name, std::u16string* out) {
  char16_t quoted[DB_SQL_NAME_LEN];
  int status = db_sql_identifier(conn, name, 1, quoted, DB_SQL_NAME_LEN);
  // A name too long for the buffer is reported as an invalid identifier, so callers have one code
  // for a bad name.
  if (status == TZE_BUFFER_TOO_SMALL) status = TZE_INVALID_IDENTIFIER;
  if (status == 0) *out = quoted;
  return status;
}

int db_catalog_grantee(_DB_InstanceRecord* conn, const char16_t* grantee, std::u16string* out) {
  // PUBLIC must stay unquoted in a GRANT, since in quotes it would name a role. A grantee already
  // written in double quotes does not match here and is treated as a role.
  if (grantee != nullptr && TZS_wa_strcasecmp(grantee, "PUBLIC") == 0) {
    *out = u"PUBLIC";
    return 0;
  }
  return db_catalog_identifier(conn, grantee, out);
}

int db_catalog_is_current_user(_DB_InstanceRecord* conn, const char16_t* owner) {
  // Only the session user is converted; owner is compared as it stands, so a client-form name
  // could fail to match.
  return owner != nullptr && db_name_exact(conn, conn->current_user) == owner ? 1 : 0;
}

bool db_catalog_schema_missing(_DB_InstanceRecord* conn, const DbTableName& t, int result) {
  // These results need no lookup: success, a code that already says the table is missing, and a
  // lost connection that could not answer.
  if (result == 0 || result == TZE_TABLE_NOEXIST || result == TZE_DBMS_CONNECTION_LOST) return false;
  db::Statement st(conn);
  st.few_rows().prepare(u"SELECT 1 FROM pg_catalog.pg_namespace WHERE nspname = ?");
  st.bind(std::u16string(t.owner));
  // Only an empty result means the schema is missing. If the lookup itself fails the answer is
  // false, and the caller keeps its first code.
  return st.fetch_one() == TZE_FINISHED;
}

int db_catalog_raster_column(_DB_InstanceRecord* conn, const char16_t* owner, const char16_t* table,
                             const char16_t* column, int* id, std::u16string* name) {
  db::Statement st(conn);
  st.few_rows().prepare(
      u"SELECT rastercolumn_id, raster_column FROM tze.raster_columns WHERE owner = ? AND table_name = ? "
      u"AND (? = '' OR raster_column = ?) ORDER BY rastercolumn_id LIMIT 1");
  const std::u16string c = db_name_exact(conn, column != nullptr ? column : u"");
  // The column is bound twice, once for each of its two question marks. When several rows match,
  // the lowest id is taken.
  st.bind(owner).bind(table).bind(c).bind(c);
  int status = st.fetch_one();
  if (status == TZE_FINISHED) return TZE_RASTER_COLUMN_NOEXIST;
  if (status != 0) return TZE_DBMS_ERROR;
  if (id != nullptr) *id = st.int32(1);
  if (name != nullptr) *name = db_name_client(st.text(2));
  return 0;
}

int db_catalog_layer_config(_DB_InstanceRecord* conn, const char16_t* keyword,
                            std::unique_ptr<_DB_LayerConfigRecord>* out) {
  // Emptied first, so *out is null on every return except the one that hands over a record.
  out->reset();
  if (keyword == nullptr || keyword[0] == 0) return 0;
  auto config = std::make_unique<_DB_LayerConfigRecord>();
  int status = db_read_layer_config(conn, config.get(), keyword);
  if (status != 0) return status;
  // A read can succeed and still leave a marker below 100; that is answered as an invalid keyword.
  if (config->marker < 100) return TZE_INVALID_LAYER_KEYWORD;
  *out = std::move(config);
  return 0;
}

namespace {

std::u16string trimmed(const char16_t* text) {
  std::u16string s(text);
  size_t b = s.find_first_not_of(u" \t\r\n"), e = s.find_last_not_of(u" \t\r\n");
  // Text of nothing but blanks has no first character to keep and gives an empty string. For two
  // spaces, "x y" and a space, b is 2 and e is 4, so three units are kept.
  return b == std::u16string::npos ? std::u16string() : s.substr(b, e - b + 1);
}

}  // namespace

// Without a record the clause is empty, so the result can be used without checking for a keyword
// first.
std::u16string db_catalog_table_storage(const _DB_LayerConfigRecord* config, int kind) {
  if (config == nullptr) return {};
  return trimmed(kind == 1 ? config->A_STORAGE : kind == 2 ? config->D_STORAGE : config->B_STORAGE);
}

std::u16string db_catalog_index_storage(const _DB_LayerConfigRecord* config, int kind) {
  if (config == nullptr) return {};
  return trimmed(kind == 1 ? config->A_INDEX_USER : kind == 2 ? config->D_INDEX_STATE_ROWID : config->B_INDEX_USER);
}
