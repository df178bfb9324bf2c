// xml_id_ranges_dbtest.cpp: XML document ids handed out one at a time from a cached block, given back on an XML
// stamp touch, the count 0 and reset cases, and the generator's restart past the document table's ids.
#include "schema/xml_id_ranges.h"

#include <gtest/gtest.h>

#include <string>

#include "core/xml_column_cache.h"
#include "core/fixed_text.h"
#include "schema/id_generators.h"
#include "schema/id_ranges.h"
#include "schema/registration_lookup.h"
#include "schema/stamps.h"
#include "test_connection.h"
#include "test_instance.h"
#include "testdb.h"
#include "tze/tze_errors.h"
#include "tze/tze_string.h"

using namespace pelmar::testing;

namespace {

constexpr int kBodyIndex = 11;  // the column id of docs.body: its generator kind is 1011

// Callback adapter: the untyped server pointer must be the connection that SetUp stored in
// callbacks.server.
int registration_by_name(void* server, const char16_t* table, _TZ_Registration* reg) {
  return DBS_registration_get_by_name(static_cast<_DB_InstanceRecord*>(server), table, reg);
}

// Gives each test a fresh table docs with one XML column, seen through two connections to the same
// database. The handles ha and hb keep separate id caches but draw on one generator.
class XmlIdRanges : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(a.connected());
    ASSERT_TRUE(b.connected());
    ASSERT_EQ(install_instance(a.get()), 0) << a.log();
    me = pg_settings().user;
    for (LayerConnection* c : {&a, &b}) {
      // Each connection becomes its own callback server, so name lookups run on the connection
      // that asked.
      db_put_fixed_text((*c)->current_user, u16(me));
      (*c)->callbacks.server = c->get();
      (*c)->callbacks.registration_get_by_name = registration_by_name;
    }
    // The XML column's minimum is 7 while its generator is created at 1, so the reset test can
    // tell a restart at the minimum from a restart at 1.
    db.exec("CREATE SCHEMA IF NOT EXISTS \"" + me + "\"; "
            "CREATE TABLE \"" + me + "\".docs (objectid integer, body integer); "
            "INSERT INTO tze.table_registry (registration_id, database_name, owner, table_name, rowid_column, "
            "object_flags, registration_date, minimum_id) VALUES (1, '" + db.name() + "', '" + me +
            "', 'docs', 'objectid', " + std::to_string(0x2000) + ", 0, 1); "
            "CREATE TABLE IF NOT EXISTS tze.tze_xml_columns (column_id integer, registration_id integer, "
            "column_name varchar(32), index_id integer, minimum_id integer, config_keyword varchar(32), "
            "xflags integer); "
            "INSERT INTO tze.tze_xml_columns VALUES (" + std::to_string(kBodyIndex) + ", 1, 'body', NULL, 7, "
            "'DEFAULTS', 0)");
    ASSERT_EQ(DBS_registration_get_by_id(a.get(), 1, &reg), 0) << a.log();
    // Needs reg, so it follows the registration lookup; the tests then start from id 1.
    ASSERT_EQ(DBS_generator_create(a.get(), DBS_GENERATOR_XML_BASE + kBodyIndex, &reg, 1), 0) << a.log();
    ASSERT_EQ(SM_server_open(a.get(), db.name().c_str(), nullptr, 1, 0, 0, nullptr, &ha, a->errlog), 0) << a.log();
    ASSERT_EQ(SM_server_open(b.get(), db.name().c_str(), nullptr, 1, 0, 0, nullptr, &hb, b->errlog), 0) << b.log();
  }
  void TearDown() override {
    // The handles were opened on these connections, so they close before the lookups and XML cache
    // of the connections are released.
    SM_server_close(ha);
    SM_server_close(hb);
    for (LayerConnection* c : {&a, &b}) {
      db_registration_lookup_release(c->get());
      db_xml_cache_free(c->get());
    }
  }
  // The generator's next document id (a peek: nothing is taken).
  int next_id() {
    char16_t routine[DBS_GENERATOR_NAME_LEN];
    std::u16string o = u16(me);
    db_make_generator_get_range_name(nullptr, o.c_str(), 1, routine);
    int first = 0, number = 0;
    // A count of 0 reports the next id without moving the generator.
    EXPECT_EQ(DBS_generator_get_range(a.get(), DBS_GENERATOR_XML_BASE + kBodyIndex, routine, 0, &first, &number), 0)
        << a.log();
    return first;
  }
  InstanceDatabase db;
  LayerConnection a{db}, b{db};
  std::string me;
  _TZ_Registration reg{};
  _SM_ServerHandle* ha = nullptr;
  _SM_ServerHandle* hb = nullptr;
};

TEST_F(XmlIdRanges, SingleIdsComeFromOneBlockThatATouchGivesBack) {
  // Alternating the case proves that both spellings use one entry; with separate entries the
  // second call would give 401 instead of 2.
  for (int i = 1; i <= 10; ++i) EXPECT_EQ(SM_xml_get_id_range(ha, 1, i % 2 ? u"body" : u"BODY", 1), i) << a.log();
  EXPECT_EQ(next_id(), 401);
  // The other handle cannot see the block cached by ha, so it takes the next one from the
  // generator.
  EXPECT_EQ(SM_xml_get_id_range(hb, 1, u"body", 1), 401) << b.log();
  ASSERT_NE(ha->xml_ids, nullptr);
  // A block of 400 less the ten ids handed out.
  EXPECT_EQ(ha->xml_ids->remaining, 390);

  ASSERT_EQ(SM_xml_touch(ha), 0) << a.log();
  EXPECT_EQ(ha->xml_ids, nullptr);
  // The rest given back is handed out again before the generator grows.
  EXPECT_EQ(SM_xml_get_id_range(ha, 1, u"body", 1), 11) << a.log();
  EXPECT_EQ(SM_xml_get_id_range(ha, 1, u"body", 1), 12);
}

TEST_F(XmlIdRanges, CountZeroCachesNothingAndANegativeCountRestartsAtOne) {
  // The call returns 1 but uses up the whole block, which is why the next call gets 401.
  EXPECT_EQ(SM_xml_get_id_range(ha, 1, u"body", 0), 1) << a.log();
  EXPECT_EQ(ha->xml_ids, nullptr);
  EXPECT_EQ(SM_xml_get_id_range(ha, 1, u"body", 1), 401);
  EXPECT_EQ(SM_xml_get_id_range(ha, 1, u"body", 1), 402);

  // The 0 is a status, not an id. The entry stays in the list with nothing remaining, and the next
  // call refills it.
  EXPECT_EQ(SM_xml_get_id_range(ha, 1, u"body", -1), 0) << a.log();
  ASSERT_NE(ha->xml_ids, nullptr);
  EXPECT_EQ(ha->xml_ids->remaining, 0);
  EXPECT_EQ(next_id(), 1);
  EXPECT_EQ(SM_xml_get_id_range(ha, 1, u"body", 1), 1);

  // Two different failures: column "title" has no XML column row, while registration 99 already
  // fails at the registration lookup.
  EXPECT_EQ(SM_xml_get_id_range(ha, 1, u"title", 1), TZE_NO_XML_COLUMN);
  EXPECT_EQ(SM_xml_get_id_range(ha, 99, u"body", 1), TZE_TABLE_NOREGISTERED);
}

TEST_F(XmlIdRanges, SetIdStartRestartsPastTheDocumentTable) {
  const std::string documents = "\"" + me + "\".tze_xml_doc" + std::to_string(kBodyIndex);
  // Without a document table the highest id cannot be read, and the call ends before the generator
  // is deleted; the next id is therefore still 1.
  EXPECT_EQ(SM_xml_set_id_start(ha, &reg, u"body", kBodyIndex, 5), TZE_TABLE_NOEXIST);

  db.exec("CREATE TABLE " + documents + " (tze_xml_id integer); INSERT INTO " + documents + " VALUES (3), (57)");
  EXPECT_EQ(SM_xml_get_id_range(ha, 1, u"body", 1), 1) << a.log();
  // The other spelling must find the entry cached under "body", or the next call would return 2.
  // The requested 5 gives way to 57 + 1.
  ASSERT_EQ(SM_xml_set_id_start(ha, &reg, u"BODY", kBodyIndex, 5), 0) << a.log();
  // The cached rest was dropped, not handed out: the next id comes past the highest document.
  EXPECT_EQ(SM_xml_get_id_range(ha, 1, u"body", 1), 58) << a.log();

  // 100 lies past the highest document 57, so it is used as it is.
  ASSERT_EQ(SM_xml_set_id_start(ha, &reg, u"body", kBodyIndex, 100), 0) << a.log();
  EXPECT_EQ(next_id(), 100);
}

TEST_F(XmlIdRanges, ResetOfTheRegistrationRestartsAtTheColumnsMinimum) {
  EXPECT_EQ(SM_xml_get_id_range(ha, 1, u"body", 1), 1) << a.log();
  // Resetting the table's ids must reach its XML columns too: a surviving cache entry would give
  // 2, and the restarted generator gives 7.
  ASSERT_EQ(SM_reset_ids(ha, u"docs", &reg), 0) << a.log();
  // The cached document ids were dropped, not handed out.
  EXPECT_EQ(SM_xml_get_id_range(ha, 1, u"body", 1), 7) << a.log();
}

}  // namespace
