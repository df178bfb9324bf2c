// catalog_common.cpp: table references, identifiers and the raster-column read shared by catalog's DDL files,
// and the containment test of a client's where clause.
#include "catalog_common.h"

#include "core/name_compare.h"
#include "core/statement.h"
#include "tze/tze_errors.h"
#include "tze/tze_string.h"

namespace {

// A parsed part without its double-quote delimiters ("" inside them stands for one quote), in place.
void undelimit(char16_t* part) {
  if (part[0] != u'"') return;
  size_t n = 0;
  while (part[n] != 0) ++n;
  std::u16string bare;
  for (size_t i = 1; i + 1 < n; ++i) {
    bare.push_back(part[i]);
    if (part[i] == u'"' && i + 2 < n && part[i + 1] == u'"') ++i;
  }
  std::copy(bare.begin(), bare.end(), part);
  part[bare.size()] = 0;
}

}  // namespace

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
  status = db_sql_identifier(conn, out->owner, 1, sql, DB_SQL_NAME_LEN);
  if (status != 0) return status;
  out->schema_sql = sql;
  undelimit(out->owner);
  undelimit(out->table);
  return 0;
}

std::u16string db_catalog_delimited(std::u16string_view name) {
  std::u16string q = u"\"";
  for (char16_t c : name) q += c == u'"' ? std::u16string(u"\"\"") : std::u16string(1, c);
  return q + u"\"";
}

std::u16string db_catalog_owner(std::u16string_view owner) {
  if (owner.size() >= 2 && owner.front() == u'"' && owner.back() == u'"') return std::u16string(owner);
  return db_catalog_delimited(owner);
}

namespace {

// A part of a client-form name, double-quoted (quotes doubled) when it would not parse back as it stands.
std::u16string client_part(std::u16string_view part, bool keep_case) {
  std::u16string s(part);
  bool quote = db_username_needs_quotes(s.c_str()) != 0;
  for (char16_t c : s) quote |= keep_case && TZS_wtolower(c) != c;
  return quote ? db_catalog_delimited(s) : s;
}

}  // namespace

std::u16string db_catalog_client_name(const DbTableName& t, std::u16string_view name) {
  return client_part(t.owner, true) + u"." + client_part(name, false);
}

int db_catalog_identifier(_DB_InstanceRecord* conn, const char16_t* name, std::u16string* out) {
  char16_t quoted[DB_SQL_NAME_LEN];
  int status = db_sql_identifier(conn, name, 1, quoted, DB_SQL_NAME_LEN);
  if (status == TZE_BUFFER_TOO_SMALL) status = TZE_INVALID_IDENTIFIER;
  if (status == 0) *out = quoted;
  return status;
}

int db_catalog_grantee(_DB_InstanceRecord* conn, const char16_t* grantee, std::u16string* out) {
  if (grantee != nullptr && TZS_wa_strcasecmp(grantee, "PUBLIC") == 0) {
    *out = u"PUBLIC";
    return 0;
  }
  return db_catalog_identifier(conn, grantee, out);
}

int db_catalog_is_current_user(_DB_InstanceRecord* conn, const char16_t* owner) {
  char16_t user[DB_NAME_OWNER_LEN], who[DB_NAME_OWNER_LEN];
  TZS_wstrncpy(user, conn->current_user, DB_NAME_OWNER_LEN - 1);
  user[DB_NAME_OWNER_LEN - 1] = 0;
  TZS_wstrncpy(who, owner != nullptr ? owner : u"", DB_NAME_OWNER_LEN - 1);
  who[DB_NAME_OWNER_LEN - 1] = 0;
  db_strip_delimiters(user);
  db_strip_delimiters(who);
  return TZS_wstrcmp(user, who) == 0 ? 1 : 0;
}

int db_catalog_raster_column(_DB_InstanceRecord* conn, const char16_t* owner, const char16_t* table,
                             const char16_t* column, int* id, std::u16string* name) {
  db::Statement st(conn);
  st.few_rows().prepare(
      u"SELECT rastercolumn_id, raster_column FROM tze.raster_columns WHERE owner = ? AND table_name = ? "
      u"AND (? = '' OR lower(raster_column) = lower(?)) ORDER BY rastercolumn_id LIMIT 1");
  const char16_t* c = column != nullptr ? column : u"";
  st.bind(owner).bind(table).bind(c).bind(c);
  int status = st.fetch_one();
  if (status == TZE_FINISHED) return TZE_RASTER_COLUMN_NOEXIST;
  if (status != 0) return TZE_DBMS_ERROR;
  if (id != nullptr) *id = st.int32(1);
  if (name != nullptr) *name = st.text(2);
  return 0;
}

int db_catalog_layer_config(_DB_InstanceRecord* conn, const char16_t* keyword,
                            std::unique_ptr<_DB_LayerConfigRecord>* out) {
  out->reset();
  if (keyword == nullptr || keyword[0] == 0) return 0;
  auto config = std::make_unique<_DB_LayerConfigRecord>();
  int status = db_read_layer_config(conn, config.get(), keyword);
  if (status != 0) return status;
  if (config->marker < 100) return TZE_INVALID_LAYER_KEYWORD;
  *out = std::move(config);
  return 0;
}

namespace {

std::u16string trimmed(const char16_t* text) {
  std::u16string s(text);
  size_t b = s.find_first_not_of(u" \t\r\n"), e = s.find_last_not_of(u" \t\r\n");
  return b == std::u16string::npos ? std::u16string() : s.substr(b, e - b + 1);
}

}  // namespace

std::u16string db_catalog_table_storage(const _DB_LayerConfigRecord* config, int kind) {
  if (config == nullptr) return {};
  return trimmed(kind == 1 ? config->A_STORAGE : kind == 2 ? config->D_STORAGE : config->B_STORAGE);
}

std::u16string db_catalog_index_storage(const _DB_LayerConfigRecord* config, int kind) {
  if (config == nullptr) return {};
  return trimmed(kind == 1 ? config->A_INDEX_USER : kind == 2 ? config->D_INDEX_STATE_ROWID : config->B_INDEX_USER);
}
