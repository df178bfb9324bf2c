// registration_lookup_dbtest.cpp: registry reads by id and by name, and the shared-state handle's
// registration cache: hits, staleness after another connection's change, read-modify-write. (The lists
// are tested beside versions/registration_lists.cpp.)
#include "schema/registration_lookup.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include <cstring>
#include <string>

#include "schema/id_generators.h"
#include "schema/shared_state.h"
#include "schema/sql_templates.h"
#include "schema/stamps.h"
#include "schema/system_tables.h"
#include "schema_dbtest.h"
#include "test_connection.h"
#include "test_instance.h"
#include "tze/tze_string.h"

using namespace pelmar::testing;

namespace {

class RegistrationLookup : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(a.connected());
    ASSERT_TRUE(b.connected());
    install_whole_instance(a.get());
    ASSERT_EQ(SM_server_open(a.get(), db.name().c_str(), nullptr, 1, 0, 0, nullptr, &ha, a->errlog), 0) << a.log();
    ASSERT_EQ(SM_server_open(b.get(), db.name().c_str(), nullptr, 1, 0, 0, nullptr, &hb, b->errlog), 0) << b.log();
    add_three_registrations(db);
  }
  void TearDown() override {
    SM_server_close(ha);
    SM_server_close(hb);
    db_registration_lookup_release(a.get());
    db_registration_lookup_release(b.get());
  }
  InstanceDatabase db;
  LayerConnection a{db}, b{db};
  _SM_ServerHandle* ha = nullptr;
  _SM_ServerHandle* hb = nullptr;
};

TEST_F(RegistrationLookup, ReadsByIdAndByName) {
  _TZ_Registration r;
  ASSERT_EQ(DBS_registration_get_by_id(a.get(), 1, &r), 0);
  EXPECT_EQ(narrow(r.table_name), "roads");
  EXPECT_EQ(r.minimum_id, 1);  // NULL minimum id
  EXPECT_EQ(DBS_registration_get_by_id(a.get(), 42, &r), -220);

  // The owner is compared in lower case; a quote in a name is bound, not spliced.
  ASSERT_EQ(DBS_registration_get_by_name(a.get(), u"ALICE.o'brien", &r), 0);
  EXPECT_EQ(r.registration_id, 2);
  EXPECT_EQ(DBS_registration_get_by_name(a.get(), u"alice.x' OR '1'='1", &r), -220);
  std::u16string qualified = u16(db.name()) + u":bob.parcels";
  ASSERT_EQ(DBS_registration_get_by_name(a.get(), qualified.c_str(), &r), 0);
  EXPECT_EQ(r.registration_id, 3);
}

TEST_F(RegistrationLookup, RegisteredColumnsOfATableInNameOrder) {
  db.exec("INSERT INTO tze.column_registry (database_name, table_name, owner, column_name, tze_type, column_size, "
          "decimal_digits, description, object_flags, object_id) VALUES "
          "('" + db.name() + "', 'roads', 'alice', 'shape', 8, NULL, NULL, NULL, 4, 1), "
          "('" + db.name() + "', 'roads', 'alice', 'objectid', 2, 4, 0, 'id', 3, NULL), "
          "('" + db.name() + "', 'parcels', 'bob', 'area', 4, 8, 2, NULL, 0, NULL)");
  _TZ_Registration r;
  ASSERT_EQ(DBS_registration_get_by_id(a.get(), 1, &r), 0);
  _TZ_RegisteredColumn* list = nullptr;
  int count = -1;
  ASSERT_EQ(DBS_registered_column_get_list(a.get(), &r, &list, &count), 0) << a.log();
  ASSERT_EQ(count, 2);
  EXPECT_EQ(narrow(list[0].column_name), "objectid");
  EXPECT_EQ(list[0].column_type, 2);
  EXPECT_EQ(list[0].column_size, 4);
  EXPECT_EQ(list[0].object_flags, 3);
  EXPECT_EQ(narrow(list[0].description), "id");
  EXPECT_EQ(narrow(list[1].column_name), "shape");
  EXPECT_EQ(list[1].column_size, 0);  // NULL
  EXPECT_EQ(list[1].object_id, 1);
  EXPECT_EQ(narrow(list[1].table_name), "roads");
  std::free(list);
  // A registered table without registered columns: none, and no list.
  ASSERT_EQ(DBS_registration_get_by_id(a.get(), 2, &r), 0);
  ASSERT_EQ(DBS_registered_column_get_list(a.get(), &r, &list, &count), 0);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(list, nullptr);
}

TEST_F(RegistrationLookup, RegisteredColumnsOfAnExistingTableComeInItsColumnOrder) {
  db.exec("CREATE SCHEMA alice; CREATE TABLE alice.roads (shape integer, objectid integer, zone integer)");
  db.exec("INSERT INTO tze.column_registry (database_name, table_name, owner, column_name, tze_type, object_flags) "
          "VALUES ('" + db.name() + "', 'roads', 'alice', 'objectid', 2, 3), ('" + db.name() + "', 'roads', "
          "'alice', 'shape', 8, 4), ('" + db.name() + "', 'roads', 'alice', 'gone', 2, 4), ('" + db.name() +
          "', 'roads', 'alice', 'zone', 2, 4)");
  _TZ_Registration r;
  ASSERT_EQ(DBS_registration_get_by_id(a.get(), 1, &r), 0);
  _TZ_RegisteredColumn* list = nullptr;
  int count = 0;
  ASSERT_EQ(DBS_registered_column_get_list(a.get(), &r, &list, &count), 0) << a.log();
  std::string order;
  for (int i = 0; i < count; ++i) order += narrow(list[i].column_name) + " ";
  EXPECT_EQ(order, "shape objectid zone gone ");  // a column the table lost goes last
  std::free(list);
}

TEST_F(RegistrationLookup, CachedUntilAnotherConnectionTouchesTheRegistrations) {
  std::u16string dbname = u16(db.name());
  _TZ_Registration r;
  ASSERT_EQ(SM_registration_find(ha, dbname.c_str(), u"alice", u"roads", &r), 0);
  EXPECT_EQ(r.permissions, int(SM_registration_time_last_modified(ha, 0)));
  ASSERT_EQ(SM_shared_registration_get(ha, 3, &r), 0);

  // A change made behind the stamps' back is not seen: both lookups answer from the cache.
  db.exec("UPDATE tze.table_registry SET description = 'changed'");
  ASSERT_EQ(SM_registration_find(ha, dbname.c_str(), u"alice", u"roads", &r), 0);
  EXPECT_EQ(narrow(r.description), "d");
  ASSERT_EQ(SM_shared_registration_get(ha, 3, &r), 0);
  EXPECT_EQ(narrow(r.description), "d");

  // Another connection's change moves the stamp; the next lookup here reads the table again.
  ASSERT_EQ(SM_shared_registration_touch(hb, 0), 0);
  ASSERT_EQ(SM_registration_find(ha, dbname.c_str(), u"alice", u"roads", &r), 0);
  EXPECT_EQ(narrow(r.description), "changed");
  ASSERT_EQ(SM_shared_registration_get(ha, 3, &r), 0);
  EXPECT_EQ(narrow(r.description), "changed");

  db.exec("DELETE FROM tze.table_registry WHERE registration_id = 1");
  ASSERT_EQ(SM_shared_registration_touch(hb, 0), 0);
  EXPECT_EQ(SM_registration_find(ha, dbname.c_str(), u"alice", u"roads", &r), -220);
}

// Names follow one rule: a bare owner or table in another case is the same name (one cache entry); between
// double quotes it is exactly the name inside, another owner here.
TEST_F(RegistrationLookup, NamesInAnotherCaseFollowTheNameRule) {
  std::u16string dbname = u16(db.name());
  _TZ_Registration r;
  ASSERT_EQ(SM_registration_find(ha, dbname.c_str(), u"alice", u"roads", &r), 0);
  ASSERT_EQ(SM_registration_find(ha, dbname.c_str(), u"ALICE", u"ROADS", &r), 0);
  EXPECT_EQ(r.registration_id, 1);
  EXPECT_EQ(SM_registration_find(ha, dbname.c_str(), u"\"ALICE\"", u"roads", &r), -220);
  int entries = 0;
  for (_SM_RegistrationCacheEntry* e = ha->registrations; e != nullptr; e = e->next) ++entries;
  EXPECT_EQ(entries, 1);
}

TEST_F(RegistrationLookup, OperateWritesOnlyAChangedRecord) {
  struct Case {
    int callback_result;
    int new_flags;
    int expected;
  } cases[] = {{-77, 0x4 | 0x8, -77}, {0, 0x4, 0}};
  for (const Case& c : cases) {
    auto cb = [](void* arg, _TZ_Registration* reg, int* minimum_id) {
      const Case* k = static_cast<const Case*>(arg);
      reg->object_flags = k->new_flags;
      *minimum_id = reg->minimum_id;
      return k->callback_result;
    };
    time_t before = SM_registration_time_last_modified(hb, 0);
    EXPECT_EQ(SM_shared_registration_operate(ha, 1, cb, const_cast<Case*>(&c)), c.expected);
    // Neither a refused nor an unchanged record stamps the registrations.
    EXPECT_EQ(SM_registration_time_last_modified(hb, 0), before);
  }
}

}  // namespace
