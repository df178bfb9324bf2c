// test_versioned_table.h: a versioned table laid out as versioning lays it out, beside a state tree kept in
// tze.states / tze.state_lineages, for the database tests of the state-select clauses and the delta-table
// writers: the test's model is a plain map of rows per state, edited as the state edits do.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "core/db_services.h"
#include "core/db_stream.h"
#include "core/raw_statements.h"
#include "core/statement.h"
#include "core/state_select_params.h"
#include "features/lineage_strings.h"
#include "features/multiversion.h"
#include "features/state_select.h"
#include "test_connection.h"
#include "test_instance.h"
#include "testdb.h"
#include "tze/tze_client.h"
#include "tze/tze_errors.h"
#include "tze/tze_string.h"
#include "versions/delta_rows.h"
#include "versions/registry.h"
#include "versions/states.h"

namespace pelmar::testing {


using U16 = std::u16string;
using Rows = std::map<int32_t, int32_t>;  // row id -> value

// Fetches the rows of s's executed query while *rc is 0, as column 1 -> column 2 (integers; a key read twice
// fails), their values also appended to `sequence` in the order read when one is given. *rc ends as the last
// fetch's answer: TZE_FINISHED once every row is read.
inline Rows fetch_rows(TZ_STREAM* s, int* rc, std::vector<int32_t>* sequence = nullptr) {
  Rows out;
  while (*rc == 0 && (*rc = TZ_stream_fetch(s)) == 0) {
    int32_t key = 0, value = 0;
    EXPECT_EQ(TZ_stream_get_integer(s, 1, &key), 0);
    EXPECT_EQ(TZ_stream_get_integer(s, 2, &value), 0);
    EXPECT_EQ(out.count(key), 0u) << "key " << key << " read twice";
    out[key] = value;
    if (sequence != nullptr) sequence->push_back(value);
  }
  return out;
}

inline U16 num(int64_t v) { return u16(std::to_string(v)); }

// A state tree kept beside tze.states / tze.state_lineages, and a versioned table "parcels" (registration
// id 7, row-id column id) registered and made multiversioned, with its adds table a7 and deletes table d7,
// edited as the state edits do: the test's model is a plain map of rows per state.
class VersionedDb {
 public:
  static constexpr int kReg = 7;

  VersionedDb() : owned_(std::make_unique<InstanceDatabase>("ss")), db(*owned_) { set_up(true); }
  // The table in an instance another fixture installed (a listener's): the installer is not run again.
  explicit VersionedDb(InstanceDatabase& instance) : db(instance) { set_up(false); }

  void set_up(bool install) {
    EXPECT_TRUE(conn.connected());
    if (install) {
      EXPECT_EQ(install_instance(conn.get()), 0) << narrow(conn->xerr.message);
    }
    {
      db::Statement st(conn.get());
      st.prepare(u"SELECT current_user, lower(current_database())");
      EXPECT_EQ(st.fetch_one(), 0);
      user = st.text(1);
      database = st.text(2);
      TZS_wstrcpy(conn->current_user, user.c_str());
    }
    U16 s = u"\"" + user + u"\"";
    exec(u"CREATE SCHEMA IF NOT EXISTS " + s);
    B = s + u".parcels";
    A = s + u".a7";
    D = s + u".d7";
    exec(u"CREATE TABLE " + B + u" (id integer NOT NULL, val integer)");
    exec(u"CREATE UNIQUE INDEX r7_tze_rowid_uk ON " + B + u" (id)");
    // The delta tables come from versioning itself: the table is registered, then made multiversioned.
    admin_exec("DO $$ BEGIN CREATE ROLE tze NOLOGIN; EXCEPTION WHEN duplicate_object OR unique_violation THEN "
               "NULL; END $$");
    std::memset(&reg, 0, sizeof reg);
    std::memcpy(reg.tag, "ReG", 4);
    reg.registration_id = kReg;
    TZS_wstrncpy(reg.database_name, database.c_str(), TZ_REG_DATABASE_LEN - 1);
    TZS_wstrncpy(reg.owner, user.c_str(), TZ_REG_OWNER_LEN - 1);
    TZS_wstrcpy(reg.table_name, u"parcels");
    TZS_wstrcpy(reg.rowid_column, u"id");
    reg.object_flags = TZ_REG_ROWID_COLUMN | TZ_REG_MULTIVERSION;
    reg.minimum_id = 1;
    EXPECT_EQ(DB_sp_registry_def_insert(conn.get(), &reg), 0) << narrow(conn->xerr.message);
    EXPECT_EQ(DB_registered_table_multiversion(conn.get(), &reg, 1), 0) << narrow(conn->xerr.message);
    // The instance's base state: state 0 in lineage 0.
    exec(u"DELETE FROM tze.state_lineages WHERE lineage_name <> 0 OR lineage_id <> 0");
    exec(u"DELETE FROM tze.states WHERE state_id <> 0");
    parent[0] = 0;
    lineage[0] = 0;
    rows[0] = {};
  }
  ~VersionedDb() {
    db_state_reads_release(conn.get());
    db_free_stream_building(conn.get());
  }

  void exec(const U16& sql) {
    db::Statement st(conn.get());
    st.prepare(sql);
    ASSERT_EQ(st.execute(), 0) << narrow(sql.c_str()) << ": " << narrow(conn->xerr.message);
  }

  // A new state under `p`: it continues p's lineage when p is the newest state of it and no child of p holds
  // it yet (state 0 holds lineage 0 itself), else starts a lineage named by its own id holding p's path.
  int64_t create_state(int64_t p) {
    int64_t id = next_id++;
    bool newest = true;
    for (auto& [s, l] : lineage)
      if (l == lineage[p] && (s > p || parent[s] == p)) newest = false;
    int64_t name = newest ? lineage[p] : id;
    if (!newest)
      for (int64_t x : path(p)) exec(u"INSERT INTO tze.state_lineages VALUES (" + num(name) + u"," + num(x) + u")");
    exec(u"INSERT INTO tze.state_lineages VALUES (" + num(name) + u"," + num(id) + u")");
    exec(u"INSERT INTO tze.states VALUES (" + num(id) + u", current_user, '2026-01-02 03:04:05', NULL, " + num(p) +
         u"," + num(name) + u")");
    adopt(id, p, name);
    return id;
  }
  // A new state `id` under p on lineage `name` in the model: it sees what p sees.
  void adopt(int64_t id, int64_t p, int64_t name) {
    parent[id] = p;
    lineage[id] = name;
    rows[id] = rows[p];
    for (auto it = source.lower_bound({p, INT32_MIN}); it != source.end() && it->first.first == p; ++it)
      if (it->second >= 0) fresh[{id, it->first.second}] = it->second;
    for (auto& [k, x] : fresh) source[k] = x;
    fresh.clear();
  }
  // The ids from the root to s, s included.
  std::vector<int64_t> path(int64_t s) {
    std::vector<int64_t> out;
    for (int64_t x = s;; x = parent[x]) {
      out.insert(out.begin(), x);
      if (x == 0) break;
    }
    return out;
  }
  bool has_children(int64_t s) {
    for (auto& [c, p] : parent)
      if (c != 0 && p == s) return true;
    return false;
  }
  // The state whose version of row r is visible in s (0: the base row), or -1 when none is.
  int64_t source_of(int64_t s, int32_t r) { return source[{s, r}]; }

  void insert_base(int32_t r, int32_t v) {
    exec(u"INSERT INTO " + B + u" VALUES (" + num(r) + u"," + num(v) + u")");
    for (auto& [s, m] : rows) {
      m[r] = v;
      source[{s, r}] = 0;
    }
  }
  // Edits in state s, as the delta-table writers make them.
  void insert(int64_t s, int32_t r, int32_t v) {
    exec(u"INSERT INTO " + A + u" VALUES (" + num(r) + u"," + num(v) + u"," + num(s) + u")");
    rows[s][r] = v;
    source[{s, r}] = s;
    edits[s][r].added = true;
  }
  void remove(int64_t s, int32_t r) {
    int64_t from = source[{s, r}];
    if (from == s)
      exec(u"DELETE FROM " + A + u" WHERE id = " + num(r) + u" AND tze_state_id = " + num(s));
    else
      exec(u"INSERT INTO " + D + u" VALUES (" + num(from) + u"," + num(r) + u"," + num(s) + u")");
    record_delete(s, r, from);
    set_seen(s, r, std::nullopt);
  }
  // The delta rows a state holds of one row id: its own version (an adds row) and the versions it deleted (the
  // states holding them; 0 the base row). A branch edited a row when one of its states holds either; after a save
  // this tells a state's old delete from a row it never saw, which its view cannot.
  struct Edit {
    bool added = false;
    std::set<int64_t> deleted;
  };
  std::map<int64_t, std::map<int32_t, Edit>> edits;
  bool holds(int64_t s, int32_t r) {
    auto it = edits.find(s);
    return it != edits.end() && it->second.count(r) != 0;
  }
  // State s's edit of r as the writers make it in the model (a new version of its own, or none): its view and its
  // delta rows, for runs that make the edit elsewhere (through a client).
  void follow_edit(int64_t s, int32_t r, std::optional<int32_t> val) {
    if (std::optional<Seen> was = seen(s, r)) record_delete(s, r, was->from);
    if (val) edits[s][r].added = true;
    set_seen(s, r, val ? std::optional<Seen>(Seen{s, *val}) : std::nullopt);
  }
  // Empty entries go, so that holds() means a delta row.
  void tidy(int64_t s, int32_t r) {
    auto it = edits.find(s);
    if (it == edits.end()) return;
    auto e = it->second.find(r);
    if (e != it->second.end() && !e->second.added && e->second.deleted.empty()) it->second.erase(e);
  }
  // s deleted the version of r that state `from` holds: its own adds row goes, another's gets a delete record.
  void record_delete(int64_t s, int32_t r, int64_t from) {
    if (from == s)
      edits[s][r].added = false;
    else
      edits[s][r].deleted.insert(from);
    tidy(s, r);
  }
  // An update: the row's version deleted (by hand or through the delta-table writers), a new one added.
  void update(int64_t s, int32_t r, int32_t v, bool through_writers = false) {
    if (through_writers)
      remove_through_writers(s, r);
    else
      remove(s, r);
    insert(s, r, v);
  }

  _TZ_StateInfo state(int64_t s) {
    _TZ_StateInfo rec{};
    EXPECT_EQ(DB_state_get_by_id(conn.get(), s, 1, &rec), 0);
    return rec;
  }

  // The clause of `info` for the table after "FROM" (empty when it failed; *status its code).
  U16 clause(_SV_StateSelectInfo* info, int* status) {
    char16_t* text = nullptr;
    *status = db_make_state_select_clause(conn.get(), nullptr, info, nullptr, (user + u".parcels").c_str(), nullptr,
                                          0, 0, &text, 0, 0, nullptr);
    EXPECT_EQ(*status, 0);
    U16 out = *status == 0 && text != nullptr ? U16(text) : U16();
    std::free(text);
    return out;
  }
  // Reads the clause of `info` for the table: rows by id.
  Rows read(_SV_StateSelectInfo* info, int* status_out = nullptr) {
    int status = 0;
    const U16 text = clause(info, &status);
    Rows out;
    if (status_out != nullptr) *status_out = status;
    if (text.empty()) return out;
    last_sql = U16(u"SELECT V__7.id, V__7.val FROM ") + text;
    db::Statement st(conn.get());
    st.prepare(last_sql);
    int next = 1;
    EXPECT_EQ(db_bind_state_select_params_no_stream(conn.get(), kReg, st.record()->hstmt, info, 0, 0, &next), 0);
    bound = next - 1;
    int rc = st.for_each_row([&] {
      EXPECT_EQ(out.count(st.int32(1)), 0u) << "row " << st.int32(1) << " twice in " << narrow(last_sql.c_str());
      out[st.int32(1)] = st.int32(2);
      return 0;
    });
    EXPECT_EQ(rc, 0) << narrow(last_sql.c_str()) << ": " << narrow(conn->xerr.message);
    if (status_out != nullptr && rc != 0) *status_out = rc;
    return out;
  }

  // The lineage of state s as a state list ("0,3,5").
  U16 lineage_list(int64_t s) {
    U16 out;
    for (int64_t x : path(s)) out += (out.empty() ? u"" : u",") + num(x);
    return out;
  }
  // A row deleted in state s through the delta-table writers, as the session's row delete makes it: the row's
  // state asked with s's lineage, then its own adds row removed or a delete recorded, then the mark.
  void remove_through_writers(int64_t s, int32_t r) {
    _TZ_Registration g = registration();
    int64_t from = -1;
    ASSERT_EQ(DB_registered_table_get_row_state(conn.get(), nullptr, &g, s, lineage_list(s).c_str(), nullptr, nullptr,
                                                r, &from, nullptr, nullptr, nullptr),
              0)
        << narrow(conn->xerr.message);
    const int64_t want = source[{s, r}];
    ASSERT_EQ(from, want) << "row " << r << " in state " << s;
    if (from == s)
      ASSERT_EQ(DB_registered_table_delete_adds_row(conn.get(), nullptr, &g, 0, r, s, 0, nullptr, 0), 0);
    else
      ASSERT_EQ(DB_registered_table_insert_delete_row(conn.get(), &g, r, from, s), 0);
    // The edit commits before the mark, which the secondary connection writes against committed states.
    ASSERT_EQ(db_commit_ddlsql(conn.get()), 0);
    _TZ_StateInfo st{};
    st.state_id = s;
    ASSERT_EQ(DB_registered_table_mark_modified(conn.get(), &g, &st), 0) << narrow(conn->xerr.message);
    record_delete(s, r, from);
    set_seen(s, r, std::nullopt);
  }
  void update_through_writers(int64_t s, int32_t r, int32_t v) { update(s, r, v, true); }
  // Forgets state s in the model (its delta rows and tree rows are the caller's to remove).
  void forget(int64_t s) {
    parent.erase(s);
    lineage.erase(s);
    rows.erase(s);
    edits.erase(s);
    for (auto it = source.begin(); it != source.end();) it = it->first.first == s ? source.erase(it) : std::next(it);
  }

  // What a state sees of one row: the state holding the version (0: the base row) and its value.
  struct Seen {
    int64_t from;
    int32_t val;
    bool operator==(const Seen&) const = default;
  };
  std::optional<Seen> seen(int64_t s, int32_t r) {
    auto it = rows[s].find(r);
    if (it == rows[s].end()) return std::nullopt;
    return Seen{source[{s, r}], it->second};
  }
  void set_seen(int64_t s, int32_t r, const std::optional<Seen>& x) {
    if (x) {
      rows[s][r] = x->val;
      source[{s, r}] = x->from;
    } else {
      rows[s].erase(r);
      source.erase({s, r});
    }
  }
  // Every row id some state sees.
  std::set<int32_t> row_ids() {
    std::set<int32_t> out;
    for (auto& [s, m] : rows)
      for (auto& [r, x] : m) out.insert(r);
    return out;
  }
  // The last state two states share.
  int64_t common(int64_t a, int64_t b) {
    std::vector<int64_t> pa = path(a), pb = path(b);
    size_t i = 0;
    while (i + 1 < pa.size() && i + 1 < pb.size() && pa[i + 1] == pb[i + 1]) ++i;
    return pa[i];
  }
  // The edit of row r the lineage up to s made last: the deepest state that holds a delta row of r (0 when none
  // does).
  int64_t latest_edit(int64_t s, int32_t r) {
    for (int64_t x = s; x != 0; x = parent[x])
      if (holds(x, r)) return x;
    return 0;
  }
  // Every row id some state sees or holds a delta row of.
  std::set<int32_t> edited_ids() {
    std::set<int32_t> out = row_ids();
    for (auto& [s, m] : edits)
      for (auto& [r, e] : m) out.insert(r);
    return out;
  }

  // The model follows the operations that move row versions between states. Each changes which state holds a
  // version; what a state reads changes only where the operation means it to, as each says.

  // The changes of s since c copied into m, a new state: each row s's branch edited becomes m's own version
  // with s's value, or is deleted in m (a row the branch wrote and deleted again as well).
  // m records a delete of the version its parent sees, and holds s's version as its own.
  void follow_copy_changes(int64_t m, int64_t s, int64_t c) {
    for (int32_t r : edited_ids()) {
      std::optional<Seen> x = seen(s, r);
      if (!branch_edited(s, c, r)) continue;
      if (std::optional<Seen> was = seen(m, r)) edits[m][r].deleted.insert(was->from);
      if (x) edits[m][r].added = true;
      set_seen(m, r, x ? std::optional<Seen>(Seen{m, x->val}) : std::nullopt);
    }
  }
  // Listed rows copied from `from` into the leaf `to`: each row the source sees in another state's version
  // becomes the target's own version with the source's value; rows the source does not see stay.
  // The target's own version goes first; it records a delete of the version it then sees.
  void follow_copy_rows(int64_t from, int64_t to, const std::vector<int32_t>& ids) {
    for (int32_t r : ids)
      if (std::optional<Seen> x = seen(from, r); x && x->from != to) {
        std::optional<Seen> under = seen(to, r);
        if (under && under->from == to) {
          under = seen(parent[to], r);
          if (under && holds(to, r) && edits[to][r].deleted.count(under->from)) under.reset();
        }
        if (under) edits[to][r].deleted.insert(under->from);
        edits[to][r].added = true;
        set_seen(to, r, Seen{to, x->val});
      }
  }
  // A leaf's own edits of listed rows undone: it sees them as its parent does.
  void follow_restore(int64_t s, const std::vector<int32_t>& ids) {
    for (int32_t r : ids) {
      set_seen(s, r, seen(parent[s], r));
      if (edits.count(s)) edits[s].erase(r);
    }
  }
  // The lineage's latest edit of each listed row undone: every state from that edit's state down to s sees the
  // row as that state's parent does (the caller picks rows whose edit no state off the path sees).
  void follow_restore_from_lineage(int64_t s, const std::vector<int32_t>& ids) {
    for (int32_t r : ids) {
      const int64_t q = latest_edit(s, r);
      if (q == 0) continue;
      const std::optional<Seen> before = seen(parent[q], r);
      edits[q].erase(r);
      for (int64_t x = s;; x = parent[x]) {
        set_seen(x, r, before);
        if (x == q) break;
      }
    }
  }
  // The last state of y's path that lies on s's lineage.
  int64_t junction(int64_t y, int64_t s) {
    const std::vector<int64_t> lin = path(s);
    int64_t j = 0;
    for (int64_t x : path(y))
      if (std::find(lin.begin(), lin.end(), x) != lin.end()) j = x;
    return j;
  }
  // Whether a state of y's path below j holds a delta row of r. An edit undone further down still counts: a row
  // the branch wrote and then deleted stays deleted there, though y sees it as j does; so does a delete whose
  // version a save has since removed from the base.
  bool branch_edited(int64_t y, int64_t j, int32_t r) {
    for (int64_t x = y; x != j && x != 0; x = parent[x])
      if (holds(x, r)) return true;
    return false;
  }
  // The edits of s's lineage saved into the base table. States below s read as before; each other state keeps
  // what its own branch edited since it left the lineage and sees s's rows elsewhere (the states of the
  // lineage above s read as s). Every version of the lineage or the base is a base row now.
  void follow_save(int64_t s) {
    const std::vector<int64_t> lin = path(s);
    const std::set<int64_t> in_lineage(lin.begin(), lin.end());
    std::map<int64_t, std::map<int32_t, std::optional<Seen>>> after;
    for (auto& [y, p] : parent) {
      const int64_t j = junction(y, s);
      for (int32_t r : row_ids()) {
        std::optional<Seen> own = seen(y, r), base = seen(s, r);
        if (branch_edited(y, j, r)) {
          after[y][r] = own;
        } else {
          if (base) base->from = 0;
          after[y][r] = base;
        }
      }
    }
    for (auto& [y, m] : after)
      for (auto& [r, x] : m) {
        std::optional<Seen> v = x;
        if (v && in_lineage.count(v->from)) v->from = 0;
        set_seen(y, r, v);
      }
    // The lineage's delta rows went into the base; other states' deletes of its versions now name the base row.
    for (int64_t x : lin)
      if (x != 0) edits.erase(x);
    for (auto& [y, m] : edits)
      for (auto& [r, e] : m) {
        std::set<int64_t> d;
        for (int64_t x : e.deleted) d.insert(in_lineage.count(x) ? 0 : x);
        e.deleted = d;
      }
    // A state's own version of a row the base now holds hides the base row there (and below), unless a delete
    // record of the base row was already in its lineage: each such version gets its own, in one statement.
    std::vector<std::pair<int64_t, int32_t>> guards;
    for (auto& [y, m] : edits)
      for (auto& [r, e] : m) {
        if (!e.added || !rows[0].count(r)) continue;
        bool hidden = false;
        for (int64_t x : path(y)) hidden = hidden || (holds(x, r) && edits[x][r].deleted.count(0));
        if (!hidden) guards.push_back({y, r});
      }
    for (auto& [y, r] : guards) edits[y][r].deleted.insert(0);
  }
  // The chain `removed` (top first, each with one child) trimmed into `kept` below it: kept takes the top's
  // place and holds their versions; nothing reads otherwise.
  void follow_trim(int64_t kept, const std::vector<int64_t>& removed) {
    const std::set<int64_t> gone(removed.begin(), removed.end());
    // kept holds the chain's delta rows: its own version where it sees one of the chain's, the deletes of versions
    // from above the chain; deletes elsewhere of the chain's versions name kept's.
    std::set<int64_t> chain = gone;
    chain.insert(kept);
    std::map<int32_t, Edit> joined;
    for (int64_t x : chain)
      for (auto& [r, e] : edits[x])
        for (int64_t d : e.deleted)
          if (!chain.count(d)) joined[r].deleted.insert(d);
    for (auto& [r, val] : rows[kept])
      if (chain.count(source[{kept, r}])) joined[r].added = true;
    for (int64_t x : removed) edits.erase(x);
    edits[kept] = joined;
    for (auto& [y, m] : edits)
      for (auto& [r, e] : m) {
        std::set<int64_t> d;
        for (int64_t x : e.deleted) d.insert(gone.count(x) ? kept : x);
        e.deleted = d;
      }
    for (auto& [k, from] : source)
      if (gone.count(from)) from = kept;
    parent[kept] = parent[removed.front()];
    for (int64_t x : removed) forget(x);
  }
  // s's view made the base and the chain above it (each with one child) folded away with s: s's children hang
  // under state 0. Reads change as for a save.
  void follow_fold(int64_t s) {
    follow_save(s);
    std::vector<int64_t> chain = path(s);
    for (auto& [c, p] : parent)
      if (p == s) p = 0;
    for (int64_t x : chain)
      if (x != 0) forget(x);
  }
  // The state tree as tze.states holds it: the model's parents must match it; lineage names are taken from it.
  void expect_tree() {
    std::map<int64_t, int64_t> got;
    db::Statement st(conn.get());
    st.prepare(u"SELECT state_id, parent_state_id, lineage_name FROM tze.states");
    EXPECT_EQ(st.for_each_row([&] {
      got[st.int64(1)] = st.int64(2);
      lineage[st.int64(1)] = st.int64(3);
      return 0;
    }), 0) << narrow(conn->xerr.message);
    EXPECT_EQ(got, parent);
    for (auto it = lineage.begin(); it != lineage.end();) it = parent.count(it->first) ? std::next(it) : lineage.erase(it);
  }

  // Each state's lineage as tze.state_lineages holds it (its lineage's states up to itself) is its path in the
  // model.
  void expect_lineages() {
    std::map<int64_t, U16> got, want;
    for (auto& [s, p] : parent) want[s] = lineage_list(s);
    db::Statement st(conn.get());
    st.prepare(u"SELECT s.state_id, string_agg(l.lineage_id::text, ',' ORDER BY l.lineage_id) FROM tze.states s "
               u"JOIN tze.state_lineages l ON l.lineage_name = s.lineage_name AND l.lineage_id <= s.state_id "
               u"GROUP BY s.state_id");
    EXPECT_EQ(st.for_each_row([&] {
      got[st.int64(1)] = st.text(2);
      return 0;
    }), 0) << narrow(conn->xerr.message);
    for (auto& [s, l] : want) EXPECT_EQ(narrow(got[s].c_str()), narrow(l.c_str())) << "lineage of state " << s;
  }

  std::unique_ptr<InstanceDatabase> owned_;
  InstanceDatabase& db;
  LayerConnection conn{db};
  _TZ_Registration reg;
  U16 user, database, B, A, D, last_sql;
  int bound = 0;
  int64_t next_id = 1;
  std::map<int64_t, int64_t> parent, lineage;
  std::map<int64_t, Rows> rows;
  std::map<std::pair<int64_t, int32_t>, int64_t> source, fresh;

  // The table's registration record, as the registry holds it (versioned, row ids in "id").
  _TZ_Registration registration() const { return reg; }
  // The rows of the business table itself.
  Rows base_rows() {
    Rows out;
    db::Statement st(conn.get());
    st.prepare(u"SELECT id, val FROM " + B);
    EXPECT_EQ(st.for_each_row([&] {
      out[st.int32(1)] = st.int32(2);
      return 0;
    }), 0) << narrow(conn->xerr.message);
    return out;
  }
  // The first column of the first row of a query, as a number (count queries).
  int64_t number(const U16& sql) {
    db::Statement st(conn.get());
    st.prepare(sql);
    EXPECT_EQ(st.fetch_one(), 0) << narrow(sql.c_str()) << ": " << narrow(conn->xerr.message);
    return st.int64(1);
  }
  // A state list of the states of s's path above `above` ("3,5").
  U16 state_list(int64_t s, int64_t above = 0) {
    U16 out;
    for (int64_t x : path(s))
      if (x > above) out += (out.empty() ? u"" : u",") + num(x);
    return out;
  }
  // Base rows 1..n with the values 10, 20, ...
  void fill_base(int n) {
    for (int r = 1; r <= n; ++r) insert_base(r, r * 10);
  }
  // A new state under `p` that sets rows (an update where the row is seen, else an insert), then removes rows,
  // by hand or through the delta-table writers.
  int64_t edited(int64_t p, const Rows& set, const std::vector<int32_t>& removed = {}, bool through_writers = false) {
    int64_t s = create_state(p);
    for (auto& [r, x] : set) rows[s].count(r) ? update(s, r, x, through_writers) : insert(s, r, x);
    for (int32_t r : removed) through_writers ? remove_through_writers(s, r) : remove(s, r);
    return s;
  }
  // Makes the database refuse new rows of `table` while the setting pelmar.refuse is 'on' (a failure in the
  // middle of an operation: a SET made in its transaction goes with the rollback).
  void refuse_inserts(const U16& table) {
    exec(u"CREATE OR REPLACE FUNCTION " + user + u".refuse() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
         u"IF current_setting('pelmar.refuse', true) = 'on' THEN RAISE EXCEPTION 'refused'; END IF; "
         u"RETURN NEW; END $$");
    exec(u"CREATE TRIGGER refuse BEFORE INSERT ON " + table + u" FOR EACH ROW EXECUTE FUNCTION " + user +
         u".refuse()");
  }
  // Every row of the business, adds and deletes tables in one text, to compare before and after.
  std::string dump() {
    std::string out;
    for (const U16& q : {u"SELECT id || '=' || coalesce(val::text, '-') FROM " + B + u" ORDER BY 1",
                         u"SELECT id || '=' || coalesce(val::text, '-') || '@' || tze_state_id FROM " + A +
                             u" ORDER BY 1",
                         u"SELECT tze_state_id || '/' || tze_deletes_row_id || '@' || deleted_at FROM " + D +
                             u" ORDER BY 1"}) {
      db::Statement st(conn.get());
      st.prepare(q);
      EXPECT_EQ(st.for_each_row([&] {
        out += narrow(st.text(1).c_str()) + " ";
        return 0;
      }), 0) << narrow(conn->xerr.message);
      out += "| ";
    }
    return out;
  }
  // The modified mark the writers keep prepared goes before the connection, as the instance close does it.
  struct MarkRelease {
    LayerConnection* c;
    ~MarkRelease() { db_mv_modified_release(c->get()); }
  } mark_release{&conn};
};

// The info of one table, as the session server fills it.
struct Info {
  Info() {
    std::memset(&e, 0, sizeof e);
    std::memset(&i, 0, sizeof i);
    TZS_wstrcpy(e.table_name, u"parcels");
    e.registration_id = VersionedDb::kReg;
    TZS_wstrcpy(e.rowid_column, u"id");
    TZS_wstrcpy(e.alias, u"V__7");
    e.column_names = names;
    e.column_count = 2;
    i.tables = &e;
    i.table_count = 1;
  }
  ~Info() {
    for (char16_t* t : {i.lineage_text, i.second_lineage_text, i.sublineage_text[0], i.sublineage_text[1],
                        i.sublineage_text[2]})
      std::free(t);
  }
  char16_t id[3] = u"id";
  char16_t val[4] = u"val";
  char16_t* names[2] = {id, val};
  _SV_StateSelectTable e;
  _SV_StateSelectInfo i;
};

// A standard read of state s with its lineage text bound (markers) or inline.
inline Rows read_state(VersionedDb& v, int64_t s, bool bind) {
  _TZ_StateInfo rec = v.state(s);
  Info info;
  info.i.kind = 2;
  info.i.state_id = s;
  info.i.lineage_name = rec.lineage_name;
  EXPECT_EQ(DB_state_lineage_string(v.conn.get(), &rec, nullptr, nullptr, &info.i.lineage_text, bind ? 1 : 0, 0, 4), 0);
  db_lineage_free(rec.lineage);
  return v.read(&info.i);
}

inline std::string show(const Rows& r) {
  std::string s;
  for (auto& [k, x] : r) s += std::to_string(k) + "=" + std::to_string(x) + " ";
  return s;
}

// The rows each listed state reads through the standard clause, in one statement: the clause is made once with
// its lineage bound, and each state's path (the model's) takes the markers' place through a lateral join, so
// PostgreSQL plans it once and runs it per state. (A bound lineage is the connection's, one per kind: the clause
// cannot be bound for several states at once.) Every marker of a kind-2 clause is the lineage.
inline std::map<int64_t, Rows> read_states(VersionedDb& v, const std::vector<int64_t>& states) {
  std::map<int64_t, Rows> out;
  if (states.empty()) return out;
  _TZ_StateInfo rec = v.state(states.front());
  Info info;
  info.i.kind = 2;
  info.i.state_id = rec.state_id;
  info.i.lineage_name = rec.lineage_name;
  EXPECT_EQ(DB_state_lineage_string(v.conn.get(), &rec, nullptr, nullptr, &info.i.lineage_text, 1, 0, 4), 0);
  db_lineage_free(rec.lineage);
  int status = 0;
  const U16 text = v.clause(&info.i, &status);
  if (text.empty()) return out;
  U16 lateral;
  for (char16_t ch : text) lateral += ch == u'?' ? U16(u"l.lin") : U16(1, ch);
  U16 values;
  for (int64_t s : states) {
    values += (values.empty() ? u"(" : u",(") + num(s) + u", CAST('{" + v.lineage_list(s) + u"}' AS bigint[]))";
    out[s];
  }
  v.last_sql = u"SELECT l.s, V__7.id, V__7.val FROM (VALUES " + values + u") AS l (s, lin) CROSS JOIN LATERAL " + lateral;
  db_free_stream_building(v.conn.get());
  db::Statement st(v.conn.get());
  st.prepare(v.last_sql);
  const int rc = st.for_each_row([&] {
    Rows& m = out[st.int64(1)];
    EXPECT_EQ(m.count(st.int32(2)), 0u) << "row " << st.int32(2) << " twice in state " << st.int64(1);
    m[st.int32(2)] = st.int32(3);
    return 0;
  });
  EXPECT_EQ(rc, 0) << narrow(v.last_sql.c_str()) << ": " << narrow(v.conn->xerr.message);
  return out;
}

// State s read through the standard clause (bound lineage) holds `want`.
inline void expect_reads(VersionedDb& v, int64_t s, const Rows& want) {
  Rows got = read_state(v, s, true);
  EXPECT_EQ(got, want) << "state " << s << ": got " << show(got) << " want " << show(want);
}

// The delta rows of the model, as the adds and deletes tables hold them: each state's own versions with their
// values, and each delete record (the state holding the deleted version, 0 the base row; the row; the state
// that deleted it).
struct DeltaImage {
  std::map<std::pair<int64_t, int32_t>, int32_t> adds;
  std::set<std::tuple<int64_t, int32_t, int64_t>> deletes;
  bool operator==(const DeltaImage&) const = default;
};
inline std::string show(const DeltaImage& d) {
  std::string s = "adds";
  for (auto& [k, x] : d.adds)
    s += " " + std::to_string(k.second) + "=" + std::to_string(x) + "@" + std::to_string(k.first);
  s += " | deletes";
  for (auto& [h, r, at] : d.deletes) s += " " + std::to_string(h) + "/" + std::to_string(r) + "@" + std::to_string(at);
  return s;
}
// What the model says the delta tables hold. A state always sees its own version, so the value is the one it
// sees (INT32_MIN where the model lost track: the comparison with the tables shows it).
inline DeltaImage model_delta(VersionedDb& v) {
  DeltaImage d;
  for (auto& [s, m] : v.edits)
    for (auto& [r, e] : m) {
      if (e.added) {
        auto it = v.source.find({s, r});
        d.adds[{s, r}] = it != v.source.end() && it->second == s ? v.rows[s][r] : INT32_MIN;
      }
      for (int64_t h : e.deleted) d.deletes.insert({h, r, s});
    }
  return d;
}
// What the adds and deletes tables hold.
inline DeltaImage table_delta(VersionedDb& v) {
  DeltaImage d;
  db::Statement a(v.conn.get());
  a.prepare(u"SELECT tze_state_id, id, val FROM " + v.A);
  EXPECT_EQ(a.for_each_row([&] {
    d.adds[{a.int64(1), a.int32(2)}] = a.int32(3);
    return 0;
  }), 0) << narrow(v.conn->xerr.message);
  db::Statement x(v.conn.get());
  x.prepare(u"SELECT tze_state_id, tze_deletes_row_id, deleted_at FROM " + v.D);
  EXPECT_EQ(x.for_each_row([&] {
    d.deletes.insert({x.int64(1), x.int32(2), x.int64(3)});
    return 0;
  }), 0) << narrow(v.conn->xerr.message);
  return d;
}

// The difference kinds between a first state A and a second state B, judged as the clauses judge them: by the
// delta rows each branch holds since the states' last common state, read from the model's delta rows (the
// base table is state 0's rows). L1 and L2 are the two states' paths, S1 and S2 their branches (the states of
// each path after the common state; none for a state on the other's path). A version is live in a path when
// its state is on it and no state of it deleted that version; a row was replaced in a path when a state of it
// deleted some version of the row.
//   6  no change / update: A sees a version its branch did not write (the base row, or one of the common
//      part), and B's branch holds a live version of a row B's path replaced;
//   7  no change / delete: the same on A's side, B's branch deleted a version of the row and wrote none since;
//   8  update / no change: A's branch holds its live version of a row A's path replaced, and B sees the base
//      row its path never replaced, or a live version of its path while its branch deleted nothing of the row;
//   9  update / update and 10 update / delete: A's side as for 8, B's as for 6 and 7;
//   11 inserts: live versions A sees of rows its branch wrote before any delete of the row in A's path, and
//      that B's branch did not write;
//   12 updates: the versions A's branch wrote and kept, of rows its branch deleted a version of;
//   13 deletes: each version A's branch deleted and did not write again later, with that version's values (of
//      the base row only where the state deleted no other version of the row).
// Rows are as the versions hold them; a row read twice is reported as a failure of the model's own.
inline Rows model_difference(VersionedDb& v, int kind, int64_t a, int64_t b) {
  const DeltaImage d = model_delta(v);
  const int64_t c = v.common(a, b);
  const std::vector<int64_t> pa = v.path(a), pb = v.path(b);
  const std::set<int64_t> L1(pa.begin(), pa.end()), L2(pb.begin(), pb.end());
  std::set<int64_t> S1, S2;
  for (int64_t x : pa)
    if (x > c) S1.insert(x);
  for (int64_t x : pb)
    if (x > c) S2.insert(x);
  // Per row: the states holding a version, and the (holder, deleting state) of each delete record.
  std::map<int32_t, std::vector<int64_t>> holders;
  std::map<int32_t, std::vector<std::pair<int64_t, int64_t>>> deletes;
  for (auto& [k, x] : d.adds) holders[k.second].push_back(k.first);
  for (auto& [h, r, at] : d.deletes) deletes[r].push_back({h, at});
  const Rows& base = v.rows[0];
  auto deleted = [&](int64_t h, int32_t r, const std::set<int64_t>& L) {
    for (auto& [x, at] : deletes[r])
      if (x == h && L.count(at)) return true;
    return false;
  };
  auto replaced = [&](int32_t r, const std::set<int64_t>& L) {
    for (auto& [x, at] : deletes[r])
      if (L.count(at)) return true;
    return false;
  };
  auto live = [&](int64_t h, int32_t r, const std::set<int64_t>& L) { return L.count(h) && !deleted(h, r, L); };
  auto b_updated = [&](int32_t r) {
    for (int64_t h : holders[r])
      if (S2.count(h) && live(h, r, L2) && replaced(r, L2)) return true;
    return false;
  };
  auto b_deleted = [&](int32_t r) {
    for (auto& [x, at] : deletes[r]) {
      if (!S2.count(at)) continue;
      bool again = false;
      for (int64_t h : holders[r]) again = again || (S2.count(h) && h >= at);
      if (!again) return true;
    }
    return false;
  };
  auto a_updated = [&](int64_t h, int32_t r) { return S1.count(h) && replaced(r, L1) && live(h, r, L1); };
  Rows out;
  auto put = [&](int32_t r, int32_t val) {
    if (out.count(r)) ADD_FAILURE() << "the model reads row " << r << " twice in kind " << kind;
    out[r] = val;
  };
  auto put_version = [&](int64_t h, int32_t r) { put(r, h == 0 ? base.at(r) : d.adds.at({h, r})); };
  switch (kind) {
    case 6:
    case 7: {
      auto b_side = [&](int32_t r) { return kind == 6 ? b_updated(r) : b_deleted(r); };
      for (auto& [r, val] : base)
        if (!deleted(0, r, L1) && b_side(r)) put(r, val);
      for (auto& [k, val] : d.adds) {
        const auto [h, r] = k;
        const bool unchanged = kind == 6 ? !deleted(0, r, S1) && !S1.count(h) : !replaced(r, S1);
        if (a != 0 && live(h, r, L1) && unchanged && b_side(r)) put(r, val);
      }
      break;
    }
    case 8:
    case 9:
    case 10:
      for (auto& [k, val] : d.adds) {
        const auto [h, r] = k;
        if (!a_updated(h, r)) continue;
        if (kind == 9 && b_updated(r)) put(r, val);
        if (kind == 10 && b_deleted(r)) put(r, val);
        if (kind != 8) continue;
        if (base.count(r) && (b == 0 || (!replaced(r, L2) && !deleted(0, r, S2)))) put(r, val);
        bool b_live = false;
        for (int64_t h2 : holders[r]) b_live = b_live || live(h2, r, L2);
        if (b != 0 && b_live && !replaced(r, S2)) put(r, val);
      }
      break;
    case 11:
      for (auto& [k, val] : d.adds) {
        const auto [h, r] = k;
        bool b_wrote = false, inserted = false;
        for (int64_t x : holders[r]) {
          b_wrote = b_wrote || S2.count(x);
          if (!S1.count(x)) continue;
          bool before = false;
          for (auto& [y, at] : deletes[r]) before = before || (L1.count(at) && x >= at);
          inserted = inserted || !before;
        }
        if (live(h, r, L1) && !b_wrote && inserted) put(r, val);
      }
      break;
    case 12:
      for (auto& [k, val] : d.adds) {
        const auto [h, r] = k;
        if (S1.count(h) && replaced(r, S1) && !deleted(h, r, S1)) put(r, val);
      }
      break;
    case 13:
      for (auto& [h, r, at] : d.deletes) {
        if (!S1.count(at)) continue;
        bool again = false;
        for (int64_t x : holders[r]) again = again || (S1.count(x) && x >= at);
        // A base-row record beside the state's delete of another version only keeps the base row out of view.
        bool other = false;
        for (auto& [x, at2] : deletes[r]) other = other || (h == 0 && x != 0 && at2 == at);
        if (!again && !other && (h == 0 ? base.count(r) != 0 : d.adds.count({h, r}) != 0)) put_version(h, r);
      }
      break;
  }
  return out;
}

// The info of a difference read between a and b, with the lineage strings the session server makes.
inline void difference_info(VersionedDb& v, Info& in, int kind, int64_t a, int64_t b) {
  _DB_InstanceRecord* k = v.conn.get();
  _TZ_StateInfo ra = v.state(a), rb = v.state(b);
  in.i.kind = kind;
  in.i.state_id = a;
  in.i.second_state_id = b;
  in.i.lineage_name = ra.lineage_name;
  in.i.second_lineage_name = rb.lineage_name;
  int64_t anc = -1;
  EXPECT_EQ(DB_state_lineage_string(k, &ra, nullptr, nullptr, &in.i.lineage_text, 1, 0, 4), 0);
  EXPECT_EQ(DB_state_lineage_string(k, &rb, nullptr, nullptr, &in.i.second_lineage_text, 1, 0, 5), 0);
  EXPECT_EQ(DB_state_sublineage_string(k, &ra, &rb, nullptr, nullptr, &anc, &in.i.sublineage_text[0], 0, 0), 0);
  EXPECT_EQ(DB_state_sublineage_string(k, &rb, &ra, nullptr, nullptr, &anc, &in.i.sublineage_text[1], 0, 2), 0);
  EXPECT_EQ(DB_state_past_sublineage_string(k, &ra, &rb, nullptr, nullptr, nullptr, &in.i.sublineage_text[2]), 0);
  db_lineage_free(ra.lineage);
  db_lineage_free(rb.lineage);
}

// One call on the table's registration (edited first) and the code it must answer.
struct Refusal {
  const char* what;
  std::function<void(_TZ_Registration&)> edit;
  std::function<int(_TZ_Registration*)> call;
  int want;
};
// Commits what the test laid out, then runs each case: it answers its code and the three tables stay as they were.
inline void expect_refusals_change_nothing(VersionedDb& v, const std::vector<Refusal>& cases) {
  ASSERT_EQ(db_transaction_commit(v.conn.get()), 0);
  const std::string before = v.dump();
  for (const Refusal& c : cases) {
    _TZ_Registration reg = v.registration();
    if (c.edit) c.edit(reg);
    EXPECT_EQ(c.call(&reg), c.want) << c.what;
    EXPECT_EQ(v.dump(), before) << c.what;
  }
}
// The registrations every operation on the delta tables refuses, each tried on one of two calls: not versioned
// (-66), a raster flag whose raster column is missing (-226), an XML table (-83), a table that does not exist (-37).
inline std::vector<Refusal> registration_refusals(const std::function<int(_TZ_Registration*)>& one,
                                                  const std::function<int(_TZ_Registration*)>& other) {
  return {
      {"not versioned", [](_TZ_Registration& r) { r.object_flags &= ~TZ_REG_MULTIVERSION; }, one,
       TZE_INVALID_PARAM_VALUE},
      {"raster flag without its column", [](_TZ_Registration& r) { r.object_flags |= TZ_REG_RASTER; }, other,
       TZE_RASTER_COLUMN_NOEXIST},
      {"xml table", [](_TZ_Registration& r) { r.object_flags |= TZ_REG_XML; }, one, TZE_NOT_IMPLEMENTED},
      {"missing table", [](_TZ_Registration& r) { TZS_wstrcpy(r.table_name, u"nosuch"); }, other, TZE_TABLE_NOEXIST},
  };
}
// Sets pelmar.refuse in the transaction of the call that follows.
inline std::function<void(_TZ_Registration&)> refuse(VersionedDb& v) {
  return [&v](_TZ_Registration&) { v.exec(u"SET pelmar.refuse = 'on'"); };
}

}  // namespace pelmar::testing
