// locator_refresh_e2e_test.cpp: refreshes of a table locator's index kept in a storage table, run by the locator
// factory over the session's connection as a locator definition's refresh runs them: one that fails (its reference
// table gone, its build cancelled, its session killed half way through the build or through the replace) leaves a
// whole index that answers every address, the one that was there unless the replace had finished; two refreshes of
// one locator at once follow one another and both finish whole.
#include <signal.h>
#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>

#include "progress_fake.h"
#include "test_deadline.h"
#include "town_layer.h"

namespace {

using namespace town_layer;
using addrfind_test::Progress;
using addrfind_test::Ref;

class LocatorRefresh : public TownLayerTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(TownLayerTest::SetUp());
    // The town three times more under other ZIPs: over a thousand rows, so that a build asks its cancel tracker.
    for (int k = 1; k <= 3; ++k)
      inst.db.exec("INSERT INTO " + schema + ".town SELECT objectid + " + std::to_string(100000 * k) +
                   ", fromleft, toleft, fromright, toright, predir, pretype, name, type, sufdir, city, '9" +
                   std::to_string(k) + "' || zip, state, shape FROM " + schema + ".town WHERE objectid < 100000");
  }

  // The factory's refresh of the locator stored as "town_loc", on the engine instance of the calling thread.
  static int refresh(LE_INSTANCE* instance) {
    Props props;
    make_props(instance, index_props(), &props);
    ILocatorFactory* factory = nullptr;
    int rc = LE_create_instance_from_lib("addrfind", &CLSID_ZOLKLocatorFactory, &IID_ILocatorFactory,
                                         reinterpret_cast<void**>(&factory));
    if (rc == 0) rc = ILocatorFactory_refresh_locator(factory, instance, props.count, props.list, "");
    if (factory != nullptr) factory->vtbl->release(factory);
    return rc;
  }
  static Pairs index_props() { return town_layer::index_props("town", "town_loc"); }

  // A refresh on a thread of its own, over a connection (a session) of its own, with the tracker given.
  std::future<int> refresh_on_thread(TZ_CONNECTION* connection, Progress* tracker) {
    return std::async(std::launch::async, [this, connection, tracker] {
      LE_INSTANCE* mine = nullptr;
      int rc = LE_instance_init(&mine);
      if (rc == 0) rc = LE_set_instance_attr(mine, &LE_ENV_CONNECTION, connection);
      if (rc == 0) rc = LE_set_instance_attr(mine, &LE_ENV_SSA_STREAM_INFO, &info);
      if (rc == 0 && tracker != nullptr) rc = LE_set_instance_attr(mine, &LE_ENV_CANCEL_TRACKER, tracker->tracker());
      if (rc == 0) rc = refresh(mine);
      if (mine != nullptr) LE_instance_done(mine);
      return rc;
    });
  }

  // What the locator stored as `storage` answers for every fifth segment's address, a typed variant and an
  // intersection, read anew from its index.
  std::vector<std::string> answers(const std::string& storage = "town_loc") {
    Locator located(le, town_layer::index_props("town", storage));
    if (located.rc != 0) return {"<" + std::to_string(located.rc) + "> " + errors()};
    std::vector<std::string> out;
    for (size_t i = 0; i < town.segments.size(); i += 5) {
      const TownSegment& s = town.segments[i];
      out.push_back(show(located.locate(std::to_string(s.left_low + 30) + " " + Town::street_text(s), s.city,
                                        std::to_string(s.zip))));
    }
    out.push_back(show(located.locate("431 N. MAIN AV.", "SPRINGFIELD", "62701")));
    out.push_back(show(located.locate("N MAIN AVE & 5TH ST", "SPRINGFIELD", "62701")));
    return out;
  }

  int locks_waiting(const std::string& condition) {
    return inst.count("SELECT count(*) FROM pg_locks l LEFT JOIN pg_class c ON c.oid = l.relation WHERE NOT l.granted"
                      " AND " + condition);
  }
  bool storage_table_exists(const std::string& table) {
    return inst.count("SELECT count(*) FROM pg_tables WHERE tablename = '" + table + "'") == 1;
  }
};

// Each kind of failure in turn, with the street names changed in between, so that a refresh that went through
// would answer otherwise.
TEST_F(LocatorRefresh, ARefreshThatFailsLeavesTheIndexAnsweringAsBefore) {
  ASSERT_EQ(refresh(le), 0) << errors();
  const std::vector<std::string> before = answers();
  ASSERT_EQ(before.size(), town.segments.size() / 5 + 3);
  ASSERT_GE(std::count_if(before.begin(), before.end(),
                          [](const std::string& a) { return a.find(" M score ") != std::string::npos; }),
            40);
  inst.db.exec("UPDATE " + schema + ".town SET name = 'MAINE' WHERE name = 'MAIN'");

  // The reference table gone.
  inst.db.exec("ALTER TABLE " + schema + ".town RENAME TO town_away");
  EXPECT_NE(refresh(le), 0);
  inst.db.exec("ALTER TABLE " + schema + ".town_away RENAME TO town");
  EXPECT_EQ(answers(), before);

  // The build cancelled at its first question.
  Progress cancel;
  cancel.stop_at = 1;
  ASSERT_EQ(LE_set_instance_attr(le, &LE_ENV_CANCEL_TRACKER, cancel.tracker()), 0);
  EXPECT_EQ(refresh(le), LE_OPERATION_CANCELLED);
  ASSERT_EQ(LE_set_instance_attr(le, &LE_ENV_CANCEL_TRACKER, nullptr), 0);
  EXPECT_EQ(answers(), before);
  EXPECT_FALSE(storage_table_exists("town_loc_lox_new"));

  // Its session killed half way through the build: the new table it left behind does not count.
  TZ_CONNECTION* victim = nullptr;
  ASSERT_EQ(connect(&victim), 0);
  const int victim_pid = TZ_connection_get_session_pid(victim);
  Progress killer;
  killer.on_question = [&](int) {
    kill(victim_pid, SIGKILL);
    pelmar::testing::eventually([&] { return kill(victim_pid, 0) != 0; });
  };
  EXPECT_NE(refresh_on_thread(victim, &killer).get(), 0);
  TZ_connection_free(victim);
  EXPECT_EQ(killer.asked, 1);
  EXPECT_EQ(answers(), before);

  // A refresh that goes through replaces the index whole, also after the killed one.
  ASSERT_EQ(refresh(le), 0) << errors();
  EXPECT_FALSE(storage_table_exists("town_loc_lox_new"));
  const std::vector<std::string> after = answers();
  EXPECT_NE(after, before);
  EXPECT_EQ(after, answers("town_loc"));
}

// The session killed while the new rows take the old ones' place (it waits there on a lock another session holds
// on the new table): the storage is whole, the old index or the new one, never none.
TEST_F(LocatorRefresh, ASessionKilledDuringTheReplaceLeavesAWholeIndex) {
  ASSERT_EQ(refresh(le), 0) << errors();
  const std::vector<std::string> before = answers();
  inst.db.exec("UPDATE " + schema + ".town SET name = 'MAINE' WHERE name = 'MAIN'");
  pelmar::testing::AdminSession holder(inst.db.name());
  TZ_CONNECTION* victim = nullptr;
  ASSERT_EQ(connect(&victim), 0);
  const int victim_pid = TZ_connection_get_session_pid(victim);
  Progress halfway;
  halfway.on_question = [&](int question) {
    if (question != 1) return;
    holder.query("BEGIN");
    holder.query("LOCK TABLE " + schema + ".town_loc_lox_new IN ACCESS SHARE MODE");
  };
  std::future<int> running = refresh_on_thread(victim, &halfway);
  const bool waiting = pelmar::testing::eventually([&] { return locks_waiting("c.relname = 'town_loc_lox_new'") > 0; });
  kill(victim_pid, SIGKILL);
  running.get();
  TZ_connection_free(victim);
  holder.query("COMMIT");
  ASSERT_TRUE(waiting) << "the refresh never waited on its new table";

  // The same build into a storage of its own gives the new index's answers.
  Pairs other = town_layer::index_props("town", "town_other");
  {
    Props props;
    make_props(le, other, &props);
    Ref<ILocatorFactory> factory;
    ASSERT_EQ(LE_create_instance_from_lib("addrfind", &CLSID_ZOLKLocatorFactory, &IID_ILocatorFactory,
                                          factory.vout()),
              0);
    ASSERT_EQ(ILocatorFactory_refresh_locator(factory.get(), le, props.count, props.list, ""), 0) << errors();
  }
  const std::vector<std::string> rebuilt = answers("town_other");
  const std::vector<std::string> now = answers();
  EXPECT_TRUE(now == before || now == rebuilt) << now.front();
}

// Two refreshes of one locator at once: the second waits for the first's build lock, then builds on its own; both
// finish and the index is whole.
TEST_F(LocatorRefresh, TwoRefreshesOfOneLocatorFollowOneAnother) {
  ASSERT_EQ(refresh(le), 0) << errors();
  inst.db.exec("UPDATE " + schema + ".town SET name = 'MAINE' WHERE name = 'MAIN'");
  TZ_CONNECTION* first = nullptr;
  TZ_CONNECTION* second = nullptr;
  ASSERT_EQ(connect(&first), 0);
  ASSERT_EQ(connect(&second), 0);
  std::mutex m;
  std::condition_variable cv;
  bool building = false, go_on = false;
  Progress held;
  held.on_question = [&](int question) {
    if (question != 1) return;
    std::unique_lock<std::mutex> lock(m);
    building = true;
    cv.notify_all();
    cv.wait(lock, [&] { return go_on; });
  };
  std::future<int> one = refresh_on_thread(first, &held);
  {
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [&] { return building; });
  }
  std::future<int> two = refresh_on_thread(second, nullptr);
  const bool second_waits =
      pelmar::testing::eventually([&] { return locks_waiting("l.locktype = 'advisory'") > 0; });
  {
    std::lock_guard<std::mutex> lock(m);
    go_on = true;
    cv.notify_all();
  }
  EXPECT_TRUE(second_waits) << "the second refresh did not wait for the first";
  // Refreshes that block each other end with their sessions rather than hold the test up.
  const auto deadline = std::chrono::milliseconds(pelmar::testing::scaled_ms(120000));
  if (one.wait_for(deadline) != std::future_status::ready || two.wait_for(deadline) != std::future_status::ready) {
    ADD_FAILURE() << "the two refreshes did not finish";
    kill(TZ_connection_get_session_pid(first), SIGKILL);
    kill(TZ_connection_get_session_pid(second), SIGKILL);
  }
  EXPECT_EQ(one.get(), 0);
  EXPECT_EQ(two.get(), 0);
  TZ_connection_free(first);
  TZ_connection_free(second);
  EXPECT_FALSE(storage_table_exists("town_loc_lox_new"));
  const std::vector<std::string> now = answers();
  ASSERT_EQ(refresh(le), 0) << errors();
  EXPECT_EQ(answers(), now);  // what the two made is what a refresh alone makes
}

}  // namespace
