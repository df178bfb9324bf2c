// connect_bench.cpp: session start-ups through the listener beside bare in-process libpq connections to the
// same database (connect, `select 1`, end), as ratios:
// - one at a time: the median time from a client's connect to the session's greeting over many sessions,
//   against the median libpq connection (target: at most 2x);
// - at once: start-ups per second with 1, 4, 8 and 16 clients (threads) connecting in a loop for a while, against
//   libpq connections per second with as many threads for as long, in rounds in which the side that goes first
//   alternates; medians over the rounds and their ratio per count (floor: 0.5x). Beside each rate, how busy the
//   processors this benchmark may run on were and the processor time they spent per start-up (every process:
//   listener, sessions, database backends, this client): when they were busy throughout, that time per start-up
//   is what sets the rate, whatever else is running being counted too.
// - with PELMAR_BENCH_PIDS="<listener pid> <postmaster pid>": the processor time of one start-up over the
//   listener and the sessions it ran, the postmaster and the backends it ran, and this client, against the same
//   for one libpq connection, each measured over as many rounds one at a time: a count that does not depend on
//   what else runs on the machine. A seconds of 0 skips the rates.
// - given a layer: a start-up followed by its first lock (an area lock on the layer, what every editing client
//   pays: the session's second database connection opens for it) beside a libpq connect followed by one advisory
//   lock, one at a time, the sides alternating (goal: at most 1.5x); the start-up, the first lock and a later
//   lock-and-free pair apart; and their processor time as above.
//   connect_bench <listener port> <database> [sessions [seconds [rounds [client counts [layer]]]]]
#include <libpq-fe.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client_bench_support.h"
#include "tze/tze_client.h"
#include "tze/tze_client_locks.h"
#include "tze/tze_errors.h"

namespace {

using client_bench::Clock;
using client_bench::median;
using client_bench::ms_since;

// One bare PostgreSQL connection as the session's own would be (same server, database, user and password), one
// statement and the end: false when it fails. *connect_ms and *query_ms (when given) receive the connect's and the
// statement's times.
bool libpq_round(const std::string& database, const char* sql, double* connect_ms = nullptr,
                 double* query_ms = nullptr) {
  const char* keys[] = {"host", "port", "user", "password", "dbname", nullptr};
  const char* values[] = {std::getenv("PGHOST"), std::getenv("PGPORT"), std::getenv("PGUSER"),
                          std::getenv("PGPASSWORD"), database.c_str(), nullptr};
  auto t0 = Clock::now();
  PGconn* pg = PQconnectdbParams(keys, values, 0);
  bool ok = PQstatus(pg) == CONNECTION_OK;
  if (connect_ms != nullptr) *connect_ms = ms_since(t0);
  if (ok) {
    auto t1 = Clock::now();
    PGresult* res = PQexec(pg, sql);
    ok = PQresultStatus(res) == PGRES_TUPLES_OK;
    PQclear(res);
    if (query_ms != nullptr) *query_ms = ms_since(t1);
  }
  if (!ok) std::fprintf(stderr, "libpq: %s", PQerrorMessage(pg));
  PQfinish(pg);
  return ok;
}

// A libpq connect, a trivial query and the end.
bool libpq_once(const std::string& database) { return libpq_round(database, "select 1"); }

// A libpq connect followed by one advisory lock (taken and released by its statement), then the end.
bool libpq_with_lock(const std::string& database, double* connect_ms, double* lock_ms) {
  return libpq_round(database, "SELECT pg_advisory_xact_lock(4242)", connect_ms, lock_ms);
}

struct Session {
  std::string port, nls;
  const char* user = std::getenv("PGUSER");
  const char* password = std::getenv("PGPASSWORD");
  // The listener's instance: its name also names the instance's semaphore, so listeners run side by side on
  // one machine need names of their own.
  const char* instance = std::getenv("PELMAR_BENCH_INSTANCE") != nullptr ? std::getenv("PELMAR_BENCH_INSTANCE") : "bench";
  // A session started up to its greeting and ended. False when the start-up fails.
  bool once() const {
    TZ_CONNECTION* conn = nullptr;
    TZ_EXTENDED_ERROR xerr{};
    int status = TZ_connection_create("127.0.0.1", port.c_str(), instance, nls.c_str(), user, password, &conn, &xerr);
    if (status != 0) {
      std::fprintf(stderr, "connect failed (%d) %s\n", status, xerr.err_msg1);
      return false;
    }
    TZ_connection_free(conn);
    return true;
  }
  // A session started up, its first lock taken (an area lock on `layer`) and freed, a second lock taken and freed,
  // then ended: the times of the start-up, of the first lock and of the second pair. False when a step fails.
  bool once_with_lock(const char* layer, int area, double* startup_ms, double* first_ms, double* later_ms) const {
    TZ_CONNECTION* conn = nullptr;
    TZ_EXTENDED_ERROR xerr{};
    auto t0 = Clock::now();
    int status = TZ_connection_create("127.0.0.1", port.c_str(), instance, nls.c_str(), user, password, &conn, &xerr);
    *startup_ms = ms_since(t0);
    if (status != 0) {
      std::fprintf(stderr, "connect failed (%d) %s\n", status, xerr.err_msg1);
      return false;
    }
    const double box[4] = {double(area % 100), 0, double(area % 100) + 10, 10};
    auto t1 = Clock::now();
    int rc = TZ_layer_lock_area(conn, layer, "shape", TZ_LAYER_LOCK_EXCLUSIVE, box);
    *first_ms = ms_since(t1);
    if (rc == 0) rc = TZ_layer_free_lock(conn, layer, "shape");
    auto t2 = Clock::now();
    if (rc == 0) rc = TZ_layer_lock_area(conn, layer, "shape", TZ_LAYER_LOCK_EXCLUSIVE, box);
    if (rc == 0) rc = TZ_layer_free_lock(conn, layer, "shape");
    *later_ms = ms_since(t2);
    if (rc != 0) std::fprintf(stderr, "area lock on %s: %d (%s)\n", layer, rc, TZ_error_get_string(rc));
    TZ_connection_free(conn);
    return rc == 0;
  }
};

// Busy and total processor time (clock ticks) of the processors this process may run on, from /proc/stat.
struct CpuTicks {
  unsigned long long busy = 0, total = 0;
};

CpuTicks cpu_ticks() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return {};
  CpuTicks t;
  std::ifstream stat("/proc/stat");
  std::string line;
  while (std::getline(stat, line)) {
    int cpu = -1;
    if (std::sscanf(line.c_str(), "cpu%d ", &cpu) != 1 || cpu < 0 || cpu >= CPU_SETSIZE || !CPU_ISSET(cpu, &allowed))
      continue;
    std::istringstream fields(line.substr(line.find(' ')));
    unsigned long long v[8] = {};
    for (auto& x : v) fields >> x;
    // user nice system idle iowait irq softirq steal: idle and iowait are the unused time.
    unsigned long long total = 0;
    for (auto x : v) total += x;
    t.total += total;
    t.busy += total - v[3] - v[4];
  }
  return t;
}

struct Rate {
  double per_second = -1;    // completed rounds per second; negative when a round failed
  double busy_percent = -1;  // how busy the processors were meanwhile (negative: unknown)
  double cpu_ms = -1;        // their busy time per round
};

// `clients` threads each running `round` in a loop for `seconds`.
Rate rate(int clients, int seconds, const std::function<bool()>& round) {
  const CpuTicks c0 = cpu_ticks();
  std::atomic<long> done{0};
  std::atomic<bool> failed{false};
  auto t0 = Clock::now();
  auto until = t0 + std::chrono::seconds(seconds);
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i)
    threads.emplace_back([&] {
      while (Clock::now() < until && !failed) {
        if (!round()) {
          failed = true;
          return;
        }
        ++done;
      }
    });
  for (std::thread& t : threads) t.join();
  double elapsed = ms_since(t0) / 1000.0;
  const CpuTicks c1 = cpu_ticks();
  Rate r;
  if (failed) return r;
  r.per_second = double(done) / elapsed;
  if (done > 0 && c1.total > c0.total) {
    const double ticks_per_ms = double(sysconf(_SC_CLK_TCK)) / 1000.0;
    r.busy_percent = 100.0 * double(c1.busy - c0.busy) / double(c1.total - c0.total);
    r.cpu_ms = double(c1.busy - c0.busy) / ticks_per_ms / double(done);
  }
  return r;
}

// The medians of a count's rates over the rounds, each figure on its own.
Rate median_rate(const std::vector<Rate>& rates) {
  std::vector<double> per_second, busy, cpu;
  for (const Rate& r : rates) {
    per_second.push_back(r.per_second);
    busy.push_back(r.busy_percent);
    cpu.push_back(r.cpu_ms);
  }
  Rate m;
  m.per_second = median(per_second);
  m.busy_percent = median(busy);
  m.cpu_ms = median(cpu);
  return m;
}

// "1,4,8,16" as counts; empty when an entry is not a count from 1 to 256.
std::vector<int> parse_counts(const std::string& list) {
  std::vector<int> out;
  std::istringstream in(list);
  for (std::string item; std::getline(in, item, ',');) {
    char* end = nullptr;
    const long n = std::strtol(item.c_str(), &end, 10);
    if (item.empty() || *end != '\0' || n < 1 || n > 256) return {};
    out.push_back(int(n));
  }
  return out;
}

// Processor time per round of `round` run `rounds` times one at a time: [0] over this process, then over each of
// the process trees of `pids` (the ended children of each counted once it has waited for them). Empty when a
// round failed.
std::vector<double> tree_ms_per_round(const std::vector<long>& pids, int rounds, const std::function<bool()>& round) {
  std::vector<size_t> before;
  for (long p : pids) before.push_back(client_bench::children_of(p).size());
  auto parts = [&] {
    std::vector<double> t{client_bench::tree_ms(getpid())};
    for (long p : pids) t.push_back(client_bench::tree_ms(p));
    return t;
  };
  const std::vector<double> t0 = parts();
  for (int i = 0; i < rounds; ++i)
    if (!round()) return {};
  // The backends and sessions of the last rounds end after their clients: wait until they are reaped. Warm
  // sessions (and their backends) stay, their time counted as they go, so the wait sleeps rather than spin.
  auto until = Clock::now() + std::chrono::seconds(2);
  for (size_t i = 0; i < pids.size(); ++i)
    while (client_bench::children_of(pids[i]).size() > before[i] && Clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::vector<double> t1 = parts();
  for (size_t i = 0; i < t1.size(); ++i) t1[i] = (t1[i] - t0[i]) / double(rounds);
  return t1;
}

double sum(const std::vector<double>& v) {
  double s = 0;
  for (double x : v) s += x;
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: connect_bench <listener port> <database> [sessions [seconds [rounds "
                         "[client counts, e.g. 1,4,8,16 [layer to lock]]]]]\n");
    return 2;
  }
  Session session;
  session.port = argv[1];
  const std::string database = argv[2];
  session.nls = database + ";UTF-8;en_US.UTF-8;en_US";
  const int sessions = argc > 3 ? std::atoi(argv[3]) : 100;
  const int seconds = argc > 4 ? std::atoi(argv[4]) : 5;
  const int rounds = argc > 5 ? std::max(1, std::atoi(argv[5])) : 3;
  const std::string count_list = argc > 6 ? argv[6] : "1,4,8,16";
  const char* lock_layer = argc > 7 ? argv[7] : nullptr;

  std::vector<double> greet, bare;
  for (int i = 0; i < sessions; ++i) {
    // The side that goes first alternates.
    for (int side = 0; side < 2; ++side) {
      const bool ours = (side == 0) == (i % 2 == 0);
      auto t0 = Clock::now();
      if (!(ours ? session.once() : libpq_once(database))) return 1;
      (ours ? greet : bare).push_back(ms_since(t0));
    }
  }
  double g = median(greet), b = median(bare), ratio = b > 0 ? g / b : 0.0;
  std::printf("one at a time, %d sessions:\n", sessions);
  std::printf("  median connect-to-greeting through the listener:    %8.2f ms\n", g);
  std::printf("  median libpq connect, select 1, finish (in-process): %8.2f ms\n", b);
  std::printf("  ratio (greeting / libpq): %.2f  target <= 2x  %s\n", ratio, ratio <= 2.0 ? "ok" : "above target");

  if (const std::vector<long> pids = client_bench::bench_pids(); !pids.empty()) {
    // Two halves per side, in the order ours, theirs, theirs, ours, each side's halves averaged.
    const int half = std::max(1, sessions / 2);
    auto ours_once = [&] { return session.once(); };
    auto theirs_once = [&] { return libpq_once(database); };
    std::vector<double> ours = tree_ms_per_round(pids, half, ours_once);
    std::vector<double> theirs = tree_ms_per_round(pids, half, theirs_once);
    std::vector<double> theirs2 = tree_ms_per_round(pids, half, theirs_once);
    std::vector<double> ours2 = tree_ms_per_round(pids, half, ours_once);
    if (ours.empty() || theirs.empty() || ours2.empty() || theirs2.empty()) return 1;
    for (size_t k = 0; k < ours.size(); ++k) {
      ours[k] = (ours[k] + ours2[k]) / 2;
      theirs[k] = (theirs[k] + theirs2[k]) / 2;
    }
    std::printf("processor time per round, %d one at a time in two halves per side, sides alternating (listener, "
                "postmaster and their children, this client):\n",
                2 * half);
    // Where it goes: the client, then each tree in the order of PELMAR_BENCH_PIDS (listener and sessions,
    // postmaster and backends).
    auto split = [](const std::vector<double>& t) {
      std::string text;
      for (double x : t) text += (text.empty() ? "" : " + ") + std::to_string(int(x + 0.5));
      return text;
    };
    std::printf("  session start-up and end: %7.1f ms  (client + trees: %s)\n", sum(ours), split(ours).c_str());
    std::printf("  libpq connect, select 1, finish: %7.1f ms  (ratio %.2f; %s)\n", sum(theirs),
                sum(ours) > 0 ? sum(theirs) / sum(ours) : 0.0, split(theirs).c_str());
  }
  if (lock_layer != nullptr) {
    // A start-up and its first lock beside a libpq connect and one advisory lock, one at a time, sides alternating.
    std::vector<double> o_start, o_first, o_later, o_sum, t_connect, t_lock, t_sum;
    for (int i = 0; i < sessions; ++i) {
      for (int side = 0; side < 2; ++side) {
        double a = 0, b = 0, c = 0;
        if ((side == 0) == (i % 2 == 0)) {
          if (!session.once_with_lock(lock_layer, i, &a, &b, &c)) return 1;
          o_start.push_back(a);
          o_first.push_back(b);
          o_later.push_back(c);
          o_sum.push_back(a + b);
        } else {
          if (!libpq_with_lock(database, &a, &b)) return 1;
          t_connect.push_back(a);
          t_lock.push_back(b);
          t_sum.push_back(a + b);
        }
      }
    }
    const double o = median(o_sum), t = median(t_sum), r = t > 0 ? o / t : 0.0;
    std::printf("a start-up and its first lock, one at a time, %d of each (medians):\n", sessions);
    std::printf("  session start-up then an area lock:  %8.2f ms  (start-up %.2f, first lock %.2f; a later lock "
                "and free %.2f)\n",
                o, median(o_start), median(o_first), median(o_later));
    std::printf("  libpq connect then an advisory lock: %8.2f ms  (connect %.2f, lock %.2f)\n", t, median(t_connect),
                median(t_lock));
    std::printf("  ratio (session / libpq): %.2f  goal <= 1.5x  %s\n", r, r <= 1.5 ? "ok" : "above goal");
    if (const std::vector<long> pids = client_bench::bench_pids(); !pids.empty()) {
      const int half = std::max(1, sessions / 2);
      double a = 0, b = 0, c = 0;
      int area = 0;
      auto ours_once = [&] { return session.once_with_lock(lock_layer, area++, &a, &b, &c); };
      auto theirs_once = [&] { return libpq_with_lock(database, &a, &b); };
      std::vector<double> ours = tree_ms_per_round(pids, half, ours_once);
      std::vector<double> theirs = tree_ms_per_round(pids, half, theirs_once);
      std::vector<double> theirs2 = tree_ms_per_round(pids, half, theirs_once);
      std::vector<double> ours2 = tree_ms_per_round(pids, half, ours_once);
      if (ours.empty() || theirs.empty() || ours2.empty() || theirs2.empty()) return 1;
      std::printf("  processor time per round (client + listener's tree + postmaster's tree): session %.1f ms, "
                  "libpq %.1f ms\n",
                  (sum(ours) + sum(ours2)) / 2, (sum(theirs) + sum(theirs2)) / 2);
    }
    std::fflush(stdout);
  }
  if (seconds <= 0) return 0;

  // Start-ups per second from each count of client threads beside libpq connects from as many threads, each
  // for `seconds` per round; in each round the side that goes first alternates with the count and the round.
  const std::vector<int> counts = parse_counts(count_list);
  if (counts.empty()) {
    std::fprintf(stderr, "connect_bench: bad client counts \"%s\"\n", count_list.c_str());
    return 2;
  }
  std::vector<std::vector<Rate>> ours(counts.size()), theirs(counts.size());
  std::printf("clients in a loop, %d s per side and count, %d rounds (load average at the start: %s)\n", seconds,
              rounds, client_bench::load_average().c_str());
  std::fflush(stdout);
  for (int round = 0; round < rounds; ++round) {
    for (size_t c = 0; c < counts.size(); ++c) {
      for (int side = 0; side < 2; ++side) {
        const bool session_side = (side == 0) == ((round + int(c)) % 2 == 0);
        const Rate r = session_side ? rate(counts[c], seconds, [&] { return session.once(); })
                                    : rate(counts[c], seconds, [&] { return libpq_once(database); });
        if (r.per_second < 0) return 1;
        (session_side ? ours : theirs)[c].push_back(r);
      }
    }
  }
  std::printf("medians over the rounds (processors busy, their time per round; load average now %s):\n",
              client_bench::load_average().c_str());
  std::printf("  %7s  %12s %18s  %12s %18s  %6s\n", "clients", "sessions/s", "(busy, ms each)", "connects/s",
              "(busy, ms each)", "ratio");
  for (size_t c = 0; c < counts.size(); ++c) {
    const Rate o = median_rate(ours[c]), t = median_rate(theirs[c]);
    const double ratio = t.per_second > 0 ? o.per_second / t.per_second : 0.0;
    std::printf("  %7d  %12.1f (%3.0f%%, %7.1f ms)  %12.1f (%3.0f%%, %7.1f ms)  %6.2f\n", counts[c], o.per_second,
                o.busy_percent, o.cpu_ms, t.per_second, t.busy_percent, t.cpu_ms, ratio);
  }
  std::printf("  ratio = session start-ups / libpq connects (each a median over the rounds)\n");
  return 0;
}
