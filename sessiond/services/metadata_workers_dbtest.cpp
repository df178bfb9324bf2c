// metadata_workers_dbtest.cpp: the locator and metadata workers on a session's server record: the read-only answer
// before anything, a locator removed from two tables clearing both locator flags, and record ids that name another
// object's row reaching nothing; the service start's stamp of the layer catalogue.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>

#include "services/layers.h"
#include "services/metadata_workers.h"
#include "services/registration_cache.h"
#include "services/registration_changes.h"
#include "services/table_objects.h"
#include "services/tables.h"
#include "test_worker_session.h"
#include "tze/tze_bitmap.h"
#include "tze/tze_channel.h"
#include "tze/tze_errors.h"
#include "tze/tze_string.h"

using namespace pelmar::testing;

namespace {

// Runs the locator and metadata workers against a real database, with two registered tables, roads
// and parcels, prepared for each test. The tests call the workers through the session's server
// record and then check the outcome by plain SQL or through the registration cache. They cover
// refusal in read-only mode, the removal of a shared locator, record ids that point at another
// object's row, and the layer catalogue stamp at service start.
class MetadataWorkers : public WorkerDb {
 protected:
  void SetUp() override {
    WorkerDb::SetUp();
    db.exec("CREATE TABLE " + schema() + ".roads (id integer); CREATE TABLE " + schema() + ".parcels (id integer)");
    for (const char16_t* table : {u"roads", u"parcels"}) {
      _TZ_Registration r{};
      TZS_wstrcpy(r.table_name, table);
      r.minimum_id = 1;
      ASSERT_EQ(registration_create(s->cache(), &r), 0) << s->why();
    }
  }
  std::string one(const std::string& sql) {
    auto rows = db.query(sql);
    return rows.empty() ? "<none>" : rows[0];
  }
  // Reads through the session's registration cache, so the flag tests also notice a cached
  // registration that was not brought up to date.
  int flags(const char16_t* table) {
    _TZ_Registration r{};
    EXPECT_EQ(registration_get_by_name(s->cache(), table, &r), 0);
    return r.object_flags;
  }
  static _TZ_MetadataRecord row(const char16_t* object, const char16_t* property) {
    _TZ_MetadataRecord r{};
    TZS_wstrcpy(r.object_name, object);
    TZS_wstrcpy(r.property, property);
    TZS_wstrcpy(r.value, u"v");
    return r;
  }
};

TEST_F(MetadataWorkers, WritersAnswerTheReadOnlyCodeBeforeAnything) {
  _TZ_LocatorRecord loc{};
  TZS_wstrcpy(loc.name, u"streets");
  _TZ_MetadataRecord rec = row(u"roads", u"p");
  const int32_t id = 1;
  // The calls are stored as functions so that they run later, after the read-only setting is
  // switched on. They capture loc, rec and id by reference, and those must live until the loop is
  // done.
  const struct {
    const char* what;
    std::function<int()> call;
  } cases[] = {
      {"locator create", [&] { return locator_create(s->get(), &loc); }},
      {"locator alter", [&] { return locator_alter(s->get(), &loc); }},
      {"locator remove", [&] { return locator_remove(s->get(), 1); }},
      {"table add", [&] { return table_metadata_add(s->get(), u"roads", 1, &rec); }},
      {"table alter", [&] { return table_metadata_alter(s->get(), u"roads", 1, &rec); }},
      {"table remove", [&] { return table_metadata_remove(s->get(), u"roads", 1, &id); }},
      {"table remove where", [&] { return table_metadata_remove_where(s->get(), u"roads", u""); }},
      {"instance add", [&] { return connection_instance_metadata_add(s->get(), 1, &rec); }},
      {"instance alter", [&] { return connection_instance_metadata_alter(s->get(), 1, &rec); }},
      {"instance remove", [&] { return connection_instance_metadata_remove(s->get(), 1, &id); }},
      {"table add locator", [&] { return table_add_locator(s->get(), u"roads", &loc); }},
  };
  s->get()->read_only = 1;
  // The code is chosen by the test, so the workers must return the one in the server record. The
  // locator calls name ids that do not exist, and getting -1001 instead of "no such locator" shows
  // that the read-only check comes first.
  s->get()->read_only_code = -1001;
  for (const auto& c : cases) EXPECT_EQ(c.call(), -1001) << c.what;
  s->get()->read_only = 0;
  // The sum of both row counts must be 0: none of the refused calls stored a locator or a metadata
  // row.
  EXPECT_EQ(one("SELECT (SELECT count(*) FROM tze.metadata) + (SELECT count(*) "
                "FROM tze.locators)"),
            "0");
}

TEST_F(MetadataWorkers, RemovingALocatorOfTwoTablesClearsBothFlags) {
  _TZ_LocatorRecord loc{};
  TZS_wstrcpy(loc.name, u"streets");
  char16_t name[] = u"Locator.Style";
  char16_t value[] = u"US";
  char16_t* names[] = {name};
  char16_t* values[] = {value};
  loc.property_count = 1;
  loc.property_names = names;
  loc.property_values = values;
  ASSERT_EQ(locator_create(s->get(), &loc), 0) << s->why();
  ASSERT_GT(loc.locator_id, 0);
  EXPECT_EQ(std::u16string(loc.owner), u16(user()));
  // The link record carries only the id, which is enough to attach the existing locator to a
  // table.
  _TZ_LocatorRecord link{};
  link.locator_id = loc.locator_id;
  for (const char16_t* table : {u"roads", u"parcels"}) {
    ASSERT_EQ(table_add_locator(s->get(), table, &link), 0) << s->why();
    EXPECT_NE(flags(table) & TZ_REG_LOCATOR, 0);
  }
  // One link row per table is expected, so two tables give 2. The locator's own "Locator.Style"
  // row has another property name and is not counted.
  EXPECT_EQ(one("SELECT count(*) FROM tze.metadata WHERE property = 'Locator ID'"), "2");
  ASSERT_EQ(locator_remove(s->get(), loc.locator_id), 0) << s->why();
  for (const char16_t* table : {u"roads", u"parcels"}) EXPECT_EQ(flags(table) & TZ_REG_LOCATOR, 0);
  // Three rows existed before the removal, the style property and two links; 0 proves that all of
  // them went with the locator.
  EXPECT_EQ(one("SELECT count(*) FROM tze.metadata"), "0");
  // A second removal finds no stored locator and ends at the ownership lookup, before a
  // transaction is started.
  EXPECT_EQ(locator_remove(s->get(), loc.locator_id), TZE_LOCATOR_NOEXIST);
}

TEST_F(MetadataWorkers, RecordIdsOfAnotherObjectsRowsReachNothing) {
  // The object names are left empty on purpose, since table_metadata_add fills them in from the
  // registration.
  _TZ_MetadataRecord parcels = row(u"", u"area");
  _TZ_MetadataRecord roads = row(u"", u"length");
  ASSERT_EQ(table_metadata_add(s->get(), u"parcels", 1, &parcels), 0) << s->why();
  ASSERT_EQ(table_metadata_add(s->get(), u"roads", 1, &roads), 0) << s->why();
  ASSERT_GT(parcels.record_id, 0);
  EXPECT_NE(parcels.record_id, roads.record_id);
  // A record naming roads but carrying the parcels row's id is skipped by alter; removal by id spares it too.
  _TZ_MetadataRecord forged = parcels;
  TZS_wstrcpy(forged.object_name, u"roads");
  TZS_wstrcpy(forged.value, u"changed");
  // The result is 0 although nothing changes: the record passes the name test for roads, but the
  // stored row belongs to parcels and is skipped.
  EXPECT_EQ(table_metadata_alter(s->get(), u"roads", 1, &forged), 0) << s->why();
  EXPECT_EQ(table_metadata_remove(s->get(), u"roads", 1, &parcels.record_id), 0) << s->why();
  // The value of parcels must still be "v" and not "changed", and both rows must be present. The
  // parcels row comes first because its id was drawn first.
  EXPECT_EQ(one("SELECT string_agg(object_name || ':' || prop_value, ',' ORDER "
                "BY record_id) FROM tze.metadata"),
            "parcels:v,roads:v");

  // Listing reads every row of the table, and an empty table lists nothing.
  _TZ_MetadataRecord* list = nullptr;
  // Starts at -1 so that a count the worker failed to set cannot pass for a real one.
  int count = -1;
  ASSERT_EQ(table_metadata_get_list(s->get(), u"roads", &list, &count), 0) << s->why();
  ASSERT_EQ(count, 1);
  EXPECT_EQ(list[0].record_id, roads.record_id);
  std::free(list);
  ASSERT_EQ(table_metadata_remove_where(s->get(), u"roads", u"property = 'length'"), 0) << s->why();
  // The list variable still holds the freed address from the first listing, so the null check
  // below proves that the worker resets it for an empty result.
  ASSERT_EQ(table_metadata_get_list(s->get(), u"roads", &list, &count), 0);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(list, nullptr);
}

}  // namespace

// The service's start marks the layer catalogue modified once when layers exist and hands over their ids; with
// no layer it touches nothing.
TEST_F(MetadataWorkers, LayerOpsInitStampsTheLayerCatalogueWhenLayersExist) {
  auto layers_stamp = [&] { return one("SELECT time_last_modified FROM tze.tables_modified WHERE table_name = 'layers'"); };
  TZS_Bitmap* work = nullptr;
  // The stamp is kept as text and compared before and after; without layers the two must be
  // identical and no bitmap is handed out.
  const std::string before = layers_stamp();
  ASSERT_EQ(layer_ops_init(s->info.shared, s->get()->conn, &work), 0) << s->why();
  EXPECT_EQ(work, nullptr);
  EXPECT_EQ(layers_stamp(), before);

  const _DB_ColumnDefinition cols[] = {worker_column(u"id", 2)};
  ASSERT_EQ(table_create(s->get(), u"pts", 1, cols, u""), 0) << s->log;
  WorkerLayerDef def(u"pts");
  ASSERT_EQ(layer_create(s->get(), &def.rec, 0, 0), 0) << s->why();
  // The id is read from the catalogue itself, so the bitmap is checked against what was stored and
  // not against what layer_create reported.
  const int id = std::stoi(one("SELECT layer_id FROM tze.layers WHERE table_name = 'pts'"));
  const std::string created = layers_stamp();
  ASSERT_EQ(layer_ops_init(s->info.shared, s->get()->conn, &work), 0) << s->why();
  ASSERT_NE(work, nullptr);
  // Bits count from 0 while layer ids count from 1, so layer 1 is bit 0. The next check searches
  // from bit 0 and must land on this same bit, which rules out a lower id being marked.
  EXPECT_TRUE(TZS_Bitmap_Test(work, id - 1));
  EXPECT_EQ(TZS_Bitmap_Next_Set(work, 0), id - 1);
  EXPECT_GT(layers_stamp(), created);
  // The bitmap belongs to the caller, so the test destroys it after the last look at it.
  TZS_Bitmap_Destroy(work);

  // A missing shared handle must be answered with an error code, even though the connection is
  // valid.
  EXPECT_EQ(layer_ops_init(nullptr, s->get()->conn, &work), TZE_INVALID_POINTER);
}
