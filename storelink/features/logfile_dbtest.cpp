// logfile_dbtest.cpp: log files against a real database: catalogue objects, writing and reading ids, set
// operations, the pool under two connections, the start-up purge and the quoting of names.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <utility>

#include "core/db_stream.h"
#include "core/stmt_api.h"
#include "features/query_stream.h"
#include "logfile_internal.h"
#include "schema/dbtune.h"
#include "schema/process_info.h"
#include "test_connection.h"
#include "test_deadline.h"
#include "test_instance.h"
#include "test_registry.h"
#include "test_stream.h"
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

// A login role whose name is padded with 'x' to `bytes` bytes (not padded when 0); dropped at the end.
class PaddedRole {
 public:
  PaddedRole(const std::string& prefix, size_t bytes) : name_(unique_name(prefix)), password_("pw-" + unique_name("p")) {
    if (name_.size() < bytes) name_ += std::string(bytes - name_.size(), 'x');
    admin_exec("create role \"" + name_ + "\" login password '" + password_ + "'");
  }
  ~PaddedRole() { admin_exec("drop role if exists \"" + name_ + "\""); }
  const std::string& name() const { return name_; }
  const std::string& password() const { return password_; }

 private:
  std::string name_, password_;
};

// A full instance, a user with a schema of its own and two registered tables of that user: parcels
// (id 7, row-id column objectid, rows 1-5) and norowid (id 8, no row-id column). The user's name has
// user_bytes bytes when that is given; a prefix with capitals gives a name that needs quotes.
struct LogDb {
  PaddedRole user;
  TestRole other{"lfo"};
  InstanceDatabase db{"lf"};
  explicit LogDb(size_t user_bytes = 0, const std::string& prefix = "lfu") : user(prefix, user_bytes) {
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
  // The installed keyword may already hold the parameter: its row is replaced.
  void dbtune(const std::string& param, const std::string& value) {
    q1("SELECT tze.delete_dbtune('LOGFILE_DEFAULTS', '" + param + "')");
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
  // tze_id: the connection's id among the instance's connections (as the process record gives it), which
  // then names its session; 0 leaves the session id to the backend. lazy: started as a session starts them (the
  // purge left to the first entry point).
  LogConn(LogDb& d, int standalone = 0, int session = 0, int tze_id = 0, bool lazy = false)
      : c(d.db, d.user.name(), d.user.password()) {
    EXPECT_TRUE(c.connected());
    // The session's form of the name: double-quoted when it needs quotes.
    lf_copy(c->current_user, DB_USER_LEN, db_name_client(U(d.user.name())));
    c->max_standalone_logs = standalone;
    c->allow_session_logfile = session;
    c->hold_logpool_tables = 1;
    c->process_id = tze_id;
    EXPECT_EQ(lazy ? DB_log_init_lazy(c.get()) : DB_log_init(c.get()), 0);
  }
  int session_id() { return c->logfile_state->session_id; }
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

// Sizes the instance's log-file pool to n tables, as the administrator does.
void size_pool(LogDb& d, int n) {
  LayerConnection admin(d.db);
  lf_copy(admin->current_user, DB_USER_LEN, u"tze");
  ASSERT_EQ(db_update_logfile_pool(admin.get(), n), 0) << admin.log();
  release_caches(admin.get());
}

// Waits (up to 5 s) until the backend of that pid has ended.
void wait_backend_gone(LogDb& d, int pid) {
  for (int i = 0; i < 100 && d.q1("SELECT count(*) FROM pg_stat_activity WHERE pid = " + std::to_string(pid)) != "0"; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

// The registered table a log file names.
struct Target {
  std::u16string table;
  int registration_id;
};
const Target kParcels{u"parcels", 7};

_TZ_LogInfo make_info(const std::string& name, int flags, const Target& t = kParcels) {
  _TZ_LogInfo r{};
  lf_copy(r.name, TZ_LOGNAME_LEN, U(name));
  lf_copy(r.target, TZ_LOGNAME_LEN, t.table);
  r.registration_id = t.registration_id;
  r.flags = flags;
  return r;
}

int write_ids(_DB_InstanceRecord* c, const std::string& name, int flags, const std::vector<int32_t>& ids,
              const Target& t = kParcels) {
  _TZ_LogInfo r = make_info(name, flags, t);
  int fd = 0;
  int st = DB_log_open(c, &r, TZ_LOG_CREATE, &fd);
  if (st != 0) return st;
  st = DB_log_add_id_list(c, fd, ids.data(), int(ids.size()));
  int cl = DB_log_close(c, fd);
  return st != 0 ? st : cl;
}

std::vector<int32_t> read_ids(_DB_InstanceRecord* c, const std::string& name, int chunk = 100,
                              const Target& t = kParcels) {
  _TZ_LogInfo r = make_info(name, 0, t);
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

// Two sessions of a new user making their first log files at once both succeed: they make the user's catalogue
// objects in turn, the later finding what the earlier made. A session of the superuser holds the user's schema
// (a drop in an open transaction, undone after) until both sessions' secondary connections wait on a lock, so
// both are past their first look for the objects before either makes one.
TEST(LogfileDb, TwoSessionsMakingTheirFirstLogFilesAtOnceBothSucceed) {
  LogDb d;
  LogConn a(d), b(d);
  const std::string u = d.user.name();
  auto secondary_pid = [](_DB_InstanceRecord* c) {
    db::Statement st(c, db::On::Secondary);
    st.prepare(u"SELECT pg_backend_pid()");
    EXPECT_EQ(st.fetch_one(), 0);
    const std::string pid = std::to_string(st.int32(1));
    EXPECT_EQ(lf_commit(c, true), 0);
    return pid;
  };
  const std::string pids = secondary_pid(a.get()) + ", " + secondary_pid(b.get());
  AdminSession holder(d.db.name());
  holder.query("BEGIN");
  holder.query("DROP SCHEMA \"" + u + "\" CASCADE");
  int rc[2] = {-1, -1};
  std::thread ta([&] { rc[0] = write_ids(a.get(), "first_a", TZ_LOG_PERSISTENT, {1, 2}); });
  std::thread tb([&] { rc[1] = write_ids(b.get(), "first_b", TZ_LOG_PERSISTENT, {3}); });
  const bool both_waiting = eventually([&] {
    return d.q1("SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' AND pid IN (" + pids + ")") ==
           "2";
  });
  holder.query("ROLLBACK");
  ta.join();
  tb.join();
  EXPECT_TRUE(both_waiting) << "both sessions were making the objects together";
  EXPECT_EQ(rc[0], 0) << a.c.log();
  EXPECT_EQ(rc[1], 0) << b.c.log();
  EXPECT_EQ(d.q1("SELECT string_agg(logfile_name, ',' ORDER BY logfile_name) FROM \"" + u + "\".\"" + u +
                 "_tze_logfiles\""),
            "first_a,first_b");
  EXPECT_EQ(read_ids(b.get(), "first_a"), std::vector<int32_t>({1, 2}));
  EXPECT_EQ(read_ids(a.get(), "first_b"), std::vector<int32_t>({3}));
}

// A session's start with no catalogue yet: one read on the secondary finds the dead sessions' tables and that
// the catalogue is missing, committed in the same round trip; nothing on the primary.
TEST(LogfileDb, StartWithoutACatalogueTakesOneRoundTripOnTheSecondary) {
  LogDb d;
  LayerConnection c(d.db, d.user.name(), d.user.password());
  ASSERT_TRUE(c.connected());
  lf_copy(c->current_user, DB_USER_LEN, U(d.user.name()));
  c->process_id = 4242;  // set by the shared state in a session
  const long primary = db_conn_round_trips(c->primary.hdbc), secondary = db_conn_round_trips(c->secondary.hdbc);
  ASSERT_EQ(DB_log_init(c.get()), 0) << c.log();
  EXPECT_EQ(db_conn_round_trips(c->primary.hdbc) - primary, 0);
  EXPECT_EQ(db_conn_round_trips(c->secondary.hdbc) - secondary, 1);
  EXPECT_EQ(db_conn_in_transaction(c->secondary.hdbc), 0);
  DB_log_end(c.get());
  release_caches(c.get());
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
  size_pool(d, 3);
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
  size_pool(d, 0);
  EXPECT_EQ(d.q1("SELECT string_agg(table_id::text, ',') FROM tze.tze_tze_logfile_pool"), "1");
  EXPECT_EQ(d.q1("SELECT to_regclass('tze.tze_tze_logpool_2') IS NULL AND to_regclass('tze.tze_tze_logpool_1') IS NOT NULL"), "1");
}

// The pool's release routine is open to every user and takes the holder's id from its caller: the id frees a
// table only when it is the calling connection's own (its backend, or the process record of its backend),
// or when the holder has ended. Another user, or another connection of the same user, passing the
// holder's id changes nothing.
TEST(LogfileDb, PoolReleaseFreesOnlyTheCallersOwnTableOrAnEndedHolders) {
  LogDb d;
  size_pool(d, 3);
  auto take = [](LogConn& c) {
    c.get()->logfile_state->pool_empty_time = 0;
    int t = 0;
    EXPECT_EQ(lf_pool_get(c.get(), &t), 0) << c.c.log();
    return t;
  };
  auto holder = [&](int table) {
    return d.q1("SELECT coalesce(tze_id::text, 'free') FROM tze.tze_tze_logfile_pool WHERE table_id = " +
                std::to_string(table));
  };
  // One holder named by its backend, one by the id of its process record.
  LogConn by_backend(d), by_record(d, 0, 0, 4242), same_user(d);
  ASSERT_EQ(DBS_pinfo_add(by_record.get(), 4242, 1, 0, u"host", u"node", 0), 0) << by_record.c.log();
  int t1 = take(by_backend), t2 = take(by_record);
  ASSERT_GT(t1, 0);
  ASSERT_GT(t2, 0);
  LayerConnection other(d.db, d.other.name(), d.other.password());
  ASSERT_TRUE(other.connected());
  auto release_as = [](_DB_InstanceRecord* conn, int table, int id) {
    int st = 0;
    {
      db::Statement call(conn);
      call.prepare(u"SELECT tze.tze_logfile_pool_release_id(?, ?)");
      call.bind(int32_t(table)).bind(int32_t(id));
      st = call.execute();
    }
    EXPECT_EQ(db_commit_ddlsql(conn), 0);
    return st;
  };
  struct Case {
    const char* who;
    _DB_InstanceRecord* caller;
    int table;
    int id;
  };
  int other_pid = 0;  // the other user's own backend: its id, though it holds nothing
  {
    db::Statement pid(other.get());
    pid.prepare(u"SELECT pg_backend_pid()");
    ASSERT_EQ(pid.fetch_one(), 0);
    other_pid = pid.int32(1);
  }
  for (const Case& k : {Case{"other user, holder's backend id", other.get(), t1, by_backend.session_id()},
                        Case{"other user, holder's record id", other.get(), t2, 4242},
                        Case{"other user, its own id", other.get(), t1, other_pid},
                        Case{"same user, other connection", same_user.get(), t1, by_backend.session_id()},
                        Case{"same user, other connection, record id", same_user.get(), t2, 4242}}) {
    EXPECT_EQ(release_as(k.caller, k.table, k.id), 0) << k.who;
    EXPECT_EQ(holder(t1), std::to_string(by_backend.session_id())) << k.who;
    EXPECT_EQ(holder(t2), "4242") << k.who;
  }
  // The holders free their own.
  EXPECT_EQ(lf_pool_release(by_backend.get(), t1), 0);
  EXPECT_EQ(lf_pool_release(by_record.get(), t2), 0);
  EXPECT_EQ(holder(t1), "free");
  EXPECT_EQ(holder(t2), "free");
  // A table whose holder has ended may be freed by anyone.
  d.db.exec("UPDATE tze.tze_tze_logfile_pool SET tze_id = 2147483000 WHERE table_id = 3");
  EXPECT_EQ(release_as(other.get(), 3, 0), 0);
  EXPECT_EQ(holder(3), "free");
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

// A connection that ends without its purge (killed) leaves its temporary log files behind. The next
// connection of the user removes them: the catalogued ones and those without a catalogue row
// (SESSION_TEMP_TABLE), those of other ended sessions and those under the very session id it gets itself
// (backend pids are reused). Its own new log files then hold only what it writes. A session's start leaves the
// purge to its first log-file call, which then removes the same, its own id's leftovers included.
TEST(LogfileDb, StartUpPurgeClearsEndedSessionsAndTheLeftoversOfItsOwnId) {
  for (const auto& [temp_tables, lazy] : {std::pair{"0", false}, {"1", false}, {"0", true}, {"1", true}}) {
    SCOPED_TRACE(std::string("SESSION_TEMP_TABLE ") + temp_tables + (lazy ? ", purge at the first call" : ""));
    LogDb d;
    d.dbtune("SESSION_TEMP_TABLE", temp_tables);
    std::string u = d.user.name();
    auto table_exists = [&](const std::string& t) {
      return d.q1("SELECT to_regclass('\"" + u + "\".\"" + t + "\"') IS NOT NULL") == "1";
    };
    auto tables_of = [&](int id) {
      return std::vector<std::string>{u + "_tze_logdata" + std::to_string(id) + "_1", u + "_tze_session" + std::to_string(id)};
    };
    LogConn live(d, 1, 1);
    ASSERT_EQ(write_ids(live.get(), "kept", 0, {7}), 0) << live.c.log();
    ASSERT_EQ(write_ids(live.get(), "kept2", 0, {8}), 0) << live.c.log();
    // Two sessions, both alive at once, killed after filling a standalone table and the session table each.
    int ended[2] = {0, 0};
    {
      LogConn dead1(d, 1, 1), dead2(d, 1, 1);
      for (LogConn* dead : {&dead1, &dead2}) {
        std::string n = dead == &dead1 ? "a" : "b";
        ASSERT_EQ(write_ids(dead->get(), "gone1" + n, 0, {1, 10, 11}), 0) << dead->c.log();
        ASSERT_EQ(write_ids(dead->get(), "gone2" + n, 0, {5}), 0) << dead->c.log();
      }
      ended[0] = dead1.session_id();
      ended[1] = dead2.session_id();
      dead1.vanish();
      dead2.vanish();
    }
    for (int id : ended) {
      wait_backend_gone(d, id);
      for (const std::string& t : tables_of(id)) ASSERT_TRUE(table_exists(t)) << t;
    }
    // The next connection gets the second one's id again.
    LogConn later(d, 1, 1, ended[1], lazy);
    if (lazy)
      for (int id : ended)
        for (const std::string& t : tables_of(id)) EXPECT_TRUE(table_exists(t)) << t;
    _TZ_LogInfo r{};
    EXPECT_EQ(DB_log_get_by_name(later.get(), u"gone1b", &r), TZE_LOG_NOEXIST);
    for (int id : ended)
      for (const std::string& t : tables_of(id)) EXPECT_FALSE(table_exists(t)) << t;
    for (const std::string& t : tables_of(live.session_id())) EXPECT_TRUE(table_exists(t)) << t;
    if (temp_tables[0] == '0') {  // else no log file has a catalogue row
      EXPECT_EQ(d.q1("SELECT string_agg(logfile_name, ',' ORDER BY logfile_name) FROM \"" + u + "\".\"" + u +
                     "_tze_logfiles\""),
                "kept,kept2");
    }
    // Its own standalone and session tables, of the same names as the second killed session's, start empty.
    ASSERT_EQ(write_ids(later.get(), "new1", 0, {1}), 0) << later.c.log();
    ASSERT_EQ(write_ids(later.get(), "new2", 0, {2}), 0) << later.c.log();
    EXPECT_EQ(read_ids(later.get(), "new1"), (std::vector<int32_t>{1}));
    EXPECT_EQ(read_ids(later.get(), "new2"), (std::vector<int32_t>{2}));
    EXPECT_EQ(read_ids(live.get(), "kept"), (std::vector<int32_t>{7}));
    EXPECT_EQ(read_ids(live.get(), "kept2"), (std::vector<int32_t>{8}));
  }
}

// A user whose name has PostgreSQL's full 63 bytes keeps log files of every kind: the catalogue, its id
// sequence and every data table and index are named with the user's name cut so that their suffix fits.
// The log files name a table of another user (registration records carry owners of up to 31 units).
TEST(LogfileDb, UserOf63BytesKeepsLogFilesInTablesNamedToFit) {
  LogDb d(63);
  const std::string u = d.user.name(), o = d.other.name();
  ASSERT_EQ(u.size(), 63u);
  d.db.exec("CREATE SCHEMA \"" + o + "\" AUTHORIZATION \"" + o + "\"; CREATE TABLE \"" + o +
            "\".roads (objectid INTEGER); GRANT USAGE ON SCHEMA \"" + o + "\" TO \"" + u + "\"; GRANT SELECT ON \"" +
            o + "\".roads TO \"" + u + "\"");
  d.db.exec("INSERT INTO tze.table_registry (registration_id, database_name, owner, table_name, rowid_column,"
            " object_flags, registration_date) VALUES (9, '" + d.db.name() + "', '" + o + "', 'roads', 'objectid', 3, 0)");
  const Target roads{U(o + ".roads"), 9};
  {
    LogConn c(d, 1, 1);
    EXPECT_EQ(narrow(c.get()->current_user), u);
    ASSERT_EQ(write_ids(c.get(), "p", TZ_LOG_PERSISTENT, {1, 2, 3}, roads), 0) << c.c.log();
    ASSERT_EQ(write_ids(c.get(), "t1", 0, {4}, roads), 0) << c.c.log();  // standalone table
    ASSERT_EQ(write_ids(c.get(), "t2", 0, {5}, roads), 0) << c.c.log();  // session table
    EXPECT_EQ(read_ids(c.get(), "p", 100, roads), (std::vector<int32_t>{1, 2, 3}));
    EXPECT_EQ(read_ids(c.get(), "t1", 100, roads), (std::vector<int32_t>{4}));
    EXPECT_EQ(read_ids(c.get(), "t2", 100, roads), (std::vector<int32_t>{5}));
    int count = 0;
    ASSERT_EQ(DB_log_combine(c.get(), u"p", u"t1", u"all", TZ_LOG_UNION, &count), 0) << c.c.log();
    EXPECT_EQ(read_ids(c.get(), "all", 100, roads), (std::vector<int32_t>{1, 2, 3, 4}));
    std::string sid = std::to_string(c.session_id());
    auto cut = [&](const std::string& suffix) { return u.substr(0, 63 - suffix.size()) + suffix; };
    std::string rels = d.q1("SELECT string_agg(relname, ',' ORDER BY relname) FROM pg_class WHERE relnamespace = '\"" +
                            u + "\"'::regnamespace");
    for (const std::string& name :
         {cut("_tze_logfiles"), cut("_tze_logfile_lid_gen"), cut("_tze_logfile_data"), cut("_tze_logfile_data_idx1"),
          cut("_tze_logfile_data_idx2"), cut("_tze_logfiles_pk"), cut("_tze_logdata" + sid + "_1"),
          cut("_tze_standalone_" + sid + "_1_idx2"), cut("_tze_session" + sid), cut("_tze_session_" + sid + "_idx1")})
      EXPECT_NE(("," + rels + ",").find("," + name + ","), std::string::npos) << name << " in " << rels;
  }
  // The session's end takes its own tables with it.
  EXPECT_EQ(d.q1("SELECT count(*) FROM pg_class WHERE relnamespace = '\"" + u +
                 "\"'::regnamespace AND (relname LIKE '%\\_tze\\_logdata%' OR relname LIKE '%\\_tze\\_session%')"),
            "0");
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
  // By table: the log files kept for that table only; a table that is not registered is refused.
  struct TableCase {
    const char16_t* table;
    int want, count;
  };
  for (const TableCase& k : {TableCase{u"parcels", 0, 1}, TableCase{u"norowid", 0, 0},
                             TableCase{u"nosuch", TZE_TABLE_NOREGISTERED, 0}, TableCase{u"", TZE_INVALID_PARAM_VALUE, 0}}) {
    all = nullptr;
    n = -1;
    EXPECT_EQ(DB_log_get_by_table(c.get(), nullptr, k.table, &all, &n), k.want) << c.c.log();
    if (k.want == 0) {
      EXPECT_EQ(n, k.count);
    }
    if (k.count > 0 && n > 0) {
      EXPECT_EQ(std::u16string(all[0].name), U(u + ".sel"));
    }
    std::free(all);
  }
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
  {
    // A record that names only the log file reopens it for its own table.
    _TZ_LogInfo only{};
    lf_copy(only.name, TZ_LOGNAME_LEN, u"sel");
    int again = 0;
    ASSERT_EQ(DB_log_open(c.get(), &only, TZ_LOG_APPEND, &again), 0) << c.c.log();
    EXPECT_EQ(only.registration_id, 7);
    EXPECT_EQ(std::u16string(only.target), U(u + ".parcels"));
    EXPECT_EQ(DB_log_close(c.get(), again), 0);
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

// A role whose name needs quotes keeps its log files in its own schema, under tables named from its exact
// name, and finds them again: the named log file in the catalogue, the session table, a query through one.
TEST(LogfileDb, AnOwnerWhoseNameNeedsQuotesMakesFillsQueriesAndDeletesItsLogFiles) {
  LogDb d(0, "LfU");
  const std::string u = d.user.name(), schema = "\"" + u + "\"";
  ASSERT_EQ(db_owner_needs_quotes(U(u).c_str()), 1);
  std::string sid;
  {
    LogConn c(d, 0, 1);
    ASSERT_EQ(write_ids(c.get(), "kept", TZ_LOG_PERSISTENT, {4, 1, 3}), 0) << c.c.log();
    ASSERT_EQ(write_ids(c.get(), "temp", 0, {2, 5}), 0) << c.c.log();  // the session table
    sid = std::to_string(c.session_id());
    // The catalogue and the data tables are the role's own, named from its exact name.
    EXPECT_EQ(d.q1("SELECT string_agg(relname, ',' ORDER BY relname COLLATE \"C\") FROM pg_class WHERE relnamespace = '" + schema +
                   "'::regnamespace AND relkind IN ('r', 'S') AND relname LIKE '%\\_tze\\_%'"),
              u + "_tze_logfile_data," + u + "_tze_logfile_lid_gen," + u + "_tze_logfiles," + u + "_tze_session" + sid);
    EXPECT_EQ(d.q1("SELECT string_agg(logfile_name || ' ' || logfile_data_owner, ',' ORDER BY logfile_name) FROM " +
                   schema + ".\"" + u + "_tze_logfiles\""),
              "kept " + u + ",temp " + u);
    // Found by plain name, by the session's form of the owner and through the owner's list.
    for (const std::u16string& name : {U("kept"), db_name_client(U(u)) + u".kept", U(d.db.name() + ":\"" + u + "\".KEPT")}) {
      _TZ_LogInfo r{};
      ASSERT_EQ(DB_log_get_by_name(c.get(), name.c_str(), &r), 0) << narrow(name.c_str());
      int count = 0;
      EXPECT_EQ(DB_log_count(c.get(), &r, &count), 0) << c.c.log();
      EXPECT_EQ(count, 3);
    }
    _TZ_LogInfo* all = nullptr;
    int n = 0;
    ASSERT_EQ(DB_log_get_by_owner(c.get(), U("\"" + u + "\"").c_str(), &all, &n), 0) << c.c.log();
    EXPECT_EQ(n, 2);
    std::free(all);
    // The owner folded to lower case is another role, whose log files these are not.
    _TZ_LogInfo folded{};
    EXPECT_EQ(DB_log_get_by_name(c.get(), U(u + ".kept").c_str(), &folded), TZE_LOG_NOEXIST);
    EXPECT_EQ(read_ids(c.get(), "temp"), (std::vector<int32_t>{2, 5}));
    // A query on the owner's table through each log file reads its rows.
    for (const char* name : {"kept", "temp"}) {
      SCOPED_TRACE(name);
      _TZ_LogInfo log{};
      ASSERT_EQ(DB_log_get_by_name(c.get(), U(name).c_str(), &log), 0);
      std::u16string user = db_name_client(U(u));
      _DB_StreamCaller caller{user.c_str(), "1_1"};
      TestStream s(c.get(), nullptr, &caller);
      TestSelect q({u"objectid"}, {u"parcels"}, u"", {u"ORDER BY objectid"});
      ASSERT_EQ(DB_stream_init_query_layer(s.get(), q.get(), nullptr, &log, nullptr), 0) << c.c.log();
      int16_t ncols = 0;
      _DB_ColumnDefinition* defs = nullptr;
      ASSERT_EQ(DB_stream_describe_sql(s.get(), nullptr, &ncols, &defs, nullptr), 0) << c.c.log();
      std::free(defs);
      ASSERT_EQ(ncols, 1);
      int32_t id = 0, rid = 0;
      void* values[1] = {&id};
      int16_t indicators[1] = {0};
      ASSERT_EQ(DB_stream_execute_query(s.get(), 0, 0, nullptr, values), 0) << c.c.log();
      std::vector<int32_t> got;
      int st = 0;
      while ((st = DB_stream_fetch_row(s.get(), 0, values, indicators, nullptr, &rid)) == 0) got.push_back(id);
      EXPECT_EQ(st, TZE_FINISHED);
      EXPECT_EQ(got, std::string(name) == "kept" ? (std::vector<int32_t>{1, 3, 4}) : (std::vector<int32_t>{2, 5}));
    }
    lf_commit(c.get(), false);  // the queries' reads end, so that the session table may go
    EXPECT_EQ(DB_log_delete(c.get(), u"kept"), 0) << c.c.log();
    EXPECT_EQ(DB_log_delete(c.get(), u"temp"), 0) << c.c.log();
    _TZ_LogInfo r{};
    EXPECT_EQ(DB_log_get_by_name(c.get(), u"kept", &r), TZE_LOG_NOEXIST);
    EXPECT_EQ(d.q1("SELECT count(*) FROM " + schema + ".\"" + u + "_tze_logfiles\" WHERE logfile_name = 'kept'"), "0");
    // The shared table's rows of the deleted log file go with the purge of the owner's orphans.
    ASSERT_EQ(db_log_purge_deleted_data(c.get(), U("\"" + u + "\"").c_str()), 0) << c.c.log();
    EXPECT_EQ(d.q1("SELECT count(*) FROM " + schema + ".\"" + u + "_tze_logfile_data\""), "0");
  }
  // The session's end drops its session table.
  EXPECT_EQ(d.q1("SELECT count(*) FROM pg_class WHERE relnamespace = '" + schema + "'::regnamespace AND relname = '" +
                 u + "_tze_session" + sid + "'"),
            "0");
}
