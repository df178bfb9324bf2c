// demo_layers.h: layers for the demo and the benchmarks: a table of generated features in the login user's
// schema, registered and made a layer through the layer definition rows; a spatial query through a session
// beside the count PostGIS gives for it; edits through a session beside the extent and count PostGIS gives.
#pragma once

struct TZ_CONNECTION;

// Makes table `table` anew in the login user's schema (PGUSER) of `database` with `count` features of `kind`:
// "points" (objectid, name, a point on a 10 m grid, a 100-byte value), "polygons" (objectid, name, an 8 m
// square on the same grid) or "rings" (objectid, name, a polygon of 20 vertices in the same cells, a double);
// registers it as registration reg_id and makes it layer layer_id. 0 or 1.
int demo_make_layer(const char* database, const char* table, const char* kind, int count, int reg_id, int layer_id);

// A client connection through the listener on `port` to `database` as the login user (PGUSER, PGPASSWORD);
// nullptr, with the failure printed, when it cannot connect.
TZ_CONNECTION* demo_connect(const char* port, const char* database);

// Through the listener on `port`: an intersects query with a rectangle over `table` (a polygons layer), the rows
// it returns, and the count PostGIS gives for the same rectangle. 0 or 1.
int demo_spatial_query(const char* port, const char* database, const char* table);

// Through the listener on `port`: 1,000 points loaded into `table` (an empty points layer) through a buffered
// insert stream, three renamed by a where clause, one moved by its row id, six deleted by ids and by a where
// clause; then the layer's stored extent beside PostGIS's ST_Extent and count. 0 or 1.
int demo_edit_layer(const char* port, const char* database, const char* table);
