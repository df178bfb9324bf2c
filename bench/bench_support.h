// bench_support.h: what the benchmarks share: failures, text conversions as a bound column receives them, a
// raw libpq connection, a connection record opened through the layer's connect step, and the timing of a case
// (medians of runs of the layer and of its reference, which must read the same).
#pragma once

#include <arpa/inet.h>
#include <libpq-fe.h>
#include <malloc.h>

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

#include "catalog/layer_loader.h"
#include "catalog/layer_rows.h"
#include "core/connect.h"
#include "core/layer_cache.h"
#include "core/layer_coordref.h"
#include "core/raw_statements.h"
#include "schema/registration_lookup.h"
#include "schema/stamps.h"
#include "tze/tze_errlog.h"
#include "tze/tze_string.h"
#include "bench_size.h"
#include "reference_settings.h"

namespace bench {

using Clock = std::chrono::steady_clock;

[[noreturn]] inline void fail(const std::string& what) { throw std::runtime_error(what); }

// The command line every benchmark takes, "<name> <database> [repetitions]" (5 by default, at least 1), and
// the heap they all run in: one that keeps its pages, as a long-running server's does, so the comparison is of
// the work done, not of page faults, whose cost would otherwise depend on what the other side freed before
// (malloc's thresholds move as it goes). False after printing the usage when the database is missing.
inline bool start(int argc, char** argv, const char* name, std::string* database, int* reps) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <database> [repetitions]\n", name);
    return false;
  }
  *database = argv[1];
  *reps = std::max(1, argc > 2 ? std::atoi(argv[2]) : 5);
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 512 << 20);
  return true;
}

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

// COPY … FROM STDIN (FORMAT binary) on pg, opened by sql: fields put big-endian behind the header, sent in
// pieces as the caller chooses, then the trailer and the command's end.
struct PqBinaryCopy {
  PGconn* pg;
  std::string buf;
  PqBinaryCopy(PGconn* conn, const char* sql) : pg(conn), buf("PGCOPY\n\377\r\n\0\0\0\0\0\0\0\0\0", 19) {
    pq_check(pg, PQexec(pg, sql), PGRES_COPY_IN);
  }
  void put16(uint16_t v) {
    v = htons(v);
    buf.append(reinterpret_cast<char*>(&v), 2);
  }
  void put32(uint32_t v) {
    v = htonl(v);
    buf.append(reinterpret_cast<char*>(&v), 4);
  }
  // A field of len bytes; a length below 0 is a null.
  void field(const unsigned char* p, int64_t len) {
    put32(uint32_t(len));
    if (len > 0) buf.append(reinterpret_cast<const char*>(p), size_t(len));
  }
  void send() {
    if (PQputCopyData(pg, buf.data(), int(buf.size())) != 1) fail(std::string("COPY: ") + PQerrorMessage(pg));
    buf.clear();
  }
  void finish() {
    put16(0xFFFF);
    send();
    if (PQputCopyEnd(pg, nullptr) != 1) fail(std::string("COPY: ") + PQerrorMessage(pg));
    pq_check(pg, PQgetResult(pg), PGRES_COMMAND_OK);
  }
};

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

// ---- a layer to read or write ----

// The layer callbacks a benchmark's connection needs: registrations from the registry table, the layers stamp
// from the shared state, and a layer cache.
inline int registration_by_name(void* server, const char16_t* table, _TZ_Registration* reg) {
  return DBS_registration_get_by_name(static_cast<_DB_InstanceRecord*>(server), table, reg);
}

inline time_t layers_stamp(void*, int, _DB_InstanceRecord* conn) {
  time_t stamps[5] = {};
  DBS_table_time_last_modified_get(conn, stamps);
  return stamps[0];
}

inline void attach_layers(Layer& layer) {
  TZS_wstrncpy(layer.conn->current_user, env16("PGUSER").c_str(), DB_USER_LEN - 1);
  layer.conn->callbacks.server = layer.conn;
  layer.conn->callbacks.registration_get_by_name = registration_by_name;
  layer.conn->callbacks.layer_get_time_of_last_DDL = layers_stamp;
  if (db_layers_cache_create(layer.conn, 4) != 0) fail("layer cache");
}

inline void detach_layers(Layer& layer) {
  db_layer_loader_release(layer.conn);
  db_free_layers_cache(layer.conn);
  db_registration_lookup_release(layer.conn);
}

// Removes the layer and registration rows of the tables of `schema`, and the schema.
inline void drop_layers(PGconn* pg, const std::string& schema) {
  pq_exec(pg, ("DELETE FROM tze.table_registry WHERE owner = '" + schema + "'").c_str());
  pq_exec(pg, ("DELETE FROM tze.geometry_columns WHERE f_table_schema = '" + schema + "'").c_str());
  pq_exec(pg, ("DELETE FROM tze.layers WHERE owner = '" + schema + "'").c_str());
  pq_exec(pg, ("DROP SCHEMA IF EXISTS " + schema + " CASCADE").c_str());
}

// Makes the existing table schema.table a point layer on `column` (EPSG:4326 in millionths of a degree) through
// the layer rows, and registers it with the row-id column `rowid`. The names are the benchmark's own.
inline void make_point_layer(PGconn* pg, Layer& layer, const std::string& database, const std::string& schema,
                             const std::string& table, const std::string& column, const std::string& rowid) {
  int layer_id = std::stoi(pq_row(pg, "SELECT coalesce(max(layer_id), 0) + 1 FROM tze.layers"));
  int registration_id = std::stoi(pq_row(pg, "SELECT coalesce(max(registration_id), 0) + 1 FROM tze.table_registry"));
  _DB_LayerRecord rec{};
  if (db_coordref_create(&rec.coordref) != 0) fail("coordinate reference");
  rec.layer_id = layer_id;
  auto put = [](char16_t* out, const std::string& in, size_t cap) {
    for (size_t i = 0; i < in.size() && i + 1 < cap; ++i) out[i] = char16_t(in[i]);
  };
  put(rec.database_name, database, 32);
  put(rec.owner, schema, 32);
  put(rec.table_name, table, 160);
  put(rec.spatial_column, column, 32);
  rec.eflags = 0x2;  // points
  rec.minx = 0, rec.miny = 0, rec.maxx = 1000, rec.maxy = 90;
  rec.minz = rec.minm = DB_LAYER_ABSENT_MIN, rec.maxz = rec.maxm = DB_LAYER_ABSENT_MAX;
  rec.minimum_id = 1;
  DB_LayerSref sr{-400, -400, 1000000, 0, 1, 0, 1, 0, 0, 0, 0, 1};
  db_coordref_set_values(rec.coordref, &sr);
  db_coordref_set_text(rec.coordref, "EPSG:4326");
  int status = DB_sp_layers_def_insert(layer.conn, &rec);
  db_layer_record_free_coordrefs(&rec);
  if (status != 0) fail("layer rows: " + std::to_string(status) + " " + narrow(layer.conn->xerr.message));
  layer.commit();
  pq_exec(pg, ("INSERT INTO tze.table_registry (registration_id, database_name, owner, table_name, rowid_column, "
               "object_flags, registration_date) VALUES (" + std::to_string(registration_id) + ", current_database(), '" +
               schema + "', '" + table + "', '" + rowid + "', 7, 0)").c_str());
}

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

// One warm-up run of each side (which must agree on what they read or wrote), then `reps` runs of each, the
// reference once under each of the reference settings (put in force on `ref`, its connection), the side that goes
// first alternating; prints the medians and the ratio under each setting.
inline void measure(const Case& c, int reps, PGconn* ref) {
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
  auto settle = [&](int s) {
    if (!bench_settings::apply(ref, s)) fail("the reference's settings could not be set");
  };
  std::string by_layer, by_reference;
  run(c.layer, &by_layer);
  settle(0);
  run(c.reference, &by_reference);
  if (by_layer != by_reference) fail(std::string(c.name) + ": the layer gave " + by_layer + ", libpq " + by_reference);
  std::vector<double> layer, reference[bench_settings::kCount];
  for (int i = 0; i < reps; ++i) {
    if (i % 2 == 0) layer.push_back(run(c.layer, nullptr));
    for (int s = 0; s < bench_settings::kCount; ++s) {
      settle(s);
      reference[s].push_back(run(c.reference, nullptr));
    }
    if (i % 2 == 1) layer.push_back(run(c.layer, nullptr));
  }
  settle(0);
  const double l = median(layer);
  for (int s = 0; s < bench_settings::kCount; ++s) {
    const double r = median(reference[s]), ratio = r / l;
    std::printf("%-26s layer %9.2f ms  libpq %9.2f ms  ratio %5.2f  target >= %.1f  %-12s (libpq under %s)\n",
                s == 0 ? c.name : "", l, r, ratio, c.target, ratio >= c.target ? "ok" : "below target",
                bench_settings::kSettings[s].name);
  }
  std::fflush(stdout);
}

}  // namespace bench
