// system_tables_dbtest.cpp: an instance's system tables, sequences and seed rows on an empty database:
// what the creators make (checked in the catalogue), that a second run changes nothing, and the tests'
// answers when a table or column is missing.

#include <gtest/gtest.h>

#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "core/raw_statements.h"
#include "schema/id_sequences.h"
#include "schema/release_table.h"
#include "schema/system_tables.h"
#include "schema/version_tables.h"
#include "shared_state_tables.h"
#include "test_connection.h"
#include "tze/tze_dbtune.h"
#include "tze/tze_errors.h"

namespace {

using pelmar::testing::LayerConnection;
using pelmar::testing::TestRole;
using pelmar::testing::TestDatabase;

// The record starts zeroed and the loop stops before the terminator, so the zero after the 25
// copied characters is already there. The text must stay shorter than the description field.
_TZ_ReleaseInfo install_release() {
  _TZ_ReleaseInfo r{};
  r.major = 9;
  r.minor = 2;
  r.patch = 0;
  r.release = 92011;
  const char16_t text[] = u"Pelmar 9.2 for PostgreSQL";
  for (size_t i = 0; text[i] != 0; ++i) r.description[i] = text[i];
  return r;
}

// Every creator in installation order; returns the answers, one per creator.
std::vector<int> install(_DB_InstanceRecord* conn) {
  _TZ_ReleaseInfo release = install_release();
  // A braced list is evaluated from left to right, so the creators run exactly in this order, and
  // it matters: spatial_references comes before geometry_columns, layers and raster_columns, which
  // refer to it, and table_registry before column_registry and the archives table. There are 17
  // answers; tests that expect a fixed size or position must change together with this list.
  return {
      DB_instance_release_table_create(conn, &release, nullptr),
      DB_instance_spatial_ref_table_create(conn, nullptr),
      DB_instance_geocol_table_create(conn, nullptr),
      DB_instance_layers_table_create(conn, nullptr),
      DB_instance_rascol_table_create(conn, nullptr),
      DB_instance_registry_table_create(conn, nullptr),
      DB_instance_states_table_create(conn, nullptr),
      DB_instance_versions_table_create(conn, nullptr),
      DB_instance_current_state_lineage_table_create(conn, nullptr),
      DB_instance_modified_table_create(conn, nullptr),
      DB_instance_metadata_table_create(conn, nullptr),
      DB_instance_lineages_table_create(conn, nullptr, 0, 1),
      DB_instance_tzelocators_table_create(conn, nullptr),
      DB_instance_column_registry_table_create(conn, nullptr),
      DB_instance_archives_table_create(conn, nullptr),
      DB_instance_logfile_pool_tables_create(conn, nullptr, 0),
      DB_instance_shared_memory_create(conn, nullptr),
  };
}

// Ends every row with a newline, the last one too. Comparing whole strings makes the order of the
// rows part of each check.
std::string joined(const std::vector<std::string>& rows) {
  std::string out;
  for (const std::string& r : rows) out += r + "\n";
  return out;
}

// Gives one line per ordinary table, such as "state_lineages: lineage_name bigint NN, lineage_id
// bigint NN". Columns are aggregated by attnum, so a changed column order fails the comparison
// just as a changed type or nullability does. Sequences and views are left out by relkind.
std::string columns(const TestDatabase& db) {
  return joined(db.query(
      "SELECT c.relname || ': ' || string_agg(a.attname || ' ' || format_type(a.atttypid, a.atttypmod) || "
      "CASE WHEN a.attnotnull THEN ' NN' ELSE '' END, ', ' ORDER BY a.attnum) "
      "FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace "
      "JOIN pg_attribute a ON a.attrelid = c.oid AND a.attnum > 0 AND NOT a.attisdropped "
      "WHERE n.nspname = 'tze' AND c.relkind = 'r' GROUP BY c.relname ORDER BY c.relname"));
}

// Limited to primary keys, unique constraints and foreign keys; not-null columns already show as
// NN in columns(). The tze. prefix appears because regclass prints the schema of a table that is
// not on the search path.
std::string constraints(const TestDatabase& db) {
  return joined(db.query(
      "SELECT conrelid::regclass || ' ' || conname || ' ' || pg_get_constraintdef(oid) FROM pg_constraint "
      "WHERE connamespace = 'tze'::regnamespace AND contype IN ('p', 'u', 'f') ORDER BY 1"));
}

// Reads how each sequence is defined, not its current value, so a snapshot does not notice that an
// id was drawn.
std::string sequences(const TestDatabase& db) {
  return joined(db.query(
      "SELECT sequencename || ' start ' || start_value || ' inc ' || increment_by || ' max ' || max_value || "
      "' cycle ' || cycle || ' cache ' || cache_size FROM pg_sequences WHERE schemaname = 'tze' ORDER BY 1"));
}

// Everything a creator could touch, timestamps left out.
std::string snapshot(const TestDatabase& db) {
  // Joins the definitions, the index names, the rights and the seed rows into one text, so a
  // single comparison covers them all. relacl is NULL while a table has its default rights, and
  // NULL would swallow the whole concatenated row; coalesce prevents that. closing_time enters
  // just as set or not set. The seed tables must exist, since they are read by name.
  return columns(db) + constraints(db) + sequences(db) +
         joined(db.query("SELECT indexrelid::regclass::text FROM pg_index i JOIN pg_class c ON c.oid = i.indrelid "
                         "WHERE c.relnamespace = 'tze'::regnamespace ORDER BY 1")) +
         joined(db.query("SELECT relname || ' ' || coalesce(relacl::text, '') FROM pg_class "
                         "WHERE relnamespace = 'tze'::regnamespace AND relkind IN ('r', 'S') ORDER BY 1")) +
         joined(db.query("SELECT table_name FROM tze.tables_modified ORDER BY 1")) +
         joined(db.query("SELECT state_id || ' ' || owner || ' ' || parent_state_id || ' ' || lineage_name || ' ' || "
                         "(closing_time IS NOT NULL) FROM tze.states")) +
         joined(db.query("SELECT lineage_name || ' ' || lineage_id FROM tze.state_lineages")) +
         joined(db.query("SELECT name || ' ' || owner || ' ' || version_id || ' ' || status || ' ' || state_id || ' ' "
                         "|| description || ' ' || coalesce(parent_name, '-') FROM tze.versions")) +
         joined(db.query("SELECT major || ' ' || minor || ' ' || bugfix || ' ' || description || ' ' || release || "
                         "' ' || tzesvr_rel_low FROM tze.version"));
}

// The instance layout, as the catalogue shows it after a fresh installation.
const char* const kColumns[] = {
    "column_registry: database_name character varying(32) NN, table_name character varying(128) NN"
        ", owner character varying(63) NN, column_name character varying(32) NN, tze_type integer NN"
        ", column_size integer, decimal_digits integer, description character varying(65)"
        ", object_flags integer NN, object_id integer",
    "current_state_lineage: lineage_name bigint, lineage_id bigint, appid character(32)",
    "geometry_columns: f_table_catalog character varying(32) NN"
        ", f_table_schema character varying(63) NN, f_table_name character varying(128) NN"
        ", f_geometry_column character varying(128) NN, storage_type integer, geometry_type integer NN"
        ", coord_dimension integer, srid integer NN",
    "layer_locks: tze_id integer NN, layer_id integer NN, autolock character(1) NN"
        ", lock_type character(1) NN, minx integer, miny integer, maxx integer, maxy integer",
    "layers: layer_id integer, description character varying(65)"
        ", database_name character varying(32) NN, owner character varying(63) NN"
        ", table_name character varying(128) NN, spatial_column character varying(128) NN"
        ", eflags integer NN, layer_mask integer NN, minx double precision NN, miny double precision NN"
        ", maxx double precision NN, maxy double precision NN, minz double precision"
        ", maxz double precision, minm double precision, maxm double precision, cdate integer NN"
        ", layer_config character varying(32), optimal_array_size integer, stats_date integer"
        ", minimum_id integer, srid integer NN, base_layer_id integer NN, secondary_srid integer",
    "lineages_modified: lineage_name bigint NN, time_last_modified timestamp(0) without time zone NN",
    "locators: locator_id integer NN, name character varying(32) NN, owner character varying(63) NN"
        ", category character varying(32) NN, type integer NN, description character varying(64) NN",
    "metadata: record_id integer NN, object_name character varying(160) NN"
        ", object_database character varying(32), object_owner character varying(63) NN"
        ", object_type integer NN, class_name character varying(32), property character varying(32)"
        ", prop_value character varying(255), description character varying(65)"
        ", creation_date timestamp(0) without time zone NN",
    "mvtables_modified: state_id bigint NN, registration_id integer NN",
    "object_locks: tze_id integer NN, object_id integer NN, object_type integer NN"
        ", application_id integer NN, autolock character(1) NN, lock_type character(1) NN",
    "process_information: tze_id integer NN, spid integer NN, server_id integer NN"
        ", start_time timestamp(0) without time zone NN, rcount integer NN, wcount integer NN"
        ", opcount integer NN, numlocks integer NN, fb_partial integer NN, fb_count integer NN"
        ", fb_fcount integer NN, fb_kbytes integer NN, owner character varying(63) NN"
        ", direct_connect character varying(1) NN, sysname character varying(32) NN"
        ", nodename character varying(32) NN, xdr_needed character varying(1) NN",
    "raster_columns: rastercolumn_id integer NN, description character varying(65)"
        ", database_name character varying(32) NN, owner character varying(63) NN"
        ", table_name character varying(128) NN, raster_column character varying(128) NN"
        ", cdate integer NN, config_keyword character varying(32), minimum_id integer"
        ", base_rastercolumn_id integer NN, rastercolumn_mask integer NN, srid integer",
    "spatial_references: srid integer NN, falsex double precision NN, falsey double precision NN"
        ", xyunits double precision NN, falsez double precision NN, zunits double precision NN"
        ", falsem double precision NN, munits double precision NN, xycluster_tol double precision"
        ", zcluster_tol double precision, mcluster_tol double precision, srtext character(2048) NN"
        ", description character varying(64), auth_name character varying(255), auth_srid integer"
        ", object_flags integer NN",
    "state_lineages: lineage_name bigint NN, lineage_id bigint NN",
    "state_locks: tze_id integer NN, state_id bigint NN, autolock character(1) NN"
        ", lock_type character(1) NN",
    "states: state_id bigint NN, owner character varying(63) NN"
        ", creation_time timestamp(0) without time zone NN, closing_time timestamp(0) without time zone"
        ", parent_state_id bigint NN, lineage_name bigint NN",
    "table_locks: tze_id integer NN, registration_id integer NN, lock_type character(1) NN",
    "table_registry: registration_id integer NN, database_name character varying(32) NN"
        ", owner character varying(63) NN, table_name character varying(128) NN"
        ", rowid_column character varying(32), description character varying(65)"
        ", object_flags integer NN, registration_date integer NN, config_keyword character varying(32)"
        ", minimum_id integer, imv_view_name character varying(63)",
    "tables_modified: table_name character varying(63) NN"
        ", time_last_modified timestamp(0) without time zone NN",
    "tze_archives: archiving_regid integer NN, history_regid integer NN"
        ", from_date character varying(32) NN, to_date character varying(32) NN"
        ", archive_date timestamp(0) without time zone NN, archive_flags bigint NN",
    "tze_tze_logfile_pool: table_id integer NN, tze_id integer",
    "version: major integer NN, minor integer NN, bugfix integer NN"
        ", description character varying(96) NN, release integer NN, tzesvr_rel_low integer NN",
    "versions: name character varying(64) NN, owner character varying(63) NN, version_id integer NN"
        ", status integer NN, state_id bigint NN, description character varying(65)"
        ", parent_name character varying(64), parent_owner character varying(63)"
        ", parent_version_id integer, creation_time timestamp(0) without time zone NN",
};

// Rows must stand in the order that constraints() sorts them, because the joined texts are
// compared as one. The foreign keys here are what fixes the installation order: geometry_columns,
// layers and raster_columns refer to spatial_references, and tze_archives refers twice to
// table_registry. The tables current_state_lineage, mvtables_modified and version have no entry
// because they carry no key.
const char* const kConstraints[] = {
    "tze.column_registry colregistry_pk PRIMARY KEY (database_name, table_name, owner, column_name)",
    "tze.geometry_columns geocol_fk FOREIGN KEY (srid) REFERENCES tze.spatial_references(srid)",
    "tze.geometry_columns geocol_pk PRIMARY KEY (f_table_catalog, f_table_schema, f_table_name"
        ", f_geometry_column)",
    "tze.layer_locks layer_locks_pk PRIMARY KEY (tze_id, layer_id, autolock, lock_type)",
    "tze.layers layers_pk PRIMARY KEY (database_name, owner, table_name, spatial_column)",
    "tze.layers layers_uk1 UNIQUE (layer_id)",
    "tze.layers layers_uk2 UNIQUE (database_name, owner, table_name)",
    "tze.layers spatial_ref_fk FOREIGN KEY (srid) REFERENCES tze.spatial_references(srid)",
    "tze.layers spatial_ref_sfk FOREIGN KEY (secondary_srid) REFERENCES tze.spatial_references(srid)",
    "tze.lineages_modified lineages_mod_pk PRIMARY KEY (lineage_name)",
    "tze.locators locators_pk PRIMARY KEY (locator_id)",
    "tze.locators locators_uk UNIQUE (name, owner)",
    "tze.metadata metadata_pk PRIMARY KEY (record_id)",
    "tze.object_locks object_locks_pk PRIMARY KEY (tze_id, object_id, object_type, application_id"
        ", autolock, lock_type)",
    "tze.process_information process_pk PRIMARY KEY (tze_id)",
    "tze.process_information process_uk UNIQUE (spid)",
    "tze.raster_columns rascol_fk FOREIGN KEY (srid) REFERENCES tze.spatial_references(srid)",
    "tze.raster_columns rascol_pk PRIMARY KEY (owner, table_name, raster_column)",
    "tze.raster_columns rascol_uk UNIQUE (rastercolumn_id)",
    "tze.spatial_references spatial_references_pk PRIMARY KEY (srid)",
    "tze.state_lineages lineage_pks PRIMARY KEY (lineage_name, lineage_id)",
    "tze.state_locks state_locks_pk PRIMARY KEY (tze_id, state_id, autolock, lock_type)",
    "tze.states states_pk PRIMARY KEY (state_id)",
    "tze.states states_uk UNIQUE (parent_state_id, lineage_name)",
    "tze.table_locks table_locks_pk PRIMARY KEY (tze_id, registration_id, lock_type)",
    "tze.table_registry registry_pk PRIMARY KEY (registration_id)",
    "tze.table_registry registry_uk2 UNIQUE (database_name, table_name, owner)",
    "tze.tables_modified tables_modified_pk PRIMARY KEY (table_name)",
    ""
        "tze.tze_archives archives_fk1 FOREIGN KEY (archiving_regid) REFERENCES tze.table_registry(registration_id)",
    ""
        "tze.tze_archives archives_fk2 FOREIGN KEY (history_regid) REFERENCES tze.table_registry(registration_id)",
    "tze.tze_archives archives_pk PRIMARY KEY (archiving_regid)",
    "tze.tze_archives archives_uk UNIQUE (history_regid)",
    "tze.tze_tze_logfile_pool logfile_pool_pk PRIMARY KEY (table_id)",
    "tze.versions versions_uk UNIQUE (name, owner)",
    "tze.versions versions_uk2 UNIQUE (version_id)",
};

// Each maximum is 2147483647, the largest value of a PostgreSQL integer, so a drawn id fits an
// integer column. The connection ids alone cycle and start over at the limit; the other sequences
// raise an error once they are used up. Version ids start at 2, all others at 1.
const char* const kSequences[] = {
    "connection_id_generator start 1 inc 1 max 2147483647 cycle true cache 1",
    "layer_id_generator start 1 inc 1 max 2147483647 cycle false cache 1",
    "locator_id_generator start 1 inc 1 max 2147483647 cycle false cache 1",
    "metadata_id_generator start 1 inc 1 max 2147483647 cycle false cache 1",
    "rastercolumn_id_generator start 1 inc 1 max 2147483647 cycle false cache 1",
    "state_id_generator start 1 inc 1 max 2147483647 cycle false cache 1",
    "table_id_generator start 1 inc 1 max 2147483647 cycle false cache 1",
    "version_id_generator start 2 inc 1 max 2147483647 cycle false cache 1",
};

// Turns a literal array into the vector that joined() takes; n must be the array's own length,
// which the callers get from std::size.
std::vector<std::string> list(const char* const* rows, size_t n) { return std::vector<std::string>(rows, rows + n); }

// Runs every creator on an empty database and compares the catalogue with the three lists above,
// then checks the seed rows, the public rights and the readers that the creators leave working.
TEST(SystemTables, InstallCreatesEveryTableSequenceAndSeedRow) {
  TestDatabase db;
  LayerConnection conn(db);
  ASSERT_TRUE(conn.connected());
  std::vector<int> answers = install(conn.get());
  // The whole vector is compared, so a failure prints the answers and the position of the nonzero
  // one tells which creator it was.
  EXPECT_EQ(answers, std::vector<int>(answers.size(), 0)) << conn.log();

  EXPECT_EQ(columns(db), joined(list(kColumns, std::size(kColumns))));
  EXPECT_EQ(constraints(db), joined(list(kConstraints, std::size(kConstraints))));
  EXPECT_EQ(sequences(db), joined(list(kSequences, std::size(kSequences))));
  // These are names kept for change tracking, not a list of existing tables: historical_archives
  // and tze_xml_columns have a row here although kColumns has no such table.
  EXPECT_EQ(db.query("SELECT table_name FROM tze.tables_modified ORDER BY 1"),
            (std::vector<std::string>{"historical_archives", "layers", "raster_columns", "table_registry",
                                      "tze_archives", "tze_xml_columns"}));
  // LOCALTIMESTAMP has no time zone, like the column, so no conversion enters the comparison. All
  // six rows must be recent, which shows that the seed wrote the current time and not a fixed one.
  EXPECT_EQ(db.query("SELECT count(*) FROM tze.tables_modified WHERE time_last_modified > LOCALTIMESTAMP - "
                     "interval '1 hour'"),
            std::vector<std::string>{"6"});
  // Every table is readable by everybody; the layers table by nobody else for writing.
  EXPECT_EQ(db.query("SELECT string_agg(relname, ',') FROM pg_class WHERE relnamespace = 'tze'::regnamespace AND "
                     "relkind = 'r' AND NOT has_table_privilege('public', oid, 'SELECT')"),
            std::vector<std::string>{""});
  // 'public' stands for the PUBLIC pseudo-role, so this asks what everybody may do and not what
  // the connected login may. It holds because the layers creator revokes everything before it
  // grants.
  EXPECT_EQ(db.query("SELECT has_table_privilege('public', 'tze.layers', 'INSERT')::text"),
            std::vector<std::string>{"false"});
  // The pool registry is referenced by the pool tables' users, as its creator grants.
  EXPECT_EQ(db.query("SELECT has_table_privilege('public', 'tze.tze_tze_logfile_pool', 'REFERENCES')::text"),
            std::vector<std::string>{"true"});
  EXPECT_EQ(DB_instance_shared_memory_exists(conn.get()), 0);

  // Starting from -1 shows that the 0 was written by the call and was not there before.
  int id = -1;
  EXPECT_EQ(DB_instance_get_max_metadata_id(conn.get(), &id), 0);
  EXPECT_EQ(id, 0);
  EXPECT_EQ(DB_instance_get_max_locator_id(conn.get(), &id), 0);
  EXPECT_EQ(id, 0);
}

// Installing twice must leave the catalogue, the rights and the seed rows exactly as the first run
// made them, while the answers tell which creators treat an existing table as an error.
TEST(SystemTables, SecondRunChangesNothing) {
  TestDatabase db;
  LayerConnection conn(db);
  // 17 is the number of creators in install(). The assertion ends the test early, since a snapshot
  // of a partial installation would prove nothing.
  ASSERT_EQ(install(conn.get()), std::vector<int>(17, 0)) << conn.log();
  std::string before = snapshot(db);
  // Plain creators report the table as present; archives, the pool and the sequences count it as done.
  std::vector<int> expected = {TZE_RELEASE_TABLE_EXISTS, -62, -62, -62, -62, -62, -62, -62, -62,
                               -62, -62, -62, -62, -62, 0, 0, 0};
  // Answers are matched by position: the release table's own code, then -62 thirteen times, then
  // three zeros. The -62 of column_registry also shows that its creator left before the step that
  // drops the table.
  EXPECT_EQ(install(conn.get()), expected);
  EXPECT_EQ(snapshot(db), before);
  // Called directly, these two creators report an existing table. The last snapshot then shows
  // that the call to DBS_tables_modified_create added no rows either.
  EXPECT_EQ(DBS_tables_modified_create(conn.get(), nullptr), TZE_TABLE_EXISTS);
  EXPECT_EQ(DBS_lineages_modified_create(conn.get(), nullptr), TZE_TABLE_EXISTS);
  EXPECT_EQ(snapshot(db), before);
}

using TableTest = int (*)(_DB_InstanceRecord*);

// One row of the drop test: a table, the function that must notice its absence, and the answer
// expected from it.
struct DropCase {
  // Given without the schema, because the loop puts "tze." in front of it when it builds the DROP
  // statement.
  const char* table;
  TableTest test;
  int missing;  // the test's answer once the table is gone
};

// These wrappers bring tests with a second parameter into the one-argument shape of TableTest. The
// storage record passed to the metadata and locator tests is null because both ignore it.
int metadata_exists(_DB_InstanceRecord* c) { return DB_instance_metadata_table_exists(c, nullptr); }
int locators_exist(_DB_InstanceRecord* c) { return DB_instance_tzelocators_table_exists(c, nullptr); }
int states_exist(_DB_InstanceRecord* c) { return DB_instance_states_table_exists(c, nullptr); }
int versions_exist(_DB_InstanceRecord* c) { return DB_instance_versions_table_exists(c, nullptr); }
int lineages_exist(_DB_InstanceRecord* c) { return DB_instance_lineages_table_exists(c, nullptr); }
// Uses the same pool size, 0, that install() uses, so the test asks for no more than was
// installed.
int pool_exists(_DB_InstanceRecord* c) { return DB_instance_logfile_pool_tables_exist(c, 0); }

// Drops one table at a time and expects its test to go from 0 to the missing answer and back to 0
// after another installation.
TEST(SystemTables, DroppingATableMakesItsTestAnswerMissingUntilReinstalled) {
  // Layers is the one entry with a code of its own, because its test translates TZE_TABLE_NOEXIST.
  // object_locks and lineages_modified share DB_instance_shared_memory_exists, which shows that
  // this test looks at more than one table.
  const DropCase cases[] = {
      {"layers", DB_instance_layers_table_exists, TZE_LAYERS_TABLE_MISSING},
      {"geometry_columns", DB_instance_geocol_table_exists, TZE_TABLE_NOEXIST},
      {"metadata", metadata_exists, TZE_TABLE_NOEXIST},
      {"raster_columns", DB_instance_rascol_table_exists, TZE_TABLE_NOEXIST},
      {"tze_archives", DB_instance_archives_table_exists, TZE_TABLE_NOEXIST},
      {"table_registry", DB_instance_registry_table_exists, TZE_TABLE_NOEXIST},
      {"column_registry", DB_instance_column_registry_table_exists, TZE_TABLE_NOEXIST},
      {"locators", locators_exist, TZE_TABLE_NOEXIST},
      {"tze_tze_logfile_pool", pool_exists, TZE_TABLE_NOEXIST},
      {"state_lineages", lineages_exist, TZE_TABLE_NOEXIST},
      {"versions", versions_exist, TZE_TABLE_NOEXIST},
      {"states", states_exist, TZE_TABLE_NOEXIST},
      {"mvtables_modified", DB_instance_modified_table_exists, TZE_TABLE_NOEXIST},
      {"current_state_lineage", DB_instance_current_state_lineage_table_exists, TZE_TABLE_NOEXIST},
      {"version", DB_instance_release_table_exists, TZE_TABLE_NOEXIST},
      {"object_locks", DB_instance_shared_memory_exists, TZE_TABLE_NOEXIST},
      {"lineages_modified", DB_instance_shared_memory_exists, TZE_TABLE_NOEXIST},
      {"spatial_references", DB_instance_spatial_ref_table_exists, TZE_TABLE_NOEXIST},
  };
  TestDatabase db;
  LayerConnection conn(db);
  ASSERT_EQ(install(conn.get()), std::vector<int>(17, 0)) << conn.log();
  // All cases share one database, so each must put its table back before the next one starts.
  // CASCADE is needed because PostgreSQL refuses to drop a table that foreign keys refer to, as
  // they do to spatial_references and table_registry. It removes those foreign keys, not the
  // tables that hold them. The repeated installation finds the referring tables present and leaves
  // them without the keys, so later cases may not rely on them.
  for (const DropCase& c : cases) {
    EXPECT_EQ(c.test(conn.get()), 0) << c.table;
    // A lock left behind by a test would make the drop wait; let it fail instead.
    db.exec(std::string("SET lock_timeout = '5s'; DROP TABLE tze.") + c.table + " CASCADE");
    // The connection that did the installing asks the question, so this also shows that the answer
    // comes from the catalogue each time and not from something remembered.
    EXPECT_EQ(c.test(conn.get()), c.missing) << c.table;
    // Installing again brings back just the missing table.
    install(conn.get());
    EXPECT_EQ(c.test(conn.get()), 0) << c.table << "\n" << conn.log();
  }
}

// Drops columns one after another from a full installation and follows both the answers and the
// flags. The steps build on each other, because the flags are added up on the one connection and a
// dropped column stays dropped.
TEST(SystemTables, ColumnTestsRecordTheUpgradesDue) {
  TestDatabase db;
  LayerConnection conn(db);
  ASSERT_EQ(install(conn.get()), std::vector<int>(17, 0)) << conn.log();

  db.exec("ALTER TABLE tze.layers DROP COLUMN minz");
  // A layers table without minz still counts as present; the missing column shows in the flags
  // alone.
  EXPECT_EQ(DB_instance_layers_table_exists(conn.get()), 0);
  EXPECT_EQ(conn->column_upgrade_flags, 1);
  db.exec("ALTER TABLE tze.layers DROP COLUMN secondary_srid");
  EXPECT_EQ(DB_instance_layers_table_exists(conn.get()), TZE_LAYERS_TABLE_NOT_CURRENT);
  // The earlier 1 is still set and the missing secondary_srid adds 2, which makes 3.
  EXPECT_EQ(conn->column_upgrade_flags, 3);
  db.exec("ALTER TABLE tze.layers DROP COLUMN layer_mask");
  // layer_mask is tested before the other two columns, so its absence is returned at once and no
  // further flag is set.
  EXPECT_EQ(DB_instance_layers_table_exists(conn.get()), TZE_ATTR_NOEXIST);

  db.exec("ALTER TABLE tze.spatial_references DROP COLUMN xycluster_tol");
  EXPECT_EQ(DB_instance_spatial_ref_table_exists(conn.get()), TZE_ATTR_NOEXIST);
  // object_flags is still there, so bit 4 stays clear. Bit 8 joins the 3 set by the layers test,
  // which gives 11.
  EXPECT_EQ(conn->column_upgrade_flags, 3 | 8);

  db.exec("ALTER TABLE tze.metadata DROP COLUMN object_database");
  EXPECT_EQ(DB_instance_metadata_table_exists(conn.get(), nullptr), TZE_ATTR_NOEXIST);
  // CASCADE is needed because the two foreign keys of tze_archives refer to registration_id.
  db.exec("ALTER TABLE tze.table_registry DROP COLUMN registration_id CASCADE");
  EXPECT_EQ(DB_instance_registry_table_exists(conn.get()), TZE_ATTR_NOEXIST);

  // An older process table gets its three columns from the test; the upgrade is not repeatable.
  db.exec("ALTER TABLE tze.process_information DROP COLUMN sysname, DROP COLUMN nodename, DROP COLUMN xdr_needed");
  // The test itself adds the missing columns and then answers 0, so a call that looks like a pure
  // question changes the table.
  EXPECT_EQ(DB_instance_shared_memory_exists(conn.get()), 0);
  EXPECT_EQ(db.query("SELECT count(*) FROM information_schema.columns WHERE table_schema = 'tze' AND "
                     "table_name = 'process_information' AND column_name IN ('sysname', 'nodename', 'xdr_needed')"),
            std::vector<std::string>{"3"});
  // The three columns are back by now, so running the upgrade directly has to fail.
  EXPECT_NE(DBS_process_information_table_upgrade(conn.get()), 0);
}

// Covers the retry in DB_instance_layers_table_create: the first CREATE TABLE collides with the
// old key's name, the constraint is dropped and the second attempt succeeds.
TEST(SystemTables, LayersCreatedDespiteAnOldLayersTableHoldingTheKeyName) {
  TestDatabase db;
  LayerConnection conn(db);
  // Needed for two reasons: it creates schema tze, in which the next statement makes its table,
  // and it supplies the table that the foreign keys of tze.layers refer to.
  ASSERT_EQ(DB_instance_spatial_ref_table_create(conn.get(), nullptr), 0) << conn.log();
  // A primary key is backed by an index of the same name, and index names are unique within a
  // schema. That is why a key on another table can block the creation of tze.layers.
  db.exec("CREATE TABLE tze.layers_30 (layer_id integer, CONSTRAINT layers_pk PRIMARY KEY (layer_id))");
  EXPECT_EQ(DB_instance_layers_table_create(conn.get(), nullptr), 0) << conn.log();
  // A single row shows both halves of the result: the new table owns the name and tze.layers_30 no
  // longer does.
  EXPECT_EQ(db.query("SELECT conrelid::regclass::text FROM pg_constraint WHERE conname = 'layers_pk'"),
            std::vector<std::string>{"tze.layers"});
  EXPECT_EQ(DB_instance_layers_table_exists(conn.get()), 0);
}

// Sets up an instance that has a registered table before it has a column registry, the one state
// in which the creator must fill what it creates.
TEST(SystemTables, ColumnRegistryIsDroppedWhenItCannotBeFilled) {
  TestDatabase db;
  LayerConnection conn(db);
  ASSERT_EQ(DB_instance_registry_table_create(conn.get(), nullptr), 0);
  // One row makes the creator's count 1, so it cannot stop at an empty registry. The eleven values
  // follow the column order of table_registry, with NULL in the columns that allow it.
  db.exec("INSERT INTO tze.table_registry VALUES (1, 'd', 'o', 't', NULL, NULL, 0, 0, NULL, NULL, NULL)");
  // The expected answer depends on what is linked into the test program, so it is taken from the
  // same pointer that the creator tests.
  int expected = db_column_registry_fill != nullptr ? TZE_SUCCESS : TZE_FAILURE;
  EXPECT_EQ(DB_instance_column_registry_table_create(conn.get(), nullptr), expected);
  if (expected != 0) {
    // The table has to be gone, not merely empty: an empty registry would claim that the
    // registered table has no columns.
    EXPECT_EQ(DB_instance_column_registry_table_exists(conn.get()), TZE_TABLE_NOEXIST);
  }
}

// Passes one storage record to two creators and reads the option back from the catalogue, which
// shows that the clause became part of each CREATE TABLE.
TEST(SystemTables, StorageClauseOfTheRecordIsAppended) {
  TestDatabase db;
  LayerConnection conn(db);
  auto storage = std::make_unique<_DB_SystemStorageConfigRecord>();
  *storage = {};
  // 100 is the lowest marker at which db_schema_create_logged_table checks a clause.
  storage->marker = 100;
  std::u16string clause = u"WITH (fillfactor=70)";
  // copy() writes the 20 characters without a terminator; the zero that ends the clause comes from
  // the cleared record.
  clause.copy(storage->B_STORAGE, clause.size());
  ASSERT_EQ(DB_instance_metadata_table_create(conn.get(), storage.get()), 0) << conn.log();
  ASSERT_EQ(DBS_layer_locks_create(conn.get(), storage.get()), 0) << conn.log();
  // No other creator has run, so these two are the only tables in the schema and the query needs
  // no filter by name.
  EXPECT_EQ(db.query("SELECT relname || ' ' || array_to_string(reloptions, ',') FROM pg_class WHERE relnamespace = "
                     "'tze'::regnamespace AND relkind = 'r' ORDER BY 1"),
            (std::vector<std::string>{"layer_locks fillfactor=70", "metadata fillfactor=70"}));
}

// Follows a refused creation from the server to the caller: the returned status names the missing
// right, while the connection's error record keeps the general database code.
TEST(SystemTables, CreatorsWithoutRightsReportTheDbmsCode) {
  TestRole role("sys");
  TestDatabase db;
  // Creating a schema needs CREATE on the database. Without it the run already stops in
  // db_schema_ensure_tze, before any CREATE TABLE is sent.
  db.exec("REVOKE CREATE ON DATABASE \"" + db.name() + "\" FROM PUBLIC");
  LayerConnection conn(db, role.name(), role.password());
  ASSERT_TRUE(conn.connected());
  EXPECT_EQ(DB_instance_metadata_table_create(conn.get(), nullptr), TZE_NO_PERMISSIONS);
  // Read before the next call, because S_table_exists starts with db_clear_tze_error.
  EXPECT_EQ(conn->xerr.code, TZE_DBMS_ERROR);
  // Even the schema is missing here. to_regclass gives NULL for that as well, so the answer is a
  // missing table and not a database error.
  EXPECT_EQ(DB_instance_metadata_table_exists(conn.get(), nullptr), TZE_TABLE_NOEXIST);
}

// The instance's objects pass to the administrator: what another login made in schema tze (a table with a
// serial column and an identity column, a view, a standalone sequence, a composite type, a domain, routines), and
// the schema itself; a login that is no member of tze changes nothing; a second run has nothing to do.
TEST(SystemTables, TheInstancesObjectsAreGivenToTheAdministrator) {
  // Roles declared before the database are destroyed after it. The order matters because
  // PostgreSQL does not drop a role that still owns objects or holds rights in some database.
  TestRole maker("mk");
  TestRole outsider("out");
  TestDatabase db;
  // The quoted form is for use as an identifier in SQL; comparisons with query results below take
  // the plain name.
  const std::string m = "\"" + maker.name() + "\"";
  // The maker holds what an installing login must: CREATE on the database and membership of tze.
  db.exec("GRANT tze TO " + m + "; GRANT CREATE ON DATABASE \"" + db.name() + "\" TO " + m +
          "; CREATE SCHEMA tze AUTHORIZATION " + m + "; GRANT USAGE ON SCHEMA tze TO PUBLIC");
  {
    LayerConnection conn(db, maker.name(), maker.password());
    ASSERT_TRUE(conn.connected());
    // Each kind of object goes through a different branch of the handover. The serial and identity
    // columns bring sequences that belong to their table; PostgreSQL refuses to change the owner
    // of such a sequence by itself, so the handover must skip them and let them follow the table.
    for (const char16_t* sql :
         {u"CREATE TABLE tze.t (a serial, b integer GENERATED ALWAYS AS IDENTITY)", u"CREATE VIEW tze.v AS SELECT a FROM tze.t",
          u"CREATE SEQUENCE tze.s", u"CREATE TYPE tze.c AS (x integer)", u"CREATE DOMAIN tze.d AS integer",
          u"CREATE FUNCTION tze.f(integer) RETURNS integer LANGUAGE sql AS 'SELECT $1'",
          u"CREATE PROCEDURE tze.p() LANGUAGE sql AS 'SELECT 1'"})
      ASSERT_EQ(db_execute_ddlsql(conn.get(), sql, 1, DB_DDL_COMMIT), 0) << conn.log();
  }
  // Collects the distinct owners of all relations, routines and types in the schema and of the
  // schema itself. One name in the result means that everything has the same owner; a single
  // object left behind would show as a second name after a comma. Indexes and row types are
  // included, though they are never altered directly.
  const std::string owners =
      "SELECT string_agg(DISTINCT o, ',') FROM (SELECT pg_get_userbyid(relowner) AS o FROM pg_class WHERE "
      "relnamespace = 'tze'::regnamespace UNION ALL SELECT pg_get_userbyid(proowner) FROM pg_proc WHERE "
      "pronamespace = 'tze'::regnamespace UNION ALL SELECT pg_get_userbyid(typowner) FROM pg_type WHERE "
      "typnamespace = 'tze'::regnamespace UNION ALL SELECT pg_get_userbyid(nspowner) FROM pg_namespace WHERE "
      "nspname = 'tze') owners";
  ASSERT_EQ(db.query(owners), std::vector<std::string>{maker.name()});
  {
    LayerConnection conn(db, outsider.name(), outsider.password());
    ASSERT_TRUE(conn.connected());
    EXPECT_EQ(db_schema_give_to_admin(conn.get()), TZE_NO_PERMISSIONS);
    // The owners are unchanged, which shows that the membership test comes before the first ALTER
    // and not somewhere between them.
    EXPECT_EQ(db.query(owners), std::vector<std::string>{maker.name()});
  }
  LayerConnection conn(db, maker.name(), maker.password());
  ASSERT_TRUE(conn.connected());
  // The maker owns every object and is a member of tze, the two conditions PostgreSQL sets for
  // giving an object to another role.
  EXPECT_EQ(db_schema_give_to_admin(conn.get()), 0) << conn.log();
  EXPECT_EQ(db.query(owners), std::vector<std::string>{"tze"});
  LayerConnection stranger(db, outsider.name(), outsider.password());
  ASSERT_TRUE(stranger.connected());
  // The same login that was refused above now gets 0: nothing is left to collect, and membership
  // is tested only when there is something to give.
  EXPECT_EQ(db_schema_give_to_admin(stranger.get()), 0) << "nothing left to give";
}

}  // namespace

// Checks the three answers of db_schema_table_has_columns, with names chosen to show that quoting
// characters in them are treated as plain data.
TEST(SystemTables, ColumnTestOfATableAnswersPresentMissingTableOrMissingColumn) {
  TestDatabase db;
  // The second column is really named b"q; SQL doubles the quote inside a quoted identifier and
  // C++ escapes each one.
  db.exec("create schema tze; create table tze.t (a int, \"b\"\"q\" int)");
  LayerConnection conn(db);
  ASSERT_TRUE(conn.connected());
  // Both names are found, so the count of 2 equals the length of the list. The name with the quote
  // needs no escaping because it travels as a parameter.
  EXPECT_EQ(db_schema_table_has_columns(conn.get(), u"tze.t", {u"a", u"b\"q"}), 0);
  // Only a exists, and a count of 1 against 2 wanted names gives the missing-column answer.
  EXPECT_EQ(db_schema_table_has_columns(conn.get(), u"tze.t", {u"a", u"c"}), TZE_ATTR_NOEXIST);
  // The backslash, the quotes and the comma stay inside one array element. It is compared as a
  // single odd name and matches nothing, instead of being split into several names.
  EXPECT_EQ(db_schema_table_has_columns(conn.get(), u"tze.t", {u"a\\\",\"b"}), TZE_ATTR_NOEXIST);
  // No column can be counted for a missing table either; this answer shows that the table is
  // judged before the count.
  EXPECT_EQ(db_schema_table_has_columns(conn.get(), u"tze.none", {u"a"}), TZE_TABLE_NOEXIST);
}
