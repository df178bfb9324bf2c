// state_select_dbtest.cpp: the state-select and difference clauses against a hand-built state tree and a table
// made multiversioned by versioning itself: rows as they stand in each state against a model of plain maps, the
// differences between two states, and the lineage strings the clauses embed.
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/db_stream.h"
#include "core/statement.h"
#include "core/state_select_params.h"
#include "features/lineage_strings.h"
#include "features/state_select.h"
#include "test_connection.h"
#include "test_instance.h"
#include "test_versioned_table.h"
#include "tze/tze_errors.h"
#include "tze/tze_string.h"
#include "versions/registry.h"
#include "versions/states.h"

using namespace pelmar::testing;

namespace {

TEST(StateSelect, StandardReadShowsEachStateAsItsLineageLeftIt) {
  VersionedDb v;
  for (int r = 1; r <= 4; ++r) v.insert_base(r, r * 10);
  int64_t s1 = v.create_state(0);
  v.update(s1, 1, 11);
  v.remove(s1, 2);
  v.insert(s1, 5, 50);
  int64_t s2 = v.create_state(s1);    // continues s1's lineage
  v.update(s2, 1, 12);                // a row of s1 edited again below it
  v.remove(s2, 5);                    // an add of s1 deleted below it
  int64_t s3 = v.create_state(s1);    // a sibling: a lineage of its own
  v.update(s3, 3, 33);
  v.insert(s3, 6, 60);
  v.update(s3, 6, 61);                // its own add replaced
  for (bool bind : {true, false})
    for (int64_t s : {int64_t(0), s1, s2, s3}) {
      Rows got = read_state(v, s, bind);
      EXPECT_EQ(got, v.rows[s]) << "state " << s << (bind ? " bound" : " inline") << ": got " << show(got)
                                << " want " << show(v.rows[s]);
      // Bound lineages bind the lineage's states three times, one array each; inline ones nothing.
      EXPECT_EQ(v.bound, bind ? 3 : 0);
    }
  // A lineage text that left the first filter to another state: the read takes its own states from its row.
  for (int64_t s : {s2, s3}) {
    read_state(v, s1, true);
    _TZ_StateInfo rec = v.state(s);
    Info info;
    info.i.kind = 2;
    info.i.state_id = s;
    info.i.lineage_name = rec.lineage_name;
    ASSERT_EQ(DB_state_lineage_string(v.conn.get(), &rec, nullptr, nullptr, &info.i.lineage_text, 1, 0, 0), 0);
    db_lineage_free(rec.lineage);
    EXPECT_EQ(v.read(&info.i), v.rows[s]) << "state " << s;
  }
}

// Random edits over a small tree: every state's standard read equals the model after each step.
TEST(StateSelect, RandomEditsMatchTheModelInEveryState) {
  const unsigned seed = 20261215;
  VersionedDb v;
  std::mt19937 rng(seed);
  for (int r = 1; r <= 6; ++r) v.insert_base(r, r);
  std::vector<int64_t> states = {0};
  int32_t next_row = 100;
  for (int step = 0; step < 40; ++step) {
    int op = int(rng() % 4);
    if (op == 0 || states.size() < 2) {
      states.push_back(v.create_state(states[rng() % states.size()]));
    } else {
      std::vector<int64_t> leaves;
      for (int64_t s : states)
        if (s != 0 && !v.has_children(s)) leaves.push_back(s);
      if (leaves.empty()) continue;
      int64_t s = leaves[rng() % leaves.size()];
      Rows& m = v.rows[s];
      if (op == 1 || m.empty()) {
        v.insert(s, next_row++, int32_t(rng() % 1000));
      } else {
        auto it = m.begin();
        std::advance(it, long(rng() % m.size()));
        if (op == 2) v.update(s, it->first, int32_t(rng() % 1000)); else v.remove(s, it->first);
      }
    }
    for (int64_t s : states) {
      Rows got = read_state(v, s, step % 2 == 0);
      ASSERT_EQ(got, v.rows[s]) << "seed " << seed << ", step " << step << ", state " << s << ": got " << show(got)
                                << " want " << show(v.rows[s]);
    }
  }
}

// The difference clauses between a parent state P and its child C (first state C, second P), against what
// the edits of C made: kind 11 the rows C inserted, 12 the rows C updated (new versions), 13 the rows C
// deleted (versions as P had them), and the kinds that read in both directions.
TEST(StateSelect, DifferenceClausesBetweenAChildAndItsParent) {
  VersionedDb v;
  for (int r = 1; r <= 5; ++r) v.insert_base(r, r * 10);
  int64_t p = v.create_state(0);
  v.update(p, 4, 41);  // an edit of the parent: no difference between C and P
  int64_t c = v.create_state(p);
  v.update(c, 1, 11);  // base row updated in C
  v.update(c, 4, 42);  // P's add updated in C
  v.remove(c, 2);      // base row deleted in C
  v.insert(c, 9, 90);  // inserted in C
  _TZ_StateInfo rc = v.state(c), rp = v.state(p);
  auto info_of = [&](Info& in, int kind) {
    in.i.kind = kind;
    in.i.state_id = c;
    in.i.second_state_id = p;
    in.i.lineage_name = rc.lineage_name;
    in.i.second_lineage_name = rp.lineage_name;
    ASSERT_EQ(DB_state_lineage_string(v.conn.get(), &rc, nullptr, nullptr, &in.i.lineage_text, 1, 0, 4), 0);
    ASSERT_EQ(DB_state_lineage_string(v.conn.get(), &rp, nullptr, nullptr, &in.i.second_lineage_text, 1, 0, 5), 0);
    int64_t anc = -1;
    ASSERT_EQ(DB_state_sublineage_string(v.conn.get(), &rc, &rp, nullptr, nullptr, &anc, &in.i.sublineage_text[0], 0, 0), 0);
    EXPECT_EQ(anc, p);
    ASSERT_EQ(DB_state_sublineage_string(v.conn.get(), &rp, &rc, nullptr, nullptr, &anc, &in.i.sublineage_text[1], 0, 2), 0);
    EXPECT_EQ(in.i.sublineage_text[1], nullptr);  // P lies on C's path
  };
  struct Case {
    int kind;
    Rows want;
  } cases[] = {
      {11, {{9, 90}}},
      {12, {{1, 11}, {4, 42}}},
      {13, {{2, 20}}},
      {17, {}},
  };
  for (const Case& k : cases) {
    Info in;
    info_of(in, k.kind);
    Rows got = v.read(&in.i);
    EXPECT_EQ(got, k.want) << "kind " << k.kind << ": got " << show(got) << "\n" << narrow(v.last_sql.c_str());
  }
  // Kinds 6 to 10 and 14, 15 read two states that each have a sublineage against the other: C and a sibling
  // of it. Each makes a statement that runs with its registered markers bound.
  int64_t sib = v.create_state(p);
  v.update(sib, 1, 13);
  v.remove(sib, 3);
  _TZ_StateInfo rs = v.state(sib);
  for (int kind : {6, 7, 8, 9, 10, 11, 12, 13, 14, 15}) {
    Info in;
    in.i.kind = kind;
    in.i.state_id = c;
    in.i.second_state_id = sib;
    in.i.lineage_name = rc.lineage_name;
    in.i.second_lineage_name = rs.lineage_name;
    _DB_InstanceRecord* k = v.conn.get();
    int64_t anc = -1;
    ASSERT_EQ(DB_state_lineage_string(k, &rc, nullptr, nullptr, &in.i.lineage_text, 1, 0, 4), 0);
    ASSERT_EQ(DB_state_lineage_string(k, &rs, nullptr, nullptr, &in.i.second_lineage_text, 1, 0, 5), 0);
    ASSERT_EQ(DB_state_sublineage_string(k, &rc, &rs, nullptr, nullptr, &anc, &in.i.sublineage_text[0], 0, 0), 0);
    ASSERT_EQ(DB_state_sublineage_string(k, &rs, &rc, nullptr, nullptr, &anc, &in.i.sublineage_text[1], 0, 2), 0);
    EXPECT_EQ(anc, p);
    ASSERT_EQ(DB_state_past_sublineage_string(k, &rc, &rs, nullptr, nullptr, nullptr, &in.i.sublineage_text[2]), 0);
    ASSERT_NE(in.i.sublineage_text[1], nullptr);
    int status = 0;
    v.read(&in.i, &status);
    EXPECT_EQ(status, 0) << "kind " << kind << "\n" << narrow(v.last_sql.c_str());
  }
  db_lineage_free(rs.lineage);
  db_lineage_free(rc.lineage);
  db_lineage_free(rp.lineage);
}

// Random edits in two branches under a common parent; every difference kind between states of the two
// branches (siblings and cousins) and between a state and a far ancestor equals the model's.
TEST(StateSelect, DifferenceKindsMatchTheModel) {
  const unsigned seed = 20261216;
  VersionedDb v;
  std::mt19937 rng(seed);
  for (int r = 1; r <= 12; ++r) v.insert_base(r, r * 10);
  int32_t next_row = 100;
  // Random edits of a leaf: inserts, updates and deletes.
  auto edit = [&](int64_t s, int n) {
    for (int i = 0; i < n; ++i) {
      Rows& m = v.rows[s];
      int op = int(rng() % 3);
      if (op == 0 || m.empty()) {
        v.insert(s, next_row++, int32_t(rng() % 1000));
      } else {
        auto it = m.begin();
        std::advance(it, long(rng() % m.size()));
        if (op == 1) v.update(s, it->first, int32_t(rng() % 1000)); else v.remove(s, it->first);
      }
    }
  };
  int64_t p = v.create_state(0);
  edit(p, 4);
  std::vector<int64_t> left = {p}, right = {p};
  for (int depth = 0; depth < 3; ++depth) {  // two chains of three states under p, each edited in turn
    left.push_back(v.create_state(left.back()));
    edit(left.back(), 4);
    right.push_back(v.create_state(right.back()));
    edit(right.back(), 4);
  }
  // Against an ancestor the second state has no branch, and from an ancestor the first has none: the
  // conditions on a missing branch select no states. 14 and 15 are empty from an ancestor, as the first state
  // restored and inserted nothing.
  const std::vector<int> every = {6, 7, 8, 9, 10, 11, 12, 13}, from_ancestor = {6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  struct Pair {
    int64_t a, b;
    const std::vector<int>& kinds;
  } pairs[] = {
      {left[3], right[3], every}, {right[3], left[3], every},  // the leaves
      {left[1], right[2], every}, {right[1], left[1], every},  // higher up
      {left[3], p, every},        {left[3], 0, every},         // far ancestors
      {left[3], left[1], every},
      {p, left[3], from_ancestor}, {0, right[2], from_ancestor},  // and back
      {left[1], left[3], from_ancestor},
  };
  for (const Pair& pr : pairs) {
    for (int kind : pr.kinds) {
      Info in;
      difference_info(v, in, kind, pr.a, pr.b);
      int status = 0;
      Rows got = v.read(&in.i, &status);
      Rows want = model_difference(v, kind, pr.a, pr.b);
      EXPECT_EQ(got, want) << "seed " << seed << ", kind " << kind << ", first " << pr.a << ", second " << pr.b
                           << ": got " << show(got) << " want " << show(want) << "\n" << narrow(v.last_sql.c_str());
    }
  }
}

// Kind 6 lists a row only where the first state still sees the common state's version: not where it replaced
// a version the common state holds in its own adds rows, nor for a row id new to both branches (as a merge
// leaves one), which the second state updated.
TEST(StateSelect, NoChangeUpdateNeedsTheCommonVersionInTheFirstState) {
  VersionedDb v;
  v.fill_base(2);
  const int64_t p = v.edited(0, {{5, 50}, {6, 60}});
  const int64_t a = v.edited(p, {{5, 51}, {7, 70}});
  const int64_t b = v.edited(v.edited(p, {{7, 71}}), {{1, 11}, {5, 52}, {6, 61}, {7, 72}});
  const std::pair<int, Rows> cases[] = {{6, {{1, 10}, {6, 60}}}, {9, {{5, 51}}}};
  for (const auto& [kind, want] : cases) {
    Info in;
    difference_info(v, in, kind, a, b);
    EXPECT_EQ(v.read(&in.i), want) << "kind " << kind << "\n" << narrow(v.last_sql.c_str());
    EXPECT_EQ(model_difference(v, kind, a, b), want) << "kind " << kind;
  }
}

// A state that replaced its parent's version of a row, then saw the row become a base row (which a record of
// its own keeps out of its view), then deleted its version: the deletes read lists the row once, as the
// parent's version it replaced.
TEST(StateSelect, DeletesReadARowOnceWhereItsStateAlsoHidesTheBaseRow) {
  VersionedDb v;
  const int64_t c = v.edited(0, {{5, 50}});
  const int64_t y = v.edited(c, {{5, 51}});
  v.exec(u"INSERT INTO " + v.B + u" VALUES (5, 55)");
  v.exec(u"INSERT INTO " + v.D + u" VALUES (0, 5, " + num(y) + u")");
  v.exec(u"DELETE FROM " + v.A + u" WHERE id = 5 AND tze_state_id = " + num(y));
  for (int64_t b : {int64_t(0), v.create_state(0)}) {
    Info in;
    difference_info(v, in, 13, y, b);
    EXPECT_EQ(v.read(&in.i), (Rows{{5, 50}})) << "second state " << b << "\n" << narrow(v.last_sql.c_str());
  }
}

// The restore kinds: 14 the rows a state brought back under ids its common state with the other had deleted,
// 15 the rows it inserted (new or brought back) that the other state did not add as well.
TEST(StateSelect, RestoreKindsBetweenSiblings) {
  VersionedDb v;
  for (int r = 1; r <= 4; ++r) v.insert_base(r, r * 10);
  int64_t c = v.create_state(0);
  v.remove(c, 2);
  int64_t a = v.create_state(c);
  v.insert(a, 2, 99);  // brought back
  v.insert(a, 5, 50);
  v.update(a, 1, 11);
  v.remove(a, 3);
  int64_t b = v.create_state(c);
  v.update(b, 4, 44);
  v.insert(b, 6, 60);
  int64_t b2 = v.create_state(c);
  v.insert(b2, 2, 77);  // brought back here too
  struct {
    int kind;
    int64_t first, second;
    Rows want;
  } cases[] = {
      {14, a, b, {{2, 99}}},  {15, a, b, {{2, 99}, {5, 50}}}, {14, b, a, {}},
      {15, b, a, {{6, 60}}},  {14, a, b2, {{2, 99}}},         {15, a, b2, {{5, 50}}},
      {14, b2, a, {{2, 77}}}, {15, b2, b, {{2, 77}}},
  };
  for (auto& k : cases) {
    Info in;
    difference_info(v, in, k.kind, k.first, k.second);
    Rows got = v.read(&in.i);
    EXPECT_EQ(got, k.want) << "kind " << k.kind << ", first " << k.first << ", second " << k.second << ": got "
                           << show(got) << "\n" << narrow(v.last_sql.c_str());
  }
}

TEST(StateSelect, KindsWithoutAClauseAndTheSetOperator) {
  VersionedDb v;
  Info in;
  for (int kind : {0, 1, 3, 5, 16, 18}) {
    in.i.kind = kind;
    char16_t* text = nullptr;
    EXPECT_EQ(db_make_state_select_clause(v.conn.get(), nullptr, &in.i, nullptr, u"parcels", nullptr, 0, 0, &text, 0,
                                          0, nullptr),
              0);
    EXPECT_EQ(text, nullptr) << kind;
  }
  // A spatial record is refused; a fixed buffer too small answers -250.
  in.i.kind = 17;
  _DB_SpatialConstraint sp{};
  char16_t* text = nullptr;
  EXPECT_EQ(db_make_state_select_clause(v.conn.get(), nullptr, &in.i, &sp, u"parcels", nullptr, 0, 0, &text, 0, 0,
                                        nullptr),
            TZE_INVALID_PARAM_VALUE);
  char16_t small[16];
  char16_t* p = small;
  EXPECT_EQ(db_make_state_select_clause(v.conn.get(), nullptr, &in.i, nullptr, u"parcels", nullptr, 0, sizeof small,
                                        &p, 0, 0, nullptr),
            TZE_SQL_TOO_LONG);
  int units = db_sizeof_state_select_clause(v.conn.get(), nullptr, &in.i, nullptr, u"parcels", nullptr, 0);
  EXPECT_EQ(db_make_state_select_clause(v.conn.get(), nullptr, &in.i, nullptr, u"parcels", nullptr, 0, 0, &text, 0,
                                        0, nullptr),
            0);
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(units, int(TZS_wstrlen(text)) + 1);
  EXPECT_NE(U16(text).find(u"WHERE 1 = 2"), U16::npos);
  std::free(text);
  struct {
    int kind;
    int64_t first;
    int want;
  } ops[] = {{2, 5, 1}, {6, 0, 0}, {6, 5, 1}, {7, 5, 1}, {8, 5, 0}, {17, 5, 0}};
  for (auto& o : ops) {
    in.i.kind = o.kind;
    in.i.state_id = o.first;
    EXPECT_EQ(db_state_select_has_set_operator(&in.i), o.want) << o.kind;
  }
}

TEST(StateSelect, LineageProcedureNames) {
  char16_t out[64];
  struct {
    int number, type, get;
    const char16_t* want;
  } cases[] = {{0, 10, 1, u"TZE_global_lineagename_get"}, {5, 10, 1, u"TZE_lineagename_get5"},
               {3, 11, 0, u"TZE_global_lineagename_set"}, {2, 0, 1, u"TZE_lineage_get2"},
               {2, 2, 0, u"TZE_lineage_set2"},           {2, 7, 0, u"TZE_lineageid_set2"},
               {4, 6, 1, u"TZE_startid_get"}};
  for (auto& c : cases) {
    ASSERT_EQ(db_make_lineage_proc_name(c.number, out, c.type, c.get), 0);
    EXPECT_EQ(U16(out), c.want);
  }
  EXPECT_EQ(db_make_lineage_proc_name(1, out, 13, 1), TZE_INVALID_PARAM_VALUE);
  EXPECT_EQ(db_make_lineage_proc_name(1, nullptr, 0, 1), TZE_INVALID_PARAM_VALUE);
}

// The lineage strings select exactly the ids they name, run as they are.
TEST(LineageStrings, SelectTheirStates) {
  VersionedDb v;
  int64_t p = v.create_state(0);        // 1, lineage 1
  int64_t s1 = v.create_state(p);       // 2, lineage 1
  int64_t s2 = v.create_state(p);       // 3, lineage 3
  int64_t c = v.create_state(s1);       // 4, lineage 1
  auto ids = [&](const char16_t* text) {
    std::set<int64_t> out;
    db::Statement st(v.conn.get());
    st.prepare(text);
    EXPECT_EQ(st.for_each_row([&] {
      out.insert(st.int64(1));
      return 0;
    }), 0) << narrow(text);
    return out;
  };
  // The states a lineage filter binds, from the array it keeps.
  auto kept = [&](int which) {
    std::set<int64_t> out;
    const char* p = v.conn->lineage_clauses[which].ids;
    for (char* end = nullptr; p != nullptr && *p != 0 && *p != '}' && p[1] != '}'; p = end)
      out.insert(std::strtoll(p + 1, &end, 10));
    return out;
  };
  _TZ_StateInfo a = v.state(s2), b = v.state(s1), cc = v.state(c), pp = v.state(p);
  char16_t* t = nullptr;
  ASSERT_EQ(DB_state_lineage_string(v.conn.get(), &cc, nullptr, nullptr, &t, 0, 0, 4), 0);
  EXPECT_EQ(ids(t), (std::set<int64_t>{0, p, s1, c}));
  EXPECT_EQ(kept(DB_LINEAGE_FIRST), ids(t));
  std::free(t);
  // Bound, the text is one array marker, which takes the filter's states.
  ASSERT_EQ(DB_state_lineage_string(v.conn.get(), &a, nullptr, nullptr, &t, 1, 0, 5), 0);
  {
    db::Statement st(v.conn.get());
    st.prepare(t);
    st.bind(u16(v.conn->lineage_clauses[DB_LINEAGE_SECOND].ids));
    std::set<int64_t> got;
    ASSERT_EQ(st.for_each_row([&] {
      got.insert(st.int64(1));
      return 0;
    }), 0) << narrow(t);
    EXPECT_EQ(got, (std::set<int64_t>{0, p, s2}));
  }
  std::free(t);
  int64_t anc = -1;
  ASSERT_EQ(DB_state_sublineage_string(v.conn.get(), &a, &b, nullptr, nullptr, &anc, &t, 0, 0), 0);
  EXPECT_EQ(anc, p);
  EXPECT_EQ(ids(t), (std::set<int64_t>{s2}));
  EXPECT_EQ(kept(DB_SUBLINEAGE_FIRST), ids(t));
  std::free(t);
  ASSERT_EQ(DB_state_sublineage_string(v.conn.get(), &cc, &pp, nullptr, nullptr, &anc, &t, 0, 2), 0);
  EXPECT_EQ(ids(t), (std::set<int64_t>{s1, c}));
  EXPECT_EQ(kept(DB_SUBLINEAGE_SECOND), ids(t));
  std::free(t);
  ASSERT_EQ(DB_state_sublineage_string(v.conn.get(), &pp, &cc, nullptr, nullptr, &anc, &t, 0, 0), 0);
  EXPECT_EQ(t, nullptr);
  EXPECT_EQ(DB_state_sublineage_string(v.conn.get(), &pp, &cc, nullptr, nullptr, nullptr, &t, 0, 0),
            TZE_INVALID_PARAM_VALUE);
  ASSERT_EQ(DB_state_past_sublineage_string(v.conn.get(), &a, &b, nullptr, nullptr, nullptr, &t), 0);
  EXPECT_EQ(ids(t), (std::set<int64_t>{0, p}));
  EXPECT_EQ(kept(DB_SUBLINEAGE_PAST), ids(t));
  std::free(t);
  ASSERT_EQ(DB_state_partial_lineage_string(v.conn.get(), &cc, p, nullptr, &t), 0);
  EXPECT_EQ(ids(t), (std::set<int64_t>{p, s1, c}));
  std::free(t);
  EXPECT_EQ(DB_state_partial_lineage_string(v.conn.get(), &cc, s2, nullptr, &t), TZE_STATE_NOT_IN_LINEAGE);
  EXPECT_EQ(t, nullptr);
  // Subqueries with markers keep the values they bind.
  _DB_LineageSubquery sq{};
  sq.bind = 1;
  ASSERT_EQ(DB_state_partial_sublineage_subquery(v.conn.get(), &cc, p, &sq), 0);
  EXPECT_EQ(sq.lower_state_id, p);
  EXPECT_EQ(sq.state_id, c);
  db::Statement st(v.conn.get());
  st.prepare(sq.text);
  st.bind(sq.lineage_name).bind(sq.state_id).bind(sq.lower_state_id);
  std::set<int64_t> got;
  ASSERT_EQ(st.for_each_row([&] {
    got.insert(st.int64(1));
    return 0;
  }), 0);
  EXPECT_EQ(got, (std::set<int64_t>{s1, c}));
  std::free(sq.text);
  sq.text = nullptr;
  EXPECT_EQ(DB_state_partial_sublineage_subquery(v.conn.get(), &cc, s2, &sq), TZE_STATE_NOT_IN_LINEAGE);
  EXPECT_EQ(sq.text, nullptr);
  for (auto* r : {&a, &b, &cc, &pp}) db_lineage_free(r->lineage);
}

// Short lists go to the caller's builder; long ones become one array value.
TEST(LineageStrings, StateLists) {
  VersionedDb v;
  static int builder_calls;
  auto builder = [](const int64_t*, int count, char16_t** out) {
    ++builder_calls;
    *out = TZS_wstrdup(u"1");
    return count >= 0 ? 0 : -1;
  };
  std::vector<int64_t> ids;
  for (int i = 0; i < 200; ++i) ids.push_back(int64_t(i) * 3 + (i == 5 ? (int64_t(1) << 40) : 0));
  char16_t* t = nullptr;
  builder_calls = 0;
  ASSERT_EQ(DB_state_list_string(v.conn.get(), ids.data(), 149, builder, &t, nullptr), 0);
  EXPECT_EQ(builder_calls, 1);
  EXPECT_EQ(DB_state_list_string_free(v.conn.get(), t), 0);
  ASSERT_EQ(DB_state_list_string(v.conn.get(), ids.data(), 200, builder, &t, nullptr), 0);
  EXPECT_EQ(builder_calls, 1);
  db::Statement st(v.conn.get());
  st.prepare(U16(u"SELECT count(*), max(x) FROM (") + t + u") AS q(x)");
  ASSERT_EQ(st.fetch_one(), 0);
  EXPECT_EQ(st.int64(1), 200);
  EXPECT_EQ(st.int64(2), (int64_t(1) << 40) + 15);
  EXPECT_EQ(DB_state_list_string_free(v.conn.get(), t), 0);
  // The threshold as the environment gives it.
  struct {
    const char* value;
    int want;
  } env[] = {{"", 0}, {"abc", 0}, {"-3", 0}, {"500", 500}, {"5000", 999}};
  for (auto& e : env) {
    setenv("TZETHRESHOLD", e.value, 1);
    EXPECT_EQ(db_state_list_threshold_from_env(), e.want) << e.value;
  }
  unsetenv("TZETHRESHOLD");
}

}  // namespace
