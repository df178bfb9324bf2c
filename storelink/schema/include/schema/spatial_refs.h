// spatial_refs.h: the spatial references of an instance (tze.spatial_references): create, find an equal one,
// alter, delete and read them, and find-or-create the srid of a coordinate reference for a layer or raster
// column. Our srids count from 1 and live only in our catalogue; each reference also knows the srid PostGIS
// knows it by (its EPSG authority, tze.tz_postgis_srid), which the geometry values and column declarations carry.
//
// Shared rules: 0 = success, a negative TZ_ERROR_CODES value otherwise (-254 an equal reference exists, -255 no
// such srid, -256 the srid is in use, -65 a null argument). A stored routine's non-zero result becomes its layer
// code by db_routine_result_code. A DBMS failure is recorded in the connection's extended error (-51).
// Requires: an open connection used by one thread at a time.
#pragma once

#include <cstdint>

#include "core/db_records.h"
#include "hx/hx.h"
#include "tze/tze_records.h"

struct _DB_StreamRecord;

extern "C" {

// Stores the record's reference under a new srid (the highest + 1, read and inserted under an exclusive table
// lock held to the commit) and writes the srid into the record. A reference without an authority gets the one
// PROJ identifies for its text (EPSG, full confidence only). Commits.
// Returns 0; -254 with the srid of the equal existing reference in the record; -65; -25 (not allowed).
int DB_spatial_ref_create(_DB_InstanceRecord* conn, _TZ_SpatialRefInfo* info);
// Rewrites the row of info->srid. When its text changes and the record keeps the stored authority, the
// authority is worked out again from the new text (or cleared). Commits.
// Returns 0, -255, -256 (used by a layer or raster column), -25 (only the administrator may), -65.
int DB_spatial_ref_alter(_DB_InstanceRecord* conn, const _TZ_SpatialRefInfo* info);
// Deletes the row of srid. Commits on success. Returns 0, -255, -256, -25.
int DB_spatial_ref_delete(_DB_InstanceRecord* conn, int srid);
// Reads the row of srid into *info; a coordinate reference the record held before is freed and replaced.
// Returns 0, -255, -65, -12.
int DB_spatial_ref_get_info(_DB_InstanceRecord* conn, int srid, _TZ_SpatialRefInfo* info);
// Every row, in srid order, into a new array (*list, *count); the caller frees it with
// DB_spatial_ref_free_info_list. Returns 0, -65, -12.
int DB_spatial_ref_get_info_list(_DB_InstanceRecord* conn, _TZ_SpatialRefInfo** list, int* count);
// Frees an array of DB_spatial_ref_get_info_list with its coordinate references. Null does nothing.
void DB_spatial_ref_free_info_list(_TZ_SpatialRefInfo* list, int count);

// The srid of a stored reference equal to cr (false origins, units, text, object flags, tolerances raised
// to 0.0). With a stream, the last answer is remembered there and an equal cr is answered without SQL.
// cr's flag word is set to 0. Returns 0, 100 (none), -51 (logged), -12.
int db_get_srid(_DB_InstanceRecord* conn, _DB_StreamRecord* stream, HxCoordRef* cr, int* srid);
// The srid of an equal reference, or a new one stored under an exclusive table lock that lasts until the
// caller's transaction ends (nothing is committed here). Returns 0 or the failure.
int db_find_srid(_DB_InstanceRecord* conn, HxCoordRef* cr, int* srid);

// Sets the rounding and half-unit values of xy, z and m from the reference's units.
void db_spatial_ref_set_rounding(HxCoordRef* cr);
// The EPSG code of a coordinate-system text: its own EPSG identifier, or PROJ's identification with full
// confidence; 0 when there is none or the text is empty or "UNKNOWN".
int32_t db_spatial_ref_epsg(const char* srtext);
}
