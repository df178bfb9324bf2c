// locator_index_e2e_test.cpp: the locator's reference data read through the listener, a session and the client:
// a street table of 100,000 rows made by the test, an index built from it through the table query engine into a
// file container and (in a test of its own) into a storage table, and where clauses answered by the index and by
// the table query engine, each against the same clause run as SQL (names of many scripts, long ones among them,
// letters differing in case outside ASCII, and keys holding periods, quotes and blanks); then the database environment's tables, indexes and
// storages, the table query engine's own operations, and a storage table replaced only by a complete new one, its
// damaged rows answering codes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "af_test_support.h"
#include "placecore/le_engine.h"
#include "placecore/le_packages.h"
#include "server/plugin_api.h"
#include "test_query_session.h"

using addrfind_test::make_props;
using addrfind_test::Props;
using addrfind_test::Ref;
using addrfind_test::TempDir;

namespace {

constexpr int kRows = 100000;
constexpr int kLayer = 1;
constexpr int kRegistration = 30;

// Index layout: three key levels, the rest in the leaves.
const char* const kLevels[] = {"streets.zip", "streets.name", "streets.type"};
const char* const kTail = "streets.objectid, streets.fromaddr, streets.city, streets.shape";
// What a query reads: through the index and through the table engine alike.
const char* const kColumns[] = {"streets.objectid", "streets.city", "streets.fromaddr", "streets.shape"};

class LocatorIndex : public pelmar::testing::QuerySession {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(QuerySession::SetUp());
    ASSERT_EQ(LE_init(), 0);
    ASSERT_EQ(LE_instance_init(&le), 0);
  }
  void TearDown() override {
    env.reset();
    if (le != nullptr) {
      EXPECT_EQ(LE_instance_done(le), 0);
    }
    EXPECT_EQ(LE_done(), 0);
    QuerySession::TearDown();
  }

  // The street table: zip codes, names and types in skewed mixes, address ranges, cities, and a two-point line
  // of whole metres per row.
  void make_streets(int rows) {
    inst.db.exec("CREATE TABLE " + schema +
                 ".streets (objectid integer PRIMARY KEY, zip varchar(5), name varchar(24), type varchar(4), "
                 "fromaddr integer, toaddr integer, city varchar(16), shape geometry(LineString, 3857))");
    inst.db.exec("INSERT INTO " + schema +
                 ".streets SELECT i, (10000 + (i * 7) % 50)::text, "
                 "(ARRAY['MAIN','OAK','ELM','PINE','MAPLE','CEDAR','BIRCH','WALNUT','ASH','SPRUCE'])[1 + i % 10] || "
                 "CASE WHEN i % 3 = 0 THEN '' ELSE ' ' || (i % 37)::text END, "
                 "(ARRAY['ST','AVE','RD','LN','BLVD'])[1 + (i / 7) % 5], (i % 100) * 100, (i % 100) * 100 + 98, "
                 "'CITY' || ((i * 7) % 50 / 5)::text, "
                 "ST_SetSRID(ST_MakeLine(ST_MakePoint(i % 997, (i / 997) % 991), "
                 "ST_MakePoint(i % 997 + 3, (i / 997) % 991 + 2)), 3857) "
                 "FROM generate_series(1, " +
                 std::to_string(rows) + ") AS i");
    register_table(kRegistration, "streets", "shape", kLayer, 0x4 | 0x8);  // a line layer
    make_rowid_generator(kRegistration, "streets");  // deletes through the session reach it
    open_stream();
    info.state_id = 0;
    ASSERT_EQ(LE_set_instance_attr(le, &LE_ENV_CONNECTION, conn), 0);
    ASSERT_EQ(LE_set_instance_attr(le, &LE_ENV_SSA_STREAM_INFO, &info), 0);
    ASSERT_EQ(create(CLSID_TzeDBEnv, IID_IDBEnv, &env), 0);
    ASSERT_EQ(IDBEnv_init(env.get(), le, 0, nullptr, ""), 0);
  }

  template <class T>
  int create(const GUID& clsid, const GUID& iid, Ref<T>* out) {
    return LE_create_instance_from_lib("addrfind", &clsid, &iid, out->vout());
  }

  // The rows SQL selects: "objectid|city|fromaddr|xmin ymin xmax ymax", sorted.
  std::vector<std::string> sql_rows(const std::string& where, const std::string& envelope = "") {
    std::string sql = "SELECT objectid || '|' || city || '|' || fromaddr || '|' || ST_XMin(shape) || ' ' || "
                      "ST_YMin(shape) || ' ' || ST_XMax(shape) || ' ' || ST_YMax(shape) FROM " +
                      schema + ".streets WHERE (" + (where.empty() ? "true" : where) + ")";
    if (!envelope.empty()) sql += " AND shape && ST_MakeEnvelope(" + envelope + ", 3857)";
    std::vector<std::string> rows = inst.db.query(sql);
    std::sort(rows.begin(), rows.end());
    return rows;
  }

  // The rows an engine over kColumns selects, in the form of sql_rows, or {"<code>"} for a failure.
  std::vector<std::string> engine_rows(IQueryEngine* engine, const std::string& where, const LE_SHAPE* filter = nullptr) {
    int rc = 0;
    if (filter != nullptr) {
      Ref<IReverseQE> reverse(addrfind::query<IReverseQE>(engine, &IID_IReverseQE));
      rc = IReverseQE_select(reverse.get(), const_cast<LE_SHAPE*>(filter), 0, where.c_str());
    } else {
      rc = IQueryEngine_select(engine, where.c_str());
    }
    if (rc == 0) rc = IQueryEngine_execute(engine);
    std::vector<std::string> out;
    while (rc == 0 && (rc = IQueryEngine_fetch(engine)) == 0) {
      char id[32], city[32], from[32];
      void* shape = nullptr;
      LE_ENVELOPE e{};
      rc = IQueryEngine_get_string_value(engine, 0, id, sizeof id);
      if (rc == 0) rc = IQueryEngine_get_string_value(engine, 1, city, sizeof city);
      if (rc == 0) rc = IQueryEngine_get_string_value(engine, 2, from, sizeof from);
      if (rc == 0) rc = IQueryEngine_get_value(engine, 3, &shape);
      if (rc == 0) rc = LE_shape_get_extent(static_cast<LE_SHAPE*>(shape), 0, &e);
      char box[128];
      std::snprintf(box, sizeof box, "%g %g %g %g", e.minx, e.miny, e.maxx, e.maxy);
      if (rc == 0) out.push_back(std::string(id) + "|" + city + "|" + from + "|" + box);
    }
    IQueryEngine_close(engine);
    if (rc != LE_FINISHED) return {"<" + std::to_string(rc) + ">" + (out.empty() ? "" : " after " + out.back())};
    std::sort(out.begin(), out.end());
    return out;
  }

  // A table query engine over the street table's kColumns.
  int table_engine(Ref<IQueryEngine>* engine) {
    int rc = IDBEnv_return_query_engine(env.get(), 0, nullptr, engine->out());
    char* tables[] = {const_cast<char*>("streets")};
    if (rc == 0)
      rc = IQueryEngine_init(engine->get(), le, 1, tables, 4, const_cast<char**>(kColumns), 0, nullptr);
    return rc;
  }

  // Builds the index "Idx" of the street table into the container.
  int build_into(IStorage* container) {
    Ref<IStorage> sub;
    int rc = IStorage_open_storage(container, "Idx", "wb", sub.out());
    Ref<IBoosterCreate> creator;
    if (rc == 0) rc = create(CLSID_Booster, IID_IBoosterCreate, &creator);
    char* tables[] = {const_cast<char*>("streets")};
    if (rc == 0)
      rc = IBoosterCreate_init(creator.get(), le, "Idx", "streets 1", 3, const_cast<char**>(kLevels), 1, tables,
                               kTail, "", nullptr);
    Ref<IQueryEngine> source;
    if (rc == 0) rc = IDBEnv_return_query_engine(env.get(), 0, nullptr, source.out());
    if (rc == 0) rc = IBoosterCreate_create(creator.get(), sub.get(), source.get(), env.get(), 0, nullptr);
    if (rc == 0) rc = IStorage_close(sub.get());
    if (rc == 0) rc = IStorage_close(container);
    return rc;
  }

  // Loads "Idx" of the container and binds an index query engine over kColumns to it.
  int index_engine(IStorage* container, Ref<IBooster>* index, Ref<IQueryEngine>* engine,
                   const std::vector<std::pair<std::string, std::string>>& props = {}) {
    Props p;
    make_props(le, props, &p);
    int rc = create(CLSID_Booster, IID_IBooster, index);
    if (rc == 0) rc = IBooster_load(index->get(), le, p.count, p.list, container, "Idx");
    if (rc == 0) rc = create(CLSID_BoosterQE, IID_IQueryEngine, engine);
    if (rc != 0) return rc;
    Ref<IBoosterQE> binder(addrfind::query<IBoosterQE>(engine->get(), &IID_IBoosterQE));
    rc = IBoosterQE_set_booster(binder.get(), index->get());
    char* tables[] = {const_cast<char*>("streets")};
    if (rc == 0) rc = IQueryEngine_init(engine->get(), le, 1, tables, 4, const_cast<char**>(kColumns), 0, nullptr);
    return rc;
  }

  // Builds the index into the storage table of `name` inside a transaction of the environment.
  int build_table_storage(const char* name) {
    Ref<IStorage> container;
    int rc = open_table_storage(name, 2, &container);
    if (rc == 0) rc = IDBEnv_start_transaction(env.get());
    if (rc != 0) return rc;
    rc = build_into(container.get());
    const int end = rc == 0 ? IDBEnv_commit_transaction(env.get()) : IDBEnv_rollback_transaction(env.get());
    return rc != 0 ? rc : end;
  }

  // The ids an index in the storage table `name` selects for `where`, or {"<code>"} when it cannot be opened,
  // loaded or searched.
  std::vector<std::string> stored_rows(const char* name, const std::string& where) {
    Ref<IStorage> container;
    Ref<IBooster> index;
    Ref<IQueryEngine> engine;
    int rc = open_table_storage(name, 1, &container);
    if (rc == 0) rc = index_engine(container.get(), &index, &engine);
    if (rc != 0) return {"<" + std::to_string(rc) + ">"};
    return engine_rows(engine.get(), where);
  }

  int open_table_storage(const char* name, int mode, Ref<IStorage>* out) {
    Ref<IStorageManager> manager(addrfind::query<IStorageManager>(env.get(), &IID_IStorageManager));
    return IStorageManager_open_storage(manager.get(), name, mode, out->out());
  }

  // The engine's last error, for failure messages.
  std::string last_error() {
    char text[1024] = "";
    LE_instance_get_last_error(le, text, sizeof text);
    return text;
  }

  void compare_with_sql(IQueryEngine* index, IQueryEngine* table);

  LE_INSTANCE* le = nullptr;
  SV_SSAStreamInfo info{};
  Ref<IDBEnv> env;
};

// A search window in the table's coordinates.
struct Window {
  std::unique_ptr<LE_COORDREF, void (*)(LE_COORDREF*)> coordref{nullptr, LE_coordref_free};
  std::unique_ptr<LE_SHAPE, void (*)(LE_SHAPE*)> shape{nullptr, LE_shape_free};
  Window(LE_INSTANCE* inst, const LE_ENVELOPE& area) {
    LE_COORDREF* c = nullptr;
    EXPECT_EQ(LE_coordref_create(inst, &c), 0);
    coordref.reset(c);
    EXPECT_EQ(LE_coordref_set_xy(c, pelmar::testing::kFalseOrigin, pelmar::testing::kFalseOrigin,
                                 pelmar::testing::kUnits),
              0);
    LE_SHAPE* s = nullptr;
    EXPECT_EQ(LE_shape_create(inst, c, &s), 0);
    shape.reset(s);
    EXPECT_EQ(LE_shape_generate_rectangle(&area, s), 0);
  }
};

struct Case {
  const char* where;
  int index_code;  // 0: the index answers the clause; else the code it refuses it with (the table engine answers)
};

const Case kCases[] = {
    {"", 0},
    {"streets.zip = '10007'", 0},  // a prefix of the key levels
    {"streets.zip = '10007' AND streets.name = 'OAK 5'", 0},
    {"streets.zip = '10007' AND streets.name = 'OAK 5' AND streets.type = 'AVE'", 0},
    {"streets.name = 'MAPLE'", 0},  // a deeper level only
    {"streets.type = 'RD'", 0},
    {"streets.zip = '10003' OR streets.zip = '10011'", 0},
    {"(streets.zip = '10003' OR streets.zip = '10004') AND streets.name <> 'OAK'", 0},
    {"streets.name = 'ELM 2' AND (streets.type = 'ST' OR streets.type = 'LN')", 0},
    {"streets.zip <> '10001' AND streets.name = 'CEDAR' AND streets.type = 'BLVD'", 0},
    {"streets.zip = '10003' AND streets.name = 'ASH' OR streets.zip = '10040' AND streets.type = 'LN'", 0},
    {"streets.zip = '99999'", 0},
    {"streets.name = streets.name AND streets.zip = '10002'", 0},  // a join condition the index drops
    {"streets.zip >= '10045'", -504},                                // ranges
    {"streets.zip > '10040' AND streets.zip < '10043' AND streets.name = 'PINE'", -504},
    {"streets.zip = '10012' AND streets.fromaddr <= 300", -1},  // a tail column
};

// The clauses of kCases and the spatial selects through an index engine (and, when given, the table engine)
// against SQL.
void LocatorIndex::compare_with_sql(IQueryEngine* index, IQueryEngine* table) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.where);
    const std::vector<std::string> want = sql_rows(c.where);
    if (table != nullptr) {
      EXPECT_EQ(engine_rows(table, c.where), want);
    }
    const std::vector<std::string> refused{"<" + std::to_string(c.index_code) + ">"};
    EXPECT_EQ(engine_rows(index, c.where), c.index_code == 0 ? want : refused);
  }
  // Letter case: the index compares its values without regard to it.
  EXPECT_EQ(engine_rows(index, "streets.zip = '10007' AND streets.name = 'oak 5'"),
            sql_rows("streets.zip = '10007' AND streets.name = 'OAK 5'"));

  // Spatial selects: rows whose shape's envelope meets the window.
  Window window(le, LE_ENVELOPE{100, 20, 140, 60});
  for (const char* where : {"streets.zip = '10021'", "streets.name = 'BIRCH 4' OR streets.name = 'ASH'", ""}) {
    SCOPED_TRACE(where);
    const std::vector<std::string> want = sql_rows(where, "100, 20, 140, 60");
    ASSERT_FALSE(want.empty());
    if (table != nullptr) {
      EXPECT_EQ(engine_rows(table, where, window.shape.get()), want);
    }
    EXPECT_EQ(engine_rows(index, where, window.shape.get()), want);
  }
}

TEST_F(LocatorIndex, FileContainerAndTableEngineAnswerAsSql) {
  ASSERT_NO_FATAL_FAILURE(make_streets(kRows));
  TempDir dir;
  {
    Ref<IStorageImpl> impl;
    ASSERT_EQ(create(CLSID_FileStorage, IID_IStorageImpl, &impl), 0);
    ASSERT_EQ(IStorageImpl_init(impl.get(), nullptr, nullptr, nullptr, dir.file("streets.lox").c_str(), "wb"), 0);
    Ref<IStorage> container(addrfind::query<IStorage>(impl.get(), &IID_IStorage));
    ASSERT_EQ(build_into(container.get()), 0) << last_error() << "\n" << inst.session_log();
  }
  Ref<IStorageImpl> impl;
  ASSERT_EQ(create(CLSID_FileStorage, IID_IStorageImpl, &impl), 0);
  ASSERT_EQ(IStorageImpl_init(impl.get(), nullptr, nullptr, nullptr, dir.file("streets.lox").c_str(), "rb"), 0);
  Ref<IStorage> container(addrfind::query<IStorage>(impl.get(), &IID_IStorage));
  Ref<IBooster> index;
  Ref<IQueryEngine> by_index, by_table;
  ASSERT_EQ(index_engine(container.get(), &index, &by_index), 0) << last_error();
  ASSERT_EQ(table_engine(&by_table), 0) << last_error();
  compare_with_sql(by_index.get(), by_table.get());
}

TEST_F(LocatorIndex, StorageTableAnswersAsSql) {
  ASSERT_NO_FATAL_FAILURE(make_streets(kRows));
  ASSERT_EQ(build_table_storage("streetloc"), 0) << last_error() << "\n" << inst.session_log();
  EXPECT_EQ(inst.count("SELECT count(*) FROM pg_tables WHERE tablename = 'streetloc_lox_new'"), 0);
  EXPECT_EQ(inst.count("SELECT count(*) FROM pg_tables WHERE tablename = 'streetloc_lox'"), 1);
  Ref<IStorage> container;
  ASSERT_EQ(open_table_storage("streetloc", 1, &container), 0);
  Ref<IBooster> index;
  Ref<IQueryEngine> by_index;
  // Searched with a page cache far below the index's size: the same rows.
  ASSERT_EQ(index_engine(container.get(), &index, &by_index, {{"RuntimeMemoryLimit", "20000"}}), 0) << last_error();
  compare_with_sql(by_index.get(), nullptr);
}

// Names in many scripts from a database table: letters differing only in case outside ASCII (which SQL's "="
// keeps apart, and which a fold of the bytes from 128 on merged), Cyrillic, Greek, CJK and Hangul names, a letter
// written with a combining mark beside its precomposed form, last bytes that are spaces in a single-byte code page
// (0xA0, 0x85), an ideographic space, and key values holding periods, quotes and inner blanks: the index, in a file
// container and in a storage table, selects the rows SQL selects for the same clause over the same rows. Text is
// UTF-8 from the table through the index to the clause.
TEST_F(LocatorIndex, AccentedNamesAndPunctuatedKeysAnswerAsSql) {
  ASSERT_NO_FATAL_FAILURE(make_streets(2000));
  auto repeated = [](const std::string& text, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += text;
    return out;
  };
  const std::vector<std::string> names = {
      "\xc3\x89" "COLE", "\xc3\xa9" "COLE",   // U+00C9 / U+00E9
      "E\xcc\x81" "COLE",                      // E and a combining acute accent
      "M\xc3\x9cLLER",    "M\xc3\xbcLLER",  "M\xc3\x8cLLER",  // U+00DC / U+00FC / U+00CC
      "\xc5\xa0KODA",     "\xc5\xa1KODA",   // U+0160 / U+0161
      "\xc5\xb8VES",      "\xc3\xbfVES",    // U+0178 / U+00FF
      "CARIT\xc3\x80", "CARIT\xc3\xa0",    // U+00C0 / U+00E0, which ends in 0xA0
      "ЛЕНИНА", "ленина", "Ленина", "ЁЛКИ", "ЕЛКИ", "СОБОР", "МОНАХ", "монах",  // Р ends in 0xA0, х in 0x85
      "ΑΘΗΝΑΣ", "αθηνας", "ΆΓΙΟΣ ΝΙΚΟΛΑΟΣ", "ΑΓΙΟΣ ΝΙΚΟΛΑΟΣ", "ὈΔΌΣ",
      "中山路", "中山北路", "銀座通り", "長安街", "中山\xe3\x80\x80路",  // an ideographic space inside
      "세종대로", "세종로",
      "ST. JOHN",         "ST JOHN",        "O'BRIEN", "O BRIEN", "SAN  JOSE", "MT. VERNON", "A.B.C",
      // Names of 100 characters that differ in their last only: three and two bytes a character.
      repeated("北", 99) + "京", repeated("北", 99) + "海", repeated("Щ", 99) + "А", repeated("Щ", 99) + "Б",
  };
  inst.db.exec("ALTER TABLE " + schema + ".streets ALTER COLUMN name TYPE varchar(100)");
  auto literal = [](const std::string& text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("''") : std::string(1, c);
    return out + "'";
  };
  for (size_t i = 0; i < names.size(); ++i) {
    for (int k = 0; k < 3; ++k) {
      const int id = 100000 + static_cast<int>(i) * 10 + k;
      inst.db.exec("INSERT INTO " + schema + ".streets VALUES (" + std::to_string(id) + ", '1000" +
                   std::to_string(k % 2) + "', " + literal(names[i]) + ", 'ST', " + std::to_string(k * 100) +
                   ", 0, 'CITY" + std::to_string(k) + "', ST_SetSRID(ST_MakeLine(ST_MakePoint(" + std::to_string(i) +
                   ", " + std::to_string(k) + "), ST_MakePoint(" + std::to_string(i + 1) + ", 5)), 3857))");
    }
  }
  TempDir dir;
  {
    Ref<IStorageImpl> impl;
    ASSERT_EQ(create(CLSID_FileStorage, IID_IStorageImpl, &impl), 0);
    ASSERT_EQ(IStorageImpl_init(impl.get(), nullptr, nullptr, nullptr, dir.file("names.lox").c_str(), "wb"), 0);
    Ref<IStorage> container(addrfind::query<IStorage>(impl.get(), &IID_IStorage));
    ASSERT_EQ(build_into(container.get()), 0) << last_error();
  }
  ASSERT_EQ(build_table_storage("nameloc"), 0) << last_error();
  Ref<IStorageImpl> impl;
  ASSERT_EQ(create(CLSID_FileStorage, IID_IStorageImpl, &impl), 0);
  ASSERT_EQ(IStorageImpl_init(impl.get(), nullptr, nullptr, nullptr, dir.file("names.lox").c_str(), "rb"), 0);
  Ref<IStorage> file_container(addrfind::query<IStorage>(impl.get(), &IID_IStorage));
  Ref<IStorage> table_container;
  ASSERT_EQ(open_table_storage("nameloc", 1, &table_container), 0) << last_error();
  Ref<IBooster> by_file, by_table;
  Ref<IQueryEngine> file_engine, table_engine;
  ASSERT_EQ(index_engine(file_container.get(), &by_file, &file_engine), 0) << last_error();
  ASSERT_EQ(index_engine(table_container.get(), &by_table, &table_engine), 0) << last_error();
  for (const std::string& name : names) {
    for (const std::string form :
         {"streets.name = %", "streets.zip = '10001' AND streets.name = %",
          "streets.zip = '10000' AND streets.name <> %", "streets.name = % OR streets.name = 'MAIN 5'"}) {
      const size_t at = form.find('%');
      const std::string sql = form.substr(0, at) + literal(name) + form.substr(at + 1);
      SCOPED_TRACE(sql);
      const std::vector<std::string> want = sql_rows(sql);
      EXPECT_EQ(engine_rows(file_engine.get(), sql), want);
      EXPECT_EQ(engine_rows(table_engine.get(), sql), want);
    }
  }
}

}  // namespace

namespace {

using LocatorData = LocatorIndex;

TEST_F(LocatorData, DatabaseEnvironmentTablesIndexesAndStorages) {
  ASSERT_NO_FATAL_FAILURE(make_streets(200));
  const TZ_COLUMN_DEF defs[] = {{"c1", 2, 9, 0, 1, 3}, {"c2", 5, 20, 0, 1, 3}, {"c3", 2, 9, 0, 1, 3}};
  ASSERT_EQ(IDBEnv_table_create(env.get(), "envtab", 3, defs), 0) << last_error();
  EXPECT_EQ(inst.count("SELECT count(*) FROM pg_tables WHERE tablename = 'envtab'"), 1);
  ASSERT_EQ(IDBEnv_table_create_index(env.get(), "envtab", "c1", "envtab_ud", "UD"), 0) << last_error();
  EXPECT_EQ(inst.count("SELECT count(*) FROM pg_indexes WHERE indexname = 'envtab_ud' AND indexdef LIKE "
                       "'CREATE UNIQUE INDEX%' AND indexdef LIKE '%c1 DESC%'"),
            1);
  const char* both[] = {"c2", "c3"};
  ASSERT_EQ(IDBEnv_table_create_composite_index(env.get(), "envtab", 2, const_cast<char**>(both), "envtab_c23", ""),
            0)
      << last_error();
  EXPECT_EQ(inst.count("SELECT count(*) FROM pg_indexes WHERE indexname = 'envtab_c23' AND indexdef LIKE "
                       "'CREATE INDEX%(c2, c3)%'"),
            1);
  EXPECT_EQ(IDBEnv_table_reset_content(env.get(), "envtab"), TZE_NO_DELETE);  // empty
  inst.db.exec("INSERT INTO " + schema + ".envtab VALUES (1, 'a', 2), (2, 'b', 3)");
  EXPECT_EQ(IDBEnv_table_reset_content(env.get(), "envtab"), 0);
  EXPECT_EQ(inst.count("SELECT count(*) FROM " + schema + ".envtab"), 0);
  EXPECT_EQ(IDBEnv_table_delete(env.get(), "envtab"), 0);
  EXPECT_EQ(inst.count("SELECT count(*) FROM pg_tables WHERE tablename = 'envtab'"), 0);

  char db[64], owner[64], table[64];
  EXPECT_EQ(IDBEnv_table_parse_qualified_name(env.get(), "a.b", db, owner, table, nullptr, 0), LE_INVALID_POINTER);

  // Storages: "<name>_lox" tables, opened in modes 1 and 2 only; grants of select only; renamed and deleted.
  Ref<IStorageManager> manager(addrfind::query<IStorageManager>(env.get(), &IID_IStorageManager));
  Ref<IStorage> storage;
  EXPECT_EQ(IStorageManager_open_storage(manager.get(), "", 1, storage.out()), LE_INVALID_VALUE);
  EXPECT_EQ(IStorageManager_open_storage(manager.get(), "envloc", 4, storage.out()), -1);
  EXPECT_EQ(storage.get(), nullptr);
  EXPECT_EQ(IStorageManager_open_storage(manager.get(), "envloc", 3, storage.out()), -1);  // the storage refuses
  ASSERT_EQ(IStorageManager_open_storage(manager.get(), "envloc", 2, storage.out()), 0) << last_error();
  ASSERT_EQ(IStorage_close(storage.get()), 0) << last_error();
  storage.reset();
  // A new container is its header row alone.
  EXPECT_EQ(inst.count("SELECT count(*) FROM " + schema + ".envloc_lox WHERE fileid = -1 AND segid = 0"), 1);
  EXPECT_EQ(IStorageManager_grant_permission(manager.get(), "envloc", 1, 1, "public"), LE_INVALID_VALUE);
  ASSERT_EQ(IStorageManager_rename_storage(manager.get(), "envloc", "envloc2"), 0) << last_error();
  EXPECT_EQ(inst.count("SELECT count(*) FROM pg_tables WHERE tablename IN ('envloc_lox', 'envloc2_lox')"), 1);
  ASSERT_EQ(IStorageManager_open_storage(manager.get(), "envloc2", 1, storage.out()), 0) << last_error();
  storage.reset();
  ASSERT_EQ(IStorageManager_delete_storage(manager.get(), "envloc2"), 0) << last_error();
  EXPECT_EQ(inst.count("SELECT count(*) FROM pg_tables WHERE tablename = 'envloc2_lox'"), 0);
  EXPECT_NE(IStorageManager_open_storage(manager.get(), "envloc2", 1, storage.out()), 0);
}

TEST_F(LocatorData, TableQueryEngineOperations) {
  ASSERT_NO_FATAL_FAILURE(make_streets(200));
  char* tables[] = {const_cast<char*>("streets")};
  Ref<IQueryEngine> engine;
  ASSERT_EQ(IDBEnv_return_query_engine(env.get(), 0, nullptr, engine.out()), 0);
  const char* missing_column[] = {"streets.objectid", "streets.nosuch"};
  EXPECT_EQ(IQueryEngine_init(engine.get(), le, 1, tables, 2, const_cast<char**>(missing_column), 0, nullptr),
            LE_INVALID_REFERENCE_DATA_COLUMN);
  char* no_table[] = {const_cast<char*>("nosuchtable")};
  EXPECT_EQ(IQueryEngine_init(engine.get(), le, 1, no_table, 1, const_cast<char**>(missing_column), 0, nullptr),
            LE_INVALID_REFERENCE_DATA_TABLE);
  ASSERT_EQ(table_engine(&engine), 0) << last_error();

  int32_t shape_type = -1, is_3d = -1, measured = -1;
  LE_COORDREF* coordref = nullptr;
  ASSERT_EQ(LE_coordref_create(le, &coordref), 0);
  EXPECT_EQ(IQueryEngine_get_shape_parameters(engine.get(), &shape_type, coordref, &is_3d, &measured), 0);
  EXPECT_EQ(shape_type, 2);  // the layer's lines
  EXPECT_EQ(is_3d, 0);
  EXPECT_EQ(measured, 0);
  LE_coordref_free(coordref);

  // Every row, then the end; a text value through a buffer far above the cap.
  ASSERT_EQ(IQueryEngine_select(engine.get(), ""), 0);
  ASSERT_EQ(IQueryEngine_execute(engine.get()), 0);
  int rows = 0, rc = 0;
  std::vector<char> big(100000);
  while ((rc = IQueryEngine_fetch(engine.get())) == 0) {
    ++rows;
    ASSERT_EQ(IQueryEngine_get_string_value(engine.get(), 1, big.data(), static_cast<int>(big.size())), 0);
    EXPECT_EQ(std::strncmp(big.data(), "CITY", 4), 0);
  }
  EXPECT_EQ(rc, LE_FINISHED);
  EXPECT_EQ(rows, 200);
  int16_t n = 0;
  TZ_COLUMN_DEF* described = nullptr;
  ASSERT_EQ(IQueryEngine_describe(engine.get(), &n, &described), 0);
  EXPECT_EQ(n, 4);
  IQueryEngine_free_descriptions(engine.get(), described);
  EXPECT_EQ(IQueryEngine_close(engine.get()), 0);
  EXPECT_EQ(IQueryEngine_close(engine.get()), 0);

  // A prepared clause re-run with new parameter values; an unknown clause id answers 1.
  Ref<IDynamicQE> dynamic(addrfind::query<IDynamicQE>(engine.get(), &IID_IDynamicQE));
  int32_t wanted = 17;
  LE_INPUT_DESC param{2, 4};
  void* buffers[] = {&wanted};
  ASSERT_EQ(IDynamicQE_register_clause(dynamic.get(), "byid", "objectid = ?", 1, &param, buffers), 0) << last_error();
  EXPECT_EQ(IDynamicQE_select_by_clause_id(dynamic.get(), "nosuch"), 1);
  for (int32_t id : {17, 123}) {
    wanted = id;
    ASSERT_EQ(IDynamicQE_select_by_clause_id(dynamic.get(), "BYID"), 0);
    ASSERT_EQ(IQueryEngine_execute(engine.get()), 0);
    ASSERT_EQ(IQueryEngine_fetch(engine.get()), 0);
    char text[32];
    ASSERT_EQ(IQueryEngine_get_string_value(engine.get(), 0, text, sizeof text), 0);
    EXPECT_EQ(std::string(text), std::to_string(id));
    EXPECT_EQ(IQueryEngine_fetch(engine.get()), LE_FINISHED);
  }
  IQueryEngine_close(engine.get());

  // Deletes by clause; one that finds nothing answers its code.
  Ref<IDeleteRecords> deleter(addrfind::query<IDeleteRecords>(engine.get(), &IID_IDeleteRecords));
  EXPECT_EQ(IDeleteRecords_delete_records(deleter.get(), "objectid <= 10"), 0) << last_error();
  EXPECT_EQ(inst.count("SELECT count(*) FROM " + schema + ".streets"), 190);
  EXPECT_EQ(IDeleteRecords_delete_records(deleter.get(), "objectid <= 10"), TZE_NO_DELETE);
  IQueryEngine_close(engine.get());
  EXPECT_EQ(IQueryEngine_update(engine.get(), ""), LE_NOT_IMPLEMENTED);

  // The tables are plain: a named version leaves the state as it was.
  Ref<IVersionCtl> versions(addrfind::query<IVersionCtl>(engine.get(), &IID_IVersionCtl));
  EXPECT_EQ(IVersionCtl_set_state_by_version_name(versions.get(), "no.such_version"), 0);
  EXPECT_EQ(IVersionCtl_set_state_by_id(versions.get(), 0), 0);

  // Inserts need exactly one table.
  Ref<IQueryEngine> two;
  ASSERT_EQ(IDBEnv_return_query_engine(env.get(), 0, nullptr, two.out()), 0);
  char* two_tables[] = {const_cast<char*>("streets"), const_cast<char*>("streets")};
  ASSERT_EQ(IQueryEngine_init(two.get(), le, 2, two_tables, 1, const_cast<char**>(kColumns), 0, nullptr), 0);
  EXPECT_EQ(IQueryEngine_insert(two.get()), -1);
}

TEST_F(LocatorData, StorageTableIsReplacedOnlyByACompleteOneAndDamageAnswersCodes) {
  ASSERT_NO_FATAL_FAILURE(make_streets(3000));
  ASSERT_EQ(build_table_storage("small"), 0) << last_error();
  const std::vector<std::string> want = sql_rows("");
  ASSERT_EQ(want.size(), 3000u);
  EXPECT_EQ(stored_rows("small", ""), want);

  // A rewrite abandoned half way (released without its close) leaves the old index as it was.
  {
    Ref<IStorage> container;
    ASSERT_EQ(open_table_storage("small", 2, &container), 0);
    Ref<IStorage> sub;
    ASSERT_EQ(IStorage_open_storage(container.get(), "Idx", "wb", sub.out()), 0);
    Ref<ISequentialFile> file;
    ASSERT_EQ(IStorage_open_file(sub.get(), "Header", "wb", file.out()), 0);
    ASSERT_EQ(ISequentialFile_write(file.get(), "partial", 7, 1), 0);
  }
  EXPECT_EQ(inst.count("SELECT count(*) FROM pg_tables WHERE tablename = 'small_lox_new'"), 0);
  EXPECT_EQ(stored_rows("small", ""), want);

  // Damaged rows: each answers a code, none reads outside its memory.
  const std::string lox = schema + ".small_lox";
  inst.db.exec("CREATE TABLE " + schema + ".small_copy AS SELECT * FROM " + lox);
  const std::string last = "(SELECT max(fileid) FROM " + lox + ")";
  const std::vector<std::string> damages = {
      "UPDATE " + lox + " SET data = substring(data from 1 for 5) WHERE fileid = " + last,  // truncated entry
      "INSERT INTO " + lox + " SELECT * FROM " + lox + " WHERE fileid = " + last + " AND segid = 0",  // twice
      "DELETE FROM " + lox + " WHERE fileid = " + last,                          // an entry without rows
      "DELETE FROM " + lox + " WHERE fileid = -1",                               // no container header
      "UPDATE " + lox + " SET data = substring(data from 1 for 8) WHERE fileid = -1",  // a cut header
      "UPDATE " + lox + " SET segid = segid + 1 WHERE fileid >= 0",              // rows off their offsets
  };
  for (const std::string& damage : damages) {
    SCOPED_TRACE(damage);
    inst.db.exec(damage);
    const std::vector<std::string> got = stored_rows("small", "");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].front(), '<');
    EXPECT_NE(got[0], "<0>");
    inst.db.exec("DELETE FROM " + lox);
    inst.db.exec("INSERT INTO " + lox + " SELECT * FROM " + schema + ".small_copy");
  }
  EXPECT_EQ(stored_rows("small", ""), want);
}

}  // namespace
