// connect_bench.cpp: session start-ups through the listener beside bare in-process libpq connections to the
// same database (connect, `select 1`, end), as ratios, a login's first start-up (cold: no warm session of it waits
// in the listener's pool) and a warm one (a session its login's last client left) apart, in one run. Both sides are
// clients of one ordinary login that the benchmark makes (no superuser) with a password of its own: the warm side
// through the listener given, the cold side through a listener of the same database that keeps no warm sessions
// (PELMAR_BENCH_COLD="<port> <instance>", which scripts/bench starts while the instance's WARMSESSIONS is 0), so
// that each cold start-up is a login's first on the road every ordinary login takes (its spare sessions included).
// A warm start-up is one that got a session an earlier client of its login had; the others are counted and left
// out of the warm figures, and a cold one that got such a session is counted too (none should).
// - one at a time: the median time from a client's connect to the session's greeting, cold and warm, against the
//   median libpq connection, the three sides taking turns (goal: at most 1.2x);
// - at once: start-ups per second with 1, 4, 8 and 16 clients (threads) connecting in a loop for a while, cold and
//   warm, against libpq connections per second with as many threads for as long, in rounds in which the side that
//   goes first turns; medians over the rounds and their ratio per count (goal: at least 0.8x). Beside each rate,
//   how busy the processors this benchmark may run on were and the processor time they spent per start-up;
// - with PELMAR_BENCH_SECOND="<port> <instance>" (a second listener on the same database, as on a second host):
//   the aggregate warm start-up rate of 8 clients split over the two listeners beside 8 clients of one, rounds
//   alternating, medians (docs/scaling.md's figures);
// - with PELMAR_BENCH_PIDS="<listener pid> <postmaster pid> [<cold listener pid>]": the processor time of one
//   start-up over the listeners and the sessions they ran, the postmaster and the backends it ran, and this client,
//   against the same for one libpq connection. A seconds of 0 skips the rates.
// - given a layer: a start-up followed by its first lock (an area lock on the layer, what every editing client
//   pays), cold and warm, beside a libpq connect followed by one advisory lock, one at a time, the sides taking
//   turns (goal: at most 1.5x); the start-up, the first lock and a later lock-and-free pair apart.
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
#include <mutex>
#include <random>
#include <set>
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

// A login of the cluster: its name and password.
struct Login {
  std::string user, password;
};

// One bare PostgreSQL connection of `login`, one statement and the end: false when it fails. *connect_ms and
// *query_ms (when given) receive the connect's and the statement's times.
bool libpq_round(const Login& login, const std::string& database, const char* sql, double* connect_ms = nullptr,
                 double* query_ms = nullptr) {
  const char* keys[] = {"host", "port", "user", "password", "dbname", nullptr};
  const char* values[] = {std::getenv("PGHOST"), std::getenv("PGPORT"), login.user.c_str(), login.password.c_str(),
                          database.c_str(), nullptr};
  auto t0 = Clock::now();
  PGconn* pg = PQconnectdbParams(keys, values, 0);
  bool ok = PQstatus(pg) == CONNECTION_OK;
  if (connect_ms != nullptr) *connect_ms = ms_since(t0);
  if (ok) {
    auto t1 = Clock::now();
    PGresult* res = PQexec(pg, sql);
    ok = PQresultStatus(res) == PGRES_TUPLES_OK || PQresultStatus(res) == PGRES_COMMAND_OK;
    PQclear(res);
    if (query_ms != nullptr) *query_ms = ms_since(t1);
  }
  if (!ok) std::fprintf(stderr, "libpq: %s", PQerrorMessage(pg));
  PQfinish(pg);
  return ok;
}

// The benchmark's login (both sides'): made when missing (no superuser, so that its sessions are kept), given a fresh
// password of its own for this run, and the rights on `layer` of the environment's login (when given) that an
// exclusive lock of it needs.
Login make_warm_login(const Login& admin, const std::string& database, const char* layer) {
  Login warm{"pelmar_bench_warm", ""};
  std::random_device random;
  char hex[33];
  for (int i = 0; i < 16; ++i) std::snprintf(hex + 2 * i, 3, "%02x", unsigned(random() & 0xff));
  warm.password = std::string("w") + hex;
  std::string sql = "DO $$ BEGIN CREATE ROLE pelmar_bench_warm LOGIN; EXCEPTION WHEN duplicate_object THEN NULL; "
                    "END $$; SET password_encryption = 'scram-sha-256'; ALTER ROLE pelmar_bench_warm LOGIN "
                    "NOSUPERUSER PASSWORD '" + warm.password + "'";
  if (layer != nullptr) {
    sql += "; GRANT USAGE ON SCHEMA \"" + admin.user + "\" TO pelmar_bench_warm; GRANT SELECT, INSERT, UPDATE, DELETE ON \"" + admin.user +
           "\".\"" + layer + "\" TO pelmar_bench_warm";
  }
  if (!libpq_round(admin, database, sql.c_str())) {
    std::fprintf(stderr, "connect_bench: cannot make the warm login\n");
    std::exit(1);
  }
  return warm;
}

// A libpq connect, a trivial query and the end.
bool libpq_once(const Login& login, const std::string& database) { return libpq_round(login, database, "select 1"); }

// A libpq connect followed by one advisory lock (taken and released by its statement), then the end.
bool libpq_with_lock(const Login& login, const std::string& database, double* connect_ms, double* lock_ms) {
  return libpq_round(login, database, "SELECT pg_advisory_xact_lock(4242)", connect_ms, lock_ms);
}

// The sessions the benchmark has seen, by process id: a start-up that gets one of them got a warm session.
class WarmSeen {
 public:
  // True when pid served an earlier client (a warm start-up); counts it either way.
  bool warm(int pid) {
    std::lock_guard<std::mutex> lock(mutex_);
    const bool seen = !pids_.insert(pid).second;
    ++(seen ? warm_ : cold_);
    return seen;
  }
  // Start-ups counted so far: warm ones and the others.
  std::pair<long, long> counts() {
    std::lock_guard<std::mutex> lock(mutex_);
    return {warm_, cold_};
  }

 private:
  std::mutex mutex_;
  std::set<int> pids_;
  long warm_ = 0, cold_ = 0;
};

struct Session {
  std::string port, nls, instance;
  Login login;
  WarmSeen* seen = nullptr;  // the warm login's sessions, counted
  // A session started up to its greeting, the time that took in *startup_ms when asked; with `seen`, *warm tells
  // whether it was a warm one. Null when the start-up fails.
  TZ_CONNECTION* start(bool* warm, double* startup_ms = nullptr) const {
    TZ_CONNECTION* conn = nullptr;
    TZ_EXTENDED_ERROR xerr{};
    auto t0 = Clock::now();
    int status = TZ_connection_create("127.0.0.1", port.c_str(), instance.c_str(), nls.c_str(), login.user.c_str(),
                                      login.password.c_str(), &conn, &xerr);
    if (startup_ms != nullptr) *startup_ms = ms_since(t0);
    if (status != 0) {
      std::fprintf(stderr, "connect failed (%d) %s\n", status, xerr.err_msg1);
      return nullptr;
    }
    const bool was_warm = seen != nullptr && seen->warm(TZ_connection_get_session_pid(conn));
    if (warm != nullptr) *warm = was_warm;
    return conn;
  }
  // A session started up to its greeting and ended (see start). False when the start-up fails.
  bool once(bool* warm = nullptr) const {
    TZ_CONNECTION* conn = start(warm);
    if (conn == nullptr) return false;
    TZ_connection_free(conn);
    return true;
  }
  // A session started up, its first lock taken (an area lock on `layer`) and freed, a second lock taken and freed,
  // then ended: the times of the start-up, of the first lock and of the second pair. False when a step fails.
  bool once_with_lock(const std::string& layer, int area, double* startup_ms, double* first_ms, double* later_ms,
                      bool* warm = nullptr) const {
    TZ_CONNECTION* conn = start(warm, startup_ms);
    if (conn == nullptr) return false;
    const double box[4] = {double(area % 100), 0, double(area % 100) + 10, 10};
    auto t1 = Clock::now();
    int rc = TZ_layer_lock_area(conn, layer.c_str(), "shape", TZ_LAYER_LOCK_EXCLUSIVE, box);
    *first_ms = ms_since(t1);
    if (rc == 0) rc = TZ_layer_free_lock(conn, layer.c_str(), "shape");
    auto t2 = Clock::now();
    if (rc == 0) rc = TZ_layer_lock_area(conn, layer.c_str(), "shape", TZ_LAYER_LOCK_EXCLUSIVE, box);
    if (rc == 0) rc = TZ_layer_free_lock(conn, layer.c_str(), "shape");
    *later_ms = ms_since(t2);
    if (rc != 0) std::fprintf(stderr, "area lock on %s: %d (%s)\n", layer.c_str(), rc, TZ_error_get_string(rc));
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

// `clients` threads each running `round` (given its thread's number) in a loop for `seconds`.
Rate rate(int clients, int seconds, const std::function<bool(int)>& round) {
  const CpuTicks c0 = cpu_ticks();
  std::atomic<long> done{0};
  std::atomic<bool> failed{false};
  auto t0 = Clock::now();
  auto until = t0 + std::chrono::seconds(seconds);
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i)
    threads.emplace_back([&, i] {
      while (Clock::now() < until && !failed) {
        if (!round(i)) {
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
  // This process's own time is taken before the wait below, whose reads of /proc are not a round's.
  const double client = client_bench::tree_ms(getpid());
  // The backends and sessions of the last rounds end after their clients: wait until they are reaped. Warm
  // sessions (and their backends) stay, their time counted as they go, so the wait sleeps rather than spin.
  auto until = Clock::now() + std::chrono::seconds(2);
  for (size_t i = 0; i < pids.size(); ++i)
    while (client_bench::children_of(pids[i]).size() > before[i] && Clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::vector<double> t1 = parts();
  t1[0] = client;
  for (size_t i = 0; i < t1.size(); ++i) t1[i] = (t1[i] - t0[i]) / double(rounds);
  return t1;
}

double sum(const std::vector<double>& v) {
  double s = 0;
  for (double x : v) s += x;
  return s;
}

// "  cold 12.3 ms (1.40x)": a figure beside its reference and their ratio.
std::string beside(double ours, double reference, const char* unit) {
  char text[96];
  std::snprintf(text, sizeof text, "%8.2f %s (%.2fx)", ours, unit, reference > 0 ? ours / reference : 0.0);
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  client_bench::Args args{argc, argv};
  if (!args.read("connect_bench <listener port> <database> [sessions [seconds [rounds [client counts, e.g. "
                 "1,4,8,16 [layer to lock]]]]]"))
    return 2;
  const std::string& database = args.database;
  const int sessions = int(args.whole(3, 100, 1)), seconds = int(args.whole(4, 5)), rounds = int(args.whole(5, 3, 1));
  const std::string count_list = args.word(6, "1,4,8,16");
  const char* lock_layer = args.word(7);
  const Login admin{client_bench::env("PGUSER"), client_bench::env("PGPASSWORD")};
  WarmSeen seen, cold_seen;
  Session warm;
  warm.port = args.port;
  warm.nls = database + ";UTF-8;en_US.UTF-8;en_US";
  warm.instance = *client_bench::env("PELMAR_BENCH_INSTANCE") != 0 ? client_bench::env("PELMAR_BENCH_INSTANCE") : "bench";
  warm.login = make_warm_login(admin, database, lock_layer);
  warm.seen = &seen;
  // The cold side: the same login through the listener that keeps no warm sessions.
  Session cold = warm;
  cold.seen = &cold_seen;
  std::istringstream cold_listener(client_bench::env("PELMAR_BENCH_COLD"));
  if (!(cold_listener >> cold.port >> cold.instance)) {
    std::fprintf(stderr, "connect_bench: PELMAR_BENCH_COLD=\"<port> <instance>\" is needed: a listener of the same "
                         "database started while the instance keeps no warm sessions (WARMSESSIONS 0), for the cold "
                         "start-ups (scripts/bench starts one)\n");
    return 2;
  }
  std::printf("load average at the start: %s; login %s (no superuser), warm through instance %s, cold through "
              "instance %s (no warm sessions kept)\n",
              client_bench::load_average().c_str(), warm.login.user.c_str(), warm.instance.c_str(),
              cold.instance.c_str());
  // Its first start-up leaves the warm login's first session in the pool.
  if (!warm.once()) return 1;

  // One at a time, the three sides taking turns in the order that turns with each start-up.
  std::vector<double> greet_cold, greet_warm, bare;
  for (int i = 0; i < sessions; ++i) {
    for (int k = 0; k < 3; ++k) {
      const int side = (i + k) % 3;
      auto t0 = Clock::now();
      bool ok = true, was_warm = false;
      if (side == 0) ok = cold.once();
      if (side == 1) ok = warm.once(&was_warm);
      if (side == 2) ok = libpq_once(admin, database);
      if (!ok) return 1;
      const double ms = ms_since(t0);
      if (side == 0) greet_cold.push_back(ms);
      if (side == 1 && was_warm) greet_warm.push_back(ms);
      if (side == 2) bare.push_back(ms);
    }
  }
  const double b = median(bare);
  std::printf("one start-up at a time, %d of each side (medians; goal <= 1.2x a libpq connect and select 1):\n",
              sessions);
  std::printf("  cold (a login's first) connect-to-greeting: %s  (%ld of %d start-ups found a kept session)\n",
              beside(median(greet_cold), b, "ms").c_str(), cold_seen.counts().first, sessions);
  std::printf("  warm (its login's session kept)           : %s  (%zu of %d start-ups found a warm session)\n",
              beside(median(greet_warm), b, "ms").c_str(), greet_warm.size(), sessions);
  std::printf("  libpq connect, select 1, finish           : %8.2f ms\n", b);

  if (const std::vector<long> pids = client_bench::bench_pids(); !pids.empty()) {
    // Two halves per side, in the order cold, warm, libpq, libpq, warm, cold, each side's halves averaged.
    const int half = std::max(1, sessions / 2);
    auto cold_once = [&] { return cold.once(); };
    auto warm_once = [&] { return warm.once(); };
    auto libpq = [&] { return libpq_once(admin, database); };
    std::vector<double> c1 = tree_ms_per_round(pids, half, cold_once), w1 = tree_ms_per_round(pids, half, warm_once);
    std::vector<double> l1 = tree_ms_per_round(pids, half, libpq), l2 = tree_ms_per_round(pids, half, libpq);
    std::vector<double> w2 = tree_ms_per_round(pids, half, warm_once), c2 = tree_ms_per_round(pids, half, cold_once);
    if (c1.empty() || w1.empty() || l1.empty() || l2.empty() || w2.empty() || c2.empty()) return 1;
    auto split = [](const std::vector<double>& x, const std::vector<double>& y) {
      std::string text;
      for (size_t k = 0; k < x.size(); ++k) text += (text.empty() ? "" : " + ") + std::to_string(int((x[k] + y[k]) / 2 + 0.5));
      return text;
    };
    const double cold_ms = (sum(c1) + sum(c2)) / 2, warm_ms = (sum(w1) + sum(w2)) / 2, libpq_ms = (sum(l1) + sum(l2)) / 2;
    std::printf("processor time per start-up, %d one at a time per side in two halves (client + listener's tree + "
                "postmaster's tree%s):\n", 2 * half, pids.size() > 2 ? " + the cold listener's tree" : "");
    std::printf("  cold %7.1f ms (%s), warm %7.1f ms (%s), libpq connect %7.1f ms (%s)\n", cold_ms,
                split(c1, c2).c_str(), warm_ms, split(w1, w2).c_str(), libpq_ms, split(l1, l2).c_str());
  }
  if (lock_layer != nullptr) {
    // A start-up and its first lock, cold and warm, beside a libpq connect and one advisory lock, taking turns.
    const std::string their_layer = admin.user + "." + lock_layer;
    struct Side {
      std::vector<double> start, first, later, total;
    } sides[2];
    std::vector<double> t_connect, t_lock, t_sum;
    for (int i = 0; i < sessions; ++i) {
      for (int k = 0; k < 3; ++k) {
        const int side = (i + k) % 3;
        double a = 0, b2 = 0, c = 0;
        bool was_warm = false;
        if (side == 2) {
          if (!libpq_with_lock(admin, database, &a, &b2)) return 1;
          t_connect.push_back(a);
          t_lock.push_back(b2);
          t_sum.push_back(a + b2);
          continue;
        }
        const bool ok = (side == 0 ? cold : warm).once_with_lock(their_layer, i, &a, &b2, &c, &was_warm);
        if (!ok) return 1;
        if (side == 1 && !was_warm) continue;
        sides[side].start.push_back(a);
        sides[side].first.push_back(b2);
        sides[side].later.push_back(c);
        sides[side].total.push_back(a + b2);
      }
    }
    const double t = median(t_sum);
    std::printf("a start-up and its first lock, one at a time, %d of each side (medians; goal <= 1.5x a libpq connect "
                "and an advisory lock):\n", sessions);
    const char* names[2] = {"cold", "warm"};
    for (int k = 0; k < 2; ++k) {
      std::printf("  %s start-up then an area lock: %s  (start-up %.2f, first lock %.2f; a later lock and free "
                  "%.2f; %zu samples)\n",
                  names[k], beside(median(sides[k].total), t, "ms").c_str(), median(sides[k].start),
                  median(sides[k].first), median(sides[k].later), sides[k].total.size());
    }
    std::printf("  libpq connect then an advisory lock: %8.2f ms  (connect %.2f, lock %.2f)\n", t, median(t_connect),
                median(t_lock));
    std::fflush(stdout);
  }
  if (seconds <= 0) return 0;

  // Start-ups per second from each count of client threads, cold and warm, beside libpq connects from as many
  // threads, each for `seconds` per round; the side that goes first turns with the count and the round.
  const std::vector<int> counts = parse_counts(count_list);
  if (counts.empty()) {
    std::fprintf(stderr, "connect_bench: bad client counts \"%s\"\n", count_list.c_str());
    return 2;
  }
  std::vector<std::vector<Rate>> rates[3];
  for (auto& r : rates) r.resize(counts.size());
  std::vector<long> warm_found(counts.size()), warm_all(counts.size());
  std::printf("clients in a loop, %d s per side and count, %d rounds (load average at the start: %s)\n", seconds,
              rounds, client_bench::load_average().c_str());
  std::fflush(stdout);
  for (int round = 0; round < rounds; ++round) {
    for (size_t c = 0; c < counts.size(); ++c) {
      for (int k = 0; k < 3; ++k) {
        const int side = (round + int(c) + k) % 3;
        const auto before = seen.counts();
        const Rate r = side == 0   ? rate(counts[c], seconds, [&](int) { return cold.once(); })
                       : side == 1 ? rate(counts[c], seconds, [&](int) { return warm.once(); })
                                   : rate(counts[c], seconds, [&](int) { return libpq_once(admin, database); });
        if (r.per_second < 0) return 1;
        rates[side][c].push_back(r);
        if (side == 1) {
          const auto after = seen.counts();
          warm_found[c] += after.first - before.first;
          warm_all[c] += after.first - before.first + after.second - before.second;
        }
      }
    }
  }
  std::printf("medians over the rounds (processors busy, their time per start-up; load average now %s; goal >= 0.8x):\n",
              client_bench::load_average().c_str());
  std::printf("  %7s  %10s %17s %6s  %10s %17s %6s %6s  %10s %17s\n", "clients", "cold/s", "(busy, ms each)", "ratio",
              "warm/s", "(busy, ms each)", "ratio", "warm%", "libpq/s", "(busy, ms each)");
  for (size_t c = 0; c < counts.size(); ++c) {
    const Rate o = median_rate(rates[0][c]), w = median_rate(rates[1][c]), t = median_rate(rates[2][c]);
    const double share = warm_all[c] > 0 ? 100.0 * double(warm_found[c]) / double(warm_all[c]) : 0.0;
    std::printf("  %7d  %10.1f (%3.0f%%, %6.1f ms) %6.2f  %10.1f (%3.0f%%, %6.1f ms) %6.2f %5.0f%%  %10.1f (%3.0f%%, "
                "%6.1f ms)\n",
                counts[c], o.per_second, o.busy_percent, o.cpu_ms, t.per_second > 0 ? o.per_second / t.per_second : 0.0,
                w.per_second, w.busy_percent, w.cpu_ms, t.per_second > 0 ? w.per_second / t.per_second : 0.0, share,
                t.per_second, t.busy_percent, t.cpu_ms);
  }
  std::printf("  ratio = start-ups / libpq connects (each a median over the rounds); warm%% = the warm side's start-ups "
              "that found a warm session\n");

  // Two listeners on one database beside one: the aggregate warm start-up rate of as many clients, split over the
  // two, each round in the order that alternates.
  const char* second = std::getenv("PELMAR_BENCH_SECOND");
  if (second != nullptr && *second != 0) {
    std::istringstream in(second);
    Session other = warm;
    in >> other.port >> other.instance;
    const int clients = std::min(8, *std::max_element(counts.begin(), counts.end()));
    if (!other.once()) return 1;  // its pool's first session
    std::vector<double> one, two;
    for (int round = 0; round < rounds; ++round) {
      for (int k = 0; k < 2; ++k) {
        const bool both = (round + k) % 2 == 1;
        const Rate r = rate(clients, seconds, [&](int i) { return (both && i % 2 == 1 ? other : warm).once(); });
        if (r.per_second < 0) return 1;
        (both ? two : one).push_back(r.per_second);
      }
    }
    const double o = median(one), t2 = median(two);
    std::printf("two listeners on one database, %d clients (warm login), medians of %d rounds (load average now %s):\n",
                clients, rounds, client_bench::load_average().c_str());
    std::printf("  one listener: %8.1f start-ups/s; two listeners (clients split): %8.1f start-ups/s; two / one %.2f\n",
                o, t2, o > 0 ? t2 / o : 0.0);
  }
  return 0;
}
