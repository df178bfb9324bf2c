// tze_channel_catalog_test.cpp: the records of the registration, column and index requests written and read
// back over an in-process pair, and readers that meet counts and tags that lie: each answers its code and stays
// in step where it can.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "test_channel_pair.h"
#include "tze/tze_channel.h"
#include "tze/tze_errors.h"
#include "tze/tze_string.h"

namespace {

using Pair = pelmar::testing::ChannelPair;
using pelmar::testing::expect_list_read_back;

std::u16string str(const char16_t* s) { return s != nullptr ? std::u16string(s) : u"<null>"; }

_TZ_RegisteredColumn column(const char16_t* name, int type, int size, int flags) {
  _TZ_RegisteredColumn c{};
  std::memcpy(c.tag, "CoL", 4);
  TZS_wstrncpy(c.database_name, u" geo", TZ_REG_DATABASE_LEN - 1);
  TZS_wstrncpy(c.owner, u"alice", TZ_REG_OWNER_LEN - 1);
  TZS_wstrncpy(c.table_name, u"roads", TZ_REG_TABLE_LEN - 1);
  TZS_wstrncpy(c.column_name, name, TZ_REG_COLUMN_LEN - 1);
  TZS_wstrncpy(c.description, u"a column", TZ_REG_DESCRIPTION_LEN - 1);
  c.column_type = type;
  c.column_size = size;
  c.decimal_digits = 2;
  c.object_flags = flags;
  c.object_id = 7;
  return c;
}

TEST(CatalogRecords, RegistrationsColumnsAndIndexesRoundTrip) {
  Pair p;
  _TZ_Registration regs[2]{};
  for (int i = 0; i < 2; ++i) {
    std::memcpy(regs[i].tag, "ReG", 4);
    regs[i].registration_id = 10 + i;
    TZS_wstrncpy(regs[i].table_name, i == 0 ? u"roads" : u"parcels", TZ_REG_TABLE_LEN - 1);
    regs[i].object_flags = 3 + i;
  }
  const _TZ_RegisteredColumn cols[2] = {column(u" NAME", 5, 20, 4), column(u"objectid", 2, 10, 3)};
  std::vector<char16_t*> names = {TZS_wstrdup(u"name"), TZS_wstrdup(u"id")};
  int32_t ascending[2] = {1, 0};
  TZ_INDEX_DEF index{};
  index.column_count = 2;
  index.column_names = names.data();
  TZS_wstrncpy(index.index_name, u"roads_ix", TZ_INDEX_NAME_LEN - 1);
  index.unique = 1;
  index.ascending = ascending;
  TZ_INDEX_DEF none{};
  TZS_wstrncpy(none.index_name, u"empty", TZ_INDEX_NAME_LEN - 1);
  const TZ_INDEX_DEF both[2] = {index, none};

  ASSERT_EQ(CH_write_registration_list(p.w, regs, 2), 0);
  ASSERT_EQ(CH_write_registered_column_list(p.w, cols, 2), 0);
  ASSERT_EQ(CH_write_index_def(p.w, 2, both), 0);
  p.send();

  ASSERT_NO_FATAL_FAILURE(expect_list_read_back(CH_read_registration_list, p.r, regs));
  ASSERT_NO_FATAL_FAILURE(expect_list_read_back(CH_read_registered_column_list, p.r, cols));
  int16_t n = 0;
  TZ_INDEX_DEF* read_defs = nullptr;
  ASSERT_EQ(CH_read_index_def(p.r, &n, &read_defs), 0);
  ASSERT_EQ(n, 2);
  EXPECT_EQ(read_defs[0].column_count, 2);
  EXPECT_EQ(str(read_defs[0].column_names[0]) + u"," + str(read_defs[0].column_names[1]), u"name,id");
  EXPECT_EQ(read_defs[0].ascending[0], 1);
  EXPECT_EQ(read_defs[0].ascending[1], 0);
  EXPECT_EQ(read_defs[0].unique, 1);
  EXPECT_EQ(str(read_defs[0].index_name), u"roads_ix");
  EXPECT_EQ(read_defs[1].column_count, 0);
  EXPECT_EQ(read_defs[1].column_names, nullptr);
  EXPECT_EQ(str(read_defs[1].index_name), u"empty");
  TZS_free_index_defs(n, read_defs);
  EXPECT_TRUE(p.in_step());
  for (char16_t* s : names) std::free(s);

  // Empty lists: nothing on the wire but the index count, nothing allocated.
  ASSERT_EQ(CH_write_registration_list(p.w, nullptr, 0), 0);
  ASSERT_EQ(CH_write_index_def(p.w, 0, nullptr), 0);
  p.send();
  _TZ_Registration* read_regs = nullptr;
  ASSERT_EQ(CH_read_registration_list(p.r, 0, &read_regs), 0);
  EXPECT_EQ(read_regs, nullptr);
  ASSERT_EQ(CH_read_index_def(p.r, &n, &read_defs), 0);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(read_defs, nullptr);
  EXPECT_TRUE(p.in_step());
}

// Counts that lie are read through and refused; a record without its tag breaks the input.
TEST(CatalogRecords, LyingCountsAndTagsAreRefused) {
  struct Case {
    const char* what;
    std::vector<int16_t> shorts;  // written as the index record's counts
    int code;
  };
  const std::vector<Case> cases = {
      {"a negative index count", {-1}, TZE_INVALID_PARAM_VALUE},
      {"a negative column count", {2, -2}, TZE_INVALID_PARAM_VALUE},
  };
  for (const Case& c : cases) {
    Pair p;
    for (int16_t v : c.shorts) ASSERT_EQ(CH_write_short(p.w, v), 0);
    if (c.shorts.size() > 1) {
      // The index's name and unique flag follow a column count without names or flags; a second index after it.
      ASSERT_EQ(CH_write_string(p.w, u"i"), 0);
      ASSERT_EQ(CH_write_long(p.w, 1), 0);
      ASSERT_EQ(CH_write_short(p.w, 1), 0);
      ASSERT_EQ(CH_write_string(p.w, u"c"), 0);
      ASSERT_EQ(CH_write_string(p.w, u"j"), 0);
      ASSERT_EQ(CH_write_long(p.w, 0), 0);
      ASSERT_EQ(CH_write_long(p.w, 1), 0);
    }
    p.send_last();
    int16_t n = 0;
    TZ_INDEX_DEF* defs = nullptr;
    EXPECT_EQ(CH_read_index_def(p.r, &n, &defs), c.code) << c.what;
    EXPECT_EQ(defs, nullptr) << c.what;
    EXPECT_TRUE(p.in_step()) << c.what;
  }
  {
    // 33 columns: one more than an index may have; the index is read through and dropped.
    Pair p;
    std::vector<char16_t*> names(33, nullptr);
    std::vector<int32_t> flags(33, 1);
    for (char16_t*& s : names) s = TZS_wstrdup(u"c");
    TZ_INDEX_DEF wide{};
    wide.column_count = 33;
    wide.column_names = names.data();
    wide.ascending = flags.data();
    ASSERT_EQ(CH_write_index_def(p.w, 1, &wide), 0);
    p.send();
    int16_t n = 0;
    TZ_INDEX_DEF* defs = nullptr;
    EXPECT_EQ(CH_read_index_def(p.r, &n, &defs), TZE_INVALID_PARAM_VALUE);
    EXPECT_EQ(defs, nullptr);
    EXPECT_TRUE(p.in_step());
    for (char16_t* s : names) std::free(s);
  }
  pelmar::testing::expect_foreign_tag_breaks(CH_read_registered_column);
  pelmar::testing::expect_negative_count_refused(CH_read_registered_column_list);
}

}  // namespace
