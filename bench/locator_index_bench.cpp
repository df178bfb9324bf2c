// locator_index_bench.cpp: the locator's reference index against SQL on the table it indexes. A street table of
// its own (locator_index_bench_streets, rows made here in the layout of the index tests) with the indexes a DBA
// would make for the where clauses below (b-trees on (zip, name, type) and (name, type), each covering the columns
// read, so that a search reads the index alone), vacuumed and analysed; the index built from the table's rows into a
// file container; then, per where clause, a search through the index query engine beside the same clause run
// through libpq (rows read the same way: every row's id, city and address), in rounds (at least three) in which the
// side that goes first alternates, with the ratio of the medians SQL time / index time (above 1: the index is
// faster), under both reference settings; and the sizes.
//   locator_index_bench <database> [rows (100000)] [repetitions (5)]
#include <libpq-fe.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "af_test_support.h"
#include "memory_source.h"
#include "placecore/le_engine.h"
#include "reference_settings.h"

using addrfind_test::MemorySource;
using addrfind_test::Ref;
using addrfind_test::SourceRow;
using Clock = std::chrono::steady_clock;

namespace {

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "locator_index_bench: %s\n", what.c_str());
  std::exit(1);
}

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

PGresult* exec(PGconn* pg, const std::string& sql, ExecStatusType want) {
  PGresult* r = PQexec(pg, sql.c_str());
  if (PQresultStatus(r) != want) fail(sql + ": " + PQerrorMessage(pg));
  return r;
}

// Index layout and what a query reads: the tests' street index.
const std::vector<std::string> kSourceColumns = {"streets.zip",      "streets.name", "streets.type",
                                                 "streets.objectid", "streets.fromaddr", "streets.city"};
const char* const kLevels[] = {"streets.zip", "streets.name", "streets.type"};
const char* const kTail = "streets.objectid, streets.fromaddr, streets.city, streets.shape";
const char* const kRead[] = {"streets.objectid", "streets.city", "streets.fromaddr"};

const char* const kClauses[] = {
    "streets.zip = '10007'",
    "streets.zip = '10007' AND streets.name = 'OAK 5'",
    "streets.zip = '10007' AND streets.name = 'OAK 5' AND streets.type = 'AVE'",
    "streets.zip = '10003' OR streets.zip = '10011'",
    "streets.name = 'ELM 2' AND (streets.type = 'ST' OR streets.type = 'LN')",
    "streets.zip <> '10001' AND streets.name = 'CEDAR' AND streets.type = 'BLVD'",
    "streets.name = 'MAPLE'",
};

void make_table(PGconn* pg, int rows) {
  PQclear(exec(pg, "DROP TABLE IF EXISTS locator_index_bench_streets", PGRES_COMMAND_OK));
  PQclear(exec(pg,
               "CREATE TABLE locator_index_bench_streets (objectid integer PRIMARY KEY, zip varchar(5), name varchar(24), type "
               "varchar(4), fromaddr integer, toaddr integer, city varchar(16), shape geometry(LineString, 3857))",
               PGRES_COMMAND_OK));
  PQclear(exec(pg,
               "INSERT INTO locator_index_bench_streets SELECT i, (10000 + (i * 7) % 50)::text, "
               "(ARRAY['MAIN','OAK','ELM','PINE','MAPLE','CEDAR','BIRCH','WALNUT','ASH','SPRUCE'])[1 + i % 10] || "
               "CASE WHEN i % 3 = 0 THEN '' ELSE ' ' || (i % 37)::text END, "
               "(ARRAY['ST','AVE','RD','LN','BLVD'])[1 + (i / 7) % 5], (i % 100) * 100, (i % 100) * 100 + 98, "
               "'CITY' || ((i * 7) % 50 / 5)::text, "
               "ST_SetSRID(ST_MakeLine(ST_MakePoint(i % 997, (i / 997) % 991), "
               "ST_MakePoint(i % 997 + 3, (i / 997) % 991 + 2)), 3857) FROM generate_series(1, " +
                   std::to_string(rows) + ") AS i",
               PGRES_COMMAND_OK));
  // The clauses test zip alone or first, or name and type without zip (in which the zip test, when there is one,
  // keeps almost every row): one index for each road, each holding what a search reads.
  for (const char* sql : {"CREATE INDEX locator_index_bench_keys ON locator_index_bench_streets (zip, name, type) "
                          "INCLUDE (objectid, city, fromaddr)",
                          "CREATE INDEX locator_index_bench_name ON locator_index_bench_streets (name, type) "
                          "INCLUDE (objectid, city, fromaddr, zip)",
                          "VACUUM (ANALYZE) locator_index_bench_streets"})
    PQclear(exec(pg, sql, PGRES_COMMAND_OK));
}

// The table's rows as the build's source: the key and tail texts and the line's two points.
void read_source(PGconn* pg, MemorySource* source) {
  PGresult* r = exec(pg,
                     "SELECT zip, name, type, objectid, fromaddr, city, ST_X(ST_StartPoint(shape)), "
                     "ST_Y(ST_StartPoint(shape)), ST_X(ST_EndPoint(shape)), ST_Y(ST_EndPoint(shape)) FROM locator_index_bench_streets",
                     PGRES_TUPLES_OK);
  for (int i = 0, n = PQntuples(r); i < n; ++i) {
    SourceRow row;
    for (int c = 0; c < 6; ++c) row.values.push_back(PQgetvalue(r, i, c));
    row.line = {{std::atof(PQgetvalue(r, i, 6)), std::atof(PQgetvalue(r, i, 7))},
                {std::atof(PQgetvalue(r, i, 8)), std::atof(PQgetvalue(r, i, 9))}};
    source->rows.push_back(std::move(row));
  }
  PQclear(r);
}

template <class T>
int create(const GUID& clsid, const GUID& iid, Ref<T>* out) {
  return LE_create_instance_from_lib("addrfind", &clsid, &iid, out->vout());
}

int build(LE_INSTANCE* inst, MemorySource& source, const std::string& path) {
  Ref<IStorageImpl> impl;
  Ref<IDBEnv> env;
  int rc = create(CLSID_TzeDBEnv, IID_IDBEnv, &env);  // names only
  if (rc == 0) rc = create(CLSID_FileStorage, IID_IStorageImpl, &impl);
  if (rc == 0) rc = IStorageImpl_init(impl.get(), nullptr, nullptr, nullptr, path.c_str(), "wb");
  if (rc != 0) return rc;
  Ref<IStorage> container(addrfind::query<IStorage>(impl.get(), &IID_IStorage));
  Ref<IStorage> sub;
  rc = IStorage_open_storage(container.get(), "Idx", "wb", sub.out());
  Ref<IBoosterCreate> creator;
  if (rc == 0) rc = create(CLSID_Booster, IID_IBoosterCreate, &creator);
  char* tables[] = {const_cast<char*>("streets")};
  if (rc == 0)
    rc = IBoosterCreate_init(creator.get(), inst, "Idx", "bench", 3, const_cast<char**>(kLevels), 1, tables, kTail,
                             "", nullptr);
  if (rc == 0) rc = IBoosterCreate_create(creator.get(), sub.get(), source.engine(), env.get(), 0, nullptr);
  if (rc == 0) rc = IStorage_close(sub.get());
  if (rc == 0) rc = IStorage_close(container.get());
  return rc;
}

// Rows of one search through the index query engine, each value read as text; -1 on a failure.
long search(IQueryEngine* engine, const char* where) {
  int rc = IQueryEngine_select(engine, where);
  if (rc == 0) rc = IQueryEngine_execute(engine);
  long rows = 0;
  char text[64];
  while (rc == 0 && (rc = IQueryEngine_fetch(engine)) == 0) {
    for (int16_t c = 0; c < 3 && rc == 0; ++c) rc = IQueryEngine_get_string_value(engine, c, text, sizeof text);
    ++rows;
  }
  IQueryEngine_close(engine);
  return rc == LE_FINISHED ? rows : -1;
}

long sql_search(PGconn* pg, const char* where) {
  PGresult* r = exec(pg, std::string("SELECT objectid, city, fromaddr FROM locator_index_bench_streets AS streets WHERE ") + where, PGRES_TUPLES_OK);
  long rows = PQntuples(r);
  size_t bytes = 0;
  for (long i = 0; i < rows; ++i)
    for (int c = 0; c < 3; ++c) bytes += std::string(PQgetvalue(r, int(i), c)).size();
  PQclear(r);
  return bytes > 0 || rows == 0 ? rows : -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) fail("usage: locator_index_bench <database> [rows] [repetitions]");
  const std::string database = argv[1];
  const int rows = argc > 2 ? std::max(1000, std::atoi(argv[2])) : 100000;
  const int reps = argc > 3 ? std::max(3, std::atoi(argv[3])) : 5;
  PGconn* pg = PQconnectdb(("dbname=" + database).c_str());
  if (PQstatus(pg) != CONNECTION_OK) fail(std::string("connect: ") + PQerrorMessage(pg));

  make_table(pg, rows);
  if (LE_init() != 0) fail("LE_init");
  LE_INSTANCE* inst = nullptr;
  if (LE_instance_init(&inst) != 0) fail("LE_instance_init");
  MemorySource source(inst, kSourceColumns, true);
  source.string_size = 24;
  Clock::time_point t0 = Clock::now();
  read_source(pg, &source);
  const double read_ms = ms_since(t0);
  char dir_template[] = "/tmp/locator_index_benchXXXXXX";
  if (mkdtemp(dir_template) == nullptr) fail("mkdtemp");
  const std::string path = std::string(dir_template) + "/streets.lox";
  t0 = Clock::now();
  int rc = build(inst, source, path);
  const double build_ms = ms_since(t0);
  if (rc != 0) fail("index build: " + std::to_string(rc));
  struct stat st {};
  stat(path.c_str(), &st);
  PGresult* sizes = exec(pg, "SELECT pg_table_size('locator_index_bench_streets'), "
                                  "pg_total_relation_size('locator_index_bench_streets')", PGRES_TUPLES_OK);
  const double table_bytes = std::atof(PQgetvalue(sizes, 0, 0)), total_bytes = std::atof(PQgetvalue(sizes, 0, 1));
  PQclear(sizes);
  std::printf("rows %d: rows read through libpq %.0f ms, index build %.0f ms (%.1f us a row)\n", rows, read_ms,
              build_ms, build_ms * 1000 / rows);
  std::printf("index %.1f MB; table %.1f MB (%.2fx the index), with its indexes %.1f MB (%.2fx)\n",
              double(st.st_size) / 1e6, table_bytes / 1e6, table_bytes / double(st.st_size), total_bytes / 1e6,
              total_bytes / double(st.st_size));

  Ref<IStorageImpl> impl;
  Ref<IBooster> index;
  Ref<IQueryEngine> engine;
  rc = create(CLSID_FileStorage, IID_IStorageImpl, &impl);
  if (rc == 0) rc = IStorageImpl_init(impl.get(), nullptr, nullptr, nullptr, path.c_str(), "rb");
  if (rc != 0) fail("open the container: " + std::to_string(rc));
  Ref<IStorage> container(addrfind::query<IStorage>(impl.get(), &IID_IStorage));
  rc = create(CLSID_Booster, IID_IBooster, &index);
  if (rc == 0) rc = IBooster_load(index.get(), inst, 0, nullptr, container.get(), "Idx");
  if (rc == 0) rc = create(CLSID_BoosterQE, IID_IQueryEngine, &engine);
  if (rc == 0) {
    Ref<IBoosterQE> binder(addrfind::query<IBoosterQE>(engine.get(), &IID_IBoosterQE));
    rc = IBoosterQE_set_booster(binder.get(), index.get());
  }
  char* tables[] = {const_cast<char*>("streets")};
  if (rc == 0) rc = IQueryEngine_init(engine.get(), inst, 1, tables, 3, const_cast<char**>(kRead), 0, nullptr);
  if (rc != 0) fail("load the index: " + std::to_string(rc));

  std::printf("%-75s %7s %10s", "where clause (medians of the rounds)", "rows", "index ms");
  for (int s = 0; s < bench_settings::kCount; ++s) std::printf(" | %8s %6s", "SQL ms", "ratio");
  std::printf("\n");
  std::vector<double> ratios[bench_settings::kCount];
  for (const char* where : kClauses) {
    std::vector<double> index_ms, sql_ms[bench_settings::kCount];
    long n = 0;
    auto index_side = [&] {
      t0 = Clock::now();
      n = search(engine.get(), where);
      index_ms.push_back(ms_since(t0));
      if (n < 0) fail(std::string("index search failed: ") + where);
    };
    auto sql_side = [&] {
      for (int s = 0; s < bench_settings::kCount; ++s) {
        if (!bench_settings::apply(pg, s)) fail("reference settings");
        t0 = Clock::now();
        const long m = sql_search(pg, where);
        sql_ms[s].push_back(ms_since(t0));
        if (m != n) fail(std::string("SQL reads another row count: ") + where);
      }
    };
    index_side();  // a warm-up of each side, which must read as many rows
    sql_side();
    index_ms.clear();
    for (auto& v : sql_ms) v.clear();
    for (int r = 0; r < reps; ++r) {
      if (r % 2 == 0) index_side();
      sql_side();
      if (r % 2 == 1) index_side();
    }
    std::printf("%-75s %7ld %10.3f", where, n, median(index_ms));
    for (int s = 0; s < bench_settings::kCount; ++s) {
      const double ratio = median(sql_ms[s]) / std::max(median(index_ms), 1e-6);
      ratios[s].push_back(ratio);
      std::printf(" | %8.3f %5.2fx", median(sql_ms[s]), ratio);
    }
    std::printf("\n");
  }
  for (int s = 0; s < bench_settings::kCount; ++s)
    std::printf("search ratio SQL/index, median over the clauses (%s): %.2fx (goal >= 1.0)\n",
                bench_settings::kSettings[s].name, median(ratios[s]));

  engine.reset();
  index.reset();
  container.reset();
  impl.reset();
  unlink(path.c_str());
  rmdir(dir_template);
  PQclear(exec(pg, "DROP TABLE locator_index_bench_streets", PGRES_COMMAND_OK));
  PQfinish(pg);
  LE_instance_done(inst);
  LE_done();
  return 0;
}
