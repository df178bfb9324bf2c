// table_create.cpp: CREATE TABLE from column definitions, with each definition's column type, its NOT NULL and
// DEFAULT clauses and the DBTUNE storage clause of the table's kind; ALTER TABLE to add or drop one column.
#include "catalog/table_create.h"

#include <memory>
#include <string>

#include "catalog/geometry_column.h"
#include "catalog/own_schema.h"
#include "catalog_common.h"
#include "core/column_describe.h"
#include "core/error_report.h"
#include "core/raw_statements.h"
#include "core/statement.h"
#include "tze/tze_errlog.h"
#include "tze/tze_errors.h"
#include "tze/tze_string.h"

namespace {

// Turns column definitions into PostgreSQL DDL and runs it. Creation and addition both resolve the
// table name, fetch the server's type names and pass each definition through
// db_column_type_clause, whose adding flag picks the rules for a table that already exists.
// Creation builds its whole statement first, so a bad column, name or storage keyword is refused
// before any DDL runs. It then executes, makes the owner's schema and tries again where that is
// wanted, commits, and takes PUBLIC's access away. Addition and drop are single statements that
// commit at once.
std::u16string num(long n) {
  std::string s = std::to_string(n);
  return std::u16string(s.begin(), s.end());
}

// The geometry type of a spatial column type code 20..31 (the inverse of the layers' type table).
int geo_type_of_column_type(int type) {
  // Code 31 and anything outside the listed codes fall to the default, a geometry of no particular
  // kind. The one caller here passes only 20 to 30.
  switch (type) {
    case 20: return DB_GEO_POINT;
    case 21: return DB_GEO_CURVE;
    case 22: return DB_GEO_LINESTRING;
    case 23: return DB_GEO_SURFACE;
    case 24: return DB_GEO_POLYGON;
    case 25: return DB_GEO_COLLECTION;
    case 26: return DB_GEO_MULTISURFACE;
    case 27: return DB_GEO_MULTICURVE;
    case 28: return DB_GEO_MULTIPOINT;
    case 29: return DB_GEO_MULTILINESTRING;
    case 30: return DB_GEO_MULTIPOLYGON;
    default: return DB_GEO_GEOMETRY;
  }
}

// Reads the server's type names once for a creation; a name the server cannot give ends it with -51.
int read_type_names(_DB_InstanceRecord* conn, DbNativeTypeNames* out) {
  struct Slot {
    SQLSMALLINT sql_type;
    std::u16string* name;
  };
  // SQL_VARCHAR and DB_SQL_CLOB are asked for twice so that the plain and the wide string fields
  // both get a name. SQL_DECIMAL and SQL_NUMERIC share one field, so the answer for SQL_NUMERIC,
  // the later of the two, is the one kept.
  const Slot slots[] = {{SQL_INTEGER, &out->integer},     {SQL_SMALLINT, &out->smallint},
                        {SQL_BIGINT, &out->bigint},       {SQL_CHAR, &out->character},
                        {SQL_VARCHAR, &out->varchar},     {SQL_VARCHAR, &out->wide_varchar},
                        {SQL_DOUBLE, &out->dbl},          {SQL_DECIMAL, &out->decimal},
                        {SQL_NUMERIC, &out->decimal},     {DB_SQL_CLOB, &out->clob},
                        {DB_SQL_CLOB, &out->wide_clob},   {DB_SQL_BLOB, &out->blob}};
  for (const Slot& s : slots) {
    const char16_t* name = nullptr;
    int status = DB_get_data_type(conn, s.sql_type, &name);
    // Fields filled before the failure keep their names, so the record is complete only after a 0.
    if (status != 0) return TZE_DBMS_ERROR;
    *s.name = name;
  }
  return 0;
}

}  // namespace

// Gives the clause with which PostgreSQL fills the existing rows when a NOT NULL column is added.
// An empty result means the type has no such default, as for the large objects (6, 13, 15) and the
// spatial types; a NOT NULL column of these can be added only while the table has no rows.
std::u16string db_column_add_default(int type) {
  switch (type) {
    case 1: case 2: case 3: case 4: case 11: return u"DEFAULT 0";
    case 5: case 14: return u"DEFAULT ''";
    // LOCALTIMESTAMP stands still within a transaction, so all rows already there get the same
    // moment, without a fraction of a second, as the timestamp(0) column holds it.
    case 7: return u"DEFAULT LOCALTIMESTAMP(0)";
    // 36 characters and two braces make 38, which exactly fills the character(38) column of type
    // 12.
    case 12: return u"DEFAULT '{00000000-0000-0000-0000-000000000000}'";
    default: return u"";
  }
}

// Only type, size and digits of the definition are read; whether NULL is allowed is left to the
// callers. On a refusal *out stays as it came and *spatial is false, so the status has to be
// checked before either is used.
int db_column_type_clause(const _DB_ColumnDefinition& d, const DbNativeTypeNames& n, int generic_strings,
                          int c_type, bool adding, std::u16string* out, bool* spatial) {
  *spatial = false;
  const int size = d.size, dec = d.digits;
  auto decimal = [&](int p, int s) { return n.decimal + u"(" + num(p) + u"," + num(s) + u")"; };
  switch (d.type) {
    case 1:
      if (size > 5 || dec != 0) return TZE_INVALID_SIZE;
      *out = n.smallint;
      return 0;
    case 9:
    case 10:
      // On creation these two codes fall into case 2 and become integers; they cannot be added to
      // an existing table.
      if (adding) return TZE_INVALID_COLUMN_TYPE;
      [[fallthrough]];
    case 2:
      if (dec != 0) return TZE_INVALID_SIZE;
      // Ten digits is the full width of a 32-bit integer, so 10 means the native type, while 5 to
      // 9 become a numeric that enforces the width: 7 gives numeric(7,0). Sizes 1 to 4 and those
      // above 10 are refused.
      if (size == 0 || size == 10) *out = n.integer;
      else if (size >= 5 && size <= 9) *out = decimal(size, 0);
      else return TZE_INVALID_SIZE;
      return 0;
    case 3:
      // No size and no digits mean numeric(6,2). Otherwise the size must be 1 to 9 and the digits
      // not negative, so 9 with 3 gives numeric(9,3) and size 10 is refused.
      if (size == 0 && dec == 0) *out = decimal(6, 2);
      else if (size >= 1 && size <= 9 && dec >= 0) *out = decimal(size, dec);
      else return TZE_INVALID_SIZE;
      return 0;
    case 4:
      // A size above 32 is lowered instead of refused: 40 with 2 digits gives numeric(32,2). Sizes
      // 1 to 6 are refused.
      if (size == 0 && dec == 0) *out = n.dbl;
      else if (size >= 7 && dec >= 0) *out = decimal(size > 32 ? 32 : size, dec);
      else return TZE_INVALID_SIZE;
      return 0;
    case 5:
    case 14:
      // The flag matters only for type 5 on creation, and only for long strings: 5000 becomes the
      // large text type here but character(5000) on the path below. Sizes 20 and 300 come out the
      // same on both.
      if (d.type == 5 && generic_strings && !adding) {
        if (size < 0) return TZE_INVALID_SIZE;
        if (size == 0) *out = n.varchar + u"(255)";
        else if (size <= 255) *out = n.varchar + u"(" + num(size) + u")";
        else if (size <= 4000) *out = n.character + u"(" + num(size) + u")";
        else *out = n.clob;
        return 0;
      }
      // A zero size with digits other than zero misses this first test and is then refused as less
      // than 1.
      if (size == 0 && dec == 0) *out = (d.type == 14 ? n.wide_varchar : n.varchar) + u"(255)";
      else if (size < 1) return TZE_INVALID_SIZE;
      else if (size <= 255) *out = (d.type == 14 ? n.wide_varchar : n.varchar) + u"(" + num(size) + u")";
      else *out = n.character + u"(" + num(size) + u")";
      return 0;
    case 6:
      *out = n.blob;
      return 0;
    case 7:
      // A date or a time of day copied from a described column keeps its kind; anything else is a timestamp.
      if (!adding && (c_type == 9 || c_type == 91)) *out = u"date";
      else if (!adding && (c_type == 10 || c_type == 92)) *out = u"time(0) without time zone";
      else *out = u"timestamp(0) without time zone";
      return 0;
    // The schema is written out so that the type is found whatever search path the session has.
    case 8:
    case 31:
      *out = u"public.geometry";
      *spatial = true;
      return 0;
    case 11:
      if (dec != 0) return TZE_INVALID_SIZE;
      // Size 20 is a second way to ask for bigint, on creation only. Sizes 10 to 19 give a numeric
      // that enforces the width, so 12 becomes numeric(12,0).
      if (size == 0 || (!adding && size == 20)) *out = n.bigint;
      else if (size >= 10 && size <= 19) *out = decimal(size, 0);
      else return TZE_INVALID_SIZE;
      return 0;
    case 12:
      *out = n.character + u"(38)";
      return 0;
    case 13:
      *out = n.clob;
      return 0;
    case 15:
      *out = n.wide_clob;
      return 0;
    default:
      // Code 31 was taken above together with 8, so each code arriving here has a geometry kind of
      // its own. The kind in brackets makes the server refuse values of other kinds: 28 gives
      // public.geometry(MultiPoint).
      if (d.type >= 20 && d.type <= 30) {
        std::string kind = db_postgis_type_name(geo_type_of_column_type(d.type), 0);
        *out = u"public.geometry(" + std::u16string(kind.begin(), kind.end()) + u")";
        *spatial = true;
        return 0;
      }
      return TZE_INVALID_COLUMN_TYPE;
  }
}

extern "C" {

int DB_table_create(_DB_InstanceRecord* conn, const char16_t* table, int count, const _DB_ColumnDefinition* defs,
                    const char16_t* keyword, int kind) {
  return db_table_create_with_defaults(conn, table, count, defs, keyword, kind, nullptr, nullptr, nullptr, nullptr);
}

// The two default lists run in parallel with count entries each and are used only when both are
// given. c_types follows the order of defs, and a null one counts as 0 for every column.
int db_table_create_with_defaults(_DB_InstanceRecord* conn, const char16_t* table, int count,
                                  const _DB_ColumnDefinition* defs, const char16_t* keyword, int kind,
                                  const char16_t (*default_names)[32], const char16_t (*default_texts)[257],
                                  const void*, const int16_t* c_types) {
  if (conn == nullptr || table == nullptr || (count > 0 && defs == nullptr)) return TZE_INVALID_POINTER;
  conn->xerr.code = 0;
  DbNativeTypeNames names;
  int status = read_type_names(conn, &names);
  if (status != 0) return status;
  DbTableName t;
  if ((status = db_catalog_table(conn, table, nullptr, &t)) != 0) return status;

  std::u16string sql = u"CREATE TABLE " + t.sql + u" (";
  int spatial_columns = 0;
  for (int i = 0; i < count; ++i) {
    const _DB_ColumnDefinition& d = defs[i];
    std::u16string column, type;
    bool spatial = false;
    if ((status = db_catalog_identifier(conn, d.name, &column)) != 0) return status;
    status = db_column_type_clause(d, names, conn->string_type_flag, c_types != nullptr ? c_types[i] : 0, false,
                                   &type, &spatial);
    if (status == TZE_INVALID_COLUMN_TYPE)
      TZS_print_tzeerr(conn->errlog, 1, "DB_table_create()::Invalid column type (%d)\n", int(d.type));
    if (status != 0) return status;
    // The count is raised before the comparison: the first spatial column makes it 1 and passes,
    // the second makes it 2 and ends the creation.
    if (spatial && ++spatial_columns > 1) return TZE_MULTIPLE_SPATIAL_COLS;
    if (i > 0) sql += u", ";
    sql += column + u" " + type;
    if (d.nulls != 1) {
      if (spatial) return TZE_COLUMN_NOT_NULLABLE;
      sql += u" NOT NULL";
    }
    // Defaults are matched by column name, not by position, and an entry that names no column is
    // passed over. The text enters the statement as SQL, so a string default brings its own
    // quotes, as in 'n/a'::character varying.
    for (int j = 0; default_names != nullptr && default_texts != nullptr && j < count; ++j)
      if (TZS_wstrcmp(default_names[j], d.name) == 0 && default_texts[j][0] != 0)
        sql += std::u16string(u" DEFAULT ") + default_texts[j];
  }
  sql += u")";

  std::unique_ptr<_DB_LayerConfigRecord> config;
  if ((status = db_catalog_layer_config(conn, keyword, &config)) != 0) return status;
  // Spatial values need no storage clause of their own here: the server keeps large values aside itself.
  std::u16string storage = db_catalog_table_storage(config.get(), kind);
  if (!storage.empty()) sql += u" " + storage;

  status = db_execute_ddlsql(conn, sql.c_str(), 1, DB_DDL_NO_COMMIT);
  if (status != 0 && status != TZE_TABLE_EXISTS && status != TZE_DBMS_CONNECTION_LOST) {
    // A new login's first table: its schema is made here, in the same transaction, when the login may.
    const _DB_ExtendedError refusal = conn->xerr;
    // Asked only after a refusal, so an ordinary creation skips it. 1 leads to the schema and a
    // second try, 0 lets the first refusal stand, and any other value is itself the error to
    // return.
    const int wanted = db_own_schema_wanted(conn, db::On::Primary, t.owner, "DB_table_create()");
    if (wanted == 1) {
      status = db_execute_ddlsql(conn, (u"CREATE SCHEMA " + t.schema_sql).c_str(), 1, DB_DDL_NO_COMMIT);
      if (status != 0) return status;
      status = db_execute_ddlsql(conn, sql.c_str(), 1, DB_DDL_NO_COMMIT);
    } else if (wanted != 0) {
      return wanted;
    } else {
      // Asking about the schema may have changed the error record, so the server's first refusal
      // is put back for the report below.
      conn->xerr = refusal;
    }
  }
  if (status == TZE_TABLE_EXISTS) {
    // Said of the table as the user named it: a create that waited on another session's gets the server's
    // duplicate-key text of a system catalogue, which tells a user nothing.
    db_xerr_words(&conn->xerr, TZE_TABLE_EXISTS, u"Table already exists: ", table);
    return status;
  }
  if (status != 0) {
    TZS_print_tzeerr(conn->errlog, 1, "DB_table_create() Execute Error (%d)\n", status);
    // A lost connection keeps its own code. The remaining failures become TZE_DBMS_ERROR, with the
    // table's name added to the server's message.
    if (status == TZE_DBMS_CONNECTION_LOST) return status;
    dberr_append_msg(conn, table);
    return TZE_DBMS_ERROR;
  }
  // The table is committed before the REVOKE is tried, so a failed REVOKE cannot take the table
  // with it.
  if ((status = db_commit_ddlsql(conn)) != 0) return status;
  // Nobody but the owner reaches a new table until it is granted; the answer changes nothing.
  db_execute_ddlsql(conn, (u"REVOKE ALL ON " + t.sql + u" FROM PUBLIC").c_str(), 0, DB_DDL_NO_COMMIT);
  db_commit_ddlsql(conn);
  return 0;
}

int DB_table_add_column(_DB_InstanceRecord* conn, const char16_t* table, const _DB_ColumnDefinition* def, void*) {
  if (conn == nullptr || table == nullptr || def == nullptr) return TZE_INVALID_POINTER;
  DbNativeTypeNames names;
  int status = read_type_names(conn, &names);
  if (status != 0) return status;
  DbTableName t;
  std::u16string column, type;
  bool spatial = false;
  if ((status = db_catalog_table(conn, table, nullptr, &t)) != 0) return status;
  if ((status = db_catalog_identifier(conn, def->name, &column)) != 0) return status;
  // The string flag and the C type are passed as 0, so a string of 5000 becomes character(5000)
  // and type 7 becomes a timestamp.
  status = db_column_type_clause(*def, names, 0, 0, true, &type, &spatial);
  if (status == TZE_INVALID_COLUMN_TYPE)
    TZS_print_tzeerr(conn->errlog, 1, "DB_table_add_column()::Invalid column type (%d)\n", int(def->type));
  if (status != 0) return status;
  std::u16string sql = u"ALTER TABLE " + t.sql + u" ADD COLUMN " + column + u" " + type;
  // The rows already there take the type's default, so a column that refuses NULL can be added to them.
  if (def->nulls != 1) {
    // An integer column n ends as ADD COLUMN n integer DEFAULT 0 NOT NULL. The default stays on
    // the column, so later inserts that leave it out get the same value.
    std::u16string dflt = db_column_add_default(def->type);
    sql += (dflt.empty() ? u"" : u" " + dflt) + u" NOT NULL";
  }
  status = db_execute_ddlsql(conn, sql.c_str(), 0, DB_DDL_COMMIT);
  if (status == 0) return 0;
  // A column name already in use comes back under the layer code and is turned into the column's
  // own; this answer is not logged.
  if (status == TZE_LAYER_EXISTS) return TZE_COLUMN_EXISTS;
  TZS_print_tzeerr(conn->errlog, 1, "DB_table_add_column(%U) Execute DDL Error (%d)\n ", table, status);
  return status;
}

int DB_table_drop_column(_DB_InstanceRecord* conn, const char16_t* table, const char16_t* column) {
  if (conn == nullptr || table == nullptr || column == nullptr) return TZE_INVALID_POINTER;
  DbTableName t;
  std::u16string col;
  int status = db_catalog_table(conn, table, nullptr, &t);
  if (status == 0) status = db_catalog_identifier(conn, column, &col);
  if (status != 0) return status;
  // Without CASCADE, PostgreSQL refuses the drop while a view or a similar object depends on the
  // column.
  status = db_execute_ddlsql(conn, (u"ALTER TABLE " + t.sql + u" DROP COLUMN " + col).c_str(), 0, DB_DDL_COMMIT);
  if (status == 0) return 0;
  // Four codes say what the caller can act on and pass through; other failures become
  // TZE_DBMS_ERROR. The log line below shows the code after this change.
  if (status != TZE_TABLE_NOEXIST && status != TZE_ATTR_NOEXIST && status != TZE_NO_PERMISSIONS &&
      status != TZE_DBMS_CONNECTION_LOST)
    status = TZE_DBMS_ERROR;
  TZS_print_tzeerr(conn->errlog, 1, "DB_table_drop_column(%U) Execute DDL Error (%d)\n", table, status);
  return status;
}
}
