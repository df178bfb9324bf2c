// layer_verify.h: the checks a table and a layer definition pass before a layer's rows are written: the table
// is the user's, its spatial column (if any) has an acceptable type, and what its stored shapes already say
// (PostGIS srid, extent, z and m ranges, declared geometry type) is taken over into the layer. The mappings
// between entity flags, geometry types and type names are in geometry_column.h.
//
// Shared rules: 0 = success, a negative TZ_ERROR_CODES value otherwise. A refusal leaves the layer record as
// far as it was filled. Requires: an open connection used by one thread.
#pragma once

#include "core/db_records.h"
#include "core/layer_record.h"

extern "C" {

// Checks the layer's table (its table name as the client wrote it, [database:][owner.]table): the owner must
// be the session user (-96, before any catalogue read); its registration is read (copied into *reg when given;
// not registered is no failure); the layer gets the database, the bare table name and, for a view, entity flag
// 0x20000000. A spatial column named like the table is refused (-161). A missing spatial column is no failure
// (the layer's DDL adds it); a geometry column must take NULL (-26); an integer column alone in its table is a
// placeholder and the table is made again with the layer's geometry column; any other type is refused (-114).
// Other blob or geometry columns are named in a warning of the error log. Commits on success. Returns 0, -96,
// -161, -26, -114, -37 (no such table), -322, the registration lookup's, describe's and re-creation's codes.
int DB_layer_verify_table(_DB_InstanceRecord* conn, _DB_LayerRecord* layer, _TZ_Registration* reg);
// Checks the definition: sets entity flag 0x8000000 (geometry kept in the DBMS's type) and takes over what the
// stored shapes say: with shapes of a PostGIS srid of 1 or more, their declared type must fit the entity flags
// (-29), and the layer gets their extent and z and m ranges and, from the spatial reference of that PostGIS srid
// (the one whose text is the layer's first), its false origins, units and coordinate-system text. A table
// without shapes, or without the spatial column, changes nothing. Returns 0, -29, or the failing read's code
// (its DBMS error kept).
int DB_layer_verify(_DB_InstanceRecord* conn, _DB_LayerRecord* layer);
}
