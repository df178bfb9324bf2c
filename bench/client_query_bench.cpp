// client_query_bench.cpp: a client reading a layer through a session's query stream beside libpq reading the same
// rows (binary results, ST_AsBinary) in the same run, as ratios: every feature of a points layer (id, name,
// point, a 100-byte value), and the features of a polygons layer that an intersects filter keeps (a tenth),
// beside PostGIS's ST_Intersects query.
//   client_query_bench <listener port> <database> <points table> <polygons table> [repetitions]
// The tables are made by `pelmar_demo make-layer`; the client asks for larger buffers than the default, as a
// program reading whole layers does.
#include <libpq-fe.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "client_bench_support.h"
#include "hx/hx.h"
#include "hx/hx_relations.h"
#include "tze/tze_client.h"
#include "tze/tze_errors.h"
#include "tze/tze_filters.h"

namespace {

using client_bench::Clock;
using client_bench::env;
using client_bench::median;
using client_bench::ms_since;

// The rectangle that keeps the squares of the grid's first 20 rows.
const HxShapeEnvelope kTenth{-5, -5, 10005, 195};

struct Read {
  double ms = -1;
  long rows = 0;
  long bytes = 0;  // a checksum of what was read, so nothing is optimised away
};

// Reads every row of the query through the session; with `filtered`, under the intersects filter.
Read read_session(TZ_CONNECTION* conn, const char* table, bool points, bool filtered) {
  Read out;
  TZ_STREAM* stream = nullptr;
  if (TZ_stream_create(conn, &stream) != 0) return out;
  _TZ_QueryInfo* q = nullptr;
  TZ_queryinfo_create(&q);
  const char* tables[] = {table};
  const char* point_columns[] = {"objectid", "name", "shape", "val"};
  const char* polygon_columns[] = {"objectid", "name", "shape"};
  TZ_queryinfo_set_tables(q, 1, tables);
  TZ_queryinfo_set_columns(q, points ? 4 : 3, points ? point_columns : polygon_columns);
  auto t0 = Clock::now();
  int rc = TZ_stream_query_with_info(stream, q);
  HxCoordRef* cr = nullptr;
  HxShape* box = nullptr;
  if (rc == 0 && filtered) {
    HxCoordRefCreate(&cr);
    TZ_stream_get_coordref(stream, 3, cr);
    HxShapeCreate(cr, &box);
    HxShapeGenerateRectangle(&kTenth, box);
    _TZ_SpatialFilter f{};
    f.filter_type = TZ_FILTER_SHAPE;
    f.shape = box;
    f.method = HX_SM_INTERSECTS;
    f.truth = 1;
    rc = TZ_stream_set_spatial_constraints(stream, 3, 0, 1, &f);
  }
  if (rc == 0) rc = TZ_stream_execute(stream);
  HxShape shape{};
  while (rc == 0 && (rc = TZ_stream_fetch(stream)) == 0) {
    int32_t id = 0;
    char name[32];
    TZ_stream_get_integer(stream, 1, &id);
    TZ_stream_get_string(stream, 2, name, sizeof name);
    TZ_stream_get_shape(stream, 3, &shape);
    out.bytes += id + name[0] + shape.numofpts;
    if (points) {
      const void* data = nullptr;
      int32_t len = 0;
      TZ_stream_get_blob(stream, 4, &data, &len);
      out.bytes += len;
    }
    ++out.rows;
  }
  if (rc == TZE_FINISHED) out.ms = ms_since(t0);
  else std::fprintf(stderr, "session read of %s: %d (%s)\n", table, rc, TZ_error_get_string(rc));
  HxsShapeClear(&shape);
  HxShapeFree(box);
  HxCoordRefFree(cr);
  TZ_queryinfo_free(q);
  TZ_stream_free(stream);
  return out;
}

// The same rows through libpq: one binary result, every value touched.
Read read_libpq(PGconn* pg, const char* table, bool points, bool filtered) {
  Read out;
  std::string sql = std::string("SELECT objectid, name, ST_AsBinary(shape)") + (points ? ", val" : "") + " FROM \"" +
                    env("PGUSER") + "\".\"" + table + "\"";
  if (filtered) {
    char where[160];
    std::snprintf(where, sizeof where, " WHERE ST_Intersects(shape, ST_MakeEnvelope(%g, %g, %g, %g, 3857))",
                  kTenth.minx, kTenth.miny, kTenth.maxx, kTenth.maxy);
    sql += where;
  }
  auto t0 = Clock::now();
  PGresult* res = PQexecParams(pg, sql.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 1);
  if (PQresultStatus(res) != PGRES_TUPLES_OK) {
    std::fprintf(stderr, "libpq: %s", PQerrorMessage(pg));
    PQclear(res);
    return out;
  }
  const int n = PQntuples(res), cols = PQnfields(res);
  for (int r = 0; r < n; ++r) {
    for (int c = 0; c < cols; ++c) out.bytes += PQgetlength(res, r, c) + PQgetvalue(res, r, c)[0];
    ++out.rows;
  }
  PQclear(res);
  out.ms = ms_since(t0);
  return out;
}

void report(const char* what, std::vector<double> session, std::vector<double> pq, long rows) {
  double s = median(std::move(session)), p = median(std::move(pq));
  std::printf("%s: %ld rows\n", what, rows);
  std::printf("  median through the session's query stream: %9.1f ms\n", s);
  std::printf("  median through libpq (binary, ST_AsBinary): %9.1f ms\n", p);
  std::printf("  ratio (libpq time / session time): %.2fx\n", s > 0 ? p / s : 0.0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: client_query_bench <listener port> <database> <points table> <polygons table> [reps]\n");
    return 2;
  }
  const std::string port = argv[1], database = argv[2];
  const int reps = argc > 5 ? std::max(1, std::atoi(argv[5])) : 5;
  // Buffers of 64-256 KiB with up to 5000 objects, pool of 3.
  const int32_t spec[10] = {65536, 262144, 5000, 0, 0, 0, 0, 0, 3, 0};
  TZ_CONNECTION* conn = client_bench::open_session(port, database, spec);
  PGconn* pg = client_bench::open_libpq(database);
  struct Case {
    const char* what;
    const char* table;
    bool points, filtered;
  };
  const Case cases[] = {{"every feature of the points layer (id, name, point, 100-byte value)", argv[3], true, false},
                        {"features of the polygons layer an intersects filter keeps", argv[4], false, true}};
  int status = 0;
  for (const Case& c : cases) {
    std::vector<double> s, p;
    long rows = -1;
    for (int i = 0; i < reps; ++i) {
      Read a = read_session(conn, c.table, c.points, c.filtered);
      Read b = read_libpq(pg, c.table, c.points, c.filtered);
      if (a.ms < 0 || b.ms < 0 || a.rows != b.rows) {
        std::fprintf(stderr, "%s: session %ld rows, libpq %ld rows\n", c.what, a.rows, b.rows);
        status = 1;
        break;
      }
      s.push_back(a.ms);
      p.push_back(b.ms);
      rows = a.rows;
    }
    if (!s.empty()) report(c.what, s, p, rows);
  }
  PQfinish(pg);
  TZ_connection_free(conn);
  return status;
}
