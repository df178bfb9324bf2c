// instance_setup_dbtest.cpp: the set-up entry on real databases: a fresh instance read back from the catalogue
// against the expected schema and seed rows, a second run that changes nothing, the refusals that leave nothing
// made, and the modes.
#include <fcntl.h>
#include <semaphore.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "admin/admin_connection.h"
#include "admin/instance_setup.h"
#include "schema/shared_state.h"
#include "test_connection.h"
#include "test_owner_lock.h"
#include "testdb.h"
#include "tze/tze_errors.h"

namespace pelmar::testing {
namespace {

// Every relation of schema tze as lines: a table with its owner and PUBLIC's rights, its columns, constraints and
// other indexes; a sequence with its start, increment, maximum, cycle flag, owner and PUBLIC's rights.
constexpr const char* kCatalogueSql = R"(
WITH rel AS (
  SELECT c.oid, c.relname, c.relkind, pg_get_userbyid(c.relowner) AS owner,
         coalesce((SELECT string_agg(a.privilege_type, ',' ORDER BY a.privilege_type)
                   FROM aclexplode(c.relacl) a WHERE a.grantee = 0), '-') AS public_rights
  FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace
  WHERE n.nspname = 'tze' AND c.relkind IN ('r', 'S'))
SELECT line FROM (
  SELECT relname AS k1, 0 AS k2, '' AS k3, 'T ' || relname || ' owner=' || owner || ' public=' || public_rights AS line
  FROM rel WHERE relkind = 'r'
  UNION ALL
  SELECT r.relname, 1, lpad(a.attnum::text, 4, '0'),
         '  ' || a.attname || ' ' || format_type(a.atttypid, a.atttypmod) ||
         CASE WHEN a.attnotnull THEN ' not null' ELSE '' END
  FROM rel r JOIN pg_attribute a ON a.attrelid = r.oid AND a.attnum > 0 AND NOT a.attisdropped
  WHERE r.relkind = 'r'
  UNION ALL
  SELECT r.relname, 2, k.conname, '  constraint ' || k.conname || ' ' || pg_get_constraintdef(k.oid)
  FROM rel r JOIN pg_constraint k ON k.conrelid = r.oid
  UNION ALL
  SELECT r.relname, 3, i.relname, '  index ' || pg_get_indexdef(i.oid)
  FROM rel r JOIN pg_index x ON x.indrelid = r.oid JOIN pg_class i ON i.oid = x.indexrelid
  WHERE NOT EXISTS (SELECT 1 FROM pg_constraint k WHERE k.conindid = i.oid)
  UNION ALL
  SELECT r.relname, 0, '', 'S ' || r.relname || ' start=' || s.seqstart || ' increment=' || s.seqincrement ||
         ' max=' || s.seqmax || ' cycle=' || s.seqcycle || ' owner=' || r.owner || ' public=' || r.public_rights
  FROM rel r JOIN pg_sequence s ON s.seqrelid = r.oid) lines
ORDER BY k1, k2, k3)";

// The seed rows: the release row, the root state and its lineage, the default version, the server configuration
// and DBTUNE rows counted, and the keywords DBTUNE holds.
constexpr const char* kSeedSql = R"(
SELECT 'version ' || major || '.' || minor || '.' || bugfix || ' ' || release || ' low ' || tzesvr_rel_low FROM tze.version
UNION ALL SELECT 'state ' || state_id || ' lineage ' || lineage_name || ' parent ' || parent_state_id FROM tze.states
UNION ALL SELECT 'lineage ' || lineage_name || ' ' || lineage_id FROM tze.state_lineages
UNION ALL SELECT 'version row ' || name || ' state ' || state_id FROM tze.versions
UNION ALL SELECT 'server_config rows ' || count(*) FROM tze.server_config
UNION ALL SELECT 'dbtune keywords ' || string_agg(DISTINCT keyword, ',') FROM tze.dbtune)";

// The expected schema of a fresh instance.
constexpr const char* kExpectedCatalogue = R"(T column_registry owner=tze public=SELECT
  database_name character varying(32) not null
  table_name character varying(128) not null
  owner character varying(63) not null
  column_name character varying(32) not null
  tze_type integer not null
  column_size integer
  decimal_digits integer
  description character varying(65)
  object_flags integer not null
  object_id integer
  constraint colregistry_pk PRIMARY KEY (database_name, table_name, owner, column_name)
S connection_id_generator start=1 increment=1 max=2147483647 cycle=true owner=tze public=SELECT,USAGE
T current_state_lineage owner=tze public=SELECT
  lineage_name bigint
  lineage_id bigint
  appid character(32)
T dbtune owner=tze public=SELECT
  keyword character varying(32) not null
  parameter_name character varying(32) not null
  config_string character(2048)
  constraint dbtune_uk UNIQUE (keyword, parameter_name)
T gcdrules owner=tze public=SELECT
  rule_name character varying(255) not null
  rule_data bytea
  constraint gcdrules_name_ck CHECK (((rule_name)::text ~ '^[A-Za-z0-9._-]+$'::text))
  constraint gcdrules_pk PRIMARY KEY (rule_name)
T geometry_columns owner=tze public=SELECT
  f_table_catalog character varying(32) not null
  f_table_schema character varying(63) not null
  f_table_name character varying(128) not null
  f_geometry_column character varying(128) not null
  storage_type integer
  geometry_type integer not null
  coord_dimension integer
  srid integer not null
  constraint geocol_fk FOREIGN KEY (srid) REFERENCES tze.spatial_references(srid)
  constraint geocol_pk PRIMARY KEY (f_table_catalog, f_table_schema, f_table_name, f_geometry_column)
T kds_tables_last_modified owner=tze public=SELECT
  table_name character varying(160) not null
  last_modified_count integer not null
  constraint kds_tables_last_modified_pk PRIMARY KEY (table_name)
S layer_id_generator start=1 increment=1 max=2147483647 cycle=false owner=tze public=SELECT,USAGE
T layer_locks owner=tze public=SELECT
  tze_id integer not null
  layer_id integer not null
  autolock character(1) not null
  lock_type character(1) not null
  minx integer
  miny integer
  maxx integer
  maxy integer
  constraint layer_locks_pk PRIMARY KEY (tze_id, layer_id, autolock, lock_type)
T layers owner=tze public=SELECT
  layer_id integer
  description character varying(65)
  database_name character varying(32) not null
  owner character varying(63) not null
  table_name character varying(128) not null
  spatial_column character varying(128) not null
  eflags integer not null
  layer_mask integer not null
  minx double precision not null
  miny double precision not null
  maxx double precision not null
  maxy double precision not null
  minz double precision
  maxz double precision
  minm double precision
  maxm double precision
  cdate integer not null
  layer_config character varying(32)
  optimal_array_size integer
  stats_date integer
  minimum_id integer
  srid integer not null
  base_layer_id integer not null
  secondary_srid integer
  constraint layers_pk PRIMARY KEY (database_name, owner, table_name, spatial_column)
  constraint layers_uk1 UNIQUE (layer_id)
  constraint layers_uk2 UNIQUE (database_name, owner, table_name)
  constraint spatial_ref_fk FOREIGN KEY (srid) REFERENCES tze.spatial_references(srid)
  constraint spatial_ref_sfk FOREIGN KEY (secondary_srid) REFERENCES tze.spatial_references(srid)
T lineages_modified owner=tze public=SELECT
  lineage_name bigint not null
  time_last_modified timestamp(0) without time zone not null
  constraint lineages_mod_pk PRIMARY KEY (lineage_name)
S locator_id_generator start=1 increment=1 max=2147483647 cycle=false owner=tze public=SELECT,USAGE
T locators owner=tze public=SELECT
  locator_id integer not null
  name character varying(32) not null
  owner character varying(63) not null
  category character varying(32) not null
  type integer not null
  description character varying(64) not null
  constraint locators_pk PRIMARY KEY (locator_id)
  constraint locators_uk UNIQUE (name, owner)
T metadata owner=tze public=SELECT
  record_id integer not null
  object_name character varying(160) not null
  object_database character varying(32)
  object_owner character varying(63) not null
  object_type integer not null
  class_name character varying(32)
  property character varying(32)
  prop_value character varying(255)
  description character varying(65)
  creation_date timestamp(0) without time zone not null
  constraint metadata_pk PRIMARY KEY (record_id)
S metadata_id_generator start=1 increment=1 max=2147483647 cycle=false owner=tze public=SELECT,USAGE
T mvtables_modified owner=tze public=SELECT
  state_id bigint not null
  registration_id integer not null
  index CREATE INDEX mvtables_mod_ix ON tze.mvtables_modified USING btree (state_id, registration_id)
T object_locks owner=tze public=SELECT
  tze_id integer not null
  object_id integer not null
  object_type integer not null
  application_id integer not null
  autolock character(1) not null
  lock_type character(1) not null
  constraint object_locks_pk PRIMARY KEY (tze_id, object_id, object_type, application_id, autolock, lock_type)
T process_information owner=tze public=SELECT
  tze_id integer not null
  spid integer not null
  server_id integer not null
  start_time timestamp(0) without time zone not null
  rcount integer not null
  wcount integer not null
  opcount integer not null
  numlocks integer not null
  fb_partial integer not null
  fb_count integer not null
  fb_fcount integer not null
  fb_kbytes integer not null
  owner character varying(63) not null
  direct_connect character varying(1) not null
  sysname character varying(32) not null
  nodename character varying(32) not null
  xdr_needed character varying(1) not null
  constraint process_pk PRIMARY KEY (tze_id)
  constraint process_uk UNIQUE (spid)
T raster_columns owner=tze public=SELECT
  rastercolumn_id integer not null
  description character varying(65)
  database_name character varying(32) not null
  owner character varying(63) not null
  table_name character varying(128) not null
  raster_column character varying(128) not null
  cdate integer not null
  config_keyword character varying(32)
  minimum_id integer
  base_rastercolumn_id integer not null
  rastercolumn_mask integer not null
  srid integer
  constraint rascol_fk FOREIGN KEY (srid) REFERENCES tze.spatial_references(srid)
  constraint rascol_pk PRIMARY KEY (owner, table_name, raster_column)
  constraint rascol_uk UNIQUE (rastercolumn_id)
S rastercolumn_id_generator start=1 increment=1 max=2147483647 cycle=false owner=tze public=SELECT,USAGE
T server_config owner=tze public=SELECT
  prop_name character varying(32) not null
  char_prop_value character(512)
  num_prop_value integer
  constraint server_config_uk UNIQUE (prop_name)
T spatial_references owner=tze public=SELECT
  srid integer not null
  falsex double precision not null
  falsey double precision not null
  xyunits double precision not null
  falsez double precision not null
  zunits double precision not null
  falsem double precision not null
  munits double precision not null
  xycluster_tol double precision
  zcluster_tol double precision
  mcluster_tol double precision
  srtext character(2048) not null
  description character varying(64)
  auth_name character varying(255)
  auth_srid integer
  object_flags integer not null
  constraint spatial_references_pk PRIMARY KEY (srid)
S state_id_generator start=1 increment=1 max=2147483647 cycle=false owner=tze public=SELECT,USAGE
T state_lineages owner=tze public=SELECT
  lineage_name bigint not null
  lineage_id bigint not null
  constraint lineage_pks PRIMARY KEY (lineage_name, lineage_id)
  index CREATE INDEX lineage_id_idx ON tze.state_lineages USING btree (lineage_id)
T state_locks owner=tze public=SELECT
  tze_id integer not null
  state_id bigint not null
  autolock character(1) not null
  lock_type character(1) not null
  constraint state_locks_pk PRIMARY KEY (tze_id, state_id, autolock, lock_type)
T states owner=tze public=SELECT
  state_id bigint not null
  owner character varying(63) not null
  creation_time timestamp(0) without time zone not null
  closing_time timestamp(0) without time zone
  parent_state_id bigint not null
  lineage_name bigint not null
  constraint states_pk PRIMARY KEY (state_id)
  constraint states_uk UNIQUE (parent_state_id, lineage_name)
S table_id_generator start=1 increment=1 max=2147483647 cycle=false owner=tze public=SELECT,USAGE
T table_locks owner=tze public=SELECT
  tze_id integer not null
  registration_id integer not null
  lock_type character(1) not null
  constraint table_locks_pk PRIMARY KEY (tze_id, registration_id, lock_type)
T table_registry owner=tze public=SELECT
  registration_id integer not null
  database_name character varying(32) not null
  owner character varying(63) not null
  table_name character varying(128) not null
  rowid_column character varying(32)
  description character varying(65)
  object_flags integer not null
  registration_date integer not null
  config_keyword character varying(32)
  minimum_id integer
  imv_view_name character varying(63)
  constraint registry_pk PRIMARY KEY (registration_id)
  constraint registry_uk2 UNIQUE (database_name, table_name, owner)
T tables_modified owner=tze public=SELECT
  table_name character varying(63) not null
  time_last_modified timestamp(0) without time zone not null
  constraint tables_modified_pk PRIMARY KEY (table_name)
T tze_archives owner=tze public=SELECT
  archiving_regid integer not null
  history_regid integer not null
  from_date character varying(32) not null
  to_date character varying(32) not null
  archive_date timestamp(0) without time zone not null
  archive_flags bigint not null
  constraint archives_fk1 FOREIGN KEY (archiving_regid) REFERENCES tze.table_registry(registration_id)
  constraint archives_fk2 FOREIGN KEY (history_regid) REFERENCES tze.table_registry(registration_id)
  constraint archives_pk PRIMARY KEY (archiving_regid)
  constraint archives_uk UNIQUE (history_regid)
T tze_tze_logfile_pool owner=tze public=REFERENCES,SELECT
  table_id integer not null
  tze_id integer
  constraint logfile_pool_pk PRIMARY KEY (table_id)
T version owner=tze public=SELECT
  major integer not null
  minor integer not null
  bugfix integer not null
  description character varying(96) not null
  release integer not null
  tzesvr_rel_low integer not null
S version_id_generator start=2 increment=1 max=2147483647 cycle=false owner=tze public=SELECT,USAGE
T versions owner=tze public=SELECT
  name character varying(64) not null
  owner character varying(63) not null
  version_id integer not null
  status integer not null
  state_id bigint not null
  description character varying(65)
  parent_name character varying(64)
  parent_owner character varying(63)
  parent_version_id integer
  creation_time timestamp(0) without time zone not null
  constraint versions_uk UNIQUE (name, owner)
  constraint versions_uk2 UNIQUE (version_id)
)";

// Every routine of schema tze with its owner.
constexpr const char* kRoutinesSql =
    "SELECT p.oid::regprocedure || ' owner=' || pg_get_userbyid(p.proowner) FROM pg_proc p "
    "WHERE p.pronamespace = 'tze'::regnamespace ORDER BY 1";

// Ends each row with a newline, the last one included, which is why the expected texts above and
// below also end with one. No rows give an empty string.
std::string lines(const std::vector<std::string>& rows) {
  std::string out;
  for (const std::string& r : rows) out += r + "\n";
  return out;
}

// Every row of every table of schema tze, for before-and-after comparisons (one query: one connection).
std::string contents(const TestDatabase& db) {
  return lines(db.query(
      "SELECT c.relname || ': ' || coalesce((xpath('/row/x/text()', query_to_xml(format("
      "'SELECT string_agg(t::text, '' | '' ORDER BY t::text) AS x FROM tze.%I t', c.relname), false, true, "
      "'')))[1]::text, '') FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace "
      "WHERE n.nspname = 'tze' AND c.relkind = 'r' ORDER BY 1"));
}

bool has_tze_schema(const TestDatabase& db) {
  // The count always comes back as one row, so the comparison is with the single text "1"; a
  // missing schema gives "0".
  return db.query("SELECT count(*) FROM pg_namespace WHERE nspname = 'tze'") == std::vector<std::string>{"1"};
}

// A home folder of the test's own (etc/ and tmp/), removed at the end.
struct TestHome {
  // The process id keeps test processes running side by side apart, and unique_name is there to
  // separate several homes within one process.
  std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("adm_setup_" + std::to_string(getpid()) + "_" + unique_name("h"));
  TestHome() {
    std::filesystem::create_directories(path / "etc");
    std::filesystem::create_directories(path / "tmp");
  }
  // Removes the whole folder, including whatever a test or the set-up wrote below it, such as the
  // nodhub.defs file of the service test.
  ~TestHome() { std::filesystem::remove_all(path); }
};

// DB_pelmar_setup as the cluster login (or another login) on a database, the service named after it.
struct SetupRun {
  // An empty login or password falls back to the cluster's own, each independently of the other.
  // The database name doubles as the service name, so the shared state of one test database does
  // not meet that of another.
  explicit SetupRun(const TestDatabase& db, std::string login = "", std::string password = "")
      : service(u16(db.name())), database(u16(db.name())),
        user(u16(login.empty() ? pg_settings().user : login)),
        pass(u16(login.empty() ? pg_settings().password : password)), home(u16(test_home.path.string())) {}
  // The default mode 1 installs, or upgrades an instance that is already there. Runs of one object
  // share its log, so a test clears log.text before it looks at the messages of a later run.
  int run(int mode = 1, const char* kind = "postgresql") {
    return DB_pelmar_setup(service.c_str(), nullptr, kind, database.c_str(), u"tze", user.c_str(), pass.c_str(),
                           home.c_str(), mode, &log.log);
  }
  // Must stay declared before home: members are initialised in the order of their declaration, and
  // the constructor builds home from test_home.path.
  TestHome test_home;
  std::u16string service, database, user, pass, home;
  LogCapture log;
};

TEST(InstanceSetup, AFreshSetupHoldsEveryTableSequenceRightAndSeedRow) {
  TestDatabase db("setup");
  SetupRun setup(db);
  ASSERT_EQ(setup.run(), 0) << setup.log.text;
  // On an empty database the routine test finds nothing, so this message shows that the create
  // branch of the installation ran to its end.
  EXPECT_NE(setup.log.text.find("DBMS stored procedures created or updated...\n"), std::string::npos);
  // Both sides are compared as one text. A table, column, constraint, index or sequence too many
  // fails the test just as a missing one does, and so does a changed owner or PUBLIC right. A
  // deliberate change of the schema therefore needs the same change in kExpectedCatalogue.
  EXPECT_EQ(lines(db.query(kCatalogueSql)), kExpectedCatalogue);
  // State 0 is its own parent and lies in lineage 0, and the DEFAULT version points at it. The
  // configuration rows are only counted and the DBTUNE keywords only named, so a changed value
  // inside them passes unnoticed here, while an added property or keyword does not.
  EXPECT_EQ(lines(db.query(kSeedSql)),
            "version 9.2.0 92011 low 92005\n"
            "state 0 lineage 0 parent 0\n"
            "lineage 0 0\n"
            "version row DEFAULT state 0\n"
            "server_config rows 39\n"
            "dbtune keywords DATA_DICTIONARY,DEFAULTS,LOGFILE_DEFAULTS,NETWORK_DEFAULTS,NETWORK_DEFAULTS::DESC,"
            "NETWORK_DEFAULTS::NETWORK,SURVEY_MULTI_BINARY,TERRAIN_DEFAULTS,TERRAIN_DEFAULTS::EMBEDDED,"
            "TOPOLOGY_DEFAULTS,TOPOLOGY_DEFAULTS::DIRTYAREAS\n");
}

// The first run installs; the second finds the release row and goes through the upgrade instead.
// Structure and rows are compared separately, because kCatalogueSql sees no data and contents()
// sees no constraints, owners or rights.
TEST(InstanceSetup, ASecondSetupChangesNothing) {
  TestDatabase db("setup2");
  SetupRun setup(db);
  ASSERT_EQ(setup.run(), 0) << setup.log.text;
  const std::string schema = lines(db.query(kCatalogueSql)), rows = contents(db);
  // Without this, the creation messages of the first run would still be in the text and the search
  // for "being created" below would find them.
  setup.log.text.clear();
  ASSERT_EQ(setup.run(), 0) << setup.log.text;
  // The stored 92011 lies between 92005 and 99999 and both tested tables exist, so the set-up
  // prints this line before it runs the upgrade steps.
  EXPECT_NE(setup.log.text.find("Pelmar is already at an acceptable release:\n\t9.2.0 "), std::string::npos)
      << setup.log.text;
  // The create steps announce themselves with these words, as in "SERVER_CONFIG tables being
  // created...". Their absence shows that the steps tested and then left things alone, which equal
  // catalogues before and after would not prove by themselves.
  EXPECT_EQ(setup.log.text.find("being created"), std::string::npos) << setup.log.text;
  EXPECT_EQ(lines(db.query(kCatalogueSql)), schema);
  EXPECT_EQ(contents(db), rows);
  // Mode 2 on an installed instance is a no-op too.
  EXPECT_EQ(setup.run(2), 0) << setup.log.text;
  EXPECT_EQ(contents(db), rows);
}

// An instance at this release that lost a part is made whole again by the set-up, as the listener's start-up
// test asks: the upgrade's steps run whatever the release, and each makes only what is missing.
// A set-up run again upgrades for the service it was given, and knows a running listener by the owner's lock of
// that service's shared state: a listener of another service (the one the home names by default) does not stop it,
// nor does a semaphore its killed listener left without an owner (made anew and let go); a live owner of its own
// service does, whatever the semaphore says (here there is none), and is named.
TEST(InstanceSetup, ASetupAgainIsStoppedOnlyByALiveOwnerOfItsOwnService) {
  TestDatabase db("setupsvc");
  SetupRun setup(db);
  ASSERT_EQ(setup.run(), 0) << setup.log.text;
  // Built from the database name, so that the other service is as unique to this test as the
  // database is.
  const std::string other = "other_" + db.name();
  // Makes the home folder name the other service. A set-up that took its service from the home
  // instead of from its argument would now meet the running owner below and be refused.
  std::ofstream(setup.test_home.path / "etc" / "nodhub.defs") << "SERVICE=" << other << "\n";
  char name[SM_SEMAPHORE_NAME_LEN];
  // Worked out from db.name(), the same text SetupRun passes as its service, so this is the
  // semaphore the set-up itself would use.
  SM_semaphore_name(db.name().c_str(), name);
  {
    // Lives only in this block, as a running listener of the service named in the home. The set-up
    // must still succeed, since its own service has no owner.
    OtherOwner running(other, "port 1, home elsewhere");
    ASSERT_TRUE(running.held());
    setup.log.text.clear();
    EXPECT_EQ(setup.run(), 0) << setup.log.text;
  }
  {
    // O_EXCL makes this fail if the semaphore already exists, so it also shows that the two runs
    // before it left none behind.
    sem_t* stale = sem_open(name, O_CREAT | O_EXCL, 0600, 1);
    ASSERT_NE(stale, SEM_FAILED);
    // sem_close gives up only this process's handle. A named semaphore stays in the system until
    // it is unlinked, so what remains is what a killed listener leaves: a semaphore without an
    // owner.
    sem_close(stale);
    setup.log.text.clear();
    EXPECT_EQ(setup.run(), 0) << setup.log.text;
    // Opened without O_CREAT, so the call fails when the semaphore is gone instead of making a new
    // one.
    sem_t* left = sem_open(name, 0);
    EXPECT_EQ(left, SEM_FAILED) << "the set-up's own semaphore is let go with the shared state";
    if (left != SEM_FAILED) sem_close(left);
    // Clears up in case the expectation above failed; when the semaphore is already gone the call
    // merely returns an error that nobody reads.
    sem_unlink(name);
  }
  // With no semaphore present, the refusal that follows can only come from the owner's lock. Were
  // one left over, the test could not tell the two causes apart.
  ASSERT_EQ(sem_open(name, 0), SEM_FAILED);
  // This owner holds the service the set-up was given, unlike the first one, and its descriptive
  // text has to turn up again in the refusal.
  OtherOwner running(db.name(), "port 5151, home /srv/gis");
  ASSERT_TRUE(running.held());
  setup.log.text.clear();
  EXPECT_EQ(setup.run(), TZE_SHARED_STATE_ACTIVE) << setup.log.text;
  EXPECT_NE(setup.log.text.find("Instance shared memory active, shutdown nodhub and try again.\n"), std::string::npos)
      << setup.log.text;
  // The administrator needs the process number and the owner's own description to find the
  // listener to stop, so both are checked in the message.
  EXPECT_NE(setup.log.text.find("held by process " + std::to_string(running.pid()) + " (port 5151, home /srv/gis)"),
            std::string::npos)
      << setup.log.text;
}

// All cases run one after another on the same database, each taking something away that the next
// set-up has to put back. The structure is compared after every repair, so damage left by one case
// does not pass into the next unnoticed.
TEST(InstanceSetup, ASetupMendsWhatACurrentInstanceLost) {
  TestDatabase db("setupmend");
  SetupRun setup(db);
  ASSERT_EQ(setup.run(), 0) << setup.log.text;
  const std::string schema = lines(db.query(kCatalogueSql)), routines = lines(db.query(kRoutinesSql));
  // Makes sure the starting point is a complete instance; otherwise every repair below would be
  // measured against a faulty one.
  ASSERT_EQ(schema, kExpectedCatalogue);
  // Quoted so that a login with capitals or a hyphen still works as an identifier in the ALTER
  // statements.
  const std::string login = "\"" + pg_settings().user + "\"";
  // The routine case loops over pg_proc because DROP FUNCTION needs the argument types once a name
  // has several signatures; the regprocedure value prints them. The last case drops nothing: it
  // moves a table, a sequence and a function to the login, which the comparison sees because both
  // queries print owners.
  struct Case {
    const char* what;
    std::string damage;
  } cases[] = {
      {"a catalogue table", "DROP TABLE tze.locators"},
      {"the data model's counters", "DROP TABLE tze.kds_tables_last_modified"},
      {"the geocoding rule table", "DROP TABLE tze.gcdrules"},
      {"a shared-state table", "DROP TABLE tze.state_locks"},
      {"the log-file pool", "DROP TABLE tze.tze_tze_logfile_pool"},
      {"the DBTUNE table", "DROP TABLE tze.dbtune"},
      {"an id sequence", "DROP SEQUENCE tze.locator_id_generator"},
      {"a routine, every signature of it",
       "DO $$ DECLARE r regprocedure; BEGIN FOR r IN SELECT oid FROM pg_proc WHERE proname = 'insert_pinfo' AND "
       "pronamespace = 'tze'::regnamespace LOOP EXECUTE 'DROP FUNCTION ' || r; END LOOP; END $$"},
      {"the password-proof routine", "DROP FUNCTION tze.login_proof(text, text)"},
      {"the administrator's ownership", "ALTER TABLE tze.layers OWNER TO " + login +
                                            "; ALTER SEQUENCE tze.state_id_generator OWNER TO " + login +
                                            "; ALTER FUNCTION tze.delete_pinfo(integer) OWNER TO " + login},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    db.exec(c.damage);
    // Guards the test itself: a damage statement that changed nothing, for instance after a
    // rename, would otherwise make the repair look successful. The two texts are joined because a
    // case may touch only relations or only routines.
    ASSERT_NE(lines(db.query(kCatalogueSql)) + lines(db.query(kRoutinesSql)), schema + routines) << "not damaged";
    setup.log.text.clear();
    // The loop cannot usefully go on after a failed repair, since the next case would start from a
    // damaged instance; hence an assertion that ends the test.
    ASSERT_EQ(setup.run(), 0) << setup.log.text;
    // Structure, owners and rights are compared, not rows: what a dropped table held is outside
    // this check.
    EXPECT_EQ(lines(db.query(kCatalogueSql)), schema) << setup.log.text;
    EXPECT_EQ(lines(db.query(kRoutinesSql)), routines) << setup.log.text;
  }
}

// Only a superuser can make the routine through which listeners prove a returning client's password: a set-up by a
// login that is none installs everything else, makes no such routine and says once what a superuser runs; a
// superuser's set-up then makes it, its own.
TEST(InstanceSetup, TheWarmSessionsProofIsASuperusersToMake) {
  TestDatabase db("setupproof");
  TestRole member("setup_member");
  // Membership of the role tze and CREATE on the database are together what rights_check asks for
  // while the schema does not exist yet. With either one missing, the set-up would be refused
  // before it reached the proof routine. The GRANT needs the role to exist in the cluster already.
  admin_exec("GRANT tze TO \"" + member.name() + "\"");
  db.exec("GRANT CREATE ON DATABASE \"" + db.name() + "\" TO \"" + member.name() + "\"");
  const std::string proof_owner =
      "SELECT coalesce((SELECT pg_get_userbyid(proowner) FROM pg_proc WHERE oid = "
      "to_regprocedure('tze.login_proof(text,text)')), '<none>')";
  {
    SetupRun setup(db, member.name(), member.password());
    // The missing right to make the routine must not fail the installation: 0 is expected although
    // the routine is absent afterwards.
    ASSERT_EQ(setup.run(), 0) << setup.log.text;
    EXPECT_EQ(db.query(proof_owner), std::vector<std::string>{"<none>"});
    const std::string advice = "Warm sessions stay off: a listener proves a returning client's password through the "
                               "routines tze.login_proof and tze.login_proof_check, which only a superuser can make. "
                               "To switch them on, a superuser runs \"tzesetup login-proof\"";
    size_t n = 0;
    // Counts the occurrences by searching again from one character after each hit. With the advice
    // at position 200 only, the second search starts at 201, finds nothing and n stays 1. A plain
    // find would not notice the advice being printed twice.
    for (size_t at = setup.log.text.find(advice); at != std::string::npos; at = setup.log.text.find(advice, at + 1)) ++n;
    EXPECT_EQ(n, 1u) << setup.log.text;
    EXPECT_NE(setup.log.text.find(".login_proof(login text, database text)"),
              std::string::npos) << setup.log.text;
  }
  // Works on the instance the member has just installed, so this run takes the upgrade path and
  // has to add the routine there. It has a log of its own, so the advice printed to the member
  // cannot be found in it.
  SetupRun superuser(db);
  ASSERT_EQ(superuser.run(), 0) << superuser.log.text;
  // The routine stays with the superuser who made it and is not handed to the role tze, unlike the
  // tables and sequences in the expected catalogue.
  EXPECT_EQ(db.query(proof_owner), std::vector<std::string>{pg_settings().user});
  EXPECT_EQ(superuser.log.text.find("Warm sessions stay off"), std::string::npos) << superuser.log.text;
  // Takes back the member's CREATE right on this database along with anything it owns here.
  // PostgreSQL refuses to drop a role that still holds rights or objects, so this has to come
  // before the role is removed.
  db.exec("DROP OWNED BY \"" + member.name() + "\"");
}

// The cases fail at different depths: while connecting, at the rights check, at the lock and after
// the release read. What they share is the last expectation, that no schema tze exists afterwards.
TEST(InstanceSetup, RefusalsLeaveNothingMade) {
  // The second argument asks for a database without the spatial extension, which the first case
  // needs.
  TestDatabase bare("setupbare", false);
  TestDatabase plain("setupplain");
  TestDatabase locked("setuplock");
  TestRole outsider("setup_outsider");
  // A separate session on the same database. An advisory lock taken this way belongs to its
  // session and lasts until that session ends, so the object has to outlive the loop below.
  AdminSession other_admin(locked.name());
  // The two key numbers must match the lock that adm_instance_lock asks for; if either changed,
  // the set-up would not conflict and this case would install an instance.
  other_admin.query("SELECT pg_advisory_lock(1415201092, 0)");  // as a running administration run holds it

  // Holds the database by reference, so the databases above have to outlive the array. Two cases
  // share the database plain, and the later one, mode 2, relies on the refused login having left
  // nothing there.
  struct Case {
    const char* what;
    const TestDatabase& db;
    std::string login, password;
    int mode;
    int expected;
    std::vector<std::string> messages;
  } cases[] = {
      {"no PostGIS", bare, "", "", 1, TZE_NO_SPATIAL_EXTENSION,
       {"Error: The underlying DBMS spatial SQL extensions are not installed (-163).\n", "Error: Unable to connect\n"}},
      {"a login without rights", plain, outsider.name(), outsider.password(), 1, TZE_NO_PERMISSIONS,
       {"may not create or change the schema \"tze\"", "TZE schema object install not completed.\n"}},
      {"another administrator holds the instance", locked, "", "", 1, TZE_LOCK_CONFLICT,
       {"Lock conflict detected for underlying database, either tzesetup\n"
        "or another hubctl is running, or someone is updating the VERSION table.\n"}},
      {"mode 2 on a database without an instance", plain, "", "", 2, TZE_INSTANCE_NOT_AVAILABLE,
       {"No VERSION table found for DBMS user \"tze\".\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh object for each case gives it its own home folder and an empty log, so a message of
    // an earlier case cannot satisfy a later one.
    SetupRun setup(c.db, c.login, c.password);
    EXPECT_EQ(setup.run(c.mode), c.expected);
    for (const std::string& m : c.messages) EXPECT_NE(setup.log.text.find(m), std::string::npos) << setup.log.text;
    // Looks for the schema itself instead of single tables, since every catalogue object of an
    // instance lives inside it.
    EXPECT_FALSE(has_tze_schema(c.db));
  }
}

TEST(InstanceSetup, TheHomePathMustBeThere) {
  TestDatabase db("setuphome");
  SetupRun setup(db);
  const char* saved = std::getenv("TZEHOME");
  // Copied before unsetenv, because the pointer from getenv need not stay valid once the
  // environment changes. An unset variable becomes an empty string here.
  const std::string keep = saved != nullptr ? saved : "";
  unsetenv("TZEHOME");
  // Now neither the environment nor the argument names a home, which is the only situation in
  // which the first error is expected.
  setup.home = u"";
  EXPECT_EQ(setup.run(), TZE_NO_TZEHOME);
  // The whole log is compared, not searched, so the test also shows that nothing else was printed
  // before or after these two lines.
  EXPECT_EQ(setup.log.text,
            "Error: No TZEHOME environment variable set (-95).\nError: Unable to set up for DBMS connection.\n");
  // A path that is given but does not exist gets a code of its own, different from the one for no
  // path at all. Its parent is the test's own folder, so nothing else can have made it.
  setup.home = u16((setup.test_home.path / "missing").string());
  EXPECT_EQ(setup.run(), TZE_INVALID_TZEHOME);
  // Checked after both refusals: neither may have reached the installation.
  EXPECT_FALSE(has_tze_schema(db));
  // Puts the variable back for the tests that follow in this process. The checks above use EXPECT,
  // which does not leave the test on failure, so this line is reached even when one of them fails.
  // A variable that was unset or empty before is not set again.
  if (!keep.empty()) setenv("TZEHOME", keep.c_str(), 1);
}

}  // namespace
}  // namespace pelmar::testing
