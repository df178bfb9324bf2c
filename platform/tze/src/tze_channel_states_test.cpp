// tze_channel_states_test.cpp: state records with their lineages, state lists and compress-log records written and
// read back over an in-process pair, and readers that meet a lineage whose count lies, a foreign tag, bad counts.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "test_channel_pair.h"
#include "tze/tze_channel.h"
#include "tze/tze_errors.h"
#include "tze/tze_string.h"
#include "tze/tze_varint.h"

namespace {

using Pair = pelmar::testing::ChannelPair;

// A state with the encoded lineage of ids (none: no lineage).
_TZ_StateInfo state(int64_t id, std::vector<int64_t> ids) {
  _TZ_StateInfo s{};
  std::memcpy(s.tag, "StI", 4);
  s.state_id = id;
  TZS_wstrcpy(s.owner, u"alice");
  s.creation_time = 1700000000;
  // Even ids stay open and odd ones get a closing time: 8 gives 0, while 7 and -5 give 1700000100,
  // since -5 % 2 is -1, not 0.
  s.closing_time = id % 2 == 0 ? 0 : 1700000100;
  s.lineage_name = id * 3;
  s.lineage_count = int32_t(ids.size());
  if (!ids.empty()) {
    int body = TZS_size_varINT64_array(ids.data(), int(ids.size()));
    // The extra 5 bytes leave room for the varLONG count that goes in front of the body. The block
    // comes from malloc and belongs to the caller, who must free it.
    s.lineage = static_cast<unsigned char*>(std::malloc(size_t(body + 5)));
    unsigned char* pos = TZS_encode_varLONG(body, s.lineage);
    for (int64_t v : ids) pos = TZS_encode_varINT64(v, pos);
  }
  return s;
}

std::vector<unsigned char> bytes(const _TZ_StateInfo& s) {
  // The record holds no byte length for its lineage, so the size comes from the leading count. The
  // result includes that count as well as the body, the same span CH_write_state sends.
  if (s.lineage == nullptr) return {};
  int32_t body = 0;
  const unsigned char* after = TZS_decode_varLONG(s.lineage, &body);
  const unsigned char* first = s.lineage;
  return std::vector<unsigned char>(first, after + body);
}

void expect_same(const _TZ_StateInfo& got, const _TZ_StateInfo& want) {
  EXPECT_EQ(std::memcmp(got.tag, want.tag, 4), 0);
  EXPECT_EQ(got.state_id, want.state_id);
  EXPECT_EQ(std::u16string(got.owner), std::u16string(want.owner));
  EXPECT_EQ(got.creation_time, want.creation_time);
  EXPECT_EQ(got.closing_time, want.closing_time);
  EXPECT_EQ(got.lineage_name, want.lineage_name);
  EXPECT_EQ(got.lineage_count, want.lineage_count);
  // Compared by content, because a state read back owns its own copy at another address.
  EXPECT_EQ(bytes(got), bytes(want));
}

TEST(StateRecords, StatesListsAndCompressInfoRoundTrip) {
  Pair p;
  // The middle state has no lineage: it travels as an empty block and must come back as a null
  // pointer.
  _TZ_StateInfo list[3] = {state(7, {0, 3, int64_t(1) << 40}), state(8, {}), state(-5, {0})};
  _TZ_StateCompressInfo info{};
  std::memcpy(info.tag, "ScP", 4);
  info.tze_id = 12, info.server_id = 4321, info.direct_connect = 1;
  info.compress_start = 1700000000, info.start_state_count = 90, info.compress_end = 1700000060;
  info.end_state_count = 7;
  TZS_wstrcpy(info.status, u"FAILURE -51");
  ASSERT_EQ(CH_write_state(p.w, &list[0]), 0);
  ASSERT_EQ(CH_write_state_list(p.w, list, 3), 0);
  ASSERT_EQ(CH_write_statecompressinfo(p.w, &info), 0);
  p.send();
  _TZ_StateInfo one{};
  ASSERT_EQ(CH_read_state(p.r, &one), 0);
  expect_same(one, list[0]);
  std::free(one.lineage);
  _TZ_StateInfo* got = nullptr;
  ASSERT_EQ(CH_read_state_list(p.r, 3, &got), 0);
  for (int i = 0; i < 3; ++i) expect_same(got[i], list[i]);
  EXPECT_EQ(got[1].lineage, nullptr);
  // Each lineage is its own allocation, so these go before the array that holds their pointers.
  for (int i = 0; i < 3; ++i) std::free(got[i].lineage);
  std::free(got);
  _TZ_StateCompressInfo back{};
  ASSERT_EQ(CH_read_statecompressinfo(p.r, &back), 0);
  EXPECT_EQ(std::memcmp(&back, &info, sizeof info), 0);
  EXPECT_TRUE(p.in_step());
  for (auto& s : list) std::free(s.lineage);
}

// A lineage block whose own byte count is not the block's is refused, and the reader stays in step.
TEST(StateRecords, ALineageThatLiesAboutItsLengthIsRefused) {
  // With a body of n bytes the block has n + 1. A count of n - 1 accounts for only n bytes and a
  // count of n + 1 for n + 2, so both miss the exact match CH_read_state demands.
  for (int extra : {-1, 1}) {
    Pair p;
    _TZ_StateInfo s = state(3, {0, 1, 2});
    std::vector<unsigned char> block = bytes(s);
    block[0] = static_cast<unsigned char>(block[0] + extra);  // the varLONG count of a short lineage is one byte
    // Written field by field in CH_read_state's order, starting with the tag 'S', 't', 'I', 0 as
    // one word. CH_write_state could not produce this record, as it takes the block's length from
    // the lineage's own count.
    ASSERT_EQ(CH_write_long(p.w, 0x53744900), 0);
    ASSERT_EQ(CH_write_int64(p.w, 3), 0);
    ASSERT_EQ(CH_write_string(p.w, u"x"), 0);
    for (int32_t v : {1, 2}) ASSERT_EQ(CH_write_long(p.w, v), 0);
    ASSERT_EQ(CH_write_int64(p.w, 9), 0);
    ASSERT_EQ(CH_write_long(p.w, 3), 0);
    ASSERT_EQ(CH_write_block(p.w, block.data(), int(block.size())), 0);
    p.send();
    _TZ_StateInfo got{};
    EXPECT_EQ(CH_read_state(p.r, &got), TZE_INVALID_PARAM_VALUE) << extra;
    // The count is checked before the lineage is allocated, so a refusal leaves the pointer null.
    EXPECT_EQ(got.lineage, nullptr);
    EXPECT_TRUE(p.in_step());
    std::free(s.lineage);
  }
  // Both readers check the tag first and return before reading a field if it fails.
  pelmar::testing::expect_foreign_tag_breaks(CH_read_state);
  pelmar::testing::expect_foreign_tag_breaks(CH_read_statecompressinfo);
  pelmar::testing::expect_negative_count_refused(CH_read_state_list);
}

}  // namespace
