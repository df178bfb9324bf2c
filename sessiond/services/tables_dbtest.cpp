// tables_dbtest.cpp: the table workers over a real instance: locks held by another session, restricted and read-only
// refusals, a create whose last step fails leaving nothing behind, a registration left behind by a dropped table,
// columns added and dropped with the layer and the registered columns, what older clients see, views with their
// layers, a view's raster column (its names and the read-only state checked before it acts), and UUID columns
// (checked, then filled under the table lock).
#include "services/tables.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>

#include "catalog/transactions.h"
#include "core/layer_coordref.h"
#include "core/raster_column_cache.h"
#include "raster/raster_column_ops.h"
#include "raster/raster_columns.h"
#include "schema/layer_locks.h"
#include "schema/stamps.h"
#include "schema/table_locks.h"
#include "services/layers.h"
#include "services/registration_cache.h"
#include "services/registration_changes.h"
#include "services/registration_hooks.h"
#include "services/storage_conversion.h"
#include "services/table_objects.h"
#include "test_worker_session.h"
#include "tze/tze_channel.h"
#include "tze/tze_channel_raster.h"
#include "tze/tze_errors.h"

using namespace pelmar::testing;

namespace {


class TableWorkers : public WorkerDb {
 protected:
  void SetUp() override {
    WorkerDb::SetUp();
    const _DB_ColumnDefinition cols[] = {worker_column(u"id", 2), worker_column(u"name", 5, 20)};
    ASSERT_EQ(table_create(s->get(), u"roads", 2, cols, u""), 0) << s->log << s->conn.log();
  }
  // Makes the user's table a layer of points on EPSG:4326.
  int make_layer(WorkerSession& session, const char16_t* table, const char16_t* column = u"shape") {
    _DB_LayerRecord rec{};
    db_coordref_create(&rec.coordref);
    DB_LayerSref v{};
    v.falsex = v.falsey = -400;
    v.xyunits = 1e6;
    v.zunits = v.munits = 1;
    db_coordref_set_values(rec.coordref, &v);
    db_coordref_set_text(rec.coordref, "EPSG:4326");
    TZS_wstrncpy(rec.table_name, table, TZ_LAYER_TABLE_LEN - 1);
    TZS_wstrncpy(rec.spatial_column, column, TZ_LAYER_COLUMN_LEN - 1);
    rec.eflags = 0x2;
    rec.minx = rec.miny = 0;
    rec.maxx = rec.maxy = 10;
    rec.minz = rec.minm = 9.999e35;
    rec.maxz = rec.maxm = -9.999e35;
    rec.minimum_id = 1;
    int rc = layer_create(session.get(), &rec, 0, 0);
    db_layer_record_free_coordrefs(&rec);
    return rc;
  }
  // What the instance close releases of the session's connection: the raster columns it read.
  void TearDown() override {
    db_rastercolumn_cache_free(s->get()->conn);
    db_raster_release(s->get()->conn);
    WorkerDb::TearDown();
  }
  // Gives the user's table the raster column img through the creation request, the test playing the client.
  int make_raster_column(const char16_t* table) {
    TZ_CHANNEL* client = nullptr;
    EXPECT_EQ(CH_create_pair(nullptr, &client, &s->info.channel), 0);
    CH_set_client_or_server(client, CH_CLIENT);
    _TZ_RasterColumnRecord rec{};
    TZS_wstrcpy(rec.table_name, table);
    TZS_wstrcpy(rec.raster_column, u"img");
    rec.minimum_id = 1;
    EXPECT_EQ(CH_write_rastercolumn(client, &rec), 0);
    EXPECT_EQ(CH_flush(client), 0);
    const int rc = RasterColumn_create(s->get());
    CH_destroy(client);
    CH_destroy(s->info.channel);
    s->info.channel = nullptr;
    return rc;
  }
  // A registration changed by SQL: the caches learn of it through the registrations stamp.
  void touch_registrations() { ASSERT_EQ(SM_shared_registration_touch(s->info.shared, 0), 0); }
  int registration_id(const std::string& table) {
    return std::stoi(one("SELECT coalesce(max(registration_id), 0) FROM tze.table_registry WHERE table_name = '" +
                         table + "'"));
  }
};

TEST_F(TableWorkers, LocksOfAnotherSessionRefuseStructuralChanges) {
  ASSERT_EQ(make_layer(*s, u"roads"), 0) << s->log;
  WorkerSession other(db);
  const int reg = registration_id("roads");
  const int layer = std::stoi(one("SELECT layer_id FROM tze.layers WHERE table_name = 'roads'"));
  ASSERT_EQ(SM_table_lock_add(other->shared, reg, SM_TABLE_LOCK_SHARED), 0);
  const _DB_ColumnDefinition extra = worker_column(u"extra", 2);
  struct Case {
    const char* what;
    std::function<int()> call;
  };
  const Case cases[] = {
      {"rename", [&] { return table_rename(s->get(), u"roads", u"streets"); }},
      {"drop", [&] { return table_delete(s->get(), u"roads", 1); }},
      {"add a column", [&] { return table_add_column(s->get(), u"roads", &extra); }},
      {"index", [&] { return table_create_index(s->get(), u"roads", u"id", 0, 1, u"r_ix", u""); }},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.call(), TZE_TABLE_LOCKED) << c.what;
    EXPECT_EQ(s->info.xerr.code, TZE_TABLE_LOCKED) << c.what;
  }
  ASSERT_EQ(SM_table_lock_delete(other->shared, reg), 0);
  // The layer's lock comes first when a table is dropped.
  ASSERT_EQ(SM_lock_add(other->shared, layer, SM_LAYER_LOCK_SHARED_LAYER, nullptr), 0);
  EXPECT_EQ(table_delete(s->get(), u"roads", 1), TZE_LAYER_LOCKED);
  ASSERT_EQ(SM_lock_delete(other->shared, layer), 0);
  // Every refusal gave back what it took: the other session takes both locks now.
  EXPECT_EQ(SM_table_lock_add(other->shared, reg, SM_TABLE_LOCK_EXCLUSIVE), 0);
  EXPECT_EQ(SM_lock_add(other->shared, layer, SM_LAYER_LOCK_UPDATE_LAYER, nullptr), 0);
  EXPECT_EQ(one("SELECT count(*) FROM pg_tables WHERE tablename = 'roads'"), "1");
}

TEST_F(TableWorkers, RestrictedAndReadOnlyRefusals) {
  db.exec("UPDATE tze.table_registry SET object_flags = object_flags | 512 WHERE table_name = 'roads'");
  touch_registrations();
  const _DB_ColumnDefinition extra = worker_column(u"extra", 2);
  EXPECT_EQ(table_delete(s->get(), u"roads", 1), TZE_OPERATION_RESTRICTED);
  EXPECT_EQ(table_add_column(s->get(), u"roads", &extra), TZE_OPERATION_RESTRICTED);
  EXPECT_EQ(table_grant_access(s->get(), u"roads", 2, 0, u"public"), TZE_OPERATION_RESTRICTED);
  EXPECT_EQ(table_rename(s->get(), u"roads", u"streets"), TZE_OPERATION_RESTRICTED);
  EXPECT_EQ(make_layer(*s, u"roads"), TZE_OPERATION_RESTRICTED);
  s->info.read_only = 1;
  EXPECT_EQ(table_create(s->get(), u"more", 1, &extra, u""), -5);
  EXPECT_EQ(table_delete(s->get(), u"roads", 0), -5);
  EXPECT_EQ(layer_remove(s->get(), u"roads", u"shape", 1), -5);
  EXPECT_EQ(one("SELECT count(*) FROM pg_tables WHERE tablename IN ('roads', 'more')"), "1");
}

// A registration whose side objects are not kept yet (XML columns) refuses a drop and a grant before either changes
// the table: a drop is refused by its XML storage first; an emptying finds no XML column to empty here, so the
// rows go and the ids restart.
TEST_F(TableWorkers, ChangesThatWouldReachSideObjectsNotKeptAreRefusedFirst) {
  db.exec("INSERT INTO " + schema() + ".roads (id) VALUES (1)");
  const std::string grantee = role("side").name();
  const std::u16string who = u16(grantee);
  for (int flag : {int(TZ_REG_XML)}) {
    db.exec("UPDATE tze.table_registry SET object_flags = " + std::to_string(flag) + " WHERE table_name = 'roads'");
    touch_registrations();
    EXPECT_EQ(table_delete(s->get(), u"roads", 1), TZE_NOT_IMPLEMENTED) << flag;
    EXPECT_EQ(table_grant_access(s->get(), u"roads", 0x2, 0, who.c_str()), TZE_NOT_IMPLEMENTED) << flag;
    EXPECT_EQ(one("SELECT count(*) FROM " + schema() + ".roads"), "1") << flag;
    EXPECT_EQ(one("SELECT has_table_privilege('" + grantee + "', '" + schema() + ".roads', 'SELECT')::int"), "0")
        << flag;
    EXPECT_EQ(one("SELECT count(*) FROM tze.table_registry WHERE table_name = 'roads'"), "1") << flag;
    EXPECT_EQ(one("SELECT count(*) FROM tze.table_locks"), "0") << flag;
  }
  EXPECT_EQ(table_delete(s->get(), u"roads", 0), 0) << s->log << s->conn.log();
  ASSERT_EQ(DB_trans_def_commit(s->get()->conn), 0) << s->conn.log();
  EXPECT_EQ(one("SELECT count(*) FROM " + schema() + ".roads"), "0");
}

// A multiversion table's delta tables follow its columns, indexes and grants, are emptied with it and go with it;
// its view follows a rename.
TEST_F(TableWorkers, MultiversionTablesTakeTheirDeltaTablesAlong) {
  _TZ_Registration reg{};
  ASSERT_EQ(registration_get_by_name(s->cache(), u"roads", &reg), 0);
  reg.object_flags |= TZ_REG_ROWID_COLUMN | TZ_REG_ROWID_SYSTEM | TZ_REG_MULTIVERSION;
  TZS_wstrncpy(reg.rowid_column, u"objectid", TZ_REG_COLUMN_LEN - 1);
  ASSERT_EQ(registration_alter(s->cache(), &reg), 0) << s->log << s->conn.log();
  const std::string id = std::to_string(registration_id("roads"));
  const std::string adds = "a" + id, deletes = "d" + id;
  auto count = [&](const std::string& from_where) { return one("SELECT count(*) FROM " + from_where); };
  auto column_of = [&](const std::string& table, const std::string& column) {
    return count("information_schema.columns WHERE table_name = '" + table + "' AND column_name = '" + column + "'");
  };
  auto index_of = [&](const std::string& table, const std::string& index) {
    return count("pg_indexes WHERE tablename = '" + table + "' AND indexname = '" + index + "'");
  };
  ASSERT_EQ(count("pg_tables WHERE tablename IN ('" + adds + "', '" + deletes + "')"), "2");

  const _DB_ColumnDefinition extra = worker_column(u"lanes", 1, 4);
  ASSERT_EQ(table_add_column(s->get(), u"roads", &extra), 0) << s->log << s->conn.log();
  EXPECT_EQ(column_of(adds, "lanes"), "1");
  ASSERT_EQ(table_create_index(s->get(), u"roads", u"lanes", 0, 1, u"roads_lanes_ix", u""), 0) << s->log;
  EXPECT_EQ(index_of("roads", "roads_lanes_ix") + index_of(adds, "roads_lanes_ix_a"), "11");
  ASSERT_EQ(table_delete_index(s->get(), u"roads", u"roads_lanes_ix"), 0) << s->log;
  EXPECT_EQ(index_of("roads", "roads_lanes_ix") + index_of(adds, "roads_lanes_ix_a"), "00");
  ASSERT_EQ(table_drop_column(s->get(), u"roads", u"lanes"), 0) << s->log << s->conn.log();
  EXPECT_EQ(column_of("roads", "lanes") + column_of(adds, "lanes"), "00");

  const std::string grantee = role("mv_reader").name();
  ASSERT_EQ(table_grant_access(s->get(), u"roads", 0x2, 0, u16(grantee).c_str()), 0) << s->log;
  for (const std::string& t : {std::string("roads"), adds, deletes})
    EXPECT_EQ(one("SELECT has_table_privilege('" + grantee + "', '" + schema() + "." + t + "', 'SELECT')::int"), "1")
        << t;

  // The multiversion view follows a rename of its table.
  ASSERT_EQ(table_create_imv_view(s->get(), u"roads", u"roads_mv"), 0) << s->log << s->conn.log();
  ASSERT_EQ(table_rename(s->get(), u"roads", u"streets"), 0) << s->log << s->conn.log();
  EXPECT_EQ(count("pg_views WHERE viewname = 'roads_mv' AND definition LIKE '%streets%'"), "1");
  ASSERT_EQ(table_delete_imv_view(s->get(), u"streets"), 0) << s->log << s->conn.log();

  db.exec("INSERT INTO " + schema() + "." + deletes + " (tze_state_id, tze_deletes_row_id, deleted_at) VALUES (1, 1, 1)");
  ASSERT_EQ(table_delete(s->get(), u"streets", 0), 0) << s->log << s->conn.log();
  EXPECT_EQ(count(schema() + "." + deletes), "0");
  ASSERT_EQ(table_delete(s->get(), u"streets", 1), 0) << s->log << s->conn.log();
  EXPECT_EQ(count("pg_tables WHERE tablename IN ('streets', '" + adds + "', '" + deletes + "')"), "0");
  EXPECT_EQ(count("tze.table_registry WHERE table_name = 'streets'"), "0");
  EXPECT_EQ(count("tze.table_locks"), "0");
}

// Storage conversions of a layer and of a registered table are the owner's (or the administrator's) to ask for.
TEST_F(TableWorkers, StorageConversionsAreTheOwnersOnly) {
  ASSERT_EQ(make_layer(*s, u"roads"), 0) << s->log;
  const TestRole& other_role = role("conv");
  db.exec("GRANT SELECT, UPDATE ON " + schema() + ".roads TO \"" + other_role.name() + "\"");
  WorkerSession other(db, other_role.name(), other_role.password());
  const std::u16string roads = u16(user()) + u".roads";
  EXPECT_EQ(convert_binary_layer(other.get(), roads.c_str(), u"shape", 0), TZE_NO_PERMISSIONS) << other.log;
  EXPECT_EQ(convert_binary_table(other.get(), roads.c_str(), 0), TZE_NO_PERMISSIONS) << other.log;
  EXPECT_EQ(convert_binary_layer(s->get(), u"roads", u"shape", 0), 0) << s->log;
  EXPECT_EQ(convert_binary_table(s->get(), u"roads", 0), 0) << s->log;
  EXPECT_EQ(one("SELECT (SELECT count(*) FROM tze.layer_locks) + (SELECT count(*) FROM tze.table_locks)"), "0");
}

// The table, its registration and its registered columns are made together: when the last step fails (the column
// registry refuses its rows), nothing of the create is left, in the database or in the session's own copies, and
// the session can make the table once the refusal is gone.
TEST_F(TableWorkers, ACreateWhoseLastStepFailsLeavesNothingBehind) {
  db.exec("CREATE FUNCTION public.refuse() RETURNS trigger LANGUAGE plpgsql AS "
          "$$ BEGIN RAISE EXCEPTION 'column registry refused'; END $$;"
          "CREATE TRIGGER refuse BEFORE INSERT ON tze.column_registry FOR EACH ROW EXECUTE FUNCTION public.refuse()");
  const _DB_ColumnDefinition cols[] = {worker_column(u"id", 2)};
  EXPECT_EQ(table_create(s->get(), u"parks", 1, cols, u""), TZE_DBMS_ERROR);
  EXPECT_NE(narrow(s->get()->xerr.message).find("column registry refused"), std::string::npos) << s->log;
  EXPECT_EQ(one("SELECT count(*) FROM pg_tables WHERE tablename = 'parks'"), "0");
  EXPECT_EQ(one("SELECT count(*) FROM tze.table_registry WHERE table_name = 'parks'"), "0");
  _TZ_Registration reg{};
  EXPECT_EQ(registration_get_by_name(s->cache(), u"parks", &reg), TZE_TABLE_NOREGISTERED);
  db.exec("DROP TRIGGER refuse ON tze.column_registry");
  ASSERT_EQ(table_create(s->get(), u"parks", 1, cols, u""), 0) << s->log;
  ASSERT_EQ(registration_get_by_name(s->cache(), u"parks", &reg), 0);
  EXPECT_EQ(reg.registration_id, registration_id("parks"));
  EXPECT_EQ(one("SELECT count(*) FROM tze.column_registry WHERE table_name = 'parks'"), "1");
}

TEST_F(TableWorkers, DroppingAMissingTableCleansUpItsRegistration) {
  ASSERT_EQ(make_layer(*s, u"roads"), 0) << s->log;
  db.exec("DROP TABLE \"" + user() + "\".roads");
  EXPECT_EQ(table_delete(s->get(), u"roads", 1), TZE_TABLE_NOEXIST);
  EXPECT_EQ(one("SELECT count(*) FROM tze.table_registry WHERE table_name = 'roads'"), "0");
  EXPECT_EQ(one("SELECT count(*) FROM tze.layers WHERE table_name = 'roads'"), "0");
}

TEST_F(TableWorkers, ColumnsAddedAndDroppedKeepTheRegistryAndTheLayer) {
  ASSERT_EQ(make_layer(*s, u"roads"), 0) << s->log;
  const _DB_ColumnDefinition extra = worker_column(u"lanes", 1, 4);
  ASSERT_EQ(table_add_column(s->get(), u"roads", &extra), 0) << s->log << s->conn.log();
  EXPECT_EQ(one("SELECT count(*) FROM tze.column_registry WHERE table_name = 'roads' AND column_name = 'lanes'"),
            "1");
  ASSERT_EQ(table_drop_column(s->get(), u"roads", u"lanes"), 0);
  EXPECT_EQ(one("SELECT count(*) FROM tze.column_registry WHERE column_name = 'lanes'"), "0");
  // Dropping the shape column removes the layer with it.
  ASSERT_EQ(table_drop_column(s->get(), u"roads", u"shape"), 0) << s->log << s->conn.log();
  EXPECT_EQ(one("SELECT count(*) FROM tze.layers WHERE table_name = 'roads'"), "0");
  EXPECT_EQ(one("SELECT count(*) FROM information_schema.columns WHERE table_name = 'roads' AND "
                "column_name = 'shape'"),
            "0");
  EXPECT_EQ(one("SELECT count(*) FROM tze.table_locks"), "0");
}

TEST_F(TableWorkers, OlderClientsSeeWiderTypesAndFewerTables) {
  s->info.config_record.INT64TYPES = 1;
  const _DB_ColumnDefinition cols[] = {worker_column(u"big", 11), worker_column(u"guid", 12, 38)};
  ASSERT_EQ(table_create(s->get(), u"ids", 2, cols, u""), 0);
  struct Case {
    int release;
    int big, guid;
  };
  for (const Case& c : {Case{88999, 4, 5}, Case{89000, 11, 12}}) {
    s->info.client_release = c.release;
    int16_t n = 0;
    _DB_ColumnDefinition* defs = nullptr;
    ASSERT_EQ(table_describe(s->get(), u"ids", &n, &defs), 0);
    ASSERT_EQ(n, 2);
    EXPECT_EQ(defs[0].type, c.big) << c.release;
    EXPECT_EQ(defs[1].type, c.guid) << c.release;
    std::free(defs);
  }
  db.exec("UPDATE tze.table_registry SET object_flags = 16384 WHERE table_name = 'ids'");
  touch_registrations();
  for (const Case& c : {Case{89000, 1, 0}, Case{89001, 2, 0}}) {
    s->info.client_release = c.release;
    int count = 0;
    char16_t** names = nullptr;
    ASSERT_EQ(table_list(s->get(), 0, &count, &names), 0);
    EXPECT_EQ(count, c.big) << c.release;
    for (int i = 0; i < count; ++i) std::free(names[i]);
    std::free(names);
  }
}

TEST_F(TableWorkers, ViewOfALayerGetsAViewLayerThatGoesWithItsBase) {
  ASSERT_EQ(make_layer(*s, u"roads"), 0) << s->log;
  const std::u16string owner = u16(user());
  const char16_t* view_columns[] = {u"id", u"shape"};
  char16_t roads[] = u"roads";
  char16_t* tables[] = {roads};
  _TZ_Construct from{1, tables, nullptr};
  ASSERT_EQ(table_create_view(s->get(), u"roads_v", 0, 2, view_columns, view_columns, &from), 0)
      << s->log << s->conn.log();
  EXPECT_EQ(one("SELECT object_flags & 132 FROM tze.table_registry WHERE table_name = 'roads_v'"), "132");
  EXPECT_EQ(one("SELECT count(*) FROM tze.layers WHERE table_name = 'roads_v' AND base_layer_id > 0"), "1");
  EXPECT_EQ(table_delete(s->get(), u"roads_v", 0), TZE_OPERATION_ON_VIEW);
  ASSERT_EQ(layer_remove(s->get(), u"roads", u"shape", 1), 0) << s->log;
  EXPECT_EQ(one("SELECT count(*) FROM tze.layers"), "0");
}

// The raster column of a view checks the view's name, its column's name and the session's read-only state before
// it acts: each refusal answers its code and leaves no catalogue row and no view over the raster tables; the same
// call with sound names makes both.
TEST_F(TableWorkers, AViewsRasterColumnChecksItsNamesAndReadOnlyFirst) {
  const _DB_ColumnDefinition cols[] = {worker_column(u"id", 2)};
  ASSERT_EQ(table_create(s->get(), u"scenes", 1, cols, u""), 0) << s->why();
  ASSERT_EQ(make_raster_column(u"scenes"), 0) << s->why();
  const int32_t base = std::stoi(one("SELECT rastercolumn_id FROM tze.raster_columns WHERE table_name = 'scenes'"));
  db.exec("CREATE VIEW " + schema() + ".scenes_v AS SELECT id, img FROM " + schema() + ".scenes");
  ASSERT_EQ(register_view_creation(s->cache(), u"scenes_v", nullptr, nullptr), 0) << s->why();
  auto made = [&] {
    return one("SELECT count(*) FROM tze.raster_columns WHERE rastercolumn_id <> " + std::to_string(base)) + " " +
           one("SELECT count(*) FROM pg_views WHERE viewname ~ '^tze_(ras|bnd|aux|blk)_'");
  };
  const std::u16string owner = u16(user()) + u".";
  const struct {
    const char* what;
    std::u16string view;
    const char16_t* column;
    int read_only;
    int code;
  } cases[] = {
      {"a semicolon in the view name", owner + u"scenes_v;drop", u"img", 0, TZE_INVALID_IDENTIFIER},
      {"a quote in the view name", owner + u"scenes'v", u"img", 0, TZE_INVALID_IDENTIFIER},
      {"a view name too long", owner + std::u16string(200, u'v'), u"img", 0, TZE_INVALID_IDENTIFIER},
      {"a semicolon in the column name", u"scenes_v", u"img;drop", 0, TZE_INVALID_IDENTIFIER},
      {"a quote in the column name", u"scenes_v", u"im\"g", 0, TZE_INVALID_IDENTIFIER},
      {"a read-only session", u"scenes_v", u"img", 1, -5},
  };
  for (const auto& k : cases) {
    s->info.read_only = k.read_only;
    EXPECT_EQ(rastercolumn_view_create(s->get(), k.view.c_str(), k.column, base), k.code)
        << k.what << ": " << s->why();
    EXPECT_EQ(made(), "0 0") << k.what;
  }
  s->info.read_only = 0;
  EXPECT_EQ(rastercolumn_view_create(s->get(), u"scenes_v", u"img", base), 0) << s->why();
  EXPECT_EQ(made(), "1 4");
}

// A view's columns come from its sources' registered columns: a UUID stays a UUID, and the selected row-id
// column becomes the view's.
TEST_F(TableWorkers, ViewColumnsComeFromTheRegisteredSources) {
  const _DB_ColumnDefinition cols[] = {worker_column(u"pid", 2), worker_column(u"guid", 12, 38)};
  ASSERT_EQ(table_create(s->get(), u"parcels", 2, cols, u""), 0) << s->log;
  _TZ_Registration reg{};
  ASSERT_EQ(registration_get_by_name(s->cache(), u"parcels", &reg), 0);
  reg.object_flags |= TZ_REG_ROWID_COLUMN | TZ_REG_ROWID_SYSTEM;
  TZS_wstrcpy(reg.rowid_column, u"objectid");
  ASSERT_EQ(registration_alter(s->cache(), &reg), 0) << s->why();
  const char16_t* items[] = {u"objectid", u"guid"};
  char16_t parcels[] = u"parcels";
  char16_t* tables[] = {parcels};
  _TZ_Construct from{1, tables, nullptr};
  ASSERT_EQ(table_create_view(s->get(), u"parcels_v", 0, 2, items, items, &from), 0) << s->why();
  EXPECT_EQ(one("SELECT rowid_column || ':' || (object_flags & 3) FROM tze.table_registry "
                "WHERE table_name = 'parcels_v'"),
            "objectid:3");
  EXPECT_EQ(one("SELECT tze_type || ':' || (object_flags & 3) FROM tze.column_registry "
                "WHERE table_name = 'parcels_v' ORDER BY column_name"),
            "12:0");
  EXPECT_EQ(one("SELECT count(*) FROM tze.column_registry WHERE table_name = 'parcels_v' AND object_flags & 3 = 3"),
            "1");
}

// Dropping by a view's name drops the view; a view that cannot be dropped (another view is built on it) keeps
// its registration and answers the failure, not "no such table".
TEST_F(TableWorkers, DroppingAViewDropsItOrKeepsItsRegistration) {
  db.exec("CREATE VIEW " + schema() + ".rv AS SELECT * FROM " + schema() + ".roads");
  EXPECT_EQ(table_delete(s->get(), u"rv", 1), 0) << s->why();
  EXPECT_EQ(one("SELECT count(*) FROM pg_views WHERE viewname = 'rv'"), "0");

  db.exec("CREATE VIEW " + schema() + ".base_v AS SELECT * FROM " + schema() + ".roads; CREATE VIEW " + schema() +
          ".upper_v AS SELECT * FROM " + schema() + ".base_v");
  ASSERT_EQ(register_view_creation(s->cache(), u"base_v", nullptr, nullptr), 0) << s->why();
  const int rc = table_delete(s->get(), u"base_v", 1);
  EXPECT_NE(rc, 0);
  EXPECT_NE(rc, TZE_TABLE_NOEXIST);
  EXPECT_EQ(one("SELECT count(*) FROM pg_views WHERE viewname = 'base_v'"), "1");
  EXPECT_EQ(one("SELECT count(*) FROM tze.table_registry WHERE table_name = 'base_v'"), "1");
}

// A table and columns named between double quotes keep their case from the client's request to the catalogue,
// the registry and back: made, described, a layer made on it, dropped with everything that hangs on it. The
// same names without quotes fold and name other objects.
TEST_F(TableWorkers, QuotedNamesKeepTheirCaseThroughTheTablesLife) {
  const _DB_ColumnDefinition cols[] = {worker_column(u"id", 2), worker_column(u"\"Name\"", 5, 20)};
  ASSERT_EQ(table_create(s->get(), u"\"MixedCase\"", 2, cols, u""), 0) << s->log << s->conn.log();
  const std::string schema = "\"" + user() + "\"";
  EXPECT_EQ(one("SELECT string_agg(attname, ',' ORDER BY attnum) FROM pg_attribute WHERE attrelid = '" + schema +
                ".\"MixedCase\"'::regclass AND attnum > 0"),
            "id,Name");
  EXPECT_EQ(one("SELECT table_name FROM tze.table_registry WHERE table_name ILIKE 'mixedcase'"), "MixedCase");
  EXPECT_EQ(one("SELECT string_agg(column_name, ',' ORDER BY column_name) FROM tze.column_registry "
                "WHERE table_name = 'MixedCase'"),
            "Name,id");
  // The bare name is another table, which does not exist.
  int16_t count = 0;
  _DB_ColumnDefinition* defs = nullptr;
  EXPECT_EQ(table_describe(s->get(), u"mixedcase", &count, &defs), TZE_TABLE_NOEXIST);
  std::free(defs);
  defs = nullptr;
  ASSERT_EQ(table_describe(s->get(), u"\"MixedCase\"", &count, &defs), 0) << s->log;
  ASSERT_EQ(count, 2);
  EXPECT_EQ(narrow(defs[1].name), "\"Name\"");  // the name a client writes back
  std::free(defs);

  ASSERT_EQ(make_layer(*s, u"\"MixedCase\"", u"\"Shape\""), 0) << s->log << s->conn.log();
  EXPECT_EQ(one("SELECT table_name || '.' || spatial_column FROM tze.layers"), "MixedCase.Shape");
  EXPECT_EQ(one("SELECT type FROM public.geometry_columns WHERE f_table_name = 'MixedCase' "
                "AND f_geometry_column = 'Shape'"),
            "POINT");
  const int reg = registration_id("MixedCase");
  ASSERT_GT(reg, 0);
  ASSERT_EQ(table_delete(s->get(), u"\"MixedCase\"", 1), 0) << s->log << s->conn.log();
  EXPECT_EQ(one("SELECT count(*) FROM pg_class WHERE relname ILIKE 'mixedcase' OR relname = 'i" +
                std::to_string(reg) + "'"),
            "0");
  EXPECT_EQ(one("SELECT count(*) FROM tze.table_registry WHERE table_name = 'MixedCase'"), "0");
  EXPECT_EQ(one("SELECT count(*) FROM tze.layers"), "0");
}

TEST_F(TableWorkers, UuidColumnChecks) {
  EXPECT_EQ(populate_uuid_column(s->get(), u"roads", u""), TZE_NO_UUID_COLUMN);
  EXPECT_EQ(populate_uuid_column(s->get(), u"roads", u"name"), TZE_UUID_COLUMN_NOEXIST);
  const _DB_ColumnDefinition guid = worker_column(u"guid", 12, 38);
  ASSERT_EQ(table_add_column(s->get(), u"roads", &guid), 0);
  EXPECT_EQ(populate_uuid_column(s->get(), u"roads", u"guid"), TZE_ROWID_COLUMN_MISSING);

  // A layer's table has its row-id column: the fill waits for no other session's table lock.
  ASSERT_EQ(make_layer(*s, u"roads"), 0) << s->log;
  db.exec("INSERT INTO " + schema() + ".roads (objectid, id, name) VALUES (1, 1, 'a'), (2, 2, 'b')");
  WorkerSession other(db);
  const int reg = registration_id("roads");
  ASSERT_EQ(SM_table_lock_add(other->shared, reg, SM_TABLE_LOCK_SHARED), 0);
  EXPECT_EQ(populate_uuid_column(s->get(), u"roads", u"guid"), TZE_TABLE_LOCKED);
  ASSERT_EQ(SM_table_lock_delete(other->shared, reg), 0);
  ASSERT_EQ(populate_uuid_column(s->get(), u"roads", u"guid"), 0) << s->log << s->conn.log();
  EXPECT_EQ(one("SELECT count(DISTINCT guid) FROM " + schema() + ".roads"), "2");
  // The fill gave its lock back.
  EXPECT_EQ(SM_table_lock_add(other->shared, reg, SM_TABLE_LOCK_EXCLUSIVE), 0);
}

}  // namespace
