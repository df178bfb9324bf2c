// insert_stream_bench.cpp: 200,000 features (id, name, point, a 100-byte value) loaded through the database
// layer's buffered insert stream into a layer, beside COPY … FROM STDIN (FORMAT binary) of the same rows into a
// table of the same declaration, as a ratio of medians (COPY time / stream time, higher is better).
//   insert_stream_bench <database> [repetitions]
// The database holds an instance (scripts/bench installs one); the benchmark adds a spatial reference, a layer
// and a schema of its own and removes them at the end.
#include <arpa/inet.h>
#include <libpq-fe.h>
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "catalog/layer_rows.h"
#include "core/connect.h"
#include "core/db_stream.h"
#include "core/layer_cache.h"
#include "core/layer_coordref.h"
#include "core/raw_statements.h"
#include "features/edit_streams.h"
#include "hx/hx.h"
#include "tze/tze_errors.h"
#include "tze/tze_rows.h"
#include "tze/tze_shape.h"
#include "tze/tze_string.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kRows = 200000;
constexpr int kPayloadBytes = 100;
constexpr int kCopyChunk = 10000;  // rows per COPY data message of the reference

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what); }

std::string narrow(const char16_t* s) {
  std::string out;
  for (; s != nullptr && *s != 0; ++s) out += char(*s < 128 ? *s : '?');
  return out;
}

std::u16string widen(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// ---- libpq ----

using PgConn = std::unique_ptr<PGconn, decltype(&PQfinish)>;
using PgResult = std::unique_ptr<PGresult, decltype(&PQclear)>;

PgConn pq_connect(const std::string& database) {
  const char* keys[] = {"host", "port", "user", "password", "dbname", nullptr};
  const char* values[] = {std::getenv("PGHOST"), std::getenv("PGPORT"), std::getenv("PGUSER"),
                          std::getenv("PGPASSWORD"), database.c_str(), nullptr};
  PgConn pg(PQconnectdbParams(keys, values, 0), &PQfinish);
  if (PQstatus(pg.get()) != CONNECTION_OK) fail(std::string("libpq connect: ") + PQerrorMessage(pg.get()));
  PQsetNoticeProcessor(pg.get(), [](void*, const char*) {}, nullptr);
  return pg;
}

PgResult pq_check(PGconn* pg, PGresult* res, ExecStatusType want) {
  PgResult r(res, &PQclear);
  if (PQresultStatus(res) != want) fail(std::string("libpq: ") + PQerrorMessage(pg));
  return r;
}

void pq_exec(PGconn* pg, const std::string& sql) { pq_check(pg, PQexec(pg, sql.c_str()), PGRES_COMMAND_OK); }

std::string pq_value(PGconn* pg, const std::string& sql) {
  PgResult r = pq_check(pg, PQexec(pg, sql.c_str()), PGRES_TUPLES_OK);
  std::string out;
  for (int f = 0; f < PQnfields(r.get()); ++f) out += std::string(f ? " " : "") + PQgetvalue(r.get(), 0, f);
  return out;
}

// ---- the rows, as a client hands them over ----

struct Features {
  std::vector<int32_t> id;
  std::vector<std::u16string> name;
  std::vector<HxShape> shape;
  std::vector<std::string> payload;
  std::vector<_TZ_LargeObject> lo;
  HxCoordRef* cr = nullptr;

  Features() {
    if (HxCoordRefCreate(&cr) != 0 || HxCoordRefSetXY(cr, -400, -400, 1000000) != 0) fail("coordinate reference");
    id.resize(kRows);
    name.resize(kRows);
    shape.resize(kRows);
    payload.resize(kRows);
    lo.resize(kRows);
    for (int r = 0; r < kRows; ++r) {
      int g = r + 1;
      id[r] = g;
      name[r] = widen("feature " + std::to_string(g));
      HxShape& s = shape[r];
      s = HxShape{};
      HxPoint p{double(g % 1000) / 10.0, double(g / 1000) / 10.0};
      if (HxsShapeInit(&s, cr) != 0 || HxShapeGeneratePoint(1, &p, nullptr, nullptr, &s) != 0 ||
          TZS_feature_compress(&s, 0) != 0)
        fail("shape " + std::to_string(g));
      payload[r].assign(kPayloadBytes, char(g % 256));
      lo[r] = {kPayloadBytes, kPayloadBytes, reinterpret_cast<unsigned char*>(payload[r].data())};
    }
  }
  ~Features() {
    for (HxShape& s : shape) HxsShapeClear(&s);
    HxCoordRefFree(cr);
  }
};

// COPY … FROM STDIN (FORMAT binary): id, name, the point as EWKB with its srid, the value.
uint64_t pq_copy(PGconn* pg, const Features& f) {
  pq_check(pg, PQexec(pg, "COPY insert_bench.ref (id, name, shape, payload) FROM STDIN (FORMAT binary)"),
           PGRES_COPY_IN);
  std::string buf("PGCOPY\n\377\r\n\0\0\0\0\0\0\0\0\0", 19);
  auto put16 = [&](uint16_t v) { v = htons(v); buf.append(reinterpret_cast<char*>(&v), 2); };
  auto put32 = [&](uint32_t v) { v = htonl(v); buf.append(reinterpret_cast<char*>(&v), 4); };
  auto send = [&] {
    if (PQputCopyData(pg, buf.data(), int(buf.size())) != 1) fail(std::string("COPY: ") + PQerrorMessage(pg));
    buf.clear();
  };
  for (int r = 0; r < kRows; ++r) {
    put16(4);
    put32(4);
    put32(uint32_t(f.id[r]));
    std::string name(f.name[r].begin(), f.name[r].end());  // ASCII
    put32(uint32_t(name.size()));
    buf += name;
    // EWKB point: byte order, type with the srid flag, srid, x, y.
    TZS_ShapeSummary sum;
    TZS_feature_summary(&f.shape[r], &sum);
    put32(25);
    const uint32_t type = 0x20000001u, srid = 4326;
    buf += '\1';
    buf.append(reinterpret_cast<const char*>(&type), 4);
    buf.append(reinterpret_cast<const char*>(&srid), 4);
    buf.append(reinterpret_cast<const char*>(sum.wkb) + 5, 16);
    put32(kPayloadBytes);
    buf += f.payload[r];
    if ((r + 1) % kCopyChunk == 0) send();
  }
  put16(0xFFFF);
  send();
  if (PQputCopyEnd(pg, nullptr) != 1) fail(std::string("COPY: ") + PQerrorMessage(pg));
  pq_check(pg, PQgetResult(pg), PGRES_COMMAND_OK);
  return 0;
}

// ---- the layer ----

_TZ_Registration g_registration{};

int registration_by_name(void*, const char16_t* table, _TZ_Registration* reg) {
  if (TZS_wa_strcasecmp(table, "insert_bench.dst") != 0) return TZE_TABLE_NOREGISTERED;
  *reg = g_registration;
  return 0;
}

struct Layer {
  explicit Layer(const std::string& database)
      : conn(static_cast<_DB_InstanceRecord*>(std::calloc(1, sizeof(_DB_InstanceRecord)))) {
    conn->errlog = &log;
    conn->brokered = 1;
    char16_t name[DB_DATABASE_LEN] = {0};
    for (size_t i = 0; i < database.size() && i + 1 < DB_DATABASE_LEN; ++i)
      name[i] = conn->database_name[i] = char16_t(database[i]);
    const char* user = std::getenv("PGUSER");
    std::u16string u = widen(user != nullptr ? user : ""), p = widen(std::getenv("PGPASSWORD") ? std::getenv("PGPASSWORD") : "");
    _DB_OdbcErrorRecord r = db_connect(conn, u.c_str(), p.c_str(), name);
    if (r.code != 0 && r.code != 1) fail("layer connect: " + std::to_string(r.code) + " " + narrow(r.message));
    TZS_wstrncpy(conn->current_user, u.c_str(), DB_USER_LEN - 1);
    conn->callbacks.server = conn;
    conn->callbacks.registration_get_by_name = registration_by_name;
    if (db_layers_cache_create(conn, 0) != 0) fail("layer cache");
  }
  ~Layer() {
    db_free_layers_cache(conn);
    db_disconnect(conn);
    db_release_handles(conn);
    std::free(conn);
  }
  TZ_ERRLOG log{};
  _DB_InstanceRecord* conn;
};

uint64_t layer_insert(Layer& layer, Features& f) {
  _DB_StreamRecord* s = nullptr;
  if (DB_stream_init(&s, layer.conn, nullptr, nullptr) != 0) fail("stream");
  char16_t c1[] = u"id", c2[] = u"name", c3[] = u"shape", c4[] = u"payload";
  char16_t* names[] = {c1, c2, c3, c4};
  _DB_ColumnDefinition defs[4]{};
  const int types[] = {2, 5, 8, 6}, sizes[] = {0, 40, 0, 0};
  for (int i = 0; i < 4; ++i) {
    TZS_wstrncpy(defs[i].name, names[i], 31);
    defs[i].type = types[i];
    defs[i].size = sizes[i];
  }
  auto check = [&](int status, const char* what) {
    if (status != 0) {
      std::string m = narrow(s->xerr.message);
      DB_stream_free(s);
      std::free(s);
      fail(std::string("layer ") + what + ": " + std::to_string(status) + " " + m);
    }
  };
  check(DB_stream_init_insert_table(s, u"insert_bench.dst", &g_registration, 0, 0, 4, names, nullptr), "init");
  check(DB_stream_init_array_insert(s, 4, defs, 1), "array");
  int16_t ind[4] = {TZ_IND_VALUE, TZ_IND_VALUE, TZ_IND_VALUE, TZ_IND_VALUE};
  for (int r = 0; r < kRows; ++r) {
    void* values[4] = {&f.id[r], f.name[r].data(), &f.shape[r], &f.lo[r]};
    check(DB_stream_execute_insert_table(s, ind, values, 0, 0), "insert");
  }
  check(DB_stream_flush_buffered_inserts(s), "flush");
  DB_stream_free(s);
  std::free(s);
  return 0;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: insert_stream_bench <database> [repetitions]\n");
    return 2;
  }
  const std::string database = argv[1];
  const int reps = std::max(1, argc > 2 ? std::atoi(argv[2]) : 5);
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 512 << 20);
  int status = 0;
  PgConn pg = pq_connect(database);
  PGconn* ref = pg.get();
  int srid = 0, layer_id = 0;
  try {
    Features features;
    pq_exec(ref, "DROP SCHEMA IF EXISTS insert_bench CASCADE");
    pq_exec(ref, "CREATE SCHEMA insert_bench");
    pq_exec(ref, "CREATE TABLE insert_bench.dst (id integer, name varchar(40), shape geometry, payload bytea)");
    pq_exec(ref, "CREATE TABLE insert_bench.ref (id integer, name varchar(40), shape geometry(Point, 4326), "
                 "payload bytea)");
    srid = std::stoi(pq_value(ref, "SELECT coalesce(max(srid), 0) + 1 FROM tze.spatial_references"));
    layer_id = std::stoi(pq_value(ref, "SELECT coalesce(max(layer_id), 0) + 1 FROM tze.layers"));
    pq_exec(ref, "INSERT INTO tze.spatial_references (srid, falsex, falsey, xyunits, falsez, zunits, falsem, munits, "
                 "srtext, auth_name, auth_srid, object_flags) VALUES (" + std::to_string(srid) +
                     ", -400, -400, 1000000, 0, 1, 0, 1, 'EPSG:4326', 'EPSG', 4326, 1)");
    {
      Layer layer(database);
      g_registration.registration_id = layer_id;
      g_registration.object_flags = TZ_REG_LAYER;
      TZS_wstrncpy(g_registration.owner, u"insert_bench", 31);
      TZS_wstrncpy(g_registration.table_name, u"dst", 159);
      _DB_LayerRecord rec{};
      if (db_coordref_create(&rec.coordref) != 0) fail("layer reference");
      rec.layer_id = layer_id;
      TZS_wstrncpy(rec.database_name, widen(database).c_str(), 31);
      TZS_wstrncpy(rec.owner, u"insert_bench", 31);
      TZS_wstrncpy(rec.table_name, u"dst", 159);
      TZS_wstrncpy(rec.spatial_column, u"shape", 31);
      rec.eflags = 0x2;
      rec.minx = rec.miny = 0, rec.maxx = rec.maxy = 100;
      rec.minz = rec.minm = DB_LAYER_ABSENT_MIN;
      rec.maxz = rec.maxm = DB_LAYER_ABSENT_MAX;
      rec.minimum_id = 1;
      DB_LayerSref sr{-400, -400, 1000000, 0, 1, 0, 1, 0, 0, 0, srid, 1};
      db_coordref_set_values(rec.coordref, &sr);
      db_coordref_set_text(rec.coordref, "EPSG:4326");
      int made = DB_sp_layers_def_insert(layer.conn, &rec);
      db_layer_record_free_coordrefs(&rec);
      if (made != 0 || db_commit_ddlsql(layer.conn) != 0) fail("layer definition: " + narrow(layer.conn->xerr.message));

      auto run = [&](const std::function<void()>& side, const char* table) {
        pq_exec(ref, std::string("TRUNCATE insert_bench.") + table);
        auto t0 = Clock::now();
        side();
        return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      };
      auto by_layer = [&] { layer_insert(layer, features); };
      auto by_copy = [&] { pq_copy(ref, features); };
      run(by_layer, "dst");
      run(by_copy, "ref");
      const char* sum = "SELECT count(*), sum(id), sum(octet_length(name)), sum(ST_X(shape) * 10)::bigint, "
                        "sum(ST_Y(shape) * 10)::bigint, min(ST_SRID(shape)), sum(get_byte(payload, 99)) FROM insert_bench.";
      std::string a = pq_value(ref, std::string(sum) + "dst"), b = pq_value(ref, std::string(sum) + "ref");
      if (a != b) fail("the stream wrote " + a + ", COPY " + b);
      std::vector<double> stream_ms, copy_ms;
      for (int i = 0; i < reps; ++i) {
        if (i % 2 == 0) stream_ms.push_back(run(by_layer, "dst"));
        copy_ms.push_back(run(by_copy, "ref"));
        if (i % 2 == 1) stream_ms.push_back(run(by_layer, "dst"));
      }
      double l = median(stream_ms), r = median(copy_ms), ratio = r / l;
      std::printf("insert_stream_bench: medians of %d runs after a warm-up; ratio = COPY time / stream time\n", reps);
      std::printf("%-32s stream %9.2f ms  COPY %9.2f ms  ratio %5.2f  target >= 0.3 (goal 0.5)  %s\n",
                  "buffered insert, 200000 rows", l, r, ratio, ratio >= 0.5 ? "goal" : ratio >= 0.3 ? "ok" : "below target");
      DB_sp_layers_def_delete(layer.conn, layer_id);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "insert_stream_bench: %s\n", e.what());
    status = 1;
  }
  PQclear(PQexec(ref, "DROP SCHEMA IF EXISTS insert_bench CASCADE"));
  if (layer_id != 0) PQclear(PQexec(ref, ("DELETE FROM tze.layers WHERE layer_id = " + std::to_string(layer_id)).c_str()));
  if (srid != 0) PQclear(PQexec(ref, ("DELETE FROM tze.spatial_references WHERE srid = " + std::to_string(srid)).c_str()));
  return status;
}
