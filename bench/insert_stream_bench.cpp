// insert_stream_bench.cpp: the write road of the database layer: 200,000 features (id, name, point, a 100-byte
// value) loaded through a buffered insert stream into a layer (DB_stream_execute_insert_table per row, then
// DB_stream_flush_buffered_inserts), beside COPY … FROM STDIN (FORMAT binary) of the same rows into a table of
// the same declaration, as a ratio of medians (COPY time / stream time; target 0.3, goal 0.5).
//   insert_stream_bench <database> [repetitions]     (the database holds an instance: scripts/bench installs one)
#include <arpa/inet.h>
#include <libpq-fe.h>

#include <cstring>
#include <string>
#include <vector>

#include "bench_support.h"
#include "core/db_stream.h"
#include "features/edit_streams.h"
#include "hx/hx.h"
#include "tze/tze_errors.h"
#include "tze/tze_rows.h"
#include "tze/tze_shape.h"

namespace {

using namespace bench;

const int kRows = bench_size::pick(200000, 500);
constexpr int kPayloadBytes = 100;
constexpr int kCopyChunk = 10000;  // rows per COPY data message of the reference

// The rows as a client hands them over: shapes already in client form (a feature record with its body).
struct Features {
  std::vector<int32_t> id;
  std::vector<std::u16string> name;
  std::vector<HxShape> shape;
  std::vector<std::string> payload;
  std::vector<_TZ_LargeObject> lo;
  HxCoordRef* cr = nullptr;

  Features() : id(kRows), name(kRows), shape(kRows), payload(kRows), lo(kRows) {
    if (HxCoordRefCreate(&cr) != 0 || HxCoordRefSetXY(cr, -400, -400, 1000000) != 0) fail("coordinate reference");
    for (int r = 0; r < kRows; ++r) {
      int g = r + 1;
      id[r] = g;
      std::string n = "feature " + std::to_string(g);
      name[r].assign(n.begin(), n.end());
      HxPoint p{double(g % 1000), double((g / 1000) % 90)};
      if (HxsShapeInit(&shape[r], cr) != 0 || HxShapeGeneratePoint(1, &p, nullptr, nullptr, &shape[r]) != 0 ||
          TZS_feature_compress(&shape[r], 0) != 0)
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

// The reference: id, name, the point as EWKB with its srid, the value, in COPY's binary format.
uint64_t pq_copy(PGconn* pg, const Features& f) {
  pq_check(pg, PQexec(pg, "COPY insert_bench.ref (id, name, pt, payload) FROM STDIN (FORMAT binary)"), PGRES_COPY_IN);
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
    put32(uint32_t(f.name[r].size()));  // ASCII names
    for (char16_t c : f.name[r]) buf += char(c);
    TZS_ShapeSummary sum;
    if (TZS_feature_summary(&f.shape[r], &sum) != 0) fail("shape body");
    const uint32_t type = 0x20000001u, srid = 4326;  // a point with its srid
    put32(25);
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

// The stream's side: set-up, one call per row, the flush (which commits).
uint64_t layer_insert(Layer& layer, Features& f) {
  _DB_StreamCaller caller{layer.conn->current_user, "1_1"};
  _DB_StreamRecord* s = nullptr;
  if (DB_stream_init(&s, layer.conn, &caller, nullptr) != 0) fail("stream");
  std::u16string columns[4] = {u"id", u"name", u"pt", u"payload"};
  char16_t* names[4];
  _DB_ColumnDefinition defs[4]{};
  const int types[4] = {2, 5, 8, 6}, sizes[4] = {0, 40, 0, 0};
  for (int i = 0; i < 4; ++i) {
    names[i] = columns[i].data();
    TZS_wstrncpy(defs[i].name, names[i], 31);
    defs[i].type = types[i];
    defs[i].size = sizes[i];
  }
  _TZ_Registration reg{};
  int status = registration_by_name(layer.conn, u"insert_bench.features", &reg);
  if (status == 0) status = DB_stream_init_insert_table(s, u"insert_bench.features", &reg, 0, 0, 4, names, nullptr);
  if (status == 0) status = DB_stream_init_array_insert(s, 4, defs, 1);
  int16_t ind[4] = {TZ_IND_VALUE, TZ_IND_VALUE, TZ_IND_VALUE, TZ_IND_VALUE};
  for (int r = 0; r < kRows && status == 0; ++r) {
    void* values[4] = {&f.id[r], f.name[r].data(), &f.shape[r], &f.lo[r]};
    status = DB_stream_execute_insert_table(s, ind, values, 0, 0);
  }
  if (status == 0) status = DB_stream_flush_buffered_inserts(s);
  std::string message = narrow(s->xerr.message);
  DB_stream_free(s);
  std::free(s);
  if (status != 0) fail("stream: " + std::to_string(status) + " " + message);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string database;
  int reps = 0;
  if (!start(argc, argv, "insert_stream_bench", &database, &reps)) return 2;
  try {
    Features features;
    PgConn pg = pq_connect(database);
    PGconn* ref = pg.get();
    {
      Layer layer(database);
      attach_layers(layer);
      drop_layers(ref, "insert_bench");
      pq_exec(ref, "CREATE SCHEMA insert_bench");
      pq_exec(ref, "CREATE TABLE insert_bench.features (id integer, name varchar(40), pt geometry, payload bytea)");
      pq_exec(ref, "CREATE TABLE insert_bench.ref (id integer, name varchar(40), pt geometry(Point, 4326), payload bytea)");
      make_point_layer(ref, layer, database, "insert_bench", "features", "pt", "id");
      // Each run empties both tables first, so what either side wrote is what both hold together.
      const char* written = "SELECT count(*), sum(id), sum(octet_length(name)), sum(ST_X(pt))::bigint, "
                            "sum(ST_Y(pt))::bigint, min(ST_SRID(pt)), sum(get_byte(payload, 99)) FROM "
                            "(SELECT * FROM insert_bench.features UNION ALL SELECT * FROM insert_bench.ref) t";
      const Case cases[] = {
          {"buffered insert 200000 rows", 0.3,
           [&] { pq_exec(ref, "TRUNCATE insert_bench.features, insert_bench.ref"); },
           [&] { return layer_insert(layer, features); }, [&] { return pq_copy(ref, features); },
           [&] { return pq_row(ref, written); }},
      };
      std::printf("insert_stream_bench: medians of %d runs after a warm-up; ratio = COPY time / stream time "
                  "(goal 0.5)\n", reps);
      for (const Case& c : cases) measure(c, reps, ref);
      detach_layers(layer);
    }
    drop_layers(ref, "insert_bench");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "insert_stream_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
