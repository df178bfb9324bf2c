// row_locks_test.cpp: the row-lock entries' answers (row locks are not kept on this DBMS: every entry answers 0
// and leaves the caller's out values alone, the enable test reports -1008) and the row-id order of Comp.
#include "features/row_locks.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <functional>
#include <vector>

namespace {

// The out values an entry might write, set to values no entry would produce.
struct Outs {
  int count = -7, conflict = -7, out = -7;
  int32_t* ids = reinterpret_cast<int32_t*>(0x10);
  char16_t** users = reinterpret_cast<char16_t**>(0x20);
  bool untouched() const {
    return count == -7 && conflict == -7 && out == -7 && ids == reinterpret_cast<int32_t*>(0x10) &&
           users == reinterpret_cast<char16_t**>(0x20);
  }
};

struct StreamRecord {
  _DB_StreamRecord* s = static_cast<_DB_StreamRecord*>(std::calloc(1, sizeof(_DB_StreamRecord)));
  ~StreamRecord() { std::free(s); }
};

TEST(RowLocks, EveryEntryAnswersZeroAndWritesNothing) {
  StreamRecord stream;
  _DB_StreamRecord* s = stream.s;
  _TZ_Registration reg{};
  int32_t ids[] = {4, 2};
  const char16_t* where = u"objectid > 0";
  struct Entry {
    const char* name;
    std::function<int(Outs&)> call;
  } entries[] = {
      {"set_reginfo", [&](Outs&) { return DB_row_lock_set_reginfo(s, &reg); }},
      {"init", [&](Outs&) { return DB_row_lock_init(s, &reg, 1, 2, 150, 0); }},
      {"add", [&](Outs& o) { return DB_row_lock_add(s, 2, ids, -1, -1, nullptr, &o.count); }},
      {"remove_by_ids", [&](Outs& o) { return DB_row_lock_remove_by_ids(s, 2, ids, -1, -1, nullptr, &o.count); }},
      {"remove_by_query",
       [&](Outs& o) { return DB_row_lock_remove_by_query(s, where, 0, 7, u"1,7", 1, 2, &o.out); }},
      {"conflict_by_ids", [&](Outs& o) { return DB_row_lock_conflict_by_ids(s, 2, ids, &o.conflict); }},
      {"conflict_by_query",
       [&](Outs& o) { return DB_row_lock_conflict_by_query(s, 0, 7, u"1,7", 1, 2, where, &o.conflict); }},
      {"get_by_user", [&](Outs& o) { return DB_row_lock_get_by_user(s, u"pelmar", &o.count, &o.ids, &o.users); }},
      {"get_where", [&](Outs& o) { return DB_row_lock_get_where(s, where, 1, 0, &o.count, &o.ids, &o.users); }},
      {"flush", [&](Outs&) { return DB_row_lock_flush(s); }},
      {"table_create", [&](Outs&) { return DB_row_lock_table_create(nullptr, &reg); }},
      {"table_drop", [&](Outs&) { return DB_row_lock_table_drop(nullptr, &reg); }},
      {"table_truncate", [&](Outs&) { return DB_row_lock_table_truncate(nullptr, &reg); }},
      {"add_by_query", [&](Outs&) { return db_row_lock_add_by_query(s, where, -1, -1, nullptr); }},
      {"set_rowlocking", [&](Outs& o) { return DB_stream_set_rowlocking(s, 0x1 | 0x8, &o.out); }},
  };
  for (const Entry& e : entries) {
    Outs o;
    EXPECT_EQ(e.call(o), 0) << e.name;
    EXPECT_TRUE(o.untouched()) << e.name;
  }
  // Whatever mode was asked for, the stream keeps none.
  int mode = -7;
  DB_stream_get_rowlocking(s, &mode);
  EXPECT_EQ(mode, 0);
  char16_t name[8] = u"keep";
  db_make_row_lock_table_name(&reg, name);
  EXPECT_EQ(std::u16string(name), u"keep");
}

TEST(RowLocks, EnableTestReportsNotAvailable) {
  _TZ_Registration reg{};
  reg.object_flags = TZ_REG_ROW_LOCKING;
  int code = 0;
  EXPECT_EQ(DB_row_lock_is_enable(&reg, &code), 0);  // 0: not enabled
  EXPECT_EQ(code, -1008);
}

TEST(RowLocks, CompOrdersRowIdsAscending) {
  std::vector<int32_t> ids = {5, INT32_MIN, 0, INT32_MAX, -3, 5};
  std::qsort(ids.data(), ids.size(), sizeof(int32_t), Comp);
  EXPECT_EQ(ids, (std::vector<int32_t>{INT32_MIN, -3, 0, 5, 5, INT32_MAX}));
  int32_t low = INT32_MIN, high = INT32_MAX, same = 7;
  EXPECT_EQ(Comp(&low, &high), -1);  // no overflow at the extremes
  EXPECT_EQ(Comp(&high, &low), 1);
  EXPECT_EQ(Comp(&same, &same), 0);
}

}  // namespace
