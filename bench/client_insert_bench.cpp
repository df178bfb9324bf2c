// client_insert_bench.cpp: a client loading 200,000 features into a layer through a session's buffered insert
// stream, beside libpq's COPY ... FROM STDIN (FORMAT binary) of the same rows in the same run, as a ratio: points
// (id, name, point, a 100-byte value) and polygons (id, name, a 20-vertex polygon, a double). The session's row
// ids come from the table's registered ranges (request 83). Then the polygons as a fresh session's first load and
// a later one on the same session, beside a fresh libpq connection's first COPY and a later one ("first" after the
// polygons' table runs this case alone).
//   client_insert_bench <listener port> <database> <points table> [rows [repetitions [polygons table [first]]]]
// The tables are made (empty) by `pelmar_demo make-layer` (kinds points and rings); each run empties them first.
// The client holds its features before the clock starts (shapes made and checked, as a loading program has them)
// and encodes each inside it, as the reference encodes each row's EWKB. The client asks for larger buffers than
// the default, as a loading program does.
#include <libpq-fe.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "client_bench_support.h"
#include "reference_settings.h"
#include "hx/hx.h"
#include "tze/tze_client.h"
#include "tze/tze_errors.h"
#include "tze/tze_rows.h"
#include "tze/tze_shape.h"

namespace {

using client_bench::Clock;
using client_bench::env;
using client_bench::median;
using client_bench::ms_since;

double px(int i) { return (i % 1000) * 10 + 0.5; }
double py(int i) { return (i / 1000) * 10 + 0.5; }

std::string value_of(int i) { return std::string(100, char('a' + i % 26)); }

constexpr int kRingPoints = 20;  // 19 around a circle in the feature's cell, and the closing one

// Vertex k of feature i's polygon, counter-clockwise as a shell is stored.
HxPoint ring_point(int i, int k) {
  const double a = 2 * M_PI * (k % (kRingPoints - 1)) / (kRingPoints - 1);
  return {(i % 1000) * 10 + 4 + 4 * std::cos(a), (i / 1000) * 10 + 4 + 4 * std::sin(a)};
}

// The features of one kind as the client holds them.
struct Features {
  bool rings = false;
  std::vector<HxShape> shape;

  Features(bool polygons, int rows, HxCoordRef* cr) : rings(polygons), shape(size_t(rows)) {
    std::vector<HxPoint> pts(kRingPoints);
    for (int i = 1; i <= rows; ++i) {
      HxShape& s = shape[size_t(i - 1)];
      int rc = HxsShapeInit(&s, cr);
      if (rc == 0 && rings) {
        for (int k = 0; k < kRingPoints; ++k) pts[size_t(k)] = ring_point(i, k);
        rc = HxShapeGeneratePolygon(kRingPoints, 1, nullptr, pts.data(), nullptr, nullptr, &s);
      } else if (rc == 0) {
        HxPoint p{px(i), py(i)};
        rc = HxShapeGeneratePoint(1, &p, nullptr, nullptr, &s);
      }
      if (rc != 0) {
        std::fprintf(stderr, "shape %d: %d\n", i, rc);
        std::exit(1);
      }
    }
  }
  ~Features() {
    for (HxShape& s : shape) HxsShapeClear(&s);
  }
};

bool exec(PGconn* pg, const std::string& sql) {
  PGresult* r = PQexec(pg, sql.c_str());
  bool ok = PQresultStatus(r) == PGRES_COMMAND_OK || PQresultStatus(r) == PGRES_TUPLES_OK;
  if (!ok) std::fprintf(stderr, "libpq: %s", PQerrorMessage(pg));
  PQclear(r);
  return ok;
}

long count_rows(PGconn* pg, const std::string& table) {
  PGresult* r = PQexec(pg, ("SELECT count(*) FROM " + table).c_str());
  long n = PQresultStatus(r) == PGRES_TUPLES_OK ? std::atol(PQgetvalue(r, 0, 0)) : -1;
  PQclear(r);
  return n;
}

// Every row through the session: set up, buffered mode, one execute per row, the flush. With `in_transaction`
// the load runs inside a user transaction that the client starts and commits (the caller has set the
// connection's autocommit interval to 0, so the session commits at the transaction's end only).
double load_session(TZ_CONNECTION* conn, const char* table, Features& f, bool in_transaction = false) {
  TZ_STREAM* s = nullptr;
  const char* cols[] = {"name", "shape", "val"};
  const int rows = int(f.shape.size());
  auto t0 = Clock::now();
  int rc = in_transaction ? TZ_connection_start_transaction(conn) : 0;
  if (rc == 0) rc = TZ_stream_create(conn, &s);
  if (rc == 0) rc = TZ_stream_insert_table(s, table, 3, cols);
  if (rc == 0) rc = TZ_stream_set_write_mode(s, 1);
  std::u16string name;
  std::string bytes;
  for (int i = 1; rc == 0 && i <= rows; ++i) {
    name = u"f";
    for (char c : std::to_string(i)) name += char16_t(c);
    HxShape& shape = f.shape[size_t(i - 1)];
    rc = TZS_feature_compress(&shape, 0);
    if (rc == 0) rc = TZ_stream_set_value(s, 1, name.c_str());
    if (rc == 0) rc = TZ_stream_set_value(s, 2, &shape);
    if (f.rings) {
      const double val = i * 0.5;
      if (rc == 0) rc = TZ_stream_set_value(s, 3, &val);
    } else {
      bytes = value_of(i);
      _TZ_LargeObject lob{100, 100, reinterpret_cast<unsigned char*>(bytes.data())};
      if (rc == 0) rc = TZ_stream_set_value(s, 3, &lob);
    }
    if (rc == 0) rc = TZ_stream_execute_insert(s);
  }
  if (rc == 0) rc = TZ_stream_flush_buffered_writes(s);
  if (rc == 0) rc = TZ_stream_close(s, 1);
  if (rc == 0 && in_transaction) rc = TZ_connection_commit_transaction(conn);
  double ms = ms_since(t0);
  if (rc != 0) {
    TZ_EXTENDED_ERROR xe{};
    TZ_stream_get_ext_error(s, &xe);
    std::fprintf(stderr, "session load: %d (%s) %s\n", rc, TZ_error_get_string(rc), xe.err_msg1);
    if (in_transaction) TZ_connection_rollback_transaction(conn);
    ms = -1;
  }
  TZ_stream_free(s);
  return ms;
}

void put16(std::string& b, int16_t v) {
  b += char(uint16_t(v) >> 8);
  b += char(v & 0xFF);
}
void put32(std::string& b, int32_t v) {
  for (int k = 3; k >= 0; --k) b += char((uint32_t(v) >> (8 * k)) & 0xFF);
}

void put64(std::string& b, double v) {
  uint64_t u;
  std::memcpy(&u, &v, 8);
  for (int k = 7; k >= 0; --k) b += char((u >> (8 * k)) & 0xFF);
}

// Row i as a binary COPY tuple, encoded here (the shape as EWKB with its srid).
void encode_row(std::string& b, int i, bool rings) {
  put16(b, 4);
  put32(b, 4);
  put32(b, i);
  const std::string name = "f" + std::to_string(i);
  put32(b, int32_t(name.size()));
  b += name;
  const uint32_t srid = 3857;
  if (rings) {
    // Little-endian polygon with an srid: one ring of kRingPoints points.
    const uint32_t head[4] = {0x20000003u, srid, 1, kRingPoints};
    put32(b, int32_t(1 + sizeof head + kRingPoints * 16));
    b += '\1';
    b.append(reinterpret_cast<const char*>(head), sizeof head);
    for (int k = 0; k < kRingPoints; ++k) {
      const HxPoint p = ring_point(i, k);
      b.append(reinterpret_cast<const char*>(&p.x), 8);
      b.append(reinterpret_cast<const char*>(&p.y), 8);
    }
    put32(b, 8);
    put64(b, i * 0.5);
  } else {
    unsigned char ewkb[25] = {1, 1, 0, 0, 0x20};  // little-endian point with an srid
    const double xy[2] = {px(i), py(i)};
    std::memcpy(ewkb + 5, &srid, 4);
    std::memcpy(ewkb + 9, xy, 16);
    put32(b, 25);
    b.append(reinterpret_cast<const char*>(ewkb), 25);
    put32(b, 100);
    b += value_of(i);
  }
}

void copy_header(std::string& b) {
  b.assign("PGCOPY\n\377\r\n\0", 11);
  put32(b, 0);
  put32(b, 0);
}

// Sends `head` (a query whose COPY reads from the client) and waits until the server takes the COPY's data.
bool open_copy(PGconn* pg, const std::string& head) {
  PGresult* r = nullptr;
  bool ok = PQsendQuery(pg, head.c_str()) == 1;
  while (ok && (r = PQgetResult(pg)) != nullptr && PQresultStatus(r) != PGRES_COPY_IN) {
    ok = PQresultStatus(r) == PGRES_COMMAND_OK;
    PQclear(r);
  }
  ok = ok && r != nullptr;
  PQclear(r);
  return ok;
}

// The results after a COPY's data: the COPY's, then those of the statements behind it.
bool copy_results(PGconn* pg, bool ok) {
  for (PGresult* r; (r = PQgetResult(pg)) != nullptr;) {
    ok = ok && PQresultStatus(r) == PGRES_COMMAND_OK;
    PQclear(r);
  }
  if (!ok) std::fprintf(stderr, "COPY: %s", PQerrorMessage(pg));
  return ok;
}

// The rows through one binary COPY, each row encoded here and sent in 256 KiB pieces.
double load_copy(PGconn* pg, const std::string& table, int rows, bool rings) {
  auto t0 = Clock::now();
  bool ok = open_copy(pg, "COPY " + table + " (objectid, name, shape, val) FROM STDIN (FORMAT binary)");
  std::string b;
  copy_header(b);
  for (int i = 1; ok && i <= rows; ++i) {
    encode_row(b, i, rings);
    if (b.size() >= 262144) {
      ok = PQputCopyData(pg, b.data(), int(b.size())) == 1;
      b.clear();
    }
  }
  put16(b, -1);
  if (ok) ok = PQputCopyData(pg, b.data(), int(b.size())) == 1 && PQputCopyEnd(pg, nullptr) == 1;
  return copy_results(pg, ok) ? ms_since(t0) : -1;
}

// The rows through one committed COPY per `interval` rows, as a session commits a load at its connection's
// autocommit interval. As the session does, the next batch is encoded while the server takes in the last one.
double load_copy_batches(PGconn* pg, const std::string& table, int rows, bool rings, int interval) {
  auto t0 = Clock::now();
  const std::string head = "BEGIN; COPY " + table + " (objectid, name, shape, val) FROM STDIN (FORMAT binary); COMMIT";
  auto encode = [&](std::string& b, int first) {
    copy_header(b);
    for (int i = first; i < first + interval && i <= rows; ++i) encode_row(b, i, rings);
    put16(b, -1);
  };
  std::string b;
  encode(b, 1);
  bool ok = true;
  for (int first = 1; ok && first <= rows; first += interval) {
    ok = open_copy(pg, head) && PQputCopyData(pg, b.data(), int(b.size())) == 1 && PQputCopyEnd(pg, nullptr) == 1;
    if (ok && first + interval <= rows) encode(b, first + interval);
    ok = copy_results(pg, ok);
  }
  return ok ? ms_since(t0) : -1;
}

// The session's load inside a user transaction with the autocommit interval 0 (one commit, the client's), the
// interval put back after it. -1 when it failed.
double load_session_in_transaction(TZ_CONNECTION* conn, const char* table, Features& f, int interval) {
  if (TZ_connection_set_autocommit(conn, 0) != 0) return -1;
  const double ms = load_session(conn, table, f, true);
  return TZ_connection_set_autocommit(conn, interval) == 0 ? ms : -1;
}

// One kind's runs: the session's load under the connection's autocommit interval and inside one user
// transaction, and COPY under each reference setting, then COPY committed at the session's autocommit interval
// (the second setting), the sessions' and the COPYs' runs taking turns at going first, every run into the
// emptied table. false when a run loaded the wrong number of rows.
bool measure(TZ_CONNECTION* conn, PGconn* pg, const char* table, Features& f, int reps, int interval) {
  const int rows = int(f.shape.size());
  const std::string qualified = std::string("\"") + env("PGUSER") + "\".\"" + table + "\"";
  std::vector<double> session, in_transaction, copy[bench_settings::kCount], batched;
  // The sessions' loads and the COPYs take turns at going first.
  auto session_runs = [&] {
    for (bool user_transaction : {false, true}) {
      if (!exec(pg, "TRUNCATE " + qualified)) return false;
      double s = user_transaction ? load_session_in_transaction(conn, table, f, interval) : load_session(conn, table, f);
      long loaded = count_rows(pg, qualified);
      if (s < 0 || loaded != rows) {
        std::fprintf(stderr, "session loaded %ld rows of %d%s\n", loaded, rows,
                     user_transaction ? " in a user transaction" : "");
        return false;
      }
      (user_transaction ? in_transaction : session).push_back(s);
    }
    return true;
  };
  auto copy_runs = [&] {
    for (int k = 0; k < bench_settings::kCount; ++k) {
      if (!exec(pg, "TRUNCATE " + qualified) || !bench_settings::apply(pg, k)) return false;
      double c = load_copy(pg, qualified, rows, f.rings);
      long copied = count_rows(pg, qualified);
      if (c < 0 || copied != rows) {
        std::fprintf(stderr, "COPY loaded %ld rows of %d\n", copied, rows);
        return false;
      }
      copy[k].push_back(c);
    }
    if (interval > 0) {
      if (!exec(pg, "TRUNCATE " + qualified)) return false;
      double c = load_copy_batches(pg, qualified, rows, f.rings, interval);
      long copied = count_rows(pg, qualified);
      if (c < 0 || copied != rows) {
        std::fprintf(stderr, "COPY in batches loaded %ld rows of %d\n", copied, rows);
        return false;
      }
      batched.push_back(c);
    }
    return true;
  };
  for (int i = 0; i < reps; ++i) {
    const bool ok = i % 2 == 0 ? session_runs() && copy_runs() : copy_runs() && session_runs();
    if (!ok) return false;
  }
  exec(pg, "TRUNCATE " + qualified);
  const double s = median(session);
  std::printf("load of %d features (%s)\n", rows,
              f.rings ? "id, name, 20-vertex polygon, double" : "id, name, point, 100-byte value");
  std::printf("  median through a session's buffered insert stream: %9.1f ms\n", s);
  for (int k = 0; k < bench_settings::kCount; ++k) {
    const double c = median(copy[k]);
    std::printf("  median through COPY FROM STDIN (FORMAT binary), %-45s %9.1f ms  ratio (COPY time / session "
                "time) %.2fx\n",
                (std::string(bench_settings::kSettings[k].name) + ":").c_str(), c, s > 0 ? c / s : 0.0);
  }
  const double t = median(in_transaction);
  std::printf("  median through the same stream inside one user transaction (autocommit interval 0): %9.1f ms\n", t);
  for (int k = 0; k < bench_settings::kCount; ++k) {
    const double c = median(copy[k]);
    std::printf("    against the one COPY, %-45s ratio (COPY time / session time) %.2fx\n",
                (std::string(bench_settings::kSettings[k].name) + ":").c_str(), t > 0 ? c / t : 0.0);
  }
  if (interval > 0) {
    const double c = median(batched);
    std::printf("  median through one COPY per %d rows, each committed (the session's commits), %-11s %9.1f ms  "
                "ratio (COPY time / session time) %.2fx\n",
                interval, "jit=off:", c, s > 0 ? c / s : 0.0);
  }
  return true;
}

// A session's first load beside its later ones: per round, a fresh session loads the rows in one user
// transaction (autocommit interval 0) as its first stream on the layer, then loads them again on the same
// session; a fresh libpq connection does one COPY as its first statement, then a second. The two sides take
// turns at going first, every load into the emptied table (a truncated table starts from an empty file on both
// sides). Connecting is outside the timings. false when a run loaded the wrong number of rows.
bool measure_first_load(const std::string& port, const std::string& database, PGconn* pg, const char* table,
                        Features& f, int reps, const int32_t spec[10]) {
  const int rows = int(f.shape.size());
  const std::string qualified = std::string("\"") + env("PGUSER") + "\".\"" + table + "\"";
  std::vector<double> first, later, copy_first, copy_later;
  // With the postmaster's process id (PELMAR_BENCH_PIDS), the processor time of its tree over each load as well:
  // the backends' work (and the server's background processes'), which moves less with the machine's load.
  const std::vector<long> pids = client_bench::bench_pids();
  const long postmaster = pids.size() > 1 ? pids[1] : 0;
  std::map<const std::vector<double>*, std::vector<double>> server_ms;
  auto timed = [&](std::vector<double>* into, const std::function<double()>& load) {
    const double before = postmaster > 0 ? client_bench::tree_ms(postmaster) : 0;
    const double ms = load();
    if (postmaster > 0) server_ms[into].push_back(client_bench::tree_ms(postmaster) - before);
    return ms;
  };
  auto loaded = [&](double ms, const char* what) {
    const long n = count_rows(pg, qualified);
    if (ms >= 0 && n == rows) return true;
    std::fprintf(stderr, "%s loaded %ld rows of %d\n", what, n, rows);
    return false;
  };
  auto session_runs = [&] {
    TZ_CONNECTION* fresh = client_bench::open_session(port, database, spec);
    bool ok = TZ_connection_set_autocommit(fresh, 0) == 0;
    if (!ok) std::fprintf(stderr, "a fresh session's autocommit interval could not be set to 0\n");
    for (std::vector<double>* into : {&first, &later}) {
      if (!ok || !exec(pg, "TRUNCATE " + qualified)) {
        ok = false;
        break;
      }
      const double ms = timed(into, [&] { return load_session(fresh, table, f, true); });
      ok = loaded(ms, into == &first ? "a session's first load" : "a session's later load");
      if (ok) into->push_back(ms);
    }
    TZ_connection_free(fresh);
    return ok;
  };
  auto copy_runs = [&] {
    PGconn* fresh = client_bench::open_libpq(database);
    bool ok = true;
    for (std::vector<double>* into : {&copy_first, &copy_later}) {
      if (!exec(pg, "TRUNCATE " + qualified)) {
        ok = false;
        break;
      }
      const double ms = timed(into, [&] { return load_copy(fresh, qualified, rows, f.rings); });
      ok = loaded(ms, into == &copy_first ? "a connection's first COPY" : "a connection's later COPY");
      if (ok) into->push_back(ms);
    }
    PQfinish(fresh);
    return ok;
  };
  for (int i = 0; i < reps; ++i) {
    const bool ok = i % 2 == 0 ? session_runs() && copy_runs() : copy_runs() && session_runs();
    if (!ok) return false;
  }
  exec(pg, "TRUNCATE " + qualified);
  const double s1 = median(first), s2 = median(later), c1 = median(copy_first), c2 = median(copy_later);
  std::printf("load of %d features (%s), a fresh session per round, inside one user transaction (autocommit "
              "interval 0), %d rounds\n",
              rows, f.rings ? "id, name, 20-vertex polygon, double" : "id, name, point, 100-byte value", reps);
  std::printf("    median first load %9.1f ms, one COPY as a fresh connection's first statement %9.1f ms  ratio "
              "(COPY time / session time) %.2fx\n",
              s1, c1, s1 > 0 ? c1 / s1 : 0.0);
  std::printf("    median later load %9.1f ms, a later COPY on the same connection            %9.1f ms  ratio "
              "(COPY time / session time) %.2fx\n",
              s2, c2, s2 > 0 ? c2 / s2 : 0.0);
  if (postmaster > 0)
    std::printf("    database server's processor time per load (medians): first load %.0f ms, later load %.0f ms; "
                "first COPY %.0f ms, later COPY %.0f ms\n",
                median(server_ms[&first]), median(server_ms[&later]), median(server_ms[&copy_first]),
                median(server_ms[&copy_later]));
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  client_bench::Args args{argc, argv};
  if (!args.read("client_insert_bench <listener port> <database> <points table> [rows [reps [polygons table "
                 "[first]]]]", 4))
    return 2;
  const std::string &port = args.port, &database = args.database;
  const int rows = int(args.whole(4, 200000, 1)), reps = int(args.whole(5, 3, 1));
  // Buffers of 256 KiB-1 MiB with up to 5000 rows each, pool of 3.
  const int32_t spec[10] = {262144, 1048576, 5000, 0, 0, 0, 0, 0, 3, 0};
  TZ_CONNECTION* conn = client_bench::open_session(port, database, spec);
  PGconn* pg = client_bench::open_libpq(database);
  HxCoordRef* cr = nullptr;
  int status = 0;
  // The shapes take the layer's coordinate reference, as a client reads it from its stream.
  {
    TZ_STREAM* s = nullptr;
    const char* cols[] = {"shape"};
    int rc = HxCoordRefCreate(&cr);
    if (rc == 0) rc = TZ_stream_create(conn, &s);
    if (rc == 0) rc = TZ_stream_insert_table(s, argv[3], 1, cols);
    if (rc == 0) rc = TZ_stream_get_coordref(s, 1, cr);
    if (s != nullptr) TZ_stream_close(s, 0), TZ_stream_free(s);
    if (rc != 0) {
      std::fprintf(stderr, "coordinate reference of %s: %d\n", argv[3], rc);
      return 1;
    }
  }
  // The session commits its load every `interval` rows (the server's AUTOCOMMIT setting unless the client set
  // another); the like-for-like reference commits as often.
  int32_t interval = 0;
  if (TZ_connection_get_autocommit(conn, &interval) != 0) interval = 0;
  // "first" after the polygons' table runs only the polygons' first-load case.
  const bool first_only = argc > 7 && std::strcmp(argv[7], "first") == 0;
  if (!first_only) {
    Features points(false, rows, cr);
    if (!measure(conn, pg, argv[3], points, reps, interval)) status = 1;
  }
  if (status == 0 && argc > 6) {
    Features rings(true, rows, cr);
    if ((!first_only && !measure(conn, pg, argv[6], rings, reps, interval)) ||
        !measure_first_load(port, database, pg, argv[6], rings, reps, spec))
      status = 1;
  }
  HxCoordRefFree(cr);
  PQfinish(pg);
  TZ_connection_free(conn);
  return status;
}
