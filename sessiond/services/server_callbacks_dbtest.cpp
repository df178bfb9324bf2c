// server_callbacks_dbtest.cpp: the database layer's view of the session: a filled SV_CallbackRecord
// answering registrations, process records and layer stamps, and the clean-up after a rollback.
#include "services/server_callbacks.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "schema/id_generators.h"
#include "schema/process_info.h"
#include "schema/shared_state.h"
#include "schema/sql_templates.h"
#include "schema/stamps.h"
#include "schema/system_tables.h"
#include "services/registration_cache.h"
#include "test_connection.h"

using pelmar::testing::LayerConnection;
using pelmar::testing::narrow;
using pelmar::testing::TestDatabase;

namespace {

// Runs against a real database and a real shared state. The tests call the entries through the
// filled record, so a slot wired to the wrong function shows up as well as a wrong answer.
class ServerCallbacks : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(conn.connected());
    _DB_InstanceRecord* c = conn.get();
    // The order matters: the schema has to exist before the registry tables and the templates that
    // put their tables into it.
    ASSERT_EQ(db_schema_ensure_tze(c), 0);
    ASSERT_EQ(DB_instance_registry_table_create(c, nullptr), 0);
    ASSERT_EQ(DB_instance_column_registry_table_create(c, nullptr), 0);
    ASSERT_EQ(SM_master_init(c), 0);
    for (const char* t : {"errors", "writer_support", "registration", "pinfo", "id_generators", "stamps"})
      ASSERT_EQ(db_sql_template_run(c, t, nullptr), 0) << t << ": " << narrow(c->xerr.message);
    // Zero means that the sequence exists, so it is created only on a nonzero answer.
    if (DBS_sequence_exists(c, "tze.connection_id_generator") != 0) {
      ASSERT_EQ(DBS_sequence_create(c, "tze.connection_id_generator", 1, 1, 2147483647, 1, 1), 0);
    }
    // The quote in the table name checks that the name survives both the lookup by name and the
    // reading of the row. It is doubled only inside the SQL literal of the insert.
    db.exec("CREATE SCHEMA alice; CREATE TABLE alice.\"o'k\" (id integer)");
    db.exec("INSERT INTO tze.table_registry (registration_id, database_name, owner, table_name, object_flags, "
            "registration_date) VALUES (4, '" + db.name() + "', 'alice', 'o''k', 0, 0)");
    // The connection and client release are set before registry_create receives the session, and
    // the tze_id is taken from the opened handle because the process record is added under it.
    info.conn = c;
    info.client_release = 92011;
    ASSERT_EQ(SM_server_open(c, db.name().c_str(), nullptr, 1, 0, 0, nullptr, &info.shared, c->errlog), 0);
    info.tze_id = info.shared->tze_id;
    ASSERT_EQ(SM_pinfo_add(info.shared, info.tze_id, "sys", "node", 1, 0), 0) << conn.log();
    ASSERT_EQ(registry_create(&info, &info.registry), 0);
    sv_fill_callbacks(&record, &info);
  }
  // The two std::free calls release what a test that stopped halfway left behind. After a
  // completed clean-up both pointers are null, which std::free accepts.
  void TearDown() override {
    registry_free(info.registry);
    SM_server_close(info.shared);
    std::free(info.mv_modified_bitmap);
    std::free(info.transaction_items);
    db_registry_release(conn.get());
  }
  TestDatabase db;
  // Declared after db, from which it is built, and so destroyed before it: the connection is
  // closed while the database object still exists.
  LayerConnection conn{db};
  srvr_info info{};
  SV_CallbackRecord record{};
};

TEST_F(ServerCallbacks, RegistrationsThroughTheRecord) {
  ASSERT_EQ(record.server, &info);
  _TZ_Registration r;
  // A leftover id, to show that the lookup replaces it with 4.
  r.registration_id = 99;
  ASSERT_EQ(record.registration_get_by_name(record.server, u"alice.o'k", &r), 0);
  EXPECT_EQ(r.registration_id, 4);
  EXPECT_EQ(r.permissions, 30);
  ASSERT_EQ(record.registration_get_by_id(record.server, 4, &r), 0);
  EXPECT_EQ(narrow(r.table_name), "o'k");

  EXPECT_EQ(record.registration_get_by_name(record.server, u"alice.missing", &r), -220);
  EXPECT_EQ(record.registration_get_by_id(record.server, 0, &r), -219);
  EXPECT_EQ(record.registration_get_by_name(record.server, nullptr, &r), -66);
  EXPECT_EQ(record.registration_get_by_id(record.server, 4, nullptr), -66);
  // Put back at the end because TearDown frees the cache through this pointer.
  srvr_registry* kept = info.registry;
  info.registry = nullptr;  // a session without a cache
  EXPECT_EQ(record.registration_get_by_name(record.server, u"alice.o'k", &r), -66);
  info.registry = kept;
}

TEST_F(ServerCallbacks, ProcessRecordsLayerStampsAndRollbackCleanup) {
  _SM_PinfoRecord* p = nullptr;
  EXPECT_EQ(record.proc_info_get_ours(record.server, nullptr), -66);
  // No connection has this negative id, so the lookup fails and p has to stay null.
  EXPECT_EQ(record.proc_info_get_by_id(record.server, -12345, &p), -1);
  EXPECT_EQ(p, nullptr);
  ASSERT_EQ(record.proc_info_get_ours(record.server, &p), 0);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p, SM_pinfo_find(info.shared, info.tze_id));
  EXPECT_EQ(std::string(p->sysname), "sys");
  _SM_PinfoRecord* by_id = nullptr;
  ASSERT_EQ(record.proc_info_get_by_id(record.server, info.tze_id, &by_id), 0);
  EXPECT_NE(by_id, nullptr);

  EXPECT_EQ(record.layer_get_time_of_last_DDL(record.server, 1, conn.get()),
            SM_layer_get_time_last_modified(info.shared, 1));
  ASSERT_NE(record.rastercolumn_get_time_of_last_DDL, nullptr);
  const time_t rasters = record.rastercolumn_get_time_of_last_DDL(record.server);
  ASSERT_EQ(SM_rastercolumn_touch(info.shared, 0), 0);
  // Strictly greater, not equal: the touch must move the stamp forward even when both reads fall
  // within the same second.
  EXPECT_GT(record.rastercolumn_get_time_of_last_DDL(record.server), rasters);

  // Both buffers come from the malloc family because the clean-up releases them with std::free.
  info.mv_modified_bitmap = static_cast<uint64_t*>(std::calloc(4, sizeof(uint64_t)));
  info.mv_modified_words = 4;
  info.mv_modified_state_id = 17;
  info.transaction_items = std::malloc(64);
  info.transaction_item_count = 3;
  info.transaction_item_capacity = 8;
  EXPECT_EQ(record.rollback_cleanup(record.server), &info);
  EXPECT_EQ(info.mv_modified_bitmap, nullptr);
  EXPECT_EQ(info.mv_modified_state_id, -1);
  EXPECT_EQ(info.transaction_items, nullptr);
  EXPECT_EQ(info.transaction_item_count, 0);
  EXPECT_EQ(info.transaction_item_capacity, 0);
  // The answer is the count passed in, and the list pointer is not looked at, so null will do.
  EXPECT_EQ(record.registered_column_free_list(5, nullptr), 5);
}

}  // namespace
