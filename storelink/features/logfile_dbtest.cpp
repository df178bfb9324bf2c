// logfile_dbtest.cpp: log files against a real database: catalogue objects, writing and reading ids, set
// operations, the pool under two connections, the start-up purge and the quoting of names.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "logfile_internal.h"
#include "schema/dbtune.h"
#include "test_connection.h"
#include "test_instance.h"
#include "tze/tze_errors.h"
#include "versions/registry.h"

using namespace pelmar::testing;

namespace {

// Frees what the connection caches between calls (held registry reads, DBTUNE records).
void release_caches(_DB_InstanceRecord* c) {
  db_registry_release(c);
  db_dbtune_release_caches(c);
}

std::u16string U(const std::string& s) { return u16(s); }

// A full instance, a user with a schema of its own and two registered tables of that user: parcels
// (id 7, row-id column objectid, rows 1-5) and norowid (id 8, no row-id column).
struct LogDb {
  TestRole user{"lfu"};
  TestRole other{"lfo"};
  TestDatabase db{"lf"};
  LogDb() {
    {
      LayerConnection admin(db);
      EXPECT_TRUE(admin.connected());
      EXPECT_EQ(install_instance(admin.get()), 0) << admin.log();
      release_caches(admin.get());
    }
    std::string u = user.name();
    db.exec("CREATE SCHEMA \"" + u + "\" AUTHORIZATION \"" + u + "\"");
    db.exec("CREATE TABLE \"" + u + "\".parcels (objectid INTEGER, note TEXT);"
            "INSERT INTO \"" + u + "\".parcels SELECT g, 'n' || g FROM generate_series(1, 5) g;"
            "CREATE TABLE \"" + u + "\".norowid (v INTEGER);"
            "GRANT ALL ON ALL TABLES IN SCHEMA \"" + u + "\" TO \"" + u + "\"");
    db.exec("INSERT INTO tze.table_registry (registration_id, database_name, owner, table_name, rowid_column,"
            " object_flags, registration_date) VALUES (7, '" + db.name() + "', '" + u + "', 'parcels', 'objectid', 3, 0),"
            " (8, '" + db.name() + "', '" + u + "', 'norowid', NULL, 0, 0)");
  }
  void dbtune(const std::string& param, const std::string& value) {
    EXPECT_EQ(q1("SELECT tze.insert_dbtune('LOGFILE_DEFAULTS', '" + param + "', $q$" + value + "$q$)"), "0");
  }
  std::string q1(const std::string& sql) {
    auto r = db.query(sql);
    return r.empty() ? "" : r[0];
  }
};

// A connection of the user with log files started.
struct LogConn {
  LayerConnection c;
  LogConn(LogDb& d, int standalone = 0, int session = 0) : c(d.db, d.user.name(), d.user.password()) {
    EXPECT_TRUE(c.connected());
    lf_copy(c->current_user, DB_USER_LEN, U(d.user.name()));
    c->max_standalone_logs = standalone;
    c->allow_session_logfile = session;
    c->hold_logpool_tables = 1;
    EXPECT_EQ(DB_log_init(c.get()), 0);
  }
  ~LogConn() {
    if (c->logfile_state != nullptr) DB_log_end(c.get());
    release_caches(c.get());
  }
  _DB_InstanceRecord* get() { return c.get(); }
  // Leaves like a crashed session: no purge, no release.
  void vanish() {
    while (c->logfile_state->cache != nullptr) lf_cache_unlink_free(c.get(), c->logfile_state->cache);
    std::free(c->logfile_state);
    c->logfile_state = nullptr;
  }
};

_TZ_LogInfo make_info(const std::string& name, int flags) {
  _TZ_LogInfo r{};
  lf_copy(r.name, TZ_LOGNAME_LEN, U(name));
  lf_copy(r.target, TZ_LOGNAME_LEN, u"parcels");
  r.registration_id = 7;
  r.flags = flags;
  return r;
}

int write_ids(_DB_InstanceRecord* c, const std::string& name, int flags, const std::vector<int32_t>& ids) {
  _TZ_LogInfo r = make_info(name, flags);
  int fd = 0;
  int st = DB_log_open(c, &r, TZ_LOG_CREATE, &fd);
  if (st != 0) return st;
  st = DB_log_add_id_list(c, fd, ids.data(), int(ids.size()));
  int cl = DB_log_close(c, fd);
  return st != 0 ? st : cl;
}

std::vector<int32_t> read_ids(_DB_InstanceRecord* c, const std::string& name, int chunk = 100) {
  _TZ_LogInfo r = make_info(name, 0);
  int fd = 0;
  std::vector<int32_t> out;
  EXPECT_EQ(DB_log_open(c, &r, TZ_LOG_READ, &fd), 0) << name;
  std::vector<int32_t> buf(chunk);
  int st = 0, n = 0;
  while ((st = DB_log_get_id_list(c, fd, chunk, buf.data(), &n)) == 0 || st == TZE_FINISHED) {
    out.insert(out.end(), buf.begin(), buf.begin() + n);
    if (st == TZE_FINISHED) break;
  }
  EXPECT_EQ(st, TZE_FINISHED);
  EXPECT_EQ(DB_log_close(c, fd), 0);
  return out;
}

std::vector<int32_t> range(int from, int to) {
  std::vector<int32_t> v;
  for (int i = from; i <= to; ++i) v.push_back(i);
  return v;
}

}  // namespace

TEST(LogfileDb, EntryPointsAnswerNotReadyBeforeInit) {
  LogDb d;
  LayerConnection c(d.db, d.user.name(), d.user.password());
  _TZ_LogInfo r = make_info("a", 1);
  int fd = 0;
  EXPECT_EQ(DB_log_create(c.get(), &r), TZE_NOT_READY);
  EXPECT_EQ(DB_log_open(c.get(), &r, 0, &fd), TZE_NOT_READY);
  EXPECT_EQ(DB_log_end(c.get()), 0);
}

TEST(LogfileDb, CatalogueObjectsAreMadeWhenMissingAndKeptWhenPresent) {
  LogDb d;
  LogConn c(d);
  std::string u = d.user.name();
  EXPECT_EQ(d.q1("SELECT to_regclass('\"" + u + "\".\"" + u + "_tze_logfiles\"') IS NULL"), "1");
  EXPECT_EQ(DB_log_system_tables_create(c.get()), 0) << c.c.log();
  EXPECT_EQ(DB_log_system_tables_create(c.get()), 0) << c.c.log();
  for (std::string t : {"_tze_logfiles", "_tze_logfile_data", "_tze_logfile_lid_gen"})
    EXPECT_EQ(d.q1("SELECT to_regclass('\"" + u + "\".\"" + u + t + "\"') IS NOT NULL"), "1") << t;
  // A first log file also makes them on a connection that never asked.
  d.db.exec("DROP TABLE \"" + u + "\".\"" + u + "_tze_logfiles\"");
  LogConn c2(d);
  ASSERT_EQ(write_ids(c2.get(), "sel1", TZ_LOG_PERSISTENT, {1, 2}), 0) << c2.c.log();
  EXPECT_EQ(d.q1("SELECT count(*) FROM \"" + u + "\".\"" + u + "_tze_logfiles\""), "1");
}

TEST(LogfileDb, CreateFillReadCountAndDelete) {
  LogDb d;
  LogConn c(d);
  std::vector<int32_t> ids = range(1, 420);
  ids.push_back(0);
  ids.push_back(-5);
  ids.push_back(17);  // duplicate: counted once
  ASSERT_EQ(write_ids(c.get(), "big", TZ_LOG_PERSISTENT, ids), 0) << c.c.log();
  _TZ_LogInfo r{};
  ASSERT_EQ(DB_log_get_by_name(c.get(), u"BIG", &r), 0);
  int count = -1;
  EXPECT_EQ(DB_log_count(c.get(), &r, &count), 0);
  EXPECT_EQ(count, 420);
  EXPECT_EQ(read_ids(c.get(), "big", 250), range(1, 420));
  // Removing ids marks them; reads and counts no longer see them.
  int fd = 0;
  _TZ_LogInfo w = make_info("big", 0);
  ASSERT_EQ(DB_log_open(c.get(), &w, TZ_LOG_APPEND, &fd), 0);
  int32_t gone[] = {5, 6, 500};
  EXPECT_EQ(DB_log_delete_id_list(c.get(), fd, gone, 3), 0);
  int32_t more[] = {1000};
  EXPECT_EQ(DB_log_add_id_list(c.get(), fd, more, 1), 0);
  // Open twice for writing: refused; for reading: flushes the writer.
  int fd2 = 0;
  EXPECT_EQ(DB_log_open(c.get(), &w, TZ_LOG_APPEND, &fd2), TZE_LOG_IO_ERROR);
  EXPECT_EQ(DB_log_count(c.get(), &r, &count), 0);
  EXPECT_EQ(count, 419);
  EXPECT_EQ(DB_log_delete(c.get(), u"big"), TZE_LOG_IS_OPEN);
  EXPECT_EQ(DB_log_close(c.get(), fd), 0);
  EXPECT_EQ(DB_log_delete(c.get(), u"big"), 0);
  EXPECT_EQ(DB_log_get_by_name(c.get(), u"big", &r), TZE_LOG_NOEXIST);
  EXPECT_EQ(DB_log_delete(c.get(), u"big"), TZE_LOG_NOEXIST);
}

TEST(LogfileDb, SetOperationsGiveTheExpectedIds) {
  LogDb d;
  for (int standalone : {0, 2}) {
    SCOPED_TRACE(standalone);
    LogConn c(d, standalone, 1);
    int flags = standalone ? 0 : TZ_LOG_PERSISTENT;  // temporary ones go to standalone and session tables
    ASSERT_EQ(write_ids(c.get(), "a", flags, range(1, 150)), 0) << c.c.log();
    ASSERT_EQ(write_ids(c.get(), "b", flags, range(101, 200)), 0) << c.c.log();
    struct Case {
      int op;
      std::vector<int32_t> want;
    };
    std::vector<int32_t> sym = range(1, 100);
    for (int i = 151; i <= 200; ++i) sym.push_back(i);
    for (const Case& k : {Case{TZ_LOG_INTERSECT, range(101, 150)}, Case{TZ_LOG_UNION, range(1, 200)},
                          Case{TZ_LOG_DIFFERENCE, range(1, 100)}, Case{TZ_LOG_SYMDIFF, sym}}) {
      int count = 0;
      ASSERT_EQ(DB_log_combine(c.get(), u"a", u"b", u"t", k.op, &count), 0) << k.op << c.c.log();
      EXPECT_EQ(count, int(k.want.size())) << k.op;
      EXPECT_EQ(read_ids(c.get(), "t"), k.want) << k.op;
      EXPECT_EQ(DB_log_delete(c.get(), u"t"), 0);
    }
    int count = 0;
    EXPECT_EQ(DB_log_combine(c.get(), u"a", u"b", u"t", 5, &count), TZE_INVALID_PARAM_VALUE);
    _TZ_LogInfo r{};
    EXPECT_EQ(DB_log_get_by_name(c.get(), u"t", &r), TZE_LOG_NOEXIST);
    ASSERT_EQ(write_ids(c.get(), "t", flags, {1}), 0);
    EXPECT_EQ(DB_log_combine(c.get(), u"a", u"b", u"t", TZ_LOG_UNION, &count), TZE_LOG_EXISTS);
    // Into a source.
    ASSERT_EQ(DB_log_combine(c.get(), u"a", u"b", u"a", TZ_LOG_INTERSECT, &count), 0) << c.c.log();
    EXPECT_EQ(read_ids(c.get(), "a"), range(101, 150));
    // Copy replaces an existing target.
    ASSERT_EQ(DB_log_copy(c.get(), u"b", u"t"), 0) << c.c.log();
    EXPECT_EQ(read_ids(c.get(), "t"), range(101, 200));
    for (auto n : {u"a", u"b", u"t"}) EXPECT_EQ(DB_log_delete(c.get(), n), 0);
  }
}

TEST(LogfileDb, CombiningIntoASourceKeepsItsContentOnFailure) {
  LogDb d;
  LogConn c(d);
  ASSERT_EQ(write_ids(c.get(), "a", TZ_LOG_PERSISTENT, {1, 2, 3}), 0) << c.c.log();
  ASSERT_EQ(write_ids(c.get(), "b", TZ_LOG_PERSISTENT, {3, 999}), 0);
  _TZ_LogInfo a{};
  ASSERT_EQ(DB_log_get_by_name(c.get(), u"a", &a), 0);
  std::string u = d.user.name(), data = "\"" + u + "\".\"" + u + "_tze_logfile_data\"";
  // Refilling a with 999 fails; building the result aside does not.
  d.db.exec("CREATE FUNCTION tze.lf_refuse() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
            "IF NEW.logfile_data_id = " + std::to_string(a.logfile_data_id) +
            " AND NEW.tze_row_id = 999 THEN RAISE EXCEPTION 'refused'; END IF; RETURN NEW; END $$;"
            "CREATE TRIGGER lf_refuse BEFORE INSERT ON " + data + " FOR EACH ROW EXECUTE FUNCTION tze.lf_refuse()");
  int count = 0;
  EXPECT_NE(DB_log_combine(c.get(), u"a", u"b", u"a", TZ_LOG_UNION, &count), 0);
  EXPECT_EQ(read_ids(c.get(), "a"), (std::vector<int32_t>{1, 2, 3}));
  EXPECT_EQ(d.q1("SELECT count(*) FROM \"" + u + "\".\"" + u + "_tze_logfiles\""), "2");  // the aside one is gone
}

// Log files of one user share a data table, told apart by their data id: removing ids (more than one
// buffer of them) and dropping duplicates in one log file leave the other's rows as they were.
TEST(LogfileDb, RemovalsAndSortsStayInsideTheirLogFile) {
  LogDb d;
  LogConn c(d);
  std::vector<int32_t> ids = range(1, 150);
  ids.insert(ids.end(), {140, 140, 150});
  ASSERT_EQ(write_ids(c.get(), "a", TZ_LOG_PERSISTENT, ids), 0) << c.c.log();
  ASSERT_EQ(write_ids(c.get(), "b", TZ_LOG_PERSISTENT, ids), 0) << c.c.log();
  _TZ_LogInfo a{}, b{};
  ASSERT_EQ(DB_log_get_by_name(c.get(), u"a", &a), 0);
  ASSERT_EQ(DB_log_get_by_name(c.get(), u"b", &b), 0);
  std::string u = d.user.name();
  auto rows = [&](const _TZ_LogInfo& r) {
    return d.q1("SELECT count(*) FROM \"" + u + "\".\"" + u + "_tze_logfile_data\" WHERE logfile_data_id = " +
                std::to_string(r.logfile_data_id));
  };
  _TZ_LogInfo w = make_info("a", 0);
  int fd = 0;
  ASSERT_EQ(DB_log_open(c.get(), &w, TZ_LOG_APPEND, &fd), 0);
  std::vector<int32_t> gone = range(1, 120);
  EXPECT_EQ(DB_log_delete_id_list(c.get(), fd, gone.data(), int(gone.size())), 0) << c.c.log();
  EXPECT_EQ(DB_log_close(c.get(), fd), 0);
  EXPECT_EQ(read_ids(c.get(), "a"), range(121, 150));
  EXPECT_EQ(read_ids(c.get(), "b"), range(1, 150));
  EXPECT_EQ(rows(a), "33");
  int count = 0;
  EXPECT_EQ(DB_log_sort(c.get(), u"b", &count), 0) << c.c.log();
  EXPECT_EQ(count, 150);
  EXPECT_EQ(rows(b), "150");
  EXPECT_EQ(rows(a), "33");
}

TEST(LogfileDb, PoolHandsEachTableToOneHolder) {
  LogDb d;
  {
    LayerConnection admin(d.db);
    lf_copy(admin->current_user, DB_USER_LEN, u"tze");
    ASSERT_EQ(db_update_logfile_pool(admin.get(), 3), 0) << admin.log();
    release_caches(admin.get());
  }
  EXPECT_EQ(d.q1("SELECT count(*) FROM tze.tze_tze_logfile_pool"), "3");
  LogConn c1(d), c2(d);
  for (int round = 0; round < 5; ++round) {
    // Both take until the pool is empty: the sets are disjoint and cover the pool.
    std::vector<int> got[2];
    auto take_all = [&](LogConn* c, std::vector<int>* out) {
      for (int i = 0; i < 4; ++i) {
        c->get()->logfile_state->pool_empty_time = 0;
        int t = 0;
        ASSERT_EQ(lf_pool_get(c->get(), &t), 0);
        if (t > 0) out->push_back(t);
      }
    };
    std::thread t1(take_all, &c1, &got[0]), t2(take_all, &c2, &got[1]);
    t1.join();
    t2.join();
    std::vector<int> all = got[0];
    all.insert(all.end(), got[1].begin(), got[1].end());
    std::sort(all.begin(), all.end());
    EXPECT_EQ(all, (std::vector<int>{1, 2, 3})) << "round " << round;
    // A holder cannot free another live holder's table.
    if (!got[0].empty() && !got[1].empty()) {
      EXPECT_EQ(lf_pool_release(c1.get(), got[1][0]), 0);
      EXPECT_EQ(d.q1("SELECT tze_id IS NOT NULL FROM tze.tze_tze_logfile_pool WHERE table_id = " +
                     std::to_string(got[1][0])),
                "1");
    }
    for (int t : got[0]) EXPECT_EQ(lf_pool_release(c1.get(), t), 0);
    for (int t : got[1]) EXPECT_EQ(lf_pool_release(c2.get(), t), 0);
    EXPECT_EQ(d.q1("SELECT count(*) FROM tze.tze_tze_logfile_pool WHERE tze_id IS NOT NULL"), "0");
  }
  // A surplus table held by a live session stays; free ones go.
  int t = 0;
  c1.get()->logfile_state->pool_empty_time = 0;
  ASSERT_EQ(lf_pool_get(c1.get(), &t), 0);
  ASSERT_EQ(t, 1);
  {
    LayerConnection admin(d.db);
    lf_copy(admin->current_user, DB_USER_LEN, u"tze");
    ASSERT_EQ(db_update_logfile_pool(admin.get(), 0), 0) << admin.log();
    release_caches(admin.get());
  }
  EXPECT_EQ(d.q1("SELECT string_agg(table_id::text, ',') FROM tze.tze_tze_logfile_pool"), "1");
  EXPECT_EQ(d.q1("SELECT to_regclass('tze.tze_tze_logpool_2') IS NULL AND to_regclass('tze.tze_tze_logpool_1') IS NOT NULL"), "1");
}

TEST(LogfileDb, StartUpPurgeRemovesOnlyEndedSessionsTables) {
  LogDb d;
  std::string u = d.user.name();
  auto table_exists = [&](const std::string& t) {
    return d.q1("SELECT to_regclass('\"" + u + "\".\"" + t + "\"') IS NOT NULL") == "1";
  };
  LogConn live(d, 1, 1);
  ASSERT_EQ(write_ids(live.get(), "mine", 0, {1, 2}), 0) << live.c.log();
  int live_id = live.get()->logfile_state->session_id;
  std::string live_table = u + "_tze_logdata" + std::to_string(live_id) + "_1";
  ASSERT_TRUE(table_exists(live_table));
  int dead_id = 0;
  {
    LogConn dead(d, 0, 1);
    ASSERT_EQ(write_ids(dead.get(), "gone1", 0, {5}), 0) << dead.c.log();
    ASSERT_EQ(write_ids(dead.get(), "gone2", 0, {6}), 0);
    dead_id = dead.get()->logfile_state->session_id;
    dead.vanish();
  }
  std::string dead_table = u + "_tze_session" + std::to_string(dead_id);
  ASSERT_TRUE(table_exists(dead_table));
  for (int i = 0; i < 100 && d.q1("SELECT count(*) FROM pg_stat_activity WHERE pid = " + std::to_string(dead_id)) != "0"; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  LogConn later(d, 0, 1);
  EXPECT_FALSE(table_exists(dead_table));
  EXPECT_TRUE(table_exists(live_table));
  EXPECT_EQ(d.q1("SELECT string_agg(logfile_name, ',') FROM \"" + u + "\".\"" + u + "_tze_logfiles\""), "mine");
  EXPECT_EQ(read_ids(live.get(), "mine"), (std::vector<int32_t>{1, 2}));
  // A planted table name never reaches a DROP.
  d.db.exec("CREATE TABLE \"" + u + "\".victim (x int); UPDATE \"" + u + "\".\"" + u +
            "_tze_logfiles\" SET logfile_data_table = 'victim', session_tag = 1");
  LogConn again(d, 0, 1);
  EXPECT_TRUE(table_exists("victim"));
}

TEST(LogfileDb, NamesAreBoundAndIdentifiersChecked) {
  LogDb d;
  LogConn c(d);
  std::string u = d.user.name();
  ASSERT_EQ(write_ids(c.get(), u + ".it's\"x", TZ_LOG_PERSISTENT, {4}), 0) << c.c.log();
  _TZ_LogInfo r{};
  EXPECT_EQ(DB_log_get_by_name(c.get(), U(u + "|it's\"x").c_str(), &r), 0);
  EXPECT_EQ(read_ids(c.get(), "it's\"x"), (std::vector<int32_t>{4}));
  EXPECT_EQ(d.q1("SELECT logfile_name FROM \"" + u + "\".\"" + u + "_tze_logfiles\""), "it's\"x");
  EXPECT_EQ(DB_log_get_by_name(c.get(), u"x;y.a", &r), TZE_INVALID_PARAM_VALUE);
  EXPECT_EQ(DB_log_get_by_name(c.get(), u"otherdb:a", &r), TZE_INVALID_PARAM_VALUE);
  EXPECT_EQ(DB_log_grant_access(c.get(), U(u).c_str(), u"x\"; DROP TABLE y; --"), TZE_INVALID_PARAM_VALUE);
  EXPECT_EQ(DB_log_grant_access(c.get(), u"someone_else", U(d.other.name()).c_str()), TZE_NOT_READY);
  // Another user may read but not write or delete.
  EXPECT_EQ(DB_log_grant_access(c.get(), U(u).c_str(), U(d.other.name()).c_str()), 0) << c.c.log();
  std::string granted = "SELECT count(*) FROM pg_class c, aclexplode(c.relacl) a WHERE c.relname = '" + u +
                        "_tze_logfiles' AND a.grantee = '\"" + d.other.name() + "\"'::regrole";
  EXPECT_EQ(d.q1(granted), "1");
  EXPECT_EQ(DB_log_revoke_access(c.get(), U(u).c_str(), U(d.other.name()).c_str()), 0) << c.c.log();
  EXPECT_EQ(d.q1(granted), "0");
}

TEST(LogfileDb, CreateFillsTheRegistrationAndChecksTheRowIdColumn) {
  LogDb d;
  LogConn c(d);
  std::string u = d.user.name(), full = d.db.name() + ":" + u;
  struct Case {
    const char* name;
    const char* target;
    int flags;
    int want;
    int registration_id;
  };
  const int P = TZ_LOG_PERSISTENT, R = TZ_LOG_NEEDS_ROWID;
  for (const Case& k : {Case{"p1", "parcels", P | R, 0, 7}, Case{"p2", "PARCELS", R, 0, 7},
                        Case{"n1", "norowid", P | R, TZE_NO_ROWID_COLUMN, 0}, Case{"n2", "norowid", P, 0, 8},
                        Case{"x1", "nosuch", P, TZE_TABLE_NOREGISTERED, 0}}) {
    SCOPED_TRACE(k.name);
    _TZ_LogInfo r{};
    lf_copy(r.name, TZ_LOGNAME_LEN, U(k.name));
    lf_copy(r.target, TZ_LOGNAME_LEN, U(k.target));
    r.flags = k.flags;
    ASSERT_EQ(DB_log_create(c.get(), &r), k.want) << c.c.log();
    _TZ_LogInfo back{};
    if (k.want != 0) {
      EXPECT_EQ(DB_log_get_by_name(c.get(), U(k.name).c_str(), &back), TZE_LOG_NOEXIST);
      continue;
    }
    EXPECT_EQ(r.registration_id, k.registration_id);
    EXPECT_EQ(r.registration.registration_id, k.registration_id);
    EXPECT_EQ(std::u16string(r.target), U(full + "." + (k.registration_id == 7 ? "parcels" : "norowid")));
    EXPECT_EQ(std::u16string(r.registration.rowid_column), k.registration_id == 7 ? u"objectid" : u"");
    ASSERT_EQ(DB_log_get_by_name(c.get(), U(k.name).c_str(), &back), 0);
    EXPECT_EQ(back.registration.registration_id, k.registration_id);
  }
}

TEST(LogfileDb, TargetTableRoundTripsThroughTheCatalogueAndFeedsQueries) {
  LogDb d;
  std::string u = d.user.name();
  {
    LogConn c(d);
    _TZ_LogInfo r{};
    lf_copy(r.name, TZ_LOGNAME_LEN, u"sel");
    lf_copy(r.target, TZ_LOGNAME_LEN, u"parcels");
    r.flags = TZ_LOG_PERSISTENT | TZ_LOG_NEEDS_ROWID;
    ASSERT_EQ(DB_log_create(c.get(), &r), 0) << c.c.log();
  }
  // A catalogue from before column_name: upgraded on first read.
  d.db.exec("ALTER TABLE \"" + u + "\".\"" + u + "_tze_logfiles\" DROP COLUMN column_name");
  LogConn c(d);  // a connection that never cached it
  _TZ_LogInfo back{};
  ASSERT_EQ(DB_log_get_by_name(c.get(), u"sel", &back), 0) << c.c.log();
  EXPECT_EQ(std::u16string(back.target), U(u + ".parcels"));
  EXPECT_EQ(back.registration_id, 7);
  EXPECT_EQ(std::u16string(back.registration.rowid_column), u"objectid");
  EXPECT_EQ(d.q1("SELECT count(*) FROM information_schema.columns WHERE table_name = '" + u +
                 "_tze_logfiles' AND column_name = 'column_name'"),
            "1");
  _TZ_LogInfo* all = nullptr;
  int n = 0;
  ASSERT_EQ(DB_log_get_by_owner(c.get(), nullptr, &all, &n), 0);
  ASSERT_EQ(n, 1);
  EXPECT_EQ(std::u16string(all[0].target), U(u + ".parcels"));
  std::free(all);
  // The stored target is compared by table, not by text; without an id the registration comes from it.
  struct OpenCase {
    const char* target;
    int registration_id;
    int want;
  };
  for (const OpenCase& k : {OpenCase{"norowid", 0, TZE_LOG_EXISTS}, OpenCase{"", 8, TZE_LAYER_MISMATCH},
                            OpenCase{"parcels", 8, TZE_LAYER_MISMATCH}}) {
    _TZ_LogInfo w{};
    lf_copy(w.name, TZ_LOGNAME_LEN, u"sel");
    lf_copy(w.target, TZ_LOGNAME_LEN, U(k.target));
    w.registration_id = k.registration_id;
    int fd = 0;
    EXPECT_EQ(DB_log_open(c.get(), &w, TZ_LOG_APPEND, &fd), k.want) << k.target;
  }
  _TZ_LogInfo w{};
  lf_copy(w.name, TZ_LOGNAME_LEN, u"sel");
  lf_copy(w.target, TZ_LOGNAME_LEN, U(d.db.name() + ":" + u + ".PARCELS"));
  int fd = 0;
  ASSERT_EQ(DB_log_open(c.get(), &w, TZ_LOG_APPEND, &fd), 0) << c.c.log();
  // No column: the registered row-id column of the target; with a table list it is the target's column.
  EXPECT_EQ(db_log_add_user_ids_by_query(c.get(), fd, nullptr, nullptr, nullptr, u"objectid <= 2", nullptr), 0)
      << c.c.log();
  std::u16string tables = U("\"" + u + "\".parcels, \"" + u + "\".norowid");
  d.db.exec("INSERT INTO \"" + u + "\".norowid VALUES (5)");
  EXPECT_EQ(db_log_add_user_ids_by_query(c.get(), fd, nullptr, nullptr, tables.c_str(), u"objectid = v", nullptr), 0)
      << c.c.log();
  EXPECT_EQ(DB_log_close(c.get(), fd), 0);
  EXPECT_EQ(read_ids(c.get(), "sel"), (std::vector<int32_t>{1, 2, 5}));
}

TEST(LogfileDb, DbtuneClausesReachNewTables) {
  LogDb d;
  std::string u = d.user.name();
  d.dbtune("SESSION_STORAGE", "WITH (fillfactor=70)");
  d.dbtune("SESSION_INDEX", "WITH (fillfactor=80)");
  d.dbtune("LD_STORAGE", "WITH (fillfactor=60)");
  d.dbtune("LD_INDEX_ROWID", "WITH (fillfactor=65)");
  d.dbtune("LF_STORAGE", "WITH (fillfactor=50)");
  auto options = [&](const std::string& rel) {
    return d.q1("SELECT coalesce(reloptions::text, '-') FROM pg_class c JOIN pg_namespace s ON s.oid = c.relnamespace"
                " WHERE s.nspname = '" + u + "' AND c.relname = '" + rel + "'");
  };
  std::string sid;
  {
    LogConn c(d, 1, 1);
    sid = std::to_string(c.get()->logfile_state->session_id);
    ASSERT_EQ(write_ids(c.get(), "t1", 0, {1, 2}), 0) << c.c.log();
    _TZ_LogInfo r{};
    ASSERT_EQ(DB_log_get_by_name(c.get(), u"t1", &r), 0);
    EXPECT_EQ(r.flags & (TZ_LOG_STANDALONE | TZ_LOG_TEMP_TABLE), TZ_LOG_STANDALONE);
    EXPECT_EQ(options(u + "_tze_logdata" + sid + "_1"), "{fillfactor=70}");
    EXPECT_EQ(options(u + "_tze_standalone_" + sid + "_1_idx2"), "{fillfactor=80}");
    EXPECT_EQ(options(u + "_tze_logfile_data"), "{fillfactor=60}");
    EXPECT_EQ(options(u + "_tze_logfile_data_idx2"), "{fillfactor=65}");
    EXPECT_EQ(options(u + "_tze_logfile_data_idx1"), "{fillfactor=90}");  // compiled default
    EXPECT_EQ(options(u + "_tze_logfiles"), "{fillfactor=50}");
  }
  // SESSION_TEMP_TABLE "1": the log file keeps no catalogue row, and its table goes with the session.
  d.dbtune("SESSION_TEMP_TABLE", "1");
  std::string table;
  {
    LogConn c(d, 1, 1);
    sid = std::to_string(c.get()->logfile_state->session_id);
    table = u + "_tze_logdata" + sid + "_1";
    ASSERT_EQ(write_ids(c.get(), "t2", 0, {3}), 0) << c.c.log();
    _TZ_LogInfo r{};
    ASSERT_EQ(DB_log_get_by_name(c.get(), u"t2", &r), 0);
    EXPECT_EQ(r.flags & (TZ_LOG_STANDALONE | TZ_LOG_TEMP_TABLE), TZ_LOG_STANDALONE | TZ_LOG_TEMP_TABLE);
    EXPECT_EQ(read_ids(c.get(), "t2"), (std::vector<int32_t>{3}));
    EXPECT_EQ(d.q1("SELECT count(*) FROM \"" + u + "\".\"" + u + "_tze_logfiles\" WHERE logfile_name = 't2'"), "0");
    EXPECT_EQ(options(table), "{fillfactor=70}");
  }
  EXPECT_EQ(options(table), "");
}
