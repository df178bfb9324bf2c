// state_select_params_test.cpp: the connection's per-table lists of state-select kinds without a server:
// creation, clearing, appending and the kinds the lineage texts ask for.
#include "core/state_select_params.h"

#include <gtest/gtest.h>

#include "test_stream.h"
#include "tze/tze_errors.h"

using namespace pelmar::testing;

// Checks the list building on an offline connection, where no statement is bound. The tests append
// kinds through the public calls and then look directly at the connection's entry array, so they
// also fix the order of entries and of the kinds in them. They cover clearing an entry that has
// kinds, filling one to its limit, and choosing kinds from the lineage texts.
TEST(StateSelectParams, InitialisingAKeyTwiceLeavesOneEmptyEntry) {
  OfflineConnection conn;
  ASSERT_EQ(db_add_state_select_param(conn.get(), 7, DB_SSP_LINEAGE_1), 0);  // creates the entry
  ASSERT_EQ(db_add_state_select_param(conn.get(), 9, DB_SSP_SUBLINEAGE_1), 0);
  ASSERT_EQ(conn->state_select_count, 2);
  EXPECT_EQ(conn->state_select_params[0].kind_count, 1);
  ASSERT_EQ(db_init_state_select_params(conn.get(), 7), 0);
  ASSERT_EQ(db_init_state_select_params(conn.get(), 7), 0);
  ASSERT_EQ(conn->state_select_count, 2);
  EXPECT_EQ(conn->state_select_params[0].key, 7);
  EXPECT_EQ(conn->state_select_params[0].kind_count, 0);
  EXPECT_EQ(conn->state_select_params[1].kind_count, 1);  // other keys keep theirs
  int count = -1;
  EXPECT_EQ(db_get_num_state_select_params(conn.get(), 7, &count), 0);
  EXPECT_EQ(count, 0);
}

TEST(StateSelectParams, AnEntryHoldsAtMostItsKinds) {
  OfflineConnection conn;
  // The same kind goes in every time, which shows that duplicates use up places like different
  // kinds do.
  for (int i = 0; i < DB_STATE_SELECT_KINDS; ++i) ASSERT_EQ(db_add_state_select_param(conn.get(), 1, 2), 0);
  EXPECT_EQ(db_add_state_select_param(conn.get(), 1, 2), TZE_INVALID_PARAM_VALUE);
  // The refused append must not have advanced the count.
  EXPECT_EQ(conn->state_select_params[0].kind_count, DB_STATE_SELECT_KINDS);
}

TEST(StateSelectParams, LineageTextsWithAMarkerAddTheirKind) {
  OfflineConnection conn;
  char16_t with[] = u" SL.lineage_name = ? AND  SL.lineage_id <= ? ";
  char16_t without[] = u" SL.lineage_name = 4 AND SL.lineage_id <= 12 ";
  _SV_StateSelectInfo info{};
  info.lineage_text = with;
  info.second_lineage_text = without;
  info.sublineage_text[0] = with;   // first sublineage -> kind 3
  info.sublineage_text[1] = with;   // second sublineage -> kind 4
  info.sublineage_text[2] = nullptr;
  // Six calls add three kinds: clause 1 has a text without a marker, clause 4 has no text and
  // clause 5 is unknown. Those three answer 0 as well.
  for (int clause = 0; clause <= 5; ++clause)
    ASSERT_EQ(db_add_state_select_lineage_params(conn.get(), 3, &info, clause), 0);
  // Missing select information is a success that adds nothing.
  EXPECT_EQ(db_add_state_select_lineage_params(conn.get(), 3, nullptr, 0), 0);
  ASSERT_EQ(conn->state_select_count, 1);
  const _DB_StateSelectParams& e = conn->state_select_params[0];
  ASSERT_EQ(e.kind_count, 3);
  EXPECT_EQ(e.kinds[0], DB_SSP_LINEAGE_1);
  EXPECT_EQ(e.kinds[1], DB_SSP_SUBLINEAGE_2);  // clause kind 2 reads the second sublineage text
  EXPECT_EQ(e.kinds[2], DB_SSP_SUBLINEAGE_1);
}
