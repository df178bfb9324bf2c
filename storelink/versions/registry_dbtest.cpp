// registry_dbtest.cpp: the table registry against PostgreSQL: writers through the registry routines,
// scans of all registrations, of id lists, of bitmaps and of modified tables, and the routines' caller check.
#include "versions/registry.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "core/raw_statements.h"
#include "schema/id_generators.h"
#include "schema/sql_templates.h"
#include "schema/system_tables.h"
#include "schema/version_tables.h"
#include "test_connection.h"

using namespace pelmar::testing;

namespace {

// Each ASSERT leaves only this helper, not its caller. Called from SetUp, a failure here still
// skips the test body, because gtest checks for fatal failures after SetUp; called straight from a
// test body, the test runs on with the failure recorded.
void install_registry(_DB_InstanceRecord* c) {
  ASSERT_EQ(db_schema_ensure_tze(c), 0);
  ASSERT_EQ(DB_instance_registry_table_create(c, nullptr), 0);
  ASSERT_EQ(DB_instance_column_registry_table_create(c, nullptr), 0);
  ASSERT_EQ(DB_instance_metadata_table_create(c, nullptr), 0);
  ASSERT_EQ(DB_instance_modified_table_create(c, nullptr), 0);
  ASSERT_EQ(DB_instance_states_table_create(c, nullptr), 0);
  ASSERT_EQ(DB_instance_lineages_table_create(c, nullptr, 0, 1), 0);
  for (const char* t : {"errors", "writer_support", "registration"})
    ASSERT_EQ(db_sql_template_run(c, t, nullptr), 0) << t << ": " << narrow(c->xerr.message);
}

// The record is zeroed first because std::copy writes no terminator: the zeros behind the copied
// text end each name. No length is checked, so the names must be shorter than their fields.
// minimum_id is 5 so that a stored value can be told from the 1 that a NULL reads back as. The
// database name stays empty until set_database fills it.
_TZ_Registration make_reg(int id, const std::string& owner, const std::string& table, int flags) {
  _TZ_Registration r;
  std::memset(&r, 0, sizeof r);
  r.registration_id = id;
  std::u16string o = u16(owner), t = u16(table);
  std::copy(o.begin(), o.end(), r.owner);
  std::copy(t.begin(), t.end(), r.table_name);
  r.object_flags = flags;
  r.minimum_id = 5;
  return r;
}

void set_database(_DB_InstanceRecord* c, _TZ_Registration* r) {
  // Leaves out the last UTF-16 unit (2 bytes), so the zero that make_reg put there still ends the
  // name, whatever is copied before it.
  std::memcpy(r->database_name, c->database_name, sizeof r->database_name - 2);
}

// The first call passes 1 to start the scan, later ones 0 to go on. Any nonzero status ends the
// loop, so a failed scan looks like a short one; callers therefore check the size or the rows they
// expect.
std::vector<_TZ_Registration> scan_all(_DB_InstanceRecord* c) {
  std::vector<_TZ_Registration> out;
  _TZ_Registration r;
  for (int status = DB_registration_scan(c, 1, &r); status == 0; status = DB_registration_scan(c, 0, &r))
    out.push_back(r);
  return out;
}

class Registry : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(conn.connected()) << narrow(conn.result().message);
    install_registry(conn.get());
  }
  void TearDown() override { db_registry_release(conn.get()); }
  // With autoreg 0 a duplicate is reported as a plain DBMS error, with 1 as a table already
  // registered; the duplicate test below uses both.
  int insert(int id, const std::string& owner, const std::string& table, int flags, int autoreg = 0) {
    _TZ_Registration r = make_reg(id, owner, table, flags);
    set_database(conn.get(), &r);
    return db_sp_registry_def_insert(conn.get(), &r, autoreg);
  }
  // Declared before conn, which is built from it: members are destroyed in reverse order, so the
  // connection goes before its database.
  TestDatabase db;
  LayerConnection conn{db};
};

TEST_F(Registry, InsertScanUpdateDeleteRoundTrip) {
  // Id 2 goes in before id 1, so finding id 1 first in the scan shows that rows come back by id
  // and not in the order of insertion.
  ASSERT_EQ(insert(2, "alice", "Roads", TZ_REG_ROWID_COLUMN | TZ_REG_LAYER), 0);
  ASSERT_EQ(insert(1, "alice", "parcels", TZ_REG_LAYER), 0);

  std::vector<_TZ_Registration> all = scan_all(conn.get());
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].registration_id, 1);
  EXPECT_STREQ(all[0].tag, "ReG");
  // Without flag 0x1 neither the row-id column nor the minimum id is stored: NULL reads back as 1.
  EXPECT_EQ(all[0].minimum_id, 1);
  EXPECT_EQ(all[0].rowid_column[0], 0);
  EXPECT_EQ(all[0].description[0], 0);
  EXPECT_EQ(all[1].minimum_id, 5);
  EXPECT_EQ(narrow(all[1].table_name), "roads");  // the insert lower-cases the table name
  // make_reg leaves the date 0, so a large value here was supplied by the insert.
  EXPECT_GT(all[1].registration_date, 1600000000);
  EXPECT_EQ(DB_registration_scan(conn.get(), 0, &all[0]), -14);  // the scan has ended

  // Starts from the row as read, so the update writes back the other fields unchanged.
  // r.minimum_id is still 5 here; that it reads back as 1 shows the flags decide whether it is
  // stored.
  _TZ_Registration r = all[1];
  std::u16string d = u"main roads";
  std::copy(d.begin(), d.end(), r.description);
  r.object_flags = TZ_REG_ROWID_COLUMN | TZ_REG_LAYER;  // no 0x2: minimum_id goes NULL
  ASSERT_EQ(DB_sp_registry_def_update(conn.get(), &r), 0);
  all = scan_all(conn.get());
  EXPECT_EQ(narrow(all[1].description), "main roads");
  EXPECT_EQ(all[1].minimum_id, 1);

  // A column row for the same database, table and owner, there to show that deleting registration
  // 2 by its id alone also removes the table's column rows.
  db.exec("INSERT INTO tze.column_registry VALUES ('" + db.name() +
          "', 'roads', 'alice', 'id', 2, NULL, NULL, NULL, 1, NULL)");
  ASSERT_EQ(DB_sp_registry_def_delete(conn.get(), 2), 0);
  all = scan_all(conn.get());
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(db.query("SELECT count(*) FROM tze.column_registry")[0], "0");
  // Deleting an id without a row deletes nothing and succeeds.
  EXPECT_EQ(DB_sp_registry_def_delete(conn.get(), 99), 0);
}

// A registration's id generator goes with its row: registered again under the same id, the table gets a new
// generator from the first id asked for.
TEST_F(Registry, DeleteTakesTheRegistrationsGeneratorWithIt) {
  const std::string user = pelmar::testing::pg_settings().user;
  // The names stand in double quotes so that PostgreSQL keeps the case of the user name instead of
  // folding it to lower case.
  db.exec("CREATE SCHEMA \"" + user + "\"; CREATE TABLE \"" + user + "\".roads (objectid integer)");
  ASSERT_EQ(db_sql_template_run(conn.get(), "id_generators", nullptr), 0) << narrow(conn->xerr.message);
  // Counts the relation named i7 and the functions whose names begin with i7_, 7 being the
  // registration id. The backslash makes the underscore literal, as LIKE would otherwise match any
  // character there.
  auto generator_objects = [&] {
    return db.query("SELECT (SELECT count(*) FROM pg_class WHERE relname = 'i7') + (SELECT count(*) FROM pg_proc "
                    "WHERE proname LIKE 'i7\\_%')")[0];
  };
  // Both rounds use id 7 but start the generator at 10 and then 11. A generator left over from the
  // first round would show up as a nonzero count, a wrong first id or an "already exists" message
  // in the log.
  for (int round = 0; round < 2; ++round) {
    ASSERT_EQ(insert(7, user, "roads", TZ_REG_ROWID_COLUMN | TZ_REG_ROWID_SYSTEM), 0);
    _TZ_Registration r = make_reg(7, user, "roads", TZ_REG_ROWID_COLUMN | TZ_REG_ROWID_SYSTEM);
    ASSERT_EQ(DBS_generator_create(conn.get(), DBS_GENERATOR_ROWID, &r, 10 + round), 0) << conn.log();
    ASSERT_EQ(db_commit_ddlsql(conn.get()), 0);
    EXPECT_EQ(generator_objects(), "3");
    int first = 0, number = 0;
    char16_t routine[DBS_GENERATOR_NAME_LEN];
    db_make_generator_get_range_name(nullptr, r.owner, 7, routine);
    ASSERT_EQ(DBS_generator_get_range(conn.get(), DBS_GENERATOR_ROWID, routine, 0, &first, &number), 0);
    EXPECT_EQ(first, 10 + round) << round;
    ASSERT_EQ(DB_sp_registry_def_delete(conn.get(), 7), 0) << conn.log();
    EXPECT_EQ(generator_objects(), "0") << round;
  }
  EXPECT_EQ(conn.log().find("already exists"), std::string::npos) << conn.log();
}

TEST_F(Registry, EmptyRegistryScanEndsAtOnce) {
  _TZ_Registration r;
  // Starting a scan that finds no row answers -4, while going on without an open scan answers -14.
  EXPECT_EQ(DB_registration_scan(conn.get(), 1, &r), -4);
  EXPECT_EQ(DB_registration_scan(conn.get(), 0, &r), -14);
}

TEST_F(Registry, DuplicateRegistrationIsDbmsErrorOrAlreadyRegistered) {
  ASSERT_EQ(insert(1, "alice", "roads", 0), 0);
  // The id alone collides here, as the table name differs. The insert of id 2 below collides on
  // the table alone, and with autoreg 1 it becomes -218, though the DBMS code stays -268.
  EXPECT_EQ(insert(1, "alice", "other", 0), -51);
  EXPECT_EQ(conn->xerr.native_code, -268);
  EXPECT_EQ(insert(2, "alice", "roads", 0, 1), -218);
  EXPECT_EQ(conn->xerr.native_code, -268);
  EXPECT_NE(conn.log().find("Table registration entry already exists"), std::string::npos);
  // Neither refused insert left a row behind, and the connection can still run queries after both
  // errors.
  EXPECT_EQ(scan_all(conn.get()).size(), 1u);
}

TEST_F(Registry, IdListAndBitmapScansSkipUnregisteredIds) {
  // Ids 1..400 step 2 are registered: 200 rows.
  db.exec("INSERT INTO tze.table_registry (registration_id, database_name, owner, table_name, object_flags, "
          "registration_date) SELECT g, '" + db.name() + "', 'alice', 't' || g, 0, 0 "
          "FROM generate_series(1, 400, 2) g");
  // Only the odd ids 3 and 7 have rows; 4 and 8 are passed over without ending the scan or raising
  // an error.
  int ids[] = {4, 3, 7, 8};
  std::vector<int> got;
  _TZ_Registration r;
  // Only the starting call gives the ids; the calls that go on pass a count of 0 and no list.
  for (int s = S_registration_scan(conn.get(), 1, 4, ids, &r); s == 0; s = S_registration_scan(conn.get(), 0, 0, nullptr, &r))
    got.push_back(r.registration_id);
  EXPECT_EQ(got, (std::vector<int>{3, 7}));

  // 151 set bits: ids 2..300 step 2 (all unregistered, the first batch of 150 finds nothing) and id 301.
  std::vector<uint64_t> words(5, 0);
  // Id 1 is bit 0 of word 0, so id 64 is the last bit of that word and id 65 the first of the
  // next. Id 301 gives 300 / 64 = 4 and 300 % 64 = 44: bit 44 of the fifth and last word.
  auto set = [&](int id) { words[(id - 1) / 64] |= uint64_t(1) << ((id - 1) % 64); };
  for (int id = 2; id <= 300; id += 2) set(id);
  set(301);
  // The bitmap only points at the words, so the vector must neither be resized nor go away while
  // the bitmap is in use.
  DB_RegistrationBitmap bitmap{words.data(), int(words.size())};
  got.clear();
  for (int s = db_registration_scan_by_bitmap(conn.get(), 1, &bitmap, &r); s == 0;
       s = db_registration_scan_by_bitmap(conn.get(), 0, &bitmap, &r))
    got.push_back(r.registration_id);
  EXPECT_EQ(got, (std::vector<int>{301}));

  std::vector<uint64_t> none(2, 0);
  DB_RegistrationBitmap empty{none.data(), 2};
  // A bitmap without a set bit ends at the start with -4, just as an empty registry does, although
  // rows are registered here.
  EXPECT_EQ(db_registration_scan_by_bitmap(conn.get(), 1, &empty, &r), -4);
}

TEST_F(Registry, ModifiedScanFollowsTheLineageWindow) {
  ASSERT_EQ(insert(1, "alice", "a", TZ_REG_MULTIVERSION), 0);
  ASSERT_EQ(insert(2, "alice", "b", TZ_REG_MULTIVERSION), 0);
  db.exec("INSERT INTO tze.state_lineages VALUES (7, 5), (7, 6), (7, 9)");
  db.exec("INSERT INTO tze.mvtables_modified (state_id, registration_id) VALUES (5, 2), (9, 1)");
  std::vector<int> got;
  _TZ_Registration r;
  // The window runs from 5 up to but not including 9: table 2, modified in state 5, is found, and
  // table 1, modified in state 9, is not.
  for (int s = db_registration_modified_scan(conn.get(), 1, 5, 9, 7, &r); s == 0;
       s = db_registration_modified_scan(conn.get(), 0, 0, 0, 0, &r))
    got.push_back(r.registration_id);
  EXPECT_EQ(got, (std::vector<int>{2}));
  got.clear();
  // The wider window takes in both states. Table 2 was modified in the earlier state, yet 1 comes
  // first: the result is ordered by registration id.
  for (int s = db_registration_modified_scan(conn.get(), 1, 0, 10, 7, &r); s == 0;
       s = db_registration_modified_scan(conn.get(), 0, 0, 0, 0, &r))
    got.push_back(r.registration_id);
  EXPECT_EQ(got, (std::vector<int>{1, 2}));
}

TEST_F(Registry, RenameMovesColumnRowsAndTableMetadataOnly) {
  // The single quote in the old name and the double quote in the new one show that names reach the
  // database intact. The SQL written by hand here has to double the single quote.
  ASSERT_EQ(insert(1, "alice", "old'name", 0), 0);
  std::string q = "'" + db.name() + "', 'old''name', 'alice'";
  db.exec("INSERT INTO tze.column_registry VALUES (" + q + ", 'id', 2, NULL, NULL, NULL, 1, NULL)");
  // Two metadata rows that differ in object_type but share name, database and owner: only the one
  // of type 1 follows the rename.
  db.exec("INSERT INTO tze.metadata (record_id, object_name, object_database, object_owner, object_type, "
          "creation_date) VALUES (1, 'old''name', '" + db.name() + "', 'alice', 1, now()), "
          "(2, 'old''name', '" + db.name() + "', 'alice', 2, now())");
  ASSERT_EQ(DB_sp_registry_def_change_table_name(conn.get(), 1, u"new\"name"), 0);
  EXPECT_EQ(db.query("SELECT table_name FROM tze.table_registry")[0], "new\"name");
  EXPECT_EQ(db.query("SELECT table_name FROM tze.column_registry")[0], "new\"name");
  EXPECT_EQ(db.query("SELECT object_name FROM tze.metadata ORDER BY record_id"),
            (std::vector<std::string>{"new\"name", "old'name"}));
}

TEST_F(Registry, ObsoleteEntryPointsAnswerMinusOne) {
  EXPECT_EQ(DB_registry_def_insert(conn.get()), -1);
  EXPECT_EQ(DB_registry_def_change_table_name(conn.get()), -1);
  EXPECT_NE(conn.log().find("Obsolete function DB_registry_def_insert() called!"), std::string::npos);
}

TEST_F(Registry, ExecuteDmlsqlMapsMissingTable) {
  // A delete that matches no row counts as success; only the missing table below is an error, and
  // its context text reaches the log.
  EXPECT_EQ(S_execute_dmlsql(conn.get(), u"DELETE FROM tze.table_registry WHERE registration_id = 0", 1, u"x"), 0);
  EXPECT_EQ(S_execute_dmlsql(conn.get(), u"DELETE FROM tze.no_such_table", 1, u"while testing"), -37);
  EXPECT_NE(conn.log().find("while testing"), std::string::npos);
  char name[256];
  EXPECT_EQ(S_make_next_serialid_spl_name(conn.get(), u"bob_tze_logfiles", name), 0);
  EXPECT_STREQ(name, "bob_tze_logfiles_nextval");
  EXPECT_EQ(S_make_next_serialid_spl_name(conn.get(), nullptr, nullptr), -66);
}

// A caller who neither owns the table nor administers the instance cannot change its registration,
// although PUBLIC may execute the routines (they run with the owner's rights).
TEST(RegistryRights, OtherUsersCannotChangeARegistration) {
  // Declared first and so destroyed last, after the database: PostgreSQL refuses to drop a role
  // while objects or privileges in a database still depend on it.
  TestRole mallory("mallory");
  TestDatabase db;
  {
    // The administrator's connection lives only in this block, so it is closed before the other
    // user connects.
    LayerConnection admin(db);
    ASSERT_TRUE(admin.connected());
    install_registry(admin.get());
    _TZ_Registration r = make_reg(1, "alice", "roads", 0);
    set_database(admin.get(), &r);
    ASSERT_EQ(DB_sp_registry_def_insert(admin.get(), &r), 0);
    db_registry_release(admin.get());
  }
  LayerConnection other(db, mallory.name(), mallory.password());
  ASSERT_TRUE(other.connected()) << narrow(other.result().message);
  EXPECT_EQ(DB_sp_registry_def_delete(other.get(), 1), -25);
  EXPECT_EQ(narrow(other->xerr.message), "Error executing stored procedure delete_registration");
  EXPECT_EQ(DB_sp_registry_def_change_table_name(other.get(), 1, u"x"), -25);
  _TZ_Registration r = make_reg(2, "alice", "stolen", 0);
  set_database(other.get(), &r);
  EXPECT_EQ(DB_sp_registry_def_insert(other.get(), &r), -25);
  // Owners are compared by their exact names: one that differs only in case (written between double quotes,
  // so it keeps that case) is another role.
  std::string twin = mallory.name();
  for (char& ch : twin) ch = char(std::toupper(static_cast<unsigned char>(ch)));
  r = make_reg(4, "\"" + twin + "\"", "twin", 0);
  set_database(other.get(), &r);
  EXPECT_EQ(DB_sp_registry_def_insert(other.get(), &r), -25);
  // Registering a table of one's own is allowed, also under the owner's quoted form, which is stored without
  // its quotes.
  r = make_reg(3, mallory.name(), "mine", 0);
  // Needed again after each make_reg, which returns a record with an empty database name.
  set_database(other.get(), &r);
  EXPECT_EQ(DB_sp_registry_def_insert(other.get(), &r), 0);
  r = make_reg(5, "\"" + mallory.name() + "\"", "quoted", 0);
  set_database(other.get(), &r);
  EXPECT_EQ(DB_sp_registry_def_insert(other.get(), &r), 0);
  // The three rows are alice's roads and the two tables registered under the role's own name, ids
  // 3 and 5; the refused inserts of ids 2 and 4 left nothing.
  EXPECT_EQ(db.query("SELECT count(*) FROM tze.table_registry")[0], "3");
  EXPECT_EQ(db.query("SELECT count(*) FROM tze.table_registry WHERE owner = '" + mallory.name() + "'")[0], "2");
  db_registry_release(other.get());
}

}  // namespace
