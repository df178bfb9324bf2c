// test_version_model.h: the bookkeeping and the choices of a random run over a versioned table, beside the rows
// of test_versioned_table.h's model: versions and closed states; which merges, saves, folds, trims and deletes
// the model can follow exactly, and what each changes in it. The caller makes each operation happen (through
// the database layer or through a client) and then tells the model. PELMAR_MODEL_* settings are read with env_number.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <initializer_list>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "test_versioned_table.h"

namespace pelmar::testing {

// A number from the environment, or the fallback when it is not set.
inline long env_number(const char* name, long fallback) {
  const char* text = std::getenv(name);
  return text != nullptr && *text != 0 ? std::strtol(text, nullptr, 10) : fallback;
}

// The seed and the number of steps of a run: PELMAR_MODEL_SEED and PELMAR_MODEL_STEPS, or the run's own.
struct ModelSettings {
  unsigned seed;
  long steps;
  bool default_seed;
  ModelSettings(unsigned seed_default, long steps_default)
      : seed(unsigned(env_number("PELMAR_MODEL_SEED", seed_default))),
        steps(env_number("PELMAR_MODEL_STEPS", steps_default)),
        default_seed(seed == seed_default) {}
  // Printed at the start of a run, so that a failure's seed can be run again.
  void print() const {
    std::printf("model seed %u (PELMAR_MODEL_SEED), %ld steps (PELMAR_MODEL_STEPS)\n", seed, steps);
  }
  std::string trace() const { return "seed " + std::to_string(seed) + " (PELMAR_MODEL_SEED)"; }
};

inline U16 list_of(const std::vector<int64_t>& ids) {
  U16 out;
  for (int64_t id : ids) out += (out.empty() ? u"" : u",") + num(id);
  return out;
}

class VersionModel {
 public:
  VersionModel(VersionedDb& db, unsigned seed) : v(db), rng(seed) {}

  VersionedDb& v;
  std::mt19937 rng;
  std::map<std::string, int64_t> versions;  // name -> state
  std::set<int64_t> closed;
  std::map<std::string, int> done;          // operation -> times run
  std::vector<std::string> history;         // what each step did, for the message of a failure
  int32_t next_row = 1000;
  int next_version = 1;
  // The states the user making the next step may edit and delete (every state when unset): with several users,
  // each edits only states of its own.
  std::function<bool(int64_t)> editable;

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
  // What each operation ran, for the run's summary.
  std::string summary() {
    std::string out;
    for (auto& [what, n] : done) out += what + " " + std::to_string(n) + ", ";
    return out;
  }

  // A run of `steps` steps: each made by `step` (its name, or "" when it made nothing) and counted in `done`, then
  // checked by `check(where)` when `check_now(n, what)` says so (after every step when unset). Stops at the first
  // failure, saying at which step and after what; false then. Prints what ran.
  bool run_steps(long steps, const std::function<std::string()>& step,
                 const std::function<void(const std::string&)>& check,
                 const std::function<bool(long, const std::string&)>& check_now = nullptr) {
    for (long n = 0; n < steps; ++n) {
      const std::string what = step();
      if (!what.empty()) ++done[what];
      const std::string where = "step " + std::to_string(n) + " (" + what + "), after:" + recent();
      if (::testing::Test::HasFailure()) return failed_at(where);
      if (!check_now || check_now(n, what)) check(where);
      if (::testing::Test::HasFailure()) return failed_at(where);
    }
    std::printf("model steps run: %s\n", summary().c_str());
    return true;
  }
  bool failed_at(const std::string& where) {
    ADD_FAILURE() << where;
    return false;
  }
  // Each named step ran: a run that never reached one would prove nothing about it.
  void expect_ran(std::initializer_list<const char*> names) {
    for (const char* what : names) EXPECT_GT(done[what], 0) << what;
  }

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
      if (s != 0 && !closed.count(s) && children(s).empty() && (!editable || editable(s))) out.push_back(s);
    return out;
  }
  // The states of s's path after `c`.
  std::vector<int64_t> after(int64_t s, int64_t c) {
    std::vector<int64_t> p = v.path(s);
    return {std::find(p.begin(), p.end(), c) + 1, p.end()};
  }

  // Rows of an open leaf (three it sees and one nobody sees) copied through `run` (from, to, ids) from the state
  // `from` into it; the step's name, or "" when there is no such leaf.
  std::string copy_rows_step(int64_t from, const std::function<void(int64_t, int64_t, const std::vector<int32_t>&)>& run) {
    std::vector<int64_t> leaves = open_leaves();
    if (leaves.empty()) return "";
    const int64_t to = any(leaves);
    if (to == from || v.rows[to].empty()) return "";
    std::vector<int32_t> ids = {next_row + 500};
    for (int n = 0; n < 3; ++n) ids.push_back(any(v.rows[to]).first);
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    run(from, to, ids);
    v.follow_copy_rows(from, to, ids);
    note("copy rows", {from, to});
    for (int32_t r : ids) history.back() += " " + std::to_string(r);
    return "copy rows";
  }

  // Rows of a random open leaf restored through `run` (leaf, ids): the leaf's own edits of a few rows undone, or
  // (from_lineage) the lineage's latest edit of rows whose edit only the leaf's path sees (each state from that
  // edit's down to the leaf with one child); the step's name, or "" when there is nothing to restore.
  std::string restore_step(bool from_lineage, const std::function<void(int64_t, const std::vector<int32_t>&)>& run) {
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
    run(s, ids);
    if (from_lineage)
      v.follow_restore_from_lineage(s, ids);
    else
      v.follow_restore(s, ids);
    const std::string what = from_lineage ? "restore from lineage" : "restore rows";
    note(what, {s});
    for (int32_t r : ids) history.back() += " " + std::to_string(r);
    return what;
  }

  // A version made at any state (through `make`, which notes it in `versions`), or the version `name` deleted
  // (through `remove`); the step's name, or "" when neither was done.
  std::string make_or_delete_version(const std::string& name, const std::function<void(int64_t)>& make,
                                     const std::function<void(const std::string&)>& remove) {
    if (versions.size() < 7 && pick(2) == 0) {
      const int64_t x = any(states());
      make(x);
      return note("make version", {x});
    }
    if (versions.size() < 3) return "";
    const int64_t s = versions[name];
    remove(name);
    versions.erase(name);
    return note("delete version", {s});
  }

  // Whether the changes of s's branch since the state it shares with t can be merged under t: the branch may hold
  // merges itself or edits made before a save, and t may already see rows the branch inserted; not when s is on
  // t's path.
  bool mergeable(int64_t t, int64_t s) {
    return s != v.common(t, s);
  }
  // The merge state m (already under t in the model) took the changes of s's branch.
  void merged(int64_t m, int64_t s, int64_t t) {
    v.follow_copy_changes(m, s, v.common(t, s));
  }
  // The lineage of s was saved to the base table.
  void saved(int64_t s) {
    v.follow_save(s);
  }

  // A state that can be made the base with the chain above it (each state of it with one child and no version;
  // none for a child of the base state), and that chain; 0 when there is none. Other branches keep what they
  // edited, their own versions of rows new to the base included.
  int64_t fold_candidate(std::vector<int64_t>* chain) {
    std::vector<int64_t> all = states();
    std::shuffle(all.begin(), all.end(), rng);
    for (int64_t x : all) {
      if (x == 0) continue;
      *chain = after(x, 0);
      chain->pop_back();
      bool ok = true;
      for (int64_t y : *chain) ok = ok && children(y).size() == 1 && !has_version(y);
      if (ok) return x;
    }
    return 0;
  }
  // s's view became the base and the chain above it went with s: s's children and versions are the base's.
  void folded(int64_t s, std::vector<int64_t> chain) {
    v.follow_fold(s);
    for (auto& [n, x] : versions)
      if (x == s) x = 0;
    chain.push_back(s);
    for (int64_t x : chain) closed.erase(x);
  }

  // A trim of a random state's chain (see trim_chain) made through `run` (low, high); the step's name, or "".
  std::string trim_step(const std::function<void(int64_t, int64_t)>& run) {
    const int64_t k = any(states());
    const std::vector<int64_t> removed = trim_chain(k);
    if (removed.empty()) return "";
    run(removed.front(), k);
    trimmed(k, removed);
    v.expect_tree();
    note("trim", {k});
    for (int64_t x : removed) history.back() += " " + std::to_string(x);
    return "trim";
  }
  // A chain of states above k (each with one child and no version, top first) that a trim can collapse into k,
  // cut at a random place; empty when there is none.
  std::vector<int64_t> trim_chain(int64_t k) {
    std::vector<int64_t> removed;
    for (int64_t x = v.parent[k]; x != 0 && children(x).size() == 1 && !has_version(x); x = v.parent[x])
      removed.insert(removed.begin(), x);
    if (k == 0 || removed.empty()) return {};
    removed.erase(removed.begin(), removed.begin() + long(pick(removed.size())));
    return removed;
  }
  // The chain `removed` was trimmed into k.
  void trimmed(int64_t k, const std::vector<int64_t>& removed) {
    v.follow_trim(k, removed);
    for (int64_t x : removed) closed.erase(x);
  }

  // Every live state has the lineage the model gives it and reads through its standard clause exactly the rows
  // the model gives it (all of them in one statement); `why` adds to a failure's message.
  void expect_every_state(const std::string& where,
                          const std::function<std::string(const Rows&, const Rows&, int64_t)>& why = nullptr) {
    v.expect_lineages();
    ASSERT_FALSE(::testing::Test::HasFailure()) << where;
    const std::map<int64_t, Rows> got = read_states(v, states());
    for (int64_t s : states()) {
      const Rows& have = got.count(s) ? got.at(s) : Rows();
      ASSERT_EQ(have, v.rows[s]) << (why ? why(have, v.rows[s], s) : std::string()) << where << ", state " << s
                                 << ": got " << show(have) << " want " << show(v.rows[s]);
    }
  }

  // The whole tree compressed: childless states no version uses go (children first), then each chain of single
  // children without versions collapses into its bottom.
  void compressed() {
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
  }

  // A fold (see fold_candidate) made through `run` (the state made the base) and followed; the step's name, or "".
  std::string fold_step(const std::function<void(int64_t)>& run) {
    std::vector<int64_t> chain;
    const int64_t s = fold_candidate(&chain);
    if (s == 0) return "";
    run(s);
    folded(s, chain);
    v.expect_tree();
    return note("fold", {s});
  }
  // A compress made through `run` and followed.
  std::string compress_step(const std::function<void()>& run) {
    run();
    compressed();
    v.expect_tree();
    return note("compress", {int64_t(states().size())});
  }
  // A deletable leaf (see deletable_leaf) deleted through `run` and followed; the step's name, or "".
  std::string delete_step(const std::function<void(int64_t)>& run) {
    const int64_t s = deletable_leaf();
    if (s == 0) return "";
    run(s);
    deleted(s);
    return note("delete state", {s});
  }

  // A leaf no version points at (0 when there is none), and its going.
  int64_t deletable_leaf() {
    std::vector<int64_t> gone;
    for (int64_t s : states())
      if (s != 0 && children(s).empty() && !has_version(s) && (!editable || editable(s))) gone.push_back(s);
    return gone.empty() ? 0 : any(gone);
  }
  void deleted(int64_t s) {
    v.forget(s);
    closed.erase(s);
  }
};

}  // namespace pelmar::testing
