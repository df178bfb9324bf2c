// version_model_two_users_e2e_test.cpp: a random run of client operations by two users on one versioned table,
// each through a session of its own: the table's owner and a second login it granted every right on the table.
// Each makes public versions, states under any version's state, edits, merges, saves to base, trims and deletes
// states of its own (and is refused, with nothing changed, a delete of a state with children and a trim over the
// other's state) and moves versions of either, the administrator's DEFAULT version among them; the administrator
// folds and compresses now and then. The model of tests/support/test_version_model.h follows each step; after each,
// both sessions read every version (and a stream that follows the default version) and each must read exactly the
// rows the model gives its state, so that what one session changed is what the other reads next.
// PELMAR_MODEL_SEED runs another seed, PELMAR_MODEL_STEPS more steps.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <memory>
#include <string>
#include <vector>

#include "test_version_client.h"
#include "test_version_client_steps.h"
#include "test_version_model.h"
#include "tze/tze_client_tables.h"

using namespace pelmar::testing;

namespace {

constexpr unsigned kTwoUserSeed = 16;
constexpr int kOwner = 0, kGrantee = 1;

class TwoUserRun;

// The table's owner's client and the grantee's, with the administrator's, on the table of VersionModelClients.
class TwoUserModel : public VersionModelClients {
  friend class TwoUserRun;

 protected:
  void TearDown() override {
    for (auto& rw : streams) rw.reset();
    VersionModelClients::TearDown();
  }

  void connect(int u) {
    streams[u].reset();
    conns[u] = u == kOwner ? owner() : second();
    ASSERT_NE(conns[u], nullptr);
    streams[u] = std::make_unique<VersionClient>(conns[u], user + ".parcels", "id", "val");
  }
  // Both sessions end and new ones start, so that the administrator meets no lock of theirs.
  void reconnect() {
    for (int u : {kOwner, kGrantee}) {
      streams[u].reset();
      end(conns[u]);
    }
    expect_no_state_locks();
    connect(kOwner);
    connect(kGrantee);
  }

  std::array<TZ_CONNECTION*, 2> conns{};
  std::array<std::unique_ptr<VersionClient>, 2> streams;
};

// One run: each step picks a user and an operation, makes it through that user's requests, and tells the model.
class TwoUserRun : public VersionModel {
 public:
  TwoUserRun(TwoUserModel& f, unsigned seed) : VersionModel(*f.table, seed), f(f) {
    names = {f.user, f.second_name()};
    owner_of[0] = -1;
    // The administrator's public DEFAULT version, which either user may move.
    versions[kDefault] = 0;
    version_of[kDefault] = -1;
    make_version(kOwner, 0);
    make_version(kGrantee, 0);
  }

  static constexpr const char* kDefault = "tze.DEFAULT";

  TwoUserModel& f;
  std::array<std::string, 2> names;       // each user's login, the owner of its versions
  std::map<int64_t, int> owner_of;        // state -> the user that made it (-1: the base state)
  std::map<std::string, int> version_of;  // qualified version name -> its user
  int u = kOwner;                         // the user making this step
  const std::string table = f.user + ".parcels";

  TZ_CONNECTION* c(int who) { return f.conns[size_t(who)]; }
  VersionClient& rw(int who) { return *f.streams[size_t(who)]; }
  std::string why() { return f.inst.session_log(); }
  bool mine(int64_t s) { return owner_of.count(s) && owner_of[s] == u; }
  std::vector<int64_t> own_states() {
    std::vector<int64_t> out;
    for (int64_t x : states())
      if (x != 0 && mine(x)) out.push_back(x);
    return out;
  }

  // A public version of the user on state s, under its qualified name.
  void make_version(int who, int64_t s) {
    const std::string name = (who == kOwner ? "a" : "b") + std::to_string(next_version++);
    pelmar::testing::make_version(c(who), name, s, 1);
    versions[names[size_t(who)] + "." + name] = s;
    version_of[names[size_t(who)] + "." + name] = who;
  }
  void move_version(const std::string& name, int64_t to) {
    ASSERT_EQ(pelmar::testing::move_version(c(u), name, to), 0) << name << " to " << to << why();
    versions[name] = to;
  }
  // A state is closed by its own user, as that user's client does before others build on it.
  void close(int64_t s) {
    if (closed.count(s) || s == 0) return;
    ASSERT_EQ(TZ_state_close(c(owner_of[s]), s), 0) << s << why();
    closed.insert(s);
  }
  int64_t new_state(int64_t p) {
    close(p);
    int64_t name = 0;
    const int64_t s = make_state(c(u), p, true, &name);
    if (s > 0) {
      v.adopt(s, p, name);
      owner_of[s] = u;
    }
    return s;
  }

  std::string step() {
    u = int(pick(2));
    history.push_back("by " + names[size_t(u)]);
    editable = [this](int64_t s) { return mine(s); };
    const int op = int(pick(100));
    const auto [name, s] = any(versions);
    std::string what;
    if (op < 10) {  // a new state under a version's state, the version moved onto it
      const int64_t e = new_state(s);
      if (e <= 0) return "";
      move_version(name, e);
      what = note("edit state", {s, e});
    } else if (op < 15) {
      what = new_edit_state(name, s);
    } else if (op < 38) {
      what = edit_rows();
    } else if (op < 40) {
      what = restore(pick(2) == 0);
    } else if (op < 45) {
      what = close_or_open();
    } else if (op < 49) {
      what = make_or_delete_version();
    } else if (op < 52) {  // the DEFAULT version moved to a version's state: both sessions read it there next
      const int64_t to = versions[any(versions).first];
      move_version(kDefault, to);
      what = note("move default", {to});
    } else if (op < 60) {
      what = merge(name, any(versions).first);
    } else if (op < 64) {
      what = copy_rows(s);
    } else if (op < 72) {
      what = save(s);
    } else if (op < 83) {
      what = trim();
    } else if (op < 91) {
      what = delete_state();
    } else if (op < 96) {
      what = refused_delete();
    } else if (op < 98) {
      what = fold();
    } else {
      what = compress();
    }
    return what;
  }

  // A new edit state (request 254) under a version's state, which the request closes when it is open (a state of
  // another user is closed by that user first); the version moves onto it and rows are edited in the user
  // transaction the request starts, then committed and the state's lock given up.
  std::string new_edit_state(const std::string& name, int64_t s) {
    if (s != 0 && !closed.count(s) && !mine(s)) close(s);
    _TZ_StateInfo rec{};
    EXPECT_EQ(TZ_state_new_edit(c(u), s, &rec), 0) << s << why();
    TZ_state_free_lineage(&rec);
    if (rec.state_id <= 0) return "";
    if (s != 0) closed.insert(s);
    v.adopt(rec.state_id, s, rec.lineage_name);
    owner_of[rec.state_id] = u;
    move_version(name, rec.state_id);
    note("new edit state", {s, rec.state_id});
    edit_rows(rec.state_id);
    EXPECT_EQ(TZ_connection_commit_transaction(c(u)), 0) << why();
    // The request locked the new state for this session alone; done with its edits, the user lets it go, so that
    // the other user may build on it.
    EXPECT_EQ(TZ_state_unlock(c(u), rec.state_id), 0) << why();
    return "new edit state";
  }
  // One to three edits in an open leaf of the user's (a random one unless given).
  std::string edit_rows(int64_t leaf = 0) { return client_edit_rows(*this, rw(u), leaf, [&] { return why(); }); }
  std::string restore(bool from_lineage) {
    return client_restore(*this, rw(u), table, from_lineage, [&] { return why(); });
  }
  // A version of the user's made at any state, or one of its versions deleted.
  std::string make_or_delete_version() {
    std::vector<std::string> own;
    for (auto& [n, x] : versions)
      if (version_of[n] == u) own.push_back(n);
    if (versions.size() < 8 && pick(2) == 0) {
      const int64_t x = any(states());
      make_version(u, x);
      return note("make version", {x});
    }
    if (own.size() < 2) return "";
    const std::string n = any(own);
    const int64_t x = versions[n];
    EXPECT_EQ(TZ_version_delete(c(u), n.c_str()), 0) << n << why();
    versions.erase(n);
    version_of.erase(n);
    return note("delete version", {x});
  }
  // A state of the user's closed, or opened again (refused while it has children).
  std::string close_or_open() {
    const std::vector<int64_t> own = own_states();
    if (own.empty()) return "";
    const int64_t x = any(own);
    if (!closed.count(x)) {
      close(x);
    } else if (!children(x).empty()) {
      EXPECT_EQ(TZ_state_open(c(u), x), TZE_STATE_HAS_CHILDREN) << x;
    } else {
      EXPECT_EQ(TZ_state_open(c(u), x), 0) << x << why();
      closed.erase(x);
    }
    return note("close or open", {x});
  }
  // The changes of b's state since the state it shares with a's merged into a new state of the user's under a's,
  // which a moves onto.
  std::string merge(const std::string& a, const std::string& b) {
    const int64_t t = versions[a], s = versions[b];
    if (s == 0 || !mergeable(t, s)) return "";
    close(t);
    _TZ_StateInfo m{};
    EXPECT_EQ(TZ_state_merge(c(u), t, s, &m), 0) << t << " " << s << why();
    TZ_state_free_lineage(&m);
    if (m.state_id <= 0) return "";
    v.adopt(m.state_id, t, m.lineage_name);
    owner_of[m.state_id] = u;
    merged(m.state_id, s, t);
    move_version(a, m.state_id);
    return note("merge", {s, t, m.state_id});
  }
  std::string copy_rows(int64_t from) { return client_copy_rows(*this, rw(u), table, from, [&] { return why(); }); }
  // The lineage of a version's state saved to the base table by either user (the grantee holds every right on the
  // table, which is what a save asks of it).
  std::string save(int64_t s) {
    if (s == 0) return "";
    EXPECT_EQ(TZ_state_save_to_base(c(u), s, 1), 0) << s << why();
    saved(s);
    if (u == kGrantee) ++done["save to base by the grantee"];
    return note("save to base", {s});
  }
  // A chain of states (each with one child and no version) trimmed into a state of the user's below it: refused
  // with nothing changed when another user owns a state of the chain.
  std::string trim() {
    const std::vector<int64_t> own = own_states();
    if (own.empty()) return "";
    const int64_t k = any(own);
    std::vector<int64_t> removed = trim_chain(k);
    while (!removed.empty() && !mine(removed.front())) removed.erase(removed.begin());
    if (removed.empty()) return "";
    if (!std::all_of(removed.begin(), removed.end(), [&](int64_t x) { return mine(x); })) {
      EXPECT_EQ(TZ_state_trim_tree(c(u), removed.front(), k), TZE_NO_PERMISSIONS) << removed.front() << " " << k;
      v.expect_tree();
      return note("refused trim", {removed.front(), k});
    }
    EXPECT_EQ(TZ_state_trim_tree(c(u), removed.front(), k), 0) << removed.front() << " " << k << why();
    trimmed(k, removed);
    v.expect_tree();
    note("trim", {k});
    for (int64_t x : removed) history.back() += " " + std::to_string(x);
    return "trim";
  }
  std::string delete_state() {
    return delete_step([&](int64_t s) { EXPECT_EQ(TZ_state_delete(c(u), s), 0) << s << why(); });
  }
  // A state of the user's that has children: its delete is refused and changes nothing, whatever the session
  // remembers of it (a new edit state under it closed it inside the request that made the child).
  std::string refused_delete() {
    std::vector<int64_t> parents;
    for (int64_t x : states())
      if (x != 0 && mine(x) && !children(x).empty() && !has_version(x)) parents.push_back(x);
    if (parents.empty()) return "";
    const int64_t x = any(parents);
    EXPECT_EQ(TZ_state_delete(c(u), x), TZE_STATE_HAS_CHILDREN) << x << why();
    return note("refused delete", {x});
  }
  // A state made the base with the chain above it by the administrator, and the whole tree compressed by it (as
  // in the one-user run), once both users' sessions are gone.
  std::string fold() { return client_fold(*this, f.dba, [&] { f.reconnect(); }, [&] { return why(); }); }
  std::string compress() { return client_compress(*this, f.dba, [&] { f.reconnect(); }, [&] { return why(); }); }

  // Each user's session finds every version where the model says and reads its state's rows, and a stream that
  // follows the default version reads the rows of the DEFAULT version's state.
  void check(const std::string& where) {
    for (int who : {kOwner, kGrantee}) {
      const std::string reader = " read by " + names[size_t(who)];
      for (auto& [name, s] : versions) {
        ASSERT_EQ(version_state(c(who), name), s) << where << ", version " << name << reader;
        ASSERT_EQ(rw(who).at(s), 0) << where << reader << ": " << rw(who).error();
        const Rows got = rw(who).read();
        ASSERT_EQ(got, v.rows[s]) << where << ", version " << name << " in state " << s << reader << ": got "
                                  << show(got) << " want " << show(v.rows[s]);
      }
      ASSERT_EQ(rw(who).at(TZ_STATE_CURRENT), 0) << where << reader << ": " << rw(who).error();
      const Rows got = rw(who).read();
      const int64_t d = versions[kDefault];
      ASSERT_EQ(got, v.rows[d]) << where << ", the default version in state " << d << reader << ": got " << show(got)
                                << " want " << show(v.rows[d]);
    }
  }
};

TEST_F(TwoUserModel, EachUsersStepsKeepEveryVersionReadingAsTheModelInBothSessions) {
  const ModelSettings settings(kTwoUserSeed, 50);
  settings.print();
  SCOPED_TRACE(settings.trace());
  ASSERT_NO_FATAL_FAILURE(connect(kOwner));
  ASSERT_NO_FATAL_FAILURE(connect(kGrantee));
  // Every right on the table, granted through the request, so that the delta tables follow.
  ASSERT_EQ(TZ_table_grant_access(conns[kOwner], "parcels", 0x2 | 0x4 | 0x8 | 0x10, 0, second_name().c_str()), 0);
  dba = admin();
  ASSERT_NE(dba, nullptr);
  TwoUserRun run(*this, settings.seed);
  ASSERT_FALSE(::testing::Test::HasFailure());
  run.check("at the start");
  if (!run.run_steps(settings.steps, [&] { return run.step(); }, [&](const std::string& w) { run.check(w); })) return;
  // The default run makes the steps whose faults two sessions show (another seed may well miss some).
  if (settings.default_seed)
    run.expect_ran({"new edit state", "refused delete", "save to base by the grantee", "move default", "merge", "trim",
                    "fold", "compress"});
}

}  // namespace
