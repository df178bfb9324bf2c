// upgrade_release_dbtest.cpp: an instance laid out as an older release left it, holding registrations, a layer,
// a state tree, versions and features, upgraded to this release: every row kept, every older layout current,
// a second upgrade changing nothing; lineages rebuilt from the old lineage lists when a parent is gone; the old
// LAYERS layout migrated with its geometry-columns rows, and restored when its copy fails; the release query.
#include "admin/upgrade_release.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "admin/instance_setup.h"
#include "core/fixed_text.h"
#include "core/layer_cache.h"
#include "schema/dbtune.h"
#include "schema/id_generators.h"
#include "schema/release_table.h"
#include "schema/shared_state.h"
#include "temp_home.h"
#include "test_owner_lock.h"
#include "test_versioned_table.h"
#include "tze/tze_errors.h"
#include "versions/registry.h"

using namespace pelmar::testing;

namespace {

using Lines = std::vector<std::string>;

void release_caches(_DB_InstanceRecord* conn) {
  db_registry_release(conn);
  db_free_layers_cache(conn);
  db_dbtune_release_caches(conn);
}

// The working folder the configuration check moves to the home path, given back at the end.
struct KeepWorkingFolder {
  char path[4096];
  KeepWorkingFolder() { EXPECT_NE(getcwd(path, sizeof path), nullptr); }
  ~KeepWorkingFolder() { EXPECT_EQ(chdir(path), 0); }
};

// A home whose service name is the test's own, so that no other test's listener is met.
struct UpgradeHome : TempHome {
  UpgradeHome() { std::ofstream(etc("nodhub.defs")) << "SERVICE=upg" << getpid() << "\n"; }
};

class ReleaseUpgrade : public ::testing::Test {
 protected:
  void SetUp() override {
    u = narrow(v.user.c_str());
    q = "\"" + u + "\"";
    // A state tree 0 -> 1 -> 2 and 0 -> 3 with base rows, adds and deletes of the versioned table.
    const int64_t s1 = v.create_state(0), s2 = v.create_state(s1), s3 = v.create_state(0);
    v.insert_base(1, 10);
    v.insert_base(2, 20);
    v.insert(s1, 3, 30);
    v.remove(s2, 1);
    v.insert(s3, 4, 40);
    exec("INSERT INTO tze.versions VALUES ('edits', '" + u + "', 2, 1, " + std::to_string(s2) +
         ", NULL, 'DEFAULT', 'tze', 1, LOCALTIMESTAMP(0))");
    exec("INSERT INTO tze.mvtables_modified VALUES (1, 7), (2, 7), (3, 7)");
    // A layer whose table's row ids the system keeps, and its metadata and registered columns.
    exec("CREATE TABLE " + q + ".roads (objectid integer NOT NULL, shape geometry(PointZ))");
    exec("INSERT INTO " + q + ".roads SELECT g, ST_MakePoint(g, g * 2, g) FROM generate_series(1, 41) g");
    exec("INSERT INTO tze.spatial_references (srid, falsex, falsey, xyunits, falsez, zunits, falsem, munits, "
         "srtext, object_flags) VALUES (1, 0, 0, 1000, 0, 1000, 0, 1000, 'UNKNOWN', 0)");
    exec("INSERT INTO tze.layers (layer_id, database_name, owner, table_name, spatial_column, eflags, layer_mask, "
         "minx, miny, maxx, maxy, cdate, srid, base_layer_id) VALUES (1, lower(current_database()), '" + u +
         "', 'roads', 'shape', 65538, 0, 1, 2, 41, 82, 0, 1, 0)");
    exec("INSERT INTO tze.table_registry VALUES (8, lower(current_database()), '" + u +
         "', 'roads', 'objectid', NULL, 7, 0, 'DEFAULTS', 1, NULL)");
    exec("INSERT INTO tze.metadata VALUES (1, 'roads', lower(current_database()), '" + u +
         "', 1, 'c', 'p', 'v', NULL, LOCALTIMESTAMP(0))");
    exec("INSERT INTO tze.column_registry VALUES (lower(current_database()), 'roads', '" + u +
         "', 'shape', 8, 0, 0, NULL, 4, 1)");
    // The edits above went through the layer connection's open transaction.
    ASSERT_EQ(db_commit_ddlsql(v.conn.get()), 0);
  }
  // What the runs hung on the connection, which an administration program's close releases.
  void TearDown() override { release_caches(v.conn.get()); }

  void exec(const std::string& sql) { v.db.exec(sql); }
  std::string one(const std::string& sql) {
    Lines rows = v.db.query(sql);
    return rows.empty() ? "(no row)" : rows[0];
  }

  // What the upgrade must keep: every registration, layer, state, version and feature.
  Lines kept() {
    return {
        one("SELECT count(*) || ': ' || string_agg(registration_id || ' ' || owner || '.' || table_name || ' ' || "
            "object_flags || ' ' || coalesce(rowid_column, '-'), ', ' ORDER BY registration_id) FROM tze.table_registry"),
        one("SELECT count(*) || ': ' || string_agg(layer_id || ' ' || owner || '.' || table_name || '.' || "
            "spatial_column || ' ' || eflags || ' ' || srid || ' ' || minx || ' ' || maxy, ', ' ORDER BY layer_id) "
            "FROM tze.layers"),
        one("SELECT count(*) || ': ' || string_agg(state_id || '<' || parent_state_id || ' ' || owner, ', ' ORDER BY "
            "state_id) FROM tze.states"),
        one("SELECT count(*) || ': ' || string_agg(name || ' ' || version_id || '@' || state_id, ', ' ORDER BY "
            "version_id) FROM tze.versions"),
        one("SELECT count(*) || ': ' || md5(string_agg(objectid || ' ' || ST_AsText(shape), ',' ORDER BY objectid)) "
            "FROM " + q + ".roads"),
        one("SELECT count(*) || ': ' || string_agg(t::text, ',' ORDER BY t::text) FROM " + q + ".parcels t"),
        one("SELECT count(*) || ': ' || string_agg(t::text, ',' ORDER BY t::text) FROM " + q + ".a7 t"),
        one("SELECT count(*) || ': ' || string_agg(t::text, ',' ORDER BY t::text) FROM " + q + ".d7 t"),
        one("SELECT count(*) || ': ' || string_agg(state_id || '/' || registration_id, ',' ORDER BY state_id) FROM "
            "tze.mvtables_modified"),
        one("SELECT count(*) || ': ' || string_agg(record_id || ' ' || object_name, ',') FROM tze.metadata"),
    };
  }

  // The release 8.1 layouts, one older form per line.
  void make_old() {
    const std::string bigint_to_int =
        "DO $$ DECLARE r record; BEGIN FOR r IN SELECT table_schema, table_name, column_name FROM "
        "information_schema.columns WHERE data_type = 'bigint' AND ((table_schema = 'tze' AND table_name IN "
        "('states', 'versions', 'mvtables_modified') AND column_name IN ('state_id', 'parent_state_id')) OR "
        "(table_name IN ('a7', 'd7') AND column_name IN ('tze_state_id', 'deleted_at'))) LOOP EXECUTE "
        "format('ALTER TABLE %I.%I ALTER COLUMN %I TYPE integer', r.table_schema, r.table_name, r.column_name); "
        "END LOOP; END $$";
    const char* older[] = {
        // The release row of 8.1, before tzesvr_rel_low.
        "ALTER TABLE tze.version DROP COLUMN tzesvr_rel_low; UPDATE tze.version SET major = 8, minor = 1, "
        "release = 81100, description = 'older'",
        // layers without the z/m extent and the secondary srid.
        "ALTER TABLE tze.layers DROP COLUMN minz, DROP COLUMN maxz, DROP COLUMN minm, DROP COLUMN maxm, "
        "DROP COLUMN secondary_srid",
        // spatial_references without object flags and cluster tolerances.
        "ALTER TABLE tze.spatial_references DROP COLUMN object_flags, DROP COLUMN xycluster_tol, "
        "DROP COLUMN zcluster_tol, DROP COLUMN mcluster_tol",
        // metadata without object_database, with the shorter object names.
        "ALTER TABLE tze.metadata DROP COLUMN object_database, ALTER COLUMN object_name TYPE varchar(128)",
        // states with lineage lists (each state's ancestors, its parent last) instead of lineage names, and no
        // state_lineages.
        "ALTER TABLE tze.states DROP CONSTRAINT states_uk, ADD COLUMN lineage_length integer, "
        "ADD COLUMN lineage bigint[]; UPDATE tze.states s SET lineage = ARRAY(SELECT l.lineage_id FROM "
        "tze.state_lineages l WHERE l.lineage_name = s.lineage_name AND l.lineage_id < s.state_id ORDER BY 1); "
        "UPDATE tze.states SET lineage = lineage || parent_state_id WHERE state_id <> 0 AND "
        "NOT parent_state_id = ANY (lineage); UPDATE tze.states SET lineage_length = cardinality(lineage); "
        "ALTER TABLE tze.states ALTER COLUMN lineage_length SET NOT NULL, DROP COLUMN lineage_name; "
        "DROP TABLE tze.state_lineages",
        // 32-bit state ids in the version tables and the delta tables.
        bigint_to_int.c_str(),
        // Tables and sequences of later releases.
        "DROP TABLE tze.tze_archives, tze.locators, tze.current_state_lineage; DROP SEQUENCE tze.layer_id_generator",
    };
    for (const char* sql : older) exec(sql);
  }

  // The next id of a registration's row-id generator; 0 without one.
  int next_rowid(int id) {
    char16_t routine[DBS_GENERATOR_NAME_LEN];
    db_make_generator_get_range_name(nullptr, v.user.c_str(), id, routine);
    if (DBS_generator_exists(v.conn.get(), DBS_GENERATOR_ROWID, routine) != 1) return 0;
    int first = 0, number = 0;
    EXPECT_EQ(DBS_generator_get_range(v.conn.get(), DBS_GENERATOR_ROWID, routine, 0, &first, &number), 0);
    return first;
  }

  int upgrade() {
    _TZ_ReleaseInfo stored{};
    stored.tzesvr_rel_low = 9999999;
    EXPECT_EQ(DB_instance_get_release(v.conn.get(), &stored), 0) << v.conn.log();
    db_put_fixed_text(v.conn->current_user, std::u16string(u"tze"));
    return ADM_upgrade_release(v.conn.get(), "postgresql", u"tze", &stored, 1, 0, nullptr, v.conn->errlog);
  }

  // The schema of the instance as the catalogue has it: columns with their types, constraints, sequences.
  Lines layout() {
    return v.db.query(
        "SELECT table_name || '.' || column_name || ' ' || data_type || coalesce('(' || character_maximum_length || "
        "')', '') || ' ' || is_nullable FROM information_schema.columns WHERE table_schema = 'tze' UNION ALL "
        "SELECT conrelid::regclass || ' ' || conname || ' ' || pg_get_constraintdef(oid) FROM pg_constraint WHERE "
        "connamespace = 'tze'::regnamespace UNION ALL SELECT 'sequence ' || sequencename || ' ' || start_value FROM "
        "pg_sequences WHERE schemaname = 'tze' ORDER BY 1");
  }

  UpgradeHome home;
  KeepWorkingFolder cwd;
  VersionedDb v;
  std::string u, q;
};

TEST_F(ReleaseUpgrade, OlderInstanceKeepsEveryRowAndReachesTheCurrentLayout) {
  // State 2's parent is gone: its parent link no longer holds the tree, its old lineage list still does.
  exec("UPDATE tze.states SET parent_state_id = 99 WHERE state_id = 2");
  const Lines before = kept();
  make_old();
  ASSERT_EQ(one("SELECT array_to_string(lineage, ',') FROM tze.states WHERE state_id = 2"), "0,1,99");
  ASSERT_EQ(upgrade(), 0) << v.conn.log();
  EXPECT_EQ(kept(), before);
  EXPECT_NE(v.conn.log().find("State Id 2's parent state ID 99 not found, fallingback to old lineage information"),
            std::string::npos)
      << v.conn.log();

  // What each older layout became.
  struct Becomes {
    const char* what;
    std::string sql;
    std::string value;
  };
  const Becomes cases[] = {
      {"release row", "SELECT major || '.' || minor || ' ' || release || ' ' || tzesvr_rel_low FROM tze.version",
       "9.2 92011 92005"},
      {"layers' z/m extent, filled from the table", "SELECT minz || ' ' || maxz || ' ' || coalesce(minm::text, "
       "'null') FROM tze.layers", "1 41 null"},
      {"layers' secondary srid and its key", "SELECT count(*) FROM pg_constraint WHERE conname = 'spatial_ref_sfk' "
       "AND conrelid = 'tze.layers'::regclass", "1"},
      {"spatial-reference columns", "SELECT object_flags || ' ' || coalesce(xycluster_tol::text, 'null') FROM "
       "tze.spatial_references", "0 null"},
      {"metadata's database", "SELECT (object_database = lower(current_database()))::text FROM tze.metadata",
       "true"},
      {"metadata's longer names", "SELECT character_maximum_length FROM information_schema.columns WHERE "
       "table_schema = 'tze' AND table_name = 'metadata' AND column_name = 'object_name'", "160"},
      {"states named by the lineages of their leaves", "SELECT string_agg(state_id || ':' || lineage_name, ',' "
       "ORDER BY state_id) FROM tze.states", "0:0,1:2,2:2,3:3"},
      {"lineages built from the tree", "SELECT string_agg(lineage_name || '/' || lineage_id, ',' ORDER BY "
       "lineage_name, lineage_id) FROM tze.state_lineages", "0/0,2/0,2/1,2/2,3/0,3/3"},
      {"the lineage lists gone, the states key back", "SELECT (SELECT count(*) FROM information_schema.columns "
       "WHERE table_schema = 'tze' AND table_name = 'states' AND column_name IN ('lineage', 'lineage_length')) || ' ' "
       "|| (SELECT count(*) FROM pg_constraint WHERE conname = 'states_uk')", "0 1"},
      {"64-bit state ids", "SELECT count(*) FROM information_schema.columns WHERE data_type <> 'bigint' AND "
       "((table_schema = 'tze' AND column_name IN ('state_id', 'parent_state_id', 'lineage_name', 'lineage_id') AND "
       "table_name <> 'current_state_lineage') OR (table_schema = '" + u + "' AND table_name IN ('a7', 'd7') AND "
       "column_name IN ('tze_state_id', 'deleted_at')))", "0"},
      {"column registry's shape flag", "SELECT object_flags FROM tze.column_registry WHERE column_name = 'shape'",
       "131076"},
      {"tables of later releases", "SELECT count(*) FROM pg_tables WHERE schemaname = 'tze' AND tablename IN "
       "('tze_archives', 'locators', 'current_state_lineage')", "3"},
      {"layer ids above the layers", "SELECT start_value FROM pg_sequences WHERE schemaname = 'tze' AND "
       "sequencename = 'layer_id_generator'", "2"},
  };
  for (const Becomes& c : cases) EXPECT_EQ(one(c.sql), c.value) << c.what;
  EXPECT_EQ(next_rowid(8), 42) << "row ids of the layer's table";
  EXPECT_NE(home.read("upgrade.log").find("Row id generator successfully created for table"), std::string::npos);

  // A second upgrade finds everything current.
  const Lines current = layout();
  ASSERT_EQ(upgrade(), 0) << v.conn.log();
  EXPECT_EQ(layout(), current);
  EXPECT_EQ(kept(), before);
  EXPECT_EQ(next_rowid(8), 42);

  // The release query: the instance's row and this software's release.
  _TZ_ReleaseInfo software{}, instance{};
  const std::u16string name = u16(v.db.name()), login = u16(pg_settings().user),
                       password = u16(pg_settings().password), path = u16(home.path);
  ASSERT_EQ(DB_server_get_release(nullptr, nullptr, "postgresql", name.c_str(), u"tze", login.c_str(), password.c_str(),
                                  path.c_str(), v.conn->errlog, &software, &instance),
            0)
      << v.conn.log();
  EXPECT_EQ(std::to_string(instance.major) + "." + std::to_string(instance.minor) + " " +
                std::to_string(instance.release) + " " + std::to_string(instance.tzesvr_rel_low),
            "9.2 92011 92005");
  EXPECT_EQ(std::to_string(software.major) + "." + std::to_string(software.minor) + " " +
                std::to_string(software.release) + " " + std::to_string(software.tzesvr_rel_low),
            "9.2 92011 0");
}

TEST_F(ReleaseUpgrade, OlderLineageTableGivesTheTreeWhenAParentIsGone) {
  exec("UPDATE tze.states SET parent_state_id = 99 WHERE state_id = 2");
  make_old();
  // The older state_lineages: each state's ancestors and itself, under the state's id.
  exec("CREATE TABLE tze.state_lineages (state_id bigint NOT NULL, lineage_id bigint NOT NULL); "
       "INSERT INTO tze.state_lineages SELECT s.state_id, x FROM tze.states s, unnest(ARRAY(SELECT y FROM "
       "unnest(s.lineage) y WHERE y < s.state_id) || s.state_id) x");
  // The state rows' own lists are not what this layout reads: here they name no state at all.
  exec("UPDATE tze.states SET lineage = ARRAY[98, 99], lineage_length = 2 WHERE state_id = 2");
  ASSERT_EQ(upgrade(), 0) << v.conn.log();
  EXPECT_NE(v.conn.log().find("fallingback to old lineage information"), std::string::npos) << v.conn.log();
  EXPECT_EQ(one("SELECT string_agg(lineage_name || '/' || lineage_id, ',' ORDER BY lineage_name, lineage_id) FROM "
                "tze.state_lineages"),
            "0/0,2/0,2/1,2/2,3/0,3/3");
  EXPECT_EQ(one("SELECT string_agg(state_id || ':' || lineage_name, ',' ORDER BY state_id) FROM tze.states"),
            "0:0,1:2,2:2,3:3");
  EXPECT_EQ(one("SELECT count(*) FROM pg_tables WHERE schemaname = 'tze' AND tablename = 'state_lineages_old'"),
            "0");
}

// Lists that name no state of the tree cannot place a state under the base state: the build refuses, and the
// instance keeps its old layout for the next run.
TEST_F(ReleaseUpgrade, OldLineageListWithoutAnyStateStopsTheUpgrade) {
  exec("UPDATE tze.states SET parent_state_id = 99 WHERE state_id = 2");
  make_old();
  exec("UPDATE tze.states SET lineage = ARRAY[98, 99], lineage_length = 2 WHERE state_id = 2");
  EXPECT_EQ(upgrade(), TZE_FAILURE);
  EXPECT_NE(v.conn.log().find("State Id 2: no state of its old lineage information exists.\n"), std::string::npos)
      << v.conn.log();
  EXPECT_EQ(one("SELECT count(*) FROM information_schema.columns WHERE table_schema = 'tze' AND table_name = "
                "'states' AND column_name IN ('lineage', 'lineage_length')"),
            "2");
  EXPECT_EQ(one("SELECT release FROM tze.version"), "81100");
}

TEST_F(ReleaseUpgrade, RunningListenerStopsTheUpgradeBeforeTheReleaseRow) {
  make_old();
  {
    OtherOwner running("upg" + std::to_string(getpid()), "port 5151, home /srv/gis");
    ASSERT_TRUE(running.held());
    EXPECT_EQ(upgrade(), TZE_SHARED_STATE_ACTIVE) << v.conn.log();
  }
  EXPECT_NE(v.conn.log().find("Instance shared memory active, shutdown nodhub and try again.\n"), std::string::npos);
  EXPECT_EQ(one("SELECT release FROM tze.version"), "81100");
  // The next run resumes and finishes.
  EXPECT_EQ(upgrade(), 0) << v.conn.log();
  EXPECT_EQ(one("SELECT release FROM tze.version"), "92011");
}

// The oldest LAYERS layout (no layer mask, no registry): rows copied into a new table, the old one kept.
class LayersMigration : public InstanceTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(InstanceTest::SetUp());
    db.exec("INSERT INTO tze.spatial_references (srid, falsex, falsey, xyunits, falsez, zunits, falsem, munits, "
            "srtext, object_flags) VALUES (1, 0, 0, 1000, 0, 1000, 0, 1000, 'UNKNOWN', 0)");
    db.exec("INSERT INTO tze.layers (layer_id, database_name, owner, table_name, spatial_column, eflags, layer_mask, "
            "minx, miny, maxx, maxy, cdate, srid, base_layer_id) VALUES (1, 'd', 'gis', 'roads', 'shape', 2, 0, 1, 2, "
            "3, 4, 100, 1, 0), (2, 'd', 'gis', 'rivers', 'shape', 4, 0, 5, 6, 7, 8, 200, 1, 0)");
    db.exec("ALTER TABLE tze.layers DROP COLUMN layer_mask, DROP COLUMN base_layer_id, DROP COLUMN minz, "
            "DROP COLUMN maxz, DROP COLUMN minm, DROP COLUMN maxm, DROP COLUMN secondary_srid; "
            "DROP TABLE tze.table_registry CASCADE");
  }
  void TearDown() override { release_caches(c.get()); }
  // The old release's geometry-columns rows, kept aside under the name an earlier upgrade gave them.
  void old_geometry_columns() {
    db.exec("CREATE TABLE tze.geometry_columns_30 (f_table_catalog varchar(32), f_table_schema varchar(32), "
            "f_table_name varchar(32), f_geometry_column varchar(32), geometry_type integer, srid integer); "
            "INSERT INTO tze.geometry_columns_30 VALUES ('d', 'gis', 'roads', 'shape', 1, 1), "
            "('d', 'gis', 'rivers', 'shape', 3, 1)");
  }
  Lines geometry_columns() {
    return db.query("SELECT f_table_catalog || ' ' || f_table_schema || '.' || f_table_name || '.' || "
                    "f_geometry_column || ' ' || geometry_type || ' ' || srid FROM tze.geometry_columns ORDER BY 1");
  }
  Lines layers() {
    return db.query("SELECT layer_id || ' ' || owner || '.' || table_name || ' ' || eflags || ' ' || minx || ' ' || "
                    "maxy || ' ' || cdate || ' ' || layer_mask || ' ' || base_layer_id FROM tze.layers ORDER BY 1");
  }
  TempHome home;
  KeepWorkingFolder cwd;
};

TEST_F(LayersMigration, OldLayoutIsCopiedIntoANewTableAndTheRegistryFilledFromIt) {
  old_geometry_columns();
  // A row the instance has already (made since the old release) stays as it is.
  db.exec("INSERT INTO tze.geometry_columns (f_table_catalog, f_table_schema, f_table_name, f_geometry_column, "
          "geometry_type, srid) VALUES ('d', 'gis', 'rivers', 'shape', 9, 1)");
  EXPECT_EQ(ADM_upgrade_table_schema(c.get(), 1, 0, c->errlog), 0) << c.log();
  EXPECT_EQ(layers(), (Lines{"1 gis.roads 2 1 4 100 0 0", "2 gis.rivers 4 5 8 200 0 0"}));
  EXPECT_EQ(db.query("SELECT count(*) FROM tze.layers_30"), Lines{"2"});
  EXPECT_EQ(db.query("SELECT registration_id || ' ' || table_name || ' ' || object_flags FROM tze.table_registry "
                     "ORDER BY 1"),
            (Lines{"1 roads 4", "2 rivers 4"}));
  // Each layer has its geometry-columns row, its kind from the layer's flags (points 1); the old rows stay aside.
  const Lines rows{"d gis.rivers.shape 9 1", "d gis.roads.shape 1 1"};
  EXPECT_EQ(geometry_columns(), rows);
  EXPECT_EQ(db.query("SELECT count(*) FROM tze.geometry_columns_30"), Lines{"2"});
  EXPECT_NE(c.log().find("LAYERS table upgraded...\n"), std::string::npos) << c.log();
  // A second run finds the current layout.
  EXPECT_EQ(ADM_upgrade_table_schema(c.get(), 1, 0, c->errlog), 0) << c.log();
  EXPECT_EQ(db.query("SELECT count(*) FROM tze.layers"), Lines{"2"});
  EXPECT_EQ(geometry_columns(), rows);
}

TEST_F(LayersMigration, RunThatStoppedAfterTheRenameCopiesTheKeptTableWithItsGeometryColumns) {
  old_geometry_columns();
  // An earlier run renamed the old table and stopped before the new one was made.
  ASSERT_EQ(S_layers_table_rename(c.get(), u"layers", "layers_30", c->errlog), 0) << c.log();
  EXPECT_EQ(ADM_upgrade_table_schema(c.get(), 1, 0, c->errlog), 0) << c.log();
  EXPECT_EQ(layers(), (Lines{"1 gis.roads 2 1 4 100 0 0", "2 gis.rivers 4 5 8 200 0 0"}));
  EXPECT_EQ(geometry_columns(), (Lines{"d gis.rivers.shape 3 1", "d gis.roads.shape 1 1"}));
}

TEST_F(LayersMigration, FailedCopyRestoresTheOldTable) {
  // Two old rows with one layer id cannot both go into the new table.
  db.exec("ALTER TABLE tze.layers DROP CONSTRAINT layers_uk1; UPDATE tze.layers SET layer_id = 1");
  EXPECT_EQ(ADM_upgrade_table_schema(c.get(), 1, 0, c->errlog), TZE_FAILURE);
  EXPECT_NE(c.log().find("Undo completes\n"), std::string::npos) << c.log();
  EXPECT_EQ(DB_instance_layers_table_exists(c.get()), TZE_ATTR_NOEXIST);
  EXPECT_EQ(db.query("SELECT count(*) FROM tze.layers"), Lines{"2"});
  EXPECT_EQ(db.query("SELECT count(*) FROM pg_tables WHERE schemaname = 'tze' AND tablename IN ('layers_30', "
                     "'table_registry')"),
            Lines{"0"});
  EXPECT_EQ(geometry_columns(), Lines{});
}

TEST(ServerRelease, NullRecordAnswersBeforeAnyConnection) {
  _TZ_ReleaseInfo one{};
  EXPECT_EQ(DB_server_get_release(nullptr, nullptr, "postgresql", u"nowhere", u"tze", u"x", u"x", nullptr, nullptr,
                                  &one, nullptr),
            TZE_INVALID_PARAM_VALUE);
  EXPECT_EQ(DB_server_get_release(nullptr, nullptr, "postgresql", u"nowhere", u"tze", u"x", u"x", nullptr, nullptr,
                                  nullptr, &one),
            TZE_INVALID_PARAM_VALUE);
}

}  // namespace
