// state_tree_repair_dbtest.cpp: damage planted in a versioned table and in the state tree, found by the
// diagnoses, mended exactly by the repairs (every other row of the catalogue unchanged), and found no more.
#include "admin/state_tree_repair.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "admin/admin_connection.h"
#include "catalog/access_permissions.h"
#include "core/fixed_text.h"
#include "core/layer_cache.h"
#include "core/raster_column_cache.h"
#include "features/logfile_interface.h"
#include "raster/raster_columns.h"
#include "raster/raster_rows.h"
#include "raster/raster_tables.h"
#include "schema/dbtune.h"
#include "schema/process_info.h"
#include "schema/shared_state.h"
#include "schema/table_locks.h"
#include "test_versioned_table.h"
#include "versions/registry.h"
#include "versions/versions.h"

namespace pelmar::testing {
namespace {

using Dump = std::set<std::string>;

// What a diagnose writes, read back from a memory stream.
struct Report {
  char* buf = nullptr;
  size_t size = 0;
  FILE* f = open_memstream(&buf, &size);
  std::string text() {
    std::fflush(f);
    return std::string(buf, size);
  }
  ~Report() {
    std::fclose(f);
    std::free(buf);
  }
};

std::string summary(int examined, int faulty) {
  return "Diagnose Tables: " + std::to_string(examined) + " multiversioned tables examined,\n                 " +
         std::to_string(faulty) + " multiversioned tables had orphaned, duplicate, missing or redundant rows.\n";
}

// A versioned table "parcels" with base rows 1..4; state 1 (lineage 0) updates row 1, state 2 (lineage 0) row 2;
// version v1 of the login user at state 2, the default version at 0; both states marked modified for the table.
// `admin` is a connection of the administrator "tze".
class Tree {
 public:
  void set_up() {
    v.fill_base(4);
    s1 = v.edited(0, {{1, 11}});
    s2 = v.edited(s1, {{2, 21}});
    v.exec(u"INSERT INTO tze.versions VALUES ('v1', current_user, 2, 1, " + num(s2) +
           u", NULL, 'DEFAULT', 'tze', 1, LOCALTIMESTAMP(0))");
    exec(u"INSERT INTO tze.mvtables_modified VALUES (" + num(s1) + u", 7), (" + num(s2) + u", 7)");
    const std::string user = "\"" + narrow(v.user.c_str()) + "\"";
    // The user's schema is opened to the administrator by its owner; its versioned tables are the
    // administrator's through the versioning, the instance's schema through the installation.
    v.db.exec("GRANT USAGE ON SCHEMA " + user + " TO tze");
    std::string quoted;
    for (char ch : pg_settings().password) quoted += ch == '\'' ? std::string("''") : std::string(1, ch);
    // The role is the cluster's: tests alter it under one lock, as the listener fixture's administrator does.
    admin_exec("DO $$ BEGIN PERFORM pg_advisory_xact_lock(hashtext('pelmar tests: tze role')); "
               "ALTER ROLE tze LOGIN PASSWORD '" + quoted + "'; END $$");
    admin = std::make_unique<LayerConnection>(v.db.name(), "tze", pg_settings().password);
    ASSERT_TRUE(admin->connected());
    db_put_fixed_text((*admin)->current_user, u"tze");
  }
  // What the instance close releases of a connection: the held lock calls, registry reads and scans, the
  // layer cache.
  ~Tree() {
    for (_DB_InstanceRecord* c : {v.conn.get(), admin ? admin->get() : nullptr}) {
      if (c == nullptr) continue;
      db_lock_calls_release(c);
      db_registry_release(c);
      db_versions_release(c);
      db_free_layers_cache(c);
    }
  }

  // A statement on the fixture's connection, committed so that the administrator's connection sees it.
  void exec(const U16& sql) {
    v.exec(sql);
    commit();
  }
  void commit() { ASSERT_EQ(db_commit_ddlsql(v.conn.get()), 0); }

  // Every row of the versioned table, its delta tables, the state tree, the registry and the locks, as
  // "table|row" entries.
  Dump dump() {
    Dump out;
    const std::vector<std::pair<std::string, U16>> queries = {
        {"parcels", u"SELECT id || '=' || val FROM " + v.B},
        {"a7", u"SELECT id || '=' || val || '@' || tze_state_id FROM " + v.A},
        {"d7", u"SELECT tze_state_id || '/' || tze_deletes_row_id || '@' || deleted_at FROM " + v.D},
        {"states", u"SELECT state_id || '<' || parent_state_id || ':' || lineage_name FROM tze.states"},
        {"lineages", u"SELECT lineage_name || ':' || lineage_id FROM tze.state_lineages"},
        {"versions", u"SELECT owner || '.' || name || '@' || state_id FROM tze.versions"},
        {"parents", u"SELECT name || '<' || parent_name FROM tze.versions WHERE parent_name IS NOT NULL"},
        {"marks", u"SELECT registration_id || '@' || state_id FROM tze.mvtables_modified"},
        {"registry", u"SELECT registration_id || ':' || table_name || ':' || object_flags FROM tze.table_registry"},
        {"layers", u"SELECT layer_id || ':' || table_name FROM tze.layers"},
        {"table_locks", u"SELECT registration_id || ':' || lock_type FROM tze.table_locks"},
        {"processes", u"SELECT tze_id::text FROM tze.process_information"},
    };
    for (const auto& [name, sql] : queries) {
      db::Statement st(v.conn.get());
      st.prepare(sql);
      EXPECT_EQ(st.for_each_row([&] {
        out.insert(name + "|" + narrow(st.text(1).c_str()));
        return 0;
      }), 0) << name << ": " << narrow(v.conn->xerr.message);
    }
    return out;
  }

  std::string diagnose_tables(const char16_t* tables, const char16_t* version, int* status = nullptr) {
    Report r;
    int rc = DB_instance_state_tree_diagnose_tables(admin->get(), tables, version, r.f, 0);
    if (status != nullptr) {
      *status = rc;
    } else {
      EXPECT_EQ(rc, 0) << admin->log();
    }
    return r.text();
  }
  std::string diagnose_metadata() {
    Report r;
    EXPECT_EQ(DB_instance_state_tree_diagnose_metadata(admin->get(), r.f), 0) << admin->log();
    return r.text();
  }

  // "<owner>"."<table>" as the reports name a table.
  std::string sql_name(const std::string& table) { return "\"" + narrow(v.user.c_str()) + "\".\"" + table + "\""; }
  std::string owner() { return narrow(v.user.c_str()); }

  // A second versioned table (registration 8) or a registered table that is not versioned (9).
  void register_table(int id, const std::string& table, bool versioned) {
    const U16 t = u"\"" + v.user + u"\"." + u16(table);
    v.exec(u"CREATE TABLE " + t + u" (id integer NOT NULL, val integer)");
    v.exec(u"CREATE UNIQUE INDEX r" + num(id) + u"_tze_rowid_uk ON " + t + u" (id)");
    _TZ_Registration reg = v.registration();
    reg.registration_id = id;
    db_put_fixed_text(reg.table_name, u16(table));
    reg.object_flags = TZ_REG_ROWID_COLUMN | (versioned ? TZ_REG_MULTIVERSION : 0);
    ASSERT_EQ(DB_sp_registry_def_insert(v.conn.get(), &reg), 0) << narrow(v.conn->xerr.message);
    if (versioned) {
      ASSERT_EQ(DB_registered_table_multiversion(v.conn.get(), &reg, 1), 0);
    }
    commit();
  }

  VersionedDb v;
  std::unique_ptr<LayerConnection> admin;
  int64_t s1 = 0, s2 = 0;
};

class StateTreeRepair : public ::testing::Test, public Tree {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(set_up()); }
};

// One kind of damage of a versioned table: planted, then what the diagnose reports of it, what the repair logs,
// and the rows the repair removes and adds; nothing else may change.
struct TableDamage {
  const char* name;
  const char16_t* version;
  std::vector<U16> plant;                  // statements on the fixture's table ({A}, {D}: its delta tables)
  std::vector<std::string> report;         // the table's lines of the diagnose ({a}, {d}, {t}: table names)
  std::vector<std::string> log;            // lines the repair logs
  std::vector<std::string> removed, added;  // rows of the dump
  bool not_in = false;  // the duplicates' base rows tested with NOT IN, the texts written in lines
};

U16 fill(U16 text, const VersionedDb& v) {
  for (auto [key, value] : {std::pair<U16, U16>{u"{A}", v.A}, {u"{D}", v.D}})
    for (size_t at; (at = text.find(key)) != U16::npos;) text.replace(at, key.size(), value);
  return text;
}

TEST(StateTreeRepairCases, EachKindOfDamageIsFoundMendedExactlyAndFoundNoMore) {
  const std::vector<TableDamage> cases = {
      {"adds rows of a missing state", u"*", {u"INSERT INTO {A} VALUES (9, 90, 99), (3, 30, 98)"},
       {"2 rows referencing nonexistent states found in {a} ({t})"},
       {"Mvdata Repair: Successfully cleaned {o}.parcels", "Mvdata Repair: 2 adds rows removed."},
       {"a7|9=90@99", "a7|3=30@98"}, {}},
      {"delete entries of a missing state or at one", nullptr, {u"INSERT INTO {D} VALUES (99, 3, 2), (0, 4, 98)"},
       {"2 rows referencing nonexistent states found in {d} ({t})"},
       {"Mvdata Repair: 2 delete rows removed, 0 delete rows recreated."}, {"d7|99/3@2", "d7|0/4@98"}, {}},
      {"a base row added again without its delete entry", u"*", {u"INSERT INTO {A} VALUES (3, 31, 2)"},
       {"1 duplicate rows found in {t}"},
       {"Mvdata Repair: 1 duplicates found in {t} at state 2, lineage name 1.",
        "Mvdata Repair: 0 delete rows removed, 1 delete rows recreated."},
       {}, {"d7|0/3@2"}},
      {"the same through the NOT IN form", u"*", {u"INSERT INTO {A} VALUES (3, 31, 2)"},
       {"1 duplicate rows found in {t}"}, {"Mvdata Repair: 0 delete rows removed, 1 delete rows recreated."}, {},
       {"d7|0/3@2"}, true},
      {"an added row added again in a later state, version by name", u"{o}.v1", {u"INSERT INTO {A} VALUES (1, 12, 2)"},
       {"1 duplicate rows found in {t}"}, {"Mvdata Repair: 0 delete rows removed, 1 delete rows recreated."}, {},
       {"d7|1/1@2"}},
      {"duplicates are not looked for without a version", nullptr, {u"INSERT INTO {A} VALUES (3, 31, 2)"}, {},
       {"Mvdata Repair: Nothing to fix for {o}.parcels"}, {}, {}},
      {"nor with a version at state 0", u"tze.DEFAULT", {u"INSERT INTO {A} VALUES (3, 31, 2)"}, {},
       {"Mvdata Repair: Nothing to fix for {o}.parcels"}, {}, {}},
      {"an updated row's old copy deleted again", u"*", {u"INSERT INTO {D} VALUES (0, 1, 2)"},
       {"1 redundant deletes entries found in {d} ({t})"}, {"Mvdata Repair: 1 redundant deletes rows removed."},
       {"d7|0/1@2"}, {}},
      {"a base row deleted at state 0 and again later", u"*", {u"INSERT INTO {D} VALUES (0, 4, 0), (0, 4, 2)"},
       {"1 redundant deletes entries found in {d} ({t})"}, {"Mvdata Repair: 1 redundant deletes rows removed."},
       {"d7|0/4@2"}, {}},
  };
  for (const TableDamage& c : cases) {
    SCOPED_TRACE(c.name);
    Tree f;
    ASSERT_NO_FATAL_FAILURE(f.set_up());
    const auto names = [&](std::string s) {
      for (auto [key, value] : {std::pair<std::string, std::string>{"{a}", f.sql_name("a7")}, {"{d}", f.sql_name("d7")},
                                {"{t}", f.sql_name("parcels")}, {"{o}", f.owner()}})
        for (size_t at; (at = s.find(key)) != std::string::npos;) s.replace(at, key.size(), value);
      return s;
    };
    for (const U16& sql : c.plant) f.exec(fill(sql, f.v));
    U16 named = c.version != nullptr ? U16(c.version) : U16();
    if (named.find(u"{o}") != U16::npos) named.replace(named.find(u"{o}"), 3, f.v.user);
    const char16_t* version = c.version != nullptr ? named.c_str() : nullptr;
    struct Env {
      bool on;
      explicit Env(bool set) : on(set) {
        if (on) setenv("TZEREPAIR_USE_NOT_IN_QRY", "1", 1), setenv("TZEPRETTYSQL", "1", 1);
      }
      ~Env() {
        if (on) unsetenv("TZEREPAIR_USE_NOT_IN_QRY"), unsetenv("TZEPRETTYSQL");
      }
    } env(c.not_in);
    const Dump damaged = f.dump();

    std::string want;
    for (const std::string& line : c.report) want += names(line) + "\n";
    EXPECT_EQ(f.diagnose_tables(nullptr, version), want + summary(1, c.report.empty() ? 0 : 1)) << f.admin->log();

    ASSERT_EQ(DB_instance_state_tree_repair_tables(f.admin->get(), nullptr, version), 0) << f.admin->log();
    for (const std::string& line : c.log) EXPECT_NE(f.admin->log().find(names(line) + "\n"), std::string::npos) << f.admin->log();
    const bool updated = !c.removed.empty() || !c.added.empty();
    EXPECT_NE(f.admin->log().find("Clean: 1 multiversioned tables examined, " + std::to_string(updated) +
                                  " multiversioned tables updated."),
              std::string::npos)
        << f.admin->log();
    Dump want_rows = damaged;
    for (const std::string& r : c.removed) EXPECT_EQ(want_rows.erase(r), 1u) << r;
    want_rows.insert(c.added.begin(), c.added.end());
    EXPECT_EQ(f.dump(), want_rows);

    // A mended table reports nothing more; a damage not looked for is still there.
    EXPECT_EQ(f.diagnose_tables(nullptr, version), summary(1, 0));
    if (c.report.empty()) {
      EXPECT_NE(f.diagnose_tables(nullptr, u"*").find("1 duplicate rows found"), std::string::npos);
    }
  }
}

TEST_F(StateTreeRepair, TheListNamesTablesOneOrByFileAndATableWithoutItsTablesIsLoggedNotMended) {
  ASSERT_NO_FATAL_FAILURE(register_table(8, "roads", true));
  ASSERT_NO_FATAL_FAILURE(register_table(9, "plain", false));
  const U16 a8 = u"\"" + v.user + u"\".a8";
  exec(u"INSERT INTO " + v.A + u" VALUES (9, 90, 99)");
  exec(u"INSERT INTO " + a8 + u" VALUES (9, 90, 99)");
  exec(u"INSERT INTO \"" + v.user + u"\".plain VALUES (9, 90)");

  // A file of names with comments and an empty line: parcels repaired, plain (not versioned) and roads untouched.
  char path[] = "/tmp/state_tree_listXXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  std::ofstream(path) << "# tables to repair\n/* the plain table is not versioned\n\n" << owner() << ".parcels\n"
                      << owner() << ".plain\n";
  Dump before = dump();
  const U16 file = u"FILE = " + u16(path);
  ASSERT_EQ(DB_instance_state_tree_repair_tables(admin->get(), file.c_str(), nullptr), 0) << admin->log();
  EXPECT_NE(admin->log().find("Clean: 1 multiversioned tables examined, 1 multiversioned tables updated."),
            std::string::npos) << admin->log();
  before.erase("a7|9=90@99");
  EXPECT_EQ(dump(), before);
  std::remove(path);

  // One table by name.
  EXPECT_EQ(diagnose_tables((v.user + u".roads").c_str(), nullptr),
            "1 rows referencing nonexistent states found in " + sql_name("a8") + " (" + sql_name("roads") + ")\n" +
                summary(1, 1));
  ASSERT_EQ(DB_instance_state_tree_repair_tables(admin->get(), (v.user + u".roads").c_str(), nullptr), 0);
  before.erase("a8|9=90@99");  // not in the dump: the count shows it
  EXPECT_EQ(v.number(u"SELECT count(*) FROM " + a8), 0);
  EXPECT_EQ(dump(), before);

  // A registration whose tables are gone: logged by both, the other tables still done, nothing removed.
  exec(u"DROP TABLE " + a8);
  exec(u"INSERT INTO " + v.A + u" VALUES (8, 80, 97)");
  admin->clear_log();
  EXPECT_EQ(diagnose_tables(nullptr, nullptr),
            "1 rows referencing nonexistent states found in " + sql_name("a7") + " (" + sql_name("parcels") + ")\n" +
                summary(2, 1));
  EXPECT_NE(admin->log().find("Mvdata Diagnose: Error -37 encountered when examining " + owner() + ".roads"),
            std::string::npos) << admin->log();
  ASSERT_EQ(DB_instance_state_tree_repair_tables(admin->get(), nullptr, nullptr), 0);
  EXPECT_NE(admin->log().find("Mvdata Repair: Error -37 encountered when repairing " + owner() + ".roads"),
            std::string::npos) << admin->log();
  EXPECT_NE(admin->log().find("Clean: 2 multiversioned tables examined, 1 multiversioned tables updated."),
            std::string::npos) << admin->log();
  EXPECT_EQ(dump(), before);

  // A version the administrator does not have, and a list file that cannot be read.
  EXPECT_EQ(DB_instance_state_tree_repair_tables(admin->get(), nullptr, u"v1"), TZE_VERSION_NOEXIST);
  EXPECT_NE(admin->log().find("Mvdata Repair: Version 'v1' not found."), std::string::npos);
  EXPECT_EQ(DB_instance_state_tree_repair_tables(admin->get(), u"file=/nonexistent/list", nullptr), TZE_FILE_IO_ERROR);
  EXPECT_NE(admin->log().find("Mvdata Clean: Unable to open table name file '/nonexistent/list'."), std::string::npos);
}

// The dead adds rows of a raster table take along the rasters that no row holds any more; a raster that a live
// row still holds, and every raster of the live rows, stay.
TEST_F(StateTreeRepair, TheRastersOnlyDeadAddsRowsHeldGoWithThem) {
  struct Release {
    std::vector<_DB_InstanceRecord*> conns;
    ~Release() {
      for (_DB_InstanceRecord* c : conns) {
        db_rastercolumn_cache_free(c);
        db_raster_release(c);
        db_dbtune_release_caches(c);
        db_get_access_info_clear(c);
      }
    }
  } release{{v.conn.get(), admin->get()}};
  const U16 images = u"\"" + v.user + u"\".images", a9 = u"\"" + v.user + u"\".a9";
  v.exec(u"CREATE TABLE " + images + u" (id integer NOT NULL, img integer)");
  v.exec(u"CREATE UNIQUE INDEX r9_tze_rowid_uk ON " + images + u" (id)");
  _TZ_RasterColumnRecord rc{};
  rc.rastercolumn_id = 2;
  db_put_fixed_text(rc.database_name, v.database);
  db_put_fixed_text(rc.owner, v.user);
  db_put_fixed_text(rc.table_name, u"images");
  db_put_fixed_text(rc.raster_column, u"img");
  rc.minimum_id = 1;
  ASSERT_EQ(DB_rastercolumn_def_insert(v.conn.get(), &rc), 0) << narrow(v.conn->xerr.message);
  ASSERT_EQ(DB_rastercolumn_create_tables(v.conn.get(), &rc), 0) << narrow(v.conn->xerr.message);
  for (int id : {1, 2, 3, 4}) {
    _TZ_RasterRecord r{};
    r.raster_id = id;
    r.rastercolumn_id = 2;
    ASSERT_EQ(DB_raster_def_insert(v.conn.get(), &r), 0) << narrow(v.conn->xerr.message);
  }
  _TZ_Registration reg = v.registration();
  reg.registration_id = 9;
  db_put_fixed_text(reg.table_name, u"images");
  reg.object_flags = TZ_REG_ROWID_COLUMN | TZ_REG_MULTIVERSION;
  ASSERT_EQ(DB_sp_registry_def_insert(v.conn.get(), &reg), 0) << narrow(v.conn->xerr.message);
  ASSERT_EQ(DB_registered_table_multiversion(v.conn.get(), &reg, 1), 0) << narrow(v.conn->xerr.message);
  // The raster mark is set by hand after the delta tables, as this fixture lays the raster column itself.
  v.exec(u"UPDATE tze.table_registry SET object_flags = object_flags | " + num(TZ_REG_RASTER) +
         u" WHERE registration_id = 9");
  // Base rows hold rasters 1 and 2; the live adds row 3 holds 3; dead rows hold 4, 2 again, and none.
  v.exec(u"INSERT INTO " + images + u" VALUES (1, 1), (2, 2)");
  v.exec(u"INSERT INTO " + a9 + u" (id, img, tze_state_id) VALUES (3, 3, " + num(s1) +
         u"), (4, 4, 99), (5, 2, 98), (6, NULL, 97)");
  commit();
  v.db.exec("GRANT ALL ON ALL TABLES IN SCHEMA \"" + owner() + "\" TO tze");
  ASSERT_EQ(DB_log_init(admin->get()), 0) << admin->log();

  ASSERT_EQ(DB_instance_state_tree_repair_tables(admin->get(), (v.user + u".images").c_str(), nullptr), 0)
      << admin->log();
  EXPECT_NE(admin->log().find("Mvdata Repair: 3 adds rows removed."), std::string::npos) << admin->log();
  EXPECT_EQ(v.number(u"SELECT string_agg(raster_id::text, '' ORDER BY raster_id)::integer FROM \"" + v.user +
                     u"\".tze_ras_2"),
            123);
  EXPECT_EQ(v.number(u"SELECT string_agg(id::text, '' ORDER BY id)::integer FROM " + a9), 3);
  // The log file of those rasters went after use.
  EXPECT_EQ(v.number(u"SELECT count(*) FROM tze.tze_tze_logfiles"), 0);
  DB_log_end(admin->get());
}

TEST_F(StateTreeRepair, ALockedTableEndsTheRepairAndIsSkippedByTheDiagnose) {
  exec(u"INSERT INTO " + v.A + u" VALUES (9, 90, 99)");
  // Another connection of the instance holds the table exclusively.
  const int holder = DBS_tze_id_get(v.conn.get());
  ASSERT_GT(holder, 0);
  ASSERT_EQ(DBS_pinfo_add(v.conn.get(), holder, int(getpid()), 1, u"holder", u"", 0), 0);
  ASSERT_EQ(DBS_table_lock_add(v.conn.get(), holder, VersionedDb::kReg, SM_TABLE_LOCK_EXCLUSIVE), 0);
  const Dump locked = dump();

  EXPECT_EQ(DB_instance_state_tree_repair_tables(admin->get(), nullptr, u"*"), TZE_LOCK_CONFLICT);
  EXPECT_NE(admin->log().find("Mvdata Repair: Lock Conflict when attempting to examine " + owner() +
                              ".parcels\nExiting...\n"),
            std::string::npos) << admin->log();
  EXPECT_NE(admin->log().find("Clean: 0 multiversioned tables examined, 0 multiversioned tables updated."),
            std::string::npos);
  EXPECT_EQ(diagnose_tables(nullptr, nullptr), summary(0, 0));
  EXPECT_NE(admin->log().find("Mvdata Diagnose: Lock Conflict when attempting to examine " + owner() +
                              ".parcels\nskipping table...\n"),
            std::string::npos) << admin->log();
  EXPECT_EQ(dump(), locked);  // nothing changed, the run's own connection row gone again

  ASSERT_EQ(DBS_table_lock_delete(v.conn.get(), holder, VersionedDb::kReg), 0);
  ASSERT_EQ(DB_instance_state_tree_repair_tables(admin->get(), nullptr, u"*"), 0) << admin->log();
  EXPECT_EQ(v.number(u"SELECT count(*) FROM " + v.A + u" WHERE tze_state_id = 99"), 0);
  DBS_pinfo_delete(v.conn.get(), holder);
}

// One kind of damage of the state tree's tables ({s} is a state the plant made).
struct MetadataDamage {
  const char* name;
  std::function<void(Tree&, int64_t)> plant;
  std::string report;                       // the whole diagnose
  std::vector<std::string> log;             // lines the repair logs
  std::vector<std::string> removed, added;  // rows of the dump
  std::string after;                        // the diagnose after the repair
  std::string names = kAllNamed;            // the diagnose's last part, of version names
  static constexpr const char* kAllNamed = "All version names can be named.\n\n";
};

TEST(StateTreeRepairCases, MetadataDamageIsFoundAndMendedWhereItCanBe) {
  const std::string clean =
      "All versions reference valid states.\n\nAll states have valid parent ids.\n\nAll lineage entries have valid "
      "state ids.\n\n\n";
  const auto gone = [](Tree& f, int64_t s) {
    f.exec(u"DELETE FROM tze.states WHERE state_id = " + num(s));
  };
  const std::vector<MetadataDamage> cases = {
      {"none", [](Tree&, int64_t) {}, clean,
       {"All versions already reference valid states.", "All states have valid parent ids.",
        "0 lineage entries with invalid state ids removed.", "0 mvtables modified rows with invalid state ids removed."},
       {}, {}, clean},
      {"a user version at a removed state",
       [&](Tree& f, int64_t s) {
         f.exec(u"INSERT INTO tze.versions VALUES ('v2', current_user, 3, 1, " + num(s) +
                  u", NULL, 'v1', current_user, 2, LOCALTIMESTAMP(0))");
         gone(f, s);
       },
       "Version {o}.v2 references state 3, which does not exist.\n\nAll states have valid parent ids.\n\nLineage "
       "entry for lineage 1 has a state id of 3, which is invalid.\n\n\n",
       {"Repaired version {o}.v2's state from 3 to 2.", "1 lineage entries with invalid state ids removed."},
       {"versions|{o}.v2@3", "lineages|1:3"}, {"versions|{o}.v2@2"}, clean},
      {"the default version at a removed state",
       [&](Tree& f, int64_t s) {
         f.exec(u"UPDATE tze.versions SET state_id = " + num(s) + u" WHERE name = 'DEFAULT'");
         gone(f, s);
       },
       "Version tze.DEFAULT references state 3, which does not exist.\n\nAll states have valid parent ids.\n\nLineage "
       "entry for lineage 1 has a state id of 3, which is invalid.\n\n\n",
       {"Repaired version tze.DEFAULT's state from 3 to 0.", "1 lineage entries with invalid state ids removed."},
       {"versions|tze.DEFAULT@3", "lineages|1:3"}, {"versions|tze.DEFAULT@0"}, clean},
      {"a state whose parent is missing",
       [](Tree& f, int64_t) {
         f.exec(u"INSERT INTO tze.states VALUES (50, current_user, LOCALTIMESTAMP(0), NULL, 777, 50)");
       },
       "All versions reference valid states.\n\nState 50 has a parent id of 777, which is invalid.\n\nAll lineage "
       "entries have valid state ids.\n\n\n",
       {"State 50 has a parent id of 777, which is invalid -- contact MOLV support."}, {}, {},
       "All versions reference valid states.\n\nState 50 has a parent id of 777, which is invalid.\n\nAll lineage "
       "entries have valid state ids.\n\n\n"},
      {"modified marks of missing states, of a table and of no table",
       [](Tree& f, int64_t) { f.exec(u"INSERT INTO tze.mvtables_modified VALUES (555, 7), (556, 4242)"); },
       "All versions reference valid states.\n\nAll states have valid parent ids.\n\nAll lineage entries have valid "
       "state ids.\n\nTable {o}.parcels was reported modified in non-existing state 555\nModification entry found "
       "for nonexistant table and state (4242,556)\n",
       {"2 mvtables modified rows with invalid state ids removed."}, {"marks|7@555", "marks|4242@556"}, {}, clean},
      // An earlier release let a version's name hold a "."; a qualified name is split there, so no request reaches
      // it. The repair removes it (a "." inside double quotes splits nothing and stays).
      {"a version whose name holds a point",
       [](Tree& f, int64_t) {
         f.exec(u"INSERT INTO tze.versions VALUES ('a.b', current_user, 3, 1, 0, NULL, NULL, NULL, NULL, "
                u"LOCALTIMESTAMP(0)), ('\"x.y\"', current_user, 4, 1, 0, NULL, NULL, NULL, NULL, LOCALTIMESTAMP(0)), "
                u"('kid', current_user, 5, 1, 0, NULL, 'a.b', current_user, 3, LOCALTIMESTAMP(0))");
       },
       clean,
       {"Removing version {o}.a.b, whose name no request can reach.",
        "1 versions whose names no request can reach removed."},
       {"versions|{o}.a.b@0", "parents|kid<a.b"}, {}, clean,
       "Version {o}.a.b holds a '.' in its name: no request can name it (a repair removes it).\n\n"},
  };
  for (const MetadataDamage& c : cases) {
    SCOPED_TRACE(c.name);
    Tree f;
    ASSERT_NO_FATAL_FAILURE(f.set_up());
    const auto names = [&](std::string s) {
      for (size_t at; (at = s.find("{o}")) != std::string::npos;) s.replace(at, 3, f.owner());
      return s;
    };
    c.plant(f, f.v.create_state(f.s2));
    f.commit();
    const Dump damaged = f.dump();
    EXPECT_EQ(f.diagnose_metadata(), names(c.report + c.names));
    ASSERT_EQ(DB_instance_state_tree_repair_metadata(f.admin->get()), 0) << f.admin->log();
    for (const std::string& line : c.log)
      EXPECT_NE(f.admin->log().find(names(line) + "\n"), std::string::npos) << f.admin->log();
    Dump want = damaged;
    for (const std::string& r : c.removed) EXPECT_EQ(want.erase(names(r)), 1u) << names(r);
    for (const std::string& r : c.added) want.insert(names(r));
    EXPECT_EQ(f.dump(), want);
    EXPECT_EQ(f.diagnose_metadata(), names(c.after + MetadataDamage::kAllNamed));
  }
}

TEST_F(StateTreeRepair, OnlyTheAdministratorRunsThemAndNothingIsRead) {
  exec(u"INSERT INTO " + v.A + u" VALUES (9, 90, 99)");
  const Dump before = dump();
  _DB_InstanceRecord* user = v.conn.get();  // the login user's connection
  Report r;
  EXPECT_EQ(DB_instance_state_tree_repair_tables(user, nullptr, u"*"), TZE_NO_PERMISSIONS);
  EXPECT_EQ(DB_instance_state_tree_diagnose_tables(user, nullptr, u"*", r.f, 0), TZE_NO_PERMISSIONS);
  EXPECT_EQ(DB_instance_state_tree_diagnose_metadata(user, r.f), TZE_NO_PERMISSIONS);
  EXPECT_EQ(DB_instance_state_tree_repair_metadata(user), TZE_NO_PERMISSIONS);
  EXPECT_EQ(r.text(), "");
  EXPECT_EQ(dump(), before);
}

// The entries open their own connection of the administrator with the eight arguments, on the fixture's database.
TEST_F(StateTreeRepair, TheEntriesOpenTheirConnectionRunAndPrintTheirFailures) {
  exec(u"INSERT INTO " + v.A + u" VALUES (9, 90, 99)");
  const std::filesystem::path home = std::filesystem::temp_directory_path() / ("state_tree_" + std::to_string(getpid()));
  std::filesystem::create_directories(home);
  const U16 db = u16(v.db.name()), password = u16(pg_settings().password), wrong = u"not-" + password,
            dir = u16(home.string());
  const auto call = [&](const U16& pw, bool repair, LogCapture& log) {
    return repair ? DB_server_state_tree_repair_tables(nullptr, nullptr, "postgresql", db.c_str(), u"tze", u"tze",
                                                       pw.c_str(), dir.c_str(), nullptr, u"*", &log.log)
                  : DB_server_state_tree_diagnose_tables(nullptr, nullptr, "postgresql", db.c_str(), u"tze", u"tze",
                                                         pw.c_str(), dir.c_str(), nullptr, u"*", &log.log);
  };
  {
    LogCapture log;
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(call(password, false, log), 0) << log.text;
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "1 rows referencing nonexistent states found in " + sql_name("a7") + " (" + sql_name("parcels") + ")\n" +
                  summary(1, 1));
  }
  {
    LogCapture log;  // a refused login is returned; the entry prints nothing of its own, nor the password
    EXPECT_EQ(call(wrong, true, log), TZE_INVALID_USER);
    EXPECT_EQ(log.text.find("Unable to"), std::string::npos) << log.text;
    EXPECT_EQ(log.text.find(pg_settings().password), std::string::npos) << log.text;
  }
  {
    LogCapture log;  // another administration run holds the database
    ASSERT_EQ(adm_instance_lock(admin->get()), 0);
    EXPECT_EQ(call(password, true, log), TZE_LOCK_CONFLICT);
    EXPECT_NE(log.text.find("Unable to lock the instance"), std::string::npos) << log.text;
    adm_instance_unlock(admin->get());
  }
  {
    LogCapture log;
    EXPECT_EQ(call(password, true, log), 0) << log.text;
    EXPECT_NE(log.text.find("Mvdata Repair: 1 adds rows removed.\n"), std::string::npos) << log.text;
    EXPECT_EQ(v.number(u"SELECT count(*) FROM " + v.A + u" WHERE tze_state_id = 99"), 0);
  }
  {
    LogCapture log;
    exec(u"INSERT INTO tze.mvtables_modified VALUES (555, 7)");
    EXPECT_EQ(DB_server_state_tree_repair_metadata(nullptr, nullptr, "postgresql", db.c_str(), u"tze", u"tze",
                                                   password.c_str(), dir.c_str(), &log.log),
              0)
        << log.text;
    EXPECT_NE(log.text.find("1 mvtables modified rows with invalid state ids removed.\n"), std::string::npos);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(DB_server_state_tree_diagnose_metadata(nullptr, nullptr, "postgresql", db.c_str(), u"tze", u"tze",
                                                     password.c_str(), dir.c_str(), &log.log),
              0);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "All versions reference valid states.\n\nAll states have valid parent ids.\n\nAll lineage entries have "
              "valid state ids.\n\n\nAll version names can be named.\n\n");
    EXPECT_EQ(DB_project_instance_delete(nullptr, nullptr, "postgresql", db.c_str(), u"tze", u"tze", password.c_str(),
                                         dir.c_str(), &log.log),
              0);
  }
  std::filesystem::remove_all(home);
}

}  // namespace
}  // namespace pelmar::testing
