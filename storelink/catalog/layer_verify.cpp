// layer_verify.cpp: the table and definition checks of a new layer, read from the catalogue by owner, table and
// column (all bound), and the take-over of the stored shapes' srid, extent and ranges into the layer record.
#include "catalog/layer_verify.h"

#include <cstdlib>
#include <string>

#include "catalog/geometry_column.h"
#include "catalog/layer_ddl.h"
#include "catalog/layer_rows.h"
#include "catalog/table_describe.h"
#include "catalog_common.h"
#include "core/db_services.h"
#include "core/error_maps.h"
#include "core/error_report.h"
#include "core/layer_coordref.h"
#include "core/raw_statements.h"
#include "core/statement.h"
#include "tze/tze_errlog.h"
#include "tze/tze_errors.h"
#include "tze/tze_string.h"

namespace {

constexpr int kMultipart = 0x40000;
constexpr int kLines = 0x4 | 0x8;

// What the catalogue says of the layer's column: 0 with the facts, or -37 (no such table), -51.
struct ColumnFacts {
  bool present = false, geometry = false, integer = false, not_null = false;
  int columns = 0;  // columns of the table
};

int column_facts(_DB_InstanceRecord* conn, const DbTableName& t, const std::u16string& column, ColumnFacts* out) {
  db::Statement st(conn);
  st.few_rows().prepare(
      u"SELECT t.oid IS NOT NULL, a.attnum IS NOT NULL, coalesce(a.atttypid = 'public.geometry'::regtype, false), "
      u"coalesce(a.atttypid IN ('pg_catalog.int2'::regtype, 'pg_catalog.int4'::regtype, 'pg_catalog.int8'::regtype), "
      u"false), coalesce(a.attnotnull, false), (SELECT count(*)::int FROM pg_catalog.pg_attribute b "
      u"WHERE b.attrelid = t.oid AND b.attnum > 0 AND NOT b.attisdropped) "
      u"FROM (SELECT to_regclass(?) AS oid) t LEFT JOIN pg_catalog.pg_attribute a ON a.attrelid = t.oid "
      u"AND a.attnum > 0 AND NOT a.attisdropped AND '\"' || replace(a.attname, '\"', '\"\"') || '\"' = ?");
  st.bind(t.sql).bind(column);
  int status = st.fetch_one();
  if (status != 0) return status == TZE_DBMS_CONNECTION_LOST ? status : TZE_DBMS_ERROR;
  if (st.int32(1) == 0) return TZE_TABLE_NOEXIST;
  out->present = st.int32(2) != 0;
  out->geometry = st.int32(3) != 0;
  out->integer = st.int32(4) != 0;
  out->not_null = st.int32(5) != 0;
  out->columns = st.int32(6);
  return 0;
}

// The blob and shape columns other than the spatial column, named in a warning when none of the table's columns
// is the spatial column.
void warn_of_other_spatial_columns(_DB_InstanceRecord* conn, const _DB_LayerRecord* layer, const char16_t* table) {
  int16_t count = 0;
  _DB_ColumnDefinition* defs = nullptr;
  if (DB_table_describe(conn, table, nullptr, &count, &defs) != 0) return;
  std::u16string others;
  bool named = false;
  for (int i = 0; i < count; ++i) {
    if (db_name_equal(conn, defs[i].name, layer->spatial_column)) {
      named = true;
    } else if (defs[i].type == 6 || defs[i].type == 8) {
      others += (others.empty() ? u"" : u", ") + std::u16string(defs[i].name);
    }
  }
  std::free(defs);
  if (others.empty() || named) return;
  TZS_print_tzeerr(conn->errlog, 1, "DB_layer_verify_table:: warning message \n");
  TZS_print_tzeerr(conn->errlog, 0, "  Adding spatial column \"%U\", but a spatial column may have already existed.\n",
                   layer->spatial_column);
  TZS_print_tzeerr(conn->errlog, 0, "  Possible spatial column:  %U. \n", others.c_str());
}

// The column's (client form) declared kind ("st_point" …, "st_geometry" without a declared kind) must fit the
// entity flags. 0, -29, or the read's code (recorded).
int check_declared_type(_DB_InstanceRecord* conn, const DbTableName& t, const char16_t* column, int eflags) {
  db::Statement st(conn);
  st.few_rows().prepare(
      u"SELECT lower(regexp_replace(public.postgis_typmod_type(a.atttypmod), '(ZM|Z|M)$', '')) "
      u"FROM pg_catalog.pg_attribute a JOIN pg_catalog.pg_class c ON c.oid = a.attrelid "
      u"JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace WHERE n.nspname = ? AND c.relname = ? "
      u"AND a.attname = ? AND a.atttypid = 'public.geometry'::regtype");
  st.bind(t.owner).bind(t.table).bind(db_name_exact(conn, column));
  int status = st.fetch_one();
  if (status == TZE_FINISHED) return 0;
  if (status != 0) return status;
  const std::u16string kind = u"st_" + st.text(1);
  struct Rule {
    const char16_t* kind;
    int flags;
    bool multipart;
  };
  static const Rule kRules[] = {{u"st_point", 0x2, false},          {u"st_linestring", kLines, false},
                                {u"st_curve", kLines, false},       {u"st_polygon", 0x10, false},
                                {u"st_surface", 0x10, false},       {u"st_multipoint", 0x2, true},
                                {u"st_multilinestring", kLines, true}, {u"st_multicurve", kLines, true},
                                {u"st_multipolygon", 0x10, true},   {u"st_multisurface", 0x10, true}};
  for (const Rule& r : kRules)
    if (kind == r.kind)
      return (eflags & r.flags) != 0 && ((eflags & kMultipart) != 0) == r.multipart ? 0 : TZE_INVALID_ENTITY_TYPE;
  return 0;
}

double range_bound(db::Statement& st, int col, double absent) { return st.is_null(col) ? absent : st.real(col); }

}  // namespace

extern "C" {

int DB_layer_verify_table(_DB_InstanceRecord* conn, _DB_LayerRecord* layer, _TZ_Registration* reg) {
  if (conn == nullptr || layer == nullptr) return TZE_INVALID_POINTER;
  DbTableName t;
  int status = db_catalog_table(conn, layer->table_name, nullptr, &t);
  if (status != 0) return status;
  if (!db_catalog_is_current_user(conn, t.owner)) return TZE_NOT_TABLE_OWNER;

  _TZ_Registration found{};
  status = db_registration_get_by_name(conn, db_catalog_client_name(t, t.table).c_str(), &found);
  if (status != 0 && status != TZE_TABLE_NOREGISTERED) return status;
  if (status != 0) found = _TZ_Registration{};
  if (reg != nullptr) *reg = found;

  TZS_wstrncpy(layer->database_name, t.database, TZ_REG_DATABASE_LEN - 1);
  if (db_name_exact(conn, layer->spatial_column) == t.table) return TZE_INVALID_SPATIAL_COLUMN;
  // The record keeps the table's client form, as records do.
  TZS_wstrncpy(layer->table_name, db_name_client(t.table).c_str(), TZ_REG_TABLE_LEN - 1);
  layer->table_name[TZ_REG_TABLE_LEN - 1] = 0;

  int is_view = 0;
  if ((status = db_is_layer_a_view(conn, layer, &is_view)) != 0) return status;
  if (is_view) layer->eflags |= DB_LAYER_IS_VIEW;
  warn_of_other_spatial_columns(conn, layer, db_catalog_client_name(t, t.table).c_str());

  std::u16string column;
  if ((status = db_catalog_identifier(conn, layer->spatial_column, &column)) != 0) return status;
  ColumnFacts facts;
  if ((status = column_facts(conn, t, column, &facts)) != 0) {
    if (status != TZE_TABLE_NOEXIST) TZS_print_tzeerr(conn->errlog, 1, "DB_layer_verify_table() Execute Error (%d)\n", status);
    return status;
  }
  if (facts.present) {
    if (!facts.geometry && !facts.integer) return TZE_WRONG_COLUMN_TYPE;
    if (facts.geometry && facts.not_null) return TZE_COLUMN_NOT_NULLABLE;
    // An integer column alone in its table only holds the table's place: the table is made again.
    if (facts.integer && facts.columns == 1 && (status = db_alter_table(conn, layer, &found, 1)) != 0) return status;
    if (facts.integer && facts.columns == 1 && reg != nullptr) *reg = found;
  }
  return db_commit_ddlsql(conn);
}

int DB_layer_verify(_DB_InstanceRecord* conn, _DB_LayerRecord* layer) {
  if (conn == nullptr || layer == nullptr) return TZE_INVALID_POINTER;
  // Every layer here keeps its shapes in the DBMS's geometry type; the 64-bit feature-id test of older servers
  // always passes.
  layer->eflags |= DB_LAYER_DBMS_GEOMETRY;
  if (layer->spatial_column[0] == 0 || layer->owner[0] == 0 || layer->table_name[0] == 0) return 0;
  DbTableName t;
  std::u16string column;
  std::u16string client = db_name_client_qualified(db_name_exact(conn, layer->owner), db_name_exact(conn, layer->table_name));
  int status = db_catalog_table(conn, client.c_str(), nullptr, &t);
  if (status == 0) status = db_catalog_identifier(conn, layer->spatial_column, &column);
  if (status != 0) return status;

  // A table without the column (the layer's creation adds it), or whose column holds no geometry yet, says nothing
  // yet: asked of the catalogue, so that a layer made on a new table puts no failed statement in the log.
  ColumnFacts facts;
  if ((status = column_facts(conn, t, column, &facts)) != 0) return status;
  if (!facts.present || !facts.geometry) return 0;
  db::Statement st(conn);
  st.few_rows().expect_failure(TZE_ATTR_NOEXIST).prepare(
      u"SELECT max(public.ST_SRID(" + column + u")), min(tze.tz_xmin(" + column + u")), min(tze.tz_ymin(" + column +
      u")), max(tze.tz_xmax(" + column + u")), max(tze.tz_ymax(" + column + u")), min(tze.tz_zmin(" + column +
      u")), min(tze.tz_mmin(" + column + u")), max(tze.tz_zmax(" + column + u")), max(tze.tz_mmax(" + column +
      u")) FROM " + t.sql + u" WHERE " + column + u" IS NOT NULL");
  status = st.fetch_one();
  // A table without the column (or without the functions) says nothing yet.
  if (status == TZE_ATTR_NOEXIST || status == DB_NATIVE_ROUTINE_NOT_FOUND) return 0;
  if (status == TZE_FINISHED || (status == 0 && (st.is_null(1) || st.int32(1) < 1))) return 0;
  if (status != 0) return status;
  const int postgis_srid = st.int32(1);
  const double minx = st.real(2), miny = st.real(3), maxx = st.real(4), maxy = st.real(5);
  const double minz = range_bound(st, 6, DB_LAYER_ABSENT_MIN), minm = range_bound(st, 7, DB_LAYER_ABSENT_MIN);
  const double maxz = range_bound(st, 8, DB_LAYER_ABSENT_MAX), maxm = range_bound(st, 9, DB_LAYER_ABSENT_MAX);

  if ((status = check_declared_type(conn, t, layer->spatial_column, layer->eflags)) != 0) return status;

  // Our reference the shapes' PostGIS srid stands for: the one whose text is the layer's, else the first.
  std::u16string text;
  if (layer->coordref != nullptr) {
    char16_t wide[DB_SRTEXT_LEN];
    if (TZS_utf8_to_wstr(wide, DB_SRTEXT_LEN, db_coordref_text(layer->coordref)) >= 0) text = wide;
  }
  db::Statement sr(conn);
  sr.few_rows().prepare(
      u"SELECT falsex, falsey, xyunits, falsez, zunits, falsem, munits, rtrim(srtext) FROM tze.spatial_references "
      u"WHERE tze.tz_postgis_srid_lookup(srid) = ? ORDER BY (rtrim(srtext) = ?) DESC, srid LIMIT 1");
  sr.bind(int32_t(postgis_srid)).bind(text);
  status = sr.fetch_one();
  if (status != 0 && status != TZE_FINISHED) return status == TZE_DBMS_CONNECTION_LOST ? status : TZE_DBMS_ERROR;
  layer->minx = minx;
  layer->miny = miny;
  layer->maxx = maxx;
  layer->maxy = maxy;
  layer->minz = minz;
  layer->maxz = maxz;
  layer->minm = minm;
  layer->maxm = maxm;
  // Shapes of a PostGIS srid none of our references stands for keep the layer's own reference.
  if (status == TZE_FINISHED || layer->coordref == nullptr) return 0;
  DB_LayerSref values{};
  db_coordref_get_values(layer->coordref, &values);
  values.falsex = sr.real(1);
  values.falsey = sr.real(2);
  values.xyunits = sr.real(3);
  values.falsez = sr.real(4);
  values.zunits = sr.real(5);
  values.falsem = sr.real(6);
  values.munits = sr.real(7);
  db_coordref_set_values(layer->coordref, &values);
  std::u16string srtext = sr.text(8);
  char utf8[DB_SRTEXT_LEN * 3];
  if (TZS_wstr_to_utf8(utf8, sizeof utf8, srtext.c_str()) < 0) return TZE_INVALID_PARAM_VALUE;
  return db_coordref_set_text(layer->coordref, utf8);
}
}
