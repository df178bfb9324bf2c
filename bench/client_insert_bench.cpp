// client_insert_bench.cpp: a client loading 200,000 features (id, name, point, a 100-byte value) into a layer
// through a session's buffered insert stream, beside libpq's COPY ... FROM STDIN (FORMAT binary) of the same rows
// in the same run, as a ratio. The session's row ids come from the table's registered ranges (request 83).
//   client_insert_bench <listener port> <database> <points table> [rows [repetitions]]
// The table is made (empty) by `pelmar_demo make-layer`; each run empties it first. The client asks for larger
// buffers than the default, as a loading program does.
#include <libpq-fe.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

// Every row through the session: set up, buffered mode, one execute per row, the flush.
double load_session(TZ_CONNECTION* conn, const char* table, int rows) {
  TZ_STREAM* s = nullptr;
  const char* cols[] = {"name", "shape", "val"};
  auto t0 = Clock::now();
  int rc = TZ_stream_create(conn, &s);
  if (rc == 0) rc = TZ_stream_insert_table(s, table, 3, cols);
  if (rc == 0) rc = TZ_stream_set_write_mode(s, 1);
  HxCoordRef* cr = nullptr;
  HxShape shape{};
  if (rc == 0 && (rc = HxCoordRefCreate(&cr)) == 0 && (rc = TZ_stream_get_coordref(s, 2, cr)) == 0)
    rc = HxsShapeInit(&shape, cr);
  std::u16string name;
  std::string bytes;
  for (int i = 1; rc == 0 && i <= rows; ++i) {
    name = u"f";
    for (char c : std::to_string(i)) name += char16_t(c);
    HxPoint p{px(i), py(i)};
    rc = HxShapeGeneratePoint(1, &p, nullptr, nullptr, &shape);
    if (rc == 0) rc = TZS_feature_compress(&shape, 0);
    bytes = value_of(i);
    _TZ_LargeObject lob{100, 100, reinterpret_cast<unsigned char*>(bytes.data())};
    if (rc == 0) rc = TZ_stream_set_value(s, 1, name.c_str());
    if (rc == 0) rc = TZ_stream_set_value(s, 2, &shape);
    if (rc == 0) rc = TZ_stream_set_value(s, 3, &lob);
    if (rc == 0) rc = TZ_stream_execute_insert(s);
  }
  if (rc == 0) rc = TZ_stream_flush_buffered_writes(s);
  if (rc == 0) rc = TZ_stream_close(s, 1);
  double ms = ms_since(t0);
  if (rc != 0) {
    TZ_EXTENDED_ERROR xe{};
    TZ_stream_get_ext_error(s, &xe);
    std::fprintf(stderr, "session load: %d (%s) %s\n", rc, TZ_error_get_string(rc), xe.err_msg1);
    ms = -1;
  }
  HxsShapeClear(&shape);
  HxCoordRefFree(cr);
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

// The same rows through binary COPY: each row encoded here (EWKB point with its srid) and sent in 256 KiB pieces.
double load_copy(PGconn* pg, const std::string& table, int rows) {
  auto t0 = Clock::now();
  PGresult* r = PQexec(pg, ("COPY " + table + " (objectid, name, shape, val) FROM STDIN (FORMAT binary)").c_str());
  bool ok = PQresultStatus(r) == PGRES_COPY_IN;
  PQclear(r);
  std::string b("PGCOPY\n\377\r\n\0", 11);
  put32(b, 0);
  put32(b, 0);
  for (int i = 1; ok && i <= rows; ++i) {
    put16(b, 4);
    put32(b, 4);
    put32(b, i);
    const std::string name = "f" + std::to_string(i);
    put32(b, int32_t(name.size()));
    b += name;
    unsigned char ewkb[25] = {1, 1, 0, 0, 0x20};  // little-endian point with an srid
    const uint32_t srid = 3857;
    const double xy[2] = {px(i), py(i)};
    std::memcpy(ewkb + 5, &srid, 4);
    std::memcpy(ewkb + 9, xy, 16);
    put32(b, 25);
    b.append(reinterpret_cast<const char*>(ewkb), 25);
    put32(b, 100);
    b += value_of(i);
    if (b.size() >= 262144) {
      ok = PQputCopyData(pg, b.data(), int(b.size())) == 1;
      b.clear();
    }
  }
  put16(b, -1);
  if (ok) ok = PQputCopyData(pg, b.data(), int(b.size())) == 1 && PQputCopyEnd(pg, nullptr) == 1;
  r = PQgetResult(pg);
  ok = ok && PQresultStatus(r) == PGRES_COMMAND_OK;
  if (!ok) std::fprintf(stderr, "COPY: %s", PQerrorMessage(pg));
  PQclear(r);
  while ((r = PQgetResult(pg)) != nullptr) PQclear(r);
  return ok ? ms_since(t0) : -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: client_insert_bench <listener port> <database> <points table> [rows [reps]]\n");
    return 2;
  }
  const std::string port = argv[1], database = argv[2];
  const char* table = argv[3];
  const int rows = argc > 4 ? std::max(1, std::atoi(argv[4])) : 200000;
  const int reps = argc > 5 ? std::max(1, std::atoi(argv[5])) : 3;
  const std::string qualified = std::string("\"") + env("PGUSER") + "\".\"" + table + "\"";
  // Buffers of 256 KiB-1 MiB with up to 5000 rows each, pool of 3.
  const int32_t spec[10] = {262144, 1048576, 5000, 0, 0, 0, 0, 0, 3, 0};
  TZ_CONNECTION* conn = client_bench::open_session(port, database, spec);
  PGconn* pg = client_bench::open_libpq(database);
  std::vector<double> session, copy[bench_settings::kCount];
  int status = 0;
  for (int i = 0; i < reps && status == 0; ++i) {
    if (!exec(pg, "TRUNCATE " + qualified)) return 1;
    double s = load_session(conn, table, rows);
    long loaded = count_rows(pg, qualified);
    if (s < 0 || loaded != rows) {
      std::fprintf(stderr, "session loaded %ld rows of %d\n", loaded, rows);
      status = 1;
      break;
    }
    session.push_back(s);
    for (int k = 0; k < bench_settings::kCount; ++k) {
      if (!exec(pg, "TRUNCATE " + qualified) || !bench_settings::apply(pg, k)) return 1;
      double c = load_copy(pg, qualified, rows);
      long copied = count_rows(pg, qualified);
      if (c < 0 || copied != rows) {
        std::fprintf(stderr, "COPY loaded %ld rows of %d\n", copied, rows);
        status = 1;
        break;
      }
      copy[k].push_back(c);
    }
  }
  exec(pg, "TRUNCATE " + qualified);
  if (status == 0) {
    const double s = median(session);
    std::printf("load of %d features (id, name, point, 100-byte value)\n", rows);
    std::printf("  median through a session's buffered insert stream: %9.1f ms\n", s);
    for (int k = 0; k < bench_settings::kCount; ++k) {
      const double c = median(copy[k]);
      std::printf("  median through COPY FROM STDIN (FORMAT binary), %-45s %9.1f ms  ratio (COPY time / session "
                  "time) %.2fx\n",
                  (std::string(bench_settings::kSettings[k].name) + ":").c_str(), c, s > 0 ? c / s : 0.0);
    }
  }
  PQfinish(pg);
  TZ_connection_free(conn);
  return status;
}
