// table_indexes.cpp: CREATE INDEX (B-tree, or GiST on a geometry column) one at a time or as a list with its
// undo, DROP INDEX, index lookups in pg_index, and ANALYZE of a table and of the side tables a scope names.
#include "catalog/table_indexes.h"

#include <memory>
#include <string>
#include <vector>

#include "catalog/table_describe.h"
#include "catalog/transactions.h"
#include "catalog_common.h"
#include "core/db_services.h"
#include "core/error_report.h"
#include "core/raw_statements.h"
#include "core/statement.h"
#include "tze/tze_errlog.h"
#include "tze/tze_errors.h"
#include "tze/tze_string.h"

namespace {

constexpr int kScopeAdds = 0x02, kScopeDeletes = 0x04, kScopeTable = 0x20, kScopeRaster = 0x40, kScopeXml = 0x80;
constexpr int kScopeAll = 246;
constexpr int kScopeAny = 0xF6;

// Splits "a, b" at commas outside double quotes; blanks around each name go.
std::vector<std::u16string> split_columns(const char16_t* text) {
  std::vector<std::u16string> out;
  std::u16string part;
  bool quoted = false;
  for (const char16_t* p = text; p != nullptr && *p != 0; ++p) {
    if (*p == u'"') quoted = !quoted;
    if (*p == u',' && !quoted) {
      out.push_back(part);
      part.clear();
    } else if (quoted || *p != u' ') {
      part.push_back(*p);
    }
  }
  out.push_back(part);
  return out;
}

// The bare index name (the part after the owner) as one quoted identifier.
int index_identifier(_DB_InstanceRecord* conn, const char16_t* index_name, std::u16string* out) {
  DbTableName ix;
  int status = db_catalog_table(conn, index_name, nullptr, &ix);
  if (status != 0) return status;
  return db_catalog_identifier(conn, ix.table, out);
}

// 1 when column (client form) is a geometry column of the table, 0 when not, -51 when the catalogue cannot tell.
int is_geometry(_DB_InstanceRecord* conn, const DbTableName& t, const std::u16string& column) {
  // The reference names the table, so another owner's table of that name never decides.
  std::u16string reference = db_catalog_client_name(t, t.table) + u"." + column;
  return S_is_geometry_column(conn, reference.c_str());
}

// The CREATE INDEX text of one index on t.
int index_sql(_DB_InstanceRecord* conn, const DbTableName& t, const DbIndexRows& ix, bool spatial,
              const std::u16string& storage, std::u16string* sql) {
  std::u16string name;
  int status = index_identifier(conn, ix.name.c_str(), &name);
  if (status != 0) return status;
  std::u16string keys;
  for (size_t i = 0; i < ix.columns.size(); ++i) {
    std::u16string column;
    if ((status = db_catalog_identifier(conn, ix.columns[i].c_str(), &column)) != 0) return status;
    if (i > 0) keys += u", ";
    keys += column;
    if (!spatial) keys += ix.ascending[i] != 0 ? u" ASC" : u" DESC";
  }
  if (spatial)
    *sql = u"CREATE INDEX " + name + u" ON " + t.sql + u" USING GIST (" + keys + u")";
  else
    *sql = std::u16string(ix.unique == 1 ? u"CREATE UNIQUE INDEX " : u"CREATE INDEX ") + name + u" ON " + t.sql +
           u" (" + keys + u")";
  if (!storage.empty()) *sql += u" " + storage;
  return 0;
}

// Runs one CREATE INDEX and ends the request's default transaction, keeping the failure's extended error.
// The failure mapped: a missing key column -38, a missing table -37, an existing name -63, else -51 (logged,
// the table name appended to the message).
int run_create(_DB_InstanceRecord* conn, const std::u16string& sql, const char16_t* table) {
  int status = db_execute_ddlsql(conn, sql.c_str(), 1, DB_DDL_NO_COMMIT);
  _DB_ExtendedError kept = conn->xerr;
  DB_trans_def_commit(conn);
  if (status == 0) return 0;
  conn->xerr = kept;
  if (status == TZE_TABLE_NOEXIST && conn->xerr.native_code == DB_NATIVE_INDEX_COLUMN_NOT_FOUND)
    status = TZE_ATTR_NOEXIST;
  else if (status == TZE_TABLE_EXISTS)
    status = TZE_INDEX_EXISTS;
  if (status == TZE_TABLE_NOEXIST || status == TZE_ATTR_NOEXIST || status == TZE_INDEX_EXISTS ||
      status == TZE_DBMS_CONNECTION_LOST)
    return status;
  TZS_print_tzeerr(conn->errlog, 1, "DB_table_create_index() Execute Error (%d)\n", status);
  dberr_append_msg(conn, table);
  conn->xerr.code = TZE_DBMS_ERROR;
  return TZE_DBMS_ERROR;
}

// Drops the indexes a failed list made, in the table's schema; their answers change nothing.
void undo_created(_DB_InstanceRecord* conn, const DbTableName& t, const std::vector<std::u16string>& names) {
  _DB_ExtendedError kept = conn->xerr;
  for (const std::u16string& n : names) {
    std::u16string name;
    if (index_identifier(conn, n.c_str(), &name) != 0) continue;
    db_execute_ddlsql(conn, (u"DROP INDEX " + t.schema_sql + u"." + name).c_str(), 0, DB_DDL_NO_COMMIT);
  }
  DB_trans_def_commit(conn);
  conn->xerr = kept;
}

// ---- Statistics ----

// The option code of a request's option text (case-blind), and the resolution text of RESOLUTION.
int analyze_option(const char16_t* text, int16_t* option, std::u16string* resolution) {
  *resolution = u"1";
  if (text == nullptr || text[0] == 0) {
    *option = -1;
    return 0;
  }
  static const struct {
    const char* word;
    int16_t code;
  } kWords[] = {{"DISTRIBUTIONS", 1}, {"DROP", 2},    {"SPECIFIC", 4}, {"ROUTINE", 7}, {"FUNCTION", 5},
                {"PROCEDURE", 6},     {"LOW", 8},     {"MEDIUM", 9},   {"HIGH", 10}};
  for (const auto& w : kWords)
    if (TZS_wa_strcasecmp(text, w.word) == 0) {
      *option = w.code;
      return 0;
    }
  if (TZS_wa_strncasecmp(text, "RESOLUTION", 10) == 0) {
    *option = 3;
    if (text[10] != 0) *resolution = text + 10;
    return 0;
  }
  return TZE_INVALID_PARAM_VALUE;
}

std::u16string delta_table(char16_t letter, int registration_id) {
  std::string n = std::to_string(registration_id);
  return std::u16string(1, letter) + std::u16string(n.begin(), n.end());
}

// The table's registration: 0 with *reg, 1 when it is not registered, or the lookup's code.
int registration_of(_DB_InstanceRecord* conn, const DbTableName& t, _TZ_Registration* reg) {
  int status = db_registration_get_by_name(conn, db_catalog_client_name(t, t.table).c_str(), reg);
  if (status == TZE_TABLE_NOREGISTERED) return 1;
  return status;
}

// One table statement on each of the first `count` raster tables (band, block, auxiliary, raster) of the table's
// raster column, stopping at the first failure: 0, that failure, or -226 when the table has no raster column
// (skipped by the callers).
int analyze_raster_tables(_DB_InstanceRecord* conn, const DbTableName& t, int16_t option, const char16_t* resolution,
                          int count) {
  int id = 0;
  int status = db_catalog_raster_column(conn, t.owner, t.table, nullptr, &id, nullptr);
  if (status != 0) return status;
  const std::string n = std::to_string(id);
  static const char16_t* const kinds[] = {u"tze_bnd_", u"tze_blk_", u"tze_aux_", u"tze_ras_"};
  for (int i = 0; status == 0 && i < count && i < 4; ++i) {
    const std::u16string side = kinds[i] + std::u16string(n.begin(), n.end());
    status = db_table_analyze_schema_object(conn, 1, nullptr, db_catalog_client_name(t, side).c_str(), option,
                                            resolution);
  }
  return status;
}

// The XML tables of the table: a table without the XML flag has none (1); one with it answers -83 while XML
// columns are not kept here.
int xml_tables(const _TZ_Registration* reg) {
  return reg != nullptr && (reg->object_flags & TZ_REG_XML) != 0 ? TZE_NOT_IMPLEMENTED : 1;
}

// ANALYZE of the table and of the side tables the scope names (S_analyze_tables).
int analyze_tables(_DB_InstanceRecord* conn, const DbTableName& t, int16_t option, int scope,
                   const std::u16string& resolution) {
  const char16_t* res = resolution.c_str();
  int status = 0;
  if ((scope & kScopeTable) != 0) {
    status = db_table_analyze_schema_object(conn, 1, nullptr, db_catalog_client_name(t, t.table).c_str(),
                                            option, res);
    if (status != 0) return status;
  }
  if ((scope & kScopeRaster) != 0) {
    status = analyze_raster_tables(conn, t, option, res, 4);
    if (status != TZE_RASTER_COLUMN_NOEXIST && status != 0) return status;
  }
  _TZ_Registration reg{};
  int registered = registration_of(conn, t, &reg);
  if (registered < 0) return registered;
  if ((scope & kScopeXml) != 0) {
    status = xml_tables(registered == 0 ? &reg : nullptr);
    if (status == 1 && scope != kScopeAll) return TZE_NO_XML_COLUMN;
    if (status < 0) return status;
  }
  const bool multiversion = registered == 0 && (reg.object_flags & TZ_REG_MULTIVERSION) != 0;
  if (multiversion) {
    for (int bit : {kScopeAdds, kScopeDeletes}) {
      if ((scope & bit) == 0) continue;
      std::u16string side = delta_table(bit == kScopeAdds ? u'a' : u'd', reg.registration_id);
      status = db_table_analyze_schema_object(conn, 1, nullptr, db_catalog_client_name(t, side).c_str(),
                                              option, res);
      if (status != 0 && !(status == TZE_TABLE_NOEXIST && scope == kScopeAll)) return status;
    }
  } else if ((scope & (kScopeAdds | kScopeDeletes)) != 0 && scope != kScopeAll) {
    return TZE_TABLE_NOT_MULTIVERSION;
  }
  return 0;
}

// ANALYZE for the index name "ALL": the table and its side tables by the scope (S_analyze_all_indexes_by_keyword),
// each with the resolution "1".
int analyze_all(_DB_InstanceRecord* conn, const DbTableName& t, int16_t option, int scope) {
  const std::u16string table = db_catalog_client_name(t, t.table);
  if (scope <= 0 || (scope & kScopeAny) == 0)
    return db_table_analyze_schema_object(conn, 1, nullptr, table.c_str(), option, u"1");
  _TZ_Registration reg{};
  int registered = registration_of(conn, t, &reg);
  if (registered < 0) return registered;
  int result = 0;
  if (registered == 0 && (reg.object_flags & TZ_REG_MULTIVERSION) != 0) {
    for (int bit : {kScopeAdds, kScopeDeletes}) {
      if ((scope & bit) == 0) continue;
      std::u16string side = delta_table(bit == kScopeAdds ? u'a' : u'd', reg.registration_id);
      result = db_table_analyze_schema_object(conn, 1, nullptr, db_catalog_client_name(t, side).c_str(),
                                              option, u"1");
      if (result != 0 && !((result == TZE_INDEX_NOEXIST || result == TZE_TABLE_NOEXIST) && scope == kScopeAll))
        return result;
    }
  } else if ((scope & (kScopeAdds | kScopeDeletes)) != 0 && scope != kScopeAll) {
    return TZE_TABLE_NOT_MULTIVERSION;
  }
  int raster_failure = 0;
  if ((scope & kScopeRaster) != 0) {
    int status = analyze_raster_tables(conn, t, option, u"1", 2);
    if (status != TZE_RASTER_COLUMN_NOEXIST) result = raster_failure = status;
  }
  if ((scope & kScopeXml) != 0) {
    int status = xml_tables(registered == 0 ? &reg : nullptr);
    if (status == 1 && scope != kScopeAll) return TZE_NO_XML_COLUMN;
    if (status < 0) return status;
  }
  // The table is analyzed even when its raster tables failed, but that failure is not lost to its success.
  if ((scope & kScopeTable) != 0) {
    result = db_table_analyze_schema_object(conn, 1, nullptr, table.c_str(), option, u"1");
    if (result == 0) result = raster_failure;
  }
  return result;
}

// 1 when the index exists on owner.table (exact names), else 0; a failing lookup counts as no index.
bool index_exists(_DB_InstanceRecord* conn, const char16_t* owner, const std::u16string& table,
                  const std::u16string& index) {
  db::Statement st(conn);
  st.few_rows().prepare(
      u"SELECT 1 FROM pg_catalog.pg_index i JOIN pg_catalog.pg_class ic ON ic.oid = i.indexrelid "
      u"JOIN pg_catalog.pg_class c ON c.oid = i.indrelid JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace "
      u"WHERE n.nspname = ? AND c.relname = ? AND ic.relname = ? LIMIT 1");
  st.bind(owner).bind(table).bind(index);
  return st.fetch_one() == 0;
}

// The index exists on the table or on the side table the scope names (S_index_exists_on_table_by_keyword).
int index_exists_for_scope(_DB_InstanceRecord* conn, const DbTableName& t, const std::u16string& index,
                           const char16_t* index_owner, int scope) {
  if (scope <= 0 || (scope & kScopeAny) == 0)
    return index_exists(conn, index_owner, t.table, index) ? 0 : TZE_INDEX_NOEXIST;
  _TZ_Registration reg{};
  int registered = registration_of(conn, t, &reg);
  if (registered < 0) return registered;
  if (registered == 0 && (reg.object_flags & TZ_REG_MULTIVERSION) != 0) {
    if (scope == kScopeAdds || scope == kScopeDeletes) {
      std::u16string side = delta_table(scope == kScopeAdds ? u'a' : u'd', reg.registration_id);
      return index_exists(conn, index_owner, side, index) ? 0 : TZE_INDEX_NOEXIST;
    }
  } else if ((scope & (kScopeAdds | kScopeDeletes)) != 0 && scope != kScopeAll) {
    return TZE_TABLE_NOT_MULTIVERSION;
  }
  return scope == kScopeTable && index_exists(conn, index_owner, t.table, index) ? 0 : TZE_INDEX_NOEXIST;
}

// PostgreSQL skips a table the user may not analyze (neither its owner's rights nor the database owner's) with a
// warning alone: such a request would answer 0 for statistics it never made. 0 also for a table that does not
// exist, which the analyze answers. -25; -51.
int may_analyze(_DB_InstanceRecord* conn, const DbTableName& t) {
  db::Statement st(conn);
  st.few_rows().prepare(
      u"SELECT CASE WHEN pg_has_role(c.relowner, 'USAGE') OR pg_has_role(d.datdba, 'USAGE') THEN 1 ELSE 0 END "
      u"FROM pg_catalog.pg_class c JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace, pg_catalog.pg_database d "
      u"WHERE d.datname = current_database() AND n.nspname = ? AND c.relname = ?");
  st.bind(t.owner).bind(t.table);
  int status = st.fetch_one();
  if (status == TZE_FINISHED) return 0;
  if (status != 0) return status == TZE_DBMS_CONNECTION_LOST ? status : TZE_DBMS_ERROR;
  return st.int32(1) == 1 ? 0 : TZE_NO_PERMISSIONS;
}

}  // namespace

int db_catalog_create_index(_DB_InstanceRecord* conn, const DbTableName& t, const DbIndexRows& index, bool spatial,
                            const char16_t* keyword, int kind, const char16_t* table_text) {
  std::unique_ptr<_DB_LayerConfigRecord> config;
  int status = db_catalog_layer_config(conn, keyword, &config);
  std::u16string sql;
  if (status == 0) status = index_sql(conn, t, index, spatial, db_catalog_index_storage(config.get(), kind), &sql);
  return status != 0 ? status : run_create(conn, sql, table_text);
}

extern "C" {

int DB_table_create_index(_DB_InstanceRecord* conn, const char16_t* table, const char16_t* column, int unique,
                          int ascending, const char16_t* index_name, const char16_t* keyword, int kind) {
  if (conn == nullptr || table == nullptr || column == nullptr || index_name == nullptr) return TZE_INVALID_POINTER;
  db_clear_tze_error(conn);
  DbTableName t;
  int status = db_catalog_table(conn, table, nullptr, &t);
  if (status != 0) return status;
  DbIndexRows ix;
  ix.name = index_name;
  ix.columns = split_columns(column);
  ix.ascending.assign(ix.columns.size(), ascending == 0 ? 0 : 1);
  ix.unique = unique;
  int spatial = ix.columns.size() == 1 ? is_geometry(conn, t, ix.columns[0]) : 0;
  if (spatial < 0) return spatial;
  return db_catalog_create_index(conn, t, ix, spatial == 1, keyword, kind, table);
}

int DB_table_create_indexes(_DB_InstanceRecord* conn, const char16_t* table, int16_t count, const TZ_INDEX_DEF* defs,
                            const char16_t* keyword, int kind) {
  if (conn == nullptr || table == nullptr || (count > 0 && defs == nullptr)) return TZE_INVALID_POINTER;
  db_clear_tze_error(conn);
  DbTableName t;
  int status = db_catalog_table(conn, table, nullptr, &t);
  if (status != 0) return status;
  std::unique_ptr<_DB_LayerConfigRecord> config;
  if ((status = db_catalog_layer_config(conn, keyword, &config)) != 0) return status;
  const std::u16string storage = db_catalog_index_storage(config.get(), kind);
  std::vector<std::u16string> made;
  for (int i = 0; i < count; ++i) {
    const TZ_INDEX_DEF& d = defs[i];
    if (d.column_count < 1 || d.column_count > TZ_INDEX_MAX_COLUMNS || d.column_names == nullptr) {
      status = TZE_INVALID_PARAM_VALUE;
    } else {
      DbIndexRows ix;
      ix.name = d.index_name;
      ix.unique = d.unique;
      bool spatial = false;
      for (int k = 0; k < d.column_count && status == 0; ++k) {
        ix.columns.push_back(d.column_names[k] != nullptr ? d.column_names[k] : u"");
        ix.ascending.push_back(d.ascending == nullptr || d.ascending[k] != 0 ? 1 : 0);
        int g = is_geometry(conn, t, ix.columns.back());
        if (g < 0) status = g;
        spatial |= g == 1;
      }
      // A spatial index covers its one column; the indexes made so far stay.
      if (status == 0 && spatial && d.column_count > 1) return TZE_INVALID_COLUMN_TYPE;
      std::u16string sql;
      if (status == 0) status = index_sql(conn, t, ix, spatial, storage, &sql);
      if (status == 0) status = run_create(conn, sql, table);
      if (status == 0) made.push_back(ix.name);
    }
    if (status != 0) {
      undo_created(conn, t, made);
      return status;
    }
  }
  return 0;
}

int DB_table_drop_index(_DB_InstanceRecord* conn, const void*, const char16_t* index_name) {
  if (conn == nullptr || index_name == nullptr) return TZE_INVALID_POINTER;
  db_clear_tze_error(conn);
  DbTableName ix;
  int status = db_catalog_table(conn, index_name, nullptr, &ix);
  if (status != 0) return status;
  status = db_execute_ddlsql(conn, (u"DROP INDEX " + ix.sql).c_str(), 0, DB_DDL_COMMIT);
  return status == TZE_NO_DATA ? TZE_NO_FEATURES : status;
}

int DB_table_get_name_from_index_name(_DB_InstanceRecord* conn, const char16_t* index_name, char16_t* table) {
  if (conn == nullptr || index_name == nullptr || table == nullptr) return TZE_INVALID_POINTER;
  table[0] = 0;
  DbTableName ix;
  int status = db_catalog_table(conn, index_name, nullptr, &ix);
  if (status != 0) return status;
  db::Statement st(conn);
  st.few_rows().prepare(
      u"SELECT c.relname FROM pg_catalog.pg_index i JOIN pg_catalog.pg_class ic ON ic.oid = i.indexrelid "
      u"JOIN pg_catalog.pg_class c ON c.oid = i.indrelid JOIN pg_catalog.pg_namespace n ON n.oid = ic.relnamespace "
      u"WHERE n.nspname = ? AND ic.relname = ?");
  st.bind(ix.owner).bind(ix.table);
  status = st.fetch_one();
  if (status == TZE_FINISHED) return TZE_INDEX_NOEXIST;
  if (status != 0) return status == TZE_DBMS_CONNECTION_LOST ? status : TZE_DBMS_ERROR;
  TZS_wstrncpy(table, db_name_client(st.text(1)).c_str(), TZ_INDEX_NAME_LEN - 1);
  table[TZ_INDEX_NAME_LEN - 1] = 0;
  return 0;
}

int db_find_rowid_index(_DB_InstanceRecord* conn, const _TZ_Registration* reg, char16_t* out) {
  if (conn == nullptr || reg == nullptr || out == nullptr || reg->rowid_column[0] == 0) return -1;
  db::Statement st(conn);
  st.few_rows().prepare(
      u"SELECT ic.relname FROM pg_catalog.pg_index i JOIN pg_catalog.pg_class ic ON ic.oid = i.indexrelid "
      u"JOIN pg_catalog.pg_class c ON c.oid = i.indrelid JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace "
      u"JOIN pg_catalog.pg_attribute a ON a.attrelid = c.oid AND a.attnum = i.indkey[0] "
      u"WHERE n.nspname = ? AND c.relname = ? AND a.attname = ? AND i.indisunique ORDER BY ic.relname LIMIT 1");
  st.bind(db_name_exact(conn, reg->owner)).bind(db_name_exact(conn, reg->table_name));
  st.bind(db_name_exact(conn, reg->rowid_column));
  if (st.fetch_one() != 0) return -1;
  TZS_wstrncpy(out, db_name_client(st.text(1)).c_str(), TZ_INDEX_NAME_LEN - 1);
  out[TZ_INDEX_NAME_LEN - 1] = 0;
  return 0;
}

int db_table_analyze_schema_object(_DB_InstanceRecord* conn, int object_kind, const char16_t*, const char16_t* name,
                                   int16_t option, const char16_t*) {
  if (conn == nullptr || (object_kind != 0 && name == nullptr)) return TZE_INVALID_POINTER;
  std::u16string sql;
  if (object_kind != 0) {
    // Distributions are not kept apart from the rest of a table's statistics: nothing to drop.
    if (option == 2) return 0;
    DbTableName t;
    int status = db_catalog_table(conn, name, nullptr, &t);
    if (status != 0) return status;
    sql = u"ANALYZE " + t.sql;
  } else {
    // Routines have no statistics here.
    if (option >= 4 && option <= 7) return 0;
    sql = u"ANALYZE";
  }
  int status = db_execute_ddlsql(conn, sql.c_str(), 0, DB_DDL_NO_COMMIT);
  if (status == 0 || status == TZE_TABLE_NOEXIST || status == TZE_NO_PERMISSIONS ||
      status == TZE_DBMS_CONNECTION_LOST)
    return status;
  return TZE_DBMS_ERROR;
}

int DB_table_update_dbms_stats(_DB_InstanceRecord* conn, const char16_t* table, const char16_t* index_name,
                               const char16_t* option_text, int scope) {
  if (conn == nullptr || table == nullptr) return TZE_INVALID_POINTER;
  int16_t option = -1;
  std::u16string resolution;
  int status = analyze_option(option_text, &option, &resolution);
  if (status != 0) return status;
  DbTableName t;
  if ((status = db_catalog_table(conn, table, nullptr, &t)) != 0) return status;
  if ((status = may_analyze(conn, t)) != 0) return status;
  if (index_name == nullptr || index_name[0] == 0)
    return scope > 0 && (scope & kScopeAny) != 0 ? analyze_tables(conn, t, option, scope, resolution) : 0;
  if (TZS_wa_strcasecmp(index_name, "ALL") == 0) return analyze_all(conn, t, option, scope);
  if (scope == kScopeAll) return TZE_INDEX_NOEXIST;
  // An index name without an owner is the table owner's.
  DbTableName ix;
  std::u16string qualified = index_name;
  if (TZS_dstrrchr(index_name, u'.', u'"', u'"') == nullptr) qualified = db_name_client(t.owner) + u"." + qualified;
  if ((status = db_catalog_table(conn, qualified.c_str(), nullptr, &ix)) != 0) return status;
  if ((status = index_exists_for_scope(conn, t, ix.table, ix.owner, scope)) != 0) return status;
  return db_table_analyze_schema_object(conn, 0, nullptr, qualified.c_str(), option, resolution.c_str());
}
}
