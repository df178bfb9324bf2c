// multiversion_model_dbtest.cpp: every operation on a versioned table's states driven together at random, each
// through the database layer's own call: states made, closed, opened, trimmed, folded and deleted; versions
// made, moved and deleted; rows inserted, updated and deleted; changes merged and rows copied between states;
// rows restored; lineages saved to the base table. The model of test_versioned_table.h follows each step; after
// each step (or every few) each version reads its state's rows through the standard state-select clause, and a
// difference read between two versions' states equals the model's. PELMAR_MODEL_STEPS runs more steps,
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
#include "test_versioned_table.h"
#include "tze/tze_errors.h"
#include "versions/delta_rows.h"
#include "versions/state_rows.h"
#include "versions/state_trim.h"
#include "versions/states.h"
#include "versions/versions.h"

using namespace pelmar::testing;

namespace {

long env_number(const char* name, long fallback) {
  const char* text = std::getenv(name);
  return text != nullptr && *text != 0 ? std::strtol(text, nullptr, 10) : fallback;
}

U16 list_of(const std::vector<int64_t>& ids) {
  U16 out;
  for (int64_t id : ids) out += (out.empty() ? u"" : u",") + num(id);
  return out;
}

class ModelRun {
 public:
  explicit ModelRun(unsigned seed) : rng(seed) {
    v.fill_base(8);
    make_version(0);
    make_version(0);
  }

  VersionedDb v;
  std::mt19937 rng;
  std::map<std::string, int64_t> versions;  // name -> state
  std::set<int64_t> closed;
  std::set<int64_t> merges;                 // states that received a merge
  std::set<int64_t> rebased;                // states off a saved lineage whose edits predate the base they now see
  std::map<std::string, int> done;          // operation -> times run
  std::vector<std::string> history;         // what each step did, for the message of a failure
  int32_t next_row = 1000;
  int next_version = 1;

  std::string note(std::string what, std::initializer_list<int64_t> args) {
    std::string line = what;
    for (int64_t a : args) line += " " + std::to_string(a);
    history.push_back(line);
    return what;
  }
  std::string recent() {
    std::string out;
    for (size_t i = history.size() > 12 ? history.size() - 12 : 0; i < history.size(); ++i) out += "\n  " + history[i];
    return out;
  }

  _DB_InstanceRecord* conn() { return v.conn.get(); }
  size_t pick(size_t n) { return size_t(rng() % n); }
  template <class C>
  auto any(const C& c) {
    auto it = c.begin();
    std::advance(it, long(pick(c.size())));
    return *it;
  }
  std::vector<int64_t> states() {
    std::vector<int64_t> out;
    for (auto& [s, p] : v.parent) out.push_back(s);
    return out;
  }
  std::vector<int64_t> children(int64_t s) {
    std::vector<int64_t> out;
    for (auto& [c, p] : v.parent)
      if (c != 0 && p == s) out.push_back(c);
    return out;
  }
  bool has_version(int64_t s) {
    for (auto& [n, x] : versions)
      if (x == s) return true;
    return false;
  }
  // Open states without children, where edits go.
  std::vector<int64_t> open_leaves() {
    std::vector<int64_t> out;
    for (int64_t s : states())
      if (s != 0 && !closed.count(s) && children(s).empty()) out.push_back(s);
    return out;
  }
  // The states of s's path after `c`.
  std::vector<int64_t> after(int64_t s, int64_t c) {
    std::vector<int64_t> p = v.path(s);
    return {std::find(p.begin(), p.end(), c) + 1, p.end()};
  }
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
    if (op < 56) {  // a version made at any state, or one deleted
      if (versions.size() < 7 && pick(2) == 0) {
        const int64_t x = any(states());
        make_version(x);
        return note("make version", {x});
      }
      if (versions.size() < 3) return "";
      EXPECT_EQ(DB_sp_versions_def_delete(conn(), v.user.c_str(), u16(name).c_str()), 0) << narrow(conn()->xerr.message);
      versions.erase(name);
      return note("delete version", {s});
    }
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
  // moves onto: b's branch may hold merges itself, and a may already see rows b's branch inserted. Skipped
  // where b's branch holds edits made before a save: the model's views no longer tell an old delete there
  // from a row the branch never saw.
  std::string merge(const std::string& a, const std::string& b) {
    const int64_t t = versions[a], s = versions[b], c = v.common(t, s);
    if (s == c) return "";
    const std::vector<int64_t> branch = after(s, c);
    for (int64_t x : branch)
      if (rebased.count(x)) return "";
    const int64_t m = make_state(t);
    _TZ_Registration reg = v.registration();
    // The receiving side is what m sees before the copy: its parent's lineage.
    const U16 ml = list_of(v.path(m)), tl = list_of(v.path(t));
    EXPECT_EQ(DB_registered_table_copy_changes(conn(), &reg, m, 0, ml.c_str(), list_of(branch).c_str(), tl.c_str()), 0)
        << narrow(conn()->xerr.message);
    v.follow_copy_changes(m, s, c);
    mark(m);
    merges.insert(m);
    move_version(a, m);
    return note("merge", {s, t, c, m});
  }
  // Rows a leaf sees (and one nobody sees) replaced by the versions another state sees.
  std::string copy_rows(int64_t from) {
    std::vector<int64_t> leaves = open_leaves();
    if (leaves.empty()) return "";
    const int64_t to = any(leaves);
    if (to == from || v.rows[to].empty()) return "";
    std::vector<int32_t> ids = {next_row + 500};
    for (int n = 0; n < 3; ++n) ids.push_back(any(v.rows[to]).first);
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    _TZ_Registration reg = v.registration();
    EXPECT_EQ(DB_registered_table_copy_state_rows(conn(), &reg, from, list_of(v.path(from)).c_str(), v.lineage[from],
                                                  to, list_of(v.path(to)).c_str(), v.lineage[to], ids.data(),
                                                  int(ids.size())),
              0)
        << narrow(conn()->xerr.message);
    v.follow_copy_rows(from, to, ids);
    mark(to);
    note("copy rows", {from, to});
    for (int32_t r : ids) history.back() += " " + std::to_string(r);
    return "copy rows";
  }
  // A leaf's own edits of some rows undone, or the lineage's latest edits of rows whose edit only the leaf's
  // path sees.
  std::string restore(bool from_lineage) {
    std::vector<int64_t> leaves = open_leaves();
    if (leaves.empty()) return "";
    const int64_t s = any(leaves);
    std::vector<int32_t> ids;
    const std::set<int32_t> all = v.row_ids();
    for (int n = 0; n < 4; ++n) {
      const int32_t r = any(all);
      if (!from_lineage) {
        ids.push_back(r);
        continue;
      }
      const int64_t q = v.latest_edit(s, r);
      bool chain = true;
      for (int64_t x = s; x != q && q != 0; x = v.parent[x]) chain = chain && children(v.parent[x]).size() == 1;
      if (q != 0 && chain) ids.push_back(r);
    }
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    if (ids.empty()) return "";
    _TZ_Registration reg = v.registration();
    if (from_lineage) {
      EXPECT_EQ(DB_registered_table_restore_rows_from_lineage_by_rowid(conn(), &reg, s, v.lineage[s], ids.data(),
                                                                       int(ids.size())),
                0)
          << narrow(conn()->xerr.message);
      v.follow_restore_from_lineage(s, ids);
    } else {
      EXPECT_EQ(DB_registered_table_restore_rows(conn(), &reg, s, ids.data(), int(ids.size())), 0)
          << narrow(conn()->xerr.message);
      v.follow_restore(s, ids);
    }
    commit();
    note(from_lineage ? "restore from lineage" : "restore rows", {s});
    for (int32_t r : ids) history.back() += " " + std::to_string(r);
    return history.back().substr(0, from_lineage ? 20 : 12);
  }
  // The lineage of a version's state saved to the base table.
  std::string save(int64_t s) {
    if (s == 0 || !mark_rebased(s)) return "";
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
    v.follow_save(s);
    note("save to base", {s});
    history.back() += " (lineage " + narrow(list_of(v.path(s)).c_str()) + ")";
    return "save to base";
  }
  // The states a save of s's lineage leaves with edits made against the base as it was: those neither on the
  // lineage nor below s whose branch edited a row since it left the lineage. The model follows
  // one such save (each keeps what it sees otherwise, and sees s's rows elsewhere); after a second, an old
  // delete of such a state may meet a row the base has again, which a model of views cannot tell from rows it
  // never saw. So a save that would leave an already rebased state again is not made.
  std::set<int64_t> rebased_by(int64_t s) {
    const std::vector<int64_t> lin = v.path(s);
    const std::set<int32_t> ids = v.row_ids();
    std::set<int64_t> out;
    for (int64_t y : states()) {
      const std::vector<int64_t> p = v.path(y);
      if (std::find(p.begin(), p.end(), s) != p.end() || std::find(lin.begin(), lin.end(), y) != lin.end()) continue;
      const int64_t j = v.junction(y, s);
      for (int32_t r : ids)
        if (v.branch_edited(y, j, r)) {
          out.insert(y);
          break;
        }
    }
    return out;
  }
  bool mark_rebased(int64_t s) {
    const std::set<int64_t> more = rebased_by(s);
    for (int64_t y : more)
      if (rebased.count(y)) return false;
    rebased.insert(more.begin(), more.end());
    return true;
  }
  // A state made the base with the chain above it (each state of it with one child and no version); the state
  // tree trimmed into state 0.
  std::string fold() {
    std::vector<int64_t> all = states();
    std::shuffle(all.begin(), all.end(), rng);
    int64_t s = 0;
    std::vector<int64_t> chain;
    for (int64_t x : all) {
      if (x == 0) continue;
      chain = after(x, 0);
      chain.pop_back();
      bool ok = !chain.empty();
      for (int64_t y : chain) ok = ok && children(y).size() == 1 && !has_version(y);
      // The fold writes no delete records for branches that hold their own version of a row new to the base
      // (a merge copied it there): they would read it twice. Such folds are left out.
      for (int64_t y : ok ? rebased_by(x) : std::set<int64_t>()) {
        ok = ok && !rebased.count(y);
        for (auto& [r, val] : v.rows[y]) ok = ok && (v.seen(0, r) || !v.seen(x, r));
      }
      if (ok) {
        s = x;
        break;
      }
    }
    if (s == 0 || !mark_rebased(s)) return "";
    _TZ_StateInfo rec = v.state(s);
    char16_t* lineage = nullptr;
    EXPECT_EQ(DB_state_lineage_string(conn(), &rec, nullptr, nullptr, &lineage, 0, 0, 0), 0);
    db_lineage_free(rec.lineage);
    _TZ_Registration reg = v.registration();
    EXPECT_EQ(DB_registered_table_make_state_base(conn(), &reg, s, 0, 0, lineage, list_of(chain).c_str()), 0)
        << narrow(conn()->xerr.message);
    std::free(lineage);
    EXPECT_EQ(DB_sp_states_def_trim_lineage(conn(), chain.data(), int(chain.size()), 0, s), 0)
        << narrow(conn()->xerr.message);
    db_free_lineage_cache(conn());
    v.follow_fold(s);
    for (auto& [n, x] : versions)
      if (x == s) x = 0;
    chain.push_back(s);
    for (int64_t x : chain) closed.erase(x), merges.erase(x);
    v.expect_tree();
    return note("fold", {s});
  }
  // A chain of states (each with one child and no version) trimmed into the state below it.
  std::string trim() {
    std::vector<int64_t> all = states();
    const int64_t k = any(all);
    std::vector<int64_t> removed;
    for (int64_t x = v.parent[k]; x != 0 && children(x).size() == 1 && !has_version(x); x = v.parent[x])
      removed.insert(removed.begin(), x);
    if (k == 0 || removed.empty()) return "";
    removed.erase(removed.begin(), removed.begin() + long(pick(removed.size())));
    std::vector<int64_t> relabel = removed;
    relabel.push_back(k);
    _TZ_Registration reg = v.registration();
    EXPECT_EQ(DB_registered_table_trim_states(conn(), &reg, k, 0, 0, list_of(relabel).c_str(), list_of(removed).c_str()),
              0)
        << narrow(conn()->xerr.message);
    EXPECT_EQ(DB_sp_states_def_trim_lineage(conn(), removed.data(), int(removed.size()), removed.front(), k), 0)
        << narrow(conn()->xerr.message);
    db_free_lineage_cache(conn());
    for (int64_t x : removed) {
      if (merges.count(x)) merges.insert(k);
      if (rebased.count(x)) rebased.insert(k);
    }
    v.follow_trim(k, removed);
    for (int64_t x : removed) closed.erase(x), merges.erase(x);
    v.expect_tree();
    note("trim", {k});
    for (int64_t x : removed) history.back() += " " + std::to_string(x);
    return "trim";
  }
  // A leaf no version points at: its delta rows, then the state.
  std::string delete_state() {
    std::vector<int64_t> gone;
    for (int64_t s : states())
      if (s != 0 && children(s).empty() && !has_version(s)) gone.push_back(s);
    if (gone.empty()) return "";
    const int64_t s = any(gone);
    _TZ_Registration reg = v.registration();
    EXPECT_EQ(DB_registered_table_remove_state(conn(), &reg, s), 0) << narrow(conn()->xerr.message);
    EXPECT_EQ(DB_sp_states_def_delete(conn(), &s, 1), 0) << narrow(conn()->xerr.message);
    v.forget(s);
    closed.erase(s);
    merges.erase(s);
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

  // Each version points where the model says and reads its state's rows; one difference read between two
  // versions' states equals the model's.
  void check(const std::string& where) {
    for (auto& [name, s] : versions) {
      _TZ_VersionInfo ver{};
      ASSERT_EQ(DB_version_get_by_name(conn(), v.user.c_str(), u16(name).c_str(), &ver), 0) << where;
      ASSERT_EQ(ver.state_id, s) << where << ", version " << name;
      const Rows got = read_state(v, s, pick(2) == 0);
      ASSERT_EQ(got, v.rows[s]) << explain(got, v.rows[s], {s}) << where << ", version " << name << " in state " << s << ": got " << show(got)
                                << " want " << show(v.rows[s]);
    }
    // Kinds 6 to 11: the model's net changes since the common state. (12 and 13 show every version the
    // branch replaced or deleted on the way, which the model does not keep.) The kinds judge a branch by its
    // edits, the model by what it sees, so pairs are compared where the two agree: no merge since the common
    // state (after one, both branches hold the same new ids as rows of their own), and no state on either path
    // whose edits were made against a base that a save has since changed.
    int64_t a = 0, b = 0, c = 0;
    for (int tries = 0; tries < 6 && a == b; ++tries) {
      a = any(versions).second;
      b = any(versions).second;
      c = v.common(a, b);
      for (int64_t x : after(a, c)) b = merges.count(x) ? a : b;
      for (int64_t x : after(b, c)) b = merges.count(x) ? a : b;
      for (int64_t x : v.path(a)) b = rebased.count(x) ? a : b;
      for (int64_t x : v.path(b)) b = rebased.count(x) ? a : b;
    }
    if (a == b) return;
    ++done["difference read"];
    const int kind = 6 + int(pick(6));
    Info in;
    difference_info(v, in, kind, a, b);
    const Rows got = v.read(&in.i), want = model_difference(v, kind, a, b, c);
    ASSERT_EQ(got, want) << explain(got, want, {a, b, c}) << where << ", kind " << kind << " from state " << a << " to " << b << ": got " << show(got)
                         << " want " << show(want) << "\n" << narrow(v.last_sql.c_str());
  }
};

TEST(MultiversionModel, EveryOperationKeepsEachVersionReadingAsTheModel) {
  const unsigned seed = unsigned(env_number("PELMAR_MODEL_SEED", 20261218));
  const long steps = env_number("PELMAR_MODEL_STEPS", 1500);
  const long check_every = std::max(1L, env_number("PELMAR_MODEL_CHECK_EVERY", 1));
  SCOPED_TRACE("seed " + std::to_string(seed) + " (PELMAR_MODEL_SEED)");
  ModelRun run(seed);
  ASSERT_FALSE(::testing::Test::HasFailure());
  for (long n = 0; n < steps; ++n) {
    const std::string what = run.step();
    if (!what.empty()) ++run.done[what];
    const std::string where = "step " + std::to_string(n) + " (" + what + "), after:" + run.recent();
    if (::testing::Test::HasFailure()) FAIL() << where;
    if (n % check_every == check_every - 1 || what == "save to base" || what == "fold" || what == "trim") run.check(where);
    if (::testing::Test::HasFailure()) FAIL() << where;
  }
  std::string summary;
  for (auto& [what, n] : run.done) summary += what + " " + std::to_string(n) + ", ";
  std::printf("model steps run: %s\n", summary.c_str());
  // Every operation ran: a run that never reached one would prove nothing about it.
  for (const char* what : {"edit state", "edit rows", "close or open", "make version", "delete version", "merge",
                           "copy rows", "restore rows", "restore from lineage", "save to base", "fold", "trim",
                           "delete state", "difference read"})
    EXPECT_GT(run.done[what], 0) << what;
}

}  // namespace
