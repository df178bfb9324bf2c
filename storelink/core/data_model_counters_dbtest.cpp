// data_model_counters_dbtest.cpp: the data-model counter reads on a real connection: missing table and row,
// the name upper-cased in place, a list longer than one fetch batch, and both reads held on their cursor
// slots (prepared once, counted at close).
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "core/cursor_cache.h"
#include "core/layer_cache.h"
#include "test_connection.h"
#include "tze/tze_errors.h"

using namespace pelmar::testing;

TEST(DataModelCountersDb, ReadsAreHeldAndCountedAtClose) {
  TestDatabase db;
  LayerConnection conn(db);
  ASSERT_TRUE(conn.connected());
  ASSERT_EQ(db_cache_init(conn.get()), 0);
  PrepareCounter counter(conn.get());
  _DB_TableStampEntry* list = nullptr;
  int count = -1;
  char16_t name[160] = u"parcels";
  int value = 0;
  EXPECT_EQ(DB_kdstable_get_timestamp(conn.get(), name, &value), TZE_TABLE_NOEXIST);
  EXPECT_EQ(DB_kdstable_get_timestamp_list(conn.get(), &list, &count), TZE_TABLE_NOEXIST);
  EXPECT_EQ(list, nullptr);

  db.exec("CREATE SCHEMA tze; CREATE TABLE tze.kds_tables_last_modified (table_name varchar(160), "
          "last_modified_count integer);"
          "INSERT INTO tze.kds_tables_last_modified SELECT 'T' || g, g FROM generate_series(1, 250) g;"
          "INSERT INTO tze.kds_tables_last_modified VALUES ('PARCELS', 4)");
  ASSERT_EQ(DB_kdstable_get_timestamp_list(conn.get(), &list, &count), 0) << conn.log();
  ASSERT_EQ(count, 251);  // three batches: 100, 100, 51
  int parcels = -1;
  long sum = 0;
  for (int i = 0; i < count; ++i) {
    if (narrow(list[i].table_name) == "PARCELS") parcels = list[i].count;
    sum += list[i].count;
  }
  EXPECT_EQ(parcels, 4);
  EXPECT_EQ(sum, 250L * 251 / 2 + 4);  // every row once, none repeated across the batches

  ASSERT_EQ(DB_kdstable_get_timestamp(conn.get(), name, &value), 0) << conn.log();
  EXPECT_EQ(value, 4);
  EXPECT_EQ(narrow(name), "PARCELS");  // upper-cased in place
  char16_t missing[160] = u"none";
  EXPECT_EQ(DB_kdstable_get_timestamp(conn.get(), missing, &value), TZE_TABLE_NOEXIST);
  char16_t again[160] = u"t17";
  ASSERT_EQ(DB_kdstable_get_timestamp(conn.get(), again, &value), 0);
  EXPECT_EQ(value, 17);
  ASSERT_EQ(DB_kdstable_get_timestamp_list(conn.get(), &list, &count), 0);
  EXPECT_EQ(count, 251);
  std::free(list);
  EXPECT_EQ(counter.prepares(), 2);  // one per read, at its first use
  EXPECT_EQ(conn->cursor_cache->held[DB_HC_KDS_TLM_BY_NAME].use_count, 4);
  EXPECT_EQ(conn->cursor_cache->cursors_used, 2);

  conn.clear_log();
  db_cache_free(conn.get(), 1);
  const std::string& log = conn.log();
  EXPECT_NE(log.find("Cached TZE.KDS_tables_last_modified (Name) Query Hits: 4"), std::string::npos) << log;
  EXPECT_NE(log.find("Cached TZE.KDS_tables_last_modified (List) Query Hits: 3"), std::string::npos) << log;
}
