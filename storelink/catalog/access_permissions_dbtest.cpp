// access_permissions_dbtest.cpp: privilege masks of real roles: the owner, table and column grants to a
// user, grants to PUBLIC and to a role of the user, grant option, no privilege, and the held statement.
#include "catalog/access_permissions.h"

#include <gtest/gtest.h>

#include "test_connection.h"
#include "tze/tze_errors.h"

using namespace pelmar::testing;

TEST(AccessPermissionsDb, MasksCountUserPublicRoleAndColumnGrants) {
  TestRole user("acc_u");
  TestRole other("acc_o");
  TestRole role("acc_r");
  TestDatabase db;  // dropped before the roles that hold grants in it
  db.exec("CREATE SCHEMA s; "
          "CREATE TABLE s.sel (a int, b int); CREATE TABLE s.colupd (a int, b int); "
          "CREATE TABLE s.pub (a int); CREATE TABLE s.viarole (a int); CREATE TABLE s.none (a int); "
          "CREATE TABLE s.opt (a int);"
          "GRANT SELECT ON s.sel TO " + user.name() + "; "
          "GRANT SELECT ON s.colupd TO " + user.name() + "; GRANT UPDATE (b) ON s.colupd TO " + user.name() + "; "
          "GRANT INSERT, DELETE ON s.pub TO PUBLIC; "
          "GRANT " + role.name() + " TO " + user.name() + "; GRANT SELECT, UPDATE ON s.viarole TO " + role.name() + "; "
          "GRANT SELECT, INSERT ON s.opt TO " + user.name() + " WITH GRANT OPTION; "
          "CREATE SCHEMA " + user.name() + " AUTHORIZATION " + user.name() + "; "
          "CREATE TABLE " + user.name() + ".mine (a int); ALTER TABLE " + user.name() + ".mine OWNER TO " + user.name());
  LayerConnection conn(db, user.name(), user.password());
  ASSERT_TRUE(conn.connected());
  std::u16string uname = u16(user.name());
  std::copy(uname.begin(), uname.end(), conn->current_user);  // what the instance open reads
  struct Case {
    const char16_t* table;
    int status, mask;
  };
  const Case cases[] = {{u"s.sel", 0, 2},      {u"s.colupd", 0, 6}, {u"s.pub", 0, 24}, {u"s.viarole", 0, 6},
                        {u"s.none", -25, 0},   {u"s.opt", 0, 10},   {u"mine", 0, 30},  {u"s.missing", -25, 0}};
  for (const Case& c : cases) {
    int mask = -1;
    EXPECT_EQ(db_get_access_info_table(conn.get(), nullptr, c.table, &mask), c.status) << narrow(c.table);
    EXPECT_EQ(mask, c.mask) << narrow(c.table);
  }
  // The statement stays prepared between questions until it is cleared.
  EXPECT_NE(conn->access_query, nullptr);
  db_get_access_info_clear(conn.get());
  EXPECT_EQ(conn->access_query, nullptr);

  // A named user's mask; the owner written in double quotes is still the owner.
  std::u16string other_name = u16(other.name()), quoted_mine = u"\"" + u16(user.name()) + u"\".mine";
  int mask = -1;
  EXPECT_EQ(db_get_user_access_info_table(conn.get(), other_name.c_str(), u"s.pub", &mask), 0);
  EXPECT_EQ(mask, 24);  // PUBLIC's grants only
  EXPECT_EQ(db_get_user_access_info_table(conn.get(), other_name.c_str(), u"s.sel", &mask), TZE_NO_PERMISSIONS);
  EXPECT_EQ(db_get_access_info_table(conn.get(), nullptr, quoted_mine.c_str(), &mask), 0);
  EXPECT_EQ(mask, 30);

  // Bulk: own tables 30, the same table twice asked once.
  const char16_t* owners[] = {u"s", uname.c_str(), u"s", u"s"};
  const char16_t* tables[] = {u"sel", u"mine", u"none", u"sel"};
  int masks[4] = {-1, -1, -1, -1};
  ASSERT_EQ(S_get_bulk_permissions(conn.get(), 4, owners, tables, masks), 0);
  EXPECT_EQ(masks[0], 2);
  EXPECT_EQ(masks[1], 30);
  EXPECT_EQ(masks[2], 0);
  EXPECT_EQ(masks[3], 2);
  db_get_access_info_clear(conn.get());  // the instance close does this
}
