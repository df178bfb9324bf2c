// registered_tables_dbtest.cpp: checks around registered tables against PostgreSQL: rights asked only where
// unknown, the read and view test, the highest row id with the reserved adds-table ids, the registry rebuilt
// from the layers, dependent tables, and a table's locator links.
#include "versions/registered_tables.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "core/fixed_text.h"
#include "core/layer_cache.h"
#include "core/layer_hooks.h"
#include "core/raw_statements.h"
#include "core/stmt_api.h"
#include "schema/dbtune.h"
#include "test_connection.h"
#include "test_instance.h"
#include "tze/tze_errors.h"

using namespace pelmar::testing;

namespace {

// Gives each test an installed instance plus gis.parcels with 50 rows, objectid 1 to 50. The
// row-id test depends on that 50 as its highest id.
class RegisteredTables : public InstanceTest {
 protected:
  void SetUp() override {
    // A fatal failure inside the base SetUp only returns from that function. The macro ends this
    // one too, so the SQL below never runs without an instance.
    ASSERT_NO_FATAL_FAILURE(InstanceTest::SetUp());
    db.exec("CREATE SCHEMA gis; CREATE TABLE gis.parcels (objectid integer, name text);"
            "INSERT INTO gis.parcels SELECT g, 'p' FROM generate_series(1, 50) g");
  }
  void TearDown() override {
    // Each of these calls takes the connection record, so they run here, before the fixture itself
    // is destroyed.
    db_hook_get_access_info_clear(c.get());
    db_free_layers_cache(c.get());
    db_dbtune_release_caches(c.get());
  }
  _TZ_Registration reg(int id, const std::string& table, int flags, const std::string& owner = "gis") {
    // Fields not set below start empty or zero. In particular permissions is 0, which counts as
    // known, so a test that wants the rights asked has to set -1 itself.
    _TZ_Registration r{};
    r.registration_id = id;
    db_put_fixed_text(r.database_name, u16(db.name()));
    db_put_fixed_text(r.owner, u16(owner));
    db_put_fixed_text(r.table_name, u16(table));
    // The column is filled in whether or not the flags claim a row-id column. Tests that need a
    // missing one overwrite it with a name the table lacks.
    db_put_fixed_text(r.rowid_column, u"objectid");
    r.object_flags = flags;
    return r;
  }
  // Counts on the primary connection only. Equal values before and after a call show that the call
  // sent nothing there.
  long trips() { return db_conn_round_trips(c->primary.hdbc); }
};

TEST_F(RegisteredTables, RightsAreAskedOnlyWhereUnknown) {
  TestRole reader("reader");
  db.exec("CREATE TABLE gis.roads (objectid integer); GRANT SELECT, UPDATE ON gis.parcels TO \"" + reader.name() +
          "\"");
  // Only the name in the connection record changes, not the login. The rights expected below are
  // therefore those granted to the reader, not those of the role that created the tables.
  db_put_fixed_text(c->current_user, u16(reader.name()));
  _TZ_Registration regs[] = {reg(1, "parcels", 0), reg(2, "roads", 0), reg(3, "roads", 0)};
  regs[0].permissions = regs[1].permissions = -1;
  regs[2].permissions = 30;  // known: not asked
  ASSERT_EQ(DB_registration_list_get_permissions(c.get(), regs, 3), 0) << c.log();
  // The two granted rights give two bits, 0x02 | 0x04 = 6.
  EXPECT_EQ(regs[0].permissions, 0x02 | 0x04);
  // No rights is the answer 0, distinct from the unknown -1, so a table without grants is not
  // asked about again.
  EXPECT_EQ(regs[1].permissions, 0);
  // Entries 1 and 2 name the same table, on which the reader has no rights. Had entry 2 been
  // asked, its 30 would have become 0.
  EXPECT_EQ(regs[2].permissions, 30);

  // After the first call the three entries hold 6, 0 and 30. None is -1 any more, so the second
  // call has nothing to ask.
  long before = trips();
  ASSERT_EQ(DB_registration_list_get_permissions(c.get(), regs, 3), 0);
  EXPECT_EQ(trips(), before);
  db.exec("DROP OWNED BY \"" + reader.name() + "\"");  // its grants, so the role can go before the database
}

TEST_F(RegisteredTables, VerificationReadsTheTableAndTellsViews) {
  db.exec("CREATE VIEW gis.parcel_names AS SELECT objectid, name FROM gis.parcels");
  constexpr int kUserIds = TZ_REG_ROWID_COLUMN;
  constexpr int kSystemIds = TZ_REG_ROWID_COLUMN | TZ_REG_ROWID_SYSTEM;
  struct Case {
    const char* what;
    _TZ_Registration r;
    int expected;
    // Whether the view flag is set in the record after the call: verification writes its finding
    // back into the caller's registration.
    bool view_after;
  } cases[] = {
      {"a table", reg(1, "parcels", kUserIds), 0, false},
      {"no such table", reg(2, "missing", kUserIds), TZE_TABLE_NOEXIST, false},
      {"a user-kept row-id column the table lacks", reg(3, "parcels", kUserIds), TZE_ATTR_NOEXIST, false},
      {"a system-kept row-id column is not read", reg(4, "parcels", kSystemIds), 0, false},
      {"a view is told", reg(5, "parcel_names", kUserIds), 0, true},
      {"a registered view is not tested again", reg(6, "parcels", kUserIds | TZ_REG_VIEW), 0, true},
  };
  // Cases 2 and 3 share this missing column and differ only in TZ_REG_ROWID_SYSTEM, so that flag
  // alone decides between TZE_ATTR_NOEXIST and success. The indexes are positions in the array, so
  // a case inserted above them would shift both.
  db_put_fixed_text(cases[2].r.rowid_column, u"gone");
  db_put_fixed_text(cases[3].r.rowid_column, u"gone");
  for (Case& k : cases) {
    EXPECT_EQ(DB_registration_verify_table(c.get(), &k.r), k.expected) << k.what << "\n" << c.log();
    // The last case names a plain table yet keeps its preset flag, which shows that a flag already
    // set is taken as it is.
    EXPECT_EQ((k.r.object_flags & TZ_REG_VIEW) != 0, k.view_after) << k.what;
  }

  // Another database is refused before anything runs.
  _TZ_Registration elsewhere = reg(7, "parcels", kUserIds);
  // The owner and table do exist here, so the database name is the only ground for refusal.
  db_put_fixed_text(elsewhere.database_name, u"elsewhere");
  long before = trips();
  EXPECT_EQ(DB_registration_verify_table(c.get(), &elsewhere), TZE_OTHER_DATABASE);
  EXPECT_EQ(trips(), before);
}

TEST_F(RegisteredTables, HighestRowIdIgnoresReservedAddsTableIds) {
  // An adds table is named "a" plus the registration id, so reg(9, ...) reads gis.a9. Of its ids
  // 60, 2136997887 and 2136999999 only 60 counts, and the larger of 50 and 60 is 60. For id 11 the
  // adds reach just 20, so the base table's 50 stands. No a12 is created, which gives case 12 its
  // error.
  db.exec("CREATE TABLE gis.a9 (objectid integer, tze_state_id bigint);"
          "INSERT INTO gis.a9 VALUES (60, 1), (2136997887, 1), (2136999999, 2);"
          "CREATE TABLE gis.empty (objectid integer); CREATE TABLE gis.a10 (objectid integer);"
          "CREATE TABLE gis.a11 (objectid integer); INSERT INTO gis.a11 VALUES (20)");
  struct Case {
    const char* what;
    _TZ_Registration r;
    int expected;
    uint32_t max;
  } cases[] = {
      {"a plain table", reg(1, "parcels", TZ_REG_ROWID_COLUMN), 0, 50},
      {"a versioned table: adds ids below the reserved base", reg(9, "parcels", TZ_REG_MULTIVERSION), 0, 60},
      {"a versioned table whose adds are lower", reg(11, "parcels", TZ_REG_MULTIVERSION), 0, 50},
      {"empty tables", reg(10, "empty", TZ_REG_MULTIVERSION), 0, 0},
      {"no adds table", reg(12, "parcels", TZ_REG_MULTIVERSION), TZE_TABLE_NOEXIST, 50},
      {"no such table", reg(13, "missing", 0), TZE_TABLE_NOEXIST, 0},
  };
  for (Case& k : cases) {
    // A value no case expects, so the routine must write the result even when it fails. Without an
    // adds table it still reports the base table's 50, and without the base table 0.
    uint32_t max = 12345;
    EXPECT_EQ(DB_registered_table_get_max_rowid(c.get(), &k.r, &max), k.expected) << k.what << "\n" << c.log();
    EXPECT_EQ(max, k.max) << k.what;
  }
  // A missing column is not an error here, unlike a missing table: the call succeeds with 0.
  // Starting max at 1 proves that the 0 was written.
  _TZ_Registration no_column = reg(14, "parcels", 0);
  db_put_fixed_text(no_column.rowid_column, u"gone");
  uint32_t max = 1;
  EXPECT_EQ(DB_registered_table_get_max_rowid(c.get(), &no_column, &max), 0);
  EXPECT_EQ(max, 0u);
}

TEST_F(RegisteredTables, RegistryIsRebuiltFromTheLayers) {
  // Only layer rows are inserted. The test creates neither gis.roads nor gis.rivers, so the
  // rebuild has to work from the rows alone.
  db.exec("INSERT INTO tze.spatial_references (srid, falsex, falsey, xyunits, falsez, zunits, falsem, munits, "
          "srtext, object_flags) VALUES (1, 0, 0, 1000, 0, 1, 0, 1, '', 1);"
          "INSERT INTO tze.layers (layer_id, description, database_name, owner, table_name, spatial_column, eflags, "
          "layer_mask, minx, miny, maxx, maxy, cdate, layer_config, srid, base_layer_id) VALUES "
          "(3, 'roads', '" + db.name() + "', 'gis', 'roads', 'shape', 30, 0, 0, 0, 1, 1, 777, 'DEFAULTS', 1, 0),"
          "(4, NULL, '" + db.name() + "', 'gis', 'rivers', 'shape', 30, 0, 0, 0, 1, 1, 888, NULL, 1, 0);"
          "INSERT INTO tze.table_registry (registration_id, database_name, owner, table_name, object_flags, "
          "registration_date) VALUES (3, 'x', 'gis', 'old', 0, 0);"
          "CREATE TABLE gis.i3 (id_type integer)");  // the old registration's id generator
  int layers = -1;
  // With 0 the existing registrations stay, and layer 3 collides with the old row 3. With 1 they
  // are replaced, as the next call shows on the same connection.
  EXPECT_EQ(DB_registry_load_from_layers(c.get(), 0, &layers), TZE_DBMS_ERROR);  // id 3 is taken
  ASSERT_EQ(DB_registry_load_from_layers(c.get(), 1, &layers), 0) << c.log();
  // to_regclass yields NULL for a missing relation instead of raising an error. A generator left
  // behind would pass its old numbering on to the new registration 3.
  EXPECT_EQ(db.query("SELECT to_regclass('gis.i3') IS NULL")[0], "1");
  EXPECT_EQ(layers, 2);
  // Each row reads id:table:flags:date:keyword:description. The coalesce calls matter: joining a
  // NULL makes the whole text NULL, and string_agg would then silently skip row 4.
  EXPECT_EQ(db.query("SELECT string_agg(registration_id || ':' || table_name || ':' || object_flags || ':' || "
                     "registration_date || ':' || coalesce(config_keyword, '-') || ':' || coalesce(description, '-'),"
                     " ',' ORDER BY registration_id) FROM tze.table_registry")[0],
            "3:roads:4:777:DEFAULTS:roads,4:rivers:4:888:-:-");
}

TEST_F(RegisteredTables, DependentTablesAreThoseThatExist) {
  // The layer id 3 and the registration id 9 differ on purpose: f3 must be found through the layer
  // and a9 through the registration.
  db.exec("INSERT INTO tze.spatial_references (srid, falsex, falsey, xyunits, falsez, zunits, falsem, munits, "
          "srtext, object_flags) VALUES (1, 0, 0, 1000, 0, 1, 0, 1, '', 1);"
          "INSERT INTO tze.layers (layer_id, database_name, owner, table_name, spatial_column, eflags, layer_mask, "
          "minx, miny, maxx, maxy, cdate, srid, base_layer_id) VALUES "
          "(3, '" + db.name() + "', 'gis', 'parcels', 'shape', 30, 0, 0, 0, 1, 1, 0, 1, 0);"
          "CREATE TABLE gis.f3 (x integer); CREATE TABLE gis.a9 (x integer)");
  struct Case {
    const char* what;
    _TZ_Registration r;
    int expected;
    std::vector<std::string> names;
  } cases[] = {
      {"a versioned layer whose deletes table was dropped", reg(9, "parcels", TZ_REG_LAYER | TZ_REG_MULTIVERSION), 0,
       {"f3", "a9"}},
      {"a versioned table without its delta tables", reg(8, "parcels", TZ_REG_MULTIVERSION), 0, {}},
      {"neither a layer, versioned nor a raster table", reg(9, "parcels", 0), 0, {}},
      {"a raster flag without its raster column", reg(9, "parcels", TZ_REG_RASTER), TZE_RASTER_COLUMN_NOEXIST, {}},
  };
  for (Case& k : cases) {
    char16_t** names = nullptr;
    int count = -1;
    EXPECT_EQ(DB_registration_get_dependent_tables(c.get(), &k.r, u"parcels", &names, &count), k.expected)
        << k.what << "\n" << c.log();
    // The caller owns both the array and each name in it. Every name is copied to a string before
    // it is freed, and the array goes last.
    std::vector<std::string> got;
    for (int i = 0; i < count; ++i) {
      got.push_back(narrow(names[i]));
      std::free(names[i]);
    }
    std::free(names);
    // The comparison covers order as well: the layer's f3 comes before the adds table a9.
    EXPECT_EQ(got, k.names) << k.what;
  }
}

TEST_F(RegisteredTables, LocatorLinksAreReadAndRemovedOneByOne) {
  _TZ_Registration r = reg(9, "parcels", 0);
  std::string link = "INSERT INTO tze.metadata (record_id, object_name, object_database, object_owner, object_type, "
                     "class_name, property, prop_value, creation_date) VALUES ";
  // Builds one VALUES tuple. Owner, class and property are the same in each row, so only id,
  // table, type and value can tell rows apart.
  auto row = [&](int id, const std::string& table, int type, const std::string& value) {
    return "(" + std::to_string(id) + ", '" + table + "', '" + db.name() + "', 'gis', " + std::to_string(type) +
           ", 'TZE internal', 'Locator ID', '" + value + "', now())";
  };
  // Record 4 has the same value as record 2 but another table, and record 5 has the right table
  // but another object type. Both name and type must therefore filter. Values 7 and 4 descend
  // while their record ids rise, so sorting by value would show.
  db.exec(link + row(1, "parcels", 1, "7") + "," + row(2, "parcels", 1, "4") + "," + row(4, "roads", 1, "4") + "," +
          row(5, "parcels", 2, "5"));
  auto locators = [&] {
    int32_t* ids = nullptr;
    int count = -1;
    // EXPECT is needed because ASSERT returns without a value, which a lambda returning a vector
    // does not allow.
    EXPECT_EQ(DB_registered_table_get_locator(c.get(), &r, &ids, &count), 0);
    std::vector<int32_t> out(ids, ids + count);
    std::free(ids);
    return out;
  };
  EXPECT_EQ(locators(), (std::vector<int32_t>{7, 4}));  // the table's links only, in record-id order

  // Starts at -1, so that neither the 1 nor the 0 expected below can be a leftover.
  int still_linked = -1;
  ASSERT_EQ(DB_registered_table_delete_locator(c.get(), &r, 4, &still_linked), 0) << c.log();
  EXPECT_EQ(still_linked, 1);
  EXPECT_EQ(locators(), (std::vector<int32_t>{7}));
  EXPECT_EQ(db.query("SELECT count(*) FROM tze.metadata WHERE record_id = 4")[0], "1");  // another table's link
  // Removes the last link of this table. The link of gis.roads remains but does not count, so
  // still_linked becomes 0.
  ASSERT_EQ(DB_registered_table_delete_locator(c.get(), &r, 7, &still_linked), 0);
  EXPECT_EQ(still_linked, 0);
  EXPECT_TRUE(locators().empty());
}

}  // namespace
