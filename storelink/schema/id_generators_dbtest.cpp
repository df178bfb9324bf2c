// id_generators_dbtest.cpp: sequences, generator ranges (peek, take, give back, reuse, reset, delete),
// bursts from two connections at once that must never hand out an id twice, and the generators' rights.
#include "schema/id_generators.h"

#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/stmt_api.h"
#include "schema/sql_templates.h"
#include "schema/system_tables.h"
#include "schema_dbtest.h"
#include "test_connection.h"
#include "tze/tze_errors.h"

using namespace pelmar::testing;

namespace {

void install(_DB_InstanceRecord* c) { install_templates(c, {"errors", "id_generators"}); }

_TZ_Registration registration(int id, const char16_t* owner, const char16_t* table) {
  _TZ_Registration reg{};
  reg.registration_id = id;
  std::memcpy(reg.owner, owner, (std::char_traits<char16_t>::length(owner) + 1) * 2);
  std::memcpy(reg.table_name, table, (std::char_traits<char16_t>::length(table) + 1) * 2);
  return reg;
}

struct Names {
  char16_t get[DBS_GENERATOR_NAME_LEN], ret[DBS_GENERATOR_NAME_LEN];
  Names(const char16_t* owner, int id) {
    db_make_generator_get_range_name(nullptr, owner, id, get);
    db_make_generator_return_range_name(nullptr, owner, id, ret);
  }
};

}  // namespace

TEST(IdGenerators, Sequences) {
  TestDatabase db;
  LayerConnection c{db};
  install(c.get());
  EXPECT_EQ(DBS_sequence_exists(c.get(), "TZE.STATE_ID_GENERATOR"), -400);
  int64_t v = 0;
  EXPECT_EQ(DBS_sequence_get_nextval(c.get(), "TZE.STATE_ID_GENERATOR", &v), -400);
  ASSERT_EQ(DBS_sequence_create(c.get(), "TZE.STATE_ID_GENERATOR", 5, 1, 2147483647, 0, 1), 0) << c.log();
  EXPECT_EQ(DBS_sequence_exists(c.get(), "tze.state_id_generator"), 0);
  EXPECT_EQ(DBS_sequence_create(c.get(), "TZE.STATE_ID_GENERATOR", 5, 1, 2147483647, 0, 1), -401);
  EXPECT_EQ(DBS_sequence_get_currval(c.get(), u"tze.state_id_generator", &v), 0);  // none drawn yet: next
  EXPECT_EQ(v, 5);
  ASSERT_EQ(DBS_sequence_get_nextval(c.get(), "TZE.STATE_ID_GENERATOR", &v), 0);
  EXPECT_EQ(v, 6);
  EXPECT_EQ(DBS_sequence_get_currval(c.get(), u"tze.state_id_generator", &v), 0);
  EXPECT_EQ(v, 6);
  const long trips = db_conn_round_trips(c->primary.hdbc);
  ASSERT_EQ(DBS_sequence_get_nextval(c.get(), "tze.state_id_generator", &v), 0);
  EXPECT_EQ(v, 7);
  EXPECT_EQ(db_conn_round_trips(c->primary.hdbc) - trips, 1) << "the existence test goes with the draw";
  db.exec("CREATE TABLE tze.not_a_sequence (k int)");
  EXPECT_EQ(DBS_sequence_get_nextval(c.get(), "tze.not_a_sequence", &v), -400);
  EXPECT_EQ(first_value(db, "SELECT has_sequence_privilege('public', 'tze.state_id_generator', 'USAGE')::int"), "1");
  int inc = 0;
  EXPECT_EQ(DBS_sequence_get_increment(c.get(), "tze.state_id_generator", &inc), 0);
  EXPECT_EQ(inc, 1);
  EXPECT_EQ(DBS_sequence_set_increment(c.get(), u"tze.state_id_generator", 3), 0);
  EXPECT_EQ(DBS_sequence_get_increment(c.get(), "tze.state_id_generator", &inc), 0);
  EXPECT_EQ(inc, 3);
  EXPECT_EQ(DBS_sequence_get_increment(c.get(), "tze.nothing", &inc), -400);

  // Names are quoted, never spliced: these name objects that do not exist.
  EXPECT_EQ(DBS_sequence_exists(c.get(), "tze.\"x\"\"; DROP TABLE tze.version; --\""), -400);
  EXPECT_EQ(DBS_sequence_exists(c.get(), "tze.\"unbalanced"), TZE_INVALID_PARAM_VALUE);
  EXPECT_EQ(DBS_sequence_get_nextval(c.get(), "tze.state_id_generator'); DROP SCHEMA tze CASCADE; --", &v), -400);
  EXPECT_EQ(DBS_sequence_exists(c.get(), "a.b.c"), TZE_INVALID_PARAM_VALUE);
  EXPECT_EQ(DBS_sequence_exists(c.get(), "otherdb:tze.state_id_generator"), TZE_INVALID_DATABASE);
  EXPECT_EQ(DBS_sequence_delete(c.get(), "tze.state_id_generator"), 0);
  EXPECT_EQ(DBS_sequence_exists(c.get(), "tze.state_id_generator"), -400);
}

TEST(IdGenerators, TableReads) {
  TestDatabase db;
  LayerConnection c{db};
  install(c.get());
  db.exec("CREATE TABLE tze.t (\"Id\" int, id int); INSERT INTO tze.t VALUES (1, 4), (2, 9)");
  int64_t max = -1;
  EXPECT_EQ(DBS_table_get_max_id(c.get(), u"tze.t", "ID", &max), 0);
  EXPECT_EQ(max, 9);
  EXPECT_EQ(DBS_table_get_max_id(c.get(), u"tze.missing", "id", &max), TZE_TABLE_NOEXIST);
  EXPECT_EQ(DBS_table_get_max_id(c.get(), u"tze.t", "id) FROM tze.t; --", &max), TZE_ATTR_NOEXIST);
  int count = 0;
  EXPECT_EQ(DBS_table_get_row_count(c.get(), u"tze.t", &count), 0);
  EXPECT_EQ(count, 2);
  EXPECT_EQ(DBS_table_get_row_count_with_where_clause(c.get(), u"tze.t", u"id > 5", &count), 0);
  EXPECT_EQ(count, 1);
  db.exec("CREATE TABLE tze.e (id int)");
  EXPECT_EQ(DBS_table_get_max_id(c.get(), u"tze.e", "id", &max), 0);
  EXPECT_EQ(max, 0);
}

TEST(IdGenerators, RangesPeekTakeGiveBackAndReuse) {
  TestDatabase db;
  LayerConnection c{db};
  install(c.get());
  db.exec("CREATE SCHEMA owner1; CREATE TABLE owner1.roads (id int)");
  _TZ_Registration reg = registration(12, u"owner1", u"roads");
  EXPECT_EQ(DBS_generator_create(c.get(), 5, &reg, 1), TZE_FAILURE);
  EXPECT_EQ(DBS_generator_create(c.get(), 1000, &reg, 1), TZE_FAILURE);
  ASSERT_EQ(DBS_generator_create(c.get(), 1, &reg, 100), 0) << c.log();  // kind 1 is kind 2
  ASSERT_EQ(DBS_generator_create(c.get(), 1003, &reg, 1), 0) << c.log();
  ASSERT_EQ(DBS_generator_create(c.get(), 2, &reg, 555), 0);             // existing main row kept
  Names n(u"owner1", 12);
  int first = -1, number = -1;

  EXPECT_EQ(DBS_generator_get_range(c.get(), 5, n.get, 1, &first, &number), TZE_FAILURE);
  EXPECT_EQ(DBS_generator_exists(c.get(), 2, n.get), 1);
  ASSERT_EQ(DBS_generator_get_range(c.get(), 2, n.get, 0, &first, &number), 0);  // peek
  EXPECT_EQ(first, 100);
  EXPECT_EQ(number, 0);
  ASSERT_EQ(DBS_generator_get_range(c.get(), 1, n.get, 400, &first, &number), 0);
  EXPECT_EQ(first, 100);
  EXPECT_EQ(number, 400);
  ASSERT_EQ(DBS_generator_get_range(c.get(), 2, n.get, 10, &first, &number), 0);
  EXPECT_EQ(first, 500);

  // A range given back (not the tail of the last one) is handed out again before the main row grows:
  // whole to a request of several ids, one id at a time to a request of one.
  ASSERT_EQ(DBS_generator_return_range(c.get(), 2, n.ret, 50, 200), 0) << c.log();
  ASSERT_EQ(DBS_generator_get_range(c.get(), 2, n.get, 1, &first, &number), 0);
  EXPECT_EQ(first, 200);
  EXPECT_EQ(number, 1);
  ASSERT_EQ(DBS_generator_get_range(c.get(), 2, n.get, 5, &first, &number), 0);
  EXPECT_EQ(first, 201);
  EXPECT_EQ(number, 49);
  // The tail of the last range moves the main row back.
  ASSERT_EQ(DBS_generator_return_range(c.get(), 2, n.ret, 5, 505), 0);
  ASSERT_EQ(DBS_generator_get_range(c.get(), 2, n.get, 0, &first, &number), 0);
  EXPECT_EQ(first, 505);
  // Kinds are independent.
  ASSERT_EQ(DBS_generator_get_range(c.get(), 1003, n.get, 3, &first, &number), 0);
  EXPECT_EQ(first, 1);

  // Without a registry row the current user's schema is searched, which has no such generator.
  EXPECT_EQ(DBS_generator_set_nextval(c.get(), 2, 12, 900), TZE_TABLE_NOEXIST);
  db.exec("CREATE TABLE tze.table_registry (registration_id int, owner varchar(32))");
  db.exec("INSERT INTO tze.table_registry VALUES (12, 'owner1')");
  EXPECT_EQ(DBS_generator_set_nextval(c.get(), 2, 12, 900), 0);
  ASSERT_EQ(DBS_generator_get_range(c.get(), 2, n.get, 0, &first, &number), 0);
  EXPECT_EQ(first, 900);
  EXPECT_EQ(DBS_generator_reset(c.get(), 2, &reg, 7), 0);
  ASSERT_EQ(DBS_generator_get_range(c.get(), 2, n.get, 0, &first, &number), 0);
  EXPECT_EQ(first, 7);

  // Deleting the last kind drops the table and both routines; the generator is then missing.
  EXPECT_EQ(DBS_generator_delete(c.get(), 2, 12), 0);
  EXPECT_EQ(first_value(db, "SELECT count(*) FROM owner1.i12"), "1");
  EXPECT_EQ(DBS_generator_delete(c.get(), 1003, 12), 0);
  EXPECT_EQ(first_value(db, "SELECT (to_regclass('owner1.i12') IS NULL)::int"), "1");
  EXPECT_EQ(first_value(db, "SELECT count(*) FROM pg_proc WHERE proname LIKE 'i12\\_%'"), "0");
  EXPECT_EQ(DBS_generator_get_range(c.get(), 2, n.get, 1, &first, &number), TZE_TABLE_NOEXIST);
  EXPECT_EQ(DBS_generator_exists(c.get(), 2, n.get), 0);
}

// Two connections, each on its own thread, take and give back ranges at once, many rounds; every id
// handed out must be held by one taker only.
TEST(IdGenerators, ConcurrentBurstsNeverShareAnId) {
  TestDatabase db;
  LayerConnection setup{db};
  install(setup.get());
  db.exec("CREATE SCHEMA owner2; CREATE TABLE owner2.parcels (id int)");
  _TZ_Registration reg = registration(3, u"owner2", u"parcels");
  ASSERT_EQ(DBS_generator_create(setup.get(), 2, &reg, 1), 0) << setup.log();
  LayerConnection a{db}, b{db};
  Names n(u"owner2", 3);

  std::mutex mu;
  std::set<int> held;
  std::vector<std::string> problems;
  auto worker = [&](LayerConnection* conn, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<std::pair<int, int>> mine;
    for (int i = 0; i < 40; ++i) {
      int want = (rng() % 3 == 0) ? 1 : int(rng() % 20) + 1;
      int first = 0, number = 0;
      int status = DBS_generator_get_range(conn->get(), 2, n.get, want, &first, &number);
      std::lock_guard<std::mutex> lock(mu);
      if (status != 0 || number <= 0) {
        problems.push_back("get failed: " + std::to_string(status));
        return;
      }
      for (int id = first; id < first + number; ++id)
        if (!held.insert(id).second) problems.push_back("id " + std::to_string(id) + " handed out twice");
      mine.emplace_back(first, number);
      // Give part back now and then: the tail of the range just taken, or an older range whole.
      if (rng() % 4 == 0 && number > 1) {
        int keep = number / 2;
        for (int id = first + keep; id < first + number; ++id) held.erase(id);
        mine.back().second = keep;
        mu.unlock();
        int r = DBS_generator_return_range(conn->get(), 2, n.ret, number - keep, first + keep);
        mu.lock();
        if (r != 0) problems.push_back("return failed: " + std::to_string(r));
      } else if (rng() % 5 == 0 && mine.size() > 1) {
        auto old = mine.front();
        mine.erase(mine.begin());
        for (int id = old.first; id < old.first + old.second; ++id) held.erase(id);
        mu.unlock();
        int r = DBS_generator_return_range(conn->get(), 2, n.ret, old.second, old.first);
        mu.lock();
        if (r != 0) problems.push_back("return failed: " + std::to_string(r));
      }
    }
  };
  for (int round = 0; round < 15 && problems.empty(); ++round) {
    std::thread ta(worker, &a, 2 * round + 1), tb(worker, &b, 2 * round + 2);
    ta.join();
    tb.join();
  }
  EXPECT_TRUE(problems.empty()) << problems.front();
  EXPECT_GT(held.size(), 100u);
  // The generator's own view agrees: no returned range overlaps an id still held.
  for (const std::string& row : db.query("SELECT base_id || ',' || num_ids FROM owner2.i3 WHERE num_ids > 0")) {
    int base = std::stoi(row.substr(0, row.find(','))), count = std::stoi(row.substr(row.find(',') + 1));
    for (int id = base; id < base + count; ++id) EXPECT_EQ(held.count(id), 0u) << id;
  }
}

// Two connections make one table's generators at once (a table's first loads side by side: one its raster ids, the
// other its band ids, or both the same kind): each is made once and answers, none meets the other's half-made table or
// routines, and the server logs no failed statement for it.
TEST(IdGenerators, GeneratorsMadeAtOnceAreMadeOnceEach) {
  TestDatabase db;
  LayerConnection setup{db};
  install(setup.get());
  db.exec("CREATE SCHEMA owner5; CREATE TABLE owner5.scenes (id int)");
  LayerConnection a{db}, b{db};
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const int id = 20 + round;
    const _TZ_Registration reg = registration(id, u"owner5", u"scenes");
    const int kind_a = DBS_GENERATOR_RASTER, kind_b = round % 2 ? DBS_GENERATOR_RASTER : DBS_GENERATOR_RASTERBAND;
    int made_a = -999, made_b = -999;
    std::thread ta([&] { made_a = DBS_generator_create(a.get(), kind_a, &reg, 1); });
    std::thread tb([&] { made_b = DBS_generator_create(b.get(), kind_b, &reg, 1); });
    ta.join();
    tb.join();
    EXPECT_EQ(made_a, 0) << a.log();
    EXPECT_EQ(made_b, 0) << b.log();
    const std::string table = "owner5.i" + std::to_string(id);
    EXPECT_EQ(db.query("SELECT count(*) FROM " + table + " WHERE num_ids = -1")[0], kind_a == kind_b ? "1" : "2");
    Names n(u"owner5", id);
    int first = 0, number = 0;
    EXPECT_EQ(DBS_generator_get_range(a.get(), kind_b, n.get, 1, &first, &number), 0) << a.log();
    EXPECT_EQ(first, 1);
  }
  for (const std::string& said : {a.log(), b.log()}) {
    EXPECT_EQ(said.find("rror"), std::string::npos) << said;
    EXPECT_EQ(said.find("exist"), std::string::npos) << said;
  }
}

TEST(IdGenerators, OnlyGranteesOfTheTableMayTakeIds) {
  TestRole user("gen_user", "nosuperuser");
  TestDatabase db;
  LayerConnection c{db};
  install(c.get());
  db.exec("CREATE SCHEMA owner3; CREATE TABLE owner3.t (id int); GRANT USAGE ON SCHEMA owner3 TO PUBLIC");
  _TZ_Registration reg = registration(4, u"owner3", u"t");
  ASSERT_EQ(DBS_generator_create(c.get(), 2, &reg, 1), 0) << c.log();
  Names n(u"owner3", 4);
  LayerConnection u{db, user.name(), user.password()};
  ASSERT_TRUE(u.connected());
  int first = 0, number = 0;
  EXPECT_EQ(DBS_generator_get_range(u.get(), 2, n.get, 10, &first, &number), TZE_NO_PERMISSIONS);
  EXPECT_EQ(DBS_generator_return_range(u.get(), 2, n.ret, 10, 1), TZE_NO_PERMISSIONS);
  EXPECT_NE(db_execute_ddlsql(u.get(), u"UPDATE owner3.i4 SET base_id = 1", 0, DB_DDL_COMMIT), 0);
  EXPECT_NE(db_execute_ddlsql2(u.get(), u"SELECT * FROM tze.id_generator_get_ids('owner3.i4'::regclass, 2, 5)", 0,
                               DB_DDL_COMMIT),
            0);

  // A grant on the registered table carries EXECUTE on the routines (not rights on the table).
  db.exec("GRANT INSERT ON owner3.t TO \"" + user.name() + "\"");
  ASSERT_EQ(DBS_generator_create(c.get(), 2, &reg, 1), 0);
  ASSERT_EQ(DBS_generator_get_range(u.get(), 2, n.get, 10, &first, &number), 0) << u.log();
  EXPECT_EQ(first, 1);
  EXPECT_EQ(number, 10);
  EXPECT_NE(db_execute_ddlsql(u.get(), u"UPDATE owner3.i4 SET base_id = 1", 0, DB_DDL_COMMIT), 0);
}
