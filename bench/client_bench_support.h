// client_bench_support.h: what the client benchmarks share: the environment's connection settings, medians and
// times, and the two connections each measures, a session through the listener and a bare libpq connection to
// the same database. A connection that cannot be made ends the benchmark with status 1.
#pragma once

#include <libpq-fe.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tze/tze_client.h"

namespace client_bench {

using Clock = std::chrono::steady_clock;

inline const char* env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

inline double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// A session through the listener on port for the environment's user, with the stream specification given. The
// listener's instance is "bench" unless PELMAR_BENCH_INSTANCE names another (listeners of one machine need names
// of their own).
inline TZ_CONNECTION* open_session(const std::string& port, const std::string& database, const int32_t spec[10]) {
  const std::string nls = database + ";UTF-8;en_US.UTF-8;en_US";
  const char* instance = *env("PELMAR_BENCH_INSTANCE") != 0 ? env("PELMAR_BENCH_INSTANCE") : "bench";
  TZ_CONNECTION* conn = nullptr;
  TZ_EXTENDED_ERROR xerr{};
  int rc = TZ_connection_create("127.0.0.1", port.c_str(), instance, nls.c_str(), env("PGUSER"), env("PGPASSWORD"),
                                &conn, &xerr);
  if (rc != 0) {
    std::fprintf(stderr, "connect failed: %d %s\n", rc, xerr.err_msg1);
    std::exit(1);
  }
  if ((rc = TZ_connection_set_stream_spec(conn, spec)) != 0) std::fprintf(stderr, "stream spec: %d\n", rc);
  return conn;
}

// A libpq connection to database with the environment's settings.
inline PGconn* open_libpq(const std::string& database) {
  const char* keys[] = {"host", "port", "user", "password", "dbname", nullptr};
  const char* values[] = {env("PGHOST"), env("PGPORT"), env("PGUSER"), env("PGPASSWORD"), database.c_str(), nullptr};
  PGconn* pg = PQconnectdbParams(keys, values, 0);
  if (PQstatus(pg) != CONNECTION_OK) {
    std::fprintf(stderr, "libpq: %s", PQerrorMessage(pg));
    std::exit(1);
  }
  return pg;
}

// Runs sql on pg in single-row mode with binary results, touching every value of every row: *rows rows and a
// checksum of their values added to *sum. False (after printing libpq's message) when the query failed.
inline bool read_single_rows(PGconn* pg, const std::string& sql, long* rows, long* sum) {
  if (!PQsendQueryParams(pg, sql.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 1) || !PQsetSingleRowMode(pg)) {
    std::fprintf(stderr, "libpq: %s", PQerrorMessage(pg));
    return false;
  }
  bool ok = true;
  for (PGresult* res; (res = PQgetResult(pg)) != nullptr; PQclear(res)) {
    const ExecStatusType st = PQresultStatus(res);
    if (st == PGRES_SINGLE_TUPLE) {
      for (int c = 0, cols = PQnfields(res); c < cols; ++c) *sum += PQgetlength(res, 0, c) + PQgetvalue(res, 0, c)[0];
      ++*rows;
    } else if (st != PGRES_TUPLES_OK) {
      std::fprintf(stderr, "libpq: %s", PQerrorMessage(pg));
      ok = false;
    }
  }
  return ok;
}

}  // namespace client_bench
