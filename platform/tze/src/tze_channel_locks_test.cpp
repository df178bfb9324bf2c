// tze_channel_locks_test.cpp: the records of the lock requests and the instance's lists written and read back over
// an in-process pair, and readers that meet an owner too long for its record, a tag that lies and counts that lie.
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
using pelmar::testing::expect_list_read_back;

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

  ASSERT_NO_FATAL_FAILURE(expect_list_read_back(CH_read_tz_layer_locks_list, p.r, layers));
  ASSERT_NO_FATAL_FAILURE(expect_list_read_back(CH_read_tz_table_lock_list, p.r, holders));
  _TZ_ObjectLockInfo one{};
  ASSERT_EQ(CH_read_object_lock(p.r, &one), 0);
  EXPECT_EQ(std::memcmp(&one, &objects[0], sizeof one), 0);
  ASSERT_NO_FATAL_FAILURE(expect_list_read_back(CH_read_object_lock_list, p.r, objects));
  EXPECT_TRUE(p.in_step());

  // Empty lists: nothing on the wire, nothing allocated.
  ASSERT_EQ(CH_write_tz_layer_locks_list(p.w, nullptr, 0), 0);
  p.send();
  LayerLockInfo* l = nullptr;
  ASSERT_EQ(CH_read_tz_layer_locks_list(p.r, 0, &l), 0);
  EXPECT_EQ(l, nullptr);
  EXPECT_TRUE(p.in_step());
}

// Every instance list comes back field for field (the state lock's unused word stays 0), and the reader stays in
// step through all of them.
TEST(LockRecords, InstanceListsRoundTrip) {
  Pair p;
  // Zero-filled first and set field by field, so that the padding compares equal too.
  _TZ_InstanceLayerLock layers[2]{};
  layers[0].tze_id = 7, layers[0].layer_id = 3, layers[0].lock_type = 1;
  layers[1].tze_id = 8, layers[1].layer_id = 65537, layers[1].lock_type = 4;  // beyond 16 bits, kept whole
  _TZ_InstanceStateLock states[2]{};
  states[0].tze_id = 7, states[0].state_id = int64_t(1) << 40, states[0].lock_type = 3;
  states[1].tze_id = 8, states[1].state_id = -1, states[1].lock_type = 6;
  _TZ_InstanceTableLock tables[1]{};
  tables[0].tze_id = 9, tables[0].registration_id = 12, tables[0].lock_type = 2;
  _TZ_InstanceVersionLock versions[1]{};
  versions[0].tze_id = 9, versions[0].version_id = 5, versions[0].lock_type = 1;
  const _TZ_InstanceStatistics stats[2] = {{7, 1, 2, 3, 4, 5, 6, 7, 8}, {8, -1, 0, 0, 0, 0, 0, 0, 2147483647}};
  _TZ_InstanceUser users[2]{};
  for (int i = 0; i < 2; ++i) {
    users[i].tze_id = 7 + i;
    users[i].start_time = 1700000000 + i;
    users[i].xdr_needed = i;
    TZS_wstrcpy(users[i].sysname, u"Linux");
    TZS_wstrcpy(users[i].nodename, i == 0 ? u"alpha" : u"beta");
  }
  TZS_wstrncpy(users[0].owner, std::u16string(TZ_USER_OWNER_LEN - 1, u'o').c_str(), TZ_USER_OWNER_LEN - 1);
  TZS_wstrcpy(users[1].owner, u"bob");

  ASSERT_EQ(CH_write_tz_instance_layer_lock_list(p.w, layers, 2), 0);
  ASSERT_EQ(CH_write_tz_instance_state_lock_list(p.w, states, 2), 0);
  ASSERT_EQ(CH_write_tz_instance_table_lock_list(p.w, tables, 1), 0);
  ASSERT_EQ(CH_write_tz_instance_version_lock_list(p.w, versions, 1), 0);
  ASSERT_EQ(CH_write_tz_instance_statistics_lock_list(p.w, stats, 2), 0);
  ASSERT_EQ(CH_write_tz_instance_user_list(p.w, users, 2), 0);
  p.send();

  expect_list_read_back(CH_read_tz_instance_layer_lock_list, p.r, layers);
  expect_list_read_back(CH_read_tz_instance_state_lock_list, p.r, states);
  expect_list_read_back(CH_read_tz_instance_table_lock_list, p.r, tables);
  expect_list_read_back(CH_read_tz_instance_version_lock_list, p.r, versions);
  expect_list_read_back(CH_read_tz_instance_statistics_lock_list, p.r, stats);
  expect_list_read_back(CH_read_tz_instance_user_list, p.r, users);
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
    // A user list whose first owner is 40 units where 33 fit: read through, refused, in step after.
    Pair q;
    _TZ_InstanceUser bob{};
    TZS_wstrcpy(bob.owner, u"bob");
    for (int32_t v : {1, 2, 0}) ASSERT_EQ(CH_write_long(q.w, v), 0);
    ASSERT_EQ(CH_write_string(q.w, u"Linux"), 0);
    ASSERT_EQ(CH_write_string(q.w, u"alpha"), 0);
    ASSERT_EQ(CH_write_string(q.w, std::u16string(40, u'x').c_str()), 0);
    ASSERT_EQ(CH_write_tz_instance_user_list(q.w, &bob, 1), 0);
    q.send();
    _TZ_InstanceUser* u = nullptr;
    EXPECT_EQ(CH_read_tz_instance_user_list(q.r, 2, &u), TZE_INVALID_PARAM_VALUE);
    EXPECT_EQ(u, nullptr);
    EXPECT_TRUE(q.in_step());
  }
  pelmar::testing::expect_foreign_tag_breaks(CH_read_object_lock);
  pelmar::testing::expect_negative_count_refused(CH_read_object_lock_list);
  pelmar::testing::expect_negative_count_refused(CH_read_tz_instance_user_list);
}

}  // namespace
