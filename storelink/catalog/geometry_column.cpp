// geometry_column.cpp: geometry type codes of layers and the declaration of a layer's geometry column in the
// form PostGIS reads back (a typmod with type, dimensions and srid), so outside tools see each layer's CRS.
#include "catalog/geometry_column.h"

#include <cctype>
#include <cstring>
#include <string>

#include "core/object_naming.h"
#include "core/raw_statements.h"
#include "core/statement.h"
#include "tze/tze_errors.h"

namespace {

// Kind names in geometry type order; the abstract kinds hold the concrete shapes the layer writes.
const char* const kKindNames[] = {"Geometry",      "Point",           "LineString",  "LineString",
                                  "Polygon",       "Polygon",         "GeometryCollection", "MultiPoint",
                                  "MultiLineString", "MultiLineString", "MultiPolygon", "MultiPolygon"};

// Relies on the multi types having consecutive codes. The collection, just below them, is left out
// and so is not wrapped by ST_Multi.
bool is_multi(int geo_type) { return geo_type >= DB_GEO_MULTIPOINT && geo_type <= DB_GEO_MULTIPOLYGON; }

// Turns each byte into one UTF-16 unit, which is right only for ASCII such as type names and
// digits.
std::u16string widen(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// The column's current declaration: its PostGIS type text and srid, or -37/-38.
int read_declaration(_DB_InstanceRecord* conn, const std::u16string& table, const std::u16string& column,
                     int* relkind, std::u16string* type, int* srid, bool* typed) {
  // The left join keeps a row for a table without the column, so no row means no table, and a null
  // second column means no such column. The name is compared in quoted form because callers pass
  // an already quoted identifier.
  db::Statement st(conn);
  st.few_rows().prepare(
      u"SELECT c.relkind::text, a.atttypid = 'public.geometry'::regtype, a.atttypmod, "
      u"CASE WHEN a.atttypid = 'public.geometry'::regtype THEN public.postgis_typmod_type(a.atttypmod) END, "
      u"CASE WHEN a.atttypid = 'public.geometry'::regtype THEN public.postgis_typmod_srid(a.atttypmod) END "
      u"FROM pg_catalog.pg_class c LEFT JOIN pg_catalog.pg_attribute a ON a.attrelid = c.oid AND a.attnum > 0 "
      u"AND NOT a.attisdropped AND '\"' || replace(a.attname, '\"', '\"\"') || '\"' = ? "
      u"WHERE c.oid = to_regclass(?)");
  st.bind(column).bind(table);
  int status = st.fetch_one();
  if (status == TZE_FINISHED) return TZE_TABLE_NOEXIST;
  if (status != 0) return status;
  *relkind = st.text(1).empty() ? 0 : st.text(1)[0];
  // Null is a missing column and 0 a column of some other type. Both are answered as no geometry
  // attribute, before the typmod fields are read.
  if (st.is_null(2) || st.int32(2) == 0) return TZE_ATTR_NOEXIST;
  *typed = st.int32(3) != -1;
  *type = st.text(4);
  *srid = st.int32(5);
  return 0;
}

}  // namespace

std::string db_postgis_type_name(int geo_type, int eflags) {
  // Codes outside the table fall back to Geometry, which keeps the index in range. Z is added
  // before M, so type 5 with both flags gives PolygonZM.
  std::string name = geo_type >= 0 && geo_type <= DB_GEO_MULTIPOLYGON ? kKindNames[geo_type] : "Geometry";
  if (eflags & DB_EFLAG_Z) name += 'Z';
  if (eflags & DB_EFLAG_M) name += 'M';
  return name;
}

extern "C" {

// Gives a concrete type only when exactly one of points, lines and areas is set. Lines and simple
// lines count as one kind.
void db_eflags_to_geo_type(int eflags, int* geo_type) {
  bool points = eflags & DB_EFLAG_POINTS, lines = eflags & (DB_EFLAG_LINES | DB_EFLAG_SIMPLE_LINES),
       areas = eflags & DB_EFLAG_AREAS;
  // Each multi type lies six above its single type: point 1 becomes 7, line string 3 becomes 9,
  // polygon 5 becomes 11. A mix of kinds ignores this and stays plain geometry.
  int multi = (eflags & DB_EFLAG_MULTIPART) ? 6 : 0;
  if (points + lines + areas != 1)
    *geo_type = DB_GEO_GEOMETRY;
  else
    *geo_type = (points ? DB_GEO_POINT : lines ? DB_GEO_LINESTRING : DB_GEO_POLYGON) + multi;
}

// Not an exact inverse of db_eflags_to_geo_type. A curve (2) gives the line flag, which reads back
// as a line string (3), and a collection reads back as plain geometry.
void db_geo_type_to_eflags(int geo_type, int* eflags) {
  switch (geo_type) {
    case DB_GEO_GEOMETRY:
    case DB_GEO_COLLECTION: *eflags = DB_EFLAG_POINTS | DB_EFLAG_LINES | DB_EFLAG_AREAS | DB_EFLAG_MULTIPART; break;
    case DB_GEO_POINT: *eflags = DB_EFLAG_POINTS; break;
    case DB_GEO_MULTIPOINT: *eflags = DB_EFLAG_POINTS | DB_EFLAG_MULTIPART; break;
    case DB_GEO_CURVE:
    case DB_GEO_LINESTRING: *eflags = DB_EFLAG_LINES; break;
    case DB_GEO_MULTICURVE:
    case DB_GEO_MULTILINESTRING: *eflags = DB_EFLAG_LINES | DB_EFLAG_MULTIPART; break;
    case DB_GEO_SURFACE:
    case DB_GEO_POLYGON: *eflags = DB_EFLAG_AREAS; break;
    case DB_GEO_MULTISURFACE:
    case DB_GEO_MULTIPOLYGON: *eflags = DB_EFLAG_AREAS | DB_EFLAG_MULTIPART; break;
    // An unknown type allows no shapes at all.
    default: *eflags = 0;
  }
}

void db_get_geo_type_by_name(const char16_t* name, int* geo_type) {
  // Tested in this order; a name may carry more than the type ("ST_POINTZM").
  static const struct {
    const char* word;
    int type;
  } kOrder[] = {{"ST_GEOMETRY", 0},       {"ST_POLYGON", 5},       {"ST_POINT", 1},        {"ST_LINESTRING", 3},
                {"ST_CURVE", 2},          {"ST_SURFACE", 4},       {"ST_MULTICURVE", 8},   {"ST_MULTISURFACE", 10},
                {"ST_GEOMCOLLECTION", 6}, {"ST_MULTIPOINT", 7},    {"ST_MULTILINESTRING", 9},
                {"ST_MULTIPOLYGON", 11}};
  std::string text;
  // A null name gives an empty text, which ends as type 0. Characters outside ASCII become
  // question marks, which match none of the words.
  for (const char16_t* p = name; p != nullptr && *p != 0; ++p) text += *p < 128 ? char(*p) : '?';
  // PostGIS's names lack the prefix and spell the collection out; read them as the prefixed names.
  if (text.rfind("GEOMETRYCOLLECTION", 0) == 0) text = "ST_GEOMCOLLECTION";
  // The collection was renamed first because ST_GEOMETRYCOLLECTION would match ST_GEOMETRY, the
  // first word tested, and give 0.
  if (text.rfind("ST_", 0) != 0) text = "ST_" + text;
  *geo_type = 0;
  // The prefix is part of each word, so a single type is not found inside a multi type:
  // MULTIPOINTZM becomes ST_MULTIPOINTZM, which passes over ST_POINT and matches ST_MULTIPOINT, 7.
  for (const auto& entry : kOrder)
    if (text.find(entry.word) != std::string::npos) {
      *geo_type = entry.type;
      return;
    }
}

int db_postgis_srid(_DB_InstanceRecord* conn, int srid, int* postgis_srid) {
  if (conn == nullptr || postgis_srid == nullptr) return TZE_INVALID_POINTER;
  *postgis_srid = 0;
  db::Statement st(conn);
  st.few_rows().prepare(u"SELECT tze.tz_postgis_srid_lookup(?)");
  st.bind(int32_t(srid));
  int status = st.fetch_one();
  // The lookup can return a row holding null. That is the same answer as no row: the reference
  // does not exist.
  if (status == 0 && st.is_null(1)) return TZE_SREF_NOEXIST;
  if (status == 0) *postgis_srid = st.int32(1);
  return status == TZE_FINISHED ? TZE_SREF_NOEXIST : status;
}

// Compares the wanted type and srid with the column's present declaration and alters the column
// only when they differ. It can therefore be called again at the cost of a few catalogue reads.
int db_geometry_column_declare(_DB_InstanceRecord* conn, const char16_t* owner, const char16_t* table,
                               const char16_t* column, int geo_type, int eflags, int srid) {
  if (conn == nullptr || owner == nullptr || table == nullptr || column == nullptr) return TZE_INVALID_POINTER;
  char16_t qtable[DB_QUALIFIED_NAME_LEN], qcolumn[DB_SQL_NAME_LEN];
  int status = db_sql_table_name(conn, nullptr, owner, table, qtable, DB_QUALIFIED_NAME_LEN);
  if (status == 0) status = db_sql_identifier(conn, column, 1, qcolumn, DB_SQL_NAME_LEN);
  if (status != 0) return status;
  // A negative geo_type asks for the type to be worked out from the flags.
  if (geo_type < 0) db_eflags_to_geo_type(eflags, &geo_type);

  // A layer that has no spatial reference yet takes PostGIS's srid 0 (unknown).
  int pg_srid = 0;
  // A reference that cannot be resolved stops here, before the table is touched.
  if (srid > 0 && (status = db_postgis_srid(conn, srid, &pg_srid)) != 0) return status;
  std::string kind = db_postgis_type_name(geo_type, eflags);

  int relkind = 0, current_srid = 0;
  bool typed = false;
  std::u16string current;
  // Takes the quoted names, which is the form both to_regclass and the column comparison in the
  // query expect.
  status = read_declaration(conn, qtable, qcolumn, &relkind, &current, &current_srid, &typed);
  if (status != 0) return status;
  // A view's column follows its base table; an unchanged declaration costs no table rewrite.
  if (relkind == u'v' || relkind == u'm') return 0;
  // The lengths are compared first so that one index is valid in both strings. An untyped column
  // has a typmod of -1 and is always altered.
  if (typed && current_srid == pg_srid && current.size() == kind.size()) {
    bool same = true;
    // Case is ignored, so pointz and PointZ count as the same declaration.
    for (size_t i = 0; i < kind.size(); ++i)
      if (std::tolower(static_cast<unsigned char>(current[i] < 128 ? char(current[i]) : '?')) !=
          std::tolower(static_cast<unsigned char>(kind[i])))
        same = false;
    if (same) return 0;
  }

  // The values are made to fit the declaration: dimensions as the flags say, single parts wrapped in
  // multi types, and the PostGIS srid of the reference. pg_srid is a number read from the catalogue.
  const char* force = (eflags & DB_EFLAG_Z) ? ((eflags & DB_EFLAG_M) ? "ST_Force4D" : "ST_Force3DZ")
                                            : ((eflags & DB_EFLAG_M) ? "ST_Force3DM" : "ST_Force2D");
  // Built from the inside out. For a multipart polygon layer with Z, the value becomes
  // ST_SetSRID(ST_Multi(ST_Force3DZ(column)), srid). ST_SetSRID only labels the geometry, so
  // coordinates are not reprojected.
  std::u16string value = std::u16string(u"public.") + widen(force) + u"(" + qcolumn + u")";
  if (is_multi(geo_type)) value = u"public.ST_Multi(" + value + u")";
  // Identifiers and type modifiers cannot be bound in DDL, so they are written into the text. The
  // names were quoted above, and the type comes from the fixed table of kinds.
  std::u16string sql = std::u16string(u"ALTER TABLE ") + qtable + u" ALTER COLUMN " + qcolumn +
                       u" TYPE public.geometry(" + widen(kind) + u", " + widen(std::to_string(pg_srid)) +
                       u") USING public.ST_SetSRID(" + value + u", " + widen(std::to_string(pg_srid)) + u")";
  return db_execute_ddlsql(conn, sql.c_str(), 1, DB_DDL_NO_COMMIT);
}

// Records the layer's geometry column without altering the table. The srid is stored as the caller
// gives it, not translated by db_postgis_srid as the declaration does.
int db_geometry_columns_row_add(_DB_InstanceRecord* conn, const char16_t* database, const char16_t* owner,
                                const char16_t* table, const char16_t* column, int eflags, int srid) {
  if (conn == nullptr || database == nullptr || owner == nullptr || table == nullptr || column == nullptr)
    return TZE_INVALID_POINTER;
  int geo_type = 0;
  // The type comes from the flags alone, so the abstract curve and surface codes are never stored.
  db_eflags_to_geo_type(eflags, &geo_type);
  db::Statement st(conn);
  // A row that already exists is kept as it is, even if its type or srid differs, and the call
  // still succeeds.
  st.prepare(u"INSERT INTO tze.geometry_columns (f_table_catalog, f_table_schema, f_table_name, f_geometry_column, "
             u"geometry_type, srid) VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT ON CONSTRAINT geocol_pk DO NOTHING");
  st.bind(database).bind(owner).bind(table).bind(column).bind(int32_t(geo_type)).bind(int32_t(srid));
  return st.execute();
}

}  // extern "C"
