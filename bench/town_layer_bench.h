// town_layer_bench.h: the test town as the user's street layer, for the benchmarks that locate through a table
// locator: the table made with libpq (a line layer in degrees with the spatial index a layer has and the indexes
// of the locator's candidate queries), its layer rows through the database layer and its registration. Header-only; failures end the program (bench::fail).
#pragma once

#include <libpq-fe.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bench_support.h"
#include "test_town.h"

namespace town_bench {

using addrfind_test::Town;
using addrfind_test::TownSegment;

// The town's segments as the user's line layer `table` (EPSG:4326 in ten-millionths of a degree), registered with
// registration and layer id `id` (apart from the ids the registration generator hands out and from the other
// benchmarks' layers). What an earlier run left goes first: the layer, the tables in `also_drop` (a locator
// storage made from it) and their registrations.
inline void make_town_layer(PGconn* pg, const std::string& database, const std::string& schema, const Town& town,
                            const std::string& table, int id, const std::vector<std::string>& also_drop = {}) {
  std::string names = "('" + table + "'";
  for (const std::string& t : also_drop) names += ", '" + t + "', '" + t + "_new'";
  names += ")";
  bench::pq_exec(pg, ("DELETE FROM tze.layers WHERE owner = '" + schema + "' AND table_name = '" + table + "'").c_str());
  bench::pq_exec(pg, ("DELETE FROM tze.table_registry WHERE owner = '" + schema + "' AND table_name IN " + names).c_str());
  bench::pq_exec(pg, ("DELETE FROM tze.column_registry WHERE owner = '" + schema + "' AND table_name IN " + names).c_str());
  bench::pq_exec(pg, ("CREATE SCHEMA IF NOT EXISTS \"" + schema + "\"").c_str());
  const std::string t = "\"" + schema + "\"." + table;
  std::vector<std::string> drop{table};
  for (const std::string& d : also_drop) drop.insert(drop.end(), {d, d + "_new"});
  for (const std::string& old : drop)
    bench::pq_exec(pg, ("DROP TABLE IF EXISTS \"" + schema + "\".\"" + old + "\"").c_str());
  bench::pq_exec(pg, ("CREATE TABLE " + t +
                      " (objectid integer NOT NULL PRIMARY KEY, fromleft integer, toleft integer, fromright integer, "
                      "toright integer, predir varchar(4), pretype varchar(8), name varchar(32), type varchar(8), "
                      "sufdir varchar(4), city varchar(28), zip varchar(12), state varchar(4), "
                      "shape geometry(LineString, 4326))")
                         .c_str());
  std::string values;
  for (const TownSegment& s : town.segments) {
    char line[512];
    std::snprintf(line, sizeof line,
                  "%s(%d, %d, %d, %d, %d, '%s', '%s', '%s', '%s', '%s', '%s', '%d', '%s', "
                  "ST_SetSRID(ST_MakeLine(ST_MakePoint(%.6f, %.6f), ST_MakePoint(%.6f, %.6f)), 4326))",
                  values.empty() ? "" : ", ", s.fid, s.left_low, s.left_high, s.right_low, s.right_high, s.pd.c_str(),
                  s.pt.c_str(), s.sn.c_str(), s.st.c_str(), s.sd.c_str(), s.city.c_str(), s.zip, s.state.c_str(),
                  s.x0, s.y0, s.x1, s.y1);
    values += line;
  }
  bench::pq_exec(pg, ("INSERT INTO " + t + " VALUES " + values).c_str());
  // A layer has its spatial index (the reverse locates' searches by area go through it), and a DBA gives the
  // columns the table locator's candidate queries select by (ZIP, city, street name) theirs.
  bench::pq_exec(pg, ("CREATE INDEX \"" + table + "_shape_gist\" ON " + t + " USING GIST (shape)").c_str());
  for (const char* column : {"zip", "city", "name"})
    bench::pq_exec(pg, ("CREATE INDEX \"" + table + "_" + column + "\" ON " + t + " (" + column + ")").c_str());
  bench::pq_exec(pg, ("VACUUM (ANALYZE) " + t).c_str());
  bench::Layer layer(database);
  bench::pq_exec(pg, ("DELETE FROM tze.layers WHERE layer_id = " + std::to_string(id)).c_str());
  bench::pq_exec(pg, ("DELETE FROM tze.table_registry WHERE registration_id = " + std::to_string(id)).c_str());
  _DB_LayerRecord rec{};
  if (db_coordref_create(&rec.coordref) != 0) bench::fail("coordinate reference");
  rec.layer_id = id;
  auto put = [](char16_t* out, const std::string& in, size_t cap) {
    for (size_t i = 0; i < in.size() && i + 1 < cap; ++i) out[i] = char16_t(in[i]);
  };
  put(rec.database_name, database, 32);
  put(rec.owner, schema, 32);
  put(rec.table_name, table, 160);
  put(rec.spatial_column, "shape", 32);
  rec.eflags = 0x4 | 0x8;  // lines
  rec.minx = -90, rec.miny = 39, rec.maxx = -89, rec.maxy = 40;
  rec.minz = rec.minm = DB_LAYER_ABSENT_MIN, rec.maxz = rec.maxm = DB_LAYER_ABSENT_MAX;
  rec.minimum_id = 1;
  DB_LayerSref sr{-400, -400, 1e7, 0, 1, 0, 1, 0, 0, 0, 0, 1};
  db_coordref_set_values(rec.coordref, &sr);
  db_coordref_set_text(rec.coordref, "EPSG:4326");
  int status = DB_sp_layers_def_insert(layer.conn, &rec);
  db_layer_record_free_coordrefs(&rec);
  if (status != 0) bench::fail("layer rows: " + std::to_string(status) + " " + bench::narrow(layer.conn->xerr.message));
  layer.commit();
  bench::pq_exec(pg, ("INSERT INTO tze.table_registry (registration_id, database_name, owner, table_name, "
                      "rowid_column, object_flags, registration_date) VALUES (" +
                      std::to_string(id) + ", current_database(), '" + schema + "', '" + table + "', 'objectid', 7, 0)")
                         .c_str());
}

}  // namespace town_bench
