// multiversion_model_stresstest.cpp: every operation on a versioned table's states driven together at random, each
// through the database layer's own call: states made, closed, opened, trimmed, folded and deleted; versions
// made, moved and deleted; rows inserted, updated and deleted; changes merged and rows copied between states;
// rows restored; lineages saved to the base table. The model of test_versioned_table.h follows each step; after
// each step (or every few) every live state reads its rows through the standard state-select clause (all states
// in one statement, one of them again with its lineage bound), the delta tables hold the model's delta rows, and
// a difference read of any kind between two live states equals the model's. PELMAR_MODEL_STEPS runs more steps,
// PELMAR_MODEL_SEED another seed, PELMAR_MODEL_CHECK_EVERY checks every n steps instead of after each.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "features/lineage_strings.h"
#include "features/state_copy.h"
#include "features/state_fold.h"
#include "test_version_model.h"
#include "tze/tze_errors.h"
#include "versions/delta_rows.h"
#include "versions/state_rows.h"
#include "versions/state_trim.h"
#include "versions/states.h"
#include "versions/versions.h"

using namespace pelmar::testing;

namespace {

// The table and its model's rows, made before the run's bookkeeping refers to them.
struct ModelTable {
  VersionedDb table;
};

class ModelRun : private ModelTable, public VersionModel {
 public:
  explicit ModelRun(unsigned seed) : VersionModel(table, seed) {
    v.fill_base(8);
    make_version(0);
    make_version(0);
  }

  _DB_InstanceRecord* conn() { return v.conn.get(); }
  void commit() { ASSERT_EQ(db_transaction_commit(conn()), 0) << narrow(conn()->xerr.message); }
  // The table marked modified in s after rows were written there, as the session marks it.
  void mark(int64_t s) {
    commit();
    _TZ_Registration reg = v.registration();
    _TZ_StateInfo st{};
    st.state_id = s;
    EXPECT_EQ(DB_registered_table_mark_modified(conn(), &reg, &st), 0) << narrow(conn()->xerr.message);
  }

  // A state under p through the state routines.
  int64_t make_state(int64_t p) {
    const std::vector<int64_t> ids = v.path(p);
    _TZ_StateInfo info{};
    EXPECT_EQ(db_lineage_encode(ids.data(), int(ids.size()), &info.lineage), 0);
    info.lineage_count = int(ids.size());
    info.lineage_name = v.lineage[p];
    int64_t id = 0, name = 0;
    int32_t at = 0;
    EXPECT_EQ(DB_sp_states_def_insert(conn(), &info, &id, &name, &at), 0) << narrow(conn()->xerr.message);
    db_lineage_free(info.lineage);
    v.adopt(id, p, name);
    return id;
  }
  _TZ_VersionInfo version_record(const std::string& name) {
    _TZ_VersionInfo ver{};
    const U16 n = u16(name);
    std::copy(n.begin(), n.end(), ver.name);
    std::copy(v.user.begin(), v.user.end(), ver.owner);
    ver.status = 1;
    ver.state_id = versions.count(name) ? versions[name] : 0;
    return ver;
  }
  void make_version(int64_t s) {
    const std::string name = "m" + std::to_string(next_version++);
    _TZ_VersionInfo ver = version_record(name);
    ver.version_id = next_version + 100;
    ver.state_id = s;
    char16_t stored[TZ_VERSION_NAME_LEN] = {};
    ASSERT_EQ(DB_sp_versions_def_insert(conn(), &ver, 0, stored, 0), 0) << narrow(conn()->xerr.message);
    versions[name] = s;
  }
  void move_version(const std::string& name, int64_t to) {
    _TZ_VersionInfo ver = version_record(name);
    ASSERT_EQ(DB_sp_versions_def_change_state(conn(), &ver, to, 0), 0) << narrow(conn()->xerr.message);
    versions[name] = to;
  }

  // One random step; its name.
  std::string step() {
    const int op = int(pick(100));
    const auto [name, s] = any(versions);
    if (op < 14) {  // a new edit state under a version's state, the version moved onto it
      const int64_t e = make_state(s);
      move_version(name, e);
      return note("edit state", {s, e});
    }
    if (op < 44) {  // edits in an open leaf
      std::vector<int64_t> leaves = open_leaves();
      if (leaves.empty()) return "";
      const int64_t e = any(leaves);
      for (int n = 1 + int(pick(3)); n > 0; --n) {
        Rows& m = v.rows[e];
        const int kind = int(pick(3));
        const int32_t r = kind == 0 || m.empty() ? next_row++ : any(m).first;
        note(kind == 0 || m.empty() ? "insert" : kind == 1 ? "update" : "delete", {e, r});
        if (kind == 0 || m.empty()) {
          v.insert(e, r, int32_t(pick(1000)));
          mark(e);
        } else if (kind == 1) {
          v.update_through_writers(e, r, int32_t(pick(1000)));
        } else {
          v.remove_through_writers(e, r);
        }
      }
      return "edit rows";
    }
    if (op < 50) {  // a state closed or opened again
      std::vector<int64_t> all = states();
      const int64_t x = any(all);
      if (x == 0) return "";
      _TZ_StateInfo info{};
      info.state_id = x;
      info.closing_time = closed.count(x) ? 0 : 1;
      int32_t at = 0;
      EXPECT_EQ(DB_sp_states_def_update(conn(), &info, &at), 0) << narrow(conn()->xerr.message);
      if (info.closing_time != 0) closed.insert(x); else closed.erase(x);
      _TZ_StateInfo rec = v.state(x);
      db_lineage_free(rec.lineage);
      EXPECT_EQ(rec.closing_time != 0, closed.count(x) != 0) << "state " << x;
      return note("close or open", {x, info.closing_time});
    }
    if (op < 56)
      return make_or_delete_version(name, [&](int64_t x) { make_version(x); }, [&](const std::string& n) {
        EXPECT_EQ(DB_sp_versions_def_delete(conn(), v.user.c_str(), u16(n).c_str()), 0) << narrow(conn()->xerr.message);
      });
    if (op < 64) return merge(name, any(versions).first);
    if (op < 70) return copy_rows(s);
    if (op < 76) return restore(false);
    if (op < 82) return restore(true);
    if (op < 85) return save(s);
    if (op < 88) return fold();
    if (op < 94) return trim();
    return delete_state();
  }
  // The changes of b's state since the state it shares with a's merged into a new state under a's, which a
  // moves onto: b's branch may hold merges itself, and a may already see rows b's branch inserted (see
  // mergeable).
  std::string merge(const std::string& a, const std::string& b) {
    const int64_t t = versions[a], s = versions[b], c = v.common(t, s);
    if (!mergeable(t, s)) return "";
    const std::vector<int64_t> branch = after(s, c);
    const int64_t m = make_state(t);
    _TZ_Registration reg = v.registration();
    // The receiving side is what m sees before the copy: its parent's lineage.
    const U16 ml = list_of(v.path(m)), tl = list_of(v.path(t));
    EXPECT_EQ(DB_registered_table_copy_changes(conn(), &reg, m, 0, ml.c_str(), list_of(branch).c_str(), tl.c_str()), 0)
        << narrow(conn()->xerr.message);
    merged(m, s, t);
    mark(m);
    move_version(a, m);
    return note("merge", {s, t, c, m});
  }
  // Rows a leaf sees (and one nobody sees) replaced by the versions another state sees.
  std::string copy_rows(int64_t from) {
    return copy_rows_step(from, [&](int64_t source, int64_t to, const std::vector<int32_t>& ids) {
      _TZ_Registration reg = v.registration();
      EXPECT_EQ(DB_registered_table_copy_state_rows(conn(), &reg, source, list_of(v.path(source)).c_str(),
                                                    v.lineage[source], to, list_of(v.path(to)).c_str(),
                                                    v.lineage[to], ids.data(), int(ids.size())),
                0)
          << narrow(conn()->xerr.message);
      mark(to);
    });
  }
  // A leaf's own edits of some rows undone, or the lineage's latest edits of rows whose edit only the leaf's
  // path sees.
  std::string restore(bool from_lineage) {
    return restore_step(from_lineage, [&](int64_t s, const std::vector<int32_t>& ids) {
      _TZ_Registration reg = v.registration();
      if (from_lineage)
        EXPECT_EQ(DB_registered_table_restore_rows_from_lineage_by_rowid(conn(), &reg, s, v.lineage[s], ids.data(),
                                                                         int(ids.size())),
                  0)
            << narrow(conn()->xerr.message);
      else
        EXPECT_EQ(DB_registered_table_restore_rows(conn(), &reg, s, ids.data(), int(ids.size())), 0)
            << narrow(conn()->xerr.message);
      commit();
    });
  }
  // The lineage of a version's state saved to the base table.
  std::string save(int64_t s) {
    if (s == 0) return "";
    _TZ_StateInfo rec = v.state(s);
    _DB_LineageSubquery sq{};
    sq.bind = int(pick(2));
    EXPECT_EQ(DB_state_partial_sublineage_subquery(conn(), &rec, 0, &sq), 0);
    _TZ_Registration reg = v.registration();
    EXPECT_EQ(DB_registered_table_save_to_base(conn(), &reg, s, rec.lineage_name, &sq, nullptr, nullptr), 0)
        << narrow(conn()->xerr.message);
    std::free(sq.text);
    db_lineage_free(rec.lineage);
    commit();
    saved(s);
    note("save to base", {s});
    history.back() += " (lineage " + narrow(list_of(v.path(s)).c_str()) + ")";
    return "save to base";
  }
  // A state made the base with the chain above it (each state of it with one child and no version); the state
  // tree trimmed into state 0. A child of the base state folds no other state: its own rows go with it.
  std::string fold() {
    std::vector<int64_t> chain;
    const int64_t s = fold_candidate(&chain);
    if (s == 0) return "";
    if (branch_twin(s)) ++done["fold over a branch's own version of a new base row"];
    _TZ_StateInfo rec = v.state(s);
    char16_t* lineage = nullptr;
    EXPECT_EQ(DB_state_lineage_string(conn(), &rec, nullptr, nullptr, &lineage, 0, 0, 0), 0);
    db_lineage_free(rec.lineage);
    _TZ_Registration reg = v.registration();
    EXPECT_EQ(DB_registered_table_make_state_base(conn(), &reg, s, 0, 0, lineage,
                                                  list_of(chain.empty() ? std::vector<int64_t>{s} : chain).c_str()),
              0)
        << narrow(conn()->xerr.message);
    std::free(lineage);
    EXPECT_EQ(DB_sp_states_def_trim_lineage(conn(), chain.data(), int(chain.size()), 0, s), 0)
        << narrow(conn()->xerr.message);
    db_free_lineage_cache(conn());
    folded(s, chain);
    v.expect_tree();
    return note("fold", {s});
  }
  // Whether a state off s's lineage holds its own version of a row that s sees and the base does not (a merge
  // copied it there): folding s makes that row a base row, which the branch must not read twice.
  bool branch_twin(int64_t s) {
    const std::vector<int64_t> lin = v.path(s);
    for (auto& [y, m] : v.edits) {
      if (std::find(lin.begin(), lin.end(), y) != lin.end()) continue;
      for (auto& [r, e] : m)
        if (e.added && !v.rows[0].count(r) && v.rows[s].count(r)) return true;
    }
    return false;
  }
  // A chain of states (each with one child and no version) trimmed into the state below it.
  std::string trim() {
    return trim_step([&](int64_t low, int64_t k) {
      std::vector<int64_t> removed = v.path(k), relabel;
      removed.erase(removed.begin(), std::find(removed.begin(), removed.end(), low));
      removed.pop_back();
      relabel = removed;
      relabel.push_back(k);
      _TZ_Registration reg = v.registration();
      EXPECT_EQ(DB_registered_table_trim_states(conn(), &reg, k, 0, 0, list_of(relabel).c_str(),
                                                list_of(removed).c_str()),
                0)
          << narrow(conn()->xerr.message);
      EXPECT_EQ(DB_sp_states_def_trim_lineage(conn(), removed.data(), int(removed.size()), low, k), 0)
          << narrow(conn()->xerr.message);
      db_free_lineage_cache(conn());
    });
  }
  // A leaf no version points at: its delta rows, then the state.
  std::string delete_state() {
    int64_t s = deletable_leaf();
    if (s == 0) return "";
    _TZ_Registration reg = v.registration();
    EXPECT_EQ(DB_registered_table_remove_state(conn(), &reg, s), 0) << narrow(conn()->xerr.message);
    EXPECT_EQ(DB_sp_states_def_delete(conn(), &s, 1), 0) << narrow(conn()->xerr.message);
    deleted(s);
    return note("delete state", {s});
  }

  // For a failure's message: the rows two reads differ in, the state the model says each of `states` sees
  // them in, the rows of the three tables that hold them, and the states' paths (with lineage names).
  std::string explain(const Rows& got, const Rows& want, std::initializer_list<int64_t> states) {
    std::set<int32_t> ids;
    for (auto* m : {&got, &want})
      for (auto& [r, x] : *m)
        if (!got.count(r) || !want.count(r) || got.at(r) != want.at(r)) ids.insert(r);
    std::string out = "model sources:";
    for (int32_t r : ids) {
      out += " row " + std::to_string(r) + ":";
      for (int64_t y : states) {
        std::optional<VersionedDb::Seen> z = v.seen(y, r);
        out += " " + (z ? std::to_string(z->from) : std::string("-"));
      }
      db::Statement st(conn());
      st.prepare(u"SELECT 'a' || id || '@' || tze_state_id FROM " + v.A + u" WHERE id = " + num(r) +
                 u" UNION ALL SELECT 'd' || tze_state_id || '/' || tze_deletes_row_id || '@' || deleted_at FROM " +
                 v.D + u" WHERE tze_deletes_row_id = " + num(r) + u" UNION ALL SELECT 'b' || id FROM " + v.B +
                 u" WHERE id = " + num(r));
      st.for_each_row([&] {
        out += " " + narrow(st.text(1).c_str());
        return 0;
      });
    }
    for (int64_t y : states) {
      out += "\npath of " + std::to_string(y) + ":";
      for (int64_t x : v.path(y)) out += " " + std::to_string(x) + "(" + std::to_string(v.lineage[x]) + ")";
    }
    return out + "\n";
  }

  // The path of every live state (with lineage names), for a failure's message.
  std::string paths() {
    std::string out;
    for (int64_t y : states()) {
      out += "path of " + std::to_string(y) + ":";
      for (int64_t x : v.path(y)) out += " " + std::to_string(x) + "(" + std::to_string(v.lineage[x]) + ")";
      out += "\n";
    }
    return out;
  }

  // Each version points where the model says; every live state reads its rows (one of them with its lineage
  // bound); the tables hold the model's rows; one difference read between two live states equals the model's.
  void check(const std::string& where) {
    for (auto& [name, s] : versions) {
      _TZ_VersionInfo ver{};
      ASSERT_EQ(DB_version_get_by_name(conn(), v.user.c_str(), u16(name).c_str(), &ver), 0) << where;
      ASSERT_EQ(ver.state_id, s) << where << ", version " << name;
    }
    ASSERT_NO_FATAL_FAILURE(expect_every_state(where, [&](const Rows& got, const Rows& want, int64_t s) {
      return explain(got, want, {s});
    }));
    const int64_t one = any(states());
    const Rows got = read_state(v, one, true);
    ASSERT_EQ(got, v.rows[one]) << explain(got, v.rows[one], {one}) << where << ", state " << one
                                << " with its lineage bound: got " << show(got) << " want " << show(v.rows[one]);
    // The delta tables hold the model's delta rows, and the base table state 0's rows: the difference kinds
    // judge each branch by them.
    ASSERT_EQ(v.base_rows(), v.rows[0]) << where << ", the base table";
    const DeltaImage have = table_delta(v), want_delta = model_delta(v);
    ASSERT_EQ(have, want_delta) << where << ", the delta tables:\n got  " << show(have) << "\n want "
                                << show(want_delta) << "\n" << paths();
    const int64_t a = any(states()), b = any(states());
    if (a == b) return;
    const int kind = 6 + int(pick(8));
    ++done["difference read, kind " + std::to_string(kind)];
    Info in;
    difference_info(v, in, kind, a, b);
    const Rows diff = v.read(&in.i), want = model_difference(v, kind, a, b);
    if (!want.empty()) ++done["difference rows, kind " + std::to_string(kind)];
    ASSERT_EQ(diff, want) << explain(diff, want, {a, b, v.common(a, b)}) << where << ", kind " << kind
                          << " from state " << a << " to " << b << ": got " << show(diff) << " want " << show(want)
                          << "\n" << narrow(v.last_sql.c_str());
  }
};

TEST(MultiversionModel, EveryOperationKeepsEveryStateReadingAsTheModel) {
  const ModelSettings settings(20261218, 3000);
  const long check_every = std::max(1L, env_number("PELMAR_MODEL_CHECK_EVERY", 1));
  SCOPED_TRACE(settings.trace());
  ModelRun run(settings.seed);
  ASSERT_FALSE(::testing::Test::HasFailure());
  const bool ran = run.run_steps(
      settings.steps, [&] { return run.step(); }, [&](const std::string& where) { run.check(where); },
      [&](long n, const std::string& what) {
        return n % check_every == check_every - 1 || what == "save to base" || what == "fold" || what == "trim";
      });
  if (!ran) return;
  run.expect_ran({"edit state", "edit rows", "close or open", "make version", "delete version", "merge", "copy rows",
                  "restore rows", "restore from lineage", "save to base", "fold", "trim", "delete state",
                  "fold over a branch's own version of a new base row"});
  // Every difference kind was read, and found rows, more than once.
  for (int kind = 6; kind <= 13; ++kind)
    EXPECT_GT(run.done["difference rows, kind " + std::to_string(kind)], 1) << kind;
}

}  // namespace
