// version_model_e2e_test.cpp: a random run of client operations on a versioned table through the listener, a
// session and the client calls: versions made, moved and deleted; states made, closed, opened and deleted; new
// edit states edited in the user transaction they start; rows inserted (one by one and buffered), updated (by
// where clause and by row id) and deleted (by row id, id list and where clause) in open states, rows copied from
// another state and rows restored (a state's own edits, and the lineage's latest edits); merges, saves to base,
// trims by the owner, trims into the base state and compresses by the administrator. The model of
// tests/support/test_version_model.h follows each step; after each, every version (and the default version)
// reads through a query stream exactly the rows the model gives its state.
// PELMAR_MODEL_SEED runs another seed, PELMAR_MODEL_STEPS more steps.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "test_deadline.h"
#include "test_version_client.h"
#include "test_version_model.h"

using namespace pelmar::testing;

namespace {

class ClientRun;

constexpr unsigned kSeed = 20261218;

// The versioned table "parcels" (row ids in "id", chosen by the client) with base rows 1..8, registered for saves
// to base; the login user's client and the administrator's.
class VersionModelRun : public VersionClients {
  friend class ClientRun;

 protected:
  void before_listener() override {
    table = std::make_unique<VersionedDb>(inst.db);
    table->fill_base(8);
    ASSERT_EQ(db_transaction_commit(table->conn.get()), 0);
    inst.db.exec("UPDATE tze.table_registry SET object_flags = object_flags | " +
                 std::to_string(TZ_REG_MV_UNIQUE_INDEXES) + " WHERE registration_id = " +
                 std::to_string(VersionedDb::kReg));
  }
  void TearDown() override {
    rw.reset();
    VersionClients::TearDown();
    table.reset();
  }

  // The login user's client, its stream, and the marks its session holds on the states it made.
  void connect_owner() {
    c = owner();
    ASSERT_NE(c, nullptr);
    rw = std::make_unique<VersionClient>(c, "parcels", "id", "val");
  }
  // The login user's session ends and another starts: the states the old one made are no longer in use by it.
  void reconnect() {
    rw.reset();
    end(c);
    ASSERT_TRUE(eventually([&] { return inst.count("SELECT count(*) FROM tze.state_locks") == 0; }))
        << inst.db.query("SELECT string_agg(tze_id || ':' || state_id || ':' || lock_type, ' ') FROM tze.state_locks")[0];
    connect_owner();
  }

  std::unique_ptr<VersionedDb> table;
  TZ_CONNECTION* c = nullptr;
  TZ_CONNECTION* dba = nullptr;
  std::unique_ptr<VersionClient> rw;
};

// One run: each step picks an operation at random, makes it through the requests, and tells the model.
class ClientRun : public VersionModel {
 public:
  ClientRun(VersionModelRun& f, unsigned seed) : VersionModel(*f.table, seed), f(f) {
    make_version(0);
    make_version(0);
  }

  VersionModelRun& f;

  TZ_CONNECTION* c() { return f.c; }
  VersionClient& rw() { return *f.rw; }
  std::string why() { return f.inst.session_log(); }

  void make_version(int64_t s) {
    const std::string name = "m" + std::to_string(next_version++);
    pelmar::testing::make_version(c(), name, s, 1);
    versions[name] = s;
  }
  void move_version(const std::string& name, int64_t to) {
    ASSERT_EQ(pelmar::testing::move_version(c(), name, to), 0) << name << " to " << to << why();
    versions[name] = to;
  }
  // A closed state takes children: an open one of the user's own is closed first, as a client does.
  void close(int64_t s) {
    if (closed.count(s) || s == 0) return;
    ASSERT_EQ(TZ_state_close(c(), s), 0) << s << why();
    closed.insert(s);
  }
  int64_t new_state(int64_t p) {
    close(p);
    int64_t name = 0;
    const int64_t s = make_state(c(), p, true, &name);
    if (s > 0) v.adopt(s, p, name);
    return s;
  }

  std::string step() {
    const int op = int(pick(100));
    const auto [name, s] = any(versions);
    if (op < 10) {  // a new edit state under a version's state, the version moved onto it
      const int64_t e = new_state(s);
      if (e <= 0) return "";
      move_version(name, e);
      return note("edit state", {s, e});
    }
    if (op < 14) return new_edit_state(name, s);
    if (op < 40) return edit_rows();
    if (op < 42) return restore(false);
    if (op < 44) return restore(true);
    if (op < 50) {  // a state closed, or opened again (refused while it has children)
      const int64_t x = any(states());
      if (x == 0) return "";
      if (!closed.count(x)) {
        close(x);
      } else if (!children(x).empty()) {
        EXPECT_EQ(TZ_state_open(c(), x), TZE_STATE_HAS_CHILDREN) << x;
      } else {
        EXPECT_EQ(TZ_state_open(c(), x), 0) << x << why();
        closed.erase(x);
      }
      return note("close or open", {x});
    }
    if (op < 56)
      return make_or_delete_version(
          name, [&](int64_t x) { make_version(x); },
          [&](const std::string& n) { EXPECT_EQ(TZ_version_delete(c(), n.c_str()), 0) << n << why(); });
    if (op < 64) return merge(name, any(versions).first);
    if (op < 69) return copy_rows(s);
    if (op < 74) return save(s);
    if (op < 84) return trim();
    if (op < 93) return delete_state();
    if (op < 97) return fold();
    return compress();
  }

  // A new edit state under a version's state (request 254: an open state is closed first by the request itself),
  // the version moved onto it and rows edited there in the user transaction the request starts, then committed.
  std::string new_edit_state(const std::string& name, int64_t s) {
    _TZ_StateInfo rec{};
    EXPECT_EQ(TZ_state_new_edit(c(), s, &rec), 0) << s << why();
    TZ_state_free_lineage(&rec);
    if (rec.state_id <= 0) return "";
    if (s != 0) closed.insert(s);
    v.adopt(rec.state_id, s, rec.lineage_name);
    move_version(name, rec.state_id);
    note("new edit state", {s, rec.state_id});
    edit_rows(rec.state_id);
    EXPECT_EQ(TZ_connection_commit_transaction(c()), 0) << why();
    return "new edit state";
  }
  // One to three edits in an open leaf (a random one unless given): an insert (buffered or not), an update (by
  // where clause or row id) or a delete (by row id, id list or where clause).
  std::string edit_rows(int64_t leaf = 0) {
    std::vector<int64_t> leaves = open_leaves();
    if (leaves.empty()) return "";
    const int64_t e = leaf != 0 ? leaf : any(leaves);
    EXPECT_EQ(rw().at(e), 0) << e << rw().error();
    for (int n = 1 + int(pick(3)); n > 0; --n) {
      Rows& m = v.rows[e];
      const int kind = m.empty() ? 0 : int(pick(3));
      const int32_t r = kind == 0 ? next_row++ : any(m).first, val = int32_t(pick(1000));
      const int how = int(pick(kind == 1 ? 2 : 3));
      note(kind == 0 ? "insert" : kind == 1 ? "update" : "delete", {e, r, how});
      const std::string where = "id = " + std::to_string(r);
      int rc = 0;
      if (kind == 0) {
        rc = rw().insert({{r, val}}, how == 0);
        v.follow_edit(e, r, val);
      } else if (kind == 1) {
        rc = how == 0 ? rw().update_where(where, val) : rw().update_rows({{r, val}});
        v.follow_edit(e, r, val);
      } else {
        rc = how == 0 ? rw().delete_row(r) : how == 1 ? rw().delete_ids({r}) : rw().delete_where(where);
        v.follow_edit(e, r, std::nullopt);
      }
      EXPECT_EQ(rc, 0) << history.back() << ": " << rw().error() << why();
    }
    return "edit rows";
  }
  // The changes of b's state since the state it shares with a's merged into a new state under a's, which a moves
  // onto, where the model can follow it (see mergeable; a merge from the base state is refused: nothing bounds its
  // branch).
  std::string merge(const std::string& a, const std::string& b) {
    const int64_t t = versions[a], s = versions[b];
    if (s == 0 || !mergeable(t, s)) return "";
    close(t);
    _TZ_StateInfo m{};
    EXPECT_EQ(TZ_state_merge(c(), t, s, &m), 0) << t << " " << s << why();
    TZ_state_free_lineage(&m);
    if (m.state_id <= 0) return "";
    v.adopt(m.state_id, t, m.lineage_name);
    merged(m.state_id, s, t);
    move_version(a, m.state_id);
    return note("merge", {s, t, m.state_id});
  }
  // Rows of an open leaf given the versions a version's state sees (request 118, the version's state the stream's
  // second state).
  std::string copy_rows(int64_t from) {
    return copy_rows_step(from, [&](int64_t source, int64_t to, const std::vector<int32_t>& ids) {
      EXPECT_EQ(TZ_stream_set_state64(rw().stream(), to, source, 3), 0) << rw().error();
      EXPECT_EQ(TZ_stream_copy_state_rows(rw().stream(), "parcels", int32_t(ids.size()), ids.data()), 0)
          << to << " from " << source << ": " << rw().error() << why();
    });
  }
  // A leaf's own edits of some rows undone (request 120), or the lineage's latest edits of rows whose edit only the
  // leaf's path sees (request 255), through the stream in the leaf.
  std::string restore(bool from_lineage) {
    return restore_step(from_lineage, [&](int64_t s, const std::vector<int32_t>& ids) {
      EXPECT_EQ(rw().at(s), 0) << s << rw().error();
      const int rc = from_lineage ? TZ_stream_restore_rows_from_lineage_by_rowid(rw().stream(), "parcels",
                                                                                 int32_t(ids.size()), ids.data())
                                  : TZ_stream_restore_rows(rw().stream(), "parcels", int32_t(ids.size()), ids.data());
      EXPECT_EQ(rc, 0) << s << ": " << rw().error() << why();
    });
  }
  // The lineage of a version's state saved to the base table.
  std::string save(int64_t s) {
    if (s == 0) return "";
    EXPECT_EQ(TZ_state_save_to_base(c(), s, 1), 0) << s << why();
    saved(s);
    return note("save to base", {s});
  }
  // A chain of states (each with one child and no version) trimmed by their owner into the state below it.
  std::string trim() {
    return trim_step([&](int64_t low, int64_t high) {
      EXPECT_EQ(TZ_state_trim_tree(c(), low, high), 0) << low << " " << high << why();
    });
  }
  std::string delete_state() {
    const int64_t s = deletable_leaf();
    if (s == 0) return "";
    EXPECT_EQ(TZ_state_delete(c(), s), 0) << s << why();
    deleted(s);
    return note("delete state", {s});
  }
  // A state made the base with the chain above it by the administrator (a trim into state 0), once the owner's
  // session that made the states is gone.
  std::string fold() {
    std::vector<int64_t> chain;
    const int64_t s = fold_candidate(&chain);
    if (s == 0) return "";
    f.reconnect();
    EXPECT_EQ(TZ_state_trim_tree(f.dba, 0, s), 0) << s << why();
    folded(s, chain);
    v.expect_tree();
    return note("fold", {s});
  }
  // The whole tree compressed by the administrator once the owner's session is gone: childless states no version
  // uses go (children first), then each chain of single children without versions collapses into its bottom.
  // The default version keeps the base state.
  std::string compress() {
    f.reconnect();
    EXPECT_EQ(TZ_state_compress_tree(f.dba), 0) << why();
    std::vector<int64_t> all = states();
    for (auto it = all.rbegin(); it != all.rend(); ++it)
      if (*it != 0 && children(*it).empty() && !has_version(*it)) deleted(*it);
    all = states();
    std::set<int64_t> gone;
    for (auto it = all.rbegin(); it != all.rend(); ++it) {
      if (*it == 0 || gone.count(*it)) continue;
      std::vector<int64_t> chain;
      for (int64_t p = v.parent[*it]; p != 0 && children(p).size() == 1 && !has_version(p); p = v.parent[p])
        chain.insert(chain.begin(), p);
      if (chain.empty()) continue;
      gone.insert(chain.begin(), chain.end());
      trimmed(*it, chain);
    }
    v.expect_tree();
    return note("compress", {int64_t(states().size())});
  }

  // Each version stands where the model says and reads its state's rows; the default version reads the base's.
  void check(const std::string& where) {
    for (auto& [name, s] : versions) {
      ASSERT_EQ(version_state(c(), name), s) << where << ", version " << name;
      ASSERT_EQ(rw().at(s), 0) << where << ": " << rw().error();
      const Rows got = rw().read();
      ASSERT_EQ(got, v.rows[s]) << where << ", version " << name << " in state " << s << ": got " << show(got)
                                << " want " << show(v.rows[s]);
    }
    ASSERT_EQ(rw().at(TZ_STATE_CURRENT), 0) << where << ": " << rw().error();
    const Rows got = rw().read();
    ASSERT_EQ(got, v.rows[0]) << where << ", the default version: got " << show(got) << " want " << show(v.rows[0]);
  }
};

TEST_F(VersionModelRun, EveryClientOperationKeepsEachVersionReadingAsTheModel) {
  const unsigned seed = unsigned(env_number("PELMAR_MODEL_SEED", kSeed));
  const long steps = env_number("PELMAR_MODEL_STEPS", 200);
  std::printf("model seed %u (PELMAR_MODEL_SEED), %ld steps (PELMAR_MODEL_STEPS)\n", seed, steps);
  SCOPED_TRACE("seed " + std::to_string(seed) + " (PELMAR_MODEL_SEED)");
  ASSERT_NO_FATAL_FAILURE(connect_owner());
  dba = admin();
  ASSERT_NE(dba, nullptr);
  ClientRun run(*this, seed);
  ASSERT_FALSE(::testing::Test::HasFailure());
  run.check("at the start");
  for (long n = 0; n < steps; ++n) {
    const std::string what = run.step();
    if (!what.empty()) ++run.done[what];
    const std::string where = "step " + std::to_string(n) + " (" + what + "), after:" + run.recent();
    if (::testing::Test::HasFailure()) FAIL() << where;
    run.check(where);
    if (::testing::Test::HasFailure()) FAIL() << where;
  }
  std::printf("model steps run: %s\n", run.summary().c_str());
  // Every operation ran in the default run: a run that never reached one would prove nothing about it. (Another
  // seed may well miss the rarest, a trim into the base state.)
  if (seed == kSeed) {
    for (const char* what : {"edit state", "new edit state", "edit rows", "restore rows", "restore from lineage",
                             "close or open", "make version", "delete version", "merge", "copy rows", "save to base",
                             "trim", "delete state", "fold", "compress"})
      EXPECT_GT(run.done[what], 0) << what;
  }
}

}  // namespace
