// bench_support.h: what the benchmarks share: failures, text conversions as a bound column receives them, a
// raw libpq connection, a connection record opened through the layer's connect step, and the timing of a case
// (medians of runs of the layer and of its reference, which must read the same).
#pragma once

#include <libpq-fe.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/connect.h"
#include "core/raw_statements.h"
#include "tze/tze_errlog.h"

namespace bench {

using Clock = std::chrono::steady_clock;

[[noreturn]] inline void fail(const std::string& what) { throw std::runtime_error(what); }

inline std::string narrow(const char16_t* s) {
  std::string out;
  for (; s != nullptr && *s != 0; ++s) out += char(*s < 128 ? *s : '?');
  return out;
}

inline std::u16string env16(const char* name) {
  const char* v = std::getenv(name);
  std::string s = v != nullptr ? v : "";
  return std::u16string(s.begin(), s.end());
}

// UTF-8 to UTF-16 into out (capacity in units, terminator included), as a bound wide column receives
// text; answers the units written. The server's text is valid UTF-8.
inline int to_utf16(const char* in, int len, char16_t* out, int cap) {
  auto s = reinterpret_cast<const unsigned char*>(in);
  int o = 0;
  for (int i = 0; i < len && o + 1 < cap;) {
    uint32_t c = s[i];
    int extra = c < 0x80 ? 0 : c < 0xE0 ? 1 : c < 0xF0 ? 2 : 3;
    if (extra > 0) c &= 0x3Fu >> extra;
    for (int k = 1; k <= extra && i + k < len; ++k) c = c << 6 | (s[i + k] & 0x3F);
    i += 1 + extra;
    if (c < 0x10000) {
      out[o++] = char16_t(c);
    } else if (o + 2 < cap) {
      out[o++] = char16_t(0xD800 + ((c - 0x10000) >> 10));
      out[o++] = char16_t(0xDC00 + (c & 0x3FF));
    } else {
      break;
    }
  }
  out[o] = 0;
  return o;
}

// ---- libpq ----

using PgConn = std::unique_ptr<PGconn, decltype(&PQfinish)>;
using PgResult = std::unique_ptr<PGresult, decltype(&PQclear)>;

inline PgConn pq_connect(const std::string& database) {
  const char* keys[] = {"host", "port", "user", "password", "dbname", nullptr};
  const char* values[] = {std::getenv("PGHOST"), std::getenv("PGPORT"), std::getenv("PGUSER"),
                          std::getenv("PGPASSWORD"), database.c_str(), nullptr};
  PgConn pg(PQconnectdbParams(keys, values, 0), &PQfinish);
  if (PQstatus(pg.get()) != CONNECTION_OK) fail(std::string("libpq connect: ") + PQerrorMessage(pg.get()));
  PQsetNoticeProcessor(pg.get(), [](void*, const char*) {}, nullptr);
  return pg;
}

inline PgResult pq_check(PGconn* pg, PGresult* res, ExecStatusType want) {
  PgResult r(res, &PQclear);
  if (PQresultStatus(res) != want) fail(std::string("libpq: ") + PQerrorMessage(pg));
  return r;
}

inline void pq_exec(PGconn* pg, const char* sql) { pq_check(pg, PQexec(pg, sql), PGRES_COMMAND_OK); }

// The fields of the first row as text, separated by spaces.
inline std::string pq_row(PGconn* pg, const char* sql) {
  PgResult r = pq_check(pg, PQexec(pg, sql), PGRES_TUPLES_OK);
  std::string out;
  for (int f = 0; f < PQnfields(r.get()); ++f) out += std::string(f ? " " : "") + PQgetvalue(r.get(), 0, f);
  return out;
}

// ---- the layer ----

// A connection record opened through the layer's connect step; its messages go to stderr.
struct Layer {
  explicit Layer(const std::string& database)
      : conn(static_cast<_DB_InstanceRecord*>(std::calloc(1, sizeof(_DB_InstanceRecord)))) {
    conn->errlog = &log;
    conn->brokered = 1;
    char16_t name[DB_DATABASE_LEN] = {0};
    for (size_t i = 0; i < database.size() && i + 1 < DB_DATABASE_LEN; ++i)
      name[i] = conn->database_name[i] = char16_t(database[i]);
    _DB_OdbcErrorRecord r = db_connect(conn, env16("PGUSER").c_str(), env16("PGPASSWORD").c_str(), name);
    if (r.code != 0 && r.code != 1) {
      db_release_handles(conn);
      std::free(conn);
      fail("layer connect: " + std::to_string(r.code) + " " + narrow(r.message));
    }
  }
  ~Layer() {
    db_disconnect(conn);
    db_release_handles(conn);
    std::free(conn);
  }
  void commit() {
    if (db_commit_ddlsql(conn) != 0) fail("layer commit: " + narrow(conn->xerr.message));
  }
  TZ_ERRLOG log{};
  _DB_InstanceRecord* conn;
};

// ---- timing ----

struct Case {
  const char* name;
  double target;                                // least acceptable ratio
  std::function<void()> reset;                  // before every run of either side, not timed
  std::function<uint64_t()> layer, reference;   // one run: a checksum of what it read (0 for a write)
  std::function<std::string()> stored;          // after a warm-up write, not timed: what the table holds
};

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// One warm-up run of each side (which must agree on what they read or wrote), then `reps` runs of each,
// the side that goes first alternating; prints the medians and their ratio.
inline void measure(const Case& c, int reps) {
  auto run = [&](const std::function<uint64_t()>& side, std::string* seen) {
    if (c.reset) c.reset();
    auto t0 = Clock::now();
    uint64_t h = side();
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    if (seen != nullptr) {
      *seen = std::to_string(h);
      if (c.stored) seen->append(" ").append(c.stored());
    }
    return ms;
  };
  std::string by_layer, by_reference;
  run(c.layer, &by_layer);
  run(c.reference, &by_reference);
  if (by_layer != by_reference) fail(std::string(c.name) + ": the layer gave " + by_layer + ", libpq " + by_reference);
  std::vector<double> layer, reference;
  for (int i = 0; i < reps; ++i) {
    if (i % 2 == 0) layer.push_back(run(c.layer, nullptr));
    reference.push_back(run(c.reference, nullptr));
    if (i % 2 == 1) layer.push_back(run(c.layer, nullptr));
  }
  double l = median(layer), r = median(reference), ratio = r / l;
  std::printf("%-26s layer %9.2f ms  libpq %9.2f ms  ratio %5.2f  target >= %.1f  %s\n", c.name, l, r, ratio, c.target,
              ratio >= c.target ? "ok" : "below target");
  std::fflush(stdout);
}

}  // namespace bench
