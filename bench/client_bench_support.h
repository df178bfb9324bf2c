// client_bench_support.h: what the client benchmarks share: their command line, the environment's connection
// settings, medians and
// times, the two connections each measures, a session through the listener and a bare libpq connection to the
// same database (a connection that cannot be made ends the benchmark with status 1), and the processor time of
// processes and process trees read from /proc.
#pragma once

#include <dirent.h>
#include <libpq-fe.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "bench_size.h"
#include "tze/tze_client.h"

namespace client_bench {

using Clock = std::chrono::steady_clock;

// The command line of a benchmark that talks to a listener: "<listener port> <database>", then its own words.
struct Args {
  Args(int count, char** words) : argc(count), argv(words) {}
  int argc;
  char** argv;
  std::string port, database;
  // False after printing "usage: <usage>" when fewer than `needed` words (the program's name counted) were given.
  bool read(const char* usage, int needed = 3) {
    if (argc < needed || argc < 3) {
      std::fprintf(stderr, "usage: %s\n", usage);
      return false;
    }
    port = argv[1];
    database = argv[2];
    return true;
  }
  // Word `at` as a whole number of at least `least`, or `fallback` when it was not given.
  long whole(int at, long fallback, long least = LONG_MIN) const {
    return argc > at ? std::max(least, std::atol(argv[at])) : fallback;
  }
  const char* word(int at, const char* fallback = nullptr) const { return argc > at ? argv[at] : fallback; }
};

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
// listener's instance is `instance` when given, else "bench" unless PELMAR_BENCH_INSTANCE names another
// (listeners of one machine need names of their own).
inline TZ_CONNECTION* open_session(const std::string& port, const std::string& database, const int32_t spec[10],
                                   const char* instance = nullptr) {
  const std::string nls = database + ";UTF-8;en_US.UTF-8;en_US";
  if (instance == nullptr || *instance == 0)
    instance = *env("PELMAR_BENCH_INSTANCE") != 0 ? env("PELMAR_BENCH_INSTANCE") : "bench";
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

// The machine's load averages over 1, 5 and 15 minutes, as /proc/loadavg gives them.
inline std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

// The fields of /proc/<pid>/stat after the command (which may hold spaces), from the state, field 3, on; false
// when the process is gone.
inline bool stat_fields(const std::string& pid, std::istringstream* fields) {
  std::ifstream in("/proc/" + pid + "/stat");
  std::string line;
  if (!std::getline(in, line) || line.rfind(')') == std::string::npos) return false;
  fields->str(line.substr(line.rfind(')') + 2));
  return true;
}

// Processor time (ms, user and system, all threads) of process pid, with `reaped_children` also that of the
// children it has waited for; 0 when the process is gone. /proc counts in clock ticks (10 ms on most systems).
inline double process_ms(long pid, bool reaped_children = false) {
  // utime 14, stime 15, cutime 16, cstime 17.
  std::istringstream fields;
  if (!stat_fields(std::to_string(pid), &fields)) return 0;
  std::string f;
  const int last = reaped_children ? 17 : 15;
  unsigned long long ticks = 0;
  for (int i = 3; i <= last && fields >> f; ++i)
    if (i >= 14) ticks += std::stoull(f);
  return double(ticks) * 1000.0 / double(sysconf(_SC_CLK_TCK));
}

// The processor time of a live process in ms, to the nanosecond: the scheduler's running time of each of its
// threads (/proc/<pid>/task/*/schedstat). 0 for a process that is gone.
inline double running_ms(long pid) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = opendir(tasks.c_str());
  if (dir == nullptr) return 0;
  unsigned long long ns = 0;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream in(tasks + "/" + e->d_name + "/schedstat");
    unsigned long long run = 0;
    if (in >> run) ns += run;
  }
  closedir(dir);
  return double(ns) / 1e6;
}

// The processes now alive (or ended and not yet waited for), by parent.
inline std::multimap<long, long> processes_by_parent() {
  std::multimap<long, long> out;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return out;
  while (dirent* e = readdir(proc)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::istringstream fields;
    if (!stat_fields(e->d_name, &fields)) continue;
    std::string state;
    long parent = 0;
    if (fields >> state >> parent) out.emplace(parent, std::atol(e->d_name));
  }
  closedir(proc);
  return out;
}

inline std::vector<long> children_of(long pid) {
  std::vector<long> out;
  const std::multimap<long, long> all = processes_by_parent();
  for (auto [it, end] = all.equal_range(pid); it != end; ++it) out.push_back(it->second);
  return out;
}

// Processor time (ms) of the process tree under pid: the process, the children it has waited for, and down the
// tree every process still alive. Its growth over some work is what the tree spent on it, children that started
// and ended meanwhile included.
inline double tree_ms(long pid, const std::multimap<long, long>& all) {
  double sum = 0;
  std::vector<long> todo{pid};
  while (!todo.empty()) {
    const long p = todo.back();
    todo.pop_back();
    sum += process_ms(p, true);
    for (auto [it, end] = all.equal_range(p); it != end; ++it) todo.push_back(it->second);
  }
  return sum;
}

inline double tree_ms(long pid) { return tree_ms(pid, processes_by_parent()); }

// The process ids PELMAR_BENCH_PIDS lists ("<listener pid> <postmaster pid> [<second listener pid>]", as
// scripts/bench passes them); empty when unset.
inline std::vector<long> bench_pids() {
  std::vector<long> pids;
  std::istringstream in(env("PELMAR_BENCH_PIDS"));
  for (long p; in >> p;) pids.push_back(p);
  return pids;
}

}  // namespace client_bench
