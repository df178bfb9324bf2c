// layers_dbtest.cpp: the layer workers over a real instance: what a creation stores (keyword, empty extents,
// precision), removal refused to other users and while a stream uses the layer, alterations that may not
// happen, feature ids after a new minimum id, and the extent rewrite of closing streams.
#include "services/layers.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "core/db_stream.h"
#include "core/layer_coordref.h"
#include "schema/id_ranges.h"
#include "server/streams.h"
#include "services/rowid_ranges.h"
#include "services/tables.h"
#include "test_worker_session.h"
#include "tze/tze_errors.h"

using namespace pelmar::testing;

namespace {

using Def = pelmar::testing::WorkerLayerDef;


class LayerWorkers : public WorkerDb {
 protected:
  void SetUp() override {
    WorkerDb::SetUp();
    for (const char16_t* t : {u"a", u"b"}) {
      const _DB_ColumnDefinition cols[] = {worker_column(u"id", 2), worker_column(u"name", 5, 20)};
      ASSERT_EQ(table_create(s->get(), t, 2, cols, u""), 0) << s->log;
    }
  }
  std::string layer_row(const std::string& table, const std::string& columns) {
    return one("SELECT " + columns + " FROM tze.layers WHERE table_name = '" + table + "'");
  }
};

TEST_F(LayerWorkers, CreationStoresKeywordEmptyExtentAndPrecision) {
  Def inverted(u"a");
  inverted.rec.minx = 5, inverted.rec.maxx = 1;
  ASSERT_EQ(layer_create(s->get(), &inverted.rec, 0, 0), 0) << s->log << s->conn.log();
  EXPECT_EQ(layer_row("a", "layer_config || ' ' || minx || ' ' || maxx"), "DEFAULTS 9.999e+35 -9.999e+35");
  EXPECT_GT(inverted.rec.layer_id, 0);

  // The server's default precision (64) asked for in the mask and the reference's flags gives a 64-bit layer.
  Def asked(u"b", 0x2, SV_COORDREF_DEFAULT_PRECISION);
  asked.rec.layer_mask = SV_LAYER_MASK_DEFAULT_PRECISION;
  ASSERT_EQ(layer_create(s->get(), &asked.rec, 0, 0), 0) << s->log;
  EXPECT_EQ(asked.rec.eflags & SV_LAYER_64BIT, SV_LAYER_64BIT);
  EXPECT_EQ(asked.rec.layer_mask & SV_LAYER_MASK_DEFAULT_PRECISION, 0);

  // A 64-bit layer on a 32-bit reference is refused, and nothing is written.
  const _DB_ColumnDefinition id = worker_column(u"id", 2);
  const _DB_ColumnDefinition cols[] = {id, worker_column(u"name", 5, 20)};
  ASSERT_EQ(table_create(s->get(), u"c", 2, cols, u""), 0);
  Def mixed(u"c", 0x2 | SV_LAYER_64BIT);
  EXPECT_EQ(layer_create(s->get(), &mixed.rec, 0, 0), TZE_PRECISION_MISMATCH);
  EXPECT_EQ(layer_row("c", "count(*)"), "0");
}

// A layer id generator that answers 0 gives no layer number: -16, and nothing is written.
TEST_F(LayerWorkers, NoLayerNumberLeavesNoLayer) {
  db.exec("ALTER SEQUENCE tze.layer_id_generator MINVALUE 0 RESTART WITH 0");
  Def def(u"a");
  EXPECT_EQ(layer_create(s->get(), &def.rec, 0, 0), TZE_NO_LAYER_NUMBER) << s->log;
  EXPECT_EQ(layer_row("a", "count(*)"), "0");
}

TEST_F(LayerWorkers, RemovalIsRefusedToOthersAndWhileAStreamUsesTheLayer) {
  Def def(u"a");
  ASSERT_EQ(layer_create(s->get(), &def.rec, 0, 0), 0) << s->log;
  TestRole other_role("lw");
  db.exec("GRANT USAGE ON SCHEMA \"" + user() + "\" TO \"" + other_role.name() + "\"; GRANT SELECT ON \"" + user() +
          "\".a TO \"" + other_role.name() + "\"");
  {
    WorkerSession other(db, other_role.name(), other_role.password());
    const std::u16string table = u16(user()) + u".a";
    EXPECT_EQ(layer_remove(other.get(), table.c_str(), u"shape", 1), TZE_NO_PERMISSIONS) << other.log;
    EXPECT_EQ(one("SELECT count(*) FROM tze.layer_locks"), "0");
  }
  db.exec("DROP OWNED BY \"" + other_role.name() + "\"");

  // A stream of this session on the layer.
  _DB_StreamRecord db_stream{};
  _DB_LayerRecord used = def.rec;
  db_stream.current_layer = &used;
  _SV_StreamRecord stream{};
  stream.db_stream = &db_stream;
  s->info.streams = &stream;
  EXPECT_EQ(layer_remove(s->get(), u"a", u"shape", 1), TZE_LAYER_INUSE);
  s->info.streams = nullptr;
  EXPECT_EQ(layer_row("a", "count(*)"), "1");
  ASSERT_EQ(layer_remove(s->get(), u"a", u"shape", 1), 0);
  EXPECT_EQ(layer_row("a", "count(*)"), "0");
}

TEST_F(LayerWorkers, AlterationsThatMayNotHappen) {
  Def def(u"a", 0x2 | SV_LAYER_CAD);
  ASSERT_EQ(layer_create(s->get(), &def.rec, 0, 0), 0) << s->log;
  struct Case {
    const char* what;
    int eflags;
    int want;
  };
  const Case cases[] = {
      {"entity types", 0x10 | SV_LAYER_CAD, TZE_LAYER_TYPE_CHANGE},
      {"z coordinates", 0x2 | SV_LAYER_CAD | DB_LAYER_HAS_Z, TZE_LAYER_TYPE_CHANGE},
      {"CAD removed", 0x2, TZE_LAYER_ALTER_ANNO},
      {"annotation on ST_Geometry storage", 0x2 | SV_LAYER_CAD | SV_LAYER_ANNOTATION | SV_LAYER_STORAGE_ST,
       TZE_ANNO_NOT_ALLOWED},
  };
  for (const Case& c : cases) {
    Def change(u"a", c.eflags);
    EXPECT_EQ(layer_alter(s->get(), &change.rec, 1), c.want) << c.what << s->log;
  }
  EXPECT_EQ(one("SELECT count(*) FROM tze.layer_locks"), "0");
  EXPECT_EQ(layer_row("a", "maxx"), "10");
}

TEST_F(LayerWorkers, RaisedMinimumIdRestartsFeatureIds) {
  Def def(u"a");
  ASSERT_EQ(layer_create(s->get(), &def.rec, 0, 0), 0) << s->log;
  const int id = def.rec.layer_id;
  EXPECT_EQ(layer_get_fid_range(s->get(), id, 1, 0, nullptr), 1);
  Def raised(u"a", 0x2 | DB_LAYER_DBMS_GEOMETRY);
  raised.rec.minimum_id = 500;
  ASSERT_EQ(layer_alter(s->get(), &raised.rec, 1), 0) << s->log;
  EXPECT_EQ(layer_row("a", "minimum_id"), "500");
  EXPECT_EQ(layer_get_fid_range(s->get(), id, 1, 0, nullptr), 500);
}

// A layer made on a table that holds rows numbers them: the next ids handed out, to a load by row-id range or to
// one feature, come after them, and the registration keeps the row-id column and its minimum id.
TEST_F(LayerWorkers, LayerOnATableWithRowsHandsOutIdsAfterThem) {
  db.exec("INSERT INTO " + schema() + ".a (id) VALUES (1), (2), (3); INSERT INTO " + schema() +
          ".b (id) VALUES (1), (2)");
  Def def(u"a");
  ASSERT_EQ(layer_create(s->get(), &def.rec, 0, 0), 0) << s->log;
  EXPECT_EQ(one("SELECT rowid_column || ' ' || object_flags || ' ' || minimum_id FROM tze.table_registry "
                "WHERE table_name = 'a'"),
            "objectid 7 4");
  _TZ_Registration reg{};
  ASSERT_EQ(registration_get_by_name(s->cache(), u"a", &reg), 0);
  int first = 0, given = 0;
  ASSERT_EQ(registration_get_rowid_range(s->cache(), reg.registration_id, 5, &first, &given), 0) << s->log;
  EXPECT_EQ(first, 4);

  // Another session's first feature id on the other table.
  Def other(u"b");
  ASSERT_EQ(layer_create(s->get(), &other.rec, 0, 0), 0) << s->log;
  WorkerSession second(db);
  EXPECT_EQ(layer_get_fid_range(second.get(), other.rec.layer_id, 1, 0, nullptr), 3) << second.log;
}

// A creation that fails after the table's DDL (here its index cannot be made) leaves the table, its registration
// and what PostGIS lists as they were: no spatial or row-id column, no flags, no geometry_columns row.
TEST_F(LayerWorkers, FailedCreationLeavesTheTableAsItWas) {
  db.exec("INSERT INTO tze.dbtune VALUES ('NOSPACE', 'B_STORAGE', ''), ('NOSPACE', 'B_RTREE', 'TABLESPACE nosuch');"
          "INSERT INTO " + schema() + ".a (id) VALUES (1), (2); CREATE TABLE " + schema() + ".plain (id integer)");
  const std::string registrations = "SELECT string_agg(table_name || ':' || object_flags || ':' || "
                                    "coalesce(rowid_column, '-'), ',' ORDER BY table_name) FROM tze.table_registry";
  const std::string before = one(registrations);
  for (const char16_t* table : {u"a", u"plain"}) {
    const std::string name = narrow(table);
    Def def(table);
    TZS_wstrcpy(def.rec.layer_config, u"NOSPACE");
    EXPECT_NE(layer_create(s->get(), &def.rec, 0, 0), 0) << name;
    EXPECT_EQ(one("SELECT string_agg(attname, ',' ORDER BY attnum) FROM pg_attribute WHERE attrelid = '" + schema() +
                  "." + name + "'::regclass AND attnum > 0 AND NOT attisdropped"),
              name == "a" ? "id,name" : "id")
        << name;
    EXPECT_EQ(one("SELECT count(*) FROM public.geometry_columns WHERE f_table_name = '" + name + "'"), "0") << name;
    EXPECT_EQ(layer_row(name, "count(*)"), "0") << name;
    EXPECT_EQ(one(registrations), before) << name;
    // No id generator is left for the row ids the table does not have.
    EXPECT_EQ(one("SELECT (SELECT string_agg(relname, ',' ORDER BY relname) FROM pg_class WHERE relnamespace = '" +
                  schema() + "'::regnamespace AND relkind = 'r') || '/' || (SELECT count(*) FROM pg_proc WHERE "
                  "pronamespace = '" + schema() + "'::regnamespace)"),
              "a,b,plain/0")
        << name;
  }
  // The table takes the layer once the keyword is sound.
  Def def(u"a");
  ASSERT_EQ(layer_create(s->get(), &def.rec, 0, 0), 0) << s->log;
}

// A stream's shape column starts its layer's feature ids after the highest in the table, or after the layer's
// minimum id when that is higher; a failed read becomes the stream's error.
TEST_F(LayerWorkers, StreamFeatureIdStartFollowsTheTable) {
  Def def(u"a");
  ASSERT_EQ(layer_create(s->get(), &def.rec, 0, 0), 0) << s->log;
  const std::string rowid = one("SELECT rowid_column FROM tze.table_registry WHERE table_name = 'a'");
  db.exec("INSERT INTO " + schema() + ".a (id, \"" + rowid + "\") VALUES (1, 40)");
  _DB_ColumnDefinition cols[] = {worker_column(u"id", 2), worker_column(u"shape", 8)};
  _DB_LayerRecord layer = def.rec;
  _DB_LayerRecord* layers[] = {nullptr, &layer};
  _SV_StreamRecord stream{};
  stream.owner = s->get();
  stream.column_count = 2;
  stream.columns = cols;
  stream.column_layers = layers;
  EXPECT_EQ(S_layer_get_max_fid(&stream, layer.layer_id), 40) << s->conn.log();
  layer.minimum_id = 100;
  EXPECT_EQ(S_layer_get_max_fid(&stream, layer.layer_id), 99);
  EXPECT_EQ(layer_set_fid_start(s->get(), &stream), 0);
  EXPECT_EQ(stream.xerr.code, 0);
  const int missing = S_layer_get_max_fid(&stream, layer.layer_id + 1000);
  EXPECT_LT(missing, 0);
  EXPECT_EQ(stream.xerr.code, missing);
}

// Listing every layer makes a layer of each spatial table other tools made, however many there are. A table
// that cannot become a layer (its spatial column refuses NULL) is left out; the tables after it still become
// layers.
TEST_F(LayerWorkers, ListingMakesLayersOfEverySpatialTableFound) {
  Def def(u"a");
  ASSERT_EQ(layer_create(s->get(), &def.rec, 0, 0), 0) << s->log;
  constexpr int kFound = 20;
  db.exec("CREATE TABLE " + schema() + ".first_refused (gid integer, geom geometry(Point, 4326) NOT NULL)");
  for (int i = 0; i < kFound; ++i)
    db.exec("CREATE TABLE " + schema() + ".made" + std::to_string(i) + " (gid integer, geom geometry(Point, 4326))");
  _DB_LayerRecord* list = nullptr;
  int count = 0;
  ASSERT_EQ(get_all_layers_info(s->get(), &list, &count), 0) << s->log;
  free_layer_list(list, count);
  EXPECT_EQ(count, kFound + 1) << s->log;
  EXPECT_EQ(one("SELECT count(*) FROM tze.layers WHERE table_name LIKE 'made%'"), std::to_string(kFound));
  EXPECT_NE(s->log.find("(AUTOREG) Error creating a layer for"), std::string::npos) << s->log;
}

TEST_F(LayerWorkers, ExtentRewriteOfClosingStreams) {
  Def def(u"a");
  ASSERT_EQ(layer_create(s->get(), &def.rec, 0, 0), 0) << s->log;
  _DB_LayerRecord widened = def.rec;
  widened.minx = 20, widened.maxx = 10;  // inverted: nothing written
  ASSERT_EQ(layer_alter_extent(s->get(), &widened), 0);
  EXPECT_EQ(layer_row("a", "minx || ' ' || maxx"), "0 10");
  widened.minx = -5, widened.maxx = 50;
  ASSERT_EQ(layer_alter_extent(s->get(), &widened), 0);
  EXPECT_EQ(layer_row("a", "minx || ' ' || maxx"), "-5 50");
}

}  // namespace
