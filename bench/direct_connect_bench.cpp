// direct_connect_bench.cpp: every feature of a points layer (id, name, point, a 100-byte value) read by a client
// through a listener's session (I/O mode 1, a socket) and through a session in the client's own process (direct
// connect, the in-process channel), beside libpq's single-row mode reading the same rows (binary results,
// ST_AsBinary) in the same run, as ratios.
//   direct_connect_bench <listener port> <database> <points table> [repetitions]
// The home (TZEHOME) keeps the session library in lib/; the table is made by `pelmar_demo make-layer`.
#include <libpq-fe.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "client_bench_support.h"
#include "hx/hx.h"
#include "tze/tze_client.h"
#include "tze/tze_client_direct.h"
#include "tze/tze_errors.h"

namespace {

using client_bench::Clock;
using client_bench::env;
using client_bench::median;
using client_bench::ms_since;

// Buffers of 64-256 KiB with up to 5000 objects, pool of 3, as a program reading whole layers asks.
const int32_t kSpec[10] = {65536, 262144, 5000, 0, 0, 0, 0, 0, 3, 0};

struct Read {
  double ms = -1;
  long rows = 0;
  long sum = 0;  // a checksum of what was read, so nothing is optimised away
};

// Every row of the table through conn's query stream, each value taken as a client takes it.
Read read_stream(TZ_CONNECTION* conn, const char* table) {
  Read out;
  TZ_STREAM* stream = nullptr;
  _TZ_QueryInfo* q = nullptr;
  const char* tables[] = {table};
  const char* columns[] = {"objectid", "name", "shape", "val"};
  auto t0 = Clock::now();
  int rc = TZ_stream_create(conn, &stream);
  if (rc == 0) rc = TZ_queryinfo_create(&q);
  if (rc == 0) rc = TZ_queryinfo_set_tables(q, 1, tables);
  if (rc == 0) rc = TZ_queryinfo_set_columns(q, 4, columns);
  if (rc == 0) rc = TZ_stream_query_with_info(stream, q);
  if (rc == 0) rc = TZ_stream_execute(stream);
  HxShape shape{};
  while (rc == 0 && (rc = TZ_stream_fetch(stream)) == 0) {
    int32_t id = 0, len = 0;
    char name[32];
    const void* data = nullptr;
    TZ_stream_get_integer(stream, 1, &id);
    TZ_stream_get_string(stream, 2, name, sizeof name);
    TZ_stream_get_shape(stream, 3, &shape);
    TZ_stream_get_blob(stream, 4, &data, &len);
    out.sum += id + name[0] + shape.numofpts + len;
    ++out.rows;
  }
  if (rc == TZE_FINISHED) out.ms = ms_since(t0);
  else std::fprintf(stderr, "read of %s: %d (%s)\n", table, rc, TZ_error_get_string(rc));
  HxsShapeClear(&shape);
  TZ_queryinfo_free(q);
  TZ_stream_free(stream);
  return out;
}

// The same rows through libpq in single-row mode, binary, every value touched.
Read read_libpq(PGconn* pg, const char* table) {
  Read out;
  const std::string sql = std::string("SELECT objectid, name, ST_AsBinary(shape), val FROM \"") + env("PGUSER") +
                          "\".\"" + table + "\"";
  auto t0 = Clock::now();
  if (!PQsendQueryParams(pg, sql.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 1) || !PQsetSingleRowMode(pg)) {
    std::fprintf(stderr, "libpq: %s", PQerrorMessage(pg));
    return out;
  }
  bool ok = true;
  while (PGresult* r = PQgetResult(pg)) {
    if (PQresultStatus(r) == PGRES_SINGLE_TUPLE) {
      out.sum += PQgetlength(r, 0, 0) + PQgetvalue(r, 0, 1)[0] + PQgetlength(r, 0, 2) + PQgetlength(r, 0, 3);
      ++out.rows;
    } else if (PQresultStatus(r) != PGRES_TUPLES_OK) {
      std::fprintf(stderr, "libpq: %s", PQerrorMessage(pg));
      ok = false;
    }
    PQclear(r);
  }
  if (ok) out.ms = ms_since(t0);
  return out;
}

// A session in this process, on a thread of its own, with the benchmark's stream specification.
TZ_CONNECTION* open_direct(const std::string& database) {
  const std::string nls = database + ";UTF-8;en_US.UTF-8;en_US";
  const char* instance = *env("PELMAR_BENCH_INSTANCE") != 0 ? env("PELMAR_BENCH_INSTANCE") : "bench";
  TZ_CONNECTION* conn = nullptr;
  TZ_EXTENDED_ERROR xerr{};
  int rc = TZ_connection_create_direct(env("TZEHOME"), instance, nls.c_str(), env("PGUSER"), env("PGPASSWORD"),
                                       &conn, &xerr);
  if (rc != 0) {
    std::fprintf(stderr, "direct connect failed: %d %s %s\n", rc, xerr.err_msg1, xerr.err_msg2);
    std::exit(1);
  }
  if ((rc = TZ_connection_set_stream_spec(conn, kSpec)) != 0) std::fprintf(stderr, "stream spec: %d\n", rc);
  return conn;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: direct_connect_bench <listener port> <database> <points table> [repetitions]\n");
    return 2;
  }
  const std::string port = argv[1], database = argv[2];
  const char* table = argv[3];
  const int reps = argc > 4 ? std::max(1, std::atoi(argv[4])) : 5;
  TZ_CONNECTION* mode1 = client_bench::open_session(port, database, kSpec);
  TZ_CONNECTION* mode5 = open_direct(database);
  PGconn* pg = client_bench::open_libpq(database);
  std::vector<double> t1, t5, tp;
  long rows = -1;
  for (int i = 0; i < reps; ++i) {
    const Read a = read_stream(mode1, table), b = read_stream(mode5, table), c = read_libpq(pg, table);
    if (a.ms < 0 || b.ms < 0 || c.ms < 0 || a.rows != b.rows || a.rows != c.rows || a.sum != b.sum) {
      std::fprintf(stderr, "reads differ or failed: mode 1 %ld rows, mode 5 %ld rows, libpq %ld rows\n", a.rows,
                   b.rows, c.rows);
      return 1;
    }
    rows = a.rows;
    t1.push_back(a.ms);
    t5.push_back(b.ms);
    tp.push_back(c.ms);
  }
  const double m1 = median(t1), m5 = median(t5), mp = median(tp);
  std::printf("every feature of %s (id, name, point, 100-byte value): %ld rows, medians of %d runs\n", table, rows,
              reps);
  std::printf("  libpq single-row mode:                    %9.1f ms\n", mp);
  std::printf("  a listener's session (mode 1, socket):    %9.1f ms  ratio (libpq time / its time) %.2fx\n", m1,
              mp / m1);
  std::printf("  a session in this process (mode 5):       %9.1f ms  ratio (libpq time / its time) %.2fx\n", m5,
              mp / m5);
  PQfinish(pg);
  TZ_connection_free(mode5);
  TZ_connection_free(mode1);
  return 0;
}
