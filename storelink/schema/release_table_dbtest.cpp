// release_table_dbtest.cpp: the release row of tze.version: create, test, read, rewrite, and the answers
// for a missing table, an empty table and a table of the older layout.

#include <gtest/gtest.h>

#include "schema/release_table.h"
#include "test_connection.h"
#include "tze/tze_errors.h"

namespace {

using pelmar::testing::LayerConnection;
using pelmar::testing::TestDatabase;
using pelmar::testing::TestRole;

// Builds a 9.2.1 row in which only the release number and the text vary. The record starts zeroed
// and the loop stops after 95 units, so the description keeps its terminating zero. A test that
// needs another tzesvr_rel_low sets it afterwards.
_TZ_ReleaseInfo release_of(int number, const char16_t* text) {
  _TZ_ReleaseInfo r{};
  r.major = 9;
  r.minor = 2;
  r.patch = 1;
  r.release = number;
  r.tzesvr_rel_low = 92005;
  for (size_t i = 0; text[i] != 0 && i < 95; ++i) r.description[i] = text[i];
  return r;
}

TEST(ReleaseTable, CreateReadAndCreateAgain) {
  TestDatabase db;
  LayerConnection conn(db);
  ASSERT_TRUE(conn.connected());
  // With no table the existence test says so directly. The read goes on only when the column alone
  // is missing, so it turns the same finding into TZE_INSTANCE_NOT_AVAILABLE.
  EXPECT_EQ(DB_instance_release_table_exists(conn.get()), TZE_TABLE_NOEXIST);
  _TZ_ReleaseInfo out{};
  EXPECT_EQ(DB_instance_get_release(conn.get(), &out), TZE_INSTANCE_NOT_AVAILABLE);

  // The description is a bound value: quotes and statement text stay text.
  const char16_t* text = u"it's 9.2'); DROP TABLE tze.version; --";
  _TZ_ReleaseInfo in = release_of(92011, text);
  ASSERT_EQ(DB_instance_release_table_create(conn.get(), &in, nullptr), 0) << conn.log();
  // TestDatabase does not see the layer connection's uncommitted work, so finding the row here
  // also shows that the create committed.
  EXPECT_EQ(db.query("SELECT major || ',' || minor || ',' || bugfix || ',' || release || ',' || tzesvr_rel_low || "
                     "',' || description FROM tze.version"),
            std::vector<std::string>{"9,2,1,92011,92005,it's 9.2'); DROP TABLE tze.version; --"});
  EXPECT_EQ(db.query("SELECT has_table_privilege('public', 'tze.version', 'SELECT')::text"),
            std::vector<std::string>{"true"});

  ASSERT_EQ(DB_instance_get_release(conn.get(), &out), 0);
  EXPECT_EQ(out.major, 9);
  EXPECT_EQ(out.minor, 2);
  EXPECT_EQ(out.patch, 1);
  EXPECT_EQ(out.release, 92011);
  EXPECT_EQ(std::u16string(out.description), std::u16string(text));
  EXPECT_EQ(DB_instance_release_table_exists(conn.get()), 0);

  // The second create stops at the DDL status, before its insert, so the count below stays 1.
  EXPECT_EQ(DB_instance_release_table_create(conn.get(), &in, nullptr), TZE_RELEASE_TABLE_EXISTS);
  EXPECT_EQ(db.query("SELECT count(*) FROM tze.version"), std::vector<std::string>{"1"});
}

TEST(ReleaseTable, UpdateTouchesOnlyTheOldReleaseRow) {
  TestDatabase db;
  LayerConnection conn(db);
  _TZ_ReleaseInfo in = release_of(92005, u"old");
  ASSERT_EQ(DB_instance_release_table_create(conn.get(), &in, nullptr), 0);
  _TZ_ReleaseInfo next = release_of(92011, u"new");
  // No row has release 91000. An update that matches nothing still answers 0, so a caller cannot
  // tell from the status that nothing changed.
  EXPECT_EQ(DB_instance_update_release(conn.get(), 91000, &next), 0);
  // Committed first, so that a row changed by mistake would show in the next query.
  ASSERT_EQ(db_commit_ddlsql(conn.get()), 0);
  EXPECT_EQ(db.query("SELECT release || description FROM tze.version"), std::vector<std::string>{"92005old"});
  EXPECT_EQ(DB_instance_update_release(conn.get(), 92005, &next), 0);
  // The update leaves the transaction to its caller.
  EXPECT_EQ(db.query("SELECT release || description FROM tze.version"), std::vector<std::string>{"92005old"});
  ASSERT_EQ(db_commit_ddlsql(conn.get()), 0);
  EXPECT_EQ(db.query("SELECT release || description FROM tze.version"), std::vector<std::string>{"92011new"});

  ASSERT_EQ(DB_instance_release_table_drop(conn.get()), 0);
  // The update maps the missing table to TZE_INSTANCE_NOT_AVAILABLE, while the drop below hands
  // the table status on as it is.
  EXPECT_EQ(DB_instance_update_release(conn.get(), 92011, &next), TZE_INSTANCE_NOT_AVAILABLE);
  EXPECT_EQ(DB_instance_release_table_drop(conn.get()), TZE_TABLE_NOEXIST);
}

TEST(ReleaseTable, EmptyAndOlderTables) {
  TestDatabase db;
  LayerConnection conn(db);
  // The older layout has five columns and no tzesvr_rel_low, so the read must pick its shorter
  // SELECT.
  db.exec("CREATE SCHEMA tze; CREATE TABLE tze.version (major integer not null, minor integer not null, "
          "bugfix integer not null, description varchar(96) not null, release integer not null)");
  _TZ_ReleaseInfo out{};
  // A table without a row is told apart from a missing one: the fetch finishes at once and the
  // read answers 110.
  EXPECT_EQ(DB_instance_get_release(conn.get(), &out), 110);

  db.exec("INSERT INTO tze.version VALUES (9, 1, 3, 'older', 91003)");
  // The preset 7 makes sure that 91003 comes from this read.
  out.release = 7;
  ASSERT_EQ(DB_instance_get_release(conn.get(), &out), 0);
  EXPECT_EQ(out.release, 91003);
  EXPECT_EQ(out.patch, 3);

  // Without tzesvr_rel_low the test answers -38 and grants nothing.
  EXPECT_EQ(DB_instance_release_table_exists(conn.get()), TZE_ATTR_NOEXIST);
  EXPECT_EQ(db.query("SELECT has_table_privilege('public', 'tze.version', 'SELECT')::text"),
            std::vector<std::string>{"false"});
}

TEST(ReleaseTable, TheLowestServerReleaseIsWrittenReadAndRewritten) {
  TestDatabase db;
  LayerConnection conn(db);
  ASSERT_TRUE(conn.connected());
  _TZ_ReleaseInfo in = release_of(92011, u"low");
  // 92008 differs from the helper's 92005 and from the release number, so a value bound or read in
  // the wrong column would show.
  in.tzesvr_rel_low = 92008;
  ASSERT_EQ(DB_instance_release_table_create(conn.get(), &in, nullptr), 0) << conn.log();
  EXPECT_EQ(db.query("SELECT tzesvr_rel_low FROM tze.version"), std::vector<std::string>{"92008"});
  _TZ_ReleaseInfo out{};
  out.tzesvr_rel_low = 9999999;
  ASSERT_EQ(DB_instance_get_release(conn.get(), &out), 0);
  EXPECT_EQ(out.tzesvr_rel_low, 92008);

  _TZ_ReleaseInfo next = release_of(92012, u"next");
  // The new low value equals the old release number 92011. The row is still found by its old
  // release, because that number is bound last, after the six new values.
  next.tzesvr_rel_low = 92011;
  ASSERT_EQ(DB_instance_update_release(conn.get(), 92011, &next), 0);
  ASSERT_EQ(db_commit_ddlsql(conn.get()), 0);
  EXPECT_EQ(db.query("SELECT release || ',' || tzesvr_rel_low FROM tze.version"),
            std::vector<std::string>{"92012,92011"});
  ASSERT_EQ(DB_instance_get_release(conn.get(), &out), 0);
  EXPECT_EQ(out.release, 92012);
  EXPECT_EQ(out.tzesvr_rel_low, 92011);

  // A table of the older layout leaves the caller's preset in place.
  ASSERT_EQ(db_commit_ddlsql(conn.get()), 0);  // the read's transaction would hold off the drop
  db.exec("DROP TABLE tze.version; CREATE TABLE tze.version (major integer not null, minor integer not null, "
          "bugfix integer not null, description varchar(96) not null, release integer not null); "
          "INSERT INTO tze.version VALUES (9, 2, 0, 'older', 92005)");
  // Without the column the read skips this field, so the preset must survive while the release
  // changes to 92005.
  out.tzesvr_rel_low = 9999999;
  ASSERT_EQ(DB_instance_get_release(conn.get(), &out), 0);
  EXPECT_EQ(out.release, 92005);
  EXPECT_EQ(out.tzesvr_rel_low, 9999999);
}

TEST(ReleaseTable, CreateWithoutRightsFailsAsDbmsError) {
  // Declared before the database so that it is destroyed after it; a role that still holds rights
  // there could not be dropped.
  TestRole role("rel");
  TestDatabase db;
  db.exec("REVOKE CREATE ON DATABASE \"" + db.name() + "\" FROM PUBLIC; CREATE SCHEMA tze");
  LayerConnection conn(db, role.name(), role.password());
  ASSERT_TRUE(conn.connected());
  _TZ_ReleaseInfo in = release_of(92011, u"x");
  EXPECT_EQ(DB_instance_release_table_create(conn.get(), &in, nullptr), TZE_DBMS_ERROR);
  // The answer is only the general TZE_DBMS_ERROR; the database's own code stays in the extended
  // error.
  EXPECT_NE(conn->xerr.native_code, 0);
  // This text is logged only once the CREATE TABLE has failed, so it shows that the schema step
  // before it was passed.
  EXPECT_NE(conn.log().find("ODBC execute Error"), std::string::npos);
}

}  // namespace
