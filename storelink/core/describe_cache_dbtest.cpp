// describe_cache_dbtest.cpp: the describe cache against the server: a cached select costs no round trip, a
// join is described once and dropped with either table's registration, row-id types and keyset tables of
// joins, failed joins leave nothing behind, the TZ_ROW_ID item of a layer join, and the server fallback of a
// stream's column definitions.
#include "core/describe_cache.h"
#include "core/describe_stream.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "core/column_describe.h"
#include "core/db_stream.h"
#include "core/layer_cache.h"
#include "core/stmt_api.h"
#include "test_connection.h"
#include "test_instance.h"
#include "test_registry.h"
#include "test_stream.h"
#include "tze/tze_errors.h"
#include "tze/tze_string.h"

using namespace pelmar::testing;

namespace {

// With both bits set, register_tables gives objectid the column flags 0x1 | 0x2 = 0x3, which
// add_registered turns into rowid_type 1; without the second bit the flags are 0x1 and the type is
// 2.
constexpr int kSystemRowIds = TZ_REG_ROWID_COLUMN | TZ_REG_ROWID_SYSTEM;

// parcels (7) and owners (8) in schema public, registered; public is the default owner, as for a user of
// that name.
class DescribeCacheDb : public ::testing::Test {
 protected:
  // The cache's conn and owner are assigned by hand because db_describe_cache_init leaves both
  // alone, and a scan with a null conn returns TZE_FAILURE. The column extra exists in the table
  // but is left out of the registry on purpose, so that a select of it cannot be answered from
  // registered columns.
  void SetUp() override {
    ASSERT_TRUE(conn.connected());
    db.exec("CREATE TABLE public.parcels (objectid integer NOT NULL, name varchar(20), shape geometry, extra integer);"
            "CREATE TABLE public.owners (id integer, parcel_id integer, who text)");
    TZS_wstrcpy(conn->current_user, u"public");
    registry.Attach(conn.get());
    register_tables(kSystemRowIds | TZ_REG_LAYER);
    cache().conn = conn.get();
    cache().owner = conn->current_user;
    ASSERT_EQ(db_describe_cache_init(&cache()), 0);
  }
  void TearDown() override { db_describe_cache_free(&cache(), &log.log, 1); }

  // Can be called again within a test: both registrations are removed first, so the new flags
  // replace the old ones. It does not touch the describe cache, whose entries keep what they were
  // filled with.
  void register_tables(int parcel_flags) {
    registry.remove(u"parcels");
    registry.remove(u"owners");
    registry.add(u"parcels", 7, parcel_flags,
                 {{u"objectid", 2, 10, 0x1 | ((parcel_flags & TZ_REG_ROWID_SYSTEM) ? 0x2 : 0)},
                  {u"name", 5, 20, 0x4},
                  {u"shape", 8, 0, 0x4}},
                 u"public");
    registry.add(u"owners", 8, 0, {{u"id", 2, 10, 0x4}, {u"parcel_id", 2, 10, 0x4}, {u"who", 13, 0, 0x4}},
                 u"public");
  }
  _DB_DescribeCache& cache() { return conn->describe_cache; }
  // The ids must stand in the order of the select's tables: ids[0] picks the slot and
  // entry_matches compares the others position by position. Mode 0 leaves state-id handling off.
  int lookup(const TestSelect& q, std::vector<int> ids, _DB_DescribeEntry** e) {
    return db_describe_cache_scan(&cache(), ids.data(), q.get(), 0, e);
  }
  // Tests compare this counter before and after a lookup to tell an answer from the registry or
  // cache from one that asked the server.
  long trips() { return db_conn_round_trips(conn->primary.hdbc); }
  // A removed slot has its registration id reset to 0, so nullptr here means that nothing is
  // cached under the id. The pointer is into the slot array, which may move when the cache grows.
  const _DB_DescribeSlot* slot_of(int id) {
    for (int i = 0; i < cache().slots_used; ++i)
      if (cache().slots[i].registration_id == id) return &cache().slots[i];
    return nullptr;
  }

  // Members are destroyed in reverse order, so the connection goes before the database it was
  // built on.
  TestDatabase db;
  LayerConnection conn{db};
  TestRegistry registry;
  LogCapture log;
};

// parcels comes first, so these joins land in slot 7, beside the one-table selects of parcels.
const std::vector<std::u16string> kJoinTables = {u"parcels", u"owners"};

TEST_F(DescribeCacheDb, ACachedSelectCostsNoRoundTripAndAChangedRegistrationDropsIt) {
  long before = trips();
  _DB_DescribeEntry* one = nullptr;
  ASSERT_EQ(lookup(TestSelect({u"name", u"shape"}, {u"parcels"}), {7}, &one), 0);
  EXPECT_EQ(trips(), before);  // described from the registry

  // The GROUP BY has to reach the server, which rejects plain columns beside count(*) without it.
  // server_select_text appends such clauses but not the where text, which matters here just for
  // the shape alias check.
  TestSelect join({u"parcels.name", u"owners.who", u"count(*)"}, kJoinTables,
                  u"parcels.objectid = owners.parcel_id", {u"GROUP BY parcels.name, owners.who"});
  _DB_DescribeEntry* e = nullptr;
  ASSERT_EQ(lookup(join, {7, 8}, &e), 0) << narrow(conn->xerr.message);
  EXPECT_GT(trips(), before);
  ASSERT_EQ(e->described_count, 3);
  EXPECT_EQ(e->columns[0].type, 5);
  EXPECT_EQ(e->columns[1].type, 13);
  // PostgreSQL's count(*) is a bigint, so the type expected depends on whether the connection uses
  // 64-bit integers.
  EXPECT_EQ(e->columns[2].type, conn->int64_types ? 11 : 4);
  EXPECT_EQ(e->table_count, 2);
  EXPECT_EQ(cache().joins, 1);
  EXPECT_EQ(cache().selects, 2);

  long described = trips();
  _DB_DescribeEntry* again = nullptr;
  ASSERT_EQ(lookup(join, {7, 8}, &again), 0);
  ASSERT_EQ(lookup(TestSelect({u"name", u"shape"}, {u"parcels"}), {7}, &one), 0);
  EXPECT_EQ(again, e);
  EXPECT_EQ(trips(), described);  // both answered without the server
  // One hit came from the join and one from the one-table select; both entries hang in the chain
  // of slot 7.
  EXPECT_EQ(slot_of(7)->hits, 2);

  // The join is keyed by its first table and goes with its second table's registration.
  ::testing::internal::CaptureStderr();
  // No slot is keyed by 8. The join's table_ids[1] is 8, so all of slot 7 is emptied, the
  // one-table select with it, which is why the message counts 2 selects. Entry pointers taken
  // earlier are dangling from here on.
  ASSERT_EQ(db_describe_cache_remove_reg_id(&cache(), 8), 0);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "\nDescribe Cache Remove Table Reg [7] joined with Table Reg [8]  \t   Selects[2]\n");
  EXPECT_EQ(slot_of(7), nullptr);
  ASSERT_EQ(lookup(join, {7, 8}, &e), 0);
  EXPECT_GT(trips(), described);
}

// Items and first table id are equal in both selects, so the table count is what keeps
// entry_matches from confusing them.
TEST_F(DescribeCacheDb, AOneTableSelectIsNotServedByAJoinOfTheSameItems) {
  _DB_DescribeEntry* joined = nullptr;
  ASSERT_EQ(lookup(TestSelect({u"name"}, kJoinTables), {7, 8}, &joined), 0);
  long before = trips();
  _DB_DescribeEntry* alone = nullptr;
  ASSERT_EQ(lookup(TestSelect({u"name"}, {u"parcels"}), {7}, &alone), 0);
  EXPECT_NE(alone, joined);
  EXPECT_EQ(alone->table_count, 1);
  EXPECT_EQ(trips(), before);
  _DB_DescribeEntry* join_again = nullptr;
  ASSERT_EQ(lookup(TestSelect({u"name"}, kJoinTables), {7, 8}, &join_again), 0);
  // Entries are allocated one by one and chained, so adding the second select did not move the
  // join's entry.
  EXPECT_EQ(join_again, joined);
}

TEST_F(DescribeCacheDb, TheRowIdOfAJoinIsSystemMaintainedOnlyWhenTheRegistrationSaysSo) {
  struct Case {
    int flags;
    int rowid_type;
  };
  for (const Case& c : {Case{kSystemRowIds, 1}, Case{TZ_REG_ROWID_COLUMN, 2}}) {
    register_tables(c.flags);
    // The cache is rebuilt for each case, since an entry filled under the former flags would still
    // match. Freeing keeps conn and owner, so init alone makes it usable again.
    db_describe_cache_free(&cache(), &log.log, 1);
    ASSERT_EQ(db_describe_cache_init(&cache()), 0);
    _DB_DescribeEntry* e = nullptr;
    // objectid is placed second so that the expected index 1 cannot be confused with a default of
    // 0.
    ASSERT_EQ(lookup(TestSelect({u"owners.id", u"parcels.objectid", u"who"}, kJoinTables), {7, 8}, &e), 0)
        << narrow(conn->xerr.message);
    EXPECT_EQ(e->rowid_index, 1);
    EXPECT_EQ(e->columns[1].rowid_type, c.rowid_type) << c.flags;
    EXPECT_EQ(e->columns[0].rowid_type, 3);  // an integer, but no registered row id
    EXPECT_EQ(e->columns[2].rowid_type, 3);
  }
}

TEST_F(DescribeCacheDb, AFailedJoinLeavesNoEntryBehind) {
  registry.add(u"ghosts", 9, 0, {{u"x", 2, 10, 0}}, u"public");  // registered, but no such table
  struct Case {
    std::vector<std::u16string> items, tables;
    std::vector<int> ids;
    int status;
  };
  const Case cases[] = {{{u"parcels.name", u"ghosts.x"}, {u"parcels", u"ghosts"}, {7, 9}, TZE_TABLE_NOEXIST},
                        {{u"*"}, kJoinTables, {7, 8}, -1},  // its columns do not line up with its items
                        {{u"parcels.nope", u"who"}, kJoinTables, {7, 8}, TZE_ATTR_NOEXIST}};
  // The two passes take different paths. Without a slot, the fill writes into the first entry of a
  // free slot and must clear it; with one, it fills a fresh entry that must be freed before it is
  // linked. The first pass has to leave nothing cached for the second to start clean.
  for (bool slot_exists : {false, true}) {
    _DB_DescribeEntry* e = nullptr;
    if (slot_exists) { ASSERT_EQ(lookup(TestSelect({u"name"}, {u"parcels"}), {7}, &e), 0); }
    for (const Case& c : cases) {
      EXPECT_EQ(lookup(TestSelect(c.items, c.tables), c.ids, &e), c.status) << narrow(c.items[0].c_str());
      // The scan nulls the output before any work, so the entry found by the lookup above does not
      // linger in e.
      EXPECT_EQ(e, nullptr);
      const _DB_DescribeSlot* slot = slot_of(7);
      if (!slot_exists) {
        EXPECT_EQ(slot, nullptr);
        // free_slot takes the lowest free slot, so slot 0 is the one each failed fill wrote to.
        EXPECT_EQ(cache().slots[0].first->item_count, 0);
        EXPECT_EQ(cache().slots[0].first->columns, nullptr);
      } else {
        ASSERT_NE(slot, nullptr);
        EXPECT_EQ(slot->first->next, nullptr);
        // The count of 1 is the one-table select; count_added runs after a successful fill, so
        // failed joins leave the statistics alone.
        EXPECT_EQ(slot->statements, 1);
      }
    }
    EXPECT_EQ(cache().joins, 0);
  }
}

TEST_F(DescribeCacheDb, AKeysetTableJoinsInAnyCaseAndNoOtherUnregisteredTableDoes) {
  db.exec("CREATE TABLE public.keyset_5 (id integer); CREATE TABLE public.other (id integer)");
  TestStream s(conn.get());
  TestSelect keyset({u"parcels.name", u"keyset_5.id"}, {u"parcels", u"KEYSET_5"});
  ASSERT_EQ(db_describe_cache_get_select_info(s.get(), keyset.get()), 0) << narrow(conn->xerr.message);
  auto* e = static_cast<_DB_DescribeEntry*>(s->describe_entry);
  ASSERT_NE(e, nullptr);
  EXPECT_TRUE(e->flags & DB_DESC_KEYSET_JOIN);
  // A keyset table has no registration, so -1 stands in for its id; fill_join reads that value to
  // record the table's position and name.
  EXPECT_EQ(e->table_ids[1], -1);
  EXPECT_EQ(e->unregistered_index, 1);
  EXPECT_EQ(narrow(e->unregistered_table), "KEYSET_5");
  EXPECT_EQ(e->columns[1].type, 2);

  // The keyset table first: the join is keyed by -1 and found again like any other.
  TestSelect keyset_first({u"keyset_5.id", u"parcels.name"}, {u"keyset_5", u"parcels"});
  // A first id of -1 is a valid key, as the scan turns away just 0, the mark of a free slot.
  ASSERT_EQ(db_describe_cache_get_select_info(s.get(), keyset_first.get()), 0);
  auto* first = static_cast<_DB_DescribeEntry*>(s->describe_entry);
  ASSERT_EQ(db_describe_cache_get_select_info(s.get(), keyset_first.get()), 0);
  EXPECT_EQ(s->describe_entry, first);
  EXPECT_NE(slot_of(-1), nullptr);
  // Three successful calls gave two joins, because the repeated one was a hit.
  EXPECT_EQ(cache().joins, 2);

  TestSelect other({u"parcels.name", u"other.id"}, {u"parcels", u"other"});
  // db_desc_cache_verify_tables grants -1 to names starting with KEYSET_, in any case; this table
  // is neither registered nor so named, and the stream's former entry must not remain set.
  EXPECT_EQ(db_describe_cache_get_select_info(s.get(), other.get()), -1);
  EXPECT_EQ(s->describe_entry, nullptr);
  EXPECT_EQ(cache().joins, 2);
}

// One unregistered column makes add_item fail the whole entry, so the server describes name as
// well as extra.
TEST_F(DescribeCacheDb, ColumnsTheCacheCannotDescribeForAStreamAreDescribedByTheServer) {
  TestStream s(conn.get());
  _TZ_Registration reg{};
  const char16_t* names[] = {u"name", u"extra"};  // extra is a column of the table, not of the registry
  _DB_ColumnDefinition* defs = nullptr;
  ASSERT_EQ(DB_table_get_column_defs(conn.get(), s.get(), u"parcels", &reg, 2, names, &defs, nullptr), 0)
      << narrow(conn->xerr.message);
  EXPECT_EQ(defs[0].type, 5);
  EXPECT_EQ(defs[1].type, 2);
  // The caller owns the returned definitions and frees them as one block.
  std::free(defs);
  EXPECT_EQ(slot_of(7), nullptr);  // nothing cached for it
  const char16_t* missing[] = {u"name", u"nowhere"};
  EXPECT_EQ(DB_table_get_column_defs(conn.get(), s.get(), u"parcels", &reg, 2, missing, &defs, nullptr),
            TZE_ATTR_NOEXIST);
}

TEST(DescribeCacheLayerDb, TheRowIdItemOfAJoinIsTheLayersRowIdColumn) {
  InstanceDatabase db;
  LayerConnection conn(db);
  ASSERT_TRUE(conn.connected());
  ASSERT_EQ(install_instance(conn.get()), 0) << narrow(conn->xerr.message);
  // The layer row names the spatial reference by srid 1 and ties public.parcels to its shape
  // column. Both rows go in before the layer cache is created below.
  db.exec("INSERT INTO tze.spatial_references (srid, falsex, falsey, xyunits, falsez, zunits, falsem, munits, "
          "xycluster_tol, zcluster_tol, mcluster_tol, srtext, object_flags) VALUES "
          "(1, -400, -400, 1000000, -100000, 1000, -100000, 1000, 0.000001, -1, NULL, 'EPSG:4326', 1);"
          "CREATE TABLE public.parcels (objectid integer NOT NULL, shape geometry);"
          "CREATE TABLE public.owners (parcel_id integer, who text);"
          "INSERT INTO tze.layers (layer_id, description, database_name, owner, table_name, spatial_column, eflags, "
          "layer_mask, minx, miny, maxx, maxy, cdate, srid, base_layer_id) VALUES (1, 'parcels', "
          "lower(current_database()), 'public', 'parcels', 'shape', 16, 0, 0, 0, 10, 10, 1000, 1, 0)");
  TZS_wstrcpy(conn->current_user, u"public");
  TestRegistry registry;
  registry.add(u"parcels", 7, kSystemRowIds | TZ_REG_LAYER, {{u"objectid", 2, 10, 0x3}, {u"shape", 8, 0, 0x4}},
               u"public");
  registry.add(u"owners", 8, 0, {{u"parcel_id", 2, 10, 0x4}, {u"who", 13, 0, 0x4}}, u"public");
  registry.Attach(conn.get());
  ASSERT_EQ(db_layers_cache_create(conn.get(), 3), 0);
  _DB_DescribeCache& cache = conn->describe_cache;
  cache.conn = conn.get();
  cache.owner = conn->current_user;
  ASSERT_EQ(db_describe_cache_init(&cache), 0);

  TestSelect join({u"TZ_ROW_ID", u"owners.who"}, {u"parcels", u"owners"});
  const int ids[] = {7, 8};
  _DB_DescribeEntry* e = nullptr;
  ASSERT_EQ(db_describe_cache_scan(&cache, ids, join.get(), 0, &e), 0) << narrow(conn->xerr.message);
  // The server has no column tz_row_id: it described the layer's row-id column under the item's name.
  EXPECT_EQ(narrow(e->columns[0].name), "tz_row_id");
  EXPECT_EQ(e->columns[0].type, 2);

  char16_t out[DB_DESCRIBE_ROWID_ITEM_LEN] = {0};
  ASSERT_EQ(db_check_desc_column_name(&cache, join.get(), u"tz_row_id", out), 0);
  // The replacement carries its own alias, so the described column keeps the item's name.
  // server_item puts this text into the select unchanged.
  EXPECT_EQ(narrow(out), "\"public\".\"parcels\".\"objectid\" \"tz_row_id\" ");
  // Cleared so that the next check can show nothing was written: an empty result tells server_item
  // to build the item itself.
  out[0] = 0;
  EXPECT_EQ(db_check_desc_column_name(&cache, join.get(), u"owners.who", out), 0);
  EXPECT_EQ(out[0], 0);
  // Neither table is a layer, so there is no row-id column to put in place of the item and the
  // call reports an error.
  TestSelect no_layer({u"tz_row_id", u"who"}, {u"owners", u"owners"});
  EXPECT_EQ(db_check_desc_column_name(&cache, no_layer.get(), u"tz_row_id", out), TZE_INVALID_ROWID_COLUMN);

  LogCapture log;
  db_describe_cache_free(&cache, &log.log, 1);
  db_free_layers_cache(conn.get());
}

}  // namespace
