// geometry_column.h: the geometry types of layers (codes 0..11, entity flags, spatial type names) and the
// declaration of a layer's geometry column, which makes PostGIS's own public.geometry_columns (and so
// ogrinfo, QGIS and the other tools) report the column's type, Z and M, and the PostGIS srid of its reference.
//
// Shared rules: 0 = success, a negative TZ_ERROR_CODES value otherwise. Names are client names: folded to
// lower case unless double-quoted, emitted through db_sql_identifier. Nothing here commits: the caller ends the
// transaction. Requires: an open connection.
#pragma once

#include "core/db_records.h"

// Geometry type codes of a spatial column (0 any geometry .. 11 multipolygon).
enum DB_GEO_TYPE {
  DB_GEO_GEOMETRY = 0, DB_GEO_POINT, DB_GEO_CURVE, DB_GEO_LINESTRING, DB_GEO_SURFACE, DB_GEO_POLYGON,
  DB_GEO_COLLECTION, DB_GEO_MULTIPOINT, DB_GEO_MULTICURVE, DB_GEO_MULTILINESTRING, DB_GEO_MULTISURFACE,
  DB_GEO_MULTIPOLYGON
};

// Entity flags of a layer that decide a column's declaration.
constexpr int DB_EFLAG_POINTS = 0x2;
constexpr int DB_EFLAG_LINES = 0x4;
constexpr int DB_EFLAG_SIMPLE_LINES = 0x8;
constexpr int DB_EFLAG_AREAS = 0x10;
constexpr int DB_EFLAG_EXISTING_TABLE = 0x20;
constexpr int DB_EFLAG_Z = 0x10000;
constexpr int DB_EFLAG_MULTIPART = 0x40000;
constexpr int DB_EFLAG_M = 0x80000;

extern "C" {

// The geometry type the flags allow: exactly one kind (points; lines or simple lines; areas) gives 1, 3, 5,
// or 7, 9, 11 with the multipart bit; none or several give 0.
void db_eflags_to_geo_type(int eflags, int* geo_type);
// The kind flags of a geometry type (0 for an unknown code); see the geometry type table of the layer rows.
void db_geo_type_to_eflags(int geo_type, int* eflags);
// The geometry type named in an upper-case type name ("ST_MULTIPOLYGON" → 11; PostGIS names such as
// "MULTIPOLYGON" are read the same way); no match gives 0.
void db_get_geo_type_by_name(const char16_t* name, int* geo_type);

// The srid PostGIS knows our spatial reference `srid` by (tze.tz_postgis_srid_lookup: its EPSG code, or 0).
// Returns 0, -255 (no such srid), or the read's code (recorded).
int db_postgis_srid(_DB_InstanceRecord* conn, int srid, int* postgis_srid);

// Declares owner.table.column as geometry(<type>[Z][M], <PostGIS srid of our srid>; 0 for an srid of 0 or less,
// a layer without a spatial reference): the type from geo_type
// (-1: from the flags, as db_eflags_to_geo_type), Z and M from eflags (0x10000, 0x80000). The values are carried
// over with the PostGIS srid and the declared dimensions (multi types wrap single parts), so every stored value
// agrees with the declaration. A column already declared so is left untouched; a view's column is left as it is.
// Call it wherever a layer's reference or flags change. Returns 0, -37 (no such table), -38 (no such column,
// or not a geometry column), -255 (no such srid), -322 (bad name), -65 (null name), or the failing statement's code (recorded; a
// value the new type cannot hold answers -51).
int db_geometry_column_declare(_DB_InstanceRecord* conn, const char16_t* owner, const char16_t* table,
                               const char16_t* column, int geo_type, int eflags, int srid);

// The layer's row of tze.geometry_columns with the values layer creation gives it (the geometry type of the
// flags, as db_eflags_to_geo_type, and our srid); a row already there for the column is kept. For layers whose
// rows come from elsewhere than layer creation (an older release's layers). 0 or the insert's code (recorded).
int db_geometry_columns_row_add(_DB_InstanceRecord* conn, const char16_t* database, const char16_t* owner,
                                const char16_t* table, const char16_t* column, int eflags, int srid);
}

#include <string>

// The PostGIS type modifier text for a geometry type and flags: "MultiPolygonZM", "Point", "Geometry".
std::string db_postgis_type_name(int geo_type, int eflags);
