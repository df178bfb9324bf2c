// test_instance.h: a whole instance (system tables, sequences, shared-state tables, stored routines) laid out
// in a test's database. The installer sits at the top of storelink; tests of the folders below it reach it
// only through here, so they still see no header above their own folder.
#pragma once

#include "core/db_records.h"

namespace pelmar::testing {

// Runs the instance installer on the connection (opened as the database's owner); 0 or the failing step's code.
int install_instance(_DB_InstanceRecord* conn);

// Texts of spatial references for an instance's tests. EPSG:3857 as another tool would write it, with no
// authority anywhere in it (PROJ identifies it as 3857):
inline constexpr const char* kMercatorWkt =
    "PROJCS[\"WGS 84 / Pseudo-Mercator\",GEOGCS[\"WGS 84\",DATUM[\"WGS_1984\",SPHEROID[\"WGS 84\",6378137,"
    "298.257223563]],PRIMEM[\"Greenwich\",0],UNIT[\"degree\",0.0174532925199433]],"
    "PROJECTION[\"Mercator_1SP\"],PARAMETER[\"central_meridian\",0],PARAMETER[\"scale_factor\",1],"
    "PARAMETER[\"false_easting\",0],PARAMETER[\"false_northing\",0],UNIT[\"metre\",1],"
    "AXIS[\"Easting\",EAST],AXIS[\"Northing\",NORTH],"
    "EXTENSION[\"PROJ4\",\"+proj=merc +a=6378137 +b=6378137 +lat_ts=0 +lon_0=0 +x_0=0 +y_0=0 +k=1 +units=m "
    "+nadgrids=@null +wktext +no_defs\"]]";
// Two transverse Mercator systems PROJ names no EPSG code for (their PostGIS srid is 0).
inline constexpr const char* kLocalTmercA =
    "+proj=tmerc +lat_0=0 +lon_0=7.3 +k=1 +x_0=100000 +y_0=0 +ellps=GRS80 +units=m +no_defs +type=crs";
inline constexpr const char* kLocalTmercB =
    "+proj=tmerc +lat_0=0 +lon_0=9.1 +k=0.9996 +x_0=500000 +y_0=0 +ellps=GRS80 +units=m +no_defs +type=crs";

}  // namespace pelmar::testing
