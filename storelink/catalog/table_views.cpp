// table_views.cpp: CREATE VIEW from source columns and a construct, after a walk over the source columns that
// finds the layer spatial column or raster column the view carries; and DROP VIEW.
#include "catalog/table_views.h"

#include <string>
#include <vector>

#include "catalog_common.h"
#include "core/db_services.h"
#include "core/error_report.h"
#include "core/layer_record.h"
#include "core/raw_statements.h"
#include "core/statement.h"
#include "tze/tze_errors.h"
#include "tze/tze_string.h"

namespace {

// One table of the construct: "[owner.]table[ alias]".
struct FromTable {
  DbTableName name;
  std::u16string alias;  // as written; empty when none
};

// Splits a construct table into its name and alias (blanks outside double quotes separate; "AS" may stand
// between them). Returns 0, -322 for anything else.
int parse_from_table(_DB_InstanceRecord* conn, const char16_t* text, FromTable* out) {
  std::vector<std::u16string> words;
  std::u16string word;
  bool quoted = false;
  for (const char16_t* p = text; p != nullptr && *p != 0; ++p) {
    if (*p == u'"') quoted = !quoted;
    if ((*p == u' ' || *p == u'\t') && !quoted) {
      if (!word.empty()) words.push_back(word);
      word.clear();
    } else {
      word.push_back(*p);
    }
  }
  if (!word.empty()) words.push_back(word);
  if (words.size() == 3 && TZS_wa_strcasecmp(words[1].c_str(), "AS") == 0) words.erase(words.begin() + 1);
  if (words.empty() || words.size() > 2) return TZE_INVALID_IDENTIFIER;
  out->alias = words.size() == 2 ? words[1] : u"";
  return db_catalog_table(conn, words[0].c_str(), nullptr, &out->name);
}

// A source column: [[database:]owner.]table.column or a bare column, "*" as the column for all of them.
// The parts come in their client form, as the column parser gives them.
struct SourceColumn {
  char16_t database[DB_NAME_DATABASE_LEN];
  char16_t owner[DB_NAME_OWNER_LEN];  // empty when the text names none (fewer than two points)
  char16_t table[DB_NAME_TABLE_LEN];
  char16_t column[DB_NAME_COLUMN_LEN];
  bool star = false;
};

int parse_source(_DB_InstanceRecord* conn, const char16_t* text, SourceColumn* out) {
  if (text == nullptr) return TZE_INVALID_POINTER;
  // An empty default owner keeps "table.column" apart from "owner.table.column".
  int status = db_parse_column_name(conn, text, u"", out->database, out->owner, out->table, out->column);
  if (status != 0) return status;
  out->star = TZS_wstrcmp(out->column, u"*") == 0;
  return 0;
}

// The source column as SQL: each part quoted, "*" as it is; the database, when named, must be the current one.
int source_sql(_DB_InstanceRecord* conn, const SourceColumn& s, std::u16string* out) {
  out->clear();
  int status = 0;
  if (s.table[0] != 0) {
    char16_t qualified[DB_SQL_NAME_LEN];
    status = db_sql_table_name(conn, s.database, s.owner, s.table, qualified, DB_SQL_NAME_LEN);
    if (status != 0) return status == TZE_BUFFER_TOO_SMALL ? TZE_INVALID_IDENTIFIER : status;
    *out = std::u16string(qualified) + u".";
  }
  if (s.star) {
    *out += u"*";
    return 0;
  }
  std::u16string column;
  if ((status = db_catalog_identifier(conn, s.column, &column)) != 0) return status;
  *out += column;
  return 0;
}

// The walk over the source columns (S_verify_view): the layer and raster column the view carries.
struct Walk {
  Walk(_DB_InstanceRecord* c, int count, const char16_t* const* names)
      : conn(c), view_count(count), view_columns(names) {}
  _DB_InstanceRecord* conn;
  int view_count;
  const char16_t* const* view_columns;
  int position = 0;
  int layer_id = 0;
  std::u16string spatial;
  int raster_id = 0;
  std::u16string raster;

  const char16_t* view_name(int at) const {
    return view_columns != nullptr && at >= 0 && at < view_count ? view_columns[at] : nullptr;
  }

  // One column (client form) of owner.table (exact names) (S_contain_spatial_raster_column): 0 when it is a
  // layer's spatial column or a raster column (recorded), -226 for any other column, -133 / -247 for a second.
  int column(const std::u16string& owner, const std::u16string& table, const char16_t* col, const char16_t* as) {
    _DB_LayerRecord* layer = nullptr;
    int status = DB_layer_get_info_by_table_name(conn, nullptr, db_name_client(table).c_str(), col,
                                                 db_name_client(owner).c_str(), &layer);
    if (status == 0) {
      if (layer_id != 0) return TZE_MULTIPLE_SPATIAL_COLS;
      layer_id = layer->layer_id;
      spatial = as != nullptr ? as : col;
      return 0;
    }
    // A lookup that fails otherwise leaves the column an ordinary one.
    if (status != TZE_NO_LAYERS) return 0;
    int id = 0;
    status = db_catalog_raster_column(conn, owner.c_str(), table.c_str(), col, &id, nullptr);
    if (status != 0) return status;
    if (raster_id != 0) return TZE_MULTIPLE_RASTER_COLS;
    raster_id = id;
    raster = as != nullptr ? as : col;
    return 0;
  }

  // "*" over owner.table (exact names) (S_verify_asterisk): its columns in order, up to the first special one.
  int star(const std::u16string& owner, const std::u16string& table) {
    db::Statement st(conn);
    st.prepare(
        u"SELECT a.attname FROM pg_catalog.pg_class c JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace "
        u"LEFT JOIN pg_catalog.pg_attribute a ON a.attrelid = c.oid AND a.attnum > 0 AND NOT a.attisdropped "
        u"WHERE n.nspname = ? AND c.relname = ? ORDER BY a.attnum");
    st.bind(owner).bind(table);
    std::vector<std::u16string> columns;
    bool exists = false;
    int status = st.for_each_row([&] {
      exists = true;
      if (!st.is_null(1)) columns.push_back(st.text(1));
      return 0;
    });
    if (status != 0) return status == TZE_DBMS_CONNECTION_LOST ? status : TZE_DBMS_ERROR;
    if (!exists) return TZE_TABLE_NOEXIST;
    int answer = TZE_RASTER_COLUMN_NOEXIST;
    for (size_t i = 0; i < columns.size(); ++i) {
      answer = column(owner, table, db_name_client(columns[i]).c_str(), view_name(position + int(i)));
      if (answer != TZE_RASTER_COLUMN_NOEXIST) break;
    }
    if (view_columns != nullptr && !columns.empty()) position += int(columns.size()) - 1;
    return answer;
  }

  int run(int count, const std::vector<SourceColumn>& sources, const std::vector<FromTable>& from) {
    for (int i = 0; i < count; ++i) {
      const SourceColumn& s = sources[size_t(i)];
      int answer = 0;
      if (s.owner[0] != 0) {
        const std::u16string owner = db_name_exact(conn, s.owner), table = db_name_exact(conn, s.table);
        answer = s.star ? star(owner, table) : column(owner, table, s.column, view_name(position));
        if (answer != 0 && answer != TZE_RASTER_COLUMN_NOEXIST) return answer;
      } else {
        for (const FromTable& f : from) {
          // A column qualified by a table name or alias belongs to that table of the construct only.
          if (s.table[0] != 0 && db_name_exact(conn, s.table) != f.name.table && !db_name_equal(conn, s.table, f.alias))
            continue;
          answer = s.star ? star(f.name.owner, f.name.table)
                          : column(f.name.owner, f.name.table, s.column, view_name(position));
          if (answer == 0) break;
          if (answer != TZE_RASTER_COLUMN_NOEXIST) return answer;
        }
      }
      ++position;
    }
    return 0;
  }
};

void put_name(char16_t* out, const std::u16string& name) {
  if (out == nullptr) return;
  TZS_wstrncpy(out, name.c_str(), DB_VIEW_COLUMN_LEN - 1);
  out[DB_VIEW_COLUMN_LEN - 1] = 0;
}

}  // namespace

extern "C" {

int DB_table_create_view(_DB_InstanceRecord* conn, const char16_t* view, int16_t view_column_count,
                         int16_t source_column_count, const char16_t* const* view_columns,
                         const char16_t* const* source_columns, const _TZ_Construct* construct, int32_t* layer_id,
                         char16_t* spatial_column, int32_t* raster_id, char16_t* raster_column) {
  if (conn == nullptr || view == nullptr || construct == nullptr || (source_column_count > 0 && source_columns == nullptr) ||
      (construct->table_count > 0 && construct->tables == nullptr))
    return TZE_INVALID_POINTER;
  db_clear_tze_error(conn);
  if (layer_id != nullptr) *layer_id = 0;
  if (raster_id != nullptr) *raster_id = 0;
  put_name(spatial_column, u"");
  put_name(raster_column, u"");
  if (view_columns == nullptr) view_column_count = 0;

  DbTableName v;
  int status = db_catalog_table(conn, view, nullptr, &v);
  if (status != 0) return status;
  std::vector<SourceColumn> sources(size_t(source_column_count > 0 ? source_column_count : 0));
  for (size_t i = 0; i < sources.size(); ++i)
    if ((status = parse_source(conn, source_columns[i], &sources[i])) != 0) return status;
  std::vector<FromTable> from(size_t(construct->table_count > 0 ? construct->table_count : 0));
  for (size_t i = 0; i < from.size(); ++i)
    if ((status = parse_from_table(conn, construct->tables[i], &from[i])) != 0) return status;
  std::u16string where;
  if ((status = db_sql_client_condition(construct->where, &where)) != 0) return status;

  Walk walk(conn, view_column_count, view_columns);
  if ((status = walk.run(int(sources.size()), sources, from)) != 0) return status;

  // A view over a layer carries the layer table's row-id column, so its rows can be addressed.
  bool star = false;
  for (const SourceColumn& s : sources) star |= s.star;
  std::u16string rowid;
  _DB_LayerRecord* layer = nullptr;
  if (walk.layer_id != 0) {
    if ((status = DB_layer_get_info(conn, nullptr, walk.layer_id, &layer)) != 0) return status;
    _TZ_Registration reg{};
    std::u16string registered =
        db_name_client_qualified(db_name_exact(conn, layer->owner), db_name_exact(conn, layer->table_name));
    if ((status = db_registration_get_by_name(conn, registered.c_str(), &reg)) != 0) return status;
    bool named = false;
    for (const SourceColumn& s : sources) named |= db_name_equal(conn, s.column, reg.rowid_column);
    if (reg.rowid_column[0] != 0 && !star && !named) rowid = reg.rowid_column;
  }

  std::u16string sql = u"CREATE VIEW " + v.sql;
  std::vector<std::u16string> names;
  if (walk.layer_id != 0 && !star) {
    if (view_column_count > 0)
      for (int i = 0; i < view_column_count; ++i) names.push_back(view_columns[i] != nullptr ? view_columns[i] : u"");
    else
      for (const SourceColumn& s : sources) names.push_back(s.column);
    if (!rowid.empty()) names.push_back(rowid);
  } else {
    for (int i = 0; i < view_column_count; ++i) names.push_back(view_columns[i] != nullptr ? view_columns[i] : u"");
  }
  if (!names.empty()) {
    sql += u" (";
    for (size_t i = 0; i < names.size(); ++i) {
      std::u16string name;
      if ((status = db_catalog_identifier(conn, names[i].c_str(), &name)) != 0) return status;
      sql += (i > 0 ? u", " : u"") + name;
    }
    sql += u")";
  }

  sql += u" AS SELECT ";
  for (size_t i = 0; i < sources.size(); ++i) {
    std::u16string item;
    if ((status = source_sql(conn, sources[i], &item)) != 0) return status;
    sql += (i > 0 ? u", " : u"") + item;
  }
  if (!rowid.empty()) {
    // The layer's table is reached through its alias when the construct gives it one.
    std::u16string qualifier;
    for (const FromTable& f : from)
      if (!f.alias.empty() && f.name.table == db_name_exact(conn, layer->table_name) &&
          f.name.owner == db_name_exact(conn, layer->owner)) {
        if ((status = db_catalog_identifier(conn, f.alias.c_str(), &qualifier)) != 0) return status;
        break;
      }
    if (qualifier.empty()) {
      DbTableName lt;
      std::u16string client = db_name_client_qualified(db_name_exact(conn, layer->owner), db_name_exact(conn, layer->table_name));
      if ((status = db_catalog_table(conn, client.c_str(), nullptr, &lt)) != 0) return status;
      qualifier = lt.sql;
    }
    std::u16string column;
    if ((status = db_catalog_identifier(conn, rowid.c_str(), &column)) != 0) return status;
    sql += (sources.empty() ? u"" : u", ") + qualifier + u"." + column;
  }

  sql += u" FROM ";
  for (size_t i = 0; i < from.size(); ++i) {
    sql += (i > 0 ? u", " : u"") + from[i].name.sql;
    if (!from[i].alias.empty()) {
      std::u16string alias;
      if ((status = db_catalog_identifier(conn, from[i].alias.c_str(), &alias)) != 0) return status;
      sql += u" " + alias;
    }
  }
  if (!where.empty()) sql += u" WHERE " + where;

  status = db_execute_ddlsql(conn, sql.c_str(), 1, DB_DDL_COMMIT);
  if (status == TZE_TABLE_EXISTS) return TZE_VIEW_EXISTS;
  if (status != 0 && status != TZE_TABLE_NOEXIST && status != TZE_ATTR_NOEXIST && status != TZE_DBMS_CONNECTION_LOST)
    return TZE_DBMS_ERROR;
  if (status != 0) return status;
  if (layer_id != nullptr) *layer_id = walk.layer_id;
  put_name(spatial_column, walk.spatial);
  if (raster_id != nullptr) *raster_id = walk.raster_id;
  put_name(raster_column, walk.raster);
  return 0;
}

int DB_view_drop(_DB_InstanceRecord* conn, const char16_t* view) {
  if (conn == nullptr || view == nullptr) return TZE_INVALID_POINTER;
  db_clear_tze_error(conn);
  DbTableName v;
  int status = db_catalog_table(conn, view, nullptr, &v);
  if (status != 0) return status;
  status = db_execute_ddlsql(conn, (u"DROP VIEW " + v.sql).c_str(), 0, DB_DDL_COMMIT);
  if (db_catalog_schema_missing(conn, v, status)) return TZE_VIEW_NOEXIST;
  switch (status) {
    case 0: return 0;
    case TZE_NO_DATA: return TZE_NO_FEATURES;
    // The server names the missing view a missing relation.
    case TZE_TABLE_NOEXIST: return TZE_VIEW_NOEXIST;
    case TZE_NO_PERMISSIONS:
    case TZE_NO_FEATURES:
    case TZE_DBMS_CONNECTION_LOST: return status;
    default: return TZE_DBMS_ERROR;
  }
}
}
