// link_modes_bench.cpp: every feature of a points layer (id, name, point, a 100-byte value) read by a client through
// a session in each link mode (a listener's session over a socket or shared memory, and a session in the client's
// own process, direct connect) beside libpq's single-row mode reading the same rows (binary, ST_AsBinary), in the
// same run, as ratios: against libpq, and of each mode against the inherited socket (mode 1).
//   link_modes_bench <listener port> <database> <points table> [repetitions]
// The table is made by `pelmar_demo make-layer`; the home (TZEHOME) keeps the session library in lib/; the client
// asks for the larger buffers a whole-layer reader does.
#include <libpq-fe.h>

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

const int32_t kSpec[10] = {65536, 262144, 5000, 0, 0, 0, 0, 0, 3, 0};

struct Mode {
  int mode;
  const char* name;
};
const Mode kModes[] = {{TZ_IO_MODE_INHERITED, "mode 1, inherited socket"},
                       {TZ_IO_MODE_SHARED_MEMORY, "mode 4, shared memory"},
                       {TZ_IO_MODE_DIRECT, "mode 5, direct connect"}};

// A session in `mode`, through the listener or on a thread of this process: the one place that knows how a mode
// is reached. Null on failure.
TZ_CONNECTION* open_link(const std::string& port, const std::string& database, int mode) {
  const std::string nls = database + ";UTF-8;en_US.UTF-8;en_US";
  const char* instance = *env("PELMAR_BENCH_INSTANCE") != 0 ? env("PELMAR_BENCH_INSTANCE") : "bench";
  TZ_CONNECTION* conn = nullptr;
  TZ_EXTENDED_ERROR xerr{};
  int rc = mode == TZ_IO_MODE_DIRECT
               ? TZ_connection_create_direct(env("TZEHOME"), instance, nls.c_str(), env("PGUSER"), env("PGPASSWORD"),
                                             &conn, &xerr)
               : TZ_connection_create_mode("127.0.0.1", port.c_str(), instance, nls.c_str(), env("PGUSER"),
                                           env("PGPASSWORD"), mode, &conn, &xerr);
  if (rc == 0) rc = TZ_connection_set_stream_spec(conn, kSpec);
  if (rc != 0) {
    std::fprintf(stderr, "connect in mode %d: %d %s %s\n", mode, rc, xerr.err_msg1, xerr.err_msg2);
    TZ_connection_free(conn);
    return nullptr;
  }
  return conn;
}

struct Read {
  double ms = -1;
  long rows = 0;
  long sum = 0;  // a checksum of what was read, so nothing is optimised away
};

Read read_session(TZ_CONNECTION* conn, const char* table) {
  Read out;
  TZ_STREAM* stream = nullptr;
  if (TZ_stream_create(conn, &stream) != 0) return out;
  _TZ_QueryInfo* q = nullptr;
  TZ_queryinfo_create(&q);
  const char* columns[] = {"objectid", "name", "shape", "val"};
  TZ_queryinfo_set_tables(q, 1, &table);
  TZ_queryinfo_set_columns(q, 4, columns);
  auto t0 = Clock::now();
  int rc = TZ_stream_query_with_info(stream, q);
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
  else std::fprintf(stderr, "session read of %s: %d (%s)\n", table, rc, TZ_error_get_string(rc));
  HxsShapeClear(&shape);
  TZ_queryinfo_free(q);
  TZ_stream_free(stream);
  return out;
}

Read read_libpq(PGconn* pg, const char* table) {
  Read out;
  const std::string sql = std::string("SELECT objectid, name, ST_AsBinary(shape), val FROM \"") + env("PGUSER") +
                          "\".\"" + table + "\"";
  auto t0 = Clock::now();
  if (client_bench::read_single_rows(pg, sql, &out.rows, &out.sum)) out.ms = ms_since(t0);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  client_bench::Args args{argc, argv};
  if (!args.read("link_modes_bench <listener port> <database> <points table> [reps]", 4)) return 2;
  const std::string &port = args.port, &database = args.database;
  const char* table = argv[3];
  const int reps = int(args.whole(4, 5, 1));
  constexpr size_t kCount = sizeof kModes / sizeof kModes[0];
  std::vector<TZ_CONNECTION*> conns;
  for (const Mode& m : kModes) {
    conns.push_back(open_link(port, database, m.mode));
    if (conns.back() == nullptr) return 1;
  }
  PGconn* pg = client_bench::open_libpq(database);
  // The runs interleave, so that a machine's drift weighs on every reader alike.
  std::vector<double> times[kCount], pq;
  long rows = -1, sum = 0;
  int status = 0;
  for (int r = 0; r < reps && status == 0; ++r) {
    Read p = read_libpq(pg, table);
    pq.push_back(p.ms);
    rows = p.rows;
    for (size_t i = 0; i < kCount && status == 0; ++i) {
      Read s = read_session(conns[i], table);
      if (i == 0) sum = s.sum;
      if (s.ms < 0 || p.ms < 0 || s.rows != p.rows || s.sum != sum) {
        std::fprintf(stderr, "%s: session %ld rows (checksum %ld, mode 1's %ld), libpq %ld rows\n", kModes[i].name,
                     s.rows, s.sum, sum, p.rows);
        status = 1;
      }
      times[i].push_back(s.ms);
    }
  }
  if (status == 0) {
    const double p = median(pq), first = median(times[0]);
    std::printf("every feature of %s (id, name, point, 100-byte value) by link mode: %ld rows, medians of %d runs\n",
                table, rows, reps);
    std::printf("  libpq single-row mode, binary:              %9.1f ms\n", p);
    for (size_t i = 0; i < kCount; ++i) {
      const double s = median(times[i]);
      std::printf("  %-28s %9.1f ms  %6.2f M rows/s  ratio (libpq time / session time) %.2fx  "
                  "(mode 1 time / this time) %.2fx\n",
                  (std::string(kModes[i].name) + ":").c_str(), s, rows / s / 1000, s > 0 ? p / s : 0.0,
                  s > 0 ? first / s : 0.0);
    }
    std::fflush(stdout);
  }
  PQfinish(pg);
  for (TZ_CONNECTION* c : conns) TZ_connection_free(c);
  return status;
}
