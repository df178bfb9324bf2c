// name_compare_test.cpp: identifier comparison, column properties and the conversion pools.
#include "core/name_compare.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>


namespace {

// A zeroed record stands for a connection with empty pools. The pools hang off the record, so they
// are freed before it.
struct Conn {
  _DB_InstanceRecord* rec = static_cast<_DB_InstanceRecord*>(std::calloc(1, sizeof(_DB_InstanceRecord)));
  ~Conn() {
    db_free_string_pools(rec);
    std::free(rec);
  }
};

TEST(NameCompare, CaseAndQuoteRules) {
  struct Case {
    const char16_t* a;
    const char16_t* b;
    bool equal;
  } cases[] = {
      {u"abc", u"ABC", true},            // bare names fold
      {u"\"Abc\"", u"\"aBC\"", false},  // quoted names keep their case
      {u"\"abc\"", u"abc", true},        // the quotes are not part of the name
      {u"\"my t\"", u"my t", true},
      {u"a-b", u"\"A-B\"", false},
      {u"a-b", u"\"a-b\"", true},
      {u"abc", u"abd", false},
  };
  // Runs without a connection, so folding uses the default locale.
  for (const auto& k : cases) {
    EXPECT_EQ(db_compare_names(nullptr, k.a, k.b) == 0, k.equal);
    EXPECT_EQ(db_compare_wnames(nullptr, k.a, k.b) == 0, k.equal);
  }
  // Seven units cover "TZ_Area"; the differing X and Y come after them.
  EXPECT_EQ(db_compare_partial_names(nullptr, u"TZ_AreaX", u"tz_areaY", 7), 0);
  int flag = 5;
  EXPECT_EQ(S_get_case_sensitivity(nullptr, &flag), 0);
  EXPECT_EQ(flag, 0);
}

TEST(NameCompare, RegisteredColumnBuffers) {
  // Type 15 lies past the last known type: the call must fail and leave both outputs at their
  // preset -7.
  struct Case {
    int type, size, rc, len, ctype;
  } cases[] = {{14, 10, 0, 44, 1}, {12, 0, 0, 39, -8}, {5, 20, 0, 21, -8}, {7, 0, 0, 16, 11},
               {11, 0, 0, 8, -25}, {13, 0, 0, 60000, -2}, {15, 0, -53, -7, -7}};
  for (const auto& k : cases) {
    int len = -7, ctype = -7;
    EXPECT_EQ(db_map_dbtype_and_dbsize(k.type, k.size, &len, &ctype), k.rc) << k.type;
    EXPECT_EQ(len, k.len) << k.type;
    EXPECT_EQ(ctype, k.ctype) << k.type;
  }
}

TEST(NameCompare, PseudoColumns) {
  _DB_ColumnDefinition def{};
  int lens[4] = {0}, types[4] = {0}, flags = 0;
  // Index 2 picks the element of lens and types to fill, not the column; the column is found from
  // the name.
  ASSERT_EQ(db_describe_pseudo_shape_columns(nullptr, 2, u"tz_area(shape)", &def, lens, types, &flags), 0);
  EXPECT_EQ(def.type, 4);
  EXPECT_EQ(def.size, 19);
  EXPECT_EQ(def.nulls, 1);
  EXPECT_EQ(lens[2], 8);
  EXPECT_EQ(flags & 1, 1);
  ASSERT_EQ(db_describe_pseudo_shape_columns(nullptr, 1, u"TZ_Xmin(shape)", &def, lens, types, &flags), 0);
  EXPECT_EQ(def.nulls, 0);
  // The name must begin with the full function name, so "area" without its prefix is refused.
  EXPECT_EQ(db_describe_pseudo_shape_columns(nullptr, 0, u"area", &def, lens, types, &flags), -1);
  EXPECT_EQ(db_column_is_shape_attribute(nullptr, u"st_numpoints(g)"), 1);
  EXPECT_EQ(db_column_is_shape_attribute(nullptr, u"shape"), 0);

  int len = 0, ctype = 0;
  db_set_tze_col_info(nullptr, u"tz_row_id", 0, &def, &len, &ctype);
  EXPECT_EQ(def.type, 2);
  EXPECT_EQ(def.rowid_type, 3);
  EXPECT_EQ(ctype, 4);
  db_set_tze_col_info(nullptr, u"TZE_STATE_ID", 1, &def, &len, &ctype);
  EXPECT_EQ(def.type, 11);
  EXPECT_EQ(ctype, -25);
  // 99 marks the definition, so the next call shows that an unrelated name changes nothing.
  def.type = 99;
  db_set_tze_col_info(nullptr, u"other", 1, &def, &len, &ctype);
  EXPECT_EQ(def.type, 99);
}

TEST(NameCompare, PoolsGrowPerSlot) {
  Conn c;
  char16_t* w = TOWSTR(c.rec, "SELECT 1", 3);
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(std::u16string(w), u"SELECT 1");
  // Asking for slot 3 of an empty pool creates ten slots, each with the standard capacity.
  EXPECT_EQ(c.rec->wstr_pool_count, 10);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(c.rec->wstr_pool_caps[i], 1024);
  std::string big(2000, 'x');
  w = TOWSTR(c.rec, big.c_str(), 3);
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(std::u16string(w).size(), 2000u);
  // 2000 characters and a terminator. The neighbouring slot keeps its size, because capacity
  // belongs to the slot.
  EXPECT_EQ(c.rec->wstr_pool_caps[2], 2001);
  EXPECT_EQ(c.rec->wstr_pool_caps[1], 1024);
  w = TOWSTR(c.rec, "x", 12);  // beyond the ten slots: the pool grows to 12
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(c.rec->wstr_pool_count, 12);
  char* a = TOASTR(c.rec, u"caf\u00e9", 1);
  ASSERT_NE(a, nullptr);
  // The accented letter U+00E9 becomes one byte in the narrow form.
  EXPECT_STREQ(a, "caf\xe9");
  // Slot numbers start at 1, so 0 is refused.
  EXPECT_EQ(TOWSTR(c.rec, "x", 0), nullptr);
}

TEST(NameCompare, PoolThatCannotGrowReportsOutOfMemory) {
  Conn c;
  char16_t* w = nullptr;
  // The very first allocation fails here, the one for the new slot table.
  db_pool_test_fail_alloc_after(0);
  EXPECT_EQ(db_towstr(c.rec, "abc", 1, &w), -12);
  EXPECT_EQ(w, nullptr);
  EXPECT_EQ(c.rec->wstr_pool_count, 0);
  // A slot that exists but must grow: the old text and capacity stay.
  ASSERT_EQ(db_towstr(c.rec, "abc", 1, &w), 0);
  std::string big(5000, 'y');
  // The slot exists now, so this failure hits the realloc that should enlarge it.
  db_pool_test_fail_alloc_after(0);
  EXPECT_EQ(TOWSTR(c.rec, big.c_str(), 1), nullptr);
  EXPECT_EQ(c.rec->xerr.code, -12);
  EXPECT_EQ(c.rec->wstr_pool_caps[0], 1024);
  EXPECT_EQ(std::u16string(c.rec->wstr_pool[0]), u"abc");
  // A failure half-way through a new pool leaves nothing behind (ASan checks the frees).
  char* a = nullptr;
  // Five allocations pass: the slot table, the capacity table and slots 1 to 3. The sixth, for
  // slot 4, fails, and all five blocks must be released.
  db_pool_test_fail_alloc_after(5);
  EXPECT_EQ(db_toastr(c.rec, u"abc", 2, &a), -12);
  EXPECT_EQ(c.rec->astr_pool_count, 0);
  db_pool_test_fail_alloc_after(-1);
  EXPECT_EQ(db_toastr(c.rec, u"abc", 2, &a), 0);
}

}  // namespace
