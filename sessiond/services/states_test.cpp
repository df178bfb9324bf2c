// states_test.cpp: the in-list builders, lineages built from a compress's tree, and the connection state cache's
// bookkeeping (created states and side branches, blocks and stream states dropped or restamped), without a database.
#include "services/states.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "server/streams.h"
#include "services/state_cache.h"
#include "tze/tze_errors.h"

namespace {

// A state record owning its lineage.
struct State {
  _TZ_StateInfo r{};
  State(int64_t id, std::vector<int64_t> lineage, int64_t name = 1) {
    r.state_id = id;
    r.lineage_name = name;
    r.lineage_count = int32_t(lineage.size());
    if (!lineage.empty()) {
      EXPECT_EQ(db_lineage_encode(lineage.data(), int(lineage.size()), &r.lineage), 0);
    }
  }
  ~State() { db_lineage_free(r.lineage); }
  State(const State&) = delete;
};

// A builder's answer: its code, and its text ("<null>" for none).
struct Built {
  int rc;
  std::string text;
};

template <typename F>
Built build(F f) {
  char16_t* out = nullptr;
  Built b{f(&out), "<null>"};
  if (out != nullptr) {
    b.text.clear();
    for (const char16_t* p = out; *p != 0; ++p) b.text += char(*p);
    std::free(out);
  }
  return b;
}

TEST(StateLists, IdsBecomeACommaList) {
  struct Case {
    std::vector<int64_t> ids;
    Built want;
  } cases[] = {
      {{0, 12, 345}, {0, "0,12,345"}},
      {{7}, {0, "7"}},
      {{INT64_MAX, 9, 10}, {0, "9223372036854775807,9,10"}},
      {{1000000000000000000, 999999999999999999}, {0, "1000000000000000000,999999999999999999"}},
      {{}, {0, ""}},
      {{4, -1}, {TZE_INVALID_STATE_ID, "<null>"}},
  };
  for (const Case& c : cases) {
    Built b = build([&](char16_t** out) { return S_list_to_string(c.ids.data(), int(c.ids.size()), out); });
    EXPECT_EQ(b.rc, c.want.rc) << c.want.text;
    EXPECT_EQ(b.text, c.want.text);
  }
}

TEST(StateLists, LineageFromAnAncestor) {
  State s(11, {0, 7, 9});
  State lone(5, {});
  struct Case {
    const _TZ_StateInfo* state;
    int64_t from;
    int self;
    Built want;
  } cases[] = {
      {&s.r, 7, 1, {0, "7,9,11"}},
      {&s.r, 0, 0, {0, "0,7,9"}},
      {&s.r, 9, 0, {0, "9"}},
      {&s.r, 8, 1, {TZE_STATE_NOT_IN_LINEAGE, "<null>"}},
      {&lone.r, 3, 0, {0, "5"}},  // a state without entries is its own list
  };
  for (const Case& c : cases) {
    Built b = build([&](char16_t** out) { return S_state_lineage_string(c.state, c.from, c.self, out); });
    EXPECT_EQ(b.rc, c.want.rc) << c.from;
    EXPECT_EQ(b.text, c.want.text) << c.from;
  }
}

TEST(StateLists, SublineageIsTheOwnSideOfTheFork) {
  State branch(7, {0, 5, 6}), other(4, {0, 3}), below(9, {0, 7}), above(7, {0}), sibling(8, {0, 7}),
      lone(2, {});
  struct Case {
    const _TZ_StateInfo* s;
    const _TZ_StateInfo* o;
    Built want;
  } cases[] = {
      {&branch.r, &other.r, {0, "5,6,7"}},
      {&below.r, &sibling.r, {0, "9"}},    // siblings share the whole lineage
      {&above.r, &below.r, {0, "<null>"}},  // a state and its own descendant
      {&lone.r, &other.r, {0, "<null>"}},
      {&below.r, &above.r, {0, "9"}},
  };
  for (const Case& c : cases) {
    Built b = build([&](char16_t** out) { return S_state_sublineage_string(c.s, c.o, out); });
    EXPECT_EQ(b.rc, c.want.rc);
    EXPECT_EQ(b.text, c.want.text) << c.s->state_id << " against " << c.o->state_id;
  }
}

TEST(StateTree, LineagesComeFromTheLentTree) {
  // 0 -> 3 -> 5 -> 9, and 0 -> 4; a removed node keeps its place.
  std::vector<SV_StateTreeNode> nodes = {
      {0, 1, 1, 1, 0, 2}, {3, 1, 1, 1, 0, 1}, {4, 1, 1, 1, 0, 0}, {5, 1, 1, 1, 1, 1}, {-1, 1, 1, 1, 3, 0},
      {9, 1, 1, 1, 3, 0},
  };
  struct Case {
    int64_t id;
    int rc;
    std::vector<int64_t> lineage;
  } cases[] = {{9, 0, {0, 3, 5}}, {4, 0, {0}}, {0, 0, {}}, {6, TZE_STATE_NOEXIST, {}}};
  for (const Case& c : cases) {
    State s(c.id, {77});
    EXPECT_EQ(S_state_add_lineage_from_tree(nodes.data(), int(nodes.size()), &s.r), c.rc) << c.id;
    if (c.rc != 0) continue;
    EXPECT_EQ(db_lineage_ids(s.r.lineage), c.lineage) << c.id;
    EXPECT_EQ(s.r.lineage_count, int32_t(c.lineage.size()));
  }
}

// A server record with streams of its own, freed as a session frees them.
struct Cache {
  srvr_info info{};
  std::vector<_SV_StreamRecord*> streams;
  explicit Cache(int stream_count) {
    info.mv_modified_state_id = -1;
    _SV_StreamRecord** tail = &info.streams;
    for (int i = 0; i < stream_count; ++i) {
      auto* s = static_cast<_SV_StreamRecord*>(std::calloc(1, sizeof(_SV_StreamRecord)));
      s->stream_id = i + 1;
      *tail = s;
      tail = &s->next;
      streams.push_back(s);
    }
  }
  ~Cache() {
    for (_SV_StreamRecord* s : streams) {
      sv_cached_state_release(&s->state_block);
      sv_stream_state_release(&s->filter_state);
      std::free(s);
    }
    std::free(info.mv_modified_bitmap);
    state_cache_release(&info);
  }
  // Sets a stream's current state to a copy of r.
  void set_current(_SV_StreamRecord* s, const _TZ_StateInfo& r) {
    s->filter_state.in_use = 1;
    s->filter_state.state_id = r.state_id;
    s->filter_state.record = r;
    std::memcpy(s->filter_state.record.tag, "StI", 4);
    s->filter_state.record.lineage = sv_lineage_copy(r.lineage);
    s->filter_state.last_modified = 50;
    s->filter_state.refresh_mode = 2;
  }
};

TEST(StateCache, SideBranchesCountOnlyTheSessionsOwnChildren) {
  Cache c(0);
  srvr_info* s = &c.info;
  ASSERT_EQ(S_record_state_created(s, 10, 4, 10), 0);  // 4 was not created here
  ASSERT_EQ(S_record_state_created(s, 11, 10, 10), 0);
  EXPECT_EQ(S_any_side_branches(s, 10, 11, 10), 0);
  ASSERT_EQ(S_record_state_created(s, 12, 10, 12), 0);
  EXPECT_EQ(S_any_side_branches(s, 10, 11, 10), 1);
  EXPECT_EQ(S_any_side_branches(s, 11, 20, 10), 0);  // the range must hold the parent
  EXPECT_EQ(S_any_side_branches(s, 10, 11, 12), 0);  // and so must the lineage
  EXPECT_EQ(S_record_state_removed(s, 12), 0);
  EXPECT_EQ(S_any_side_branches(s, 10, 11, 10), 0);
  EXPECT_EQ(S_record_state_removed(s, 10), 0);  // its parent was never recorded
  EXPECT_EQ(S_record_state_removed(s, 99), 0);  // nor was this state
  ASSERT_NE(s->created_states, nullptr);
  EXPECT_EQ(s->created_states->state_id, 11);
  EXPECT_EQ(s->created_states->next, nullptr);
}

TEST(StateCache, NewStatesFillFreeStreamBlocksFirstAndResetTheModifiedTables) {
  Cache c(2);
  State a(21, {0, 20}, 20), b(22, {0, 20}, 20), d(23, {0, 20}, 20);
  c.info.mv_modified_state_id = 5;
  ASSERT_EQ(S_set_stream_state_filters(&c.info, &a.r, 100), 0);
  EXPECT_EQ(c.info.mv_modified_state_id, 21);
  ASSERT_NE(c.info.mv_modified_bitmap, nullptr);
  EXPECT_EQ(c.info.mv_modified_words * 64, 8192);
  ASSERT_EQ(S_set_stream_state_filters(&c.info, &b.r, 101), 0);
  ASSERT_EQ(S_set_stream_state_filters(&c.info, &d.r, 102), 0);
  ASSERT_EQ(S_set_stream_state_filters(&c.info, &a.r, 103), 0);  // every block in use: the record's own goes
  EXPECT_EQ(c.streams[0]->state_block.state_id, 21);
  EXPECT_EQ(c.streams[1]->state_block.state_id, 22);
  const SV_CachedState& own = c.info.state_block;
  EXPECT_EQ(own.state_id, 21);
  EXPECT_EQ(own.valid, 1);
  EXPECT_EQ(own.kind, 2);
  EXPECT_EQ(own.creation_time, 103);
  EXPECT_EQ(own.last_modified, 103);
  EXPECT_EQ(db_lineage_ids(own.lineage), (std::vector<int64_t>{0, 20}));
  EXPECT_NE(own.lineage, a.r.lineage);  // the block owns a copy
}

TEST(StateCache, OpenCloseAndRemovalReachEveryBlockAndStreamState) {
  Cache c(2);
  State a(31, {0, 30}, 30), b(41, {0, 40}, 40);
  ASSERT_EQ(S_set_stream_state_filters(&c.info, &a.r, 100), 0);
  ASSERT_EQ(S_set_stream_state_filters(&c.info, &b.r, 100), 0);
  c.set_current(c.streams[0], a.r);
  c.set_current(c.streams[1], b.r);

  a.r.closing_time = 555;
  EXPECT_EQ(S_set_stream_last_modified(&c.info, &a.r, 200), 0);
  EXPECT_EQ(c.streams[0]->state_block.last_modified, 200);
  EXPECT_EQ(c.streams[0]->state_block.closing_time, 555);
  EXPECT_EQ(c.streams[0]->filter_state.last_modified, 200);
  EXPECT_EQ(c.streams[0]->filter_state.record.closing_time, 555);
  EXPECT_EQ(c.streams[1]->state_block.last_modified, 100);  // another state's block stays

  // 30 is in a's lineage only: a's block and the stream reading a lose their copies.
  EXPECT_EQ(S_remove_cached_state_descendent_filters(&c.info, 30), 0);
  EXPECT_EQ(c.streams[0]->state_block.valid, 0);
  EXPECT_EQ(c.streams[0]->state_block.state_id, -1);
  EXPECT_EQ(c.streams[0]->state_block.lineage, nullptr);
  EXPECT_EQ(c.streams[0]->filter_state.record.tag[0], 0);
  EXPECT_EQ(c.streams[0]->filter_state.last_modified, 0);
  // The stream still names its state, so its next use reads that state again rather than another one.
  EXPECT_EQ(c.streams[0]->filter_state.in_use, 1);
  EXPECT_EQ(c.streams[0]->filter_state.state_id, 31);
  EXPECT_EQ(c.streams[1]->state_block.valid, 1);
  EXPECT_NE(c.streams[1]->filter_state.record.tag[0], 0);

  EXPECT_EQ(S_remove_cached_state_filter(&c.info, 41), 0);
  EXPECT_EQ(c.streams[1]->state_block.valid, 0);
  EXPECT_EQ(c.streams[1]->filter_state.record.tag[0], 0);
}

TEST(StateCache, DescendentRemovalAlsoDropsBlocksWithoutLineage) {
  Cache c(1);
  State a(51, {}, 50);
  ASSERT_EQ(S_set_stream_state_filters(&c.info, &a.r, 100), 0);
  ASSERT_EQ(c.streams[0]->state_block.valid, 1);
  EXPECT_EQ(S_remove_cached_state_descendent_filters(&c.info, 7), 0);
  EXPECT_EQ(c.streams[0]->state_block.valid, 0);
}

}  // namespace
