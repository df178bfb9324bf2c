// tze_channel_locks_test.cpp: the records of the lock requests written and read back over an in-process pair,
// and readers that meet an owner too long for its record, a tag that lies and counts that lie.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "test_channel_pair.h"
#include "tze/tze_channel.h"
#include "tze/tze_errors.h"
#include "tze/tze_string.h"

namespace {

using Pair = pelmar::testing::ChannelPair;

TEST(LockRecords, ListsAndObjectLocksRoundTrip) {
  Pair p;
  LayerLockInfo layers[2]{};
  TZS_wstrcpy(layers[0].owner, u"alice");
  layers[0].lock_type = TZ_LAYER_LOCK_EXCLUSIVE;
  layers[0].minx = -10.5, layers[0].miny = 2, layers[0].maxx = 3.25, layers[0].maxy = 1e9;
  TZS_wstrcpy(layers[1].owner, u"bob");
  layers[1].lock_type = TZ_LAYER_LOCK_SHARED;
  layers[1].minx = layers[1].miny = TZ_NO_LOCK_AREA;
  layers[1].maxx = layers[1].maxy = -TZ_NO_LOCK_AREA;
  _TZ_TableLockHolder holders[2]{};
  TZS_wstrcpy(holders[0].owner, u"alice");
  holders[0].lock_type = 1;
  TZS_wstrcpy(holders[1].owner, u"carol");
  holders[1].lock_type = 2;
  _TZ_ObjectLockInfo objects[2]{};
  for (int i = 0; i < 2; ++i) {
    std::memcpy(objects[i].tag, "ObL", 4);
    objects[i].tze_id = 40 + i;
    TZS_wstrcpy(objects[i].owner, i == 0 ? u"alice" : u"bob");
    objects[i].object_id = -1 - i;
    objects[i].object_type = 2;
    objects[i].application_id = 999;
    objects[i].lock_type = int16_t(i + 1);
  }

  ASSERT_EQ(CH_write_tz_layer_locks_list(p.w, layers, 2), 0);
  ASSERT_EQ(CH_write_tz_table_lock_list(p.w, holders, 2), 0);
  ASSERT_EQ(CH_write_object_lock(p.w, &objects[0]), 0);
  ASSERT_EQ(CH_write_object_lock_list(p.w, objects, 2), 0);
  p.send();

  LayerLockInfo* l = nullptr;
  ASSERT_EQ(CH_read_tz_layer_locks_list(p.r, 2, &l), 0);
  EXPECT_EQ(std::memcmp(l, layers, sizeof layers), 0);
  std::free(l);
  _TZ_TableLockHolder* h = nullptr;
  ASSERT_EQ(CH_read_tz_table_lock_list(p.r, 2, &h), 0);
  EXPECT_EQ(std::memcmp(h, holders, sizeof holders), 0);
  std::free(h);
  _TZ_ObjectLockInfo one{};
  ASSERT_EQ(CH_read_object_lock(p.r, &one), 0);
  EXPECT_EQ(std::memcmp(&one, &objects[0], sizeof one), 0);
  _TZ_ObjectLockInfo* o = nullptr;
  ASSERT_EQ(CH_read_object_lock_list(p.r, 2, &o), 0);
  EXPECT_EQ(std::memcmp(o, objects, sizeof objects), 0);
  std::free(o);
  EXPECT_TRUE(p.in_step());

  // Empty lists: nothing on the wire, nothing allocated.
  ASSERT_EQ(CH_write_tz_layer_locks_list(p.w, nullptr, 0), 0);
  p.send();
  ASSERT_EQ(CH_read_tz_layer_locks_list(p.r, 0, &l), 0);
  EXPECT_EQ(l, nullptr);
  EXPECT_TRUE(p.in_step());
}

// An owner longer than its record is read through and refused; a record without its tag breaks the input; a
// negative count reads nothing.
TEST(LockRecords, LongOwnersTagsAndCountsThatLie) {
  {
    Pair p;
    ASSERT_EQ(CH_write_string(p.w, std::u16string(40, u'x').c_str()), 0);  // 40 units where 35 fit
    ASSERT_EQ(CH_write_long(p.w, 2), 0);
    p.send();
    _TZ_TableLockHolder* h = nullptr;
    EXPECT_EQ(CH_read_tz_table_lock_list(p.r, 1, &h), TZE_INVALID_PARAM_VALUE);
    EXPECT_EQ(h, nullptr);
    EXPECT_TRUE(p.in_step());
  }
  {
    Pair p;
    ASSERT_EQ(CH_write_long(p.w, 0x52654700), 0);  // a registration's tag where an object lock's belongs
    p.send();
    _TZ_ObjectLockInfo o{};
    EXPECT_EQ(CH_read_object_lock(p.r, &o), TZE_NET_FAILURE);
    EXPECT_FALSE(p.in_step());
  }
  {
    Pair p;
    _TZ_ObjectLockInfo* list = nullptr;
    EXPECT_EQ(CH_read_object_lock_list(p.r, -1, &list), TZE_INVALID_PARAM_VALUE);
    EXPECT_EQ(list, nullptr);
  }
}

}  // namespace
