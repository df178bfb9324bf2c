// client_query_bench.cpp: clients reading layers through sessions' query streams beside libpq's single-row mode
// reading the same rows (binary results, ST_AsBinary) in the same run, as ratios, the reference under each of the
// reference settings: every feature of a points layer (id, name, point, a 100-byte value) and of a polygons
// layer (id, name, a polygon of 20 vertices, a double) at 200,000 and at 1,000,000 rows, eight clients reading
// the 200,000 and the 1,000,000 polygons at once beside eight libpq readers (aggregate rows/s), and the features
// of a squares layer that an intersects filter keeps (a tenth) beside PostGIS's ST_Intersects query.
//   client_query_bench <listener port> <database> <points 200k> <points 1M> <polygons 200k> <polygons 1M>
//                      <squares> [repetitions]
// With PELMAR_BENCH_SECOND="<port> <instance>" (a second listener on the same database, as on a second host), the
// eight readers of the 1,000,000 polygons also read four through each listener, beside the eight through one.
// The tables are made by `pelmar_demo make-layer`; the clients ask for larger buffers than the default, as a
// program reading whole layers does. The 1,000,000-row cases of one client run once, the others `repetitions`
// times (medians; the eight-client ones at least three), the side that reads first changing from run to run.
// With PELMAR_BENCH_PIDS="<listener pid> <postmaster pid> [<second listener pid>]" it prints beside each case the
// processor time per 1,000 rows of each side over its timed reads (means over the runs): the client (this process
// and the readers it forks), the sessions (the listeners' trees) and the database backends (the postmaster's
// tree), and the ratio of the totals. Wall time moves with what else the machine runs; what each row costs in
// processor time does not.
#include <libpq-fe.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "client_bench_support.h"
#include "hx/hx.h"
#include "hx/hx_relations.h"
#include "reference_settings.h"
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

// Buffers of 64-256 KiB with up to 5000 objects, pool of 3.
const int32_t kSpec[10] = {65536, 262144, 5000, 0, 0, 0, 0, 0, 3, 0};

struct Layer {
  const char* table;
  bool points;    // points carry a 100-byte value, polygons a double
  bool filtered;  // under the intersects filter
};

// Processor time (ms) of the processes that take part in a read.
struct Cpu {
  double client = 0, sessions = 0, backends = 0;
  double total() const { return client + sessions + backends; }
  Cpu& operator+=(const Cpu& o) {
    client += o.client, sessions += o.sessions, backends += o.backends;
    return *this;
  }
};

const std::vector<long> kPids = client_bench::bench_pids();

Cpu cpu_now() {
  const std::multimap<long, long> all = client_bench::processes_by_parent();
  Cpu c;
  c.client = client_bench::tree_ms(getpid(), all);
  if (kPids.size() >= 2) {
    c.sessions = client_bench::tree_ms(kPids[0], all);
    c.backends = client_bench::tree_ms(kPids[1], all);
  }
  if (kPids.size() >= 3) c.sessions += client_bench::tree_ms(kPids[2], all);
  return c;
}

Cpu since(const Cpu& c0) {
  const Cpu c1 = cpu_now();
  return {c1.client - c0.client, c1.sessions - c0.sessions, c1.backends - c0.backends};
}

struct Read {
  double ms = -1;
  long rows = 0;
  long sum = 0;  // a checksum of what was read, so nothing is optimised away
  Cpu cpu;       // spent over the read
};

// Reads every row of the layer through the session, each value taken as a client takes it.
Read read_session(TZ_CONNECTION* conn, const Layer& l) {
  Read out;
  TZ_STREAM* stream = nullptr;
  if (TZ_stream_create(conn, &stream) != 0) return out;
  _TZ_QueryInfo* q = nullptr;
  TZ_queryinfo_create(&q);
  const char* tables[] = {l.table};
  const char* columns[] = {"objectid", "name", "shape", "val"};
  TZ_queryinfo_set_tables(q, 1, tables);
  TZ_queryinfo_set_columns(q, l.filtered ? 3 : 4, columns);
  auto t0 = Clock::now();
  int rc = TZ_stream_query_with_info(stream, q);
  HxCoordRef* cr = nullptr;
  HxShape* box = nullptr;
  if (rc == 0 && l.filtered) {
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
    out.sum += id + name[0] + shape.numofpts;
    if (!l.filtered && l.points) {
      const void* data = nullptr;
      int32_t len = 0;
      TZ_stream_get_blob(stream, 4, &data, &len);
      out.sum += len;
    } else if (!l.filtered) {
      double v = 0;
      TZ_stream_get_double(stream, 4, &v);
      out.sum += long(v);
    }
    ++out.rows;
  }
  if (rc == TZE_FINISHED) out.ms = ms_since(t0);
  else std::fprintf(stderr, "session read of %s: %d (%s)\n", l.table, rc, TZ_error_get_string(rc));
  HxsShapeClear(&shape);
  HxShapeFree(box);
  HxCoordRefFree(cr);
  TZ_queryinfo_free(q);
  TZ_stream_free(stream);
  return out;
}

// The same rows through libpq in single-row mode, binary, every value touched.
Read read_libpq(PGconn* pg, const Layer& l) {
  Read out;
  std::string sql = std::string("SELECT objectid, name, ST_AsBinary(shape)") + (l.filtered ? "" : ", val") +
                    " FROM \"" + env("PGUSER") + "\".\"" + l.table + "\"";
  if (l.filtered) {
    char where[160];
    std::snprintf(where, sizeof where, " WHERE ST_Intersects(shape, ST_MakeEnvelope(%g, %g, %g, %g, 3857))",
                  kTenth.minx, kTenth.miny, kTenth.maxx, kTenth.maxy);
    sql += where;
  }
  auto t0 = Clock::now();
  if (client_bench::read_single_rows(pg, sql, &out.rows, &out.sum)) out.ms = ms_since(t0);
  return out;
}

// A listener the readers connect through: its port and instance (empty: the environment's).
struct Listener {
  std::string port, instance;
};

// `clients` processes read the layer at once, each on a connection of its own (a session through the listeners,
// taken in turn, or libpq under reference setting `setting`) made before the clock starts; the time from the
// start signal to the last reader's end, and the rows all read (-1 rows when a reader failed).
Read read_concurrently(const std::vector<Listener>& listeners, const std::string& database, const Layer& l,
                       int clients, int setting) {
  Read out;
  int ready[2], go[2], done[2];
  if (pipe(ready) != 0 || pipe(go) != 0 || pipe(done) != 0) return out;
  std::fflush(nullptr);
  std::vector<pid_t> kids;
  for (int i = 0; i < clients; ++i) {
    pid_t pid = fork();
    if (pid < 0) break;
    if (pid > 0) {
      kids.push_back(pid);
      continue;
    }
    close(ready[0]);
    close(go[1]);
    close(done[0]);
    TZ_CONNECTION* conn = nullptr;
    PGconn* pg = nullptr;
    bool ok = true;
    if (setting < 0) {
      const Listener& via = listeners[size_t(i) % listeners.size()];
      conn = client_bench::open_session(via.port, database, kSpec, via.instance.c_str());
    }
    else ok = bench_settings::apply(pg = client_bench::open_libpq(database), setting);
    char c = ok ? 1 : 0;
    if (write(ready[1], &c, 1) != 1) _exit(1);
    close(ready[1]);  // a reader that ends before this point is seen as the pipe's end
    while (read(go[0], &c, 1) < 0 && errno == EINTR) {
    }
    Read r = ok ? (setting < 0 ? read_session(conn, l) : read_libpq(pg, l)) : Read{};
    long rows = r.ms < 0 ? -1 : r.rows;
    if (write(done[1], &rows, sizeof rows) != ssize_t(sizeof rows)) _exit(1);
    if (pg != nullptr) PQfinish(pg);
    if (conn != nullptr) TZ_connection_free(conn);
    _exit(0);
  }
  close(ready[1]);
  close(go[0]);
  close(done[1]);
  bool ok = int(kids.size()) == clients;
  for (size_t i = 0; i < kids.size(); ++i) {
    char c = 0;
    if (read(ready[0], &c, 1) != 1 || c != 1) ok = false;
  }
  const Cpu c0 = cpu_now();
  auto t0 = Clock::now();
  close(go[1]);  // every reader starts on the end of this pipe
  for (size_t i = 0; ok && i < kids.size(); ++i) {
    long rows = -1;
    if (read(done[0], &rows, sizeof rows) != ssize_t(sizeof rows) || rows < 0) ok = false;
    else out.rows += rows;
  }
  if (ok) out.ms = ms_since(t0);
  out.cpu = since(c0);  // before the readers are reaped: an ended reader's time stays readable until then
  for (pid_t pid : kids) {
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) out.ms = -1;
  }
  close(ready[0]);
  close(done[0]);
  if (out.ms < 0) out.rows = -1;
  return out;
}

// One side of a case through sessions: what it is, its times and its processor time over its runs.
struct SessionSide {
  std::string name;
  std::vector<double> ms;
  Cpu cpu;
};

// `all_rows` were read by each side over its runs, spending each side's processor time. With several clients,
// the aggregate rows/s of each side (`rows` read by each client) are printed too.
void report(const char* what, long rows, int clients, int runs, const std::vector<SessionSide>& sessions,
            const std::vector<double> (&pq)[bench_settings::kCount], long all_rows,
            const Cpu (&pq_cpu)[bench_settings::kCount]) {
  const long total_rows = rows * std::max(1, clients);
  std::printf("%s: %ld rows%s, %s%d run%s (%s load)\n", what, rows, clients > 1 ? " each" : "",
              runs > 1 ? "medians of " : "", runs, runs > 1 ? "s (sides alternating)" : "", client_bench::load_average().c_str());
  auto rate = [&](double ms) { return ms > 0 ? double(total_rows) / ms / 1000 : 0.0; };
  const double s = median(sessions[0].ms);
  for (const SessionSide& side : sessions) {
    const double m = median(side.ms);
    std::printf("  %-45s %9.1f ms  %6.2f M rows/s%s", (side.name + ":").c_str(), m, rate(m),
                clients > 1 ? " (aggregate)" : "");
    if (&side != &sessions[0] && m > 0) std::printf("  %.2fx the rows/s of %s", s / m, sessions[0].name.c_str());
    std::printf("\n");
  }
  for (int k = 0; k < bench_settings::kCount; ++k) {
    const double p = median(pq[k]);
    std::printf("  libpq single-row mode, %-43s %9.1f ms  %6.2f M rows/s  ratio (session rows/s / libpq rows/s)",
                (std::string(bench_settings::kSettings[k].name) + ":").c_str(), p, rate(p));
    for (const SessionSide& side : sessions) {
      const double m = median(side.ms);
      std::printf(" %.2fx", m > 0 ? p / m : 0.0);
    }
    std::printf("\n");
  }
  if (kPids.size() >= 2 && all_rows > 0) {
    const double per = 1000.0 / double(all_rows);
    auto line = [per](const std::string& side, const Cpu& c) {
      std::printf("    %-66s %7.3f + %7.3f + %7.3f = %7.3f", (side + ":").c_str(), c.client * per,
                  c.sessions * per, c.backends * per, c.total() * per);
    };
    std::printf("  processor time per 1,000 rows, ms (client + sessions + backends = total):\n");
    for (const SessionSide& side : sessions) {
      line(side.name, side.cpu);
      std::printf("\n");
    }
    const Cpu& session_cpu = sessions[0].cpu;
    for (int k = 0; k < bench_settings::kCount; ++k) {
      const double p = median(pq[k]);
      line(std::string("libpq single-row mode, ") + bench_settings::kSettings[k].name, pq_cpu[k]);
      std::printf("  ratio (libpq total / session total) %.2fx, wall %.2fx\n",
                  session_cpu.total() > 0 ? pq_cpu[k].total() / session_cpu.total() : 0.0, s > 0 ? p / s : 0.0);
    }
  }
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  client_bench::Args args{argc, argv};
  if (!args.read("client_query_bench <listener port> <database> <points 200k> <points 1M> <polygons 200k> "
                 "<polygons 1M> <squares> [reps]", 8))
    return 2;
  const std::string &port = args.port, &database = args.database;
  const int reps = int(args.whole(8, 5, 1));
  const std::vector<Listener> one{{port, ""}};
  std::vector<Listener> two;
  if (const char* second = std::getenv("PELMAR_BENCH_SECOND"); second != nullptr && *second != 0) {
    Listener other;
    std::istringstream(second) >> other.port >> other.instance;
    if (!other.port.empty()) two = {{port, ""}, other};
  }
  TZ_CONNECTION* conn = client_bench::open_session(port, database, kSpec);
  PGconn* pg = client_bench::open_libpq(database);
  struct Case {
    const char* what;
    Layer layer;
    int runs;
    int clients;       // 0: this process alone, on its connections
    bool two_too;      // the clients also read through two listeners, half through each
  };
  const int clients_runs = std::max(reps, 3);
  const Case cases[] = {
      {"every feature of the points layer (id, name, point, 100-byte value)", {argv[3], true, false}, reps, 0, false},
      {"every feature of the polygons layer (id, name, 20-vertex polygon, double)", {argv[5], false, false}, reps, 0,
       false},
      {"eight clients at once, each reading every feature of the polygons layer", {argv[5], false, false},
       clients_runs, 8, false},
      {"every feature of the 1,000,000-point layer", {argv[4], true, false}, 1, 0, false},
      {"every feature of the 1,000,000-polygon layer", {argv[6], false, false}, 1, 0, false},
      {"eight clients at once, each reading every feature of the 1,000,000-polygon layer", {argv[6], false, false},
       clients_runs, 8, true},
      {"features of the squares layer an intersects filter keeps", {argv[7], false, true}, reps, 0, false},
  };
  int status = 0;
  for (const Case& c : cases) {
    std::vector<SessionSide> sides{{c.clients > 0 ? "eight sessions through one listener" : "through the session's "
                                                                                             "query stream",
                                    {}, {}}};
    if (c.two_too && !two.empty()) sides.push_back({"four sessions through each of two listeners", {}, {}});
    std::vector<double> p[bench_settings::kCount];
    Cpu p_cpu[bench_settings::kCount];
    long rows = -1, all_rows = 0;
    // One untimed read of the layer by each side first: the first read after a layer is made or the server
    // started pays for setting the rows' hint bits and filling the caches, and would fall on whichever side's
    // run comes first.
    if (c.clients == 0 && (read_libpq(pg, c.layer).ms < 0 || read_session(conn, c.layer).ms < 0)) {
      std::fprintf(stderr, "%s: the warm-up read failed\n", c.what);
      status = 1;
      break;
    }
    for (int i = 0; i < c.runs && status == 0; ++i) {
      std::vector<Read> a(sides.size());
      Read b[bench_settings::kCount];
      auto ours = [&](size_t side) {
        if (c.clients > 0) {
          a[side] = read_concurrently(side == 0 ? one : two, database, c.layer, c.clients, -1);
        } else {
          const Cpu c0 = cpu_now();
          a[side] = read_session(conn, c.layer);
          a[side].cpu = since(c0);
        }
      };
      auto theirs = [&] {
        for (int k = 0; k < bench_settings::kCount; ++k) {
          if (c.clients > 0) {
            b[k] = read_concurrently(one, database, c.layer, c.clients, k);
          } else if (bench_settings::apply(pg, k)) {
            const Cpu c0 = cpu_now();
            b[k] = read_libpq(pg, c.layer);
            b[k].cpu = since(c0);
          }
        }
      };
      // The side that reads first changes from run to run: the sides (each session side, then the reference)
      // in turn from the run's number on, so that over as many runs as sides each goes first once.
      const size_t n = sides.size() + 1;
      for (size_t j = 0; j < n; ++j) {
        const size_t side = (size_t(i) + j) % n;
        if (side == sides.size()) theirs();
        else ours(side);
      }
      for (size_t k = 0; k < sides.size(); ++k) {
        if (a[k].ms < 0 || a[k].rows != a[0].rows) {
          std::fprintf(stderr, "%s: %s read %ld rows, %s %ld\n", c.what, sides[k].name.c_str(), a[k].rows,
                       sides[0].name.c_str(), a[0].rows);
          status = 1;
        }
        sides[k].ms.push_back(a[k].ms);
        sides[k].cpu += a[k].cpu;
      }
      for (int k = 0; k < bench_settings::kCount && status == 0; ++k) {
        if (b[k].ms < 0 || a[0].rows != b[k].rows) {
          std::fprintf(stderr, "%s: session %ld rows, libpq %ld rows\n", c.what, a[0].rows, b[k].rows);
          status = 1;
          break;
        }
        p[k].push_back(b[k].ms);
        p_cpu[k] += b[k].cpu;
      }
      rows = c.clients > 0 ? a[0].rows / c.clients : a[0].rows;
      all_rows += a[0].rows;
    }
    if (status != 0) break;
    report(c.what, rows, c.clients, c.runs, sides, p, all_rows, p_cpu);
  }
  PQfinish(pg);
  TZ_connection_free(conn);
  return status;
}
