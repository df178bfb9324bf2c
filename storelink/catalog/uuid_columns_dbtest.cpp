// uuid_columns_dbtest.cpp: a UUID column filled with distinct UUIDs, a multiversion table's adds rows taking
// their business row's UUID or one new UUID per adds-only row id, and the missing-column and view checks.
#include "catalog/uuid_columns.h"

#include <gtest/gtest.h>

#include <string>

#include "catalog/view_checks.h"
#include "test_catalog.h"
#include "tze/tze_errors.h"
#include "tze/tze_string.h"

using namespace pelmar::testing;

namespace {

// Builds registration records by hand instead of reading them back, so a test can pass flags or
// ids that differ from what the registry holds.
class UuidColumns : public CatalogDb {
 protected:
  // The user name is quoted and taken as written; the table name stays bare, so PostgreSQL folds
  // it to lower case.
  std::string q(const std::string& name) const { return "\"" + user() + "\"." + name; }
  _TZ_Registration registration(int id, const char16_t* table, int flags) const {
    // The zero fill guarantees a terminator after the copies below, which stop one unit short of
    // their fields.
    _TZ_Registration reg{};
    reg.registration_id = id;
    reg.object_flags = flags;
    TZS_wstrncpy(reg.owner, u16(user()).c_str(), TZ_REG_OWNER_LEN - 1);
    TZS_wstrncpy(reg.table_name, table, TZ_REG_TABLE_LEN - 1);
    TZS_wstrcpy(reg.rowid_column, u"id");
    return reg;
  }
};

TEST_F(UuidColumns, BusinessAndAddsRowsGetTheirUuids) {
  // A UUID in braces is 36 + 2 = 38 characters, so it fills char(38) exactly and no blank padding
  // gets in the way of the pattern below.
  db.exec("CREATE TABLE " + q("parcels") + " (id integer, guid char(38))");
  db.exec("INSERT INTO " + q("parcels") + " (id) VALUES (1), (2), (3)");
  // The adds table's name carries the registration id, so the 12 here must agree with the 12 given
  // to register_table and registration.
  db.exec("CREATE TABLE " + q("a12") + " (id integer, guid char(38), tze_state_id bigint)");
  // Row 2 edited in two states; row 9 exists only in the adds table, in two states.
  db.exec("INSERT INTO " + q("a12") + " (id, tze_state_id) VALUES (2, 5), (2, 6), (9, 5), (9, 6)");
  register_table(12, user(), "parcels", TZ_REG_ROWID_COLUMN | TZ_REG_MULTIVERSION, "id");
  const _TZ_Registration reg = registration(12, u"parcels", TZ_REG_ROWID_COLUMN | TZ_REG_MULTIVERSION);
  // The column is passed in upper case although the table has guid, so this also covers the
  // folding of the name.
  ASSERT_EQ(DB_table_populate_uuid_column(conn.get(), &reg, u"GUID"), 0) << conn.log();

  // The pattern wants a version 4 UUID: a 4 opens the third group and 8, 9, A or B the fourth, in
  // upper-case hex. Counting distinct matches gives 3 only if all three rows are both well formed
  // and different.
  EXPECT_EQ(one("SELECT count(DISTINCT guid) FROM " + q("parcels") +
                " WHERE guid ~ '^\\{[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}\\}$'"),
            "3");
  // Both edits of row 2 must carry the business row's UUID. Row 9 has no partner in the join, so 2
  // of the four adds rows are counted.
  EXPECT_EQ(one("SELECT count(*) FROM " + q("a12") + " a JOIN " + q("parcels") +
                " b ON a.id = b.id AND a.guid = b.guid"),
            "2");
  // One distinct value over two filled rows: the two states of row 9 share a single new UUID.
  EXPECT_EQ(one("SELECT count(DISTINCT guid) || ',' || count(guid) FROM " + q("a12") + " WHERE id = 9"), "1,2");
  EXPECT_EQ(one("SELECT count(*) FROM " + q("parcels") + " WHERE guid = (SELECT guid FROM " + q("a12") +
                " WHERE id = 9 LIMIT 1)"),
            "0");

  // A second fill gives new values: every row, not only empty ones.
  const std::string before = one("SELECT guid FROM " + q("parcels") + " WHERE id = 1");
  // Without the multiversion flag the fill stops after the business table.
  const _TZ_Registration plain = registration(12, u"parcels", TZ_REG_ROWID_COLUMN);
  ASSERT_EQ(DB_table_populate_uuid_column(conn.get(), &plain, u"guid"), 0);
  EXPECT_NE(one("SELECT guid FROM " + q("parcels") + " WHERE id = 1"), before);
}

TEST_F(UuidColumns, Refusals) {
  db.exec("CREATE TABLE " + q("roads") + " (id integer, guid char(38))");
  db.exec("INSERT INTO " + q("roads") + " (id) VALUES (1)");
  _TZ_Registration reg = registration(13, u"roads", TZ_REG_ROWID_COLUMN);
  EXPECT_EQ(DB_table_populate_uuid_column(conn.get(), &reg, u"nosuch"), TZE_ATTR_NOEXIST);
  _TZ_Registration gone = registration(14, u"gone", TZ_REG_ROWID_COLUMN);
  EXPECT_EQ(DB_table_populate_uuid_column(conn.get(), &gone, u"guid"), TZE_TABLE_NOEXIST);
  // An empty row id column is refused before the table or the column is looked up.
  reg.rowid_column[0] = 0;
  EXPECT_EQ(DB_table_populate_uuid_column(conn.get(), &reg, u"guid"), TZE_ROWID_COLUMN_MISSING);
}

TEST(ViewChecks, FixedAnswers) {
  // Null arguments will do because both functions give a fixed answer without touching them.
  EXPECT_EQ(DB_is_first_layer(nullptr), 1);
  EXPECT_EQ(DB_table_rebuild_index(nullptr, u"t", u"i", nullptr), TZE_NOT_IMPLEMENTED);
}

TEST_F(UuidColumns, MultiversionViewNamesItsTable) {
  // The test itself creates neither parcels nor parcels_mv, so the answers below have to come from
  // the registry row.
  register_table(15, user(), "parcels", TZ_REG_MULTIVERSION, "id");
  db.exec("UPDATE tze.table_registry SET imv_view_name = 'parcels_mv' WHERE registration_id = 15");
  db.exec("CREATE VIEW " + q("plain_v") + " AS SELECT 1 AS x");
  char16_t table[DB_MV_VIEW_TABLE_LEN] = {u'x'};
  ASSERT_EQ(DB_is_mv_view(conn.get(), u"parcels_mv", table), 0) << conn.log();
  EXPECT_EQ(narrow(table), "parcels");
  // An owner prefix and upper case must lead to the same registry row as the plain name.
  ASSERT_EQ(DB_is_mv_view(conn.get(), (u16(user()) + u".PARCELS_MV").c_str(), table), 0);
  EXPECT_EQ(narrow(table), "parcels");
  // The buffer still holds "parcels" from the call before, so the empty result shows that a miss
  // clears it.
  EXPECT_EQ(DB_is_mv_view(conn.get(), u"plain_v", table), 0);
  EXPECT_EQ(narrow(table), "");
  // Another owner's view of that name is not it.
  EXPECT_EQ(DB_is_mv_view(conn.get(), u"someone.parcels_mv", table), 0);
  EXPECT_EQ(narrow(table), "");
  // A quote in the name stays a name.
  EXPECT_EQ(DB_is_mv_view(conn.get(), u"\"x' OR '1'='1\"", table), 0);
  EXPECT_EQ(narrow(table), "");
}

}  // namespace
