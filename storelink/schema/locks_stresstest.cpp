// locks_stresstest.cpp: 32 connections race for the same exclusive lock of each kind (layer, state, table,
// object), 1,000 rounds: each round exactly one gets it, and no lock row is left at the end.
#include <gtest/gtest.h>

#include <barrier>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "core/raw_statements.h"
#include "core/statement.h"
#include "lock_test_session.h"
#include "schema/layer_locks.h"
#include "schema/object_locks.h"
#include "schema/state_locks.h"
#include "schema/table_locks.h"
#include "test_connection.h"
#include "test_instance.h"
#include "tze/tze_errors.h"

using namespace pelmar::testing;

namespace {

// One exclusive lock of a kind: take it, release it, and the table that holds it.
struct RaceKind {
  const char* name;
  const char* table;
  std::function<int(_SM_ServerHandle*)> take, release;
};

void PrintTo(const RaceKind& kind, std::ostream* os) { *os << kind.name; }

_SM_ObjectLockRecord object_key(_SM_ServerHandle* h) { return {h->tze_id, 5, 1, 999, 0}; }

const RaceKind kRaceKinds[] = {
    {"Layer", "layer_locks", [](_SM_ServerHandle* h) { return SM_lock_add(h, 5, SM_LAYER_LOCK_UPDATE_LAYER, nullptr); },
     [](_SM_ServerHandle* h) { return SM_lock_delete(h, 5); }},
    {"State", "state_locks", [](_SM_ServerHandle* h) { return SM_state_lock_add(h, 7, SM_STATE_LOCK_EXCLUSIVE_STATE); },
     [](_SM_ServerHandle* h) { return SM_state_lock_delete(h, 7, 0); }},
    {"Table", "table_locks", [](_SM_ServerHandle* h) { return SM_table_lock_add(h, 3, SM_TABLE_LOCK_EXCLUSIVE); },
     [](_SM_ServerHandle* h) { return SM_table_lock_delete(h, 3); }},
    {"Object", "object_locks",
     [](_SM_ServerHandle* h) {
       _SM_ObjectLockRecord k = object_key(h);
       return SM_object_lock_add(h, &k, SM_OBJECT_LOCK_EXCLUSIVE);
     },
     [](_SM_ServerHandle* h) {
       _SM_ObjectLockRecord k = object_key(h);
       return SM_object_lock_delete(h, &k, 0);
     }},
};

class LockRace : public ::testing::TestWithParam<RaceKind> {};

// 32 connections ask for the same exclusive lock at once, 1,000 times: each round exactly one gets it (the
// others are refused, nothing else), and the table holds its one row; at the end no row is left.
TEST_P(LockRace, ExactlyOneHolderEachRound) {
  constexpr int kSessions = 32;
  constexpr int kRounds = 1000;
  const RaceKind& kind = GetParam();
  TestDatabase db;
  std::vector<std::unique_ptr<LayerConnection>> conns;
  std::vector<std::unique_ptr<LockSession>> sessions;
  for (int i = 0; i < kSessions; ++i) {
    conns.push_back(std::make_unique<LayerConnection>(db));
    ASSERT_TRUE(conns.back()->connected());
    if (i == 0) {
      ASSERT_EQ(install_instance(conns[0]->get()), 0) << narrow(conns[0]->get()->xerr.message);
    }
    sessions.push_back(std::make_unique<LockSession>());
    sessions.back()->open(*conns.back());
  }

  // The rows of the kind's table, read on a connection of the test's own.
  LayerConnection checker{db};
  ASSERT_TRUE(checker.connected());
  std::u16string count_sql = u"SELECT count(*)::integer FROM tze.";
  for (const char* c = kind.table; *c != 0; ++c) count_sql += char16_t(*c);
  auto count_rows = [&] {
    db::Statement st(checker.get());
    st.prepare(count_sql);
    int status = st.fetch_one();
    int n = status == 0 ? st.int32(1) : status;
    db_rollback_ddlsql(checker.get());
    return n;
  };

  std::vector<int> result(kSessions);
  std::vector<std::string> failures;  // written by the round's completion step only
  int rounds_checked = 0;
  auto after_takes = [&]() noexcept {
    int holders = 0;
    for (int i = 0; i < kSessions; ++i) {
      if (result[i] == 0) {
        ++holders;
      } else if (result[i] != TZE_LOCK_CONFLICT) {
        failures.push_back("session " + std::to_string(i) + " answered " + std::to_string(result[i]));
      }
    }
    int rows = count_rows();
    if (holders != 1 || rows != 1)
      failures.push_back("round " + std::to_string(rounds_checked) + ": " + std::to_string(holders) +
                         " holders, " + std::to_string(rows) + " rows");
    ++rounds_checked;
  };
  std::barrier start(kSessions);
  std::barrier taken(kSessions, after_takes);
  std::vector<int> release_failures(kSessions, 0);
  std::vector<std::thread> threads;
  for (int i = 0; i < kSessions; ++i) {
    threads.emplace_back([&, i] {
      _SM_ServerHandle* h = sessions[i]->handle;
      for (int round = 0; round < kRounds; ++round) {
        start.arrive_and_wait();
        result[i] = kind.take(h);
        taken.arrive_and_wait();
        if (result[i] == 0 && kind.release(h) != 0) ++release_failures[i];
      }
    });
  }
  for (std::thread& t : threads) t.join();

  EXPECT_EQ(rounds_checked, kRounds);
  for (size_t i = 0; i < failures.size() && i < 20; ++i) ADD_FAILURE() << failures[i];
  EXPECT_TRUE(failures.empty()) << failures.size() << " failures";
  EXPECT_EQ(release_failures, std::vector<int>(kSessions, 0));
  EXPECT_EQ(count_rows(), 0);
}

INSTANTIATE_TEST_SUITE_P(Kinds, LockRace, ::testing::ValuesIn(kRaceKinds),
                         [](const ::testing::TestParamInfo<RaceKind>& info) { return std::string(info.param.name); });

}  // namespace
