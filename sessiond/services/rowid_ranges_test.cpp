// rowid_ranges_test.cpp: the block lists of a connection's row-id ranges: joining, splitting, refusing ranges
// that were not handed out, and the return of every part in any order.
#include "services/rowid_ranges.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "tze/tze_errors.h"

namespace {

using Blocks = std::vector<std::pair<int, int>>;  // (first id, count) in list order

class RowIdBlocks : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(S_entry_add(&cache, 7), 0); }
  void TearDown() override { S_entry_remove(&cache, 7); }
  Blocks blocks() {
    Blocks out;
    for (rowid_block* b = S_entry_ref(&cache, 7)->rowid_blocks; b != nullptr; b = b->next)
      out.push_back({b->first_id, b->count});
    return out;
  }
  srvr_registry cache{};
};

TEST_F(RowIdBlocks, ConsecutiveRangesJoinOthersStayApartInDescendingOrder) {
  ASSERT_EQ(S_add_rowid_range(&cache, 7, 100, 16), 0);
  ASSERT_EQ(S_add_rowid_range(&cache, 7, 116, 32), 0);  // starts where the first ends
  EXPECT_EQ(blocks(), (Blocks{{100, 48}}));
  ASSERT_EQ(S_add_rowid_range(&cache, 7, 500, 10), 0);
  ASSERT_EQ(S_add_rowid_range(&cache, 7, 490, 10), 0);  // ends where the block above starts
  ASSERT_EQ(S_add_rowid_range(&cache, 7, 10, 5), 0);
  EXPECT_EQ(blocks(), (Blocks{{490, 20}, {100, 48}, {10, 5}}));
  // An id without an entry is nothing to remember.
  EXPECT_EQ(S_add_rowid_range(&cache, 8, 1, 1), 0);
  EXPECT_EQ(S_delete_rowid_range(&cache, 8, 1, 1), 0);
}

TEST_F(RowIdBlocks, ReturningTheThreePiecesOfABlockInAnyOrderLeavesNone) {
  const std::vector<std::pair<int, int>> parts = {{100, 10}, {110, 20}, {130, 70}};  // start, middle, end
  std::vector<int> order = {0, 1, 2};
  do {
    ASSERT_EQ(S_add_rowid_range(&cache, 7, 100, 100), 0);
    for (int k : order) ASSERT_EQ(S_delete_rowid_range(&cache, 7, parts[size_t(k)].first, parts[size_t(k)].second), 0);
    EXPECT_TRUE(blocks().empty());
  } while (std::next_permutation(order.begin(), order.end()));
  // The middle alone splits the block, the upper part right after the lower one.
  ASSERT_EQ(S_add_rowid_range(&cache, 7, 100, 100), 0);
  ASSERT_EQ(S_delete_rowid_range(&cache, 7, 110, 20), 0);
  EXPECT_EQ(blocks(), (Blocks{{100, 10}, {130, 70}}));
}

TEST_F(RowIdBlocks, ARangeNotHeldWholeIsRefusedAndNothingChanges) {
  ASSERT_EQ(S_add_rowid_range(&cache, 7, 100, 10), 0);
  const std::vector<std::pair<int, int>> refused = {{90, 5}, {95, 10}, {105, 10}, {200, 1}};
  for (auto [first, count] : refused) {
    EXPECT_EQ(S_delete_rowid_range(&cache, 7, first, count), TZE_ROWID_RANGE_NOT_HELD) << first;
  }
  EXPECT_EQ(blocks(), (Blocks{{100, 10}}));
  EXPECT_EQ(registration_return_rowid_range(&cache, 0, 1, 100), TZE_INVALID_REGISTRATION_ID);
  EXPECT_EQ(registration_return_rowid_range(&cache, 9, 1, 100), TZE_ROWID_RANGE_NOT_HELD);
}

}  // namespace
