// demo_layers.h: layers for the demo and the benchmarks: a table of generated features in the login user's
// schema, registered and made a layer through the layer definition rows; a spatial query through a session
// beside the count PostGIS gives for it; edits through a session beside the extent and count PostGIS gives.
#pragma once

#include <string>

struct TZ_CONNECTION;

// Makes table `table` anew in the login user's schema (PGUSER) of `database` with `count` features of `kind`:
// "points" (objectid, name, a point on a 10 m grid, a 100-byte value), "polygons" (objectid, name, an 8 m
// square on the same grid) or "rings" (objectid, name, a polygon of 20 vertices in the same cells, a double);
// registers it as registration reg_id and makes it layer layer_id. 0 or 1.
int demo_make_layer(const char* database, const char* table, const char* kind, int count, int reg_id, int layer_id);

// A client connection through the listener on `port` to `database` as the login user (PGUSER, PGPASSWORD), for
// instance "demo" (or PELMAR_DEMO_INSTANCE); nullptr, with the failure printed, when it cannot connect.
TZ_CONNECTION* demo_connect(const char* port, const char* database);

// Through the listener on `port`: an intersects query with a rectangle over `table` (a polygons layer), the rows
// it returns, and the count PostGIS gives for the same rectangle. 0 or 1.
int demo_spatial_query(const char* port, const char* database, const char* table);

// The first column of the first row of an SQL answer through a database-layer connection to `database` ("" when
// none).
std::string demo_sql_text(const char* database, const std::string& sql);

// The rows of `table` a session reads through a query stream, or -1 when the query fails.
int demo_count_rows(const char* port, const char* database, const char* table);

// Through the listener on `port`: two sessions edit the versioned point layer `table` (made anew through client
// calls) in versions "north" and "south"; north is posted, south reconciled (merged onto north's state) and posted;
// the default version's state is saved to the base table. One line beside the rows both edits give and the base
// table as PostgreSQL reads it, then each version's rows. 0 when they agree.
int demo_versions(const char* port, const char* database, const char* table);

// A GeoTIFF made by GDAL in `folder` (the caller's, empty) loaded through a client into raster column "img" of
// `table` (made anew) with its pyramid built by the session, a window of it read back through a query stream and
// compared with GDAL's pixels, and the band's statistics computed by the session beside gdalinfo -stats. 0 when
// they agree.
int demo_raster(const char* port, const char* database, const char* table, const char* folder);

// Through the listener on `port`: 1,000 points loaded into `table` (an empty points layer) through a buffered
// insert stream, three renamed by a where clause, one moved by its row id, six deleted by ids and by a where
// clause; then the layer's stored extent beside PostGIS's ST_Extent and count. 0 or 1.
int demo_edit_layer(const char* port, const char* database, const char* table);
