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

#include <memory>
#include <string>
#include <vector>

#include "test_version_client.h"
#include "test_version_client_steps.h"
#include "test_version_model.h"

using namespace pelmar::testing;

namespace {

class ClientRun;

constexpr unsigned kSeed = 20261218;

// The login user's client and the administrator's, on the table of VersionModelClients.
class VersionModelRun : public VersionModelClients {
  friend class ClientRun;

 protected:
  void TearDown() override {
    rw.reset();
    VersionModelClients::TearDown();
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
    expect_no_state_locks();
    connect_owner();
  }

  TZ_CONNECTION* c = nullptr;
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
  std::string edit_rows(int64_t leaf = 0) { return client_edit_rows(*this, rw(), leaf, [&] { return why(); }); }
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
  std::string copy_rows(int64_t from) { return client_copy_rows(*this, rw(), "parcels", from, [&] { return why(); }); }
  std::string restore(bool from_lineage) {
    return client_restore(*this, rw(), "parcels", from_lineage, [&] { return why(); });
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
    return delete_step([&](int64_t s) { EXPECT_EQ(TZ_state_delete(c(), s), 0) << s << why(); });
  }
  // A state made the base with the chain above it by the administrator (a trim into state 0), and the whole tree
  // compressed by it (the default version keeps the base state), once the owner's session that made the states is
  // gone.
  std::string fold() { return client_fold(*this, f.dba, [&] { f.reconnect(); }, [&] { return why(); }); }
  std::string compress() { return client_compress(*this, f.dba, [&] { f.reconnect(); }, [&] { return why(); }); }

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
  const ModelSettings settings(kSeed, 200);
  settings.print();
  SCOPED_TRACE(settings.trace());
  ASSERT_NO_FATAL_FAILURE(connect_owner());
  dba = admin();
  ASSERT_NE(dba, nullptr);
  ClientRun run(*this, settings.seed);
  ASSERT_FALSE(::testing::Test::HasFailure());
  run.check("at the start");
  if (!run.run_steps(settings.steps, [&] { return run.step(); }, [&](const std::string& w) { run.check(w); })) return;
  // Every operation ran in the default run. (Another seed may well miss the rarest, a trim into the base state.)
  if (settings.default_seed)
    run.expect_ran({"edit state", "new edit state", "edit rows", "restore rows", "restore from lineage",
                    "close or open", "make version", "delete version", "merge", "copy rows", "save to base", "trim",
                    "delete state", "fold", "compress"});
}

}  // namespace
