// registration_hooks_dbtest.cpp: the registration side of layers, tables and views on a real instance: new
// registrations and object flags set and cleared, and a dropped table's registration removed with everything
// that hangs on it, later steps running after an earlier one failed.
#include "services/registration_hooks.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "catalog/locators.h"
#include "core/raw_statements.h"
#include "features/multiversion.h"
#include "services/registration_cache.h"
#include "test_catalog.h"
#include "test_worker_session.h"
#include "tze/tze_errors.h"

using namespace pelmar::testing;

namespace {

class RegistrationHooks : public WorkerDb {
 protected:
  void SetUp() override {
    WorkerDb::SetUp();
    db.exec("CREATE TABLE " + schema() + ".parcels (id integer, shape geometry); "
            "CREATE TABLE " + schema() + ".roads (id integer)");
  }
  std::string flags(const std::string& table) const {
    return one("SELECT object_flags FROM tze.table_registry WHERE table_name = '" + table + "'");
  }
  // Sets a registration's flags behind the session's back, then has every session read it again.
  void set_flags(const std::string& table, int flags) {
    db.exec("UPDATE tze.table_registry SET object_flags = " + std::to_string(flags) + " WHERE table_name = '" +
            table + "'");
    ASSERT_EQ(registration_touch(s->cache(), 1), 0);
  }
  // Makes a registered table multiversioned through the database layer, "id" its system row-id column, and
  // returns the names of its adds and deletes tables.
  std::pair<std::string, std::string> make_versioned(const std::string& table, int more_flags = 0) {
    db.exec("UPDATE tze.table_registry SET rowid_column = 'id', config_keyword = 'DEFAULTS' WHERE table_name = '" +
            table + "'");
    set_flags(table, TZ_REG_ROWID_COLUMN | TZ_REG_ROWID_SYSTEM | TZ_REG_MULTIVERSION);
    _TZ_Registration reg{};
    EXPECT_EQ(registration_get_by_name(s->cache(), u16(table).c_str(), &reg), 0);
    EXPECT_EQ(DB_registered_table_multiversion(s->conn.get(), &reg, 1), 0) << s->why();
    if (more_flags != 0) set_flags(table, TZ_REG_ROWID_COLUMN | TZ_REG_ROWID_SYSTEM | TZ_REG_MULTIVERSION | more_flags);
    const std::string id = std::to_string(reg.registration_id);
    return {"a" + id, "d" + id};
  }
  int registration_id(const std::string& table) const {
    return std::stoi(one("SELECT registration_id FROM tze.table_registry WHERE table_name = '" + table + "'"));
  }
};

TEST_F(RegistrationHooks, LayersSetAndClearTheLayerFlag) {
  TestLayer layer(1, user(), "parcels", 0x80, 0, u"shape");
  TZS_wstrncpy(layer.rec.description, u"land", 63);
  int mv = -1;
  EXPECT_EQ(register_layer_verify(s->cache(), &layer.rec, &mv), 0);
  EXPECT_EQ(mv, 0);
  // An unregistered table becomes a registered layer with flags 0x4 only.
  ASSERT_EQ(register_layer_creation(s->cache(), &layer.rec), 0) << s->why();
  EXPECT_EQ(flags("parcels"), "4");
  EXPECT_EQ(one("SELECT description || ':' || config_keyword FROM tze.table_registry"), "land:DEFAULTS");
  EXPECT_EQ(register_layer_creation(s->cache(), &layer.rec), TZE_LAYER_EXISTS);
  // Removing the only layer leaves a registration with flags 0.
  ASSERT_EQ(register_layer_deletion(s->cache(), &layer.rec), 0) << s->why();
  EXPECT_EQ(flags("parcels"), "0");
  EXPECT_EQ(register_layer_deletion(s->cache(), &layer.rec), 0);

  // On a registered table the flag joins the others (and a layer hidden from old clients hides the table).
  set_flags("parcels", TZ_REG_ROWID_COLUMN);
  ASSERT_EQ(register_layer_creation(s->cache(), &layer.rec), 0) << s->why();
  EXPECT_EQ(flags("parcels"), std::to_string(TZ_REG_ROWID_COLUMN | TZ_REG_LAYER | TZ_REG_OLD_CLIENT_HIDDEN));

  TestLayer elsewhere(2, user(), "nowhere", 0, 0, u"shape");
  EXPECT_EQ(register_layer_deletion(s->cache(), &elsewhere.rec), 0);
}

// A raster column registers its table as a layer does: a new registration with its description and keyword, or its
// flag joined to an existing one whose empty description it fills; a second one on the table is refused.
TEST_F(RegistrationHooks, RasterColumnsSetTheRasterFlag) {
  _TZ_RasterColumnRecord rc{};
  TZS_wstrncpy(rc.owner, u16(user()).c_str(), TZ_RASTER_OWNER_LEN - 1);
  TZS_wstrncpy(rc.raster_column, u"image", TZ_RASTER_COLUMN_LEN - 1);
  TZS_wstrncpy(rc.description, u"photo", TZ_RASTER_DESCRIPTION_LEN - 1);
  TZS_wstrncpy(rc.config_keyword, u"DEFAULTS", TZ_RASTER_KEYWORD_LEN - 1);
  struct Case {
    const char* table;
    int before;  // flags of an existing registration, -1 for none
    const char* want;
  };
  const Case cases[] = {
      {"parcels", -1, "64:photo:DEFAULTS"},
      {"roads", TZ_REG_ROWID_COLUMN, "65:photo:KEPT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.table);
    TZS_wstrncpy(rc.table_name, u16(c.table).c_str(), TZ_RASTER_TABLE_LEN - 1);
    if (c.before >= 0) {
      TestLayer layer(3, user(), c.table, 0, 0, u"shape");
      ASSERT_EQ(register_layer_creation(s->cache(), &layer.rec), 0) << s->why();
      db.exec(std::string("UPDATE tze.table_registry SET description = '', config_keyword = 'KEPT' WHERE table_name = '") +
              c.table + "'");
      set_flags(c.table, c.before);
    }
    ASSERT_EQ(register_rastercolumn_creation(s->cache(), &rc), 0) << s->why();
    EXPECT_EQ(one(std::string("SELECT concat_ws(':', object_flags, description, config_keyword) FROM "
                              "tze.table_registry WHERE table_name = '") + c.table + "'"),
              c.want);
    EXPECT_EQ(register_rastercolumn_creation(s->cache(), &rc), TZE_RASTER_COLUMN_EXISTS);
  }
}

TEST_F(RegistrationHooks, LayerVerifyRefusesTheRowIdColumnAsSpatialColumn) {
  TestLayer layer(1, user(), "parcels", 0, 0, u"shape");
  db.exec("INSERT INTO tze.table_registry (registration_id, database_name, owner, table_name, rowid_column, "
          "object_flags, registration_date) VALUES (1, '" + db.name() + "', '" + user() + "', 'parcels', 'id', 9, 0)");
  struct Case {
    const char* what;
    const char16_t* spatial_column;
    int32_t flags;
    int code, multiversion;
  };
  const std::vector<Case> cases = {
      {"another column", u"shape", TZ_REG_ROWID_COLUMN | TZ_REG_MULTIVERSION, 0, 1},
      {"the row-id column", u"ID", TZ_REG_ROWID_COLUMN, TZE_SPATIAL_COLUMN_IS_ROWID, 0},
      {"no row-id column", u"id", 0, 0, 0},
      {"reserved to its application", u"shape", TZ_REG_APP_RESTRICTED, TZE_OPERATION_RESTRICTED, 0},
  };
  for (const Case& c : cases) {
    set_flags("parcels", c.flags);
    TZS_wstrncpy(layer.rec.spatial_column, c.spatial_column, TZ_REG_COLUMN_LEN - 1);
    int mv = -1;
    EXPECT_EQ(register_layer_verify(s->cache(), &layer.rec, &mv), c.code) << c.what;
    EXPECT_EQ(mv, c.multiversion) << c.what;
  }
}

TEST_F(RegistrationHooks, TablesAndViewsAreRegisteredWithTheirFlags) {
  ASSERT_EQ(register_table_creation(s->cache(), u"roads", u"ROADS_KW"), 0) << s->why();
  EXPECT_EQ(one("SELECT object_flags || ':' || config_keyword FROM tze.table_registry"), "0:ROADS_KW");
  EXPECT_NE(S_entry_ref(s->cache(), registration_id("roads")), nullptr);

  db.exec("CREATE VIEW " + schema() + ".roads_v AS SELECT id FROM " + schema() + ".roads");
  ASSERT_EQ(register_view_creation(s->cache(), u"roads_v", nullptr, nullptr), 0) << s->why();
  EXPECT_EQ(flags("roads_v") + ":" + one("SELECT config_keyword FROM tze.table_registry WHERE table_name = 'roads_v'"),
            "128:DEFAULTS");
  EXPECT_EQ(register_view_creation(s->cache(), u"roads_v", nullptr, nullptr), TZE_TABLE_REGISTERED);
  EXPECT_EQ(register_view_creation(s->cache(), u"no_view", nullptr, nullptr), TZE_TABLE_NOEXIST);

  EXPECT_EQ(register_table_truncation(s->cache(), u"roads"), 0);
  EXPECT_EQ(register_table_truncation(s->cache(), u"nowhere"), 0);
  // A multiversion table's delta tables are emptied with it.
  const std::string deletes = make_versioned("roads").second;
  db.exec("INSERT INTO " + schema() + "." + deletes + " (tze_state_id, tze_deletes_row_id, deleted_at) VALUES (1, 1, 1)");
  EXPECT_EQ(register_table_truncation(s->cache(), u"roads"), 0) << s->why();
  EXPECT_EQ(one("SELECT count(*) FROM " + schema() + "." + deletes), "0");
}

// A dropped table takes its registration, delta tables, registered columns, locators and metadata with it; a
// locator shared with another table leaves that table without its locator flag. A step that fails (the table is
// flagged archiving but has no archive) is the answer, and the later steps run all the same.
TEST_F(RegistrationHooks, TableDeletionRemovesWhatHangsOnTheRegistration) {
  ASSERT_EQ(register_table_creation(s->cache(), u"roads", u""), 0) << s->why();
  ASSERT_EQ(register_table_creation(s->cache(), u"parcels", u""), 0) << s->why();
  const int roads = registration_id("roads"), parcels = registration_id("parcels");
  for (int id : {7, 8}) {
    _TZ_LocatorRecord loc{};
    loc.locator_id = id;
    TZS_wstrncpy(loc.name, (u"loc" + std::u16string(1, char16_t(u'0' + id))).c_str(), TZ_LOCATOR_TEXT_LEN - 1);
    TZS_wstrncpy(loc.owner, u16(user()).c_str(), TZ_LOCATOR_TEXT_LEN - 1);
    ASSERT_EQ(DB_sp_tzelocators_def_insert(s->conn.get(), &loc, nullptr, nullptr, nullptr), 0) << s->why();
  }
  ASSERT_EQ(db_commit_ddlsql(s->conn.get()), 0);
  auto link = [&](int record, const std::string& table, int locator) {
    db.exec("INSERT INTO tze.metadata (record_id, object_name, object_database, object_owner, object_type, "
            "class_name, property, prop_value, creation_date) VALUES (" + std::to_string(record) + ", '" + table +
            "', '" + db.name() + "', '" + user() + "', 1, 'TZE internal', 'Locator ID', '" + std::to_string(locator) +
            "', now())");
  };
  link(100, "roads", 7);
  link(101, "roads", 8);
  link(102, "parcels", 8);
  db.exec("INSERT INTO tze.metadata (record_id, object_name, object_database, object_owner, object_type, "
          "class_name, property, prop_value, creation_date) VALUES (103, 'roads', '" + db.name() + "', '" + user() +
          "', 1, 'notes', 'owner', 'streets dept', now())");
  const auto delta = make_versioned("roads", TZ_REG_LOCATOR | TZ_REG_ARCHIVING);
  db.exec("UPDATE tze.table_registry SET object_flags = 256 WHERE table_name = 'parcels'");
  ASSERT_EQ(registration_touch(s->cache(), roads), 0);

  EXPECT_EQ(register_table_deletion(s->cache(), u"roads"), TZE_ARCHIVE_NOT_ENABLED);  // the archive's step
  EXPECT_EQ(one("SELECT count(*) FROM pg_tables WHERE tablename IN ('" + delta.first + "', '" + delta.second + "')"),
            "0");
  ASSERT_EQ(db_commit_ddlsql(s->conn.get()), 0);  // the caller's update transaction
  EXPECT_EQ(one("SELECT string_agg(table_name, ',') FROM tze.table_registry"), "parcels");
  EXPECT_EQ(one("SELECT count(*) FROM tze.column_registry WHERE table_name = 'roads'"), "0");
  EXPECT_EQ(one("SELECT count(*) FROM tze.locators"), "0");
  EXPECT_EQ(one("SELECT count(*) FROM tze.metadata WHERE object_type = 1"), "0");
  EXPECT_EQ(flags("parcels"), "0");
  EXPECT_EQ(S_entry_ref(s->cache(), roads), nullptr);
  EXPECT_NE(S_entry_ref(s->cache(), parcels), nullptr);
  EXPECT_EQ(register_table_deletion(s->cache(), u"roads"), 0);  // nothing registered any more
}

}  // namespace
