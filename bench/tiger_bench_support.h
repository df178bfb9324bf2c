// tiger_bench_support.h: what the location benchmarks share: SQL run through libpq (statements, one value,
// literals), and the test town loaded into the tables of PostGIS's TIGER geocoder (postgis_tiger_geocoder), the
// reference the benchmarks locate beside. Header-only; failures end the program with libpq's message.
#pragma once

#include <libpq-fe.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "test_town.h"

namespace tiger_bench {

using addrfind_test::Town;
using addrfind_test::TownSegment;

[[noreturn]] inline void die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

inline void exec(PGconn* pg, const std::string& sql) {
  PGresult* r = PQexec(pg, sql.c_str());
  if (PQresultStatus(r) != PGRES_COMMAND_OK && PQresultStatus(r) != PGRES_TUPLES_OK)
    die(std::string(PQerrorMessage(pg)) + " in " + sql.substr(0, 200));
  PQclear(r);
}

inline std::string one(PGconn* pg, const std::string& sql) {
  PGresult* r = PQexec(pg, sql.c_str());
  if (PQresultStatus(r) != PGRES_TUPLES_OK) die(std::string(PQerrorMessage(pg)) + " in " + sql.substr(0, 200));
  std::string v = PQntuples(r) > 0 && !PQgetisnull(r, 0, 0) ? PQgetvalue(r, 0, 0) : "";
  PQclear(r);
  return v;
}

inline std::string lit(PGconn* pg, const std::string& s) {
  char* q = PQescapeLiteral(pg, s.c_str(), s.size());
  std::string out = q;
  PQfreemem(q);
  return out;
}

// The town as the TIGER geocoder's tables hold a state's data (state 17, county 167): one face each side of each
// street segment, carrying its place and ZIP area, shaped as the triangle between the segment and the middle of the
// block on that side (so that a block's four faces tile it and its reverse geocoder finds the face of a point), and
// the state and county as areas around the town.
inline void load_tiger(PGconn* pg, const Town& town) {
  exec(pg, "CREATE EXTENSION IF NOT EXISTS fuzzystrmatch");
  exec(pg, "CREATE EXTENSION IF NOT EXISTS postgis_tiger_geocoder");
  for (const char* t : {"edges", "featnames", "addr", "faces", "place", "zip_lookup_base", "county", "state"})
    exec(pg, std::string("DELETE FROM tiger.") + t + " WHERE statefp = '17'");
  exec(pg, "INSERT INTO tiger.state (gid, statefp, stusps, name, the_geom) VALUES (17, '17', 'IL', 'Illinois', "
           "ST_Multi(ST_MakeEnvelope(-91, 38, -88, 41, 4269)))");
  exec(pg, "INSERT INTO tiger.county (gid, statefp, countyfp, cntyidfp, name, the_geom) VALUES (17167, '17', '167', "
           "'17167', 'Sangamon', ST_Multi(ST_MakeEnvelope(-91, 38, -88, 41, 4269)))");
  exec(pg, "INSERT INTO tiger.place (gid, statefp, placefp, plcidfp, name) VALUES (1, '17', '00001', '1700001', "
           "'SPRINGFIELD'), (2, '17', '00002', '1700002', 'CHATHAM')");
  std::string edges, names, addr, faces;
  std::vector<int> zips;
  auto add = [](std::string* sql, const std::string& head, const std::string& row) {
    *sql += (sql->empty() ? head : ",") + row;
  };
  for (const TownSegment& s : town.segments) {
    const std::string placefp = s.city == "SPRINGFIELD" ? "'00001'" : "'00002'";
    const std::string tlid = std::to_string(s.fid), zip = "'" + std::to_string(s.zip) + "'";
    char geom[200];
    std::snprintf(geom, sizeof geom, "'SRID=4269;MULTILINESTRING((%.6f %.6f,%.6f %.6f))'", s.x0, s.y0, s.x1, s.y1);
    add(&edges, "INSERT INTO tiger.edges (gid, statefp, countyfp, tlid, tfidl, tfidr, mtfcc, fullname, the_geom) VALUES ",
        "(" + tlid + ",'17','167'," + tlid + "," + std::to_string(s.fid * 2) + "," + std::to_string(s.fid * 2 + 1) +
            ",'S1400'," + lit(pg, Town::street_text(s)) + "," + geom + ")");
    auto nul = [&](const std::string& v) { return v.empty() ? std::string("NULL") : lit(pg, v); };
    add(&names,
        "INSERT INTO tiger.featnames (gid, tlid, fullname, name, predirabrv, suftypabrv, sufdirabrv, mtfcc, paflag, "
        "statefp) VALUES ",
        "(" + tlid + "," + tlid + "," + lit(pg, Town::street_text(s)) + "," + lit(pg, s.sn) + "," + nul(s.pd) + "," +
            nul(s.st) + "," + nul(s.sd) + ",'S1400','P','17')");
    add(&addr, "INSERT INTO tiger.addr (gid, tlid, fromhn, tohn, side, zip, statefp) VALUES ",
        "(" + std::to_string(s.fid * 2) + "," + tlid + ",'" + std::to_string(s.left_low) + "','" +
            std::to_string(s.left_high) + "','L'," + zip + ",'17')");
    if (s.right_high > 0)
      add(&addr, "", "(" + std::to_string(s.fid * 2 + 1) + "," + tlid + ",'" + std::to_string(s.right_low) + "','" +
                         std::to_string(s.right_high) + "','R'," + zip + ",'17')");
    for (int side = 0; side < 2; ++side) {
      // Left (side 0) is the segment's direction turned a quarter to the left; the apex lies half its length away.
      const double sign = side == 0 ? 0.5 : -0.5;
      const double ax = (s.x0 + s.x1) / 2 - sign * (s.y1 - s.y0), ay = (s.y0 + s.y1) / 2 + sign * (s.x1 - s.x0);
      char face[240];
      std::snprintf(face, sizeof face, "'SRID=4269;MULTIPOLYGON(((%.6f %.6f,%.6f %.6f,%.6f %.6f,%.6f %.6f)))'", s.x0,
                    s.y0, s.x1, s.y1, ax, ay, s.x0, s.y0);
      add(&faces, "INSERT INTO tiger.faces (gid, tfid, statefp, countyfp, placefp, zcta5ce, the_geom) VALUES ",
          "(" + std::to_string(s.fid * 2 + side) + "," + std::to_string(s.fid * 2 + side) + ",'17','167'," + placefp +
              "," + zip + "," + face + ")");
    }
    bool seen = false;
    for (int z : zips) seen = seen || z == s.zip;
    if (!seen) {
      zips.push_back(s.zip);
      exec(pg, "INSERT INTO tiger.zip_lookup_base (zip, state, county, city, statefp) VALUES (" + zip +
                   ",'IL','Sangamon'," + lit(pg, s.city) + ",'17')");
    }
  }
  for (const std::string* sql : {&edges, &names, &addr, &faces}) exec(pg, *sql);
  exec(pg, "ANALYZE tiger.edges; ANALYZE tiger.featnames; ANALYZE tiger.addr; ANALYZE tiger.faces; ANALYZE tiger.state; "
           "ANALYZE tiger.county");
}

}  // namespace tiger_bench
