// query_bench.cpp: the read path of a query stream (set-up, describe, execute, DB_stream_fetch_row into value
// arrays) over 200,000 features of a layer (id, name, point, a 100-byte value), beside libpq reading the same
// rows in binary with ST_AsBinary; also the same stream over free SQL with ST_AsBinary (the shape a plain
// blob), which tells the cost of making the feature records from the layer's other work.
//   query_bench <database> [repetitions]     (the database holds an instance: scripts/bench installs one)
#include <arpa/inet.h>
#include <libpq-fe.h>

#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "bench_support.h"
#include "features/query_stream.h"
#include "hx/hx.h"
#include "tze/tze_errors.h"
#include "tze/tze_rows.h"
#include "tze/tze_string.h"

namespace {

using namespace bench;

const int kRows = bench_size::pick(200000, 500);
constexpr int kNameUnits = 41;
constexpr int kPayloadBytes = 100;
constexpr char kReferenceSql[] = "SELECT id, name, ST_AsBinary(pt), payload FROM query_bench.features";
constexpr char16_t kFreeSql[] = u"SELECT id, name, ST_AsBinary(pt), payload FROM query_bench.features";

// What both sides fold for every row: id, name length in units, whether the point is there, the value's
// length and its last byte.
uint64_t fold_row(int32_t id, int name_units, bool point, int payload_length, unsigned char last) {
  return uint64_t(id) + uint64_t(name_units) + (point ? 1 : 0) + uint64_t(payload_length) + last;
}

uint64_t pq_stream(PGconn* pg) {
  PgResult result =
      pq_check(pg, PQexecParams(pg, kReferenceSql, 0, nullptr, nullptr, nullptr, nullptr, 1), PGRES_TUPLES_OK);
  PGresult* res = result.get();
  char16_t name[kNameUnits];
  unsigned char point[32], payload[kPayloadBytes];
  uint64_t h = 0;
  for (int row = 0, n = PQntuples(res); row < n; ++row) {
    uint32_t id;
    std::memcpy(&id, PQgetvalue(res, row, 0), 4);
    int units = to_utf16(PQgetvalue(res, row, 1), PQgetlength(res, row, 1), name, kNameUnits);
    bool has_point = !PQgetisnull(res, row, 2);
    std::memcpy(point, PQgetvalue(res, row, 2), std::min(PQgetlength(res, row, 2), int(sizeof point)));
    int length = PQgetlength(res, row, 3);
    std::memcpy(payload, PQgetvalue(res, row, 3), std::min(length, kPayloadBytes));
    h += fold_row(int32_t(ntohl(id)), units, has_point, length, payload[kPayloadBytes - 1]);
  }
  return h;
}

// The value arrays of one row as the session keeps them: made once, filled by every fetch.
struct Row {
  int32_t id = 0;
  char16_t name[kNameUnits] = {0};
  HxShape* shape = nullptr;
  _TZ_LargeObject point{}, payload{};
  std::vector<unsigned char> point_area = std::vector<unsigned char>(TZ_LOB_SEGMENT),
                             payload_area = std::vector<unsigned char>(TZ_LOB_SEGMENT);
  void* values[4];
  int16_t indicators[4] = {0};
  explicit Row(bool shape_column) {
    if (HxShapeCreate(nullptr, &shape) != 0) fail("shape record");
    point = {0, TZ_LOB_SEGMENT, point_area.data()};
    payload = {0, TZ_LOB_SEGMENT, payload_area.data()};
    values[0] = &id;
    values[1] = name;
    values[2] = shape_column ? static_cast<void*>(shape) : static_cast<void*>(&point);
    values[3] = &payload;
  }
  ~Row() { HxShapeFree(shape); }
};

// The stream's side: a layer query (shapes as WKB made into feature records) or free SQL with ST_AsBinary.
uint64_t layer_stream(Layer& layer, bool free_sql) {
  _DB_StreamCaller caller{layer.conn->current_user, "1_1"};
  const int spec[DB_STREAM_SPEC_LEN] = {16384, 32768, 200, 100, 50000, 400000, 0, 0, 3, 102400};
  _DB_StreamRecord* s = nullptr;
  if (DB_stream_init(&s, layer.conn, &caller, spec) != 0) fail("stream");
  std::u16string columns[4] = {u"id", u"name", u"pt", u"payload"}, table = u"query_bench.features";
  char16_t* column_ptrs[4] = {columns[0].data(), columns[1].data(), columns[2].data(), columns[3].data()};
  char16_t* table_ptr = table.data();
  _TZ_Construct construct{1, &table_ptr, nullptr};
  _TZ_QueryInfo query{};
  query.column_count = 4;
  query.columns = column_ptrs;
  query.construct = &construct;
  int status = free_sql ? DB_stream_prepare_sql(s, kFreeSql, 0) : DB_stream_init_query_layer(s, &query, nullptr, nullptr, nullptr);
  int16_t count = 0;
  _DB_ColumnDefinition* defs = nullptr;
  if (status == 0) status = DB_stream_describe_sql(s, nullptr, &count, &defs, nullptr);
  Row row(!free_sql);
  if (status == 0) status = DB_stream_execute_query(s, 0, 0, nullptr, row.values);
  uint64_t h = 0;
  int32_t id = 0;
  while (status == 0 && (status = DB_stream_fetch_row(s, 0, row.values, row.indicators, nullptr, &id)) == 0) {
    bool point = row.indicators[2] == TZ_IND_VALUE;
    h += fold_row(row.id, int(TZS_wstrlen(row.name)), point, row.payload.length,
                  row.payload.length > 0 ? row.payload.data[row.payload.length - 1] : 0);
  }
  std::string message = narrow(s->xerr.message);
  std::free(defs);
  DB_stream_free(s);
  std::free(s);
  if (status != TZE_FINISHED) fail("stream: " + std::to_string(status) + " " + message);
  layer.commit();
  return h;
}

// The benchmark's layer: its table filled by SQL, its layer and registration rows (earlier runs' removed).
void setup(PGconn* pg, Layer& layer, const std::string& database) {
  drop_layers(pg, "query_bench");
  pq_exec(pg, "CREATE SCHEMA query_bench");
  pq_exec(pg, "CREATE TABLE query_bench.features (id integer NOT NULL, name varchar(40), pt geometry(Point, 4326), "
              "payload bytea)");
  pq_exec(pg, ("INSERT INTO query_bench.features SELECT g, 'feature ' || g, ST_SetSRID(ST_MakePoint(g % 1000, "
               "(g / 1000) % 90), 4326), decode(repeat(lpad(to_hex(g % 256), 2, '0'), 100), 'hex') "
               "FROM generate_series(1, " + std::to_string(kRows) + ") g").c_str());
  pq_exec(pg, "VACUUM ANALYZE query_bench.features");
  make_point_layer(pg, layer, database, "query_bench", "features", "pt", "id");
}

}  // namespace

int main(int argc, char** argv) {
  std::string database;
  int reps = 0;
  if (!start(argc, argv, "query_bench", &database, &reps)) return 2;
  try {
    PgConn pg = pq_connect(database);
    PGconn* ref = pg.get();
    {
      Layer layer(database);
      attach_layers(layer);
      layer.conn->int64_types = 1;
      setup(ref, layer, database);
      const Case cases[] = {
          {"stream 200000 features", 0.5, nullptr, [&] { return layer_stream(layer, false); },
           [&] { return pq_stream(ref); }, nullptr},
          {"stream, free SQL", 0.5, nullptr, [&] { return layer_stream(layer, true); }, [&] { return pq_stream(ref); },
           nullptr},
      };
      std::printf("query_bench: medians of %d runs after a warm-up; ratio = libpq time / layer time\n", reps);
      for (const Case& c : cases) measure(c, reps, ref);
      detach_layers(layer);
    }
    drop_layers(ref, "query_bench");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "query_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
