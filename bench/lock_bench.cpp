// lock_bench.cpp: an area lock taken and freed through a session (requests 10 and 12) beside one
// "SELECT pg_advisory_xact_lock" round trip on a plain libpq connection in the same run, as a ratio (goal: at most
// 3x); and the floor under it: a request the session answers without the database (request 0, the kept error)
// through the same session, so that the figure shows how much of a pair is the client-session hop and how much
// the lock; and the floor of any lock kept as a row of a table: a row of the lock table's shape inserted and
// deleted by plain prepared statements on the libpq connection, each its own transaction committed without waiting
// for the WAL flush, as the session's lock requests commit.
//   lock_bench <listener port> <database> <layer table> [pairs [repetitions]]
// The layer (spatial column "shape") is made by `pelmar_demo make-layer`; the benchmark's user owns it.
#include <libpq-fe.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "client_bench_support.h"
#include "tze/tze_client.h"
#include "tze/tze_client_locks.h"
#include "tze/tze_errors.h"

namespace {

using client_bench::Clock;
using client_bench::median;
using client_bench::ms_since;

// Microseconds per run of call (given the run's number), run count times; -1 when one failed (call said why).
template <typename Call>
double per_call_us(int count, Call call) {
  auto t0 = Clock::now();
  for (int i = 0; i < count; ++i)
    if (!call(i)) return -1;
  return ms_since(t0) * 1000.0 / count;
}

// Whether r has the status wanted (libpq's message printed when not); r is cleared.
bool pq_done(PGconn* pg, PGresult* r, ExecStatusType wanted) {
  const bool ok = PQresultStatus(r) == wanted;
  PQclear(r);
  if (!ok) std::fprintf(stderr, "libpq: %s", PQerrorMessage(pg));
  return ok;
}

// A client call's code: true for 0, else printed with what failed.
bool tz_done(int rc, const char* what) {
  if (rc != 0) std::fprintf(stderr, "%s: %d (%s)\n", what, rc, TZ_error_get_string(rc));
  return rc == 0;
}

// Microseconds per lock-and-free pair through the session; -1 when a call failed.
double session_pairs(TZ_CONNECTION* conn, const char* table, int pairs) {
  return per_call_us(pairs, [&](int i) {
    const double area[4] = {double(i % 100), 0, double(i % 100) + 10, 10};
    return tz_done(TZ_layer_lock_area(conn, table, "shape", TZ_LAYER_LOCK_EXCLUSIVE, area), "area lock") &&
           tz_done(TZ_layer_free_lock(conn, table, "shape"), "free lock");
  });
}

// Microseconds per request 0 (the session's kept error: no database work) through the session; -1 on a failure.
double session_hops(TZ_CONNECTION* conn, int count) {
  return per_call_us(count, [&](int) {
    TZ_EXTENDED_ERROR err{};
    return tz_done(TZ_connection_get_ext_error(conn, &err), "request 0");
  });
}

// Microseconds per advisory-lock round trip; -1 when one failed.
double advisory_round_trips(PGconn* pg, int count) {
  return per_call_us(count, [&](int) {
    return pq_done(pg, PQexec(pg, "SELECT pg_advisory_xact_lock(4242)"), PGRES_TUPLES_OK);
  });
}

// The floor table: the lock table's columns and key, in a schema of the benchmark's own, and its two statements.
bool make_row_floor(PGconn* pg) {
  const char* sql =
      "SET client_min_messages = warning;"
      "CREATE SCHEMA IF NOT EXISTS lock_bench;"
      "DROP TABLE IF EXISTS lock_bench.row_floor;"
      "CREATE TABLE lock_bench.row_floor (tze_id integer NOT NULL, layer_id integer NOT NULL, autolock char(1) NOT NULL,"
      " lock_type char(1) NOT NULL, minx integer, miny integer, maxx integer, maxy integer,"
      " PRIMARY KEY (tze_id, layer_id, autolock, lock_type));"
      "SET synchronous_commit = off";
  return pq_done(pg, PQexec(pg, sql), PGRES_COMMAND_OK) &&
         pq_done(pg,
                 PQprepare(pg, "floor_insert",
                           "INSERT INTO lock_bench.row_floor VALUES (1, 1, 'N', 'E', $1::integer, 0, $1::integer + 10, 10)",
                           0, nullptr),
                 PGRES_COMMAND_OK) &&
         pq_done(pg,
                 PQprepare(pg, "floor_delete",
                           "DELETE FROM lock_bench.row_floor WHERE tze_id = 1 AND layer_id = 1 AND autolock = 'N'", 0,
                           nullptr),
                 PGRES_COMMAND_OK);
}

// Microseconds per row inserted and deleted (two round trips, two commits); -1 when one failed.
double row_floor_pairs(PGconn* pg, int pairs) {
  return per_call_us(pairs, [&](int i) {
    const std::string x = std::to_string(i % 100);
    const char* values[] = {x.c_str()};
    return pq_done(pg, PQexecPrepared(pg, "floor_insert", 1, values, nullptr, nullptr, 0), PGRES_COMMAND_OK) &&
           pq_done(pg, PQexecPrepared(pg, "floor_delete", 0, nullptr, nullptr, nullptr, 0), PGRES_COMMAND_OK);
  });
}

}  // namespace

int main(int argc, char** argv) {
  client_bench::Args args{argc, argv};
  if (!args.read("lock_bench <listener port> <database> <layer table> [pairs [reps]]", 4)) return 2;
  const std::string &port = args.port, &database = args.database;
  const char* table = argv[3];
  const int pairs = int(args.whole(4, 2000, 1)), reps = int(args.whole(5, 5, 1));
  const int32_t spec[10] = {};
  TZ_CONNECTION* conn = client_bench::open_session(port, database, spec);
  PGconn* pg = client_bench::open_libpq(database);
  std::vector<double> session, advisory, hop, floor;
  int status = make_row_floor(pg) ? 0 : 1;
  for (int i = 0; i < reps; ++i) {
    // The side that runs first turns between runs, so that none always meets another's aftermath.
    double s = 0, a = 0, h = 0, f = 0;
    for (int k = 0; k < 4 && status == 0; ++k) {
      switch ((i + k) % 4) {
        case 0: s = session_pairs(conn, table, pairs); break;
        case 1: a = advisory_round_trips(pg, pairs); break;
        case 2: f = row_floor_pairs(pg, pairs); break;
        default: h = session_hops(conn, pairs); break;
      }
    }
    if (s < 0 || a < 0 || h < 0 || f < 0) {
      status = 1;
      break;
    }
    session.push_back(s);
    advisory.push_back(a);
    hop.push_back(h);
    floor.push_back(f);
  }
  if (status == 0) {
    const double s = median(session), a = median(advisory), h = median(hop), f = median(floor);
    std::printf("area lock taken and freed, %d pairs per run, medians of %d runs (sides taking turns; load average %s)\n",
                pairs, reps, client_bench::load_average().c_str());
    std::printf("  median through a session (lock area, free lock): %9.1f us per pair\n", s);
    std::printf("  median SELECT pg_advisory_xact_lock round trip: %9.1f us\n", a);
    std::printf("  median request without database work (the client-session hop): %9.1f us\n", h);
    std::printf("  ratio (session pair / advisory round trip): %.2fx (goal: at most 3x)\n", a > 0 ? s / a : 0.0);
    std::printf("  of a pair: two hops %.1f us (%.0f%%), the rest (session to database and the lock) %.1f us; two hops "
                "alone are %.2fx the advisory round trip\n",
                2 * h, s > 0 ? 200.0 * h / s : 0.0, s - 2 * h, a > 0 ? 2 * h / a : 0.0);
    std::printf("  median row of the lock table's shape inserted and deleted by plain libpq statements (two commits): "
                "%9.1f us, %.2fx the advisory round trip: the floor of a lock kept as a row; the session pair is "
                "%.2fx it\n",
                f, a > 0 ? f / a : 0.0, f > 0 ? s / f : 0.0);
  }
  PQfinish(pg);
  TZ_connection_free(conn);
  return status;
}
