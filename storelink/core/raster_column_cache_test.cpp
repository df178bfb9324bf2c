// raster_column_cache_test.cpp: the raster-column cache without a database: lookups by id and by name, the
// shared stamp (stale entries move to the released list and are reused), copies with and without a spatial
// reference, deletion by record and by id.
#include "core/raster_column_cache.h"

#include <gtest/gtest.h>

#include <cstring>

#include "test_stream.h"
#include "tze/tze_string.h"

using pelmar::testing::OfflineConnection;

namespace {

// Exercises the cache on a connection that needs no server. The fixture installs a callback that
// returns one global stamp, so a test makes cached entries stale by changing a single number.
// Lookups go through two small helpers, one by id and one by name, and where the fate of a node
// matters the tests read the connection's two list heads directly. Teardown frees both lists,
// whatever a test left in them.
time_t g_stamp = 1000;
time_t stamp_of(void*) { return g_stamp; }

// The record starts zeroed and each copy stops one short of the field, so the names stay
// terminated. The minimum id of 7 is a marker that a hit must bring back.
_TZ_RasterColumnRecord column(int id, const char16_t* table, const char16_t* col) {
  _TZ_RasterColumnRecord r{};
  r.rastercolumn_id = id;
  TZS_wstrncpy(r.database_name, u"db", TZ_RASTER_DATABASE_LEN - 1);
  TZS_wstrncpy(r.owner, u"pelmar", TZ_RASTER_OWNER_LEN - 1);
  TZS_wstrncpy(r.table_name, table, TZ_RASTER_TABLE_LEN - 1);
  TZS_wstrncpy(r.raster_column, col, TZ_RASTER_COLUMN_LEN - 1);
  r.minimum_id = 7;
  return r;
}

class RasterColumnCache : public ::testing::Test {
 protected:
  void SetUp() override {
    TZS_wstrncpy(c->current_user, u"pelmar", DB_USER_LEN - 1);
    TZS_wstrncpy(c->database_name, u"db", DB_DATABASE_LEN - 1);  // the current database of unqualified names
    c->callbacks.rastercolumn_get_time_of_last_DDL = stamp_of;
    // The stamp is global and one test moves it, so it is put back before each test.
    g_stamp = 1000;
  }
  void TearDown() override { db_rastercolumn_cache_free(c.get()); }
  int by_id(int id, _TZ_RasterColumnRecord* out) {
    time_t stamp = 0;
    int rc = db_rastercolumn_cache_check(c.get(), id, nullptr, nullptr, nullptr, nullptr, out, &stamp);
    // Holds for hits and misses alike, because the check sets the stamp before it searches.
    EXPECT_EQ(stamp, g_stamp);
    return rc;
  }
  int by_name(const char16_t* table, const char16_t* col, _TZ_RasterColumnRecord* out) {
    time_t stamp = 0;
    // Id 0 is below 1, which selects the lookup by name.
    return db_rastercolumn_cache_check(c.get(), 0, u"db", u"pelmar", table, col, out, &stamp);
  }
  OfflineConnection c;
};

TEST_F(RasterColumnCache, EntriesServeUntilTheStampMovesThenTheirNodeIsReused) {
  _TZ_RasterColumnRecord r = column(4, u"images", u"img");
  ASSERT_EQ(db_rastercolumn_cache_add(c.get(), &r, g_stamp), 0);
  _TZ_RasterColumnRecord out{};
  EXPECT_EQ(by_id(4, &out), 0);
  EXPECT_EQ(out.minimum_id, 7u);
  EXPECT_EQ(by_id(5, &out), -1);

  // Kept to compare addresses later. It stays readable after the stale lookup because the node is
  // released, not freed.
  _DB_RasterColumnCacheEntry* first = c->rastercolumn_cache;
  g_stamp = 1001;
  EXPECT_EQ(by_id(4, &out), -1);
  EXPECT_EQ(c->rastercolumn_cache, nullptr);
  EXPECT_EQ(c->rastercolumn_free, first);
  EXPECT_EQ(first->record.rastercolumn_id, 0);  // cleared on release

  ASSERT_EQ(db_rastercolumn_cache_add(c.get(), &r, g_stamp), 0);
  // The same address again: the add took the released node instead of allocating one.
  EXPECT_EQ(c->rastercolumn_cache, first);
  EXPECT_EQ(c->rastercolumn_free, nullptr);
  EXPECT_EQ(by_id(4, &out), 0);
}

TEST_F(RasterColumnCache, WithoutACallbackAnEntryAddedInAnEarlierSecondIsStale) {
  c->callbacks.rastercolumn_get_time_of_last_DDL = nullptr;
  _TZ_RasterColumnRecord r = column(2, u"images", u"img");
  // The check takes the current second as its stamp, which cannot equal one from a second ago.
  ASSERT_EQ(db_rastercolumn_cache_add(c.get(), &r, time(nullptr) - 1), 0);
  _TZ_RasterColumnRecord out{};
  time_t stamp = 0;
  EXPECT_EQ(db_rastercolumn_cache_check(c.get(), 2, nullptr, nullptr, nullptr, nullptr, &out, &stamp), -1);
  // A lower bound, since the clock may tick between the check and this line.
  EXPECT_GE(stamp, time(nullptr) - 1);
}

TEST_F(RasterColumnCache, NameLookupsMatchTableAndOptionalColumn) {
  _TZ_RasterColumnRecord a = column(1, u"images", u"img");
  _TZ_RasterColumnRecord b = column(2, u"images", u"thumb");
  _TZ_RasterColumnRecord other = column(3, u"maps", u"img");
  // Each add goes to the front, so the list reads 3, 2, 1 when the lookups start.
  for (auto* r : {&a, &b, &other}) ASSERT_EQ(db_rastercolumn_cache_add(c.get(), r, g_stamp), 0);
  _TZ_RasterColumnRecord out{};
  ASSERT_EQ(by_name(u"images", u"img", &out), 0);
  EXPECT_EQ(out.rastercolumn_id, 1);
  ASSERT_EQ(by_name(u"IMAGES", u"thumb", &out), 0);  // a bare name folds
  EXPECT_EQ(out.rastercolumn_id, 2);
  ASSERT_EQ(by_name(u"images", nullptr, &out), 0);  // the first (newest) entry of the table
  EXPECT_EQ(out.rastercolumn_id, 2);
  // The table matches two entries but neither has this column, so the table alone is not enough.
  EXPECT_EQ(by_name(u"images", u"other", &out), -1);
  EXPECT_EQ(by_name(u"\"IMAGES\"", u"img", &out), -1);  // a quoted name keeps its case
  // Id 0 and negative ids are name lookups.
  time_t stamp = 0;
  EXPECT_EQ(db_rastercolumn_cache_check(c.get(), -3, u"db", u"pelmar", u"maps", nullptr, &out, &stamp), 0);
  EXPECT_EQ(out.rastercolumn_id, 3);
}

TEST_F(RasterColumnCache, SpatialReferenceIsCopiedInAndOutKeepingTheCallersObject) {
  HxCoordRef* src = nullptr;
  ASSERT_EQ(HxCoordRefCreate(&src), 0);
  src->falsex = -400;
  src->xyunits = 1000;
  src->srid = 9;
  std::strcpy(src->srtext, "EPSG:3857");
  _TZ_RasterColumnRecord r = column(6, u"images", u"img");
  r.coordref = src;
  ASSERT_EQ(db_rastercolumn_cache_add(c.get(), &r, g_stamp), 0);
  HxCoordRefFree(src);  // the entry holds its own copy

  // Its null spatial reference tells the lookup that the caller has no object to fill.
  _TZ_RasterColumnRecord plain{};
  ASSERT_EQ(by_id(6, &plain), 0);
  EXPECT_EQ(plain.coordref, nullptr);

  HxCoordRef* mine = nullptr;
  ASSERT_EQ(HxCoordRefCreate(&mine), 0);
  _TZ_RasterColumnRecord with{};
  with.coordref = mine;
  ASSERT_EQ(by_id(6, &with), 0);
  // The pointer must be the caller's own; only the values come from the entry.
  EXPECT_EQ(with.coordref, mine);
  EXPECT_EQ(mine->srid, 9);
  EXPECT_EQ(mine->falsex, -400);
  EXPECT_STREQ(mine->srtext, "EPSG:3857");

  // An entry without a spatial reference leaves the caller's object alone and the record without one.
  _TZ_RasterColumnRecord bare = column(8, u"maps", u"img");
  ASSERT_EQ(db_rastercolumn_cache_add(c.get(), &bare, g_stamp), 0);
  // Set again so that the null expected below can only come from the lookup.
  with.coordref = mine;
  ASSERT_EQ(by_id(8, &with), 0);
  EXPECT_EQ(with.coordref, nullptr);
  // Still the value from the earlier lookup of entry 6.
  EXPECT_EQ(mine->srid, 9);
  // Freed through mine, as the record no longer points to it.
  HxCoordRefFree(mine);
}

TEST_F(RasterColumnCache, DeleteByRecordOrIdFreesOnlyTheMatch) {
  _TZ_RasterColumnRecord a = column(1, u"images", u"img");
  _TZ_RasterColumnRecord b = column(2, u"maps", u"img");
  for (auto* r : {&a, &b}) ASSERT_EQ(db_rastercolumn_cache_add(c.get(), r, g_stamp), 0);
  db_rastercolumn_cache_delete(c.get(), nullptr, 99);  // never cached: nothing changes
  _TZ_RasterColumnRecord out{};
  EXPECT_EQ(by_id(1, &out), 0);
  EXPECT_EQ(by_id(2, &out), 0);

  // Id 0 matches no entry, so only the parsed name can find the one to delete.
  _TZ_RasterColumnRecord key = column(0, u"pelmar.maps", u"img");
  db_rastercolumn_cache_delete(c.get(), &key, 0);
  // The stamp has not moved, so this miss means the entry is gone, not stale.
  EXPECT_EQ(by_id(2, &out), -1);
  EXPECT_EQ(by_id(1, &out), 0);
  db_rastercolumn_cache_delete(c.get(), nullptr, 1);
  EXPECT_EQ(by_id(1, &out), -1);
  EXPECT_EQ(c->rastercolumn_cache, nullptr);
  EXPECT_EQ(c->rastercolumn_free, nullptr);  // deleted entries are freed, not released
}

}  // namespace
