// test_catalog.h: database tests of the table and layer catalogue: an instance laid out in a database of the
// test's own, with the schema of the connection's user (where tables named without an owner go), and the
// session's registration callbacks answered from the instance's own table_registry.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "catalog/access_permissions.h"
#include "catalog/layer_loader.h"
#include "catalog/table_create.h"
#include "core/db_records.h"
#include "core/layer_cache.h"
#include "core/layer_coordref.h"
#include "schema/dbtune.h"
#include "schema/registration_lookup.h"
#include "test_column_def.h"
#include "test_connection.h"
#include "test_instance.h"
#include "testdb.h"
#include "tze/tze_string.h"

namespace pelmar::testing {

// A layer record (keyword DEFAULTS, empty extent) on owner.table with a coordinate reference of our srid
// `srid` (units 1); the reference is freed at the end.
struct TestLayer {
  _DB_LayerRecord rec{};
  TestLayer(int id, const std::string& owner, const std::string& table, int eflags, int srid,
            const char16_t* column = u"shape") {
    rec.layer_id = id;
    TZS_wstrncpy(rec.owner, u16(owner).c_str(), TZ_REG_OWNER_LEN - 1);
    TZS_wstrncpy(rec.table_name, u16(table).c_str(), TZ_REG_TABLE_LEN - 1);
    TZS_wstrncpy(rec.spatial_column, column, TZ_REG_COLUMN_LEN - 1);
    TZS_wstrncpy(rec.layer_config, u"DEFAULTS", TZ_REG_KEYWORD_LEN - 1);
    rec.eflags = eflags;
    rec.minx = rec.miny = rec.minz = rec.minm = DB_LAYER_ABSENT_MIN;
    rec.maxx = rec.maxy = rec.maxz = rec.maxm = DB_LAYER_ABSENT_MAX;
    EXPECT_EQ(db_coordref_create(&rec.coordref), 0);
    DB_LayerSref values{};
    values.xyunits = values.zunits = values.munits = 1;
    values.srid = srid;
    db_coordref_set_values(rec.coordref, &values);
  }
  ~TestLayer() { db_coordref_free(&rec.coordref); }
  TestLayer(const TestLayer&) = delete;
  TestLayer& operator=(const TestLayer&) = delete;
};

class CatalogDb : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(conn.connected());
    set_user(conn.get(), user());
    ASSERT_EQ(install_instance(conn.get()), 0) << conn.log();
    db.exec("CREATE SCHEMA \"" + user() + "\"");
    // The session's registration cache answers from table_registry, as it does after a refresh.
    conn->callbacks.server = conn.get();
    conn->callbacks.registration_get_by_name = [](void* server, const char16_t* table, _TZ_Registration* reg) {
      return DBS_registration_get_by_name(static_cast<_DB_InstanceRecord*>(server), table, reg);
    };
    conn->callbacks.registration_get_by_id = [](void* server, int id, _TZ_Registration* reg) {
      return DBS_registration_get_by_id(static_cast<_DB_InstanceRecord*>(server), id, reg);
    };
  }
  void TearDown() override { release(conn.get()); }
  // What the instance close releases of a connection's caches and held statements.
  static void release(_DB_InstanceRecord* c) {
    db_layer_loader_release(c);
    db_free_layers_cache(c);
    db_get_access_info_clear(c);
    db_registration_lookup_release(c);
    db_dbtune_release_caches(c);
  }

  // What the instance open records of the connection's login: its user.
  static void set_user(_DB_InstanceRecord* c, const std::string& name) {
    std::u16string u = u16(name);
    for (size_t i = 0; i < u.size() && i + 1 < size_t(DB_USER_LEN); ++i) c->current_user[i] = u[i];
  }
  // The connection's user, whose schema holds the tables named without an owner.
  static std::string user() { return pg_settings().user; }
  // The first column of the first row, "<none>" without a row.
  std::string one(const std::string& sql) const {
    auto rows = db.query(sql);
    return rows.empty() ? "<none>" : rows[0];
  }
  // A table of one integer column "id" made through the layer (a client-form name); its answer.
  int create_table(const std::u16string& name) {
    const _DB_ColumnDefinition id = column_def(u"id", 2);
    return DB_table_create(conn.get(), name.c_str(), 1, &id, u"", 0);
  }
  // A table_registry row (database, owner and table as given, no description or keyword).
  void register_table(int id, const std::string& owner, const std::string& table, int flags,
                      const std::string& rowid_column = "") const {
    db.exec("INSERT INTO tze.table_registry (registration_id, database_name, owner, table_name, rowid_column, "
            "object_flags, registration_date, minimum_id) VALUES (" + std::to_string(id) + ", '" + db.name() +
            "', '" + owner + "', '" + table + "', " + (rowid_column.empty() ? "NULL" : "'" + rowid_column + "'") +
            ", " + std::to_string(flags) + ", 0, 1)");
  }

  // A spatial_references row under our srid `srid`: the EPSG code `epsg` as its authority (0: a reference
  // without a coordinate system), false origin -400 and a billion units, as layers of degrees take them.
  void add_reference(int srid, int epsg) const {
    std::string text = epsg > 0 ? "'EPSG:" + std::to_string(epsg) + "'" : "'UNKNOWN'";
    db.exec("INSERT INTO tze.spatial_references (srid, falsex, falsey, xyunits, falsez, zunits, falsem, munits, "
            "srtext, auth_name, auth_srid, object_flags) VALUES (" + std::to_string(srid) + ", -400, -400, 1e9, 0, 1, "
            "0, 1, " + text + ", " + (epsg > 0 ? "'EPSG', " + std::to_string(epsg) : "NULL, NULL") + ", 0)");
  }
  // A layer's rows (layers and tze.geometry_columns) for owner.table.column, of geometry type geo_type.
  void add_layer(int id, const std::string& owner, const std::string& table, const std::string& column, int eflags,
                 int geo_type, int srid) const {
    const std::string n = std::to_string(id), s = std::to_string(srid), where = "'" + db.name() + "', '" + owner +
                                                                             "', '" + table + "', '" + column + "'";
    db.exec("INSERT INTO tze.geometry_columns (f_table_catalog, f_table_schema, f_table_name, f_geometry_column, "
            "geometry_type, srid) VALUES (" + where + ", " + std::to_string(geo_type) + ", " + s + "); "
            "INSERT INTO tze.layers (layer_id, database_name, owner, table_name, spatial_column, eflags, layer_mask, "
            "minx, miny, maxx, maxy, cdate, srid, base_layer_id, layer_config) VALUES (" + n + ", " + where + ", " +
            std::to_string(eflags) + ", 0, 0, 0, 1, 1, 0, " + s + ", 0, 'DEFAULTS')");
  }

  // The instance's administration user "tze", which layers grant read access to: a role of the cluster,
  // made by whichever test needs it first and kept.
  static void ensure_admin_role() {
    admin_exec("DO $$ BEGIN CREATE ROLE tze NOLOGIN; EXCEPTION WHEN duplicate_object OR unique_violation THEN "
               "NULL; END $$");
  }
  // The keyword DEFAULTS with the compiled storage clauses, as an installation loads it (set again, whatever a
  // test changed).
  void add_defaults_keyword() const {
    db.exec("INSERT INTO tze.dbtune VALUES ('DEFAULTS', 'B_STORAGE', ''), ('DEFAULTS', 'B_RTREE', '')"
            " ON CONFLICT (keyword, parameter_name) DO UPDATE SET config_string = EXCLUDED.config_string");
  }

  // A login role for this test (a second user), with USAGE on the connection user's schema; it outlives the
  // database, so its grants there never keep it from being dropped.
  const TestRole& role(const std::string& prefix, const std::string& options = "") {
    roles_.push_back(std::make_unique<TestRole>(prefix, options));
    db.exec("GRANT USAGE ON SCHEMA \"" + user() + "\" TO \"" + roles_.back()->name() + "\"");
    return *roles_.back();
  }

 private:
  std::vector<std::unique_ptr<TestRole>> roles_;

 protected:
  InstanceDatabase db;
  LayerConnection conn{db};
};

}  // namespace pelmar::testing
