// connect_bench.cpp: median time from a client's connect to the session's greeting, over many sessions,
// beside the median time of a bare `psql -c 'select 1'` connection to the same cluster, as a ratio.
//   connect_bench <listener port> <database> [sessions]
#include <sys/wait.h>
#include <unistd.h>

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

// One bare PostgreSQL connection, a trivial query and the end, through psql.
double time_psql(const std::string& database) {
  auto t0 = Clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    execlp("psql", "psql", "-X", "-q", "-d", database.c_str(), "-c", "select 1", "-o", "/dev/null",
           static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1.0;
  return ms_since(t0);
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

  std::vector<double> greet, psql;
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
    double p = time_psql(database);
    if (p < 0) {
      std::fprintf(stderr, "psql failed\n");
      return 1;
    }
    psql.push_back(p);
  }
  double g = median(greet), q = median(psql);
  std::printf("sessions: %d\n", sessions);
  std::printf("median connect-to-greeting through the listener: %8.2f ms\n", g);
  std::printf("median psql -c 'select 1' (connect, query, end):  %8.2f ms\n", q);
  std::printf("ratio (session / psql):                          %8.2f\n", q > 0 ? g / q : 0.0);
  return 0;
}
