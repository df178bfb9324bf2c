// connect_bench.cpp: median time from a client's connect to the session's greeting, over many sessions,
// beside the median time of a bare in-process libpq connection to the same database (connect, `select 1`,
// end), as a ratio.
//   connect_bench <listener port> <database> [sessions]
#include <libpq-fe.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tze/tze_client.h"

namespace {

using Clock = std::chrono::steady_clock;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// One bare PostgreSQL connection as the session's own would be (same server, database, user and
// password), a trivial query and the end, timed in this process. Negative when it fails.
double time_libpq(const std::string& database) {
  const char* keys[] = {"host", "port", "user", "password", "dbname", nullptr};
  const char* values[] = {std::getenv("PGHOST"), std::getenv("PGPORT"), std::getenv("PGUSER"),
                          std::getenv("PGPASSWORD"), database.c_str(), nullptr};
  auto t0 = Clock::now();
  PGconn* pg = PQconnectdbParams(keys, values, 0);
  bool ok = PQstatus(pg) == CONNECTION_OK;
  if (ok) {
    PGresult* res = PQexec(pg, "select 1");
    ok = PQresultStatus(res) == PGRES_TUPLES_OK;
    PQclear(res);
  }
  if (!ok) std::fprintf(stderr, "libpq: %s", PQerrorMessage(pg));
  PQfinish(pg);
  return ok ? ms_since(t0) : -1.0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: connect_bench <listener port> <database> [sessions]\n");
    return 2;
  }
  const std::string port = argv[1], database = argv[2];
  const int sessions = argc > 3 ? std::atoi(argv[3]) : 100;
  const char* user = std::getenv("PGUSER");
  const char* password = std::getenv("PGPASSWORD");
  const std::string nls = database + ";UTF-8;en_US.UTF-8;en_US";

  std::vector<double> greet, bare;
  for (int i = 0; i < sessions; ++i) {
    TZ_CONNECTION* conn = nullptr;
    TZ_EXTENDED_ERROR xerr{};
    auto t0 = Clock::now();
    int status = TZ_connection_create("127.0.0.1", port.c_str(), "bench", nls.c_str(), user, password, &conn, &xerr);
    double elapsed = ms_since(t0);
    if (status != 0) {
      std::fprintf(stderr, "session %d: connect failed (%d) %s\n", i, status, xerr.err_msg1);
      return 1;
    }
    greet.push_back(elapsed);
    TZ_connection_free(conn);
    double b = time_libpq(database);
    if (b < 0) return 1;
    bare.push_back(b);
  }
  double g = median(greet), b = median(bare), ratio = b > 0 ? g / b : 0.0;
  std::printf("sessions: %d\n", sessions);
  std::printf("median connect-to-greeting through the listener:    %8.2f ms\n", g);
  std::printf("median libpq connect, select 1, finish (in-process): %8.2f ms\n", b);
  std::printf("ratio (greeting / libpq): %.2f  target <= 2x  %s\n", ratio, ratio <= 2.0 ? "ok" : "above target");
  return 0;
}
